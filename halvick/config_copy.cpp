#include "config_copy.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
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

bool copy_from_source(sqlite3* db, SqliteFailure* error) {
  std::vector<SchemaEntry> tables, indexes;
  if (!schema_entries(db, "table", &tables, error) || !schema_entries(db, "index", &indexes, error)) return false;
  for (const SchemaEntry& t : tables) {
    if (!starts_with_words(t.sql, "CREATE TABLE")) continue;  // virtual tables stay behind
    if (!run_schema_statement(db, t.sql, error)) return false;
    std::string name = quoted_identifier(t.name);
    // "INSERT ... SELECT *" from a table of the same shape moves the records as they
    // are stored, unread; so every row is read column by column first, and a
    // damaged record fails the copy instead of passing into it to fail a later query.
    if (!exec(db, std::string("SELECT * FROM ") + kSource + "." + name, error)) return false;
    if (!exec(db, "INSERT INTO main." + name + " SELECT * FROM " + kSource + "." + name, error)) return false;
  }
  for (const SchemaEntry& i : indexes) {
    if (!starts_with_words(i.sql, "CREATE INDEX") && !starts_with_words(i.sql, "CREATE UNIQUE INDEX")) continue;
    if (!run_schema_statement(db, i.sql, error)) return false;
  }
  return true;
}

// A database written in WAL mode says so in header bytes 18 and 19; SQLite cannot
// read such an image in place, so it gets a private copy of the database's own
// bytes (not of what follows them) with the rollback-journal marks.
bool is_wal_image(const uint8_t* image, size_t size) {
  return size >= 100 && std::memcmp(image, "SQLite format 3", 16) == 0 && image[18] == 2 && image[19] == 2;
}

}  // namespace

size_t database_extent(const uint8_t* image, size_t size) {
  if (size == 0) return 0;
  // Page size (bytes 16-17, big-endian, 1 meaning 65536): a power of two from 512.
  size_t page = size >= 100 ? (static_cast<size_t>(image[16]) << 8 | image[17]) : 0;
  if (page == 1) page = 65536;
  bool page_valid = page >= 512 && (page & (page - 1)) == 0;
  size_t unit = page_valid ? page : 512;
  size_t end = size;
  if (page_valid) {
    auto be32 = [&](size_t at) {
      return static_cast<uint32_t>(image[at]) << 24 | static_cast<uint32_t>(image[at + 1]) << 16 |
             static_cast<uint32_t>(image[at + 2]) << 8 | image[at + 3];
    };
    // The page count (bytes 28-31) counts only while the change counter (24)
    // equals the version-valid-for number (92), as SQLite itself has it.
    uint32_t pages = be32(28);
    size_t n = static_cast<size_t>(pages) * page;
    if (pages != 0 && be32(24) == be32(92) && n <= size) end = n;
  }
  // Whole zero pages at the end are left out: in a zero-padded buffer they cannot
  // be told from the padding, so they count for no image. Page 1 always stays, so
  // zero bytes are no (empty) database.
  size_t last = end;
  for (uint64_t word = 0; last >= 8 && (std::memcpy(&word, image + last - 8, 8), word == 0);) last -= 8;
  while (last > 0 && image[last - 1] == 0) --last;
  size_t kept = (last + unit - 1) / unit * unit;
  return std::min(end, std::max(kept, unit));
}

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

