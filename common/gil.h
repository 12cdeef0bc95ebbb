// Lets other threads run Python while this one waits in native code.
#pragma once

#include "py_compat.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace fw {

// Nanoseconds this thread has spent with the lock released by ReleaseGil (in this
// module), so that `make bench` can tell how long a run holds the lock: a stretch
// counts until the lock is back, so the wait for it is not taken for time held.
inline thread_local int64_t lock_free_nanoseconds = 0;

// While `make bench` keeps a timeline of this thread: the start and end of each
// stretch that ReleaseGil (in this module) ran without the lock, in nanoseconds of
// the steady clock, one after the other. A plain pointer, owned by the module's
// _lock_timeline(), so that this thread-local needs no destructor at thread exit.
inline thread_local std::vector<int64_t>* lock_timeline = nullptr;

// Releases the interpreter lock for its lifetime. No Python object may be touched
// while it is held; pointers into buffers that the caller keeps alive stay valid.
class ReleaseGil {
 public:
  ReleaseGil() : state_(PyEval_SaveThread()), start_(std::chrono::steady_clock::now()) {}
  ~ReleaseGil() {
    const auto end = std::chrono::steady_clock::now();
    PyEval_RestoreThread(state_);
    const auto back = std::chrono::steady_clock::now();
    lock_free_nanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(back - start_).count();
    if (lock_timeline) {
      lock_timeline->push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(start_.time_since_epoch()).count());
      lock_timeline->push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count());
    }
  }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
  std::chrono::steady_clock::time_point start_;
};

// Runs `f` without the interpreter lock and returns its result.
template <class F>
auto without_gil(F&& f) {
  ReleaseGil released;
  return f();
}

}  // namespace fw
