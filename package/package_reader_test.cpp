/*
 * Tests the package container against real files on disk, along with the hand-over to the engine,
 * the handle's path text and the exception barrier for C functions. The fixture makes an empty
 * package for its test, which typically fills it through a ReadWrite connection, lets that close,
 * and then checks what a ReadOnly connection answers. Where a test needs a state that `add` cannot
 * produce, such as a false stated size, another table shape or a broken page, it edits the file in
 * between through plain SQLite or as raw bytes. The file at `path_` is the state these steps
 * share; `g_shift` is a second channel, used by one test to change a size between two queries.
 */
#include "c_entry.h"
#include "engine_contract.h"
#include "handover.h"
#include "package_reader.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Gives a test its own empty package at `path_`. The tests open their connections themselves, so
// they decide when the file is closed and may be altered from outside.
class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep the paths apart when several tests or test processes
    // run at the same time.
    path_ = ::testing::TempDir() + "pkg_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".fw";
    std::string error;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a package
    // that was not created.
    ASSERT_TRUE(pkg::create_package(path_, &error)) << error;
  }
  // Runs also after a fatal failure in the test body. It removes `path_` alone; a test that makes
  // a file under another name has to remove it itself.
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_;
};

// The seed is fixed, so every call yields the same sequence and a shorter result is a prefix of a
// longer one. `add` keeps such data raw because compressing does not make it smaller, which leads
// the reads into the branch where the data's length equals `sz`.
std::vector<uint8_t> random_bytes(size_t n) {  // incompressible: stored as it is
  std::mt19937 gen(7);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

TEST_F(PackageTest, StoredAndCompressedMembersReadBackExactlyFromAnyOffset) {
  auto stored = random_bytes(3000);
  std::vector<uint8_t> compressible(5000, 0x5A);
  // A last byte unlike the rest shows whether a read near the end delivers the right bytes; among
  // equal bytes a shifted copy would pass.
  compressible[4999] = 1;
  {
    std::string error;
    auto p = pkg::Package::open(path_, pkg::Package::Mode::ReadWrite, &error);
    ASSERT_TRUE(p) << error;
    ASSERT_TRUE(p->add("stored.bin", stored.data(), stored.size(), &error)) << error;
    ASSERT_TRUE(p->add("packed.bin", compressible.data(), compressible.size(), &error)) << error;
  }
  // A null `error` is allowed: the open functions test the pointer before they write a message.
  auto p = pkg::Package::open(path_, pkg::Package::Mode::ReadOnly, nullptr);
  ASSERT_TRUE(p);
  // The order is by name, not by insertion: "packed.bin" was added last and comes first.
  EXPECT_EQ(p->members(), (std::vector<std::string>{"packed.bin", "stored.bin"}));
  struct Case { const char* name; const std::vector<uint8_t>* content; size_t offset, capacity, expect; };
  // The expected count is the smaller of the capacity and what is left after the offset: 2990 of
  // 3000 with room for 512 gives 10, and offset 3000 gives 0. The packed read at 4990 reaches the
  // member's end, so it also checks that the compressed data ends there; the one of 7 bytes at
  // offset 1 stops midway and skips that check.
  const Case cases[] = {
      {"stored.bin", &stored, 0, 10000, 3000},  {"stored.bin", &stored, 100, 50, 50},
      {"stored.bin", &stored, 2990, 512, 10},   {"stored.bin", &stored, 3000, 512, 0},
      {"packed.bin", &compressible, 0, 10000, 5000}, {"packed.bin", &compressible, 4990, 100, 10},
      {"packed.bin", &compressible, 1, 7, 7},
  };
  for (const Case& c : cases) {
    // The 16 spare bytes keep `buf[c.expect]` inside the vector even when the read fills its whole
    // capacity, as the case of 50 bytes at offset 100 does.
    std::vector<uint8_t> buf(c.capacity + 16, 0xEE);
    auto got = p->read(c.name, c.offset, buf.data(), c.capacity);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.expect) << c.name << " @" << c.offset;
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + c.expect, c.content->begin() + c.offset));
    EXPECT_EQ(buf[c.expect], 0xEE) << "wrote past the count it reported";
  }
  // The stated size is answered, not the length of the compressed data.
  EXPECT_EQ(*p->size_of("packed.bin"), 5000u);
  EXPECT_FALSE(p->size_of("absent.bin"));
  uint8_t b[4];
  // A missing member reads as 0 bytes, whereas an empty optional means that the read failed.
  EXPECT_EQ(*p->read("absent.bin", 0, b, sizeof b), 0u);
}

