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

}  // namespace

PyObject* write_fw_to_card(PyObject* self, PyObject*) {
  return fw::guard([&] {
    // A failure of the handler itself still closes the card, then leaves.
    std::optional<fw::Failure> handler_failure;
    try {
      run_card(self);
    } catch (const fw::Failure& f) {
      try {
        // A failure that no EXCEPT reported is reported here, without raising.
        if (equals(fw::attr<"err_code">(self), 0)) report_handled(self, failures::CARD_RUN_HANDLER.code, "Write_FW_ToCard", f, false);
      } catch (const fw::Failure& again) {
        handler_failure = again;
      }
    }
    disk::close_disk(disk_library(self));
    show(self, "Close disk", 100);
    if (handler_failure) throw *handler_failure;
    return fw::attr<"err_code">(self).release();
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
