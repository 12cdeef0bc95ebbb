// The disk library's exported functions over one process-wide state: the chosen
// targets and package, the open card, the journal and the fault rules.
#include "busy_time.h"
#include "c_entry.h"
#include "card_target.h"
#include "disk_control.h"

#include "engine_contract.h"
#include "handover.h"
#include "package_reader.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// One journal entry. The meaning of a, b and c depends on the kind: a write of 8 sectors at sector
// 12 that transfers 4 is kept with a = 12, b = 8, c = 4.
struct StoredEvent {
  int32_t kind, a, b, c;
  std::string text;
};

// A rule that shortens one write. An nth of 0 or less matches any write number and a negative
// first matches any start sector; when both are given, both must match.
struct WriteFault {
  int32_t nth, first, written;
};

// The one state behind every exported function. Each field is read and changed with the lock held;
// fwdisk_reset clears the run's state but keeps target, package, callback and context.
struct State {
  std::mutex lock;
  std::string target, package;
  std::vector<std::string> debug_targets;
  bool debug = false;
  std::string debug_target, debug_package;
  std::unique_ptr<disk::CardTarget> card;
  std::deque<StoredEvent> journal;  // a deque keeps the texts in place as it grows
  fwdisk_callback callback = nullptr;
  void* context = nullptr;
  std::vector<WriteFault> faults;
  int32_t writes = 0;
  int32_t calls = 0;                        // card maker calls since the reset
  int32_t fail_call = 0, fail_result = 0;   // fwdisk_fail_call (0: none)
  size_t transfer_limit = 0;
  int32_t sync_error = 0;      // fwdisk_fail_sync: the errno of the next sync (0: none)
  int32_t write_delay_ms = 0;  // fwdisk_set_write_delay
  bool stopped = false;        // fwdisk_stop: reads and writes transfer nothing
  int32_t exit_code = 0, exit_count = 0;
};

State& state() {
  static State s;
  return s;
}

using Lock = std::unique_lock<std::mutex>;

// Journals an event and, with the lock given back, tells the callback.
void emit(Lock& held, int32_t kind, int32_t a, int32_t b, int32_t c, std::string text) {
  // The lock is given back during the callback, so a caller must expect the state to have changed
  // when this returns.
  State& s = state();
  s.journal.push_back(StoredEvent{kind, a, b, c, std::move(text)});
  const StoredEvent& e = s.journal.back();
  fwdisk_callback cb = s.callback;
  void* ctx = s.context;
  bool quiet_note = kind == FWDISK_EVENT_NOTE && !cb;
  // The text is not copied for the callback: it points into the journal entry, which stays in
  // place until fwdisk_reset clears the journal.
  fwdisk_event out{e.kind, e.a, e.b, e.c, e.text.c_str(), static_cast<int32_t>(e.text.size())};
  // The mutex is not recursive, so a callback that calls back into the library, such as
  // fwdisk_get_event, would block on itself if the lock were still held.
  held.unlock();
  if (cb) cb(ctx, &out);
  if (quiet_note) std::fprintf(stderr, "fwdisk: %s\n", out.text);
  held.lock();
}

int32_t clamp32(int64_t v) { return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v); }

// Counts one card maker call; answers the result of fwdisk_fail_call when this is
// the call it names.
std::optional<int32_t> call_fault(State& s) {
  // The count starts at the reset, not when the fault was set: after two calls, a fault for call 3
  // hits the next one. The count is at least 1 here, so a fail_call of 0 never matches.
  if (++s.calls != s.fail_call) return std::nullopt;
  // Disarms the fault, so it acts once.
  s.fail_call = 0;
  return s.fail_result;
}

// The same for a call that the fault replaces altogether: journals it as a fault.
std::optional<int32_t> replaced_call(Lock& held, int32_t kind) {
  State& s = state();
  auto fault = call_fault(s);
  if (fault) emit(held, FWDISK_EVENT_FAULT, kind, 0, *fault, "");
  return fault;
}

