// The script library's contract, called as the engine calls it: through the six
// exported C functions, on packages made here.
#include "script_library.h"

#include "engine_contract.h"
#include "package_reader.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The fixed seed gives the same bytes on every run, and different seeds give contents that a test
// can tell apart.
Bytes random_bytes(size_t n, unsigned seed) {  // incompressible: stored as it is
  std::mt19937 gen(seed);
  Bytes v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes of an SQLite database made by running `sql`.
Bytes database_bytes(const std::string& dir, const char* sql) {
  std::string path = dir + "config_build.db";
  // A leftover file would already hold the table and make the CREATE TABLE in `sql` fail.
  std::remove(path.c_str());
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  // The connection is closed before the file is read, so the bytes are those of a finished
  // database.
  sqlite3_close(db);
  Bytes out = file_bytes(path);
  std::remove(path.c_str());
  return out;
}

// Gives each test a directory of its own with one good package, good.fw, whose three members cover
// the cases the tests need: a configuration, a member stored as it is and one that compresses
// well. The expected contents stay in the fixture, so tests compare what the library returns with
// what went in.
class ScriptLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run side by side apart. The closing slash
    // matters, since file names are appended to `dir_` directly.
    dir_ = ::testing::TempDir() + "fwscript_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    std::filesystem::create_directories(dir_);
    config_ = database_bytes(dir_, "CREATE TABLE WFILE(File TEXT, Offset INTEGER); INSERT INTO WFILE VALUES('p.bin', 4096);");
    stored_ = random_bytes(3000, 1);
    // A long run of one value compresses well. The differing last byte lets a read of the tail
    // show that it really reached the end.
    packed_.assign(70000, 0x5A);
    packed_.back() = 1;
    path_ = make_package("good.fw", {{pkg::kConfigMember, config_}, {"stored.bin", stored_}, {"packed.bin", packed_}});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Builds the package through pkg::Package and not through the exported functions, so a fault in
  // Py_AddFileToFW cannot hide in the test data. The connection closes on return, before a caller
  // opens the file.
  std::string make_package(const std::string& name, const std::vector<std::pair<std::string, Bytes>>& members) {
    std::string path = dir_ + name;
    std::string error;
    EXPECT_TRUE(pkg::create_package(path, &error)) << error;
    auto p = pkg::Package::open(path, pkg::Package::Mode::ReadWrite, &error);
    for (const auto& [n, data] : members) EXPECT_TRUE(p->add(n, data.data(), data.size(), &error)) << error;
    return path;
  }

  // A handle opened on `path`; fails the test when the library refuses it.
  Bytes open_handle(const std::string& path) {
    // The marker must be in the handle before the open, which refuses a handle without it. The
    // configuration itself is dropped here, as callers of this helper only need the handle.
    Bytes handle(pkg::kHandleSize, 0);
    pkg::put_marker(handle.data());
    Bytes db(pkg::kConfigLimit, 0);
    EXPECT_GT(Py_OpenFirmware(path.c_str(), db.data(), handle.data()), 0) << path;
    return handle;
  }

  // Answers the raw result of an open on a fresh handle and buffer, so no case sees what an
  // earlier one left; `marker` false leaves the handle all zeros.
  int32_t open_result(const std::string& path, bool marker = true) {
    Bytes handle(pkg::kHandleSize, 0), db(pkg::kConfigLimit, 0);
    if (marker) pkg::put_marker(handle.data());
    return Py_OpenFirmware(path.c_str(), db.data(), handle.data());
  }

  std::string dir_, path_;
  Bytes config_, stored_, packed_;
};

TEST_F(ScriptLibraryTest, OpenCopiesTheConfigurationAndLeavesThePathInTheHandle) {
  Bytes handle(pkg::kHandleSize, 0), db(pkg::kConfigLimit, 0);
  pkg::put_marker(handle.data());
  int32_t n = Py_OpenFirmware(path_.c_str(), db.data(), handle.data());
  ASSERT_EQ(n, static_cast<int32_t>(config_.size()));
  EXPECT_TRUE(std::equal(config_.begin(), config_.end(), db.begin()));
  // The rest of the 1 MiB buffer must still be zero: the library writes the configuration and
  // nothing after it.
  EXPECT_TRUE(std::all_of(db.begin() + n, db.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(pkg::handle_path(handle.data()), path_);
  // strlen stops at the first NUL, so equal lengths show that the path starts at byte 0 and is
  // terminated, with the marker overwritten.
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(handle.data())), path_.size());
  EXPECT_EQ(Py_CloseFirmware(handle.data()), 0);
}

