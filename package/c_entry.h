// The body of a C function that our native libraries export. Its callers are C
// (or the engine through a C call), so a C++ exception must never leave it: any
// exception (out of memory, say) becomes the function's failure result instead.
#pragma once

#include <utility>

namespace pkg {

template <class R, class Body>
R c_entry(R failed, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return failed;
  }
}

template <class Body>
void c_entry(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
  }
}

}  // namespace pkg
