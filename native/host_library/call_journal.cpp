/*
 * Keeps an ordered list of engine calls for each thread, with at most one planned failure per
 * thread. A thread gets a journal only through fail_call; until then journal_call records nothing
 * and answers nullopt. One mutex guards the map, and the functions that work on a single journal
 * find it by the calling thread's id.
 */
#include "call_journal.h"

#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace fwhost {
namespace {

// The journal of one thread, kept from its fwhost_fail_call on.
struct ThreadJournal {
  std::vector<EngineCall> calls;  // one byte per call
  int32_t fail_nth = 0;           // 0: no fault
  int32_t fail_result = 0;
};

struct Journals {
  std::mutex mutex;
  std::map<std::thread::id, ThreadJournal> threads;
};

Journals& journals() {
  static Journals j;
  return j;
}

// call_name indexes this table with the enum value, so the order must follow EngineCall; the
// assert below checks only the length.
constexpr const char* kNames[] = {
    "Py_Send", "Py_Recv", "Py_ShowMessage", "Py_UpdateStatus", "Py_UpdateProgress",
    "Py_GetFirmwareBin", "Py_PyThreadExit", "StartupDbg", "TerminateDbg", "SetProductionCfg",
    "Py_OpenDevice", "Py_CloseDevice", "Py_EjectDevice", "Py_DetachDevice", "Py_SwitchToTrov"};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(EngineCall::SwitchToTrov) + 1);

}  // namespace

std::optional<int32_t> journal_call(EngineCall call) {
  Journals& j = journals();
  std::lock_guard<std::mutex> lock(j.mutex);
  auto it = j.threads.find(std::this_thread::get_id());
  if (it == j.threads.end()) return std::nullopt;
  ThreadJournal& t = it->second;
  t.calls.push_back(call);
  // The size after push_back is this call's number from 1, so fail_nth 3 hits the third call.
  // Clearing it makes the fault act once.
  if (t.fail_nth > 0 && static_cast<int32_t>(t.calls.size()) == t.fail_nth) {
    t.fail_nth = 0;
    return t.fail_result;
  }
  return std::nullopt;
}

const char* call_name(EngineCall call) { return kNames[static_cast<size_t>(call)]; }

int32_t call_count() {
  Journals& j = journals();
  std::lock_guard<std::mutex> lock(j.mutex);
  auto it = j.threads.find(std::this_thread::get_id());
  return it == j.threads.end() ? 0 : static_cast<int32_t>(it->second.calls.size());
}

const char* journaled_call(int32_t index) {
  Journals& j = journals();
  std::lock_guard<std::mutex> lock(j.mutex);
  auto it = j.threads.find(std::this_thread::get_id());
  if (it == j.threads.end() || index < 0 || static_cast<size_t>(index) >= it->second.calls.size()) {
    return nullptr;
  }
  return call_name(it->second.calls[static_cast<size_t>(index)]);
}

void fail_call(int32_t nth, int32_t result) {
  Journals& j = journals();
  std::lock_guard<std::mutex> lock(j.mutex);
  ThreadJournal& t = j.threads[std::this_thread::get_id()];
  // Drops earlier calls, so nth counts from here; nth 0 just starts a journal.
  t = ThreadJournal{};
  t.fail_nth = nth > 0 ? nth : 0;
  t.fail_result = result;
}

void reset_calls() {
  Journals& j = journals();
  std::lock_guard<std::mutex> lock(j.mutex);
  j.threads.clear();
}

}  // namespace fwhost