TEST_F(ScriptLibraryTest, OpenRefusesWhatIsNoUsablePackage) {
  std::string text = dir_ + "plain.txt";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the library opens it.
  std::ofstream(text) << "not a database at all";
  std::string other_db = dir_ + "other.db";
  // This is a valid SQLite database, so it gets past a check of the file format alone; what it
  // lacks is the archive table.
  std::ofstream(other_db, std::ios::binary).write(reinterpret_cast<const char*>(config_.data()),
                                                  static_cast<std::streamsize>(config_.size()));
  // The two sizes sit on either side of the boundary: 1048576 bytes must be handed over in full,
  // 1048577 must be refused.
  Bytes big = random_bytes(pkg::kConfigLimit + 1, 2);
  Bytes limit = random_bytes(pkg::kConfigLimit, 3);
  struct Case { const char* what; std::string path; bool marker; int32_t expect; };
  const Case cases[] = {
      {"handle without the marker", path_, false, 0},
      {"missing file", dir_ + "absent.fw", true, 0},
      {"plain text file", text, true, 0},
      {"database without an archive table", other_db, true, 0},
      {"package without configuration", make_package("noconf.fw", {{"a.bin", stored_}}), true, 0},
      {"empty configuration", make_package("empty.fw", {{pkg::kConfigMember, {}}}), true, 0},
      {"configuration over 1 MiB", make_package("big.fw", {{pkg::kConfigMember, big}}), true, 0},
      {"configuration of exactly 1 MiB", make_package("limit.fw", {{pkg::kConfigMember, limit}}), true,
       static_cast<int32_t>(pkg::kConfigLimit)},
      {"path longer than the handle", std::string(pkg::kHandleSize, 'x'), true, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(open_result(c.path, c.marker), c.expect) << c.what;
}

TEST_F(ScriptLibraryTest, ReadCopiesExactlyTheBytesAskedForFromStoredAndCompressedMembers) {
  Bytes handle = open_handle(path_);
  // `expect` is the smaller of `bufsize` and what is left after `offset`, and 0 from the end on.
  // For stored.bin (3000 bytes) offset 2990 leaves 10 of the 512 asked for, and offset 3000 leaves
  // none.
  struct Case { const char* name; const Bytes* content; int32_t offset, bufsize, expect; };
  const Case cases[] = {
      {"stored.bin", &stored_, 0, 10000, 3000},  {"stored.bin", &stored_, 0, 3000, 3000},
      {"stored.bin", &stored_, 100, 512, 512},   {"stored.bin", &stored_, 2990, 512, 10},
      {"stored.bin", &stored_, 3000, 512, 0},    {"stored.bin", &stored_, 5000, 512, 0},
      {"packed.bin", &packed_, 0, 100000, 70000}, {"packed.bin", &packed_, 69990, 64, 10},
      {"packed.bin", &packed_, 1, 8, 8},         {"absent.bin", &stored_, 0, 512, 0},
      {"stored.bin", &stored_, -1, 512, 0},
  };
  for (const Case& c : cases) {
    // The 16 extra bytes lie beyond the size told to the library, so a write past `bufsize` shows
    // up as a changed 0xEE.
    Bytes buf(static_cast<size_t>(c.bufsize) + 16, 0xEE);
    pkg::put_marker(buf.data());
    int32_t got = Py_ReadFileInFW(handle.data(), c.name, c.offset, c.bufsize, buf.data(), 512);
    ASSERT_EQ(got, c.expect) << c.name << " @" << c.offset << " size " << c.bufsize;
    if (got > 0)
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + got, c.content->begin() + c.offset)) << c.name;
    else
      EXPECT_TRUE(pkg::has_marker(buf.data())) << "a read of nothing keeps the marker";
    // Bytes 0 to 7 hold the marker when nothing was read, so the check starts at byte 8 at the
    // earliest: a result of 0 starts it at 8, a result of 10 at 10.
    EXPECT_TRUE(std::all_of(buf.begin() + std::max<int32_t>(got, 8), buf.end(), [](uint8_t b) { return b == 0xEE; }))
        << "wrote past the count it reported";
  }
  // Members are read as they are, so the configuration reads back too.
  Bytes buf(pkg::kConfigLimit, 0);
  pkg::put_marker(buf.data());
  EXPECT_EQ(Py_ReadFileInFW(handle.data(), pkg::kConfigMember, 0, static_cast<int32_t>(buf.size()), buf.data(), 1),
            static_cast<int32_t>(config_.size()));
}

