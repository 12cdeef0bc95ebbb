#include "config_copy.h"

#include "engine_contract.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace halvick {

namespace {

constexpr const char* kSource = "fw_source";  // the schema name of the attached image

void fail(sqlite3* db, int rc, SqliteFailure* error) {
  if (!error) return;
  error->code = rc & 0xFF;
  error->message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
}

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql, const char** tail = nullptr) {
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, tail);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  int rc() const { return rc_; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

bool exec(sqlite3* db, const std::string& sql, SqliteFailure* error) {
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(db, rc, error);
  return rc == SQLITE_OK;
}

// True when `sql` begins with the words of `prefix` (letter case and the amount of
// blank space between words aside).
bool starts_with_words(std::string_view sql, std::string_view prefix) {
  size_t i = 0, j = 0;
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (i < sql.size() && blank(sql[i])) ++i;
  while (j < prefix.size()) {
    if (prefix[j] == ' ') {
      if (i >= sql.size() || !blank(sql[i])) return false;
      while (i < sql.size() && blank(sql[i])) ++i;
      ++j;
      continue;
    }
    if (i >= sql.size() || std::toupper(static_cast<unsigned char>(sql[i])) != prefix[j]) return false;
    ++i, ++j;
  }
  return i < sql.size() && (blank(sql[i]) || sql[i] == '"' || sql[i] == '[' || sql[i] == '`' || sql[i] == '(');
}

// Runs one schema statement taken from the source. It must be one statement of the
// expected kind; anything after it is refused rather than run.
bool run_schema_statement(sqlite3* db, const std::string& sql, SqliteFailure* error) {
  const char* tail = nullptr;
  Statement s(db, sql, &tail);
  if (s.rc() != SQLITE_OK) {
    fail(db, s.rc(), error);
    return false;
  }
  for (; tail && *tail; ++tail) {
    if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') {
      if (error) *error = SqliteFailure{SQLITE_ERROR, "more than one statement in a schema entry"};
      return false;
    }
  }
  int rc = s.get() ? sqlite3_step(s.get()) : SQLITE_DONE;
  if (rc != SQLITE_DONE) {
    fail(db, rc, error);
    return false;
  }
  return true;
}

struct SchemaEntry {
  std::string name, sql;
};

// The source's entries of one kind, in the order they were made.
bool schema_entries(sqlite3* db, const char* type, std::vector<SchemaEntry>* out, SqliteFailure* error) {
  std::string sql = std::string("SELECT name, sql FROM ") + kSource +
                    ".sqlite_master WHERE type = ?1 AND sql IS NOT NULL"
                    " AND lower(substr(name, 1, 7)) <> 'sqlite_' AND lower(substr(tbl_name, 1, 7)) <> 'sqlite_'"
                    " ORDER BY rowid";
  Statement s(db, sql);
  if (s.rc() != SQLITE_OK) {
    fail(db, s.rc(), error);
    return false;
  }
  sqlite3_bind_text(s.get(), 1, type, -1, SQLITE_STATIC);
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    auto text = [&](int i) {
      const unsigned char* t = sqlite3_column_text(s.get(), i);
      return std::string(t ? reinterpret_cast<const char*>(t) : "", static_cast<size_t>(sqlite3_column_bytes(s.get(), i)));
    };
    out->push_back({text(0), text(1)});
  }
  if (rc != SQLITE_DONE) {
    fail(db, rc, error);
    return false;
  }
  return true;
}