bool copy_database_image(sqlite3* db, const uint8_t* image, size_t size, SqliteFailure* error) {
  if (!exec(db, std::string("ATTACH ':memory:' AS ") + kSource, error)) return false;
  int rc;
  size_t n = database_extent(image, size);
  if (is_wal_image(image, n)) {
    auto* copy = static_cast<uint8_t*>(sqlite3_malloc64(n));
    if (!copy) {
      if (error) *error = SqliteFailure{SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)};
      return false;
    }
    std::memcpy(copy, image, n);
    copy[18] = copy[19] = 1;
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

namespace {

uint32_t be32_at(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Steps `sql` to its end; false when it cannot be prepared or a step fails.
bool read_through(sqlite3* db, const std::string& sql) {
  Statement s(db, sql);
  if (s.rc() != SQLITE_OK || !s.get()) return false;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE;
}

// The result columns of a query that reads every row of table `name` through to
// its end. In a table with a rowid and no generated column each row's record
// holds the columns in their declared order, so reading the last one parses the
// whole record and follows its overflow pages, as reading every column does, at
// a quarter of the cost; any other table has every column read.
std::string row_reading(sqlite3* db, const std::string& name) {
  Statement list(db, "SELECT wr FROM pragma_table_list WHERE schema = 'main' AND name = ?1");
  if (list.rc() != SQLITE_OK) return "SELECT *";
  sqlite3_bind_text(list.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(list.get()) != SQLITE_ROW || sqlite3_column_int(list.get(), 0) != 0) return "SELECT *";
  Statement columns(db, "SELECT name, hidden FROM pragma_table_xinfo(?1, 'main') ORDER BY cid");
  if (columns.rc() != SQLITE_OK) return "SELECT *";
  sqlite3_bind_text(columns.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  std::string last;
  int rc;
  while ((rc = sqlite3_step(columns.get())) == SQLITE_ROW) {
    if (sqlite3_column_int(columns.get(), 1) != 0) return "SELECT *";  // a generated column
    const unsigned char* t = sqlite3_column_text(columns.get(), 0);
    last.assign(t ? reinterpret_cast<const char*>(t) : "", static_cast<size_t>(sqlite3_column_bytes(columns.get(), 0)));
  }
  if (rc != SQLITE_DONE || last.empty()) return "SELECT *";
  return "SELECT count(" + quoted_identifier(last) + ")";
}

// The result columns of a query that reads every entry of index `name` through
// the index: its last key column, which parses each entry's record. "" for an
// index of an expression (it is made anew by the copy row by row instead).
std::string entry_reading(sqlite3* db, const std::string& name) {
  Statement columns(db, "SELECT name FROM pragma_index_info(?1, 'main') ORDER BY seqno");
  if (columns.rc() != SQLITE_OK) return "";
  sqlite3_bind_text(columns.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  std::string last;
  int rc;
  while ((rc = sqlite3_step(columns.get())) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(columns.get(), 0);
    if (!t) return "";
    last.assign(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(columns.get(), 0)));
  }
  if (rc != SQLITE_DONE || last.empty()) return "";
  return "SELECT count(" + quoted_identifier(last) + ")";
}

// Runs each query to its end; false when any fails.
bool all_read_through(sqlite3* db, const std::vector<std::string>& queries) {
  for (const std::string& q : queries)
    if (!read_through(db, q)) return false;
  return true;
}

// True when the schema of `db` (the image taken as it is) holds what the copy row
// by row would make, in the same order: ordinary tables, each followed by the
// indexes its own constraints make, then indexes made by CREATE INDEX; nothing
// else (no view, trigger, virtual table, no table of SQLite's own such as
// sqlite_sequence or sqlite_stat1). Every table's rows and every index's entries
// are read through, so every page that holds them is read here.
bool holds_only_tables_and_indexes(sqlite3* db) {
  struct Entry {
    std::string type, name, table, sql;
    bool has_sql;
  };
  std::vector<Entry> entries;
  {
    Statement s(db, "SELECT type, name, tbl_name, sql FROM main.sqlite_master ORDER BY rowid");
    if (s.rc() != SQLITE_OK) return false;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      auto text = [&](int i) {
        const unsigned char* t = sqlite3_column_text(s.get(), i);
        return std::string(t ? reinterpret_cast<const char*>(t) : "",
                           static_cast<size_t>(sqlite3_column_bytes(s.get(), i)));
      };
      entries.push_back({text(0), text(1), text(2), text(3), sqlite3_column_type(s.get(), 3) != SQLITE_NULL});
    }
    if (rc != SQLITE_DONE) return false;
  }
  auto sqlite_name = [](const std::string& n) {
    return n.size() >= 7 && std::equal(n.begin(), n.begin() + 7, "sqlite_", [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  bool explicit_indexes = false;  // once one is seen, only such indexes may follow
  std::string last_table;
  for (const Entry& e : entries) {
    if (e.type == "table") {
      if (explicit_indexes || !e.has_sql || sqlite_name(e.name) || !starts_with_words(e.sql, "CREATE TABLE"))
        return false;
      last_table = e.name;
    } else if (e.type == "index" && !e.has_sql) {
      // An index of a table's own UNIQUE or PRIMARY KEY, made with its table.
      if (explicit_indexes || e.table != last_table || !sqlite_name(e.name)) return false;
    } else if (e.type == "index") {
      if (sqlite_name(e.name) || sqlite_name(e.table) ||
          !(starts_with_words(e.sql, "CREATE INDEX") || starts_with_words(e.sql, "CREATE UNIQUE INDEX")))
        return false;
      explicit_indexes = true;
    } else {
      return false;
    }
  }
  std::vector<std::string> tables, indexes;  // a query that reads each through
  for (const Entry& e : entries) {
    std::string reading = e.type == "table" ? row_reading(db, e.name) : entry_reading(db, e.name);
    if (reading.empty()) return false;
    std::string from = " FROM main." + quoted_identifier(e.table) +
                       (e.type == "table" ? " NOT INDEXED" : " INDEXED BY " + quoted_identifier(e.name));
    (e.type == "table" ? tables : indexes).push_back(reading + from);
  }
  return all_read_through(db, tables) && all_read_through(db, indexes);
}
// True when SQLite's own check finds the image whole: every index holds exactly
// the entries its table's rows give. Reading each through finds no such
// disagreement, and an index that disagrees with its table answers counts and
// lookups other than the table's rows; the copy row by row makes every index anew.
bool indexes_agree_with_tables(sqlite3* db) {
  Statement s(db, "PRAGMA main.integrity_check(1)");
  if (s.rc() != SQLITE_OK || sqlite3_step(s.get()) != SQLITE_ROW) return false;
  const unsigned char* t = sqlite3_column_text(s.get(), 0);
  return t && std::strcmp(reinterpret_cast<const char*>(t), "ok") == 0;
}

// The in-memory copy made by taking the database's bytes as they are: a private,
// writable copy of the image read in place of a fresh database. Null when the
// image is not a plain UTF-8 database of tables and indexes that reads through
// cleanly and whose indexes agree with their tables; the copy row by row then
// decides (and fails as it fails).
sqlite3* image_taken_as_is(const uint8_t* image, size_t size) {
  size_t n = database_extent(image, size);
  // Text encoding (bytes 56-59): 1 is UTF-8, the encoding of a fresh database, so
  // that text compares and sorts as in the copy row by row.
  if (n < 512 || std::memcmp(image, "SQLite format 3", 16) != 0 || be32_at(image + 56) != 1) return nullptr;
  sqlite3* db = open_memory_database(nullptr);
  if (!db) return nullptr;
  auto* copy = static_cast<uint8_t*>(sqlite3_malloc64(n));
  if (!copy) {
    sqlite3_close(db);
    return nullptr;
  }
  std::memcpy(copy, image, n);
  if (copy[18] == 2 && copy[19] == 2) copy[18] = copy[19] = 1;  // WAL marks: read as a rollback-journal database
  // sqlite3_deserialize frees the copy itself when it fails.
  int rc = sqlite3_deserialize(db, "main", copy, static_cast<sqlite3_int64>(n), static_cast<sqlite3_int64>(n),
                               SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
  if (rc != SQLITE_OK || !holds_only_tables_and_indexes(db) || !indexes_agree_with_tables(db)) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

}  // namespace

sqlite3* memory_copy_of(const uint8_t* image, size_t size, SqliteFailure* error) {
  if (sqlite3* db = image_taken_as_is(image, size)) return db;
  sqlite3* db = open_memory_database(error);
  if (db && !copy_database_image(db, image, size, error)) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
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
