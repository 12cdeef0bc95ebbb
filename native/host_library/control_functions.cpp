// The control functions of host_control.h.
#include <algorithm>
#include <cstring>

#include "arrival_schedule.h"
#include "c_entry.h"
#include "call_journal.h"
#include "device_registry.h"
#include "host_control.h"

using fwhost::find_device;
using fwhost::LockedDevice;

namespace {

// Copies `text` NUL-terminated into buf[size], cut to fit.
void copy_text(const std::string& text, char* buf, int32_t size) {
  // A null buffer or a size below 1 is left alone, which lets callers pass null for a text they do
  // not want. One byte is kept for the NUL: "Py_Send" into 4 bytes gives "Py_".
  if (buf == nullptr || size <= 0) return;
  size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
}

}  // namespace

extern "C" {

void fwhost_reset(void) {
  pkg::c_entry([&] {
    fwhost::arrivals().clear();
    fwhost::reset_all();
    fwhost::reset_calls();
  });
}

int32_t fwhost_set_package(const char* path) {
  return pkg::c_entry<int32_t>(-FWHOST_E_INTERNAL, [&]() -> int32_t {
    fwhost::set_package(path);
    return 0;
  });
}

void fwhost_profile_init(FwhostProfile* profile) {
  pkg::c_entry([&] {
    if (profile != nullptr) fwhost::profile_defaults(profile);
  });
}

int32_t fwhost_attach(const FwhostProfile* profile) {
  return pkg::c_entry<int32_t>(-FWHOST_E_INTERNAL, [&]() -> int32_t {
    // The null test must stay first, as the later tests read the profile. A negative tid is
    // refused, while 0 is passed on to attach_device. Errors are negated here, unlike in
    // fwhost_detach, which returns them positive.
    if (profile == nullptr || !fwhost::profile_valid(*profile) || profile->tid < 0) return -FWHOST_E_ARGUMENT;
    return fwhost::attach_device(*profile, false);
  });
}

int32_t fwhost_detach(int32_t tid) {
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    return fwhost::remove_device(tid) ? 0 : FWHOST_E_NO_DEVICE;
  });
}

int32_t fwhost_set_debug_profile(const FwhostProfile* profile) {
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    // A null profile is valid here and is handed on as null; only a given one is checked.
    if (profile != nullptr && !fwhost::profile_valid(*profile)) return FWHOST_E_ARGUMENT;
    fwhost::set_debug_profile(profile);
    return 0;
  });
}

void fwhost_set_debug_no_device(int32_t on) {
  pkg::c_entry([&] {
    fwhost::set_debug_no_device(on != 0);
  });
}

int32_t fwhost_tids(int32_t* tids, int32_t capacity) {
  return pkg::c_entry<int32_t>(0, [&]() -> int32_t {
    auto all = fwhost::device_tids();
    // Copies at most `capacity` ids but returns the full number: with 5 devices and capacity 2,
    // two ids are stored and 5 is returned. A null `tids` just asks for the count.
    for (int32_t i = 0; tids != nullptr && i < capacity && i < static_cast<int32_t>(all.size()); ++i)
      tids[i] = all[i];
    return static_cast<int32_t>(all.size());
  });
}

int32_t fwhost_state(int32_t tid, FwhostState* state) {
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    auto slot = find_device(tid, false);
    // A null `state` gives the same code as an unknown tid, so the result alone does not tell them
    // apart.
    if (!slot || state == nullptr) return FWHOST_E_NO_DEVICE;
    LockedDevice d(slot);
    *state = d->state();
    return 0;
  });
}

int64_t fwhost_read_storage(int32_t tid, int32_t region, uint64_t offset, uint8_t* buf, int64_t size) {
  return pkg::c_entry<int64_t>(-1, [&]() -> int64_t {
    auto slot = find_device(tid, false);
    if (!slot) return -1;
    LockedDevice d(slot);
    return d->read(region, offset, buf, size);
  });
}

