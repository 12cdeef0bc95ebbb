/*
 * Keeps the library's process-wide state in one Registry: a map from tid to shared device slot,
 * plus the settings, configuration pairs and live callback. Functions that touch it hold its mutex
 * just long enough to read or change it, and release it before a device mutex is taken or the
 * callback runs. The debug package lives in thread-local storage instead, tied to the registry by
 * a generation number that reset_all raises.
 */
#include "device_registry.h"

#include <atomic>
#include <cstring>
#include <map>

namespace fwhost {

namespace {

constexpr int32_t kFirstDebugTid = 0x100;

struct Registry {
  std::mutex mutex;
  // Shared ownership keeps a slot alive for callers still using it after a removal, a reset or a
  // replacing attach drops it from this map.
  std::map<int32_t, std::shared_ptr<DeviceSlot>> devices;
  int32_t next_tid = kFirstDebugTid;
  std::string package;
  FwhostProfile debug_profile{};
  bool debug_no_device = false;
  std::vector<std::pair<std::string, std::string>> config;
  FwhostCallback callback = nullptr;
  void* callback_context = nullptr;
  Registry() { profile_defaults(&debug_profile); }
};

Registry& registry() {
  static Registry r;
  return r;
}

// Bumped by every reset, so a thread's debug package from before it no longer counts.
std::atomic<uint64_t> generation{1};

// Generation 0 matches no live value, since the counter starts at 1, so a thread without a debug
// device falls back to the shared package.
struct ThreadPackage {
  uint64_t generation = 0;
  int32_t tid = 0;
  std::string path;
};
thread_local ThreadPackage this_thread_package;

// A tid not in use, with the registry lock held.
int32_t new_tid_locked(Registry& r) {
  // With 0x100 and 0x101 taken, a fresh counter steps to 0x102, answers that and is left at 0x103.
  while (r.devices.count(r.next_tid) != 0 || r.next_tid <= 0) {
    r.next_tid = r.next_tid <= 0 ? kFirstDebugTid : r.next_tid + 1;
  }
  return r.next_tid++;
}

}  // namespace

void profile_defaults(FwhostProfile* p) {
  std::memset(p, 0, sizeof(*p));
  // Must follow the memset: zero is FWHOST_FLASH_OTHER, which profile_valid refuses while word0 is
  // 0.
  p->flash_type = FWHOST_FLASH_C000;
}

bool profile_valid(const FwhostProfile& p) {
  switch (p.flash_type) {
    case FWHOST_FLASH_C000:
    case FWHOST_FLASH_NOR:
      return p.rate >= 0 && p.fail_at >= 0;
    case FWHOST_FLASH_OTHER:
      return p.word0 != 0 && p.rate >= 0 && p.fail_at >= 0;
    default:
      return false;
  }
}

std::shared_ptr<DeviceSlot> find_device(int32_t tid, bool make_record) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto at = r.devices.find(tid);
  if (at != r.devices.end()) return at->second;
  if (!make_record) return nullptr;
  FwhostProfile p;
  profile_defaults(&p);
  p.tid = tid;
  // The first false marks a mere record, not an attached device. Lookup and insertion share one
  // lock, so two threads asking for the same new tid get the same slot.
  auto slot = std::make_shared<DeviceSlot>(p, false, false);
  r.devices[tid] = slot;
  return slot;
}

int32_t attach_device(FwhostProfile profile, bool debug) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (profile.tid == 0) profile.tid = new_tid_locked(r);
  // Assignment replaces any slot of that tid, so a record made earlier by find_device gives way to
  // the real device.
  r.devices[profile.tid] = std::make_shared<DeviceSlot>(profile, true, debug);
  return profile.tid;
}

bool remove_device(int32_t tid) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.devices.erase(tid) != 0;
}

std::vector<int32_t> device_tids() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<int32_t> tids;
  for (const auto& d : r.devices) tids.push_back(d.first);
  return tids;
}

void reset_all() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.devices.clear();
  r.next_tid = kFirstDebugTid;
  r.package.clear();
  profile_defaults(&r.debug_profile);
  r.debug_no_device = false;
  r.config.clear();
  r.callback = nullptr;
  r.callback_context = nullptr;
  // Other threads' thread-local packages cannot be cleared from here; raising the number, say from
  // 1 to 2, makes them stale instead.
  ++generation;
}

void set_package(const char* path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.package = path != nullptr ? path : "";
}

std::string package_for_this_thread() {
  if (this_thread_package.generation == generation.load() && !this_thread_package.path.empty())
    return this_thread_package.path;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.package;
}

int32_t start_debug(const std::string& path) {
  Registry& r = registry();
  int32_t tid;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.debug_no_device) return 0;
    FwhostProfile p = r.debug_profile;
    p.tid = new_tid_locked(r);
    r.devices[p.tid] = std::make_shared<DeviceSlot>(p, true, true);
    tid = p.tid;
  }
  this_thread_package.generation = generation.load();
  this_thread_package.tid = tid;
  this_thread_package.path = path;
  return tid;
}

int32_t end_debug(int32_t tid) {
  // A thread that has since started another debug device keeps that newer package, because the
  // tids differ.
  if (this_thread_package.tid == tid) this_thread_package = ThreadPackage{};
  LockedDevice d(find_device(tid, true));
  d->debug_end();
  return 0;
}

void set_debug_profile(const FwhostProfile* profile) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (profile != nullptr) {
    r.debug_profile = *profile;
  } else {
    profile_defaults(&r.debug_profile);
  }
}

void set_debug_no_device(bool on) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.debug_no_device = on;
}

void add_config(const std::string& key, const std::string& value) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.config.emplace_back(key, value);
}

std::vector<std::pair<std::string, std::string>> config_pairs() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.config;
}

void set_callback(FwhostCallback callback, void* context) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.callback = callback;
  r.callback_context = context;
}

void notify(int32_t tid, const char* kind, int32_t value, const std::string& text) {
  FwhostCallback callback;
  void* context;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    callback = r.callback;
    context = r.callback_context;
  }
  // Runs on copies taken under the lock, so the callback may itself call functions that lock the
  // registry. The text pointer is good only during the call.
  if (callback != nullptr)
    callback(context, tid, kind, value, text.c_str(), static_cast<int32_t>(text.size()));
}

}  // namespace fwhost
