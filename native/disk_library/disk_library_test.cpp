#include "card_target.h"
#include "disk_control.h"

#include "engine_contract.h"
#include "package_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<fwdisk_event> journal() {
  std::vector<fwdisk_event> out(static_cast<size_t>(fwdisk_event_count()));
  for (size_t i = 0; i < out.size(); ++i) fwdisk_get_event(static_cast<int32_t>(i), &out[i]);
  return out;
}

std::vector<fwdisk_event> of_kind(int32_t kind) {
  std::vector<fwdisk_event> out;
  for (const auto& e : journal())
    if (e.kind == kind) out.push_back(e);
  return out;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 512);
  return v;
}

class DiskLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("fwdisk_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    fwdisk_reset();
    fwdisk_set_callback(nullptr, nullptr);
    fwdisk_set_package(nullptr);
  }
  void TearDown() override {
    fwdisk_reset();
    fwdisk_set_target(nullptr);
    fs::remove_all(dir_);
  }
  // An image file of `bytes` zero bytes, chosen as the target.
  std::string image(uintmax_t bytes) {
    std::string p = (dir_ / "card.img").string();
    { std::ofstream(p, std::ios::binary); }
    fs::resize_file(p, bytes);
    fwdisk_set_target(p.c_str());
    return p;
  }
  fs::path dir_;
};

TEST_F(DiskLibraryTest, CapacityIsWholeSectorsOfTheImage) {
  std::string p = image(10 * 512 + 100);
  EXPECT_EQ(Py_OpenDisk(), 10);
  auto opens = of_kind(FWDISK_EVENT_OPEN);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].a, 10);
  EXPECT_EQ(std::string(opens[0].text), p);
  EXPECT_EQ(Py_CloseDisk(), 0);
}

TEST_F(DiskLibraryTest, UnopenableTargetsGiveZeroWithANote) {
  fwdisk_set_target(nullptr);
  EXPECT_EQ(Py_OpenDisk(), 0);
  fwdisk_set_target((dir_ / "missing.img").c_str());
  EXPECT_EQ(Py_OpenDisk(), 0);
  fwdisk_set_target(dir_.c_str());  // a directory is neither image nor device
  EXPECT_EQ(Py_OpenDisk(), 0);
  auto notes = of_kind(FWDISK_EVENT_NOTE);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_NE(std::string(notes[0].text).find("no card target"), std::string::npos);
  EXPECT_NE(std::string(notes[1].text).find("No such file"), std::string::npos);
  EXPECT_NE(std::string(notes[2].text).find("neither an image file nor a block device"), std::string::npos);
  // Without an open card nothing is transferred.
  std::vector<uint8_t> buf(512);
  EXPECT_EQ(Py_DiskWrite(0, 1, buf.data()), 0);
  EXPECT_EQ(Py_DiskRead(0, 1, buf.data()), 0);
}

// Closing an open card syncs its writes to the device; closing without a card
// has nothing to sync.
TEST_F(DiskLibraryTest, ClosingTheCardSyncsIt) {
  image(16 * 512);
  ASSERT_EQ(Py_OpenDisk(), 16);
  auto data = pattern(512, 5);
  EXPECT_EQ(Py_DiskWrite(0, 1, data.data()), 1);
  EXPECT_EQ(Py_CloseDisk(), 0);
  EXPECT_EQ(Py_CloseDisk(), 0);
  auto closes = of_kind(FWDISK_EVENT_CLOSE);
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0].a, 1);
  EXPECT_EQ(closes[1].a, 0);
}

// An injected sync failure makes the next close of an open card fail as a real
// one does (a note, -1, the close journaled unsynced with c = -1), once.
TEST_F(DiskLibraryTest, AnInjectedSyncFailureFailsTheNextClose) {
  image(16 * 512);
  fwdisk_fail_sync(EIO);
  ASSERT_EQ(Py_OpenDisk(), 16);
  EXPECT_EQ(Py_CloseDisk(), -1);
  ASSERT_EQ(Py_OpenDisk(), 16);
  EXPECT_EQ(Py_CloseDisk(), 0);
  auto closes = of_kind(FWDISK_EVENT_CLOSE);
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(std::make_pair(closes[0].a, closes[0].c), std::make_pair(0, -1));
  EXPECT_EQ(std::make_pair(closes[1].a, closes[1].c), std::make_pair(1, 0));
  auto notes = of_kind(FWDISK_EVENT_NOTE);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(std::string(notes[0].text).find("flush of the card: "), std::string::npos) << notes[0].text;
}