int64_t fwhost_storage_size(int32_t tid, int32_t region, uint64_t offset) {
  return pkg::c_entry<int64_t>(-1, [&]() -> int64_t {
    auto slot = find_device(tid, false);
    if (!slot) return -1;
    LockedDevice d(slot);
    return d->size(region, offset);
  });
}

int32_t fwhost_transaction_count(int32_t tid) {
  return pkg::c_entry<int32_t>(0, [&]() -> int32_t {
    auto slot = find_device(tid, false);
    if (!slot) return 0;
    LockedDevice d(slot);
    return static_cast<int32_t>(d->transactions().size());
  });
}

int32_t fwhost_transaction(int32_t tid, int32_t index, FwhostTransaction* out) {
  return pkg::c_entry<int32_t>(-1, [&]() -> int32_t {
    auto slot = find_device(tid, false);
    if (!slot || out == nullptr) return -1;
    LockedDevice d(slot);
    const auto& log = d->transactions();
    // The index is checked under this call's own lock, because the log may have changed since
    // fwhost_transaction_count released its lock.
    if (index < 0 || index >= static_cast<int32_t>(log.size())) return -1;
    *out = log[index];
    return 0;
  });
}

int32_t fwhost_event_count(int32_t tid) {
  return pkg::c_entry<int32_t>(0, [&]() -> int32_t {
    auto slot = find_device(tid, false);
    if (!slot) return 0;
    LockedDevice d(slot);
    return static_cast<int32_t>(d->events().size());
  });
}

// Returns the full length of the event's text, even when less was copied: a 10-byte text with
// text_size 4 stores 4 bytes and returns 10. A caller sees a cut by comparing the result with its
// buffer size.
int32_t fwhost_event(int32_t tid, int32_t index, char* kind, int32_t* value, char* text, int32_t text_size) {
  return pkg::c_entry<int32_t>(-1, [&]() -> int32_t {
    auto slot = find_device(tid, false);
    if (!slot) return -1;
    LockedDevice d(slot);
    const auto& events = d->events();
    if (index < 0 || index >= static_cast<int32_t>(events.size())) return -1;
    const auto& e = events[index];
    // The size is fixed, so `kind` must be null or have room for 16 bytes; at most 15 characters
    // and the NUL are stored.
    copy_text(e.kind, kind, 16);
    if (value != nullptr) *value = e.value;
    // The text is copied as raw bytes without a NUL, unlike `kind`; the caller must use the
    // returned length.
    if (text != nullptr && text_size > 0)
      std::memcpy(text, e.text.data(), std::min(e.text.size(), static_cast<size_t>(text_size)));
    return static_cast<int32_t>(e.text.size());
  });
}

int32_t fwhost_config_count(void) {
  return pkg::c_entry<int32_t>(0, [&]() -> int32_t {
    return static_cast<int32_t>(fwhost::config_pairs().size());
  });
}

int32_t fwhost_config(int32_t index, char* key, int32_t key_size, char* value, int32_t value_size) {
  return pkg::c_entry<int32_t>(-1, [&]() -> int32_t {
    // Works on a local list, so the key and value returned come from the same pair. The list is
    // fetched anew on each call, so an index holds only while the configuration stays unchanged.
    auto pairs = fwhost::config_pairs();
    if (index < 0 || index >= static_cast<int32_t>(pairs.size())) return -1;
    copy_text(pairs[index].first, key, key_size);
    copy_text(pairs[index].second, value, value_size);
    return 0;
  });
}

void fwhost_set_callback(FwhostCallback callback, void* context) {
  pkg::c_entry([&] {
    fwhost::set_callback(callback, context);
  });
}

int32_t fwhost_call_count(void) {
  return pkg::c_entry<int32_t>(0, [&]() -> int32_t {
    // Counts the calling thread's journal, so it must be asked on the thread that called
    // fwhost_fail_call; other threads get their own count, or 0.
    return fwhost::call_count();
  });
}