// The stored columns of the table `name` of the copy, quoted and separated by
// commas (generated columns are computed from them, not stored).
bool stored_columns(sqlite3* db, const std::string& name, std::string* list, SqliteFailure* error) {
  list->clear();
  Statement columns(db, "SELECT name FROM pragma_table_xinfo(?1, 'main') WHERE hidden = 0 ORDER BY cid");
  if (columns.rc() != SQLITE_OK) {
    fail(db, columns.rc(), error);
    return false;
  }
  sqlite3_bind_text(columns.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  int rc;
  while ((rc = sqlite3_step(columns.get())) == SQLITE_ROW) {
    const unsigned char* c = sqlite3_column_text(columns.get(), 0);
    *list += (list->empty() ? "" : ", ") +
             quoted_identifier(std::string(c ? reinterpret_cast<const char*>(c) : "",
                                           static_cast<size_t>(sqlite3_column_bytes(columns.get(), 0))));
  }
  if (rc != SQLITE_DONE) {
    fail(db, rc, error);
    return false;
  }
  return true;
}

bool copy_from_source(sqlite3* db, SqliteFailure* error) {
  std::vector<SchemaEntry> tables, indexes;
  if (!schema_entries(db, "table", &tables, error) || !schema_entries(db, "index", &indexes, error)) return false;
  for (const SchemaEntry& t : tables) {
    if (!starts_with_words(t.sql, "CREATE TABLE")) continue;  // virtual tables stay behind
    if (!run_schema_statement(db, t.sql, error)) return false;
    std::string name = quoted_identifier(t.name), columns;
    if (!stored_columns(db, t.name, &columns, error)) return false;
    // Every row is read value by value and inserted as new, as a replay of an
    // INSERT per row would: a damaged record fails here, not at a later query, and
    // a STRICT table's column types are applied (a value its column converts is
    // stored converted, one it cannot take fails). The column list keeps SQLite
    // from moving the records as they are stored, unread; NOT INDEXED reads the
    // rows in their stored order, which the copy keeps.
    if (!exec(db,
              "INSERT INTO main." + name + "(" + columns + ") SELECT " + columns + " FROM " + kSource + "." + name +
                  " NOT INDEXED",
              error))
      return false;
  }
  for (const SchemaEntry& i : indexes) {
    if (!starts_with_words(i.sql, "CREATE INDEX") && !starts_with_words(i.sql, "CREATE UNIQUE INDEX")) continue;
    if (!run_schema_statement(db, i.sql, error)) return false;
  }
  return true;
}

// A database written in WAL mode says so in header bytes 18 and 19; SQLite cannot
// read such an image in place.
bool is_wal_image(const uint8_t* image, size_t size) {
  return size >= 100 && std::memcmp(image, "SQLite format 3", 16) == 0 && image[18] == 2 && image[19] == 2;
}

}  // namespace

namespace {

// The page size of header bytes 16-17 (big-endian, 1 meaning 65536) when it is
// one SQLite takes, a power of two from 512; nothing otherwise.
std::optional<size_t> page_size(const uint8_t* image, size_t size) {
  if (size < 100) return std::nullopt;
  size_t page = static_cast<size_t>(image[16]) << 8 | image[17];
  if (page == 1) page = 65536;
  if (page < 512 || (page & (page - 1)) != 0) return std::nullopt;
  return page;
}

// The size in bytes that the header of `image` gives its database, when SQLite
// would trust it (a valid page size, a page count that is not 0 and is current);
// nothing otherwise. It may lie beyond the image.
std::optional<size_t> header_size(const uint8_t* image, size_t size) {
  std::optional<size_t> page = page_size(image, size);
  if (!page) return std::nullopt;
  auto be32 = [&](size_t at) {
    return static_cast<uint32_t>(image[at]) << 24 | static_cast<uint32_t>(image[at + 1]) << 16 |
           static_cast<uint32_t>(image[at + 2]) << 8 | image[at + 3];
  };
  // The page count (bytes 28-31) counts only while the change counter (24)
  // equals the version-valid-for number (92), as SQLite itself has it.
  uint32_t pages = be32(28);
  if (pages == 0 || be32(24) != be32(92)) return std::nullopt;
  return static_cast<size_t>(pages) * *page;
}

}  // namespace

