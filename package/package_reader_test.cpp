#include "buffer_marker.h"
#include "package_reader.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "pkg_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".fw";
    std::string error;
    ASSERT_TRUE(pkg::create_package(path_, &error)) << error;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_;
};

std::vector<uint8_t> random_bytes(size_t n) {  // incompressible: stored as it is
  std::mt19937 gen(7);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

TEST_F(PackageTest, StoredAndCompressedMembersReadBackExactlyFromAnyOffset) {
  auto stored = random_bytes(3000);
  std::vector<uint8_t> compressible(5000, 0x5A);
  compressible[4999] = 1;
  {
    std::string error;
    auto p = pkg::Package::open(path_, pkg::Package::Mode::ReadWrite, &error);
    ASSERT_TRUE(p) << error;
    ASSERT_TRUE(p->add("stored.bin", stored.data(), stored.size(), &error)) << error;
    ASSERT_TRUE(p->add("packed.bin", compressible.data(), compressible.size(), &error)) << error;
  }
  auto p = pkg::Package::open(path_, pkg::Package::Mode::ReadOnly, nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->members(), (std::vector<std::string>{"packed.bin", "stored.bin"}));
  struct Case { const char* name; const std::vector<uint8_t>* content; size_t offset, capacity, expect; };
  const Case cases[] = {
      {"stored.bin", &stored, 0, 10000, 3000},  {"stored.bin", &stored, 100, 50, 50},
      {"stored.bin", &stored, 2990, 512, 10},   {"stored.bin", &stored, 3000, 512, 0},
      {"packed.bin", &compressible, 0, 10000, 5000}, {"packed.bin", &compressible, 4990, 100, 10},
      {"packed.bin", &compressible, 1, 7, 7},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buf(c.capacity + 16, 0xEE);
    auto got = p->read(c.name, c.offset, buf.data(), c.capacity);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.expect) << c.name << " @" << c.offset;
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + c.expect, c.content->begin() + c.offset));
    EXPECT_EQ(buf[c.expect], 0xEE) << "wrote past the count it reported";
  }
  EXPECT_EQ(*p->size_of("packed.bin"), 5000u);
  EXPECT_FALSE(p->size_of("absent.bin"));
  uint8_t b[4];
  EXPECT_EQ(*p->read("absent.bin", 0, b, sizeof b), 0u);
}

TEST_F(PackageTest, DamagedCompressedMembersFailWithoutReading) {
  std::vector<uint8_t> zeros(1100 * 1000, 0);  // close to deflate's best ratio
  {
    auto p = pkg::Package::open(path_, pkg::Package::Mode::ReadWrite, nullptr);
    ASSERT_TRUE(p->add("zeros.bin", zeros.data(), zeros.size(), nullptr));
    ASSERT_TRUE(p->add("bent.bin", zeros.data(), 5000, nullptr));
    ASSERT_TRUE(p->add("huge.bin", zeros.data(), 5000, nullptr));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  // A size the data does not inflate to, and one no deflate data of that length
  // could reach (it is not allocated: the read fails at once).
  ASSERT_EQ(sqlite3_exec(db, "UPDATE sqlar SET sz = 5001 WHERE name = 'bent.bin';"
                             "UPDATE sqlar SET sz = 1000000000000 WHERE name = 'huge.bin'",
                         nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto p = pkg::Package::open(path_, pkg::Package::Mode::ReadOnly, nullptr);
  std::vector<uint8_t> buf(64, 0xEE);
  EXPECT_EQ(*p->read("zeros.bin", 1000, buf.data(), buf.size()), buf.size());
  EXPECT_FALSE(p->read("bent.bin", 0, buf.data(), buf.size()));
  EXPECT_FALSE(p->read("huge.bin", 0, buf.data(), buf.size()));
}

TEST_F(PackageTest, AddReplacesAMember) {
  auto p = pkg::Package::open(path_, pkg::Package::Mode::ReadWrite, nullptr);
  const uint8_t a[] = {1, 2, 3}, b[] = {9};
  ASSERT_TRUE(p->add("x", a, 3, nullptr));
  ASSERT_TRUE(p->add("x", b, 1, nullptr));
  EXPECT_EQ(*p->read_all("x"), std::vector<uint8_t>{9});
}

TEST_F(PackageTest, FilesThatAreNoPackageAreRefused) {
  std::string other = path_ + ".txt";
  std::ofstream(other) << "this is plain text, not a database";
  std::string error;
  EXPECT_FALSE(pkg::Package::open(other, pkg::Package::Mode::ReadOnly, &error));
  EXPECT_FALSE(error.empty());
  std::remove(other.c_str());
  EXPECT_FALSE(pkg::Package::open(path_ + ".missing", pkg::Package::Mode::ReadOnly, &error));
}

TEST(Handle, PathTextAndMarker) {
  uint8_t handle[pkg::kHandleSize] = {};
  pkg::put_marker(handle);
  EXPECT_TRUE(pkg::has_marker(handle));
  EXPECT_TRUE(pkg::write_handle_path(handle, "/tmp/a.fw"));
  EXPECT_EQ(pkg::handle_path(handle), "/tmp/a.fw");
  EXPECT_FALSE(pkg::write_handle_path(handle, std::string(pkg::kHandleSize, 'x')));
  EXPECT_TRUE(pkg::write_handle_path(handle, std::string(pkg::kHandleSize - 1, 'x')));
}

}  // namespace
