// The functions the engine calls, over the registry of simulated devices.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "busy_time.h"
#include "c_entry.h"
#include "call_journal.h"
#include "device_registry.h"
#include "firmware_handover.h"
#include "host_interface.h"

using fwhost::EngineCall;
using fwhost::find_device;
using fwhost::journal_call;
using fwhost::LockedDevice;

namespace {

// The slice a data phase sleeps at a time: progress is seen and a stop takes hold
// within it.
constexpr int64_t kSliceMicros = 50000;

// Lets the data phase of an accepted Py_Send of `length` bytes take the time the device's rate gives it,
// counting the bytes as they "arrive"; called with no lock held, so devices
// transfer in parallel. A stop cuts the phase short: answers FWHOST_E_STOPPED
// then, else 0.
int32_t transfer_time(fwhost::DeviceSlot& slot, int32_t rate, int32_t length) {
  // Commands without data, such as a switch or a call, have no data phase and leave the counters
  // alone.
  if (length <= 0) return 0;
  // With no rate the bytes count as received at once and phase_length stays 0, so an observer sees
  // no data phase under way.
  if (rate <= 0) {
    slot.received += length;
    return 0;
  }
  slot.phase_done = 0;
  slot.phase_length = length;
  // Microseconds for the whole phase, widened to 64 bits before the multiplication because 2148
  // bytes times 1000000 would already overflow 32 bits. For example, 1000000 bytes at 4000000
  // bytes per second give 250000, which is five slices.
  const int64_t total = static_cast<int64_t>(length) * 1000000 / rate;
  const auto start = std::chrono::steady_clock::now();
  int32_t result = 0;
  int64_t done = 0;
  for (int64_t slept = 0; slept < total;) {
    // Tested before each slice and not after the last one, so a stop that comes during the final
    // sleep lets the phase finish with 0.
    if (slot.stop_requested) {
      result = FWHOST_E_STOPPED;
      break;
    }
    // The last slice shrinks to what is left of the total, so the phase does not round up to a
    // whole slice.
    std::this_thread::sleep_for(std::chrono::microseconds(std::min(kSliceMicros, total - slept)));
    // Elapsed time is measured from the start instead of adding up slices. A sleep that runs long
    // therefore shortens the rest of the phase and does not accumulate.
    slept = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    // Cumulative count since the phase began: with 1000000 bytes over 250000 microseconds, 50100
    // elapsed gives 200400. Capping the elapsed time at the total makes the last round come out at
    // exactly `length` when the sleep overshoots.
    int64_t now_done = std::min<int64_t>(length, static_cast<int64_t>(length) * std::min(slept, total) / total);
    // now_done is cumulative, so only the growth since the last round is added; adding it whole
    // would count earlier bytes again.
    slot.received += now_done - done;
    slot.phase_done = static_cast<int32_t>(now_done);
    done = now_done;
  }
  // Reached after completion and after a stop alike, so no stale phase stays visible. The bytes
  // counted in `received` before a stop are kept.
  slot.phase_length = 0;
  slot.phase_done = 0;
  return result;
}

// Time and thread CPU time spent inside the functions below, for
// fwhost_busy_nanoseconds and fwhost_busy_cpu_nanoseconds.
pkg::BusyTotals g_busy;

// Counts the lifetime of one engine-facing call in g_busy.
struct BusyTime : pkg::BusyTime {
  // Each engine-facing function declares one before its c_entry call, so the wait for a device
  // lock and the sleeps of a data phase are part of the counted lifetime.
  BusyTime() : pkg::BusyTime(g_busy) {}
};

}  // namespace

extern "C" {

int64_t fwhost_busy_nanoseconds(void) { return g_busy.wall.load(); }
int64_t fwhost_busy_cpu_nanoseconds(void) { return g_busy.cpu.load(); }

// The device decides and applies the transaction under its lock, the data phase then runs without
// the lock, and a second lock is taken only to mark a phase that was cut. Data is thus already
// stored when its transfer time starts.
int32_t Py_Send(int32_t tid, const uint8_t* cmd16, const uint8_t* data, int32_t length) {
  BusyTime busy;
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    // Comes before find_device in the functions that take a tid, so a call answered by an injected
    // fault creates no record for an unknown tid and reaches no device.
    if (auto fault = journal_call(EngineCall::Send)) return *fault;
    // Held in a variable because the slot is needed three times: for the first lock, for the
    // unlocked data phase and for the lock that marks a cut.
    auto slot = find_device(tid, true);
    int32_t result, rate;
    {
      // The rate is copied out inside this scope, as the device must not be touched once the lock
      // is released.
      LockedDevice d(slot);
      result = d->send(cmd16, data, length);
      rate = d->rate();
    }
    // A refused transaction has no data phase.
    int32_t cut = result == 0 ? transfer_time(*slot, rate, length) : 0;
    if (result == 0 && cut != 0) {
      // The data phase was stopped part way: the transaction fails.
      LockedDevice d(slot);
      // Log and event already hold the 0 that send() answered; they are rewritten so that they
      // agree with what the engine gets. What send() stored is not undone.
      d->cut_last(cut);
      return cut;
    }
    return result;
  });
}

