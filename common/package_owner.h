// What the owners of a package share: the operation object (brix) and the maker
// object (Tolvane) both hold the package object in `fwscript` and the transfer
// buffer in `buffer`, and both let them go first when they are released.
#pragma once

#include "convert.h"
#include "dict_object.h"
#include "native_library.h"

namespace fw {

// The first steps of an owner's release, from its instance dict: close its
// package object and let its transfer buffer go. A failure of Close is printed
// as unraisable against `context`.
void close_package_and_buffer(BorrowedRef dict, BorrowedRef context);

// Runs one step of a release; a failure is printed as unraisable against
// `context` and the release goes on.
template <class Step>
void unraisable_on_failure(BorrowedRef context, Step&& step) {
  try {
    step();
  } catch (const Failure& f) {
    write_unraisable(f, context);
  }
}

// An owner's whole release: the first steps above, then, once its native library
// (the attribute `library`) was loaded, `goodbye(library, err_code, debug)`, the
// module's exit report; err_code is 0 when the object has none, debug may be null.
template <class Goodbye>
void release_package_owner(BorrowedRef dict, BorrowedRef context, const char* library, Goodbye&& goodbye) {
  close_package_and_buffer(dict, context);
  OwnedRef lib = OwnedRef::share(dict_item(dict, library));
  if (!is_loaded(lib)) return;
  OwnedRef code = OwnedRef::share(dict_item(dict, "err_code"));
  OwnedRef debug = OwnedRef::share(dict_item(dict, "debug"));
  if (!code) code = to_py(0);
  goodbye(lib, code, debug);
}

}  // namespace fw
