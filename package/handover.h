// The hand-over of a package to the engine, as each of our three native libraries
// makes it (Py_OpenFirmware of the script library, Py_GetFirmwareBin of the host
// and disk libraries): the handle's buffer marker checked, the package's
// configuration database put at the start of the caller's buffer, the package path
// written into the handle as its text. One routine, so all three take and refuse
// the same packages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pkg {

struct HandOver {
  enum class Result {
    Done,
    NoMarker,     // no handle, or a handle without the buffer marker
    NoPackage,    // no buffer or path, or the file is no package
    BadConfig,    // the configuration member is missing, empty, unreadable or over kConfigLimit
    PathTooLong,  // the path does not fit the handle
  };
  Result result = Result::NoPackage;
  size_t length = 0;  // the database's length in bytes, when Done
  std::string error;  // what went wrong, for a library's own log
  bool done() const { return result == Result::Done; }
};

class Package;

// Supplies the package at `path` that the caller keeps open (null, with `error`
// set, when it does not open).
using KeptPackage = Package* (*)(const std::string& path, std::string* error);

// Hands the package at `path` over into `buffer` (at least kConfigLimit bytes)
// and `handle` (kHandleSize bytes). On any failure both are left as they were.
// The package is opened for this call only, or taken from `kept` when given.
HandOver hand_over(const std::string& path, uint8_t* buffer, uint8_t* handle, KeptPackage kept = nullptr);

}  // namespace pkg