// A stop makes every later transfer do nothing and say why, until the reset.
TEST_F(DiskLibraryTest, AStopEndsEveryLaterTransfer) {
  image(16 * 512);
  ASSERT_EQ(Py_OpenDisk(), 16);
  auto data = pattern(512, 3);
  EXPECT_EQ(Py_DiskWrite(0, 1, data.data()), 1);
  fwdisk_stop();
  auto other = pattern(512, 9);
  EXPECT_EQ(Py_DiskWrite(0, 1, other.data()), 0);
  std::vector<uint8_t> back(512);
  EXPECT_EQ(Py_DiskRead(0, 1, back.data()), 0);
  EXPECT_EQ(of_kind(FWDISK_EVENT_NOTE).size(), 2u);
  EXPECT_EQ(std::string(of_kind(FWDISK_EVENT_NOTE)[0].text), "stopped by the host");
  fwdisk_reset();
  ASSERT_EQ(Py_OpenDisk(), 16);
  EXPECT_EQ(Py_DiskRead(0, 1, back.data()), 1);
  EXPECT_EQ(back, data);
}

// The card target's own system calls, steered: the sync runs on flush, and its
// failure is said; a block device whose size cannot be read is refused and its
// descriptor closed.
class CardTargetCalls : public DiskLibraryTest {
 protected:
  void SetUp() override {
    DiskLibraryTest::SetUp();
    saved_ = disk::system_calls();
    syncs_ = 0;
  }
  void TearDown() override {
    disk::system_calls() = saved_;
    DiskLibraryTest::TearDown();
  }
  static size_t open_descriptors() {
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
  }
  disk::SystemCalls saved_{};
  static inline int syncs_ = 0;
  static inline int zero_requests_ = 0;
};

TEST_F(CardTargetCalls, FlushSyncsTheCard) {
  std::string p = image(4 * 512);
  disk::system_calls().sync = [](int fd) { return ++syncs_, ::fsync(fd); };
  std::string error;
  auto card = disk::CardTarget::open(p, &error);
  ASSERT_TRUE(card) << error;
  EXPECT_TRUE(card->flush(&error));
  EXPECT_EQ(syncs_, 1);
  disk::system_calls().sync = [](int) { return errno = EIO, -1; };
  EXPECT_FALSE(card->flush(&error));
  EXPECT_NE(error.find("flush of the card"), std::string::npos) << error;
}

TEST_F(CardTargetCalls, AFailedSizeQueryOfABlockDeviceLeavesNoDescriptorOpen) {
  std::string p = image(4 * 512);
  disk::system_calls().files_are_block_devices = true;
  disk::system_calls().block_size = [](int, uint64_t*) { return errno = ENOTTY, -1; };
  size_t before = open_descriptors();
  std::string error;
  EXPECT_FALSE(disk::CardTarget::open(p, &error));
  EXPECT_NE(error.find("size of block device"), std::string::npos) << error;
  EXPECT_EQ(open_descriptors(), before);
  // A size that is read is the capacity, whatever the file's length.
  disk::system_calls().block_size = [](int, uint64_t* bytes) { return *bytes = 8 * 512, 0; };
  auto card = disk::CardTarget::open(p, &error);
  ASSERT_TRUE(card) << error;
  EXPECT_EQ(card->sectors(), 8);
}

