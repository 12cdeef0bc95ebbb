#include "package_reader.h"

#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace pkg {

namespace {

// A prepared statement that finalizes itself.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK; }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return ok_; }
  sqlite3_stmt* get() const { return stmt_; }
  void bind_text(int i, const std::string& s) { sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = false;
};

// Opens the database behind a package file with the defensive settings that
// untrusted files need: no extension loading, no schema-borne functions.
sqlite3* open_database(const std::string& path, bool writable, bool create, std::string* error) {
  sqlite3* db = nullptr;
  int flags = writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  if (create) flags |= SQLITE_OPEN_CREATE;
  flags |= SQLITE_OPEN_NOMUTEX;  // one connection serves one call on one thread
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    if (error) *error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_busy_timeout(db, 5000);
  return db;
}

// Owns a connection; closes it when it goes.
struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Connection = std::unique_ptr<sqlite3, Closer>;

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS sqlar(name TEXT PRIMARY KEY, mode INT, mtime INT, sz INT, data BLOB)";

// Whether `stored` bytes can hold a member of `size`: as they are (the same
// count), or deflated, which never gets beyond about 1032 bytes out of one byte in;
// a stated size past that is a damaged entry, refused before anything is read.
bool plausible(size_t size, size_t stored) { return stored == size || size / 1100 <= stored; }

// Inflates the zlib data `data[stored]` just far enough to copy bytes
// [offset, offset + count) of the result into `out`; nothing beyond them is
// inflated or held, whatever size the member states. With `to_end` the data must
// also end right there. False on corrupt data or data that ends too soon.
bool inflate_range(const uint8_t* data, size_t stored, size_t offset, uint8_t* out, size_t count, bool to_end) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  uint8_t skipped[16384];  // where the bytes before `offset` go, a piece at a time
  size_t in_left = stored;
  auto feed = [&] {
    if (z.avail_in == 0 && in_left > 0) {
      z.next_in = const_cast<Bytef*>(data + (stored - in_left));
      z.avail_in = static_cast<uInt>(std::min<size_t>(in_left, 1u << 30));
      in_left -= z.avail_in;
    }
  };
  // Runs inflate into [to, to + n) until it is full; the status of the last step.
  auto fill = [&](uint8_t* to, size_t n) {
    int rc = Z_OK;
    z.next_out = to;
    z.avail_out = static_cast<uInt>(n);
    while (z.avail_out > 0) {
      feed();
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK) break;
    }
    return rc;
  };
  for (size_t left = offset; left > 0;) {
    size_t n = std::min(left, sizeof skipped);
    int rc = fill(skipped, n);
    if (z.avail_out != 0 || (rc != Z_OK && rc != Z_STREAM_END)) return false;
    left -= n;
  }
  for (size_t left = count; left > 0;) {
    size_t n = std::min<size_t>(left, 1u << 30);
    int rc = fill(out + (count - left), n);
    if (z.avail_out != 0 || (rc != Z_OK && rc != Z_STREAM_END)) return false;
    left -= n;
  }
  if (!to_end) return true;
  // Nothing more may follow: one more byte of room must find the data's end.
  uint8_t extra;
  int rc = Z_OK;
  do {
    z.next_out = &extra;
    z.avail_out = 1;
    feed();
    rc = inflate(&z, Z_NO_FLUSH);
  } while (rc == Z_OK && z.avail_out == 1 && (z.avail_in > 0 || in_left > 0));
  return rc == Z_STREAM_END && z.avail_out == 1;
}

}  // namespace

std::unique_ptr<Package> Package::open(const std::string& path, Mode mode, std::string* error) {
  Connection db(open_database(path, mode == Mode::ReadWrite, false, error));
  if (!db) return nullptr;
  {
    // The probe is finalized before the connection can close: a connection with a
    // statement still prepared does not close, and its descriptor would stay open.
    Statement probe(db.get(), "SELECT count(*) FROM sqlar");
    if (!probe.ok() || sqlite3_step(probe.get()) != SQLITE_ROW) {
      if (error) *error = std::string("not a firmware package: ") + sqlite3_errmsg(db.get());
      return nullptr;
    }
  }
  return std::unique_ptr<Package>(new Package(db.release(), path));
}

Package::~Package() { sqlite3_close(db_); }

std::vector<std::string> Package::members() const {
  std::vector<std::string> out;
  Statement s(db_, "SELECT name FROM sqlar ORDER BY name");
  while (s.ok() && sqlite3_step(s.get()) == SQLITE_ROW) {
    // A row without a name cannot be asked for by name: it is no member.
    const unsigned char* name = sqlite3_column_text(s.get(), 0);
    if (!name) continue;
    out.emplace_back(reinterpret_cast<const char*>(name), static_cast<size_t>(sqlite3_column_bytes(s.get(), 0)));
  }
  return out;
}

