#include "firmware_handover.h"

#include "handover.h"
#include "host_control.h"
#include "thread_package.h"

namespace fwhost {

int32_t hand_over_package(const std::string& path, uint8_t* buffer, uint8_t* handle) {
  // The package stays open for this thread's next hand-over of it.
  pkg::HandOver h = pkg::hand_over(path, buffer, handle, pkg::thread_package);
  if (h.done()) return 0;
  pkg::forget_thread_package(path);
  return h.result == pkg::HandOver::Result::NoMarker ? FWHOST_E_MARKER : FWHOST_E_PACKAGE;
}

}  // namespace fwhost