// Time spent inside the functions the card maker calls, for fwdisk_busy_nanoseconds.
pkg::BusyTotals g_busy;

}  // namespace

extern "C" {

int32_t Py_ShowMessage(int32_t kind, intptr_t arg, const char* text, int32_t length) {
  pkg::BusyTime busy(g_busy);
  return pkg::c_entry<int32_t>(-1, [&]() -> int32_t {
    Lock held(state().lock);
    int32_t journaled = kind == FWDISK_MSG_PROGRESS ? FWDISK_EVENT_PROGRESS : FWDISK_EVENT_MESSAGE;
    if (auto fault = replaced_call(held, journaled)) return *fault;
    if (kind == FWDISK_MSG_PROGRESS) {
      emit(held, FWDISK_EVENT_PROGRESS, static_cast<int32_t>(arg), 0, 0, "");
      return 0;
    }
    std::string t;
    // A negative length means the text ends at its NUL; otherwise exactly that many bytes are
    // taken, so "Opening disk!!" with 12 is kept as "Opening disk". A null text gives an empty
    // message.
    if (text) t.assign(text, length < 0 ? std::strlen(text) : static_cast<size_t>(length));
    emit(held, FWDISK_EVENT_MESSAGE, kind, 0, 0, std::move(t));
    return 0;
  });
}

int32_t StartupDbg(const char* fw, int32_t disk) {
  pkg::BusyTime busy(g_busy);
  return pkg::c_entry<int32_t>(0, [&]() -> int32_t {
    State& s = state();
    Lock held(s.lock);
    if (auto fault = replaced_call(held, FWDISK_EVENT_STARTUP)) return *fault;
    std::string path = fw ? fw : "";
    int32_t result = 0;
    std::string error;
    // Targets are numbered from 1. Testing for less than 1 first keeps a negative number from
    // turning into a huge index in the cast. Either failure leaves the debug settings as they
    // were.
    if (disk < 1 || static_cast<size_t>(disk) > s.debug_targets.size()) {
      emit(held, FWDISK_EVENT_NOTE, 0, 0, 0, "no debug target number " + std::to_string(disk));
    } else if (!pkg::Package::open(path, pkg::Package::Mode::ReadOnly, &error)) {
      emit(held, FWDISK_EVENT_NOTE, 0, 0, 0, "debug firmware " + path + ": " + error);
    } else {
      // The package was opened only to prove that it can be; just its path is kept, and
      // Py_GetFirmwareBin uses that path later. The target is not tried until Py_OpenDisk.
      s.debug = true;
      s.debug_target = s.debug_targets[static_cast<size_t>(disk) - 1];
      s.debug_package = path;
      result = 1;
    }
    emit(held, FWDISK_EVENT_STARTUP, disk, 0, result, path);
    return result;
  });
}

int32_t TerminateDbg(void) {
  pkg::BusyTime busy(g_busy);
  return pkg::c_entry<int32_t>(-1, [&]() -> int32_t {
    State& s = state();
    Lock held(s.lock);
    if (auto fault = replaced_call(held, FWDISK_EVENT_TERMINATE)) return *fault;
    // Only the flag changes. A card already open stays open, and the next Py_OpenDisk goes back to
    // the normal target.
    s.debug = false;
    emit(held, FWDISK_EVENT_TERMINATE, 0, 0, 0, "");
    return 0;
  });
}

int32_t Py_GetFirmwareBin(uint8_t* buffer, uint8_t* handle) {
  pkg::BusyTime busy(g_busy);
  return pkg::c_entry<int32_t>(0, [&]() -> int32_t {
    State& s = state();
    Lock held(s.lock);
    if (auto fault = replaced_call(held, FWDISK_EVENT_FIRMWARE)) return *fault;
    std::string path = s.debug ? s.debug_package : s.package;
    pkg::HandOver h = pkg::hand_over(path, buffer, handle);
    int32_t length = h.done() ? static_cast<int32_t>(h.length) : 0;
    if (!h.done()) emit(held, FWDISK_EVENT_NOTE, 0, 0, 0, "firmware hand-over: " + h.error);
    emit(held, FWDISK_EVENT_FIRMWARE, 0, 0, length, path);
    return length;
  });
}

int32_t Py_PyThreadExit(int32_t code) {
  pkg::BusyTime busy(g_busy);
  return pkg::c_entry<int32_t>(-1, [&]() -> int32_t {
    State& s = state();
    Lock held(s.lock);
    if (auto fault = replaced_call(held, FWDISK_EVENT_EXIT)) return *fault;
    // Nothing is ended here: the code is only recorded. A later call overwrites it, while the
    // count shows how many calls came.
    s.exit_code = code;
    ++s.exit_count;
    emit(held, FWDISK_EVENT_EXIT, code, 0, 0, "");
    return 0;
  });
}

int32_t Py_OpenDisk(void) {
  pkg::BusyTime busy(g_busy);
  return pkg::c_entry<int32_t>(0, [&]() -> int32_t {
    State& s = state();
    Lock held(s.lock);
    if (auto fault = replaced_call(held, FWDISK_EVENT_OPEN)) return *fault;
    // The old card is let go before the new one is opened, because a block device still held by it
    // would be refused as in use. A failed open therefore leaves no card at all.
    s.card.reset();
    std::string path = s.debug ? s.debug_target : s.target;
    std::string error;
    int32_t capacity = 0;
    if (path.empty()) {
      emit(held, FWDISK_EVENT_NOTE, 0, 0, 0, "no card target chosen");
    } else if (auto card = disk::CardTarget::open(path, &error); !card) {
      emit(held, FWDISK_EVENT_NOTE, 0, 0, 0, error);
    } else {
      // The count is passed as a 32-bit number: a larger card is used up to the
      // last sector that number can address, and no further.
      capacity = clamp32(card->sectors());
      // Holds the card to the count the caller is told. With INT32_MAX + 8 sectors, a write of 4
      // at sector INT32_MAX - 1 transfers 1.
      card->limit_to(capacity);
      card->set_transfer_limit(s.transfer_limit);
      s.card = std::move(card);
    }
    emit(held, FWDISK_EVENT_OPEN, capacity, 0, 0, path);
    return capacity;
  });
}

int32_t Py_CloseDisk(void) {
  pkg::BusyTime busy(g_busy);
  return pkg::c_entry<int32_t>(-1, [&]() -> int32_t {
    State& s = state();
    Lock held(s.lock);
    if (auto fault = replaced_call(held, FWDISK_EVENT_CLOSE)) return *fault;
    // Without an open card the close succeeds, journaled as not synced.
    int32_t result = 0;
    int32_t synced = 0;
    if (s.card) {
      std::string error;
      bool flushed = false;
      // Takes the injected error and clears it in one step, so it fails one close. A close without
      // a card does not reach this and leaves it pending.
      if (int32_t injected = std::exchange(s.sync_error, 0)) {
        error = "flush of the card: " + std::string(std::strerror(injected)) + " (injected fault)";
      } else {
        flushed = s.card->flush(&error);
      }
      if (flushed) {
        synced = 1;
      } else {
        result = -1;
        emit(held, FWDISK_EVENT_NOTE, 0, 0, 0, error);
      }
      // The card is dropped even after a failed flush, so a second close cannot retry it and
      // returns 0.
      s.card.reset();
    }
    emit(held, FWDISK_EVENT_CLOSE, synced, 0, result, "");
    return result;
  });
}

int32_t Py_DiskRead(int32_t first, int32_t count, uint8_t* buffer) {
  pkg::BusyTime busy(g_busy);
  return pkg::c_entry<int32_t>(0, [&]() -> int32_t {
    State& s = state();
    Lock held(s.lock);
    auto fault = call_fault(s);
    std::string error;
    int32_t got = 0;
    // Here a fault shortens the transfer instead of replacing the call: a result of 3 on a read of
    // 8 sectors reads 3. A zero or negative result reads nothing.
    int64_t asked = fault ? std::min<int64_t>(count, *fault) : count;
    if (s.stopped) {
      asked = 0;
      error = "stopped by the host";
    }
    if (s.card && buffer && asked > 0) got = clamp32(s.card->read(first, asked, buffer, &error));
    // A negative fault result is returned as it is, even when the library was stopped.
    if (fault && *fault < 0) got = *fault;
    if (!error.empty()) emit(held, FWDISK_EVENT_NOTE, 0, 0, 0, error);
    emit(held, FWDISK_EVENT_READ, first, count, got, "");
    return got;
  });
}

int32_t Py_DiskWrite(int32_t first, int32_t count, const uint8_t* buffer) {
  pkg::BusyTime busy(g_busy);
  return pkg::c_entry<int32_t>(0, [&]() -> int32_t {
    State& s = state();
    Lock held(s.lock);
    // The delay comes before the write is numbered and before the stop flag is read, so a
    // fwdisk_stop during the sleep still holds back this write.
    if (int32_t delay = s.write_delay_ms; delay > 0) {  // a slow card, without the lock
      held.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      held.lock();
    }
    // Numbers the writes for the fault rules, apart from the count of all calls. A write that
    // transfers nothing is counted too.
    ++s.writes;
    auto fault = call_fault(s);
    int64_t asked = fault ? std::min<int64_t>(count, *fault) : count;
    // Rules are tried in the order they were added, and the first match is used up; at most one
    // acts on a write. Leaving the loop right after the erase matters, as the iterator is no
    // longer valid.
    for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
      if ((it->nth > 0 && it->nth != s.writes) || (it->first >= 0 && it->first != first)) continue;
      // A rule can only shorten: for a write of 8 sectors, 3 gives 3, while 20 leaves 8 and is
      // still used up.
      if (it->written < asked) asked = it->written < 0 ? 0 : it->written;
      s.faults.erase(it);
      break;
    }
    std::string error;
    if (s.stopped) {
      asked = 0;
      error = "stopped by the host";
    }
    int32_t done = 0;
    if (s.card && buffer && asked > 0) done = clamp32(s.card->write(first, asked, buffer, &error));
    if (fault && *fault < 0) done = *fault;
    if (!error.empty()) emit(held, FWDISK_EVENT_NOTE, 0, 0, 0, error);
    emit(held, FWDISK_EVENT_WRITE, first, count, done, "");
    return done;
  });
}

