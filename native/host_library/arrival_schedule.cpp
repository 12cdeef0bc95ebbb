#include "arrival_schedule.h"

#include <cstring>

namespace fwhost {

bool ArrivalSchedule::plan(int32_t port, const FwhostProfile& profile, int32_t count,
                           std::chrono::milliseconds delay) {
  if (port < 1 || count < 0 || delay.count() < 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  Port& p = ports_[port] = Port{};
  p.profile = profile;
  p.profile.tid = 0;   // each arrival is a new device with a tid of its own
  p.count = count;
  p.delay = delay;
  p.next = Clock::now() + delay;
  changed_.notify_all();
  return true;
}

bool ArrivalSchedule::fault(int32_t port, int32_t nth, const std::string& step) {
  if (nth < 1 || step.empty() || step.size() >= sizeof(FwhostProfile{}.fail_step)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = ports_.find(port);
  if (it == ports_.end()) return false;
  it->second.faults[nth] = step;
  return true;
}

ArrivalSchedule::Arrival ArrivalSchedule::wait(int32_t port, std::chrono::milliseconds timeout,
                                               const std::function<int32_t(const FwhostProfile&)>& attach) {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (ended_) return {Wait::Ended};
    auto it = ports_.find(port);
    if (it == ports_.end()) return {Wait::Unknown};
    Port& p = it->second;
    if (p.count > 0 && p.arrived >= p.count && p.plugged == 0) return {Wait::Done};
    const Clock::time_point now = Clock::now();
    if (p.plugged == 0 && now >= p.next) {  // some are still to arrive (else Done above)
      FwhostProfile profile = p.profile;
      const int32_t number = p.arrived + 1;
      auto fault = p.faults.find(number);
      if (fault != p.faults.end()) {
        std::memset(profile.fail_step, 0, sizeof profile.fail_step);
        std::memcpy(profile.fail_step, fault->second.data(), fault->second.size());
      }
      const int32_t tid = attach(profile);
      if (tid <= 0) return {Wait::Unknown};
      p.arrived = number;
      p.plugged = tid;
      return {Wait::Device, tid, number};
    }
    if (now >= deadline) return {Wait::Timeout};
    // While a device is in the port only an unplug (or an end) can change anything.
    const Clock::time_point until = p.plugged == 0 && p.next < deadline ? p.next : deadline;
    changed_.wait_until(lock, until);
  }
}

int32_t ArrivalSchedule::unplug(int32_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = ports_.find(port);
  if (it == ports_.end()) return -1;
  const int32_t tid = it->second.plugged;
  if (tid != 0) {
    it->second.plugged = 0;
    it->second.next = Clock::now() + it->second.delay;
    changed_.notify_all();
  }
  return tid;
}

void ArrivalSchedule::end() {
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

void ArrivalSchedule::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  ports_.clear();
  ended_ = false;
  changed_.notify_all();
}

ArrivalSchedule& arrivals() {
  static ArrivalSchedule schedule;
  return schedule;
}

}  // namespace fwhost
