// EXCEPT and SHOW: the reporting path of every method, and of the Python code of
// subclasses.
#include "firmware_op.h"

#include "host_library.h"
#include "module_state.h"
#include "native_library.h"
#include "position.h"

namespace brix {

OwnedRef except(BorrowedRef self, BorrowedRef code, bool show, const std::string& text, Where where) {
  fw::set_attr(self, "err_code", code, where);
  if (text.empty()) return OwnedRef::share(code);
  OwnedRef product = fw::attr(self, "product", where);
  if (fw::is_loaded(product)) {
    int32_t tid = product_tid(self, where);
    host::show_message(product, 1, tid, text, where);
    if (show) host::show_message(product, 2, tid, text, where);
  }
  throw fw::Failure(text, where);
}

void fail(BorrowedRef self, long code, bool show, const std::string& text, Where where) {
  except(self, fw::to_py(code), show, text, where);
  throw fw::Failure(text, where);  // not reached: a non-empty text always raises
}

void report_again(BorrowedRef self, long code, const char* method, const fw::Failure& failure) {
  std::string text = failure.text();
  if (!text.empty()) text += fw::position_suffix({method, failure.where()});
  except(self, fw::to_py(code), false, text, failure.where());
}

// EXCEPT(ret, show, error). Called by Python code inside an except block, the text
// gets the position of the failure that block handles.
PyObject* except_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"ret", "show", "error"};
    auto [ret, show, error] = arguments(args, kwargs, "EXCEPT", names);
    std::string text = fw::str_of(error);
    bool shown = fw::truth(show);
    if (!text.empty())
      if (auto suffix = fw::python_handled_position()) text += *suffix;
    return except(self, ret, shown, text, Where::here()).release();
  });
}

// SHOW(status, progress): a trace line, then the host's status and progress.
PyObject* show_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"status", "progress"};
    auto [status, progress] = arguments(args, kwargs, "SHOW", names);
    OwnedRef tid = fw::attr(self, "product_tid");
    fw::trace("[%X]: %s (%d%%)", tid, BorrowedRef(status), BorrowedRef(progress));
    OwnedRef product = fw::attr(self, "product");
    int32_t id = fw::as_int32(tid);
    host::update_status(product, id, fw::str_of(status));
    host::update_progress(product, id, fw::as_int32(progress));
    return OwnedRef::none().release();
  });
}

}  // namespace brix