// --- Control ---

int64_t fwdisk_busy_nanoseconds(void) { return g_busy.wall.load(); }
// Both busy totals are read without the state lock and run on across fwdisk_reset, so the time of
// one run is the difference of two readings.
int64_t fwdisk_busy_cpu_nanoseconds(void) { return g_busy.cpu.load(); }

// Takes effect at the next Py_OpenDisk; an open card is not changed. Null clears the choice, and
// opening then fails with a note.
void fwdisk_set_target(const char* path) {
  pkg::c_entry([&] {
    Lock held(state().lock);
    state().target = path ? path : "";
  });
}

void fwdisk_set_package(const char* path) {
  pkg::c_entry([&] {
    Lock held(state().lock);
    state().package = path ? path : "";
  });
}

// Returns the number to pass to StartupDbg. Numbering starts again at 1 after a reset.
int32_t fwdisk_add_debug_target(const char* path) {
  return pkg::c_entry<int32_t>(0, [&]() -> int32_t {
    Lock held(state().lock);
    state().debug_targets.push_back(path ? path : "");
    return static_cast<int32_t>(state().debug_targets.size());
  });
}

void fwdisk_reset(void) {
  pkg::c_entry([&] {
    State& s = state();
    Lock held(s.lock);
    // Closes the card without the flush that Py_CloseDisk makes.
    s.card.reset();
    // Ends the life of every text pointer handed out by fwdisk_get_event or to a callback.
    s.journal.clear();
    s.faults.clear();
    s.writes = 0;
    s.calls = 0;
    s.fail_call = 0;
    s.fail_result = 0;
    s.debug_targets.clear();
    s.debug = false;
    s.debug_target.clear();
    s.debug_package.clear();
    s.transfer_limit = 0;
    s.sync_error = 0;
    s.write_delay_ms = 0;
    s.stopped = false;
    s.exit_code = 0;
    s.exit_count = 0;
  });
}