int32_t fwhost_call(int32_t index, char* name, int32_t name_size) {
  return pkg::c_entry<int32_t>(-1, [&]() -> int32_t {
    const char* call = fwhost::journaled_call(index);
    // Covers an index out of range as well as a thread without a journal.
    if (call == nullptr) return -1;
    copy_text(call, name, name_size);
    return 0;
  });
}

void fwhost_fail_call(int32_t nth, int32_t result) {
  pkg::c_entry([&] {
    fwhost::fail_call(nth, result);
  });
}

int32_t fwhost_stop(int32_t tid) {
  return pkg::c_entry<int32_t>(-FWHOST_E_INTERNAL, [&]() -> int32_t {
    int32_t stopped = 0;
    for (int32_t t : fwhost::device_tids()) {
      // A tid of 0 selects every device.
      if (tid != 0 && t != tid) continue;
      auto slot = find_device(t, false);
      // The device may have been removed after the list of tids was taken; it is then skipped and
      // not counted.
      if (!slot) continue;
      // Raised before the lock is taken, so the request is already set while another thread still
      // holds the device; stop() then runs under the lock.
      slot->stop_requested = true;
      LockedDevice d(slot);
      d->stop();
      ++stopped;
    }
    // Zero stopped devices is an error only when one was named: tid 0 with no devices returns 0.
    // The error is negated because positive results are counts.
    return tid != 0 && stopped == 0 ? -FWHOST_E_NO_DEVICE : stopped;
  });
}

int32_t fwhost_transfer(int32_t tid, FwhostTransfer* out) {
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    auto slot = find_device(tid, false);
    if (!slot || out == nullptr) return FWHOST_E_NO_DEVICE;
    // Read from the slot without a LockedDevice, so a progress query does not wait for a thread
    // that holds the device.
    out->received = slot->received;
    out->length = slot->phase_length;
    out->done = slot->phase_done;
    return 0;
  });
}

int32_t fwhost_profile(int32_t tid, FwhostProfile* out) {
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    auto slot = find_device(tid, false);
    if (!slot || out == nullptr) return FWHOST_E_NO_DEVICE;
    LockedDevice d(slot);
    *out = d->profile();
    return 0;
  });
}

int32_t fwhost_plan_port(int32_t port, const FwhostProfile* profile, int32_t count, int32_t delay_ms) {
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (profile == nullptr || !fwhost::profile_valid(*profile)) return FWHOST_E_ARGUMENT;
    return fwhost::arrivals().plan(port, *profile, count, std::chrono::milliseconds(delay_ms)) ? 0
                                                                                              : FWHOST_E_ARGUMENT;
  });
}

int32_t fwhost_port_fault(int32_t port, int32_t nth, const char* step) {
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (step == nullptr) return FWHOST_E_ARGUMENT;
    return fwhost::arrivals().fault(port, nth, step) ? 0 : FWHOST_E_ARGUMENT;
  });
}

int32_t fwhost_next_arrival(int32_t port, int32_t timeout_ms) {
  return pkg::c_entry<int32_t>(-FWHOST_E_INTERNAL, [&]() -> int32_t {
    using Wait = fwhost::ArrivalSchedule::Wait;
    auto arrival = fwhost::arrivals().wait(port, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                                           [](const FwhostProfile& p) { return fwhost::attach_device(p, false); });
    switch (arrival.kind) {
      case Wait::Device: return arrival.tid;
      case Wait::Timeout: return 0;
      case Wait::Done: return -FWHOST_E_ENDED;
      case Wait::Ended: return -FWHOST_E_STOPPED;
      case Wait::Unknown: break;
    }
    return -FWHOST_E_ARGUMENT;
  });
}

int32_t fwhost_unplug(int32_t port) {
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    const int32_t tid = fwhost::arrivals().unplug(port);
    if (tid <= 0) return FWHOST_E_NO_DEVICE;
    fwhost::remove_device(tid);
    return 0;
  });
}

void fwhost_end_arrivals(void) {
  pkg::c_entry([&] { fwhost::arrivals().end(); });
}

}  // extern "C"