TEST_F(PackageTest, DamagedCompressedMembersFailWithoutReading) {
  std::vector<uint8_t> zeros(1100 * 1000, 0);  // close to deflate's best ratio
  {
    auto p = pkg::Package::open(path_, pkg::Package::Mode::ReadWrite, nullptr);
    // The honest extreme for the plausibility check: 1,100,000 / 1100 asks for at least 1000
    // stored bytes, and deflate at about 1032 to 1 cannot get below some 1066, so this member must
    // still be accepted.
    ASSERT_TRUE(p->add("zeros.bin", zeros.data(), zeros.size(), nullptr));
    ASSERT_TRUE(p->add("bent.bin", zeros.data(), 5000, nullptr));
    ASSERT_TRUE(p->add("huge.bin", zeros.data(), 5000, nullptr));
  }
  // `add` always writes the true size, so the false ones are set through a plain SQLite
  // connection.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  // A size the data does not inflate to, and one no deflate data of that length
  // could reach (it is not allocated: the read fails at once).
  ASSERT_EQ(sqlite3_exec(db, "UPDATE sqlar SET sz = 5001 WHERE name = 'bent.bin';"
                             "UPDATE sqlar SET sz = 1000000000000 WHERE name = 'huge.bin'",
                         nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto p = pkg::Package::open(path_, pkg::Package::Mode::ReadOnly, nullptr);
  std::vector<uint8_t> buf(64, 0xEE), whole(6000);
  EXPECT_EQ(*p->read("zeros.bin", 1000, buf.data(), buf.size()), buf.size());
  // A read that reaches the stated end finds that the data ends before it; the
  // bytes ahead of the lie are still what the data holds.
  EXPECT_FALSE(p->read("bent.bin", 0, whole.data(), whole.size()));
  // From 4990 the stated size leaves 11 bytes but the data only 10, so the inflation ends with
  // room left in the output and the read fails.
  EXPECT_FALSE(p->read("bent.bin", 4990, buf.data(), buf.size()));
  // 64 bytes from offset 0 stop short of the stated 5001, so the end of the data is not examined.
  EXPECT_EQ(*p->read("bent.bin", 0, buf.data(), buf.size()), buf.size());
  // A size of 10^12 would need over 909 million stored bytes at 1100 to 1, far more than 5000
  // deflated zeros take.
  EXPECT_FALSE(p->read("huge.bin", 0, buf.data(), buf.size()));
  // The limit admits 5001 bytes and the size is plausible, so the refusal comes from the read
  // itself and not from the weighing.
  EXPECT_FALSE(p->read_all("bent.bin", 1 << 20));
  // With SIZE_MAX as the limit only the plausibility check can refuse the size. Were the vector
  // allocated first, it would throw, which EXPECT_NO_THROW would report.
  EXPECT_NO_THROW(EXPECT_FALSE(p->read_all("huge.bin", SIZE_MAX)));
}

TEST_F(PackageTest, ReadAllRefusesAStatedSizeAboveTheLimitBeforeAllocating) {
  auto data = random_bytes(5000);
  {
    auto p = pkg::Package::open(path_, pkg::Package::Mode::ReadWrite, nullptr);
    ASSERT_TRUE(p->add("m.bin", data.data(), data.size(), nullptr));
    ASSERT_TRUE(p->add("liar.bin", data.data(), 100, nullptr));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE sqlar SET sz = 1099511627776 WHERE name = 'liar.bin'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto p = pkg::Package::open(path_, pkg::Package::Mode::ReadOnly, nullptr);
  // The limit is inclusive: 4999 refuses a member of 5000 bytes and 5000 takes it.
  EXPECT_FALSE(p->read_all("m.bin", 4999));
  EXPECT_EQ(*p->read_all("m.bin", 5000), data);
  EXPECT_NO_THROW(EXPECT_FALSE(p->read_all("liar.bin", SIZE_MAX))) << "a 1 TiB claim is never allocated";
  // Unlike `read`, which answers 0 bytes, `read_all` answers nothing for a missing member, so it
  // cannot be mistaken for an empty one.
  EXPECT_FALSE(p->read_all("absent.bin", 100));
}

// SQL function stated_size_shift(): answers g_shift once, then 0. A view over the
// members that adds it to their stated size stands for a package rewritten
// between the weighing of a member and its read.
int g_shift = 0;
// Clearing the shift inside the callback ties it to the first query that evaluates `sz`, which is
// the weighing in `read_all`; the read that follows sees the true size.
void stated_size_shift(sqlite3_context* c, int, sqlite3_value**) {
  sqlite3_result_int(c, g_shift);
  g_shift = 0;
}
// SQLITE_INNOCUOUS is required: packages are opened with an untrusted schema, and there SQLite
// refuses to run a function from within a view unless it is marked so.
int add_stated_size_shift(sqlite3* db, char**, const sqlite3_api_routines*) {
  return sqlite3_create_function(db, "stated_size_shift", 0, SQLITE_UTF8 | SQLITE_INNOCUOUS, nullptr, stated_size_shift, nullptr,
                                 nullptr);
}

TEST_F(PackageTest, ReadAllRefusesAMemberThatEndsBeforeItsWeighedSize) {
  // Every connection opened from here on, the package's own too, has the function.
  auto entry = reinterpret_cast<void (*)()>(&add_stated_size_shift);
  ASSERT_EQ(sqlite3_auto_extension(entry), SQLITE_OK);
  // The registration holds for the whole process. Cancelling it in a destructor also covers the
  // early return of a failed ASSERT, so connections of later tests do not get the function.
  struct Cancel {
    void (*e)();
    ~Cancel() { sqlite3_cancel_auto_extension(e); }
  } cancel{entry};
  auto data = random_bytes(5000);
  {
    auto p = pkg::Package::open(path_, pkg::Package::Mode::ReadWrite, nullptr);
    ASSERT_TRUE(p->add("m.bin", data.data(), data.size(), nullptr));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  // The real table moves aside and a view takes its name. A blob handle does not open on a view,
  // so the member's bytes come by the copied way.
  ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE sqlar RENAME TO stored;"
                             "CREATE VIEW sqlar AS SELECT name, mode, mtime, sz + stated_size_shift() AS sz, data "
                             "FROM stored",
                         nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
  std::string error;
  auto p = pkg::Package::open(path_, pkg::Package::Mode::ReadOnly, &error);
  ASSERT_TRUE(p) << error;
  EXPECT_EQ(*p->read_all("m.bin", 10000), data) << "the view itself reads as the member";
  g_shift = 1;  // weighed as 5001 bytes, read as the 5000 it holds
  // 5001 passes both the limit and the plausibility check; then `read` delivers 5000 bytes, and
  // the comparison of that count with the weighed size makes `read_all` answer nothing.
  EXPECT_FALSE(p->read_all("m.bin", 10000));
  EXPECT_EQ(g_shift, 0) << "the weighing did not see the shifted size";
}

// The hand-over takes a configuration member of 1 byte up to the limit; any other
// leaves the buffer and the handle as they were.
TEST_F(PackageTest, HandOverTakesOnlyAConfigurationOfOneByteToTheLimit) {
  using Result = pkg::HandOver::Result;
  struct Case {
    const char* what;
    std::optional<size_t> config;  // its size; none: no member
    Result want;
  };
  const Case cases[] = {
      {"one byte", 1, Result::Done},
      {"at the limit", pkg::kConfigLimit, Result::Done},
      {"empty", 0, Result::BadConfig},
      {"over the limit", pkg::kConfigLimit + 1, Result::BadConfig},
      {"missing", std::nullopt, Result::BadConfig},
  };
  std::vector<uint8_t> buffer(pkg::kConfigLimit + 16);
  for (const Case& c : cases) {
    std::string error;
    // Creating the package anew removes the earlier file, so the "missing" case cannot find a
    // configuration left by the case before it.
    ASSERT_TRUE(pkg::create_package(path_, &error)) << error;
    // An absent size and a size of 0 both give an empty vector here; the test of `c.config` below
    // keeps them apart, adding an empty member for one and none for the other.
    auto config = random_bytes(c.config.value_or(0));
    if (c.config) {
      auto p = pkg::Package::open(path_, pkg::Package::Mode::ReadWrite, &error);
      ASSERT_TRUE(p && p->add(pkg::kConfigMember, config.data(), config.size(), &error)) << error;
    }
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    uint8_t handle[pkg::kHandleSize] = {};
    // Without the marker the hand-over would be refused for the handle, and the configuration's
    // size would not be what decides the result.
    pkg::put_marker(handle);
    std::vector<uint8_t> handle_before(handle, handle + pkg::kHandleSize);
    pkg::HandOver h = pkg::hand_over(path_, buffer.data(), handle);
    EXPECT_EQ(h.result, c.want) << c.what << ": " << h.error;
    if (c.want == Result::Done) {
      EXPECT_EQ(h.length, config.size()) << c.what;
      EXPECT_TRUE(std::equal(config.begin(), config.end(), buffer.begin())) << c.what;
      EXPECT_EQ(pkg::handle_path(handle), path_) << c.what;
    } else {
      // The whole buffer is counted, so even one byte written before the refusal shows up.
      EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xEE), static_cast<long>(buffer.size())) << c.what;
      EXPECT_EQ(std::vector<uint8_t>(handle, handle + pkg::kHandleSize), handle_before) << c.what;
    }
  }
}

// The peak resident size of this process, in KiB.
long peak_kib() {
  // On Linux `ru_maxrss` is a high-water mark that does not fall when memory is freed, so a
  // difference of two calls shows how far the peak rose in between.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST_F(PackageTest, ACompressedMemberIsInflatedOnlyAsFarAsTheReadReaches) {
  // 96 MiB of zeros, deflated a piece at a time so that the test never holds them.
  const size_t plain = 96u << 20;
  std::vector<uint8_t> packed, zeros(1 << 16, 0), out(1 << 16);
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, 9), Z_OK);
  for (size_t left = plain; left > 0 || z.avail_in > 0;) {
    if (z.avail_in == 0) {
      size_t n = std::min(left, zeros.size());
      z.next_in = zeros.data();
      z.avail_in = static_cast<uInt>(n);
      left -= n;
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // Z_FINISH is passed once the last piece of input has been handed over. Running out of output
    // room is no error here: the loop goes round again with `out` emptied.
    ASSERT_NE(deflate(&z, left ? Z_NO_FLUSH : Z_FINISH), Z_STREAM_ERROR);
    packed.insert(packed.end(), out.data(), out.data() + (out.size() - z.avail_out));
  }
  // One Z_FINISH call may fill `out` before the stream is complete, so it is repeated until
  // Z_STREAM_END. If the loop above already got that far, the extra call appends nothing.
  for (int rc = Z_OK; rc != Z_STREAM_END;) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    rc = deflate(&z, Z_FINISH);
    ASSERT_NE(rc, Z_STREAM_ERROR);
    packed.insert(packed.end(), out.data(), out.data() + (out.size() - z.avail_out));
  }
  deflateEnd(&z);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  // Inserted directly because `add` would need all 96 MiB in memory. Mode 33188 is octal 100644,
  // the same that `add` writes.
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO sqlar VALUES ('big.bin', 33188, 0, ?1, ?2)", -1, &s, nullptr),
            SQLITE_OK);
  sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(plain));
  sqlite3_bind_blob(s, 2, packed.data(), static_cast<int>(packed.size()), SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
  sqlite3_finalize(s);
  sqlite3_close(db);

  // Taken after the packing, so that the memory used for it is already part of the baseline.
  long before = peak_kib();
  auto p = pkg::Package::open(path_, pkg::Package::Mode::ReadOnly, nullptr);
  std::vector<uint8_t> buf(10485760, 0xEE);  // a transfer buffer
  EXPECT_EQ(*p->read("big.bin", 0, buf.data(), buf.size()), buf.size());
  // The 50 MiB ahead of the offset are inflated into a small scratch array and dropped, so a far
  // offset costs time but no memory.
  EXPECT_EQ(*p->read("big.bin", 50u << 20, buf.data(), 4096), 4096u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_FALSE(p->read_all("big.bin", 1048576));
  // The bound leaves ample room for the 10 MiB buffer and the inflater's state, yet lies well
  // below the 96 MiB that the whole member would take.
  EXPECT_LT(peak_kib() - before, 48 * 1024) << "the member was inflated whole";
}

TEST_F(PackageTest, MembersReadTheSameWhateverShapeTheArchiveTableHas) {
  // Two blobs, a text and a number: each member reads back as the bytes of its
  // data, found by its name, also where a column takes a name of the row id (and
  // holds the id of another row), where a generated column is `data`, or where
  // `sqlar` is a table without row ids or a view.
  struct Case { const char* what; const char* schema; const char* insert; };
  // In the tables with a row id column, a blob handle opened by the looked-up id would deliver
  // another member. `_ROWID_` in capitals also checks that names compare without case, and a
  // generated `data` column has no stored bytes for a handle to read.
  const Case cases[] = {
      {"as sqlite3 -A makes it", "CREATE TABLE sqlar(name TEXT PRIMARY KEY, mode INT, mtime INT, sz INT, data BLOB)",
       "INSERT INTO sqlar VALUES (?1, 33188, 0, ?2, ?3)"},
      {"a column named rowid", "CREATE TABLE sqlar(name TEXT PRIMARY KEY, mode INT, mtime INT, sz INT, data BLOB, rowid INT)",
       "INSERT INTO sqlar VALUES (?1, 33188, 0, ?2, ?3, ?4)"},
      {"a column named _ROWID_", "CREATE TABLE sqlar(_ROWID_ INT, name TEXT, mode INT, mtime INT, sz INT, data BLOB)",
       "INSERT INTO sqlar VALUES (?4, ?1, 33188, 0, ?2, ?3)"},
      {"data generated", "CREATE TABLE sqlar(name TEXT, sz INT, raw BLOB, data BLOB GENERATED ALWAYS AS (raw) VIRTUAL)",
       "INSERT INTO sqlar(name, sz, raw) VALUES (?1, ?2, ?3)"},
      {"without row ids",
       "CREATE TABLE sqlar(name TEXT PRIMARY KEY, mode INT, mtime INT, sz INT, data BLOB) WITHOUT ROWID",
       "INSERT INTO sqlar VALUES (?1, 33188, 0, ?2, ?3)"},
      {"a view", "CREATE TABLE files(name TEXT, sz INT, data BLOB); CREATE VIEW sqlar AS SELECT * FROM files",
       "INSERT INTO files VALUES (?1, ?2, ?3)"},
  };
  // `b` is `a` reversed and so has the same length: a read of the wrong row passes every size
  // check and shows only in the bytes.
  std::vector<uint8_t> a = random_bytes(5000), b(a.rbegin(), a.rend());
  const std::string text = "a text member", number = "12345";
  for (const Case& c : cases) {
    std::remove(path_.c_str());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, c.schema, nullptr, nullptr, nullptr), SQLITE_OK) << c.what;
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, c.insert, -1, &s, nullptr), SQLITE_OK) << c.what;
    // Rows 1 to 4 in turn; a column with a row id's name says 2, 1, 4, 3.
    for (int row = 1; row <= 4; ++row) {
      const char* name = row == 1 ? "a" : row == 2 ? "b" : row == 3 ? "t" : "n";
      sqlite3_bind_text(s, 1, name, -1, SQLITE_STATIC);
      if (row <= 2) {
        const auto& data = row == 1 ? a : b;
        sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(data.size()));
        sqlite3_bind_blob(s, 3, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
      } else if (row == 3) {
        sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(text.size()));
        sqlite3_bind_text(s, 3, text.c_str(), -1, SQLITE_STATIC);
      } else {
        sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(number.size()));
        // Bound as an integer, which a BLOB column keeps as it is. Reading it as a blob yields its
        // decimal text, hence the stated size of 5.
        sqlite3_bind_int(s, 3, 12345);
      }
      // Schemas without a ?4 make this bind return an error, which is ignored on purpose: the
      // remaining parameters stay bound.
      sqlite3_bind_int(s, 4, row % 2 ? row + 1 : row - 1);
      ASSERT_EQ(sqlite3_step(s), SQLITE_DONE) << c.what;
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);

    auto p = pkg::Package::open(path_, pkg::Package::Mode::ReadOnly, nullptr);
    ASSERT_TRUE(p) << c.what;
    const std::pair<const char*, std::vector<uint8_t>> members[] = {
        {"a", a}, {"b", b}, {"t", {text.begin(), text.end()}}, {"n", {number.begin(), number.end()}}};
    for (const auto& [name, bytes] : members) {
      // Room for 8 bytes more than the member has, so the read must stop at the member's end and
      // not at the capacity.
      std::vector<uint8_t> buf(bytes.size() + 8);
      auto got = p->read(name, 0, buf.data(), buf.size());
      ASSERT_TRUE(got) << c.what << ": " << name;
      ASSERT_EQ(*got, bytes.size()) << c.what << ": " << name;
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buf.begin())) << c.what << ": " << name;
      EXPECT_EQ(*p->read(name, 1, buf.data(), 3), 3u) << c.what << ": " << name;
      EXPECT_TRUE(std::equal(bytes.begin() + 1, bytes.begin() + 4, buf.begin())) << c.what << ": " << name;
      EXPECT_EQ(p->read_all(name, bytes.size()), bytes) << c.what << ": " << name;
    }
  }
}