// On a block device a run of zero sectors is zeroed by the kernel, or written as
// zeros where the device cannot do that; the card reads back the same.
TEST_F(CardTargetCalls, ZeroRunsOfABlockDeviceAreZeroedByTheKernelOrWritten) {
  disk::system_calls().files_are_block_devices = true;
  disk::system_calls().block_size = [](int fd, uint64_t* bytes) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 ? (*bytes = static_cast<uint64_t>(st.st_size), 0) : -1;
  };
  std::vector<uint8_t> data(60 * 512, 0);
  auto head = pattern(4 * 512, 7), tail = pattern(3 * 512, 8);
  std::copy(head.begin(), head.end(), data.begin());
  std::copy(tail.begin(), tail.end(), data.end() - static_cast<std::ptrdiff_t>(tail.size()));
  for (bool kernel_zeroes : {true, false}) {
    SCOPED_TRACE(kernel_zeroes ? "the kernel zeroes" : "the device cannot zero");
    disk::system_calls().zero_range = kernel_zeroes ? [](int fd, off_t offset, off_t length) {
      ++zero_requests_;
      return ::fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, offset, length);
    } : [](int, off_t, off_t) { return ++zero_requests_, errno = EOPNOTSUPP, -1; };
    zero_requests_ = 0;
    std::string p = image(64 * 512);
    std::vector<uint8_t> expected(64 * 512, 0xA5);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(expected.data()),
                                             static_cast<std::streamsize>(expected.size()));
    std::copy(data.begin(), data.end(), expected.begin() + 2 * 512);
    std::string error;
    auto card = disk::CardTarget::open(p, &error);
    ASSERT_TRUE(card) << error;
    EXPECT_EQ(card->write(2, 60, data.data(), &error), 60) << error;
    EXPECT_EQ(zero_requests_, 1);  // one zero run, one request
    std::vector<uint8_t> back(64 * 512);
    EXPECT_EQ(card->read(0, 64, back.data(), &error), 64);
    EXPECT_TRUE(back == expected) << "the card differs from a plain write";
  }
}

TEST_F(DiskLibraryTest, WritesStopAtTheCapacityAndTheImageDoesNotGrow) {
  std::string p = image(16 * 512);
  ASSERT_EQ(Py_OpenDisk(), 16);
  auto data = pattern(8 * 512, 3);
  EXPECT_EQ(Py_DiskWrite(12, 8, data.data()), 4);  // sectors 12 to 15 only
  EXPECT_EQ(Py_DiskWrite(16, 1, data.data()), 0);
  EXPECT_EQ(Py_DiskWrite(-1, 1, data.data()), 0);
  std::vector<uint8_t> back(8 * 512, 0xEE);
  EXPECT_EQ(Py_DiskRead(12, 8, back.data()), 4);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 4 * 512, back.begin()));
  EXPECT_EQ(back[4 * 512], 0xEE);  // nothing past the capacity is filled
  EXPECT_EQ(Py_CloseDisk(), 0);
  EXPECT_EQ(fs::file_size(p), 16u * 512);
  auto writes = of_kind(FWDISK_EVENT_WRITE);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].a, 12);
  EXPECT_EQ(writes[0].b, 8);
  EXPECT_EQ(writes[0].c, 4);
}

// A card of more sectors than a 32-bit count holds (a sparse image of 1 TiB and
// a little more) is used only up to the capacity Py_OpenDisk reported.
TEST_F(DiskLibraryTest, CapacityBeyondA32BitCountIsTheLimit) {
  std::error_code ec;
  std::string p = (dir_ / "card.img").string();
  { std::ofstream(p, std::ios::binary); }
  fs::resize_file(p, (uintmax_t{INT32_MAX} + 8) * 512, ec);
  if (ec) GTEST_SKIP() << "no sparse image of 1 TiB here: " << ec.message();
  fwdisk_set_target(p.c_str());
  ASSERT_EQ(Py_OpenDisk(), INT32_MAX);
  auto data = pattern(4 * 512, 5);
  EXPECT_EQ(Py_DiskWrite(INT32_MAX - 1, 4, data.data()), 1);
  EXPECT_EQ(Py_DiskWrite(INT32_MAX, 1, data.data()), 0);
  std::vector<uint8_t> back(4 * 512);
  EXPECT_EQ(Py_DiskRead(INT32_MAX - 1, 4, back.data()), 1);
  EXPECT_EQ(Py_CloseDisk(), 0);
  std::ifstream in(p, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(INT32_MAX) * 512);
  std::vector<uint8_t> beyond(512, 0xEE);
  in.read(reinterpret_cast<char*>(beyond.data()), 512);
  EXPECT_EQ(beyond, std::vector<uint8_t>(512, 0));  // the sector past the capacity is untouched
}

