// One simulated device: a boot ROM in download mode that checks the engine's
// protocol the way a real one would, and records everything it is told.
// Plain C++, no locking of its own: the registry holds a mutex per device.
// The rules it enforces are documented in host_control.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host_control.h"

namespace fwhost {

struct Event {
  std::string kind;  // "send", "recv", "status", "progress", "message", "open", ...
  int32_t value;
  std::string text;
};

class SimulatedDevice {
 public:
  // `attached` false makes a record only: it keeps what is reported for the tid,
  // and refuses every transaction.
  SimulatedDevice(const FwhostProfile& profile, bool attached, bool debug);

  // One transaction each; the result is what the engine's call answers.
  int32_t send(const uint8_t* cmd, const uint8_t* data, int32_t length);
  int32_t recv(const uint8_t* cmd, uint8_t* dest, int32_t length);

  int32_t open();
  int32_t close();
  int32_t eject();
  int32_t detach();
  int32_t switch_to_trov(int32_t timeout_ms, int32_t flags);
  // From now on every transaction, open and switch answers FWHOST_E_STOPPED.
  void stop();
  bool stopped() const { return stopped_; }
  // Makes the last logged send answer `result` (a data phase cut short).
  void cut_last(int32_t result);

  void status(const std::string& text);
  void progress(int32_t percent);
  void message(int32_t kind, const std::string& text);
  void exit(int32_t code);
  void debug_end();

  FwhostState state() const;
  const std::vector<Event>& events() const { return events_; }
  const std::vector<FwhostTransaction>& transactions() const { return log_; }
  // See fwhost_read_storage / fwhost_storage_size.
  int64_t read(int32_t region, uint64_t offset, uint8_t* buf, int64_t size) const;
  int64_t size(int32_t region, uint64_t offset) const;
  int32_t rate() const { return profile_.rate; }
  const FwhostProfile& profile() const { return profile_; }

 private:
  enum class Ran { Nothing, HardwareScan, FirmwareScan };
  struct Program {
    std::vector<uint8_t> image;
    bool server = false;
  };
  struct Segment {
    uint64_t offset;
    uint64_t length;
    std::vector<uint8_t> bytes;  // empty on a lean device
  };

  // The step name of a command in the device's present state.
  std::string step_of(const uint8_t* cmd) const;
  // An injected fault for this call, or 0.
  int32_t fault(const std::string& step);
  int32_t check_common(bool is_recv, const uint8_t* cmd, const void* data, int32_t length) const;
  int32_t apply_send(const uint8_t* cmd, const uint8_t* data, uint32_t length);
  int32_t apply_write(uint32_t addr, const uint8_t* data, uint32_t length);
  int32_t run(uint32_t entry);
  bool descriptor_patched(const std::vector<uint8_t>& image) const;
  void log(bool is_recv, const uint8_t* cmd, int32_t length, const void* data, uint32_t crc_size,
           int32_t result, const std::string& step);

  FwhostProfile profile_;
  bool attached_;
  bool debug_;
  bool opened_ = false;
  bool ejected_ = false;
  bool usb_disk_;
  int32_t phase_ = FWHOST_PHASE_ROM;
  int32_t transactions_ = 0;
  bool exited_ = false;
  int32_t exit_code_ = 0;
  bool debug_ended_ = false;
  bool step_fault_used_ = false;
  bool stopped_ = false;

  std::map<uint32_t, Program> ram_;  // by load address
  Ran ran_ = Ran::Nothing;
  bool hardware_scan_ran_ = false;
  bool firmware_scan_ok_ = false;
  std::vector<uint8_t> record_;  // the last program's result record

  std::vector<uint8_t> mbr_, brec_;
  bool mbr_written_ = false, brec_written_ = false;
  std::vector<Segment> payload_;

  std::vector<Event> events_;
  std::vector<FwhostTransaction> log_;
};

}  // namespace fwhost
