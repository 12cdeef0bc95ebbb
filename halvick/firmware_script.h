// FirmwareScript, the package object: the script library bound to one firmware
// package and an in-memory copy of the package's configuration database.
#pragma once

#include "py_ref.h"

namespace halvick {

void add_firmware_script(fw::BorrowedRef module);

}  // namespace halvick
