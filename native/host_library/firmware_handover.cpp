#include "firmware_handover.h"

#include "handover.h"
#include "host_control.h"

namespace fwhost {

int32_t hand_over_package(const std::string& path, uint8_t* buffer, uint8_t* handle) {
  pkg::HandOver h = pkg::hand_over(path, buffer, handle);
  if (h.done()) return 0;
  return h.result == pkg::HandOver::Result::NoMarker ? FWHOST_E_MARKER : FWHOST_E_PACKAGE;
}

}  // namespace fwhost
