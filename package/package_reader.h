// The firmware package container, read and written without any interpreter.
//
// A package is an SQLite Archive, the format of `sqlite3 -A`: one table
//   sqlar(name TEXT PRIMARY KEY, mode INT, mtime INT, sz INT, data BLOB)
// where `sz` is a member's size and `data` its bytes, zlib-compressed when that is
// smaller (then length(data) < sz). The configuration database is the member named
// kConfigMember; every other member is an embedded file. So a package is made with
// stock tools (`sqlite3 pkg.fw -Ac config.db boot.bin ...`) and listed with
// `sqlite3 pkg.fw -At`.
//
// The script library, the simulated host library and the disk library all open
// packages through this one component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_contract.h"

struct sqlite3;

namespace pkg {

// The member that holds the package's configuration database.
constexpr const char* kConfigMember = "config.db";

class Package {
 public:
  enum class Mode { ReadOnly, ReadWrite };
  // Opens the package at `path`. Returns null and sets `error` when the file is
  // missing, is no SQLite database, or holds no sqlar table.
  static std::unique_ptr<Package> open(const std::string& path, Mode mode, std::string* error);
  ~Package();
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  const std::string& path() const { return path_; }
  // The members' names, in order; a row without a name is none.
  std::vector<std::string> members() const;
  // The uncompressed size of a member, or nothing when there is no such member.
  std::optional<size_t> size_of(const std::string& name) const;
  // Copies the member's bytes from `offset` into `buffer`, at most `capacity` of
  // them, and returns the count copied (0 for a missing member or an offset at
  // or past its end). A compressed member is inflated only as far as those bytes
  // reach, so no more than the buffer is ever used, whatever size the member
  // states. Fails (returns nothing) on corrupt compressed data, and on data that
  // does not inflate to the stated size where the copy reaches the member's end.
  std::optional<size_t> read(const std::string& name, size_t offset, uint8_t* buffer, size_t capacity) const;
  // The whole member, or nothing: also nothing, before anything is allocated, when
  // the member states a size above `limit`.
  std::optional<std::vector<uint8_t>> read_all(const std::string& name, size_t limit) const;
  // Adds or replaces a member (compressed when that is smaller). Needs ReadWrite.
  bool add(const std::string& name, const uint8_t* data, size_t size, std::string* error);

 private:
  struct Queries;  // the statements the reads run, kept with the connection
  struct Located;  // a member's row as the lookup for blob reads finds it
  Package(sqlite3* db, std::string path);
  Queries& queries() const;
  std::optional<size_t> read_copied(const std::string& name, size_t offset, uint8_t* buffer, size_t capacity) const;
  bool read_through_blob(const Located& row, size_t offset, uint8_t* buffer, size_t capacity,
                         std::optional<size_t>* result) const;
  sqlite3* db_;
  std::string path_;
  // Prepared on first use and kept for the connection's life. Each statement is
  // reset after every use, so between calls the connection holds no read open
  // and no lock on the file.
  mutable std::unique_ptr<Queries> queries_;
};

// Creates a new, empty package (the sqlar table only) at `path`, replacing any file.
bool create_package(const std::string& path, std::string* error);

// Writes the package path into a handle as its text; false when it does not fit.
bool write_handle_path(uint8_t* handle, const std::string& path);
// The path text a handle holds from byte 0 (up to its first zero byte).
std::string handle_path(const uint8_t* handle);

}  // namespace pkg
