// What the owners of a package share: the operation object (brix) and the maker
// object (Tolvane) both hold the package object in `fwscript` and the transfer
// buffer in `buffer`, and both let them go first when they are released.
#pragma once

#include "dict_object.h"

namespace fw {

// The first steps of an owner's release, from its instance dict: close its
// package object and let its transfer buffer go. A failure of Close is printed
// as unraisable against `context`.
void close_package_and_buffer(BorrowedRef dict, BorrowedRef context);

}  // namespace fw