TEST_F(DiskLibraryTest, ShortSystemTransfersAreLoopedToTheEnd) {
  image(64 * 512);
  ASSERT_EQ(Py_OpenDisk(), 64);
  auto data = pattern(20 * 512, 11);
  fwdisk_set_transfer_limit(100);  // not a divisor of 512: pieces cross sector bounds
  EXPECT_EQ(Py_DiskWrite(5, 20, data.data()), 20);
  fwdisk_set_transfer_limit(7);
  std::vector<uint8_t> back(20 * 512);
  EXPECT_EQ(Py_DiskRead(5, 20, back.data()), 20);
  EXPECT_EQ(back, data);
  EXPECT_EQ(Py_CloseDisk(), 0);
}

// Runs of zero sectors are not written as data, yet the card reads back exactly
// what a plain write of every byte gives: over a fresh sparse image (which stays
// sparse) and over an image full of old bytes (which the zeros must replace),
// with whole and with short system transfers.
TEST_F(DiskLibraryTest, ZeroRunsReadBackAsWrittenWhateverTheImageHeld) {
  constexpr size_t kSectors = 6000, kAt = 5;
  std::vector<uint8_t> data(4500 * 512, 0);  // data, short zero runs, long zero runs, zeros to the end
  auto piece = [&](size_t sector, size_t count, uint8_t seed) {
    auto p = pattern(count * 512, seed);
    std::copy(p.begin(), p.end(), data.begin() + static_cast<std::ptrdiff_t>(sector * 512));
  };
  piece(0, 3, 1);      // then 2 zero sectors, too short to be left out
  piece(5, 1, 2);      // then 4000 zero sectors
  piece(4006, 2, 3);   // then 7 zero sectors
  piece(4015, 1, 4);   // then zeros to the end
  data[4015 * 512 + 511] = 0;
  data[4100 * 512 + 17] = 9;  // one byte in a long run of zeros
  struct Case {
    uint8_t old_byte;  // what the image held before; 0: a fresh sparse image
    int32_t limit;
  };
  for (const Case& c : {Case{0, 0}, Case{0, 100}, Case{0xA5, 0}, Case{0xA5, 4096}}) {
    SCOPED_TRACE(::testing::Message() << "old byte " << int(c.old_byte) << ", limit " << c.limit);
    std::string p = image(kSectors * 512);
    std::vector<uint8_t> expected(kSectors * 512, c.old_byte);
    if (c.old_byte) {
      std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(expected.data()),
                                               static_cast<std::streamsize>(expected.size()));
    }
    std::copy(data.begin(), data.end(), expected.begin() + static_cast<std::ptrdiff_t>(kAt * 512));
    ASSERT_EQ(Py_OpenDisk(), static_cast<int32_t>(kSectors));
    fwdisk_set_transfer_limit(c.limit);
    EXPECT_EQ(Py_DiskWrite(kAt, static_cast<int32_t>(data.size() / 512), data.data()),
              static_cast<int32_t>(data.size() / 512));
    fwdisk_set_transfer_limit(0);
    EXPECT_EQ(Py_CloseDisk(), 0);
    std::ifstream in(p, std::ios::binary);
    std::vector<uint8_t> back(kSectors * 512, 0xEE);
    in.read(reinterpret_cast<char*>(back.data()), static_cast<std::streamsize>(back.size()));
    EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(back.size()));
    EXPECT_TRUE(back == expected) << "the image differs from a plain write";
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    if (!c.old_byte) {
      EXPECT_LT(st.st_blocks * 512, 256 * 1024) << "the zeros took space on a fresh image";
    }
    fwdisk_reset();
  }
}

