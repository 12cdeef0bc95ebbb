#include "package_reader.h"

#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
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

// One use of a statement that is kept prepared: it is reset when the use ends,
// which ends its read of the file, and its parameters are unbound (a bound text
// is the caller's, bound without a copy, and lives only as long as the use).
class Use {
 public:
  explicit Use(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Use() {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  void bind_text(int i, const std::string& s) { sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC); }

 private:
  sqlite3_stmt* stmt_;
};

// A blob handle that closes itself.
struct BlobCloser {
  void operator()(sqlite3_blob* blob) const { sqlite3_blob_close(blob); }
};
using Blob = std::unique_ptr<sqlite3_blob, BlobCloser>;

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
  // A reader goes through a member's pages once, in order, so a big page cache
  // only holds pages no read asks for again, and fills itself one allocation a
  // page from SQLite's allocator, which every connection in the process shares.
  // A cache of 20 pages is the block SQLite allocates for a new cache in one
  // piece (SQLITE_DEFAULT_PCACHE_INITSZ), so a read allocates no page at all.
  if (!writable) sqlite3_exec(db, "PRAGMA cache_size = 20", nullptr, nullptr, nullptr);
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

// The statements the reads run, by what they answer.
enum Query : size_t {
  kNames,   // every member's name, in order
  kSize,    // a member's stated size
  kWeigh,   // a member's stated size and the length of its data as a blob
  kCopy,    // a member's stated size and its data, copied out whole
  kLocate,  // a member's row id, stated size, and the type and length of its data, nothing read
  kQueryCount,
};
constexpr const char* kQuerySql[kQueryCount] = {
    "SELECT name FROM sqlar ORDER BY name",
    "SELECT sz FROM sqlar WHERE name = ?1",
    "SELECT sz, length(CAST(data AS BLOB)) FROM sqlar WHERE name = ?1",
    "SELECT sz, data FROM sqlar WHERE name = ?1",
    "SELECT rowid, sz, typeof(data), length(data) FROM sqlar WHERE name = ?1",
};

// Whether a blob handle reads the data of the row that kLocate finds: `sqlar`
// must have a stored column `data`, and no column may take one of the row id's
// names (the lookup would answer that column's value, and the handle would open
// another row). What `sqlar` is beyond that (a view, a virtual table, a table
// without row ids) the handle itself refuses. Asked while kLocate's read is
// open, so it sees the schema that statement ran on.
bool blob_readable(sqlite3* db) {
  Statement s(db, "PRAGMA table_xinfo(sqlar)");  // cid, name, type, notnull, dflt_value, pk, hidden
  int stored_data = 0;
  bool hides_row_id = false;
  while (s.ok() && sqlite3_step(s.get()) == SQLITE_ROW) {
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 1));
    if (!name) continue;
    // Column names compare as SQLite compares them: ASCII letters without case.
    if (sqlite3_stricmp(name, "data") == 0 && sqlite3_column_int(s.get(), 6) == 0) ++stored_data;
    for (const char* id : {"rowid", "oid", "_rowid_"}) hides_row_id = hides_row_id || sqlite3_stricmp(name, id) == 0;
  }
  return stored_data == 1 && !hides_row_id;
}

}  // namespace

struct Package::Queries {
  explicit Queries(sqlite3* db) : db(db) {}
  ~Queries() {
    for (sqlite3_stmt* s : kept) sqlite3_finalize(s);
  }
  Queries(const Queries&) = delete;
  Queries& operator=(const Queries&) = delete;

  // The statement, prepared at its first use; null when it does not prepare. A
  // failed one is tried again at the next use (the failure may pass, as a
  // locked file does), except kLocate: a table it cannot be run on (one
  // without row ids) stays so, and the reads go the copied way.
  sqlite3_stmt* get(Query q) {
    if (!kept[q] && !(q == kLocate && locate_refused)) {
      if (sqlite3_prepare_v3(db, kQuerySql[q], -1, SQLITE_PREPARE_PERSISTENT, &kept[q], nullptr) != SQLITE_OK) {
        sqlite3_finalize(kept[q]);
        kept[q] = nullptr;
        locate_refused = q == kLocate;
      }
    }
    return kept[q];
  }