std::optional<size_t> Package::size_of(const std::string& name) const {
  Statement s(db_, "SELECT sz FROM sqlar WHERE name = ?1");
  if (!s.ok()) return std::nullopt;
  s.bind_text(1, name);
  if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
  sqlite3_int64 sz = sqlite3_column_int64(s.get(), 0);
  return sz < 0 ? 0 : static_cast<size_t>(sz);
}

std::optional<size_t> Package::read(const std::string& name, size_t offset, uint8_t* buffer,
                                    size_t capacity) const {
  Statement s(db_, "SELECT sz, data FROM sqlar WHERE name = ?1");
  if (!s.ok()) return std::nullopt;
  s.bind_text(1, name);
  if (sqlite3_step(s.get()) != SQLITE_ROW) return size_t{0};
  sqlite3_int64 sz = sqlite3_column_int64(s.get(), 0);
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(s.get(), 1));
  size_t stored = static_cast<size_t>(sqlite3_column_bytes(s.get(), 1));
  if (sz <= 0 || offset >= static_cast<size_t>(sz)) return size_t{0};
  size_t size = static_cast<size_t>(sz);
  size_t count = std::min(capacity, size - offset);
  if (stored == size) {  // stored as it is
    std::memcpy(buffer, data + offset, count);
    return count;
  }
  if (!plausible(size, stored)) return std::nullopt;
  if (!inflate_range(data, stored, offset, buffer, count, offset + count == size)) return std::nullopt;
  return count;
}

std::optional<std::vector<uint8_t>> Package::read_all(const std::string& name, size_t limit) const {
  // The stated size is weighed before anything is allocated.
  std::optional<size_t> size;
  {
    Statement s(db_, "SELECT sz, length(CAST(data AS BLOB)) FROM sqlar WHERE name = ?1");
    if (!s.ok()) return std::nullopt;
    s.bind_text(1, name);
    if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
    sqlite3_int64 sz = sqlite3_column_int64(s.get(), 0), stored = sqlite3_column_int64(s.get(), 1);
    size = sz < 0 ? 0 : static_cast<size_t>(sz);
    if (*size > limit || !plausible(*size, static_cast<size_t>(stored < 0 ? 0 : stored))) return std::nullopt;
  }
  std::vector<uint8_t> out(*size);
  auto got = read(name, 0, out.data(), out.size());
  if (!got || *got != *size) return std::nullopt;
  return out;
}

bool Package::add(const std::string& name, const uint8_t* data, size_t size, std::string* error) {
  std::vector<uint8_t> packed(compressBound(static_cast<uLong>(size)));
  uLongf packed_size = static_cast<uLongf>(packed.size());
  bool compressed = compress(packed.data(), &packed_size, data, static_cast<uLong>(size)) == Z_OK && packed_size < size;
  Statement s(db_, "REPLACE INTO sqlar(name, mode, mtime, sz, data) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!s.ok()) {
    if (error) *error = sqlite3_errmsg(db_);
    return false;
  }
  s.bind_text(1, name);
  sqlite3_bind_int(s.get(), 2, 0100644);  // a regular file, rw-r--r--
  sqlite3_bind_int64(s.get(), 3, static_cast<sqlite3_int64>(std::time(nullptr)));
  sqlite3_bind_int64(s.get(), 4, static_cast<sqlite3_int64>(size));
  if (compressed)
    sqlite3_bind_blob(s.get(), 5, packed.data(), static_cast<int>(packed_size), SQLITE_TRANSIENT);
  else
    sqlite3_bind_blob(s.get(), 5, size ? data : reinterpret_cast<const uint8_t*>(""), static_cast<int>(size),
                      SQLITE_TRANSIENT);
  if (sqlite3_step(s.get()) != SQLITE_DONE) {
    if (error) *error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

bool create_package(const std::string& path, std::string* error) {
  std::remove(path.c_str());
  sqlite3* db = open_database(path, true, true, error);
  if (!db) return false;
  char* msg = nullptr;
  bool ok = sqlite3_exec(db, kCreateTable, nullptr, nullptr, &msg) == SQLITE_OK;
  if (!ok && error) *error = msg ? msg : "cannot create the sqlar table";
  sqlite3_free(msg);
  sqlite3_close(db);
  return ok;
}

bool write_handle_path(uint8_t* handle, const std::string& path) {
  if (path.size() + 1 > kHandleSize || path.find('\0') != std::string::npos) return false;
  std::memset(handle, 0, kHandleSize);
  std::memcpy(handle, path.data(), path.size());
  return true;
}

std::string handle_path(const uint8_t* handle) {
  const void* end = std::memchr(handle, 0, kHandleSize);
  size_t n = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - handle) : kHandleSize;
  return std::string(reinterpret_cast<const char*>(handle), n);
}

}  // namespace pkg
