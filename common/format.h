// Texts of the system are Python % formats ("[%X]: %s (%d%%)"): they are filled by
// the interpreter's own % operator, so "%#x" of 0 reads 0x0, "%s" of a truth value
// True, and "%X" of a negative number -1A, exactly as the host tool's scripts print.
#pragma once

#include "call.h"

namespace fw {

// format % (args...) as a text object.
template <class... A>
OwnedRef pyformat(const char* format, const A&... args) {
  OwnedRef t = tuple_of(args...);
  return check(compat::percent_format(format, t.get()));
}
// The same as UTF-8.
template <class... A>
std::string pyformat_utf8(const char* format, const A&... args) {
  return utf8(pyformat(format, args...));
}

// Writes one trace line to the interpreter's standard output, as `print text`
// does: the text, then a newline in a write of its own. Whatever sys.stdout is at
// the time receives it (the modules install their debug-output redirects there).
void trace(BorrowedRef text);
template <class... A>
void trace(const char* format, const A&... args) {
  if constexpr (sizeof...(A) == 0)
    trace(to_py(format).borrow());
  else
    trace(pyformat(format, args...).borrow());
}

}  // namespace fw