TEST_F(PackageTest, DamageBeyondThePartReadStillFailsTheRead) {
  // A member over many overflow pages, the last pages of the file; then the link
  // from its second-to-last page to its last points past the end of the file.
  auto data = random_bytes(100000);
  {
    auto p = pkg::Package::open(path_, pkg::Package::Mode::ReadWrite, nullptr);
    ASSERT_TRUE(p->add("big.bin", data.data(), data.size(), nullptr));
  }
  std::vector<uint8_t> buf(4096);
  {
    auto p = pkg::Package::open(path_, pkg::Package::Mode::ReadOnly, nullptr);
    // Shows that the member reads well before the damage, so the failures below come from the
    // damage alone.
    ASSERT_EQ(*p->read("big.bin", 0, buf.data(), buf.size()), buf.size());
  }
  {
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(0, std::ios::end);
    std::streamoff pages = f.tellg() / 4096;  // the page size of a new database
    f.seekp((pages - 2) * 4096);
    // An overflow page begins with the number of the next page in the chain, 4 bytes big-endian,
    // so these bytes replace only the link and leave the page's content whole.
    f.write("\x7f\xff\xff\xf0", 4);
  }
  auto p = pkg::Package::open(path_, pkg::Package::Mode::ReadOnly, nullptr);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->read("big.bin", 0, buf.data(), buf.size())) << "a part before the damage";
  EXPECT_FALSE(p->read("big.bin", 50000, buf.data(), 10)) << "a part in the middle";
  // With no capacity the count is 0, but 0 still lies before the stored end, so the last byte is
  // probed and the broken link found.
  EXPECT_FALSE(p->read("big.bin", 0, buf.data(), 0)) << "nothing of it";
  EXPECT_FALSE(p->read_all("big.bin", data.size()));
}

