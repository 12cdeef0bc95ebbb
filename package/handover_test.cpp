/*
 * Tests pkg::hand_over directly, without a kept package, so each call opens the file for itself.
 * The first test builds one package per case around the limits of the configuration's size and
 * compares buffer and handle with their state before the call. The second goes through the
 * refusals that come from the arguments or from a file that is no package.
 */
#include "engine_contract.h"
#include "handover.h"
#include "package_reader.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Result = pkg::HandOver::Result;

// A package at `path` whose configuration member holds `config` (none when null),
// its stated size set to `stated` when that is given.
void make_package(const std::string& path, const Bytes* config, long long stated = -1) {
  std::string error;
  ASSERT_TRUE(pkg::create_package(path, &error)) << error;
  if (!config) return;
  {
    // The block ends this connection before the file is opened again below to change the stated
    // size.
    auto p = pkg::Package::open(path, pkg::Package::Mode::ReadWrite, &error);
    ASSERT_TRUE(p && p->add(pkg::kConfigMember, config->data(), config->size(), &error)) << error;
  }
  if (stated < 0) return;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // No WHERE is needed, as the configuration is the only member.
  std::string sql = "UPDATE sqlar SET sz = " + std::to_string(stated);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST(HandOver, TakesAConfigurationOfOneToTheLimitsBytesAndLeavesBothBuffersAloneOnARefusal) {
  std::string dir = ::testing::TempDir() + "handover_" + std::to_string(::getpid()) + "_";
  Bytes small(3000, 0x11), at_limit(pkg::kConfigLimit, 0x22), over(pkg::kConfigLimit + 1, 0x33), empty;
  // Every seventh byte breaks the run of 0x22 with the low byte of its index: 7 at index 7, 3 at
  // index 259.
  for (size_t i = 0; i < at_limit.size(); i += 7) at_limit[i] = static_cast<uint8_t>(i);  // some of it stored
  struct Case {
    const char* what;
    const Bytes* config;  // null: no configuration member
    long long stated;
    Result result;
  };
  // The last case holds 3000 real bytes but states 1 TiB, so it must be refused on the stated size
  // and not after an attempt to allocate that much.
  const Case cases[] = {
      {"a small configuration", &small, -1, Result::Done},
      {"exactly the limit", &at_limit, -1, Result::Done},
      {"one byte over the limit", &over, -1, Result::BadConfig},
      {"an empty configuration", &empty, -1, Result::BadConfig},
      {"no configuration member", nullptr, -1, Result::BadConfig},
      {"a member that states 1 TiB", &small, 1LL << 40, Result::BadConfig},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string path = dir + std::to_string(n++) + ".fw";
    make_package(path, c.config, c.stated);
    // The 16 spare bytes keep the check just past the database inside the buffer even at the
    // limit, where it looks at index 1048576.
    Bytes buffer(pkg::kConfigLimit + 16, 0xEE), handle(pkg::kHandleSize, 0);
    pkg::put_marker(handle.data());
    // Copied after the marker went in, so a refusal must leave the marker in place as well.
    const Bytes handle_before = handle;
    pkg::HandOver h = pkg::hand_over(path, buffer.data(), handle.data());
    EXPECT_EQ(h.result, c.result) << c.what << ": " << h.error;
    if (c.result == Result::Done) {
      EXPECT_EQ(h.length, c.config->size()) << c.what;
      EXPECT_TRUE(std::equal(c.config->begin(), c.config->end(), buffer.begin())) << c.what;
      EXPECT_EQ(buffer[c.config->size()], 0xEE) << c.what << ": nothing written past the database";
      EXPECT_EQ(pkg::handle_path(handle.data()), path) << c.what;
    } else {
      EXPECT_FALSE(h.error.empty()) << c.what;
      EXPECT_EQ(buffer, Bytes(buffer.size(), 0xEE)) << c.what;
      EXPECT_EQ(handle, handle_before) << c.what;
    }
    std::remove(path.c_str());
  }
}

TEST(HandOver, RefusesAHandleWithoutTheMarkerAPathThatDoesNotFitAndWhatIsNoPackage) {
  std::string path = ::testing::TempDir() + "handover_" + std::to_string(::getpid()) + "_text.fw";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs("plain text, no package", f);
  std::fclose(f);
  // One marked handle serves several calls below, which works because a refused hand-over leaves
  // it unchanged.
  Bytes buffer(pkg::kConfigLimit, 0), marked(pkg::kHandleSize, 0), unmarked(pkg::kHandleSize, 0);
  pkg::put_marker(marked.data());
  // The file is no package either, so NoMarker shows that the handle is checked before the file is
  // opened.
  EXPECT_EQ(pkg::hand_over(path, buffer.data(), unmarked.data()).result, Result::NoMarker);
  EXPECT_EQ(pkg::hand_over(path, buffer.data(), nullptr).result, Result::NoMarker);
  EXPECT_EQ(pkg::hand_over(path, nullptr, marked.data()).result, Result::NoPackage);
  EXPECT_EQ(pkg::hand_over("", buffer.data(), marked.data()).result, Result::NoPackage);
  EXPECT_EQ(pkg::hand_over(path, buffer.data(), marked.data()).result, Result::NoPackage);
  // 520 characters and the NUL need 521 bytes, one more than the handle has.
  EXPECT_EQ(pkg::hand_over(std::string(pkg::kHandleSize, 'x'), buffer.data(), marked.data()).result,
            Result::PathTooLong);
  std::remove(path.c_str());
}

}  // namespace