// Takes no transfer time: the device's rate applies to sends only, so the lock is held for the
// whole call.
int32_t Py_Recv(int32_t tid, const uint8_t* cmd16, uint8_t* dest, int32_t length) {
  BusyTime busy;
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::Recv)) return *fault;
    LockedDevice d(find_device(tid, true));
    return d->recv(cmd16, dest, length);
  });
}

int32_t Py_ShowMessage(int32_t kind, int32_t tid, const char* text, int32_t length) {
  BusyTime busy;
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::ShowMessage)) return *fault;
    std::string t;
    // The text comes with a length and needs no terminator. A null pointer or a length of 0 or
    // less is recorded as an empty message.
    if (text != nullptr && length > 0) t.assign(text, static_cast<size_t>(length));
    {
      LockedDevice d(find_device(tid, true));
      d->message(kind, t);
    }
    // Called after the block above has released the device, because the live callback is promised
    // to run with no library lock held. The status and progress calls keep the same order.
    fwhost::notify(tid, "message", kind, t);
    return 0;
  });
}

int32_t Py_UpdateStatus(int32_t tid, const char* text) {
  BusyTime busy;
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::UpdateStatus)) return *fault;
    // Building a std::string from a null pointer is undefined, so null becomes an empty status.
    std::string t = text != nullptr ? text : "";
    {
      LockedDevice d(find_device(tid, true));
      d->status(t);
    }
    fwhost::notify(tid, "status", 0, t);
    return 0;
  });
}

int32_t Py_UpdateProgress(int32_t tid, int32_t percent) {
  BusyTime busy;
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::UpdateProgress)) return *fault;
    {
      LockedDevice d(find_device(tid, true));
      // The percent is recorded and reported as given; it is not clamped to 0 to 100.
      d->progress(percent);
    }
    fwhost::notify(tid, "progress", percent, "");
    return 0;
  });
}

// Takes no tid and touches no device, so a hand-over leaves no event or transaction behind. Which
// package is handed over depends on the calling thread.
int32_t Py_GetFirmwareBin(uint8_t* buffer, uint8_t* handle) {
  BusyTime busy;
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::GetFirmwareBin)) return *fault;
    return fwhost::hand_over_package(fwhost::package_for_this_thread(), buffer, handle);
  });
}

int32_t Py_PyThreadExit(int32_t tid, int32_t code) {
  BusyTime busy;
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::PyThreadExit)) return *fault;
    LockedDevice d(find_device(tid, true));
    // Only notes the exit and its code; the device stays open and in its phase.
    d->exit(code);
    return 0;
  });
}

int32_t StartupDbg(const char* path) {
  BusyTime busy;
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::StartupDbg)) return *fault;
    return fwhost::start_debug(path != nullptr ? path : "");
  });
}

int32_t TerminateDbg(int32_t tid) {
  BusyTime busy;
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::TerminateDbg)) return *fault;
    return fwhost::end_debug(tid);
  });
}

int32_t SetProductionCfg(const char* key, const char* value) {
  BusyTime busy;
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::SetProductionCfg)) return *fault;
    // Null keys and values are turned into empty texts before they are passed on.
    fwhost::add_config(key != nullptr ? key : "", value != nullptr ? value : "");
    return 0;
  });
}

int32_t Py_OpenDevice(int32_t tid) {
  BusyTime busy;
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::OpenDevice)) return *fault;
    // The lock lives until the lambda returns, so the state change and its event happen as one
    // step for other threads. The close, eject, detach and switch calls below work the same way.
    LockedDevice d(find_device(tid, true));
    return d->open();
  });
}

int32_t Py_CloseDevice(int32_t tid) {
  BusyTime busy;
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::CloseDevice)) return *fault;
    LockedDevice d(find_device(tid, true));
    return d->close();
  });
}

int32_t Py_EjectDevice(int32_t tid) {
  BusyTime busy;
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::EjectDevice)) return *fault;
    LockedDevice d(find_device(tid, true));
    return d->eject();
  });
}

int32_t Py_DetachDevice(int32_t tid) {
  BusyTime busy;
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::DetachDevice)) return *fault;
    LockedDevice d(find_device(tid, true));
    return d->detach();
  });
}

int32_t Py_SwitchToTrov(int32_t tid, int32_t timeout_ms, int32_t flags) {
  BusyTime busy;
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::SwitchToTrov)) return *fault;
    LockedDevice d(find_device(tid, true));
    // Answers at once: the timeout is only recorded by the device, nothing waits for it.
    return d->switch_to_trov(timeout_ms, flags);
  });
}

}  // extern "C"
