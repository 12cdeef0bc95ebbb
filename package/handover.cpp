/*
 * Checks a package and hands it to the caller in a fixed order: marker, buffer and path first,
 * then the package is opened or taken from `kept`, and its configuration is read into memory. The
 * handle and the caller's buffer are written last, so the earlier refusals touch neither. The
 * outcome goes back as a HandOver value, with an error text on refusal.
 */
#include "handover.h"

#include "engine_contract.h"
#include "package_reader.h"

#include <cstring>

namespace pkg {

HandOver hand_over(const std::string& path, uint8_t* buffer, uint8_t* handle, KeptPackage kept) {
  using Result = HandOver::Result;
  auto refused = [](Result r, std::string error) {
    HandOver h;
    h.result = r;
    h.error = std::move(error);
    return h;
  };
  if (!handle || !has_marker(handle)) return refused(Result::NoMarker, "the package handle lacks the buffer marker");
  if (!buffer) return refused(Result::NoPackage, "no buffer for the configuration");
  if (path.empty()) return refused(Result::NoPackage, "no package chosen");
  // The extra byte is the NUL, so 519 characters is the longest path. A NUL inside the path would
  // cut it short when it is read back from the handle as text.
  if (path.size() + 1 > kHandleSize || path.find('\0') != std::string::npos)
    return refused(Result::PathTooLong, path + ": the package path does not fit the handle");
  std::string error;
  std::unique_ptr<Package> opened;
  Package* package = nullptr;
  if (kept) {
    package = kept(path, &error);
  } else {
    // `opened` owns the package until the function returns; a kept one stays with its supplier.
    opened = Package::open(path, Package::Mode::ReadOnly, &error);
    package = opened.get();
  }
  if (!package) return refused(Result::NoPackage, path + ": " + error);
  // The stated size is weighed against the limit before anything is allocated.
  auto config = package->read_all(kConfigMember, kConfigLimit);
  if (!config || config->empty())
    return refused(Result::BadConfig, path + " has no readable configuration member of 1 to " +
                                          std::to_string(kConfigLimit) + " bytes");
  // This step can still fail, so it comes before the copy, which cannot.
  if (!write_handle_path(handle, path)) return refused(Result::PathTooLong, path + ": the path does not fit the handle");
  std::memcpy(buffer, config->data(), config->size());
  HandOver h;
  h.result = Result::Done;
  h.length = config->size();
  return h;
}

}  // namespace pkg
