// The platform's debug output, the sink of every trace line.
//
// On Windows this is OutputDebugStringA. Elsewhere the text goes to the sink that
// Halvick.set_debug_output(fn) sets for the whole process (None drops it), which is
// how tests capture trace lines and how a Linux host writes its log. Halvick owns the
// sink; the other modules reach it through a capsule that Halvick exports.
#pragma once

#include "py_ref.h"

#include <string_view>

namespace fw {

// Sends one string to the debug output. Needs the interpreter lock.
void debug_output(std::string_view text);

// Halvick's side: the sink itself.
namespace debug_sink {
void set(BorrowedRef fn);         // None or a callable taking one text
void write(std::string_view text);
// The capsule through which the other modules reach write(); name "Halvick._debug_output".
OwnedRef make_capsule();
}  // namespace debug_sink

}  // namespace fw
