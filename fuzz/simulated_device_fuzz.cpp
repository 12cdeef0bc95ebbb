// The simulated device on any run of calls: the input picks the device's profile,
// then a sequence of calls (transactions with any command bytes, lengths and
// data, open/close/eject/switch, records, and storage reads). The device must
// refuse what breaks its rules and keep its log in step with the calls.
#include "simulated_device.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device_protocol.h"
#include "device_registry.h"
#include "input_reader.h"

namespace {

const char* const kSteps[] = {"",     "trovs",     "switch",    "hwsc",     "fwsc",       "call_hwsc",
                              "call_fwsc", "call",  "get_hwsc",  "get_fwsc", "get_status", "mbrec",
                              "brec", "over",      "wfile",     "unknown",  "switch_to_trov", "open"};
const uint8_t kCodes[] = {proto::RW_PHY_AREA_DATA, proto::ACCESS_INTERNAL_RAM, proto::SWITCH_FW,
                          proto::CALL_ENTRY,       proto::GET_STATUS,          proto::POLLING_READY};
const uint32_t kAddresses[] = {0x1000, 0x1200, 0x2000, 0x2200, proto::kMasterBootRecordAddress,
                               proto::kBootRecordAddress, proto::kPayloadBase, proto::kTransferOverAddress};

FwhostProfile take_profile(fuzz::InputReader& in) {
  FwhostProfile p;
  fwhost::profile_defaults(&p);
  p.tid = 1;
  const int32_t flashes[] = {FWHOST_FLASH_C000, FWHOST_FLASH_NOR, FWHOST_FLASH_OTHER};
  uint8_t shape = in.take<uint8_t>();
  p.flash_type = flashes[shape % 3];
  p.usb_disk = (shape >> 2) & 1;
  p.chip_id = in.take<uint32_t>();
  p.word0 = in.take<uint32_t>() | 1;
  p.fwsc_status = (shape & 0x80) ? in.take<uint16_t>() : 0;
  uint8_t faults = in.take<uint8_t>();
  p.fail_at = faults & 0x0F;
  p.fail_result = (faults & 0x10) ? in.take<int32_t>() : 0;
  std::strncpy(p.fail_step, kSteps[(faults >> 5) % (sizeof kSteps / sizeof *kSteps)], sizeof p.fail_step - 1);
  return p;
}

// A command: mostly one of the engine's codes at an address the run may know,
// with the length field set to the data's length; else any 16 bytes.
std::vector<uint8_t> take_command(fuzz::InputReader& in, uint32_t* data_length) {
  std::vector<uint8_t> cmd(16);
  uint8_t how = in.take<uint8_t>();
  if (how & 1) {
    size_t got = 0;
    const uint8_t* raw = in.take_bytes(16, &got);
    std::memcpy(cmd.data(), raw, got);
    *data_length = proto::get_u32(cmd.data() + 4) & 0xFFFF;
    return cmd;
  }
  uint8_t code = kCodes[(how >> 1) % sizeof kCodes];
  uint32_t addr = (how & 0x80) ? in.take<uint32_t>() : kAddresses[(how >> 4) & 7];
  *data_length = in.take<uint16_t>() % 2048;
  proto::pack_ext_command(cmd.data(), code, 0, 0, 0, *data_length, addr);
  return cmd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader in(data, size);
  FwhostProfile profile = take_profile(in);
  if (!fwhost::profile_valid(profile)) return 0;
  fwhost::SimulatedDevice device(profile, true, false);
  int32_t transactions = 0;
  std::vector<uint8_t> buffer;
  while (!in.empty()) {
    uint8_t op = in.take<uint8_t>();
    switch (op % 10) {
      case 0:
      case 1:
      case 2: {  // Py_Send
        uint32_t n = 0;
        std::vector<uint8_t> cmd = take_command(in, &n);
        size_t got = 0;
        const uint8_t* bytes = in.take_bytes(n, &got);
        buffer.assign(bytes, bytes + got);
        buffer.resize(n, 0);
        // The length argument: mostly the data's own, sometimes any other that
        // the data covers (a negative one too).
        int32_t length = (op & 0x80) ? in.take<int32_t>() : static_cast<int32_t>(n);
        if (length > static_cast<int32_t>(n)) length = static_cast<int32_t>(n);
        ++transactions;
        device.send(cmd.data(), (op & 0x20) && n == 0 ? nullptr : buffer.data(), length);
        break;
      }
      case 3: {  // Py_Recv
        uint32_t n = 0;
        std::vector<uint8_t> cmd = take_command(in, &n);
        buffer.assign(n, 0xA5);
        ++transactions;
        device.recv(cmd.data(), (op & 0x20) && n == 0 ? nullptr : buffer.data(), static_cast<int32_t>(n));
        break;
      }
      case 4: device.open(); break;
      case 5: (op & 0x10) ? device.close() : (op & 0x20) ? device.eject() : device.detach(); break;
      case 6: device.switch_to_trov(in.take<int32_t>(), in.take<int32_t>()); break;
      case 7:
        device.status(in.take_text(32));
        device.progress(in.take<int32_t>());
        device.message(in.take<int32_t>(), in.take_text(32));
        break;
      case 8: {  // storage read-back
        int32_t region = in.take<uint8_t>() % 5;
        uint64_t offset = in.take<uint64_t>();
        int64_t want = in.take<uint16_t>() % 4096;
        int64_t stated = device.size(region, offset);
        buffer.assign(static_cast<size_t>(want), 0);
        int64_t read = device.read(region, offset, buffer.data(), want);
        if (read > want) std::abort();  // never past the buffer
        if (region == FWHOST_REGION_PAYLOAD && read != want) std::abort();
        if (stated < 0 && region != FWHOST_REGION_PAYLOAD && region != FWHOST_REGION_RAM && read > 0) std::abort();
        break;
      }
      default:
        if (op & 0x10) device.exit(in.take<int32_t>());
        break;
    }
    FwhostState s = device.state();
    if (s.transactions != transactions || device.transactions().size() != static_cast<size_t>(transactions))
      std::abort();  // one log entry per transaction, refused or not
  }
  return 0;
}