TEST_F(ScriptLibraryTest, ReadNeedsTheMarkerInTheBufferAndAHandleThatNamesAPackage) {
  Bytes handle = open_handle(path_);
  Bytes buf(4096, 0x11);
  // The handle is good and the buffer is large enough, so the missing marker is the one reason
  // left to refuse.
  EXPECT_EQ(Py_ReadFileInFW(handle.data(), "stored.bin", 0, 4096, buf.data(), 512), 0);
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0x11; })) << "read without marker";
  pkg::put_marker(buf.data());
  // The marker is in place now, but a stated size of 4 is below its 8 bytes, so the library must
  // refuse without looking for it.
  EXPECT_EQ(Py_ReadFileInFW(handle.data(), "stored.bin", 0, 4, buf.data(), 512), 0) << "no room for a marker";
  // A handle that was never opened has no path at byte 0, and reads treat it like a null handle.
  Bytes empty(pkg::kHandleSize, 0);
  EXPECT_EQ(Py_ReadFileInFW(empty.data(), "stored.bin", 0, 4096, buf.data(), 512), 0);
  EXPECT_EQ(Py_ReadFileInFW(nullptr, "stored.bin", 0, 4096, buf.data(), 512), 0);
  // A handle prepared elsewhere names the package the same way.
  Bytes made(pkg::kHandleSize, 0);
  // This handle never went through Py_OpenFirmware and carries no marker. Reads need only the path
  // in it; the marker they check is the one in the data buffer.
  ASSERT_TRUE(pkg::write_handle_path(made.data(), path_));
  EXPECT_EQ(Py_ReadFileInFW(made.data(), "stored.bin", 0, 4096, buf.data(), 512), 3000);
}

TEST_F(ScriptLibraryTest, AddStoresAndReplacesMembers) {
  Bytes handle = open_handle(path_);
  // The first content does not compress and the second does, so both ways of storing a member are
  // written. The second is also longer than the 3000 bytes it replaces.
  Bytes first = random_bytes(700, 9), second(5000, 7);
  ASSERT_EQ(Py_AddFileToFW(handle.data(), "new.bin", first.data(), 700), 0);
  ASSERT_EQ(Py_AddFileToFW(handle.data(), "stored.bin", second.data(), 5000), 0);
  EXPECT_EQ(Py_AddFileToFW(handle.data(), "bad.bin", first.data(), -1), -1);
  Bytes empty(pkg::kHandleSize, 0);
  EXPECT_EQ(Py_AddFileToFW(empty.data(), "x.bin", first.data(), 10), -1);
  // Reading back through a separate connection shows that the members reached the file, not just
  // the state the library keeps for this thread.
  auto p = pkg::Package::open(path_, pkg::Package::Mode::ReadOnly, nullptr);
  EXPECT_EQ(*p->read_all("new.bin", first.size()), first);
  EXPECT_EQ(*p->read_all("stored.bin", second.size()), second);
  EXPECT_FALSE(p->size_of("bad.bin"));
}

