#include "firmware_handover.h"

#include <cstring>

#include "buffer_marker.h"
#include "host_control.h"
#include "package_reader.h"

namespace fwhost {

int32_t hand_over_package(const std::string& path, uint8_t* buffer, uint8_t* handle) {
  if (handle == nullptr || !pkg::has_marker(handle)) return FWHOST_E_MARKER;
  if (buffer == nullptr || path.empty() || path.size() >= pkg::kHandleSize) return FWHOST_E_PACKAGE;
  std::string error;
  auto package = pkg::Package::open(path, pkg::Package::Mode::ReadOnly, &error);
  if (!package) return FWHOST_E_PACKAGE;
  auto config = package->read_all(pkg::kConfigMember, pkg::kConfigLimit);
  if (!config || config->empty() || config->size() > pkg::kConfigLimit) return FWHOST_E_PACKAGE;
  std::memcpy(buffer, config->data(), config->size());
  if (!pkg::write_handle_path(handle, package->path())) return FWHOST_E_PACKAGE;
  return 0;
}

}  // namespace fwhost
