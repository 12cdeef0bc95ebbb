// ClassProduction: the operation object of a production or upgrade run, a subclass
// of brix.BaseFirmwareOP that adds the fixed order of the stages.
#pragma once

#include "failure.h"

namespace production {

// Readies the type (its base is brix.BaseFirmwareOP, found at import) and adds it
// to the module as ClassProduction.
void add_class_production(fw::BorrowedRef module);

// The type object, for the entry function to construct.
fw::BorrowedRef class_production_type();

// op.<name>(upgrade=upgrade), `name` an interned name (fw::interned): the sequences
// and the firmware scan take `upgrade` by name.
fw::OwnedRef call_with_upgrade(fw::BorrowedRef op, fw::BorrowedRef name, fw::BorrowedRef upgrade,
                               fw::Where where = fw::Where::here());

}  // namespace production
