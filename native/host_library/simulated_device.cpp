/*
 * Plays one device as a state machine driven by the engine's 16-byte commands, keeping what it was
 * sent so that it can be read back later. A transaction enters through send() or recv(), gets its
 * step name, passes the stop, fault and common checks, and only then reaches the rules of the
 * phase; whatever the outcome, it ends in the transaction log and the event list. Programs must be
 * placed in RAM before one can become the server, and the scans it then runs leave the record that
 * recv() hands out and open the way for storage writes. The class takes no lock itself: callers
 * must hold the device's lock.
 */
#include "simulated_device.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "device_protocol.h"

namespace fwhost {

namespace {

// The engine's two record sizes, as the scan programs answer them.
constexpr uint32_t kHwScanSize = sizeof(proto::HwScanRecord);
constexpr uint32_t kFwScanSize = sizeof(proto::FwScanRecord);

// Null or empty data gives 0, which the log uses for "no data".
uint32_t crc_of(const void* data, uint32_t size) {
  if (data == nullptr || size == 0) return 0;
  return static_cast<uint32_t>(crc32(0L, static_cast<const Bytef*>(data), size));
}

}  // namespace

SimulatedDevice::SimulatedDevice(const FwhostProfile& profile, bool attached, bool debug)
    : profile_(profile), attached_(attached), debug_(debug), usb_disk_(profile.usb_disk != 0) {
  // The caller may have filled the whole array, and fault() compares it as a C string, so the last
  // byte is forced to be a terminator.
  profile_.fail_step[sizeof(profile_.fail_step) - 1] = '\0';
}

// Names a transaction by the state the device is in when it arrives, so send() and recv() must
// call it before they apply anything. It also names commands that will be refused, since faults
// are matched against the name before the checks run.
std::string SimulatedDevice::step_of(const uint8_t* cmd) const {
  if (cmd == nullptr) return "unknown";
  auto c = proto::decode_ext_command(cmd);
  switch (c.subcode) {
    case proto::ACCESS_INTERNAL_RAM:
      if (phase_ == FWHOST_PHASE_ROM) return "trovs";
      // This flag stays set after a firmware scan, unlike ran_, which only tells the last program
      // run. Later placements therefore keep the name "fwsc".
      return hardware_scan_ran_ ? "fwsc" : "hwsc";
    case proto::SWITCH_FW:
      return "switch";
    case proto::CALL_ENTRY: {
      // The exact address is tried before address - 512, in the same order as run(), so that name
      // and effect agree. With programs at 0x1000 and 0x1200, a call of 0x1200 is the hardware
      // scan of the second, not the firmware scan of the first.
      auto at = ram_.find(c.addr);
      if (at != ram_.end() && !at->second.server) return "call_hwsc";
      auto below = ram_.find(c.addr - proto::kFirmwareScanEntryOffset);
      if (below != ram_.end() && !below->second.server) return "call_fwsc";
      return "call";
    }
    case proto::GET_STATUS:
      if (ran_ == Ran::HardwareScan) return "get_hwsc";
      if (ran_ == Ran::FirmwareScan) return "get_fwsc";
      return "get_status";
    case proto::RW_PHY_AREA_DATA:
      if (c.addr == proto::kMasterBootRecordAddress) return "mbrec";
      if (c.addr == proto::kBootRecordAddress) return "brec";
      if (c.addr == proto::kTransferOverAddress) return "over";
      return "wfile";
    default:
      return "unknown";
  }
}

// Answers the injected result if this step is the profile's fail_step, else 0. The result is never
// 0 when the fault fires, because callers read 0 as "go on". One flag serves transactions, opens
// and switches, so the fault fires once in the device's life.
int32_t SimulatedDevice::fault(const std::string& step) {
  int32_t result = profile_.fail_result != 0 ? profile_.fail_result : FWHOST_E_FAULT;
  if (!step.empty() && !step_fault_used_ && step == profile_.fail_step) {
    step_fault_used_ = true;
    return result;
  }
  return 0;
}

// Changes nothing and only picks the refusal. The order matters because the first failing check
// decides the code the engine sees; what depends on the ROM or SERVER phase is left to
// apply_send() and recv().
int32_t SimulatedDevice::check_common(bool is_recv, const uint8_t* cmd, const void* data,
                                      int32_t length) const {
  if (!attached_) return FWHOST_E_NO_DEVICE;
  if (!opened_) return FWHOST_E_NOT_OPEN;
  if (usb_disk_) return FWHOST_E_MODE;
  // Must come before the decoding, which reads the command bytes.
  if (cmd == nullptr) return FWHOST_E_COMMAND;
  auto c = proto::decode_ext_command(cmd);
  if (c.p0 != 0 || c.p1 != 0 || c.p2 != 0 || !c.tail_zero) return FWHOST_E_COMMAND;
  // The sign is tested first: -1 cast to unsigned is 0xFFFFFFFF and would match a command carrying
  // that length.
  if (length < 0 || static_cast<uint32_t>(length) != c.length) return FWHOST_E_LENGTH;
  // Later copies rely on this: once it has passed, a non-zero length means there is a pointer to
  // copy through.
  if ((data == nullptr) != (length == 0)) return FWHOST_E_LENGTH;
  switch (c.subcode) {
    case proto::GET_STATUS:
      if (!is_recv) return FWHOST_E_DIRECTION;
      break;
    case proto::ACCESS_INTERNAL_RAM:
    case proto::RW_PHY_AREA_DATA:
      if (is_recv) return FWHOST_E_DIRECTION;
      break;
    case proto::SWITCH_FW:
    case proto::CALL_ENTRY:
      if (is_recv) return FWHOST_E_DIRECTION;
      if (length != 0) return FWHOST_E_LENGTH;
      break;
    default:
      return FWHOST_E_COMMAND;
  }
  // Tested last, so a malformed command sent after the end of the session is refused for its own
  // defect and not with FWHOST_E_ENDED.
  if (phase_ == FWHOST_PHASE_ENDED) return FWHOST_E_ENDED;
  return 0;
}

// Adds one transaction and one event. crc_size is separate from length because the logged length
// is the caller's argument, while the checksum may cover nothing.
void SimulatedDevice::log(bool is_recv, const uint8_t* cmd, int32_t length, const void* data,
                          uint32_t crc_size, int32_t result, const std::string& step) {
  // Zeroing the record gives a null command its zero bytes and ends the step text below, of which
  // at most 15 characters are copied.
  FwhostTransaction t{};
  t.function = is_recv ? 1 : 0;
  if (cmd != nullptr) std::memcpy(t.command, cmd, sizeof(t.command));
  t.length = length;
  t.has_data = data != nullptr ? 1 : 0;
  t.crc32 = crc_of(data, crc_size);
  t.result = result;
  std::strncpy(t.step, step.c_str(), sizeof(t.step) - 1);
  log_.push_back(t);
  events_.push_back(Event{is_recv ? "recv" : "send", result, step});
}

// The transaction is counted before anything else, so refused ones count towards fail_at too. A
// stop outranks both kinds of fault, and a fault outranks the checks, so a command that would have
// been refused anyway can still use up the fault.
int32_t SimulatedDevice::send(const uint8_t* cmd, const uint8_t* data, int32_t length) {
  ++transactions_;
  std::string step = step_of(cmd);
  // Keeps the checksum from reading through a null pointer or with a negative length, since
  // refused transactions are logged as well.
  uint32_t data_size = length > 0 && data != nullptr ? static_cast<uint32_t>(length) : 0;
  int32_t result = 0;
  if (stopped_) {
    result = FWHOST_E_STOPPED;
  } else if (profile_.fail_at != 0 && transactions_ == profile_.fail_at) {
    // Fires once because the counter passes each number once. fault() is not reached here, so a
    // pending step fault stays available for a later transaction.
    result = profile_.fail_result != 0 ? profile_.fail_result : FWHOST_E_FAULT;
  } else if ((result = fault(step)) == 0 && (result = check_common(false, cmd, data, length)) == 0) {
    result = apply_send(cmd, data, static_cast<uint32_t>(length));
  }
  // A lean device checksums no payload: only the storage writes to other addresses.
  bool payload = profile_.lean && step == "wfile";
  // The data pointer is passed even when the checksum is skipped, so the log still shows that data
  // was given.
  log(false, cmd, length, data, payload ? 0 : data_size, result, step);
  return result;
}

// Only copies the record the last scan left and does not consume it, so the same record can be
// read repeatedly until another scan replaces it.
int32_t SimulatedDevice::recv(const uint8_t* cmd, uint8_t* dest, int32_t length) {
  ++transactions_;
  std::string step = step_of(cmd);
  int32_t result = 0;
  if (stopped_) {
    result = FWHOST_E_STOPPED;
  } else if (profile_.fail_at != 0 && transactions_ == profile_.fail_at) {
    result = profile_.fail_result != 0 ? profile_.fail_result : FWHOST_E_FAULT;
  } else if ((result = fault(step)) == 0 && (result = check_common(true, cmd, dest, length)) == 0) {
    // Without a finished scan there is no record to hand out.
    if (phase_ != FWHOST_PHASE_SERVER || ran_ == Ran::Nothing) {
      result = FWHOST_E_SEQUENCE;
    } else if (proto::decode_ext_command(cmd).addr != 0) {
      result = FWHOST_E_ADDRESS;
    } else if (static_cast<uint32_t>(length) != record_.size()) {
      result = FWHOST_E_SIZE;
    } else {
      // The length equals the record's size, which is not 0 after a scan, so check_common() has
      // already made sure that dest is not null.
      std::memcpy(dest, record_.data(), record_.size());
    }
  }
  // On a refusal nothing was written to dest, so its contents must not be checksummed; null is
  // passed instead, and has_data is corrected afterwards.
  log(true, cmd, length, result == 0 ? dest : nullptr, result == 0 ? static_cast<uint32_t>(length) : 0,
      result, step);
  // The log notes whether a destination was given, also for a refusal.
  log_.back().has_data = dest != nullptr ? 1 : 0;
  return result;
}

// Expects a command that passed check_common(). A refusal returns before any member is changed,
// which keeps refused transactions without effect.
int32_t SimulatedDevice::apply_send(const uint8_t* cmd, const uint8_t* data, uint32_t length) {
  auto c = proto::decode_ext_command(cmd);
  switch (c.subcode) {
    case proto::ACCESS_INTERNAL_RAM: {
      Program p;
      if (length != 0) p.image.assign(data, data + length);
      // Replaces whatever was placed at this address, and is accepted in phase ROM as well as
      // SERVER. A length of 0 places an empty image.
      ram_[c.addr] = std::move(p);
      return 0;
    }
    case proto::SWITCH_FW: {
      if (phase_ != FWHOST_PHASE_ROM) return FWHOST_E_SEQUENCE;
      auto at = ram_.find(c.addr);
      if (at == ram_.end()) return FWHOST_E_ADDRESS;
      // The mark keeps the running server from being called as a scan program: run() refuses it
      // and step_of() passes over it.
      at->second.server = true;
      phase_ = FWHOST_PHASE_SERVER;
      return 0;
    }
    case proto::CALL_ENTRY:
      if (phase_ != FWHOST_PHASE_SERVER) return FWHOST_E_SEQUENCE;
      return run(c.addr);
    default:  // code 16: the storage writes
      // The flag follows the latest firmware scan: one that fails closes the storage again, while
      // a further hardware scan leaves it as it was.
      if (phase_ != FWHOST_PHASE_SERVER || !firmware_scan_ok_) return FWHOST_E_SEQUENCE;
      return apply_write(c.addr, data, length);
  }
}

// Executes nothing from the image: the entry address selects the scan, and the profile supplies
// the answer. A successful call replaces the record that recv() serves.
int32_t SimulatedDevice::run(uint32_t entry) {
  auto at = ram_.find(entry);
  if (at != ram_.end()) {
    if (at->second.server) return FWHOST_E_ADDRESS;
    proto::HwScanRecord r{};
    uint32_t words[2] = {0, 0};
    if (profile_.flash_type == FWHOST_FLASH_C000) {
      words[1] = proto::kFlashC000Word1;
    } else if (profile_.flash_type == FWHOST_FLASH_NOR) {
      words[1] = profile_.chip_id;
    } else {
      words[0] = profile_.word0;
    }
    std::memcpy(r.flash_id, words, sizeof(words));  // little-endian host, as the wire
    r.address = entry;
    // The raw bytes of the struct are the answer, so its size is also the length recv() will
    // insist on.
    record_.assign(reinterpret_cast<uint8_t*>(&r), reinterpret_cast<uint8_t*>(&r) + sizeof(r));
    ran_ = Ran::HardwareScan;
    hardware_scan_ran_ = true;
    return 0;
  }
  // A program at 0x4000 called at 0x4200 is found here under 0x4000.
  auto below = ram_.find(entry - proto::kFirmwareScanEntryOffset);
  if (below == ram_.end() || below->second.server) return FWHOST_E_ADDRESS;
  proto::FwScanRecord r{};
  // Only the low 16 bits count, so a profile status of 0x10000 answers 0 and the scan passes.
  uint16_t status = static_cast<uint16_t>(profile_.fwsc_status);
  // The descriptor matters only when the profile wants success; a status set in the profile is
  // answered unchanged.
  if (profile_.flash_type == FWHOST_FLASH_NOR && status == 0 && !descriptor_patched(below->second.image))
    status = FWHOST_FWSC_BAD_DESCRIPTOR;
  r.status = status;
  record_.assign(reinterpret_cast<uint8_t*>(&r), reinterpret_cast<uint8_t*>(&r) + sizeof(r));
  ran_ = Ran::FirmwareScan;
  firmware_scan_ok_ = status == 0;
  return 0;
}

// Tells whether the image carries a descriptor fitting this device's chip id and capacity. The
// size test also covers the capacity copy, which lies before the descriptor.
bool SimulatedDevice::descriptor_patched(const std::vector<uint8_t>& image) const {
  constexpr size_t d = proto::kNorDescriptorOffset;
  if (image.size() < d + sizeof(proto::NorChipEntry)) return false;
  const uint8_t* entry = image.data() + d;
  for (int i = 0; i < 4; ++i) {
    // Takes the id from its lowest byte upwards: chip_id 0x00112233 expects 33 22 11 00, and an
    // entry of 33 22 FF 00 matches as well.
    uint8_t want = static_cast<uint8_t>(profile_.chip_id >> (8 * i));
    if (entry[i] != 0xFF && entry[i] != want) return false;
  }
  uint32_t capacity = proto::get_u32(entry + offsetof(proto::NorChipEntry, capacity));
  // Zero is ruled out separately, since an image with zeros in both places would otherwise compare
  // equal.
  return capacity != 0 && proto::get_u32(image.data() + proto::kNorCapacityOffset) == capacity;
}

int32_t SimulatedDevice::apply_write(uint32_t addr, const uint8_t* data, uint32_t length) {
  if (addr == proto::kMasterBootRecordAddress) {
    // Checked before the assignment, so a refused write leaves the earlier boot record in place.
    if (length != 512 && length != 1024) return FWHOST_E_SIZE;
    mbr_.assign(data, data + length);
    mbr_written_ = true;
  } else if (addr == proto::kBootRecordAddress) {
    brec_.assign(data, data + length);
    if (length == 0) brec_.clear();
    // An empty boot record is accepted, so the flag is needed for size() to tell "written with
    // length 0" from "never written".
    brec_written_ = true;
  } else if (addr == proto::kTransferOverAddress) {
    if (length != proto::kTransferOverLength) return FWHOST_E_SIZE;
    if (std::any_of(data, data + length, [](uint8_t b) { return b != 0; })) return FWHOST_E_SIZE;
    // Final for this device: check_common() refuses all later transactions, and a switch back to
    // ROM needs USB-disk mode, which a device in download mode does not return to.
    phase_ = FWHOST_PHASE_ENDED;
  } else {
    // The engine packs base + offset in 32 bits, so the offset is the difference
    // taken the same way.
    uint32_t offset = addr - proto::kPayloadBase;
    // With the base at 0xC0000000, address 0xC0000200 gives offset 512 and address 0 wraps to
    // 0x40000000. The length is stored apart from the bytes because a lean device keeps no bytes
    // but must still report its extent.
    Segment s{offset, length, {}};
    if (length != 0 && !profile_.lean) s.bytes.assign(data, data + length);
    // Segments are appended and never merged, because read() depends on their write order where
    // they overlap.
    payload_.push_back(std::move(s));
  }
  return 0;
}

// A step fault is taken before the eject check, so it can fire on an ejected device too. Opening a
// device that is already open succeeds, and the phase is left alone; the event is recorded for
// refusals as well.
int32_t SimulatedDevice::open() {
  int32_t result = 0;
  if (!attached_) {
    result = FWHOST_E_NO_DEVICE;
  } else if (stopped_) {
    result = FWHOST_E_STOPPED;
  } else if ((result = fault("open")) == 0) {
    if (ejected_) {
      result = FWHOST_E_EJECTED;
    } else {
      opened_ = true;
    }
  }
  events_.push_back(Event{"open", result, ""});
  return result;
}

int32_t SimulatedDevice::close() {
  int32_t result = attached_ ? 0 : FWHOST_E_NO_DEVICE;
  // Cleared without a condition, so closing twice is harmless and answers the same.
  opened_ = false;
  events_.push_back(Event{"close", result, ""});
  return result;
}

int32_t SimulatedDevice::eject() {
  int32_t result = attached_ ? 0 : FWHOST_E_NO_DEVICE;
  if (attached_) {
    opened_ = false;
    // Nothing clears this again, so open() answers FWHOST_E_EJECTED from then on.
    ejected_ = true;
  }
  events_.push_back(Event{"eject", result, ""});
  return result;
}

// Leaves a trace only: the device stays open if it was, and keeps its phase and contents.
int32_t SimulatedDevice::detach() {
  int32_t result = attached_ ? 0 : FWHOST_E_NO_DEVICE;
  events_.push_back(Event{"detach", result, ""});
  return result;
}

int32_t SimulatedDevice::switch_to_trov(int32_t timeout_ms, int32_t flags) {
  int32_t result = 0;
  if (!attached_) {
    result = FWHOST_E_NO_DEVICE;
  } else if (stopped_) {
    result = FWHOST_E_STOPPED;
  } else if ((result = fault("switch_to_trov")) == 0) {
    // A closed device in download mode answers FWHOST_E_NOT_OPEN, because this test comes before
    // the mode test.
    if (!opened_) {
      result = FWHOST_E_NOT_OPEN;
    } else if (!usb_disk_) {
      result = FWHOST_E_MODE;
    } else {
      usb_disk_ = false;
      phase_ = FWHOST_PHASE_ROM;
    }
  }
  // Timeout and flags have no other use than this text, for example "5000 0".
  events_.push_back(Event{"switch_to_trov", result, std::to_string(timeout_ms) + " " + std::to_string(flags)});
  return result;
}

// Stopping again adds no second event, and nothing lifts the stop. A data phase under way is not
// ended from here; transfer_time() watches the slot's own flag for that.
void SimulatedDevice::stop() {
  if (!stopped_) events_.push_back(Event{"stop", 0, ""});
  stopped_ = true;
}

// Makes the record of the last send agree with a data phase that was cut afterwards. The events
// are searched backwards because others, such as the "stop" itself, may have been added while the
// data phase ran without the lock.
void SimulatedDevice::cut_last(int32_t result) {
  if (!log_.empty()) log_.back().result = result;
  for (auto e = events_.rbegin(); e != events_.rend(); ++e) {
    if (e->kind == "send") {
      e->value = result;
      break;
    }
  }
}

// These reports are stored without asking whether a device is attached, so a bare record for an
// unknown tid collects them too.
void SimulatedDevice::status(const std::string& text) { events_.push_back(Event{"status", 0, text}); }
void SimulatedDevice::progress(int32_t percent) { events_.push_back(Event{"progress", percent, ""}); }
void SimulatedDevice::message(int32_t kind, const std::string& text) {
  events_.push_back(Event{"message", kind, text});
}
void SimulatedDevice::exit(int32_t code) {
  // Only noted for state(); later calls are not refused because of it.
  exited_ = true;
  exit_code_ = code;
  events_.push_back(Event{"exit", code, ""});
}
void SimulatedDevice::debug_end() {
  debug_ended_ = true;
  events_.push_back(Event{"debug_end", 0, ""});
}

FwhostState SimulatedDevice::state() const {
  FwhostState s{};
  s.attached = attached_ ? 1 : 0;
  s.opened = opened_ ? 1 : 0;
  s.ejected = ejected_ ? 1 : 0;
  s.usb_disk = usb_disk_ ? 1 : 0;
  s.phase = phase_;
  s.transactions = transactions_;
  s.exited = exited_ ? 1 : 0;
  s.exit_code = exit_code_;
  s.debug_ended = debug_ended_ ? 1 : 0;
  s.debug = debug_ ? 1 : 0;
  return s;
}

// Answers the number of bytes copied, or -1. An unwritten boot record answers 0 here, while RAM
// without a program at that address answers -1.
int64_t SimulatedDevice::read(int32_t region, uint64_t offset, uint8_t* buf, int64_t size) const {
  if (size < 0 || (buf == nullptr && size != 0)) return -1;
  auto copy_from = [&](const std::vector<uint8_t>& v, uint64_t from) -> int64_t {
    // Has to come before the subtraction below, which would wrap in unsigned arithmetic. For a
    // 512-byte record, offset 500 and size 100 copy 12 bytes.
    if (from >= v.size()) return 0;
    int64_t n = std::min<int64_t>(size, static_cast<int64_t>(v.size() - from));
    std::memcpy(buf, v.data() + from, static_cast<size_t>(n));
    return n;
  };
  switch (region) {
    case FWHOST_REGION_MBR:
      return copy_from(mbr_, offset);
    case FWHOST_REGION_BREC:
      return copy_from(brec_, offset);
    case FWHOST_REGION_RAM: {
      // `offset` names the program by its load address (low 32 bits); the whole
      // image is read from its start.
      auto at = ram_.find(static_cast<uint32_t>(offset));
      if (at == ram_.end()) return -1;
      return copy_from(at->second.image, 0);
    }
    case FWHOST_REGION_PAYLOAD: {
      if (profile_.lean) return -1;  // its bytes were not kept
      // Gaps between segments and anything past the last one must read as 0, so the buffer is
      // cleared before the segments are laid over it.
      if (size != 0) std::memset(buf, 0, static_cast<size_t>(size));
      uint64_t end = offset + static_cast<uint64_t>(size);
      for (const auto& s : payload_) {  // in write order: a later write wins
        uint64_t s_end = s.offset + s.bytes.size();
        // Intersects the segment with the wanted range. A segment covering 512 to 1024 and a read
        // of 512 bytes from 256 give lo 512 and hi 768, so 256 bytes land at buf + 256.
        uint64_t lo = std::max(offset, s.offset), hi = std::min(end, s_end);
        if (lo < hi) std::memcpy(buf + (lo - offset), s.bytes.data() + (lo - s.offset), hi - lo);
      }
      return size;
    }
    default:
      return -1;
  }
}

int64_t SimulatedDevice::size(int32_t region, uint64_t offset) const {
  switch (region) {
    case FWHOST_REGION_MBR:
      // The flag separates a region that was never written from one that has a size.
      return mbr_written_ ? static_cast<int64_t>(mbr_.size()) : -1;
    case FWHOST_REGION_BREC:
      return brec_written_ ? static_cast<int64_t>(brec_.size()) : -1;
    case FWHOST_REGION_RAM: {
      auto at = ram_.find(static_cast<uint32_t>(offset));
      return at == ram_.end() ? -1 : static_cast<int64_t>(at->second.image.size());
    }
    case FWHOST_REGION_PAYLOAD: {
      if (payload_.empty()) return -1;
      uint64_t end = 0;
      // Uses the stored length and not the kept bytes, so it also holds for a lean device. Writes
      // may come in any order, hence the maximum: 512 bytes at 1024 followed by 512 at 0 give
      // 1536.
      for (const auto& s : payload_) end = std::max<uint64_t>(end, s.offset + s.length);
      return static_cast<int64_t>(end);
    }
    default:
      return -1;
  }
}

}  // namespace fwhost