TEST_F(DiskLibraryTest, FaultRulesShortenTheChosenWriteOnce) {
  std::string p = image(64 * 512);
  ASSERT_EQ(Py_OpenDisk(), 64);
  auto data = pattern(8 * 512, 1);
  fwdisk_fail_write(2, -1, 0);   // the second write writes nothing
  fwdisk_fail_write(0, 40, 3);   // the write that starts at sector 40 writes 3
  fwdisk_fail_write(9, 30, 1);   // both must match: the 9th write, at sector 30
  EXPECT_EQ(Py_DiskWrite(0, 1, data.data()), 1);
  EXPECT_EQ(Py_DiskWrite(1, 1, data.data()), 0);
  EXPECT_EQ(Py_DiskWrite(40, 8, data.data()), 3);
  EXPECT_EQ(Py_DiskWrite(40, 8, data.data()), 8);  // acted once
  EXPECT_EQ(Py_DiskWrite(30, 2, data.data()), 2);  // 5th write: the 9th-write rule waits
  EXPECT_EQ(Py_CloseDisk(), 0);
  std::vector<uint8_t> back(512);
  std::ifstream in(p, std::ios::binary);
  in.seekg(512);
  in.read(reinterpret_cast<char*>(back.data()), 512);
  EXPECT_EQ(back, std::vector<uint8_t>(512, 0));  // the failed write left sector 1 alone
}

void record(void* context, const fwdisk_event* e) {
  auto* seen = static_cast<std::vector<std::string>*>(context);
  seen->push_back(std::to_string(e->kind) + ":" + std::to_string(e->a) + ":" + e->text);
}

TEST_F(DiskLibraryTest, MessagesProgressAndExitAreKeptAndCalledBack) {
  std::vector<std::string> seen;
  fwdisk_set_callback(record, &seen);
  Py_ShowMessage(FWDISK_MSG_STATUS, 0, "Opening disk!!", 12);  // the length counts, not the NUL
  // Progress comes with two arguments only, as the card maker calls it.
  auto progress =
      reinterpret_cast<int32_t (*)(int32_t, intptr_t)>(reinterpret_cast<void (*)()>(&Py_ShowMessage));
  progress(FWDISK_MSG_PROGRESS, 30);
  Py_ShowMessage(FWDISK_MSG_ERROR, 0, "MBREC_INVALID", 13);
  Py_PyThreadExit(-115);
  fwdisk_set_callback(nullptr, nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"1:2:Opening disk", "2:30:", "1:3:MBREC_INVALID", "11:-115:"}));
  EXPECT_EQ(fwdisk_event_count(), 4);
  EXPECT_EQ(fwdisk_exit_code(), -115);
  EXPECT_EQ(fwdisk_exit_count(), 1);
  fwdisk_event e{};
  EXPECT_EQ(fwdisk_get_event(4, &e), 0);
  fwdisk_reset();
  EXPECT_EQ(fwdisk_event_count(), 0);
  EXPECT_EQ(fwdisk_exit_count(), 0);
}

TEST_F(DiskLibraryTest, FirmwareHandOverAndDebugTargets) {
  std::string package = (dir_ / "p.fw").string(), error;
  ASSERT_TRUE(pkg::create_package(package, &error)) << error;
  auto config = pattern(3000, 9);
  {
    auto p = pkg::Package::open(package, pkg::Package::Mode::ReadWrite, &error);
    ASSERT_TRUE(p && p->add(pkg::kConfigMember, config.data(), config.size(), &error)) << error;
  }
  std::vector<uint8_t> buffer(10485760), handle(520);
  EXPECT_EQ(Py_GetFirmwareBin(buffer.data(), handle.data()), 0);  // handle without the marker
  pkg::put_marker(handle.data());
  EXPECT_EQ(Py_GetFirmwareBin(buffer.data(), handle.data()), 0);  // no package chosen
  fwdisk_set_package(package.c_str());
  ASSERT_EQ(Py_GetFirmwareBin(buffer.data(), handle.data()), 3000);
  EXPECT_TRUE(std::equal(config.begin(), config.end(), buffer.begin()));
  EXPECT_EQ(pkg::handle_path(handle.data()), package);

  // Debug mode: the package and the target come from StartupDbg.
  std::string other = (dir_ / "debug.img").string();
  { std::ofstream(other, std::ios::binary); }
  fs::resize_file(other, 3 * 512);
  image(5 * 512);
  EXPECT_EQ(fwdisk_add_debug_target(other.c_str()), 1);
  EXPECT_EQ(StartupDbg(package.c_str(), 2), 0);
  EXPECT_EQ(StartupDbg((dir_ / "none.fw").c_str(), 1), 0);
  EXPECT_EQ(Py_OpenDisk(), 5);
  EXPECT_NE(StartupDbg(package.c_str(), 1), 0);
  EXPECT_EQ(Py_OpenDisk(), 3);
  TerminateDbg();
  EXPECT_EQ(Py_OpenDisk(), 5);
  Py_CloseDisk();
}

