// A disk library callback for the tests that holds the disk call it is called
// from until the test lets that call through, so that a test can see what other
// threads do while the card maker is inside a call of the disk library. Loaded
// with ctypes; the callback is handed to fwdisk_set_callback.
#include "disk_control.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#define FW_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// How long one call is held at most. A call that waits this long makes the
// callback give up holding any: the test fails, and the run still ends.
constexpr auto kLongestHold = std::chrono::seconds(10);

std::mutex lock;
std::condition_variable changed;
int32_t entered = 0;      // calls that reached the callback
int32_t let_through = 0;  // calls the test let go on
bool gave_up = false;

}  // namespace

FW_EXPORT void held_call(void*, const fwdisk_event*) {
  std::unique_lock<std::mutex> held(lock);
  int32_t mine = ++entered;
  if (gave_up) return;
  if (!changed.wait_for(held, kLongestHold, [&] { return let_through >= mine; })) gave_up = true;
}

// The number of calls that have reached the callback.
FW_EXPORT int32_t held_entered() {
  std::lock_guard<std::mutex> held(lock);
  return entered;
}

// Lets the calls up to the `count`-th go on.
FW_EXPORT void held_let_through(int32_t count) {
  {
    std::lock_guard<std::mutex> held(lock);
    let_through = count;
  }
  changed.notify_all();
}

// 1 when a call was held for the longest time and the callback gave up.
FW_EXPORT int32_t held_gave_up() {
  std::lock_guard<std::mutex> held(lock);
  return gave_up ? 1 : 0;
}

FW_EXPORT void held_reset() {
  std::lock_guard<std::mutex> held(lock);
  entered = let_through = 0;
  gave_up = false;
}
