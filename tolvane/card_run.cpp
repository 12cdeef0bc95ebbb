// The card run: the module function Tolvane and Write_FW_ToCard, which opens the
// card, lays the volume, writes the pieces, closes the card and answers one code.
#include "maker.h"

#include "disk_calls.h"

#include <optional>

namespace tolvane {

namespace {

void run_card(BorrowedRef self) {
  fw::trace("[ ------Write_FW_ToCard in------ ]\n");
  fw::set_attr<"err_code">(self, 0);
  show(self, "Opening disk", 0);
  int32_t cap = disk::open_disk(disk_library(self));
  fw::trace("Disk Capacity: %d sectors", cap);
  if (cap <= 0) fail(self, failures::OPEN_DISK_FAILED);
  fw::set_attr<"diskCap">(self, cap);
  show(self, "Check Disk", 10);
  fw::method<"BuildDisk">(self)();
  fw::method<"WriteCardMbrec">(self)();
  fw::method<"WriteCardBrec">(self)();
  fw::method<"WriteFile">(self)();
  fw::trace("[ ------Write_FW_ToCard out------ ]\n");
}

// The result after a failure of the handler or the closing step: the code
// recorded so far, or CARD_RUN_HANDLER, reported once, when none was, so that a
// run that did not end cleanly never answers success.
OwnedRef late_result(BorrowedRef self, const fw::Failure& failure) {
  const long handler_code = failures::CARD_RUN_HANDLER.code;
  try {
    OwnedRef code = fw::attr<"err_code">(self);
    if (!equals(code, 0)) return code;
    report_handled(self, handler_code, "Write_FW_ToCard", failure, false);
  } catch (const fw::Failure&) {
    // Even the report failed: the code below is what is left to tell.
    try {
      fw::set_attr<"err_code">(self, handler_code);
    } catch (const fw::Failure&) {
    }
  }
  return fw::to_py(handler_code);
}

}  // namespace

PyObject* write_fw_to_card(PyObject* self, PyObject*) {
  return fw::guard([&] {
    // A failure of the handler or of the closing step (a standard output that
    // raises, a host call that fails) does not leave here: the card is still
    // closed once, "Close disk" still shown, and the run answers a code.
    std::optional<fw::Failure> late_failure;
    auto keep_first = [&](const fw::Failure& f) {
      if (!late_failure) late_failure = f;
    };
    try {
      run_card(self);
    } catch (const fw::Failure& f) {
      try {
        // A failure that no EXCEPT reported is reported here, without raising.
        if (equals(fw::attr<"err_code">(self), 0)) report_handled(self, failures::CARD_RUN_HANDLER.code, "Write_FW_ToCard", f, false);
      } catch (const fw::Failure& again) {
        keep_first(again);
      }
    }
    try {
      disk::close_disk(disk_library(self));
    } catch (const fw::Failure& f) {
      keep_first(f);
    }
    try {
      show(self, "Close disk", 100);
    } catch (const fw::Failure& f) {
      keep_first(f);
    }
    if (!late_failure) return fw::attr<"err_code">(self).release();
    return late_result(self, *late_failure).release();
  });
}

// Tolvane(script, maker, disk, fw): one maker object makes one card. It is
// released before the result (or the failure of the preparation) leaves.
PyObject* tolvane_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"script", "maker", "disk", "fw"};
    auto [script, maker, disk_number, fw_path] = fw::arguments(args, kwargs, "Tolvane", names);
    OwnedRef result;
    std::optional<fw::Failure> failure;
    {
      OwnedRef card_maker = fw::callable(reinterpret_cast<PyObject*>(&maker_type()))();
      try {
        fw::method<"SetDebugMode">(card_maker)(BorrowedRef(disk_number), BorrowedRef(fw_path));
        fw::method<"InitMaker">(card_maker)(BorrowedRef(script), BorrowedRef(maker));
        result = fw::method<"Write_FW_ToCard">(card_maker)();
      } catch (const fw::Failure& f) {
        failure = f;
      }
    }  // the maker object goes here
    if (failure) throw *failure;
    return result.release();
  });
}

}  // namespace tolvane