// Guards the package kept between calls: one handle is read again after each kind of change to the
// file, and a stale connection or stale content would make a comparison fail.
TEST_F(ScriptLibraryTest, EachReadSeesTheFileThePathNamesAsItIsThen) {
  Bytes handle = open_handle(path_);
  Bytes buf(4096, 0);
  auto read_stored = [&] {
    // The marker has to be put back before each read, because a successful read copies the member
    // over it.
    pkg::put_marker(buf.data());
    int32_t got = Py_ReadFileInFW(handle.data(), "stored.bin", 0, static_cast<int32_t>(buf.size()), buf.data(), 512);
    return Bytes(buf.begin(), buf.begin() + std::max(got, 0));
  };
  ASSERT_EQ(read_stored(), stored_);
  // Replaced by another package of the same size, moved over the path.
  Bytes other = random_bytes(stored_.size(), 5);
  // The replacement has a stored.bin of the same length, so only its content can give away a read
  // from the old file. Being in the same directory, it can be renamed straight over the path.
  std::string next = make_package("next.fw", {{pkg::kConfigMember, config_}, {"stored.bin", other}, {"packed.bin", packed_}});
  std::filesystem::rename(next, path_);
  EXPECT_EQ(read_stored(), other) << "a replaced file";
  // Written through the library, then through a connection of another program.
  Bytes third = random_bytes(stored_.size(), 6);
  ASSERT_EQ(Py_AddFileToFW(handle.data(), "stored.bin", third.data(), static_cast<int32_t>(third.size())), 0);
  EXPECT_EQ(read_stored(), third) << "a member added";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  // The new data is as long as the size recorded for the member, 3000 bytes, which in an SQLite
  // Archive marks it as stored uncompressed. The update therefore changes the content and leaves
  // the row valid.
  ASSERT_EQ(sqlite3_exec(db, "UPDATE sqlar SET data = zeroblob(3000) WHERE name = 'stored.bin'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(read_stored(), Bytes(3000, 0)) << "a member changed in place";
  // The handle still names the path, but a package kept open from before must not answer for a
  // file that is gone.
  std::filesystem::remove(path_);
  EXPECT_EQ(read_stored(), Bytes()) << "a removed file";
}

TEST_F(ScriptLibraryTest, APackageKeptForReadsClosesWithItsHandleAndWithItsThread) {
  auto descriptors = [] {
    size_t n = 0;
    // The directory being listed takes a descriptor too. It is counted in every call alike, so it
    // cancels out when counts are compared.
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.is_symlink() ? 1 : 0;
    return n;
  };
  size_t before = descriptors();
  size_t after_close = 0;
  // The work runs in a thread of its own because a kept package belongs to its thread, and its
  // release at the thread's end can only be seen from outside. The join also makes `after_close`
  // ready to read.
  std::thread([&] {
    Bytes buf(4096);
    for (int round = 0; round < 2; ++round) {
      Bytes handle = open_handle(path_);
      pkg::put_marker(buf.data());
      EXPECT_EQ(Py_ReadFileInFW(handle.data(), "stored.bin", 0, 4096, buf.data(), 512), 3000);
      // The first round closes through the handle and counts at once; the second skips the close,
      // leaving the package for the thread's end to release.
      if (round == 0) {
        EXPECT_EQ(Py_CloseFirmware(handle.data()), 0);
        after_close = descriptors();
      }
    }
    // The second round's package is still open as the thread ends.
  }).join();
  EXPECT_EQ(after_close, before) << "Py_CloseFirmware";
  EXPECT_EQ(descriptors(), before) << "the thread's end";
}

// The pair "a[c" and "a{c" differs by 0x20, just as upper and lower case letters do, so it catches
// folding that goes beyond letters. Sizes of 0 and -5 compare nothing and count as equal.
TEST(ScriptLibraryMemCmp, ComparesBytesWithAndWithoutCase) {
  struct Case { const char* a; const char* b; int32_t size, ignore_case, sign; };
  const Case cases[] = {
      {"FLASH", "FLASH", 5, 0, 0}, {"FLASH", "flash", 5, 0, -1}, {"FLASH", "flash", 5, 1, 0},
      {"abc", "abd", 3, 0, -1},    {"abd", "abc", 3, 1, 1},      {"abc", "abd", 2, 0, 0},
      {"a[c", "a{c", 3, 1, -1},    {"x", "y", 0, 0, 0},          {"x", "y", -5, 0, 0},
  };
  for (const Case& c : cases) {
    int32_t r = Py_MemCmp(c.a, c.b, c.size, c.ignore_case);
    // Reduces any result to -1, 0 or 1, since the contract promises only the sign.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b << " size " << c.size;
  }
  // As signed bytes 0x80 would be -128 and sort below 0x01.
  const uint8_t hi[] = {0x80}, lo[] = {0x01};
  EXPECT_GT(Py_MemCmp(hi, lo, 1, 0), 0) << "bytes compare unsigned";
}

TEST(ScriptLibraryTempPath, NamesAnExistingDirectory) {
  const char* p = Py_GetTempPath();
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(p)) << p;
  // EXPECT_EQ on two char pointers compares addresses, so this asks for the same text object and
  // not just equal text.
  EXPECT_EQ(p, Py_GetTempPath()) << "one text for the process";
}

TEST_F(ScriptLibraryTest, ManyHandlesReadOnManyThreadsAtOnce) {
  // Both packages have a member called stored.bin, of 70000 bytes here and 3000 in good.fw, so a
  // thread served from the wrong package gets a wrong count at once.
  std::string second = make_package("second.fw", {{pkg::kConfigMember, config_}, {"stored.bin", packed_}});
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counters need no lock; they are read after the
  // joins.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string& path = t % 2 ? second : path_;
      const Bytes& expect = t % 2 ? packed_ : stored_;
      // The buffer has 64 bytes to spare, so a count equal to the member's size shows that the
      // read stopped at the member's end and not at the buffer's.
      Bytes handle(pkg::kHandleSize, 0), db(pkg::kConfigLimit, 0), buf(expect.size() + 64);
      pkg::put_marker(handle.data());
      if (Py_OpenFirmware(path.c_str(), db.data(), handle.data()) <= 0) ++failures[t];
      for (int i = 0; i < 20; ++i) {
        pkg::put_marker(buf.data());
        int32_t got = Py_ReadFileInFW(handle.data(), "stored.bin", 0, static_cast<int32_t>(buf.size()), buf.data(), 512);
        if (got != static_cast<int32_t>(expect.size()) || !std::equal(expect.begin(), expect.end(), buf.begin()))
          ++failures[t];
      }
      Py_CloseFirmware(handle.data());
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