int32_t fwdisk_event_count(void) {
  return pkg::c_entry<int32_t>(0, [&]() -> int32_t {
    Lock held(state().lock);
    return static_cast<int32_t>(state().journal.size());
  });
}

int32_t fwdisk_get_event(int32_t index, fwdisk_event* out) {
  return pkg::c_entry<int32_t>(0, [&]() -> int32_t {
    State& s = state();
    Lock held(s.lock);
    // A bad index or a null out returns 0 and writes nothing.
    if (!out || index < 0 || static_cast<size_t>(index) >= s.journal.size()) return 0;
    const StoredEvent& e = s.journal[static_cast<size_t>(index)];
    *out = fwdisk_event{e.kind, e.a, e.b, e.c, e.text.c_str(), static_cast<int32_t>(e.text.size())};
    return 1;
  });
}

// Both values change under one lock, so an event never pairs a callback with another's context. An
// event already being delivered on another thread may still use the old pair after this returns,
// so the old context must outlive it.
void fwdisk_set_callback(fwdisk_callback callback, void* context) {
  pkg::c_entry([&] {
    Lock held(state().lock);
    state().callback = callback;
    state().context = context;
  });
}

int32_t fwdisk_exit_code(void) {
  return pkg::c_entry<int32_t>(0, [&]() -> int32_t {
    Lock held(state().lock);
    return state().exit_code;
  });
}