// The descriptor of this process that has `path` open, -1 when none has.
int descriptor_of(const std::string& path) {
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == fs::path(path)) return std::stoi(e.path().filename().string());
  }
  return -1;
}

// Puts another file under the card's descriptor, the one that has `path` open:
// the image opened for writing only (reads fail), else the write end of a pipe
// (it cannot be synced). Answers false when there is no such descriptor.
bool break_descriptor_of(const std::string& path, bool for_reading) {
  int fd = descriptor_of(path);
  if (fd < 0) return false;
  int replacement = -1, ends[2] = {-1, -1};
  if (for_reading) {
    replacement = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  } else if (::pipe2(ends, O_CLOEXEC) == 0) {
    replacement = ends[1];
    ::close(ends[0]);
  }
  bool done = replacement >= 0 && ::dup2(replacement, fd) == fd;
  if (replacement >= 0) ::close(replacement);
  return done;
}

// A flush that fails at close is the close's failure, with the flush's note.
TEST_F(DiskLibraryTest, AFailedFlushAtCloseIsReported) {
  std::string p = image(4 * 512);
  ASSERT_EQ(Py_OpenDisk(), 4);
  ASSERT_TRUE(break_descriptor_of(p, false));
  EXPECT_EQ(Py_CloseDisk(), -1);
  auto closes = of_kind(FWDISK_EVENT_CLOSE);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ((std::vector<int32_t>{closes[0].a, closes[0].c}), (std::vector<int32_t>{0, -1})) << "synced, result";
  auto notes = of_kind(FWDISK_EVENT_NOTE);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(std::string(notes[0].text).find("flush of the card"), std::string::npos) << notes[0].text;
}

// A read that fails leaves a note; with no callback set each note also goes to
// standard error, where nobody else would hear it, and with one it goes only
// to the callback.
TEST_F(DiskLibraryTest, NotesOfAFailedReadReachTheCallbackOrStandardError) {
  std::string p = image(8 * 512);
  std::vector<uint8_t> buf(512);
  for (bool with_callback : {false, true}) {
    SCOPED_TRACE(with_callback ? "with a callback" : "without a callback");
    fwdisk_reset();
    ASSERT_EQ(Py_OpenDisk(), 8);
    // The card's descriptor now reads nothing: it is the image opened for writing only.
    ASSERT_TRUE(break_descriptor_of(p, true));
    std::vector<std::string> seen;
    fwdisk_set_callback(with_callback ? record : nullptr, &seen);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Py_DiskRead(2, 1, buf.data()), 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    fwdisk_set_callback(nullptr, nullptr);
    auto notes = of_kind(FWDISK_EVENT_NOTE);
    ASSERT_EQ(notes.size(), 1u);
    std::string note = notes[0].text;
    EXPECT_NE(note.find("read of sector 2: Bad file descriptor"), std::string::npos) << note;
    if (with_callback) {
      EXPECT_EQ(seen, (std::vector<std::string>{std::to_string(FWDISK_EVENT_NOTE) + ":0:" + note,
                                                std::to_string(FWDISK_EVENT_READ) + ":2:"}));
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err, "fwdisk: " + note + "\n");
    }
    Py_CloseDisk();
  }
}

