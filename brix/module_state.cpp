// Module brix's process-lifetime state, and the names its C++ code takes from the
// module's namespace.
#include "module_state.h"

#include "firmware_op.h"

namespace brix {

namespace {
ModuleState g_state;  // constant-initialised; its references are never dropped
}  // namespace

ModuleState& state() { return g_state; }

OwnedRef firmware_script_class(Where where) { return fw::module_global(state().module, "FirmwareScript", where); }

}  // namespace brix
