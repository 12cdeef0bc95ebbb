// Production(script_dll, product_dll, product_tid, app_type, fw): what the host
// tool calls once per device, on that device's worker thread. It builds the
// operation object, prepares it, dispatches on the application type and answers
// one integer. The object is released before the host receives the result, which
// closes the package and sends the worker's exit report.
#include "entry.h"

#include "arguments.h"
#include "call.h"
#include "failures.h"
#include "format.h"
#include "sequences.h"

namespace production {

namespace {

// Application types, compared as whole values (0x81 is not 0x80 with a bit set).
constexpr long kTrovProduction = 0x01;   // DoTROV(upgrade=False)
constexpr long kTrovUpgrade = 0x02;      // DoTROV(upgrade=True)
constexpr long kUdiskProduction = 0x03;  // DoUDISK(upgrade=False)
constexpr long kUdiskUpgrade = 0x04;     // DoUDISK(upgrade=True)
constexpr long kFuncAhead = 0x80;        // Preprocess(): preparation only


fw::OwnedRef run_sequence(fw::BorrowedRef op, fw::BorrowedRef name, bool upgrade) {
  return call_with_upgrade(op, name, upgrade ? Py_True : Py_False);
}

// Steps 1 to 3: build, prepare, dispatch. The object lives in `op` so that the
// caller releases it after the result is known.
fw::OwnedRef produce(fw::OwnedRef& op, fw::BorrowedRef script_dll, fw::BorrowedRef product_dll,
                     fw::BorrowedRef product_tid, fw::BorrowedRef app_type, fw::BorrowedRef firmware) {
  op = fw::callable(class_production_type())(product_tid, firmware);
  fw::OwnedRef ret = fw::method<"InitProduction">(op)(script_dll, product_dll);
  if (fw::compare(ret, Py_NE, 0)) return ret;
  if (fw::equals(app_type, kTrovProduction)) return run_sequence(op, fw::interned<"DoTROV">(), false);
  if (fw::equals(app_type, kTrovUpgrade)) return run_sequence(op, fw::interned<"DoTROV">(), true);
  if (fw::equals(app_type, kUdiskProduction)) return run_sequence(op, fw::interned<"DoUDISK">(), false);
  if (fw::equals(app_type, kUdiskUpgrade)) return run_sequence(op, fw::interned<"DoUDISK">(), true);
  if (fw::equals(app_type, kFuncAhead)) return fw::method<"Preprocess">(op)();
  return fw::to_py(failures::INVALID_APP_TYPE.code);
}

}  // namespace

PyObject* production_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"script_dll", "product_dll", "product_tid", "app_type", "fw"};
    auto [script_dll, product_dll, product_tid, app_type, firmware] = fw::arguments(args, kwargs, "Production", names);
    fw::OwnedRef result;
    {
      fw::OwnedRef op;
      try {
        result = produce(op, script_dll, product_dll, product_tid, app_type, firmware);
      } catch (const fw::Failure& f) {
        result = fw::to_py(failures::UNKNOWN_EXCEPTION.code);
        try {
          fw::trace("[%X]: unknown exception, %s", fw::BorrowedRef(product_tid), f.text());
        } catch (const fw::Failure&) {
          // A standard output that raises (a closed pipe, a failing logger) loses
          // the line; the host still gets its code and the exit report.
        }
      }
    }  // the operation object goes here: package closed, exit report sent
    return result.release();
  });
}

}  // namespace production