// A loop device on an image of ours, detached when it goes; skips the test where
// loop devices cannot be set up here.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& image) {
    std::string out = image + ".loop";
    if (std::system(("losetup -f --show '" + image + "' >'" + out + "' 2>/dev/null").c_str()) == 0)
      std::getline(std::ifstream(out) >> std::ws, path_);
    std::remove(out.c_str());
  }
  ~LoopDevice() {
    if (!path_.empty()) std::system(("losetup -d '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A card another holder opened for its exclusive use (O_EXCL) is refused, not
// shared, and is taken once it was let go.
TEST_F(DiskLibraryTest, ABlockDeviceInExclusiveUseIsRefused) {
  std::string p = image(16 * 512);
  LoopDevice loop(p);
  if (loop.path().empty()) GTEST_SKIP() << "no loop device can be set up here";
  int held = ::open(loop.path().c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
  ASSERT_GE(held, 0) << std::strerror(errno);
  std::string error;
  EXPECT_FALSE(disk::CardTarget::open(loop.path(), &error));
  EXPECT_EQ(error, "card target " + loop.path() + " is in use by the system; it is not written");
  ::close(held);
  auto card = disk::CardTarget::open(loop.path(), &error);
  ASSERT_TRUE(card) << error;
  EXPECT_EQ(card->sectors(), 16);
  // While the card is open, nobody else takes it for exclusive use.
  int other = ::open(loop.path().c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
  EXPECT_LT(other, 0);
  if (other >= 0) ::close(other);
}

// A file system whose own device number is none of a block device (btrfs and
// others give an anonymous one) is found by its source: the mount table names
// the device node it was mounted from.
TEST_F(DiskLibraryTest, MountedUseFindsAMountByItsSourceDevice) {
  std::string node = (dir_ / "card-node").string();
  if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 0)) != 0)
    GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
  fs::path block = dir_ / "block";
  fs::create_directories(block);
  std::string table = (dir_ / "mountinfo").string();
  std::ofstream(table) << "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
                       << "45 28 0:45 / /mnt/pool rw,relatime - btrfs " << node << " rw,space_cache=v2\n";
  EXPECT_EQ(disk::mounted_use(makedev(7, 0), table, block.string()), "is mounted at /mnt/pool");
  EXPECT_EQ(disk::mounted_use(makedev(7, 1), table, block.string()), "");
}

// A device tree and a mount table of our own making: device 7:0 with the
// partition 7:1, and another disk 8:0.
TEST_F(DiskLibraryTest, MountedUseFindsTheDeviceAndItsPartitions) {
  fs::path devices = dir_ / "devices", block = dir_ / "block";
  fs::create_directories(devices / "loop0" / "loop0p1");
  fs::create_directories(devices / "sda");
  fs::create_directories(block);
  fs::create_directory_symlink(devices / "loop0", block / "7:0");
  fs::create_directory_symlink(devices / "loop0" / "loop0p1", block / "7:1");
  fs::create_directory_symlink(devices / "sda", block / "8:0");
  auto table = [&](const std::string& lines) {
    std::string p = (dir_ / "mountinfo").string();
    std::ofstream(p) << lines;
    return p;
  };
  std::string none = table("22 28 0:21 / /proc rw,relatime - proc proc rw\n"
                           "28 1 8:0 / / rw,relatime - ext4 /dev/sda rw\n");
  EXPECT_EQ(disk::mounted_use(makedev(7, 0), none, block.string()), "");
  std::string whole = table("40 28 7:0 / /mnt/card rw shared:1 - ext4 /dev/loop0 rw\n");
  EXPECT_EQ(disk::mounted_use(makedev(7, 0), whole, block.string()), "is mounted at /mnt/card");
  std::string part = table("41 28 7:1 / /media/x rw - vfat /dev/loop0p1 rw\n");
  EXPECT_EQ(disk::mounted_use(makedev(7, 0), part, block.string()),
            "holds partition 7:1 (/dev/loop0p1), mounted at /media/x");
  // The partition of the mounted disk is not "its" partition the other way round.
  EXPECT_EQ(disk::mounted_use(makedev(8, 0), part, block.string()), "");
}

}  // namespace