TEST_F(PackageTest, ARowWithoutANameIsNoMember) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  // SQLite lets a TEXT primary key of an ordinary table hold NULL, so the insert succeeds. NULL
  // sorts first, which means that `members` has to pass over the row and go on, not stop at it.
  ASSERT_EQ(sqlite3_exec(db, "INSERT INTO sqlar VALUES (NULL, 33188, 0, 1, X'01'), ('a', 33188, 0, 1, X'02')",
                         nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto p = pkg::Package::open(path_, pkg::Package::Mode::ReadOnly, nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->members(), std::vector<std::string>{"a"});
}

TEST_F(PackageTest, FailedOpensOfADamagedArchiveLeaveNoDescriptorOpen) {
  {
    auto p = pkg::Package::open(path_, pkg::Package::Mode::ReadWrite, nullptr);
    auto data = random_bytes(3000);
    ASSERT_TRUE(p->add("m.bin", data.data(), data.size(), nullptr));
  }
  // Every page but the first (the schema) turned to rubbish: the schema still
  // reads, the first query of the archive table fails.
  {
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(0, std::ios::end);
    size_t size = static_cast<size_t>(f.tellg());
    f.seekp(4096);
    std::string rubbish(size - 4096, '\x5A');
    f.write(rubbish.data(), static_cast<std::streamsize>(rubbish.size()));
  }
  // Counts the entries of Linux's /proc/self/fd. The descriptor that the listing itself uses is
  // counted in both calls and cancels out.
  auto descriptors = [] {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.is_symlink() ? 1 : 0;
    return n;
  };
  size_t before = descriptors();
  for (int i = 0; i < 50; ++i) {
    std::string error;
    EXPECT_FALSE(pkg::Package::open(path_, pkg::Package::Mode::ReadOnly, &error));
    // This text is set only after the database itself has opened, so it proves that the failure
    // came from the probe query, where a statement left prepared would keep the connection from
    // closing.
    EXPECT_NE(error.find("not a firmware package"), std::string::npos) << error;
  }
  EXPECT_EQ(descriptors(), before);
}

TEST_F(PackageTest, AddReplacesAMember) {
  auto p = pkg::Package::open(path_, pkg::Package::Mode::ReadWrite, nullptr);
  const uint8_t a[] = {1, 2, 3}, b[] = {9};
  ASSERT_TRUE(p->add("x", a, 3, nullptr));
  ASSERT_TRUE(p->add("x", b, 1, nullptr));
  // A limit of 1 fits only the replacement: had the first 3 bytes remained, `read_all` would
  // answer nothing.
  EXPECT_EQ(*p->read_all("x", 1), std::vector<uint8_t>{9});
}

TEST_F(PackageTest, FilesThatAreNoPackageAreRefused) {
  std::string other = path_ + ".txt";
  // The temporary stream is destroyed at the end of the statement, so the text is written out and
  // the file closed before the open below.
  std::ofstream(other) << "this is plain text, not a database";
  std::string error;
  EXPECT_FALSE(pkg::Package::open(other, pkg::Package::Mode::ReadOnly, &error));
  EXPECT_FALSE(error.empty());
  std::remove(other.c_str());
  // Without SQLITE_OPEN_CREATE a missing file is an error; SQLite does not make an empty database
  // in its place.
  EXPECT_FALSE(pkg::Package::open(path_ + ".missing", pkg::Package::Mode::ReadOnly, &error));
}

TEST(Handle, PathTextAndMarker) {
  uint8_t handle[pkg::kHandleSize] = {};
  pkg::put_marker(handle);
  EXPECT_TRUE(pkg::has_marker(handle));
  EXPECT_TRUE(pkg::write_handle_path(handle, "/tmp/a.fw"));
  EXPECT_EQ(pkg::handle_path(handle), "/tmp/a.fw");
  // The text needs its NUL: 520 characters take 521 bytes and are refused, 519 fill the handle
  // exactly.
  EXPECT_FALSE(pkg::write_handle_path(handle, std::string(pkg::kHandleSize, 'x')));
  EXPECT_TRUE(pkg::write_handle_path(handle, std::string(pkg::kHandleSize - 1, 'x')));
  // A shorter path written over a longer one ends where it ends.
  EXPECT_TRUE(pkg::write_handle_path(handle, "/tmp/b.fw"));
  // The handle is zeroed in full before the path is copied in, so nothing of the 519 characters
  // written before shows behind the shorter path.
  EXPECT_EQ(pkg::handle_path(handle), "/tmp/b.fw");
}

// What an exported C function's body throws never leaves it: the function answers
// its failure result, and a body without a result just ends.
TEST(CEntry, AnExceptionAnswersTheFailureResult) {
  EXPECT_EQ(pkg::c_entry<int32_t>(-5, []() -> int32_t { return 7; }), 7);
  EXPECT_EQ(pkg::c_entry<int32_t>(-5, []() -> int32_t { throw std::bad_alloc(); }), -5);
  EXPECT_EQ(pkg::c_entry<int32_t>(-5, []() -> int32_t { throw std::runtime_error("lost"); }), -5);
  // An int is no std::exception; only a catch-all handler stops it.
  EXPECT_EQ(pkg::c_entry<int64_t>(-1, []() -> int64_t { throw 3; }), -1);
  bool ran = false;
  // With a body as its only argument the call selects the void overload, which swallows the
  // exception and has no result to give; `ran` proves that the body was really entered.
  pkg::c_entry([&] {
    ran = true;
    throw std::bad_alloc();
  });
  EXPECT_TRUE(ran);
}

}  // namespace