  // blob_readable for the schema kLocate (just stepped) ran on: asked again
  // whenever that statement has been prepared anew, which SQLite does when the
  // schema changes.
  bool blob_reads(sqlite3_stmt* locate) {
    int prepared = sqlite3_stmt_status(locate, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (prepared != checked_at) {
      readable = blob_readable(db);
      checked_at = prepared;
    }
    return readable;
  }

  sqlite3* db;
  sqlite3_stmt* kept[kQueryCount] = {};
  bool locate_refused = false;
  int checked_at = -1;
  bool readable = false;
};

struct Package::Located {
  sqlite3_int64 rowid;
  size_t size;    // the stated size, above 0
  size_t stored;  // the length of the data, a blob
};

Package::Package(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

Package::Queries& Package::queries() const {
  if (!queries_) queries_ = std::make_unique<Queries>(db_);
  return *queries_;
}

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

Package::~Package() {
  queries_.reset();  // a connection with a statement still prepared does not close
  sqlite3_close(db_);
}

std::vector<std::string> Package::members() const {
  std::vector<std::string> out;
  Use s(queries().get(kNames));
  while (s.ok() && sqlite3_step(s.get()) == SQLITE_ROW) {
    // A row without a name cannot be asked for by name: it is no member.
    const unsigned char* name = sqlite3_column_text(s.get(), 0);
    if (!name) continue;
    out.emplace_back(reinterpret_cast<const char*>(name), static_cast<size_t>(sqlite3_column_bytes(s.get(), 0)));
  }
  return out;
}

std::optional<size_t> Package::size_of(const std::string& name) const {
  Use s(queries().get(kSize));
  if (!s.ok()) return std::nullopt;
  s.bind_text(1, name);
  if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
  sqlite3_int64 sz = sqlite3_column_int64(s.get(), 0);
  return sz < 0 ? 0 : static_cast<size_t>(sz);
}

std::optional<size_t> Package::read(const std::string& name, size_t offset, uint8_t* buffer,
                                    size_t capacity) const {
  // A member whose data is a blob is read through a blob handle, straight into
  // the buffer: no copy of the whole member is made on the way. Anything else
  // (a text, a number, a table the handle cannot open) is copied out whole.
  Queries& q = queries();
  {
    Use s(q.get(kLocate));
    if (s.ok()) {
      s.bind_text(1, name);
      int rc = sqlite3_step(s.get());
      if (rc == SQLITE_DONE) return size_t{0};
      if (rc == SQLITE_ROW) {
        sqlite3_int64 sz = sqlite3_column_int64(s.get(), 1);
        if (sz <= 0 || offset >= static_cast<size_t>(sz)) return size_t{0};
        const unsigned char* type = sqlite3_column_text(s.get(), 2);
        if (type && std::strcmp(reinterpret_cast<const char*>(type), "blob") == 0 && q.blob_reads(s.get())) {
          Located row{sqlite3_column_int64(s.get(), 0), static_cast<size_t>(sz),
                      static_cast<size_t>(sqlite3_column_int64(s.get(), 3))};
          // The handle opens while the lookup's read is still open: both see the
          // file as it was when the lookup ran.
          std::optional<size_t> result;
          if (read_through_blob(row, offset, buffer, capacity, &result)) return result;
        }
      }
    }
  }
  return read_copied(name, offset, buffer, capacity);
}

bool Package::read_through_blob(const Located& row, size_t offset, uint8_t* buffer, size_t capacity,
                                std::optional<size_t>* result) const {
  // A blob handle reads at int offsets; SQLite's blobs are never longer (at most
  // SQLITE_MAX_LENGTH bytes), so this is the handle refusing, not a member lost.
  if (row.stored > static_cast<size_t>(INT32_MAX)) return false;
  sqlite3_blob* opened = nullptr;
  int rc = sqlite3_blob_open(db_, "main", "sqlar", "data", row.rowid, 0, &opened);
  Blob blob(opened);
  if (rc != SQLITE_OK || static_cast<size_t>(sqlite3_blob_bytes(blob.get())) != row.stored) return false;
  size_t count = std::min(capacity, row.size - offset);
  *result = std::nullopt;
  if (row.stored == row.size) {  // stored as it is
    if (sqlite3_blob_read(blob.get(), buffer, static_cast<int>(count), static_cast<int>(offset)) != SQLITE_OK)
      return true;
    // Copied whole, damage anywhere in the data fails a read, also one of a part
    // before the damage; reading the last byte walks the rest of the data's pages.
    uint8_t last;
    if (offset + count < row.stored &&
        sqlite3_blob_read(blob.get(), &last, 1, static_cast<int>(row.stored - 1)) != SQLITE_OK)
      return true;
    *result = count;
    return true;
  }
  if (!plausible(row.size, row.stored)) return true;
  std::vector<uint8_t> packed(row.stored);
  if (!packed.empty() && sqlite3_blob_read(blob.get(), packed.data(), static_cast<int>(packed.size()), 0) != SQLITE_OK)
    return true;
  if (!inflate_range(packed.data(), packed.size(), offset, buffer, count, offset + count == row.size)) return true;
  *result = count;
  return true;
}

std::optional<size_t> Package::read_copied(const std::string& name, size_t offset, uint8_t* buffer,
                                           size_t capacity) const {
  Use s(queries().get(kCopy));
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
  // The stated size is weighed before anything is allocated: the data's length
  // as the lookup finds it when it is a blob (nothing read), else as a blob
  // made of it.
  std::optional<size_t> size;
  {
    Use located(queries().get(kLocate));
    bool weighed = false;
    sqlite3_int64 sz = 0, stored = 0;
    if (located.ok()) {
      located.bind_text(1, name);
      int rc = sqlite3_step(located.get());
      if (rc == SQLITE_DONE) return std::nullopt;
      const unsigned char* type = rc == SQLITE_ROW ? sqlite3_column_text(located.get(), 2) : nullptr;
      if (type && std::strcmp(reinterpret_cast<const char*>(type), "blob") == 0) {
        sz = sqlite3_column_int64(located.get(), 1);
        stored = sqlite3_column_int64(located.get(), 3);
        weighed = true;
      }
    }
    Use s(weighed ? nullptr : queries().get(kWeigh));
    if (!weighed) {
      if (!s.ok()) return std::nullopt;
      s.bind_text(1, name);
      if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
      sz = sqlite3_column_int64(s.get(), 0);
      stored = sqlite3_column_int64(s.get(), 1);
    }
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
