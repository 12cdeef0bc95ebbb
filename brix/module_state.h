// What module brix keeps from its import for its C++ code: the module itself (its
// namespace holds the names taken from Halvick, FirmwareScript among them) and the
// record types the stages make instances of.
#pragma once

#include "py_ref.h"

namespace brix {

struct ModuleState {
  fw::ImmortalRef module;
  fw::ImmortalRef hwsc_type;  // ST_HWSC
  fw::ImmortalRef fwsc_type;  // ST_FWSC
  fw::ImmortalRef nor_type;   // NOR_CHPI_ID
};

// Filled once at import; lives for the rest of the process.
ModuleState& state();

// Adds the record types of the module (device records and firmware headers).
void add_record_types(fw::BorrowedRef module);

}  // namespace brix