size_t database_extent(const uint8_t* image, size_t size) {
  if (size == 0) return 0;
  if (auto n = header_size(image, size)) {
    // The database is the pages its header counts, zero pages among them (the end
    // of a zeroblob, pages freed under secure_delete); what follows is padding.
    // Pages it counts past the image's end are zero pages as well, as the zeros of
    // a transfer buffer would give them: the exact bytes and the same bytes in a
    // buffer are one database. A count beyond any buffer leaves the image as it
    // is, for SQLite to refuse.
    return *n <= std::max(size, pkg::kTransferBufferSize) ? *n : size;
  }
  // Without a valid count, whole zero pages at the end are left out: in a
  // zero-padded buffer they cannot be told from the padding, so they count for no
  // image. Page 1 always stays, so zero bytes are no (empty) database.
  size_t unit = page_size(image, size).value_or(512);
  size_t last = size;
  for (uint64_t word = 0; last >= 8 && (std::memcpy(&word, image + last - 8, 8), word == 0);) last -= 8;
  while (last > 0 && image[last - 1] == 0) --last;
  size_t kept = (last + unit - 1) / unit * unit;
  return std::min(size, std::max(kept, unit));
}

namespace {

// A fresh in-memory database in autocommit mode with the defensive settings.
sqlite3* open_memory_database(SqliteFailure* error) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    fail(db, rc, error);
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  return db;
}

// Copies the database of `image` (its database_extent `n`) into the fresh
// database `db`, row by row.
bool copy_database_image(sqlite3* db, const uint8_t* image, size_t size, size_t n, SqliteFailure* error) {
  if (!exec(db, std::string("ATTACH ':memory:' AS ") + kSource, error)) return false;
  int rc;
  bool wal = is_wal_image(image, n);
  if (wal || n > size) {
    // A private copy: of the database's own bytes (not of what follows them), the
    // pages it counts past the image's end as zeros, WAL marks as a rollback
    // journal's.
    auto* copy = static_cast<uint8_t*>(sqlite3_malloc64(n));
    if (!copy) {
      if (error) *error = SqliteFailure{SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)};
      return false;
    }
    std::memcpy(copy, image, std::min(n, size));
    if (n > size) std::memset(copy + size, 0, n - size);
    if (wal) copy[18] = copy[19] = 1;
    rc = sqlite3_deserialize(db, kSource, copy, static_cast<sqlite3_int64>(n), static_cast<sqlite3_int64>(n),
                             SQLITE_DESERIALIZE_READONLY | SQLITE_DESERIALIZE_FREEONCLOSE);
  } else {
    // Read in place: no copy of the image is made, SQLite reads it read-only.
    rc = sqlite3_deserialize(db, kSource, const_cast<uint8_t*>(image), static_cast<sqlite3_int64>(n),
                             static_cast<sqlite3_int64>(n), SQLITE_DESERIALIZE_READONLY);
  }
  bool ok = rc == SQLITE_OK;
  if (!ok) fail(db, rc, error);
  if (ok) ok = copy_from_source(db, error);
  SqliteFailure ignored;
  exec(db, std::string("DETACH ") + kSource, ok ? error : &ignored);
  return ok;
}

}  // namespace

namespace {

struct SqliteFree {
  void operator()(unsigned char* p) const { sqlite3_free(p); }
};

// A copy made row by row, kept as the file image SQLite serialises it to, with
// the database bytes it was made from. A station opens the same package for every
// device run, and a copy of the same bytes is the same database: an open of bytes
// equal to the kept ones is served from the kept image, whose rows and indexes
// SQLite already read and built. Never changed once made; shared between threads.
struct KeptCopy {
  std::vector<uint8_t> source;  // the database's bytes as far as the image held them
  size_t extent = 0;            // the database's extent (it may lie past those bytes)
  std::unique_ptr<unsigned char, SqliteFree> image;
  sqlite3_int64 image_size = 0;

