// EXCEPT and SHOW: the reporting path of every method, and of the Python code of
// subclasses.
#include "firmware_op.h"

#include "host_library.h"
#include "module_state.h"
#include "native_library.h"
#include "reporting.h"

namespace brix {

namespace {

// What the operation object tells its host of a failure: the text as a message
// of kind 1 and, when it is to be shown, of kind 2, once the host library is loaded.
class HostMessages final : public fw::FailureHost {
 public:
  void tell(BorrowedRef self, const std::string& text, bool show, Where where) const override {
    OwnedRef product = fw::attr<"product">(self, where);
    if (!fw::is_loaded(product)) return;
    int32_t tid = product_tid(self, where);
    host::show_message(product, 1, tid, text, where);
    if (show) host::show_message(product, 2, tid, text, where);
  }
};

const HostMessages kHost;

}  // namespace

const fw::FailureHost& failure_host() { return kHost; }

// EXCEPT(ret, show, error). Called by Python code inside an except block, the text
// gets the position of the failure that block handles.
PyObject* except_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"ret", "show", "error"};
    auto [ret, show, error] = arguments(args, kwargs, "EXCEPT", names);
    // The text and the flag are read before anything is recorded.
    OwnedRef text = fw::to_py(fw::str_of(error));
    bool shown = fw::truth(show);
    return fw::except_from_python(kHost, self, ret, text, shown, true).release();
  });
}

// SHOW(status, progress): a trace line, then the host's status and progress.
PyObject* show_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"status", "progress"};
    auto [status, progress] = arguments(args, kwargs, "SHOW", names);
    OwnedRef tid = fw::attr<"product_tid">(self);
    fw::trace("[%X]: %s (%d%%)", tid, BorrowedRef(status), BorrowedRef(progress));
    OwnedRef product = fw::attr<"product">(self);
    int32_t id = fw::as_int32(tid);
    std::string text = fw::str_of(status);
    // One stretch without the lock for both calls where it can be had.
    if (!host::update_status_and_progress(product, id, text, BorrowedRef(progress))) {
      host::update_status(product, id, text);
      host::update_progress(product, id, fw::as_int32(progress));
    }
    return OwnedRef::none().release();
  });
}

}  // namespace brix
