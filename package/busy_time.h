// The time the native stand-in libraries spend inside their engine-facing
// functions, wall and thread CPU, so that `make bench` can take their share out of
// a run and show the engine's own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include <time.h>

namespace pkg {

// Nanoseconds spent so far (all threads); never reset: callers take differences.
struct BusyTotals {
  std::atomic<int64_t> wall{0};
  std::atomic<int64_t> cpu{0};
};

inline int64_t thread_cpu_nanoseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Adds its own lifetime, and the thread's CPU time over it, to `totals`.
class BusyTime {
 public:
  explicit BusyTime(BusyTotals& totals)
      : totals_(totals), start_(std::chrono::steady_clock::now()), cpu_start_(thread_cpu_nanoseconds()) {}
  ~BusyTime() {
    totals_.cpu += thread_cpu_nanoseconds() - cpu_start_;
    totals_.wall +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
  }
  BusyTime(const BusyTime&) = delete;
  BusyTime& operator=(const BusyTime&) = delete;

 private:
  BusyTotals& totals_;
  std::chrono::steady_clock::time_point start_;
  int64_t cpu_start_;
};

}  // namespace pkg
