// ClassProduction: the operation object of a production or upgrade run, a subclass
// of brix.BaseFirmwareOP that adds the fixed order of the stages.
#pragma once

#include "py_ref.h"

namespace production {

// Readies the type (its base is brix.BaseFirmwareOP, found at import) and adds it
// to the module as ClassProduction.
void add_class_production(fw::BorrowedRef module);

// The type object, for the entry function to construct.
fw::BorrowedRef class_production_type();

}  // namespace production
