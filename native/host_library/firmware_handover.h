// Hands a package over to the engine the way the script library's opening does:
// the configuration database at the start of the transfer buffer, the package
// path as the handle's text. The thread keeps the package open for its next
// hand-over of it (package/thread_package.h).
#pragma once

#include <cstdint>
#include <string>

namespace fwhost {

// Answers 0, FWHOST_E_MARKER (handle null or without the buffer marker) or
// FWHOST_E_PACKAGE (no path, package unreadable, no or too big a configuration,
// path too long for the handle). On a failure the buffer and handle are unchanged.
int32_t hand_over_package(const std::string& path, uint8_t* buffer, uint8_t* handle);

}  // namespace fwhost
