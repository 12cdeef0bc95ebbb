// The arrival schedule without the shared library: one device at a time per
// port, each after the delay from the unplug before it, faults by number, and
// waiters woken by the end of the shift.
#include "arrival_schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "device_registry.h"

namespace {

using fwhost::ArrivalSchedule;
using Wait = ArrivalSchedule::Wait;
using std::chrono::milliseconds;

FwhostProfile base() {
  FwhostProfile p;
  fwhost::profile_defaults(&p);
  return p;
}

// Stands in for attaching: keeps the profiles and answers tids from 0x200 up.
struct Attached {
  std::vector<std::string> fail_steps;
  int32_t operator()(const FwhostProfile& p) {
    fail_steps.emplace_back(p.fail_step);
    return 0x200 + static_cast<int32_t>(fail_steps.size()) - 1;
  }
};

TEST(ArrivalSchedule, OneDeviceAtATimeEachAfterTheDelayFromTheUnplug) {
  ArrivalSchedule s;
  Attached attached;
  auto attach = [&](const FwhostProfile& p) { return attached(p); };
  ASSERT_TRUE(s.plan(1, base(), 2, milliseconds(30)));
  ASSERT_TRUE(s.fault(1, 2, "mbrec"));

  EXPECT_EQ(Wait::Timeout, s.wait(1, milliseconds(0), attach).kind);   // not plugged in yet
  auto start = ArrivalSchedule::Clock::now();
  auto first = s.wait(1, milliseconds(5000), attach);
  EXPECT_GE(ArrivalSchedule::Clock::now() - start, milliseconds(25));
  EXPECT_EQ(Wait::Device, first.kind);
  EXPECT_EQ(0x200, first.tid);
  EXPECT_EQ(1, first.number);
  // While the first device is in the port nothing else arrives, however long.
  EXPECT_EQ(Wait::Timeout, s.wait(1, milliseconds(60), attach).kind);

  EXPECT_EQ(0x200, s.unplug(1));
  EXPECT_EQ(0, s.unplug(1));   // the port is empty now
  start = ArrivalSchedule::Clock::now();
  auto second = s.wait(1, milliseconds(5000), attach);
  EXPECT_GE(ArrivalSchedule::Clock::now() - start, milliseconds(25));
  EXPECT_EQ(Wait::Device, second.kind);
  EXPECT_EQ(2, second.number);
  EXPECT_EQ((std::vector<std::string>{"", "mbrec"}), attached.fail_steps);

  // Every planned device has come: once the last is out, the port is done.
  EXPECT_EQ(Wait::Timeout, s.wait(1, milliseconds(10), attach).kind);
  s.unplug(1);
  EXPECT_EQ(Wait::Done, s.wait(1, milliseconds(5000), attach).kind);
  EXPECT_EQ(2u, attached.fail_steps.size());
}

TEST(ArrivalSchedule, BadPlansAndUnknownPorts) {
  ArrivalSchedule s;
  Attached attached;
  auto attach = [&](const FwhostProfile& p) { return attached(p); };
  EXPECT_FALSE(s.plan(0, base(), 1, milliseconds(0)));
  EXPECT_FALSE(s.plan(1, base(), -1, milliseconds(0)));
  EXPECT_FALSE(s.plan(1, base(), 1, milliseconds(-1)));
  EXPECT_FALSE(s.fault(1, 1, "mbrec"));   // port 1 is not planned
  EXPECT_EQ(Wait::Unknown, s.wait(1, milliseconds(0), attach).kind);
  EXPECT_EQ(-1, s.unplug(1));
  ASSERT_TRUE(s.plan(1, base(), 0, milliseconds(0)));
  EXPECT_FALSE(s.fault(1, 0, "mbrec"));
  EXPECT_FALSE(s.fault(1, 1, ""));
  EXPECT_FALSE(s.fault(1, 1, std::string(40, 'x')));
  EXPECT_TRUE(attached.fail_steps.empty());
}

TEST(ArrivalSchedule, EndAndClearWakeEveryWaiter) {
  for (bool clear : {false, true}) {
    ArrivalSchedule s;
    Attached attached;
    ASSERT_TRUE(s.plan(1, base(), 0, milliseconds(60000)));
    ASSERT_TRUE(s.plan(2, base(), 0, milliseconds(60000)));
    std::vector<Wait> got(2, Wait::Device);
    std::vector<std::thread> waiters;
    for (int port = 1; port <= 2; ++port)
      waiters.emplace_back([&, port] {
        got[port - 1] = s.wait(port, milliseconds(60000), [&](const FwhostProfile& p) { return attached(p); }).kind;
      });
    std::this_thread::sleep_for(milliseconds(20));
    if (clear)
      s.clear();
    else
      s.end();
    for (auto& t : waiters) t.join();
    Wait want = clear ? Wait::Unknown : Wait::Ended;
    EXPECT_EQ((std::vector<Wait>{want, want}), got);
  }
}

}  // namespace
