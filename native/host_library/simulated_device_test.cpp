// The device logic without the shared library: storage by offset and the NOR
// descriptor check of the firmware scan.
#include "simulated_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "device_protocol.h"
#include "device_registry.h"

namespace {

using fwhost::SimulatedDevice;

// The three parameter bytes are 0 because the device refuses a command where they are not. Callers
// use data() on the temporary, which lives until the end of the call expression.
std::vector<uint8_t> cmd(uint8_t code, uint32_t length, uint32_t addr) {
  std::vector<uint8_t> c(16);
  proto::pack_ext_command(c.data(), code, 0, 0, 0, length, addr);
  return c;
}

// A device whose server runs and whose firmware scan has answered (status 0
// unless the image fails the NOR check).
struct Scanned {
  explicit Scanned(int32_t flash, uint32_t chip = 0, std::vector<uint8_t> fwsc_image = std::vector<uint8_t>(1024),
                   bool lean = false)
      : device(profile(flash, chip, lean), true, false) {
    device.open();
    std::vector<uint8_t> server(64, 0x55), hw(32, 0x66);
    EXPECT_EQ(0, device.send(cmd(proto::ACCESS_INTERNAL_RAM, 64, 0x1000).data(), server.data(), 64));
    EXPECT_EQ(0, device.send(cmd(proto::SWITCH_FW, 0, 0x1000).data(), nullptr, 0));
    EXPECT_EQ(0, device.send(cmd(proto::ACCESS_INTERNAL_RAM, 32, 0x2000).data(), hw.data(), 32));
    EXPECT_EQ(0, device.send(cmd(proto::CALL_ENTRY, 0, 0x2000).data(), nullptr, 0));
    auto n = static_cast<uint32_t>(fwsc_image.size());
    EXPECT_EQ(0, device.send(cmd(proto::ACCESS_INTERNAL_RAM, n, 0x3000).data(),
                             n ? fwsc_image.data() : nullptr, static_cast<int32_t>(n)));
    EXPECT_EQ(0, device.send(cmd(proto::CALL_ENTRY, 0, 0x3200).data(), nullptr, 0));
    proto::FwScanRecord r{};
    EXPECT_EQ(0, device.recv(cmd(proto::GET_STATUS, 512, 0).data(), reinterpret_cast<uint8_t*>(&r), 512));
    status = r.status;
  }
  static FwhostProfile profile(int32_t flash, uint32_t chip, bool lean) {
    FwhostProfile p;
    fwhost::profile_defaults(&p);
    p.lean = lean ? 1 : 0;
    p.tid = 1;
    p.flash_type = flash;
    p.chip_id = chip;
    p.word0 = 7;
    return p;
  }
  int32_t write(uint32_t addr, const std::vector<uint8_t>& data) {
    auto n = static_cast<uint32_t>(data.size());
    return device.send(cmd(proto::RW_PHY_AREA_DATA, n, addr).data(), n ? data.data() : nullptr,
                       static_cast<int32_t>(n));
  }
  SimulatedDevice device;
  uint16_t status = 0xFFFF;
};

TEST(SimulatedDeviceStorage, PayloadLandsAtTheWrappedOffsetAndLaterWritesWin) {
  Scanned s(FWHOST_FLASH_C000);
  ASSERT_EQ(0, s.status);
  ASSERT_EQ(0, s.write(0xC0000000u + 4096, std::vector<uint8_t>(8, 0xAA)));
  ASSERT_EQ(0, s.write(0xC0000000u + 4100, std::vector<uint8_t>(8, 0xBB)));  // overlaps the first
  ASSERT_EQ(0, s.write(0x00000010u, std::vector<uint8_t>(2, 0xCC)));          // offset 0x40000010
  // The 0x77 fill shows that the gap before the first write is really set to zero and not just
  // left alone. The read starts at 4092, so its first 4 bytes lie in that gap.
  std::vector<uint8_t> got(16, 0x77);
  ASSERT_EQ(16, s.device.read(FWHOST_REGION_PAYLOAD, 4092, got.data(), 16));
  std::vector<uint8_t> want = {0, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB};
  EXPECT_EQ(want, got);
  // The size is the end of the furthest write, 0x40000010 + 2, although only 18 bytes were sent in
  // all.
  EXPECT_EQ(0x40000012, s.device.size(FWHOST_REGION_PAYLOAD, 0));
  uint8_t wrapped[2] = {};
  ASSERT_EQ(2, s.device.read(FWHOST_REGION_PAYLOAD, 0x40000010u, wrapped, 2));
  EXPECT_EQ(0xCC, wrapped[0]);
  EXPECT_EQ(0xCC, wrapped[1]);
}

// A lean device keeps the payload's extent only: no bytes to read back and no
// checksum in the log, while the boot records and the checks stay as they are.
TEST(SimulatedDeviceStorage, LeanDeviceKeepsOnlyThePayloadsExtent) {
  Scanned s(FWHOST_FLASH_C000, 0, std::vector<uint8_t>(1024), true);
  ASSERT_EQ(0, s.status);
  ASSERT_EQ(0, s.write(0xC0000000u, std::vector<uint8_t>(4096, 0xAA)));
  ASSERT_EQ(0, s.write(0xC0000000u + 4096, std::vector<uint8_t>(100, 0xBB)));
  ASSERT_EQ(0, s.write(0x40000000u, std::vector<uint8_t>(512, 0x11)));
  EXPECT_EQ(4196, s.device.size(FWHOST_REGION_PAYLOAD, 0));
  uint8_t got[4] = {};
  EXPECT_EQ(-1, s.device.read(FWHOST_REGION_PAYLOAD, 0, got, 4));
  ASSERT_EQ(4, s.device.read(FWHOST_REGION_MBR, 0, got, 4));
  EXPECT_EQ(0x11, got[0]);
  const auto& log = s.device.transactions();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(0u, log[log.size() - 3].crc32);
  EXPECT_EQ(0u, log[log.size() - 2].crc32);
  EXPECT_NE(0u, log.back().crc32);
  // A refused payload write is still refused.
  EXPECT_EQ(FWHOST_E_LENGTH, s.device.send(cmd(proto::RW_PHY_AREA_DATA, 8, 0xC0000000u).data(), nullptr, 8));
}

TEST(SimulatedDeviceStorage, BootRecordsKeepTheLastWriteAndTheEndBlockMustBeZero) {
  Scanned s(FWHOST_FLASH_OTHER);
  EXPECT_EQ(-1, s.device.size(FWHOST_REGION_MBR, 0));
  EXPECT_EQ(FWHOST_E_SIZE, s.write(proto::kMasterBootRecordAddress, std::vector<uint8_t>(513, 1)));
  EXPECT_EQ(0, s.write(proto::kMasterBootRecordAddress, std::vector<uint8_t>(1024, 1)));
  // The second record is shorter on purpose: a size of 512 afterwards proves that it replaced the
  // first and did not overwrite only its front half.
  EXPECT_EQ(0, s.write(proto::kMasterBootRecordAddress, std::vector<uint8_t>(512, 2)));
  EXPECT_EQ(512, s.device.size(FWHOST_REGION_MBR, 0));
  EXPECT_EQ(0, s.write(proto::kBootRecordAddress, std::vector<uint8_t>(100, 3)));
  uint8_t tail[10];
  EXPECT_EQ(4, s.device.read(FWHOST_REGION_BREC, 96, tail, 10));  // cut at the record's end

  std::vector<uint8_t> not_zero(512, 0);
  // Only the last byte is set, so the refusal shows that the whole block is examined.
  not_zero[511] = 1;
  EXPECT_EQ(FWHOST_E_SIZE, s.write(proto::kTransferOverAddress, not_zero));
  EXPECT_EQ(FWHOST_E_SIZE, s.write(proto::kTransferOverAddress, std::vector<uint8_t>(1024, 0)));
  // Refused end blocks must leave the session open, or the valid one below would answer
  // FWHOST_E_ENDED.
  EXPECT_EQ(FWHOST_PHASE_SERVER, s.device.state().phase);
  EXPECT_EQ(0, s.write(proto::kTransferOverAddress, std::vector<uint8_t>(512, 0)));
  EXPECT_EQ(FWHOST_PHASE_ENDED, s.device.state().phase);
  EXPECT_EQ(FWHOST_E_ENDED, s.write(proto::kBootRecordAddress, std::vector<uint8_t>(100, 3)));
}

// A firmware-scan image patched as the engine does for a NOR flash: the descriptor
// at bytes 128-255, its capacity again at bytes 12-15.
std::vector<uint8_t> patched(const uint8_t chipid[4], uint32_t capacity, size_t size = 1024) {
  std::vector<uint8_t> image(size, 0x11);
  // Below 256 bytes the descriptor would run past the end of the vector, so the image is returned
  // unpatched. The 255-byte case relies on this.
  if (size < 256) return image;
  proto::NorChipEntry e{};
  std::memcpy(e.chipid, chipid, 4);
  e.capacity = capacity;
  std::memcpy(image.data() + proto::kNorDescriptorOffset, &e, sizeof(e));
  proto::put_u32(image.data() + proto::kNorCapacityOffset, capacity);
  return image;
}

TEST(SimulatedDeviceNor, FirmwareScanChecksThePatchedDescriptor) {
  const uint32_t chip = 0x001740EF;  // identifier bytes EF 40 17 00
  // The cases vary one rule at a time where they can: identifier bytes, wildcards, repeated
  // capacity and image size. The zero descriptor already fails on its first identifier byte, 00
  // against EF, before its capacity is looked at.
  struct Case {
    const char* what;
    uint8_t chipid[4];
    uint32_t capacity;
    size_t size;
    bool capacity_mismatch;
    bool ok;
  } cases[] = {
      {"exact match", {0xEF, 0x40, 0x17, 0x00}, 0x800000, 1024, false, true},
      {"wildcards", {0xEF, 0x40, 0xFF, 0xFF}, 0x400000, 1024, false, true},
      {"all wildcards", {0xFF, 0xFF, 0xFF, 0xFF}, 0x400000, 256, false, true},
      {"byte order reversed", {0x00, 0x17, 0x40, 0xEF}, 0x800000, 1024, false, false},
      {"other chip", {0xEF, 0x41, 0xFF, 0xFF}, 0x800000, 1024, false, false},
      {"capacity not repeated at 12", {0xEF, 0x40, 0x17, 0x00}, 0x800000, 1024, true, false},
      {"zero descriptor", {0, 0, 0, 0}, 0, 1024, false, false},
      {"image too short", {0xEF, 0x40, 0x17, 0x00}, 0x800000, 255, false, false},
  };
  for (const auto& c : cases) {
    auto image = patched(c.chipid, c.capacity, c.size);
    // This overwrites only the copy at bytes 12-15, so 0x400000 there disagrees with 0x800000 in
    // the descriptor.
    if (c.capacity_mismatch) proto::put_u32(image.data() + proto::kNorCapacityOffset, 0x400000);
    // A new device is built for each case, so a scan that succeeded earlier cannot open storage
    // for a later one.
    Scanned s(FWHOST_FLASH_NOR, chip, image);
    EXPECT_EQ(c.ok ? 0 : FWHOST_FWSC_BAD_DESCRIPTOR, s.status) << c.what;
    // Storage writes need a firmware scan that succeeded.
    EXPECT_EQ(c.ok ? 0 : FWHOST_E_SEQUENCE, s.write(proto::kBootRecordAddress, {1, 2, 3})) << c.what;
  }
  // The same unpatched image is fine for a flash that is not NOR.
  Scanned plain(FWHOST_FLASH_C000, 0, std::vector<uint8_t>(1024, 0x11));
  EXPECT_EQ(0, plain.status);
}

// The device is stopped after a complete scan, when these calls would otherwise reach the normal
// checks, so the answers come from the stop flag.
TEST(SimulatedDeviceStop, EveryLaterCallOfAStoppedDeviceAnswersStopped) {
  Scanned d(FWHOST_FLASH_C000);
  d.device.stop();
  std::vector<uint8_t> mbr(512, 0x11);
  EXPECT_EQ(FWHOST_E_STOPPED, d.device.send(cmd(proto::RW_PHY_AREA_DATA, 512, 0x40000000).data(), mbr.data(), 512));
  proto::FwScanRecord r{};
  EXPECT_EQ(FWHOST_E_STOPPED, d.device.recv(cmd(proto::GET_STATUS, 512, 0).data(), reinterpret_cast<uint8_t*>(&r), 512));
  EXPECT_EQ(FWHOST_E_STOPPED, d.device.open());
  EXPECT_EQ(FWHOST_E_STOPPED, d.device.switch_to_trov(1000, 0));
  EXPECT_EQ(-1, d.device.size(FWHOST_REGION_MBR, 0));  // nothing stored after the stop
  const auto& log = d.device.transactions();
  EXPECT_EQ(FWHOST_E_STOPPED, log.back().result);
  // The step is named before the stop flag is tested, so even a refused fetch is logged under the
  // scan that ran last.
  EXPECT_STREQ("get_fwsc", log.back().step);
}

}  // namespace
