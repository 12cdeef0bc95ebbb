// The ports of a simulated fixture and the devices an operator plugs into them
// over a shift. Each planned port gets `count` devices (0: no end) of its
// profile, one at a time: the first `delay` after the plan, each next one `delay`
// after the one before was taken out (unplugged). A device may be planned to fail
// at a named step, as a profile's fail_step does. A station waits on a port for
// its next device; end() wakes every waiter and lets no more devices arrive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "host_control.h"

namespace fwhost {

class ArrivalSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Wait { Device, Timeout, Done, Ended, Unknown };
  struct Arrival {
    Wait kind = Wait::Unknown;
    int32_t tid = 0;      // the device attached (Wait::Device)
    int32_t number = 0;   // its number on the port, from 1
  };

  // Plans a port afresh (its devices so far are forgotten); false for a bad port or count.
  bool plan(int32_t port, const FwhostProfile& profile, int32_t count, std::chrono::milliseconds delay);
  // Device `nth` (from 1) of a planned port fails at `step`; false when the port
  // is unplanned, nth is below 1, or the step does not fit a profile.
  bool fault(int32_t port, int32_t nth, const std::string& step);
  // Waits up to `timeout` for the port's next device; when it arrives, `attach`
  // makes it (given its profile, faults filled in) and answers its tid.
  Arrival wait(int32_t port, std::chrono::milliseconds timeout,
               const std::function<int32_t(const FwhostProfile&)>& attach);
  // The device in the port was taken out: answers its tid (0: the port was
  // empty, -1: no such port). The next one's delay starts now.
  int32_t unplug(int32_t port);
  // No more devices arrive; every waiter is woken with Wait::Ended.
  void end();
  // Forgets every port (waiters are woken with Wait::Unknown) and the end.
  void clear();

 private:
  struct Port {
    FwhostProfile profile{};
    int32_t count = 0;
    std::chrono::milliseconds delay{0};
    int32_t arrived = 0;       // devices plugged in so far
    int32_t plugged = 0;       // tid of the device in the port, 0 when empty
    Clock::time_point next{};  // when the next device is plugged in (while empty)
    std::map<int32_t, std::string> faults;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int32_t, Port> ports_;
  bool ended_ = false;
};

// The library's one schedule.
ArrivalSchedule& arrivals();

}  // namespace fwhost
