// Lets other threads run Python while this one waits in native code.
#pragma once

#include "py_compat.h"

namespace fw {

// Releases the interpreter lock for its lifetime. No Python object may be touched
// while it is held; pointers into buffers that the caller keeps alive stay valid.
class ReleaseGil {
 public:
  ReleaseGil() : state_(PyEval_SaveThread()) {}
  ~ReleaseGil() { PyEval_RestoreThread(state_); }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `f` without the interpreter lock and returns its result.
template <class F>
auto without_gil(F&& f) {
  ReleaseGil released;
  return f();
}

}  // namespace fw