// Tells a run that ended with code 0 from one that has not ended, as fwdisk_exit_code is 0 for
// both.
int32_t fwdisk_exit_count(void) {
  return pkg::c_entry<int32_t>(0, [&]() -> int32_t {
    Lock held(state().lock);
    return state().exit_count;
  });
}

void fwdisk_fail_write(int32_t nth, int32_t first, int32_t written) {
  pkg::c_entry([&] {
    Lock held(state().lock);
    state().faults.push_back(WriteFault{nth, first, written});
  });
}

void fwdisk_set_transfer_limit(int32_t bytes) {
  pkg::c_entry([&] {
    State& s = state();
    Lock held(s.lock);
    s.transfer_limit = bytes > 0 ? static_cast<size_t>(bytes) : 0;
    // Applies the limit to the open card at once; the stored value serves cards opened later.
    if (s.card) s.card->set_transfer_limit(s.transfer_limit);
  });
}

// Holds one fault at a time: a new call replaces the pending one, and an nth of 0 or less cancels
// it.
void fwdisk_fail_call(int32_t nth, int32_t result) {
  pkg::c_entry([&] {
    Lock held(state().lock);
    state().fail_call = nth > 0 ? nth : 0;
    state().fail_result = result;
  });
}

void fwdisk_fail_sync(int32_t error) {
  pkg::c_entry([&] {
    Lock held(state().lock);
    state().sync_error = error > 0 ? error : 0;
  });
}

void fwdisk_set_write_delay(int32_t milliseconds) {
  pkg::c_entry([&] {
    Lock held(state().lock);
    state().write_delay_ms = milliseconds > 0 ? milliseconds : 0;
  });
}

// A transfer in progress holds the lock, so this waits for it to finish; transfers after it move
// nothing until fwdisk_reset.
void fwdisk_stop(void) {
  pkg::c_entry([&] {
    Lock held(state().lock);
    state().stopped = true;
  });
}

// Counts the card maker's calls, including those a fault replaced; the control functions are not
// counted.
int32_t fwdisk_call_count(void) {
  return pkg::c_entry<int32_t>(0, [&]() -> int32_t {
    Lock held(state().lock);
    return state().calls;
  });
}

}  // extern "C"
