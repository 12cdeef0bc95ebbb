// The devices of the process, by tid, and the library's other shared state: the
// package, the debug-mode settings, the configuration keys and the live callback.
// A registry mutex guards the map; each device has a mutex of its own, so devices
// on different threads never wait for each other (and nobody sleeps holding one).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host_control.h"
#include "simulated_device.h"

namespace fwhost {

struct DeviceSlot {
  DeviceSlot(const FwhostProfile& p, bool attached, bool debug) : device(p, attached, debug) {}
  std::mutex mutex;
  SimulatedDevice device;
  // Read without the device's mutex while a data phase sleeps outside it (see
  // fwhost_transfer and fwhost_stop).
  std::atomic<bool> stop_requested{false};
  std::atomic<int64_t> received{0};        // data bytes of every Py_Send so far
  std::atomic<int32_t> phase_length{0};    // the data phase under way (0: none)
  std::atomic<int32_t> phase_done{0};
};

// Locks one device for the lifetime of the object.
class LockedDevice {
 public:
  explicit LockedDevice(std::shared_ptr<DeviceSlot> slot) : slot_(std::move(slot)), lock_(slot_->mutex) {}
  SimulatedDevice* operator->() { return &slot_->device; }
  SimulatedDevice& operator*() { return slot_->device; }

 private:
  std::shared_ptr<DeviceSlot> slot_;
  std::unique_lock<std::mutex> lock_;
};

void profile_defaults(FwhostProfile* profile);
// False for a profile the device cannot play (unknown flash type, OTHER with word0 0).
bool profile_valid(const FwhostProfile& profile);

// The device or record of a tid; with `make_record` a record is made for an
// unknown tid, else nothing is answered.
std::shared_ptr<DeviceSlot> find_device(int32_t tid, bool make_record);
// Attaches a device (a new tid when the profile's is 0); answers the tid.
int32_t attach_device(FwhostProfile profile, bool debug);
bool remove_device(int32_t tid);
std::vector<int32_t> device_tids();
void reset_all();

void set_package(const char* path);
// The package of the calling thread's debug device, else the one set; may be empty.
std::string package_for_this_thread();
// StartupDbg: attaches a debug device for `path` (0 when none is to be found).
int32_t start_debug(const std::string& path);
// TerminateDbg: marks the end and drops this thread's debug package.
int32_t end_debug(int32_t tid);
void set_debug_profile(const FwhostProfile* profile);
void set_debug_no_device(bool on);

void add_config(const std::string& key, const std::string& value);
std::vector<std::pair<std::string, std::string>> config_pairs();

void set_callback(FwhostCallback callback, void* context);
// Calls the live callback, if any; call with no lock held.
void notify(int32_t tid, const char* kind, int32_t value, const std::string& text);

}  // namespace fwhost