  bool made_from(const uint8_t* bytes, size_t held, size_t n) const {
    return extent == n && source.size() == held && std::memcmp(source.data(), bytes, held) == 0;
  }
};

// The last copy made; one only, so that what is kept is bounded by one package.
std::mutex kept_mutex;
std::shared_ptr<const KeptCopy> kept_copy;
// Held while a copy is made row by row: the devices of a station start together
// with one package, and those that come after the first wait for its copy rather
// than each making the same one.
std::mutex copying_mutex;

std::shared_ptr<const KeptCopy> last_copy() {
  std::lock_guard<std::mutex> lock(kept_mutex);
  return kept_copy;
}

void keep(std::shared_ptr<const KeptCopy> copy) {
  std::lock_guard<std::mutex> lock(kept_mutex);
  kept_copy.swap(copy);
}  // the copy replaced, if no open is using it, goes with `copy` after the lock

// Copies the database of the first `held` bytes of an image (extent `n`) row by
// row and keeps the result as its file image. The copy reads bytes of its own, so
// the kept image is the copy of exactly the kept source.
std::shared_ptr<const KeptCopy> fresh_copy(const uint8_t* image, size_t held, size_t n, SqliteFailure* error) {
  auto copy = std::make_shared<KeptCopy>();
  copy->source.assign(image, image + held);
  copy->extent = n;
  sqlite3* db = open_memory_database(error);
  if (!db) return nullptr;
  bool ok = copy_database_image(db, copy->source.data(), held, n, error);
  if (ok) {
    copy->image.reset(sqlite3_serialize(db, "main", &copy->image_size, 0));
    // A database without tables has no pages, and no image (null, 0 bytes).
    if (!copy->image && copy->image_size != 0) {
      if (error) *error = SqliteFailure{SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)};
      ok = false;
    }
  }
  sqlite3_close(db);
  return ok ? std::move(copy) : nullptr;
}

// A fresh database of its own, writable, holding the kept copy.
sqlite3* open_kept(const KeptCopy& copy, SqliteFailure* error) {
  sqlite3* db = open_memory_database(error);
  if (!db) return nullptr;
  unsigned char* bytes = nullptr;
  if (copy.image_size > 0) {
    bytes = static_cast<unsigned char*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(copy.image_size)));
    if (!bytes) {
      if (error) *error = SqliteFailure{SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)};
      sqlite3_close(db);
      return nullptr;
    }
    std::memcpy(bytes, copy.image.get(), static_cast<size_t>(copy.image_size));
  }
  // SQLite frees the bytes with the database, or at once when this fails.
  int rc = sqlite3_deserialize(db, "main", bytes, copy.image_size, copy.image_size,
                               SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
  if (rc != SQLITE_OK) {
    fail(db, rc, error);
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

}  // namespace

sqlite3* memory_copy_of(const uint8_t* image, size_t size, SqliteFailure* error) {
  size_t n = database_extent(image, size);
  size_t held = std::min(n, size);
  std::shared_ptr<const KeptCopy> copy = last_copy();
  if (!copy || !copy->made_from(image, held, n)) {
    std::lock_guard<std::mutex> copying(copying_mutex);
    copy = last_copy();  // made meanwhile by another thread?
    if (!copy || !copy->made_from(image, held, n)) {
      copy = fresh_copy(image, held, n, error);
      if (!copy) return nullptr;  // refused bytes are never kept: they are refused anew
      keep(copy);
    }
  }
  return open_kept(*copy, error);
}

std::optional<std::string> table_named(sqlite3* db, const std::string& keyword, SqliteFailure* error) {
  Statement s(db, "SELECT name FROM main.sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE LIMIT 1");
  if (s.rc() != SQLITE_OK) {
    fail(db, s.rc(), error);
    return std::nullopt;
  }
  sqlite3_bind_text(s.get(), 1, keyword.data(), static_cast<int>(keyword.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(s.get(), 0);
    return std::string(t ? reinterpret_cast<const char*>(t) : "", static_cast<size_t>(sqlite3_column_bytes(s.get(), 0)));
  }
  if (rc == SQLITE_DONE) {
    if (error) *error = SqliteFailure{SQLITE_ERROR, missing_table_text(keyword)};
  } else {
    fail(db, rc, error);
  }
  return std::nullopt;
}

std::string quoted_identifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string missing_table_text(const std::string& keyword) { return "no such table: " + keyword; }

}  // namespace halvick
