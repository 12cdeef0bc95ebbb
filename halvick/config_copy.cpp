#include "config_copy.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>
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

// The pages of the image taken as it is, read in plain C++ and checked against
// what the copy row by row would make of them. That copy reads every row and
// builds every index anew from the rows into fresh pages; the image is taken as it
// is only when it answers every query alike and holds nothing a query or a write
// would find damaged later. So the check reads every page of every tree (the
// schema's, each table's, each index's, every overflow chain) and refuses, for the
// copy row by row to decide and fail as it fails, on:
//  - damage SQLite finds when it reads: a page number past the end, a page of the
//    wrong kind, too many cells, a cell or a record that runs past its end, a
//    record whose header does not add up to its size, an overflow chain of the
//    wrong length, a tree deeper than SQLite's cursors go;
//  - what reading does not find but makes answers differ: a table whose rowids do
//    not strictly ascend, or whose interior keys do not bound the rowids below
//    them (a lookup by rowid from an index would miss its row); an index whose
//    entries are not exactly its table's rows, one entry a row, with the row's
//    rowid and the row's own values (same type, same bytes), in strictly
//    ascending order under the index's collations and sort orders, and in a
//    UNIQUE index no two equal keys without a NULL (building that index fails).
//    Entries that are exactly these, in this order, are what building the index
//    gives: its tree's shape aside, an index is the ordered list of its entries,
//    so count(*), ORDER BY and lookups through it answer as through a fresh one.
//    Every entry is compared with its row: the check is exact, with no digest;
//  - what a write would trust: a page in two places, cells or free blocks that
//    overlap or leave bytes of a page unaccounted for, leaves at uneven depths.
//    The free-page list is dropped from the private copy before it is read (its
//    pages are then never read; new pages go at the end), and an auto-vacuum
//    image, whose pointer-map pages a write would trust, is left to the copy row
//    by row.
// What the check does not model refuses the image too: an index of an expression
// or with a WHERE clause, of the rowid or of an integer primary key (whose value
// its row's record does not hold), under a collation other than BINARY, NOCASE and
// RTRIM; an indexed table with a generated column or rows shorter than the
// indexed columns; a table without rowid (its tree holds index pages).
namespace pages {

// One value of a record: its serial type and, in the page or an assembled
// payload, its bytes.
struct Value {
  uint64_t type = 0;
  const uint8_t* data = nullptr;
};

// Bytes of a value of serial type `t` (0 null, 1-6 integers, 7 a double, 8 and 9
// the integers 0 and 1, even from 12 a blob, odd from 13 text). 10 and 11 are
// reserved and refused before this is asked.
uint64_t value_size(uint64_t t) {
  static const uint8_t sizes[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
  return t < 10 ? sizes[t] : (t - 12) / 2;
}

int value_class(uint64_t t) {  // the order of storage classes: null, number, text, blob
  if (t == 0) return 0;
  if (t <= 9) return 1;
  return (t & 1) ? 2 : 3;
}

int64_t int_of(const Value& v) {
  if (v.type == 8) return 0;
  if (v.type == 9) return 1;
  uint64_t n = value_size(v.type);
  uint64_t u = (v.data[0] & 0x80) ? ~uint64_t{0} : 0;  // sign-extended big-endian
  for (uint64_t i = 0; i < n; ++i) u = u << 8 | v.data[i];
  return static_cast<int64_t>(u);
}

double real_of(const Value& v) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = u << 8 | v.data[i];
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

// An integer against a double, as numbers (exact where a double cannot hold
// the integer).
int compare_int_real(int64_t i, double r) {
  if (r < -9223372036854775808.0) return 1;
  if (r >= 9223372036854775808.0) return -1;
  int64_t y = static_cast<int64_t>(r);
  if (i != y) return i < y ? -1 : 1;
  double s = static_cast<double>(i);
  return s < r ? -1 : s > r ? 1 : 0;
}

enum Collation : uint8_t { kBinary, kNocase, kRtrim };

// Keys are mostly short: a loop beats a call for them.
bool equal_bytes(const uint8_t* a, const uint8_t* b, size_t n) {
  if (n > 32) return std::memcmp(a, b, n) == 0;
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

int compare_bytes(const uint8_t* a, size_t na, const uint8_t* b, size_t nb) {
  size_t n = std::min(na, nb);
  if (n > 32) {
    int r = std::memcmp(a, b, n);
    if (r) return r;
  } else {
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return na < nb ? -1 : na > nb ? 1 : 0;
}

// Text under a collation. NOCASE folds ASCII letters only; text with a zero byte
// is refused before it is compared under NOCASE.
int compare_text(const uint8_t* a, size_t na, const uint8_t* b, size_t nb, Collation c) {
  if (c == kRtrim) {
    while (na && a[na - 1] == ' ') --na;
    while (nb && b[nb - 1] == ' ') --nb;
  }
  if (c != kNocase) return compare_bytes(a, na, b, nb);
  auto fold = [](uint8_t x) { return x >= 'A' && x <= 'Z' ? x + 32 : x; };
  for (size_t i = 0, n = std::min(na, nb); i < n; ++i)
    if (fold(a[i]) != fold(b[i])) return fold(a[i]) < fold(b[i]) ? -1 : 1;
  return na < nb ? -1 : na > nb ? 1 : 0;
}

// Two values as an index orders them: by storage class, numbers by value, text
// under the collation, blobs byte by byte.
int compare_values(const Value& a, const Value& b, Collation c) {
  int ca = value_class(a.type), cb = value_class(b.type);
  if (ca != cb) return ca < cb ? -1 : 1;
  if (ca == 0) return 0;
  if (ca == 1) {
    bool ra = a.type == 7, rb = b.type == 7;
    if (!ra && !rb) {
      int64_t x = int_of(a), y = int_of(b);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    if (ra && rb) {
      double x = real_of(a), y = real_of(b);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    return ra ? -compare_int_real(int_of(b), real_of(a)) : compare_int_real(int_of(a), real_of(b));
  }
  size_t na = value_size(a.type), nb = value_size(b.type);
  return ca == 2 ? compare_text(a.data, na, b.data, nb, c) : compare_bytes(a.data, na, b.data, nb);
}

// The same value stored alike: the same storage class and the same bytes (an
// integer of any width by its value).
bool same_value(const Value& a, const Value& b) {
  int ca = value_class(a.type);
  if (ca != value_class(b.type)) return false;
  if (ca == 1) {
    if ((a.type == 7) != (b.type == 7)) return false;
    return a.type == 7 ? equal_bytes(a.data, b.data, 8) : int_of(a) == int_of(b);
  }
  return a.type == b.type && equal_bytes(a.data, b.data, value_size(a.type));
}

// A varint of the file format (1-9 bytes, big-endian, 7 bits a byte but all 8 of
// the ninth) at `p`, not past `end`; false when it runs past.
bool read_long_varint(const uint8_t*& p, const uint8_t* end, uint64_t* out) {
  uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    if (p >= end) return false;
    uint8_t b = *p++;
    if (i == 8) {
      *out = v << 8 | b;
      return true;
    }
    v = v << 7 | (b & 0x7F);
    if (!(b & 0x80)) break;
  }
  *out = v;
  return true;
}

inline bool read_varint(const uint8_t*& p, const uint8_t* end, uint64_t* out) {
  if (p < end && *p < 0x80) {  // most are one byte
    *out = *p++;
    return true;
  }
  return read_long_varint(p, end, out);
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The fields of the record `payload` (of `size` bytes): the first `wanted` of them
// into `fields` (which may hold more), their number into `count`; false when the record is malformed: its header and the sizes
// its serial types give must cover the payload exactly.
bool parse_record(const uint8_t* payload, uint64_t size, size_t wanted, std::vector<Value>* fields, size_t* count) {
  const uint8_t* p = payload;
  const uint8_t* end = payload + size;
  uint64_t header = 0;
  // SQLite takes a header of more than 98307 bytes for damage.
  if (!read_varint(p, end, &header) || header > size || header > 98307 ||
      header < static_cast<uint64_t>(p - payload))
    return false;
  const uint8_t* header_end = payload + header;
  uint64_t offset = header;
  size_t n = 0;
  if (fields->size() < wanted) fields->resize(wanted);
  Value* out = fields->data();
  while (p < header_end) {
    uint64_t t = 0;
    if (!read_varint(p, header_end, &t) || t == 10 || t == 11) return false;
    uint64_t len = value_size(t);
    if (len > size - offset) return false;
    if (n < wanted) out[n] = {t, payload + offset};
    offset += len;
    ++n;
  }
  if (p != header_end || offset != size) return false;
  *count = n;
  return true;
}

struct IndexPlan {
  uint32_t root = 0;
  std::vector<size_t> slots;           // each key column's place among the table's kept values
  std::vector<uint8_t> descending;     // each key column's sort order
  std::vector<Collation> collations;   // and collation
  bool unique = false;
};

struct TablePlan {
  uint32_t root = 0;
  std::vector<size_t> fields;  // the record fields that indexes hold, ascending
  std::vector<IndexPlan> indexes;
};

class Checker {
 public:
  Checker(const uint8_t* image, size_t size) : image_(image), size_(size) {
    page_size_ = be16(image + 16) == 1 ? 65536 : be16(image + 16);
    if (page_size_ < 512 || (page_size_ & (page_size_ - 1)) != 0 || page_size_ - image[20] < 480) {
      page_size_ = 0;  // not sound_header()
      return;
    }
    usable_ = page_size_ - image[20];
    // The file format's limits of a payload kept in its page.
    most_in_table_leaf_ = usable_ - 35;
    most_in_index_ = (usable_ - 12) * 64 / 255 - 23;
    least_ = (usable_ - 12) * 32 / 255 - 23;
    pages_ = static_cast<uint32_t>(std::min<size_t>(size / page_size_, 0xFFFFFFFFu));
    seen_.assign(pages_ + 1, 0);
    words_ = (usable_ + 63) / 64;
    used_.assign(words_ * (kMaxDepth + 1), 0);
  }

  bool sound_header() const { return page_size_ != 0 && pages_ >= 1; }

  // Walks table `t` and each of its indexes; false at the first disagreement.
  bool check(const TablePlan& t) {
    rows_.clear();
    values_.clear();
    kept_bytes_.clear();
    dense_ = true;
    first_rowid_ = 0;
    table_ = &t;
    have_key_ = false;
    if (!walk(t.root, true, 0)) return false;
    for (const IndexPlan& index : t.indexes) {
      index_ = &index;
      entries_ = 0;
      have_previous_ = false;
      if (!walk(index.root, false, 0) || entries_ != rows_.size()) return false;
    }
    return true;
  }

 private:
  static constexpr int kMaxDepth = 18;  // SQLite's cursors go no deeper than 19 below a root

  const uint8_t* page(uint32_t n) const { return image_ + static_cast<size_t>(n - 1) * page_size_; }

  bool take_page(uint32_t n) {
    if (n < 1 || n > pages_ || seen_[n]) return false;
    seen_[n] = 1;
    return true;
  }

  // The whole payload of a cell: in the page when it fits there, else assembled
  // from its overflow chain into `into`. Marks each overflow page as used.
  bool payload(const uint8_t* local, uint64_t size, uint64_t kept, std::vector<uint8_t>* into,
               const uint8_t** out) {
    if (kept == size) {
      *out = local;
      return true;
    }
    return spilled_payload(local, size, kept, into, out);
  }

  bool spilled_payload(const uint8_t* local, uint64_t size, uint64_t kept, std::vector<uint8_t>* into,
                       const uint8_t** out) {
    into->assign(local, local + kept);
    uint32_t next = static_cast<uint32_t>(local[kept]) << 24 | local[kept + 1] << 16 | local[kept + 2] << 8 |
                    local[kept + 3];
    uint64_t left = size - kept;
    while (left > 0) {
      if (!take_page(next)) return false;
      const uint8_t* p = page(next);
      uint64_t n = std::min<uint64_t>(left, usable_ - 4);
      into->insert(into->end(), p + 4, p + 4 + n);
      left -= n;
      next = static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    }
    if (next != 0) return false;  // a chain longer than its payload
    *out = into->data();
    return true;
  }

  // Bytes of a payload of `size` kept in the page (the file format's rule for
  // spilling to overflow pages).
  uint64_t kept_locally(uint64_t size, bool table_leaf) const {
    uint64_t most = table_leaf ? most_in_table_leaf_ : most_in_index_;
    if (size <= most) return size;
    uint64_t k = least_ + (size - least_) % (usable_ - 4);
    return k <= most ? k : least_;
  }

  // Marks bytes [from, to) of the page as used; false when any already is.
  static bool claim(uint64_t* used, size_t from, size_t to) {
    size_t first = from / 64, last = (to - 1) / 64;
    if (last - first <= 1) {  // most cells: one or two words
      uint64_t low = ~uint64_t{0} << (from % 64);
      uint64_t high = ~uint64_t{0} >> (63 - (to - 1) % 64);
      uint64_t a = first == last ? (low & high) : low, b = first == last ? 0 : high;
      if ((used[first] & a) || (used[last] & b)) return false;
      used[first] |= a;
      used[last] |= b;
      return true;
    }
    for (size_t i = from; i < to;) {
      size_t word = i / 64, bit = i % 64, n = std::min<size_t>(64 - bit, to - i);
      uint64_t mask = (n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1)) << bit;
      if (used[word] & mask) return false;
      used[word] |= mask;
      i += n;
    }
    return true;
  }

  bool walk(uint32_t number, bool table, int depth) {
    if (depth > kMaxDepth || !take_page(number)) return false;
    const uint8_t* p = page(number);
    size_t header = number == 1 ? 100 : 0;
    uint8_t kind = p[header];
    bool leaf = kind == 13 || kind == 10;
    if (table ? (kind != 13 && kind != 5) : (kind != 10 && kind != 2)) return false;
    size_t cells = be16(p + header + 3);
    size_t content = be16(p + header + 5) == 0 ? 65536 : be16(p + header + 5);
    size_t pointers = header + (leaf ? 8 : 12);
    size_t pointers_end = pointers + 2 * cells;
    // At most (page size - 8) / 6 cells, as SQLite has it; only a root may be empty.
    if (cells > (page_size_ - 8) / 6 || content > usable_ || pointers_end > content ||
        (cells == 0 && (!leaf || depth > 0)))
      return false;
    if (leaf) {
      if (leaf_depth_ < 0) leaf_depth_ = depth;
      if (leaf_depth_ != depth) return false;
    }
    uint64_t* used = used_.data() + static_cast<size_t>(depth) * words_;  // one map a level: children walk mid-page
    std::memset(used, 0, words_ * 8);
    size_t accounted = p[header + 7];  // fragmented free bytes
    // Free blocks: in ascending order inside the content area, each at least 4 bytes.
    for (size_t at = be16(p + header + 1), previous = 0; at != 0;) {
      if (at < content || at <= previous || at + 4 > usable_) return false;
      size_t n = be16(p + at + 2);
      if (n < 4 || at + n > usable_ || !claim(used, at, at + n)) return false;
      accounted += n;
      previous = at;
      at = be16(p + at);
    }
    for (size_t i = 0; i < cells; ++i) {
      size_t at = be16(p + pointers + 2 * i);
      if (at < content || at >= usable_) return false;
      const uint8_t* c = p + at;
      const uint8_t* end = p + usable_;
      uint32_t child = 0;
      if (!leaf) {
        if (at + 4 > usable_) return false;
        child = static_cast<uint32_t>(c[0]) << 24 | c[1] << 16 | c[2] << 8 | c[3];
        c += 4;
      }
      uint64_t size = 0, rowid = 0;
      if (table && !leaf) {
        if (!read_varint(c, end, &rowid)) return false;
      } else {
        if (!read_varint(c, end, &size)) return false;
        if (table && !read_varint(c, end, &rowid)) return false;
        if (size > static_cast<uint64_t>(pages_) * page_size_) return false;
      }
      uint64_t kept = (table && !leaf) ? 0 : kept_locally(size, table);
      size_t cell_end = static_cast<size_t>(c - p) + kept + (kept < size ? 4 : 0);
      if (cell_end > usable_) return false;
      size_t cell_size = std::max<size_t>(cell_end - at, 4);
      if (at + cell_size > usable_ || !claim(used, at, at + cell_size)) return false;
      accounted += cell_size;
      if (!leaf && !walk(child, table, depth + 1)) return false;
      if (table && !leaf) {
        if (!interior_key(static_cast<int64_t>(rowid))) return false;
      } else if (table) {
        if (!row(static_cast<int64_t>(rowid), c, size, kept)) return false;
      } else if (!entry(c, size, kept)) {
        return false;
      }
    }
    if (accounted != usable_ - content) return false;  // every byte of the content area is a cell or free
    if (!leaf) {
      uint32_t right = static_cast<uint32_t>(p[header + 8]) << 24 | p[header + 9] << 16 | p[header + 10] << 8 |
                       p[header + 11];
      if (!walk(right, table, depth + 1)) return false;
    }
    if (depth == 0) leaf_depth_ = -1;
    return true;
  }

  // A key of an interior table page: every rowid before it is at most the key,
  // every rowid after it greater.
  bool interior_key(int64_t key) {
    if (have_key_ && last_key_ > key) return false;
    last_key_ = key;
    have_key_ = true;
    return true;
  }

  // A row of the table: rowids strictly ascending and above the interior key
  // before them; its record whole; the values its table's indexes hold kept.
  bool row(int64_t rowid, const uint8_t* local, uint64_t size, uint64_t kept) {
    if (have_key_ && rowid <= last_key_) return false;
    last_key_ = rowid;
    have_key_ = true;
    const std::vector<size_t>& fields = table_->fields;
    const uint8_t* whole = nullptr;
    size_t wanted = fields.empty() ? 0 : fields.back() + 1, count = 0;
    if (!payload(local, size, kept, &scratch_[0], &whole) || !parse_record(whole, size, wanted, &fields_, &count) ||
        count < wanted)
      return false;
    if (fields.empty()) return true;
    // What a row keeps is bounded by twice the image: rows of many short indexed
    // values could otherwise keep far more than the image holds.
    if ((rows_.size() + 1) * sizeof(int64_t) + (values_.size() + fields.size()) * sizeof(Kept) +
            kept_bytes_.size() > 2 * size_)
      return false;
    if (rows_.empty()) first_rowid_ = rowid;
    dense_ = dense_ && static_cast<uint64_t>(rowid) - static_cast<uint64_t>(first_rowid_) == rows_.size();
    rows_.push_back(rowid);
    // The values go into one compact run, short ones in place, so that the
    // entries, which meet rows in their own order, find them near one another
    // rather than across the pages.
    for (size_t f : fields) {
      const Value& v = fields_[f];
      if (v.type == 7 && std::isnan(real_of(v))) return false;
      size_t n = value_size(v.type);
      if (v.type > 0xFFFFFFFF || kept_bytes_.size() > 0xFFFFFFFF) return false;
      Kept k{static_cast<uint32_t>(v.type), 0, {}};
      if (n <= sizeof k.bytes) {
        if (n) std::memcpy(k.bytes, v.data, n);
      } else {
        k.offset = static_cast<uint32_t>(kept_bytes_.size());
        kept_bytes_.resize(k.offset + n);
        std::memcpy(kept_bytes_.data() + k.offset, v.data, n);
      }
      values_.push_back(k);
    }
    return true;
  }

  bool entry(const uint8_t* local, uint64_t size, uint64_t kept) {
    const IndexPlan& index = *index_;
    size_t keys = index.slots.size();
    std::vector<uint8_t>& into = scratch_[current_];
    const uint8_t* whole = nullptr;
    size_t count = 0;
    std::vector<Value>& fields = entry_fields_[current_];
    if (!payload(local, size, kept, &into, &whole) || !parse_record(whole, size, keys + 1, &fields, &count) ||
        count != keys + 1)
      return false;
    const Value& id = fields[keys];
    if (id.type == 0 || id.type > 9 || id.type == 7) return false;  // the rowid, an integer
    int64_t rowid = int_of(id);
    // The row of that rowid (rows_ ascends): where rowids run without gaps it is
    // found at once, else by a binary search.
    size_t at = static_cast<size_t>(static_cast<uint64_t>(rowid) - static_cast<uint64_t>(first_rowid_));
    if (dense_ ? at >= rows_.size() : (at >= rows_.size() || rows_[at] != rowid)) {
      auto it = std::lower_bound(rows_.begin(), rows_.end(), rowid);
      if (it == rows_.end() || *it != rowid) return false;
      at = static_cast<size_t>(it - rows_.begin());
    }
    const Kept* row_values = values_.data() + at * table_->fields.size();
    for (size_t k = 0; k < keys; ++k) {
      const Value& v = fields[k];
      const Kept& kept_value = row_values[index.slots[k]];
      const uint8_t* bytes = value_size(kept_value.type) <= sizeof kept_value.bytes
                                 ? kept_value.bytes
                                 : kept_bytes_.data() + kept_value.offset;
      if (!same_value(v, {kept_value.type, bytes})) return false;
      if (index.collations[k] == kNocase && (v.type & 1) && v.type >= 13 &&
          std::memchr(v.data, 0, value_size(v.type)) != nullptr)
        return false;
    }
    if (have_previous_) {
      const std::vector<Value>& before = entry_fields_[1 - current_];
      int order = 0;
      bool null_key = false;
      for (size_t k = 0; k < keys && order == 0; ++k) {
        order = compare_values(before[k], fields[k], index.collations[k]);
        if (index.descending[k]) order = -order;
        null_key = null_key || fields[k].type == 0;
      }
      if (order > 0) return false;
      if (order == 0) {
        if (index.unique && !null_key) return false;  // two equal keys in a UNIQUE index
        if (int_of(before[keys]) >= rowid) return false;
      }
    }
    have_previous_ = true;
    current_ = 1 - current_;  // this entry's bytes stay while the next is read
    ++entries_;
    return true;
  }

  const uint8_t* image_;
  size_t size_;
  size_t page_size_ = 0, usable_ = 0;
  uint64_t most_in_table_leaf_ = 0, most_in_index_ = 0, least_ = 0;
  uint32_t pages_ = 0;
  std::vector<uint8_t> seen_;  // pages already part of a tree or a chain
  size_t words_ = 0;
  std::vector<uint64_t> used_;  // per level of a walk, the bytes of its page in use
  int leaf_depth_ = -1;

  const TablePlan* table_ = nullptr;
  bool have_key_ = false;  // and the last rowid or interior key met
  int64_t last_key_ = 0;
  std::vector<int64_t> rows_;       // the table's rowids, ascending
  struct Kept {
    uint32_t type;      // serial type: a value is kept only when its bytes fit in the image
    uint32_t offset;    // of its bytes in kept_bytes_, when they do not fit in `bytes`
    uint8_t bytes[16];  // those of a short value
  };
  bool dense_ = true;  // the rowids run first_rowid_, first_rowid_ + 1, ... without gaps
  int64_t first_rowid_ = 0;
  std::vector<Kept> values_;         // per row, the values of table_->fields
  std::vector<uint8_t> kept_bytes_;
  std::vector<Value> fields_;

  const IndexPlan* index_ = nullptr;
  size_t entries_ = 0;
  bool have_previous_ = false;
  int current_ = 0;
  std::vector<uint8_t> scratch_[2];
  std::vector<Value> entry_fields_[2];
};

}  // namespace pages

// Text of column `i` of the current row of `s`.
std::string column_text(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  return std::string(t ? reinterpret_cast<const char*>(t) : "", static_cast<size_t>(sqlite3_column_bytes(s, i)));
}

bool same_letters(const std::string& a, const char* b) {
  return a.size() == std::strlen(b) && std::equal(a.begin(), a.end(), b, [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == y;
         });
}

// Steps `sql` to its end, calling `row` on each row; false when it cannot be
// prepared, a step fails or `row` answers false.
template <class Row>
bool each_row(sqlite3* db, const char* sql, Row row) {
  Statement s(db, sql);
  if (s.rc() != SQLITE_OK || !s.get()) return false;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
    if (!row(s.get())) return false;
  return rc == SQLITE_DONE;
}

// What the page check needs of the tables (`tables`: name and first page, in
// schema order) and their indexes (`index_roots`: first page by name), from
// SQLite's own account of the schema, into `plans` after the schema's own table.
// False for what the check does not model: an indexed table with a generated
// column; an index with a WHERE clause, of an expression or of the rowid, of an
// integer primary key (whose value its row's record does not hold), or under
// another collation than BINARY, NOCASE or RTRIM. (A table without rowid keeps
// its rows in a tree of index pages, which the check refuses.)
bool plan_pages(sqlite3* db, const std::vector<std::pair<std::string, uint32_t>>& tables,
                const std::unordered_map<std::string, uint32_t>& index_roots, std::vector<pages::TablePlan>* plans) {
  plans->assign(1, pages::TablePlan{});
  plans->back().root = 1;  // the schema's own table
  std::unordered_map<std::string, size_t> plan_of;
  for (const auto& [name, root] : tables) {
    plan_of[name] = plans->size();
    plans->emplace_back();
    plans->back().root = root;
  }
  auto plan_named = [&](sqlite3_stmt* s) -> pages::TablePlan* {
    auto at = plan_of.find(column_text(s, 0));
    return at == plan_of.end() ? nullptr : &(*plans)[at->second];
  };
  // Each index with its columns in order: the key columns, then the rowid.
  std::string last_index;
  size_t indexes = 0;
  int rowid_columns = 0;
  auto index_done = [&]() { return last_index.empty() || rowid_columns == 1; };
  bool ok = each_row(db,
                "SELECT m.name, i.name, i.\"unique\", i.partial, x.cid, x.\"desc\", x.coll, x.key "
                "FROM main.sqlite_master AS m, pragma_index_list(m.name, 'main') AS i, "
                "pragma_index_xinfo(i.name, 'main') AS x WHERE m.type = 'table'",
                [&](sqlite3_stmt* s) {
                  pages::TablePlan* t = plan_named(s);
                  if (!t || sqlite3_column_int(s, 3) != 0) return false;
                  std::string name = column_text(s, 1);
                  if (name != last_index) {  // a new index begins
                    auto root = index_roots.find(name);
                    if (!index_done() || root == index_roots.end()) return false;
                    last_index = name;
                    rowid_columns = 0;
                    ++indexes;
                    t->indexes.emplace_back();
                    t->indexes.back().root = root->second;
                    t->indexes.back().unique = sqlite3_column_int(s, 2) != 0;
                  }
                  pages::IndexPlan& index = t->indexes.back();
                  int cid = sqlite3_column_int(s, 4);
                  if (sqlite3_column_int(s, 7) == 0) {  // the rowid that ends each entry
                    ++rowid_columns;
                    return cid == -1;
                  }
                  if (rowid_columns != 0 || cid < 0) return false;
                  std::string collation = column_text(s, 6);
                  pages::Collation c;
                  if (same_letters(collation, "BINARY")) c = pages::kBinary;
                  else if (same_letters(collation, "NOCASE")) c = pages::kNocase;
                  else if (same_letters(collation, "RTRIM")) c = pages::kRtrim;
                  else return false;
                  index.slots.push_back(static_cast<size_t>(cid));  // a column until made a place below
                  index.descending.push_back(sqlite3_column_int(s, 5) != 0);
                  index.collations.push_back(c);
                  return true;
                });
  if (!ok || !index_done() || indexes != index_roots.size()) return false;
  // Each table's columns, by the names SQLite gave the tables when it read their
  // statements: each must be the name the schema's table holds (a copy row by row
  // names its tables by their statements). Of each indexed table, no column may be
  // generated or be the rowid under another name (the sole primary key column,
  // declared INTEGER) and indexed.
  std::unordered_map<const pages::TablePlan*, std::pair<int, int>> integer_key;  // key columns, the INTEGER one
  std::unordered_map<const pages::TablePlan*, bool> named;
  ok = each_row(db,
                "SELECT l.name, c.cid, c.type, c.pk, c.hidden FROM pragma_table_list AS l, "
                "pragma_table_xinfo(l.name, 'main') AS c "
                "WHERE l.schema = 'main' AND l.type = 'table' AND substr(l.name, 1, 7) <> 'sqlite_'",
                [&](sqlite3_stmt* s) {
                  pages::TablePlan* t = plan_named(s);
                  if (!t) return false;
                  named[t] = true;
                  if (t->indexes.empty()) return true;
                  if (sqlite3_column_int(s, 4) != 0) return false;
                  if (sqlite3_column_int(s, 3) != 0) {
                    auto& k = integer_key.try_emplace(t, 0, -1).first->second;
                    ++k.first;
                    if (same_letters(column_text(s, 2), "INTEGER")) k.second = sqlite3_column_int(s, 1);
                  }
                  return true;
                });
  if (ok && named.size() != tables.size()) return false;
  if (!ok) return false;
  for (const auto& [t, key] : integer_key) {
    if (key.first != 1 || key.second < 0) continue;
    for (const pages::IndexPlan& index : t->indexes)
      if (std::count(index.slots.begin(), index.slots.end(), static_cast<size_t>(key.second)) != 0) return false;
  }
  for (pages::TablePlan& t : *plans) {
    for (const pages::IndexPlan& index : t.indexes) {
      if (index.slots.empty()) return false;
      t.fields.insert(t.fields.end(), index.slots.begin(), index.slots.end());
    }
    std::sort(t.fields.begin(), t.fields.end());
    t.fields.erase(std::unique(t.fields.begin(), t.fields.end()), t.fields.end());
    for (pages::IndexPlan& index : t.indexes)
      for (size_t& slot : index.slots)
        slot = static_cast<size_t>(std::lower_bound(t.fields.begin(), t.fields.end(), slot) - t.fields.begin());
  }
  return true;
}

// True when the schema of `db` (the image taken as it is) holds what the copy row
// by row would make, in the same order: ordinary tables, each followed by the
// indexes its own constraints make, then indexes made by CREATE INDEX; nothing
// else (no view, trigger, virtual table, no table of SQLite's own such as
// sqlite_sequence or sqlite_stat1). Gives what the page check needs of them.
bool holds_only_tables_and_indexes(sqlite3* db, std::vector<pages::TablePlan>* plans) {
  struct Entry {
    std::string type, name, table, sql;
    bool has_sql;
    uint32_t root;
  };
  std::vector<Entry> entries;
  {
    Statement s(db, "SELECT type, name, tbl_name, sql, rootpage FROM main.sqlite_master ORDER BY rowid");
    if (s.rc() != SQLITE_OK) return false;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      auto text = [&](int i) {
        const unsigned char* t = sqlite3_column_text(s.get(), i);
        return std::string(t ? reinterpret_cast<const char*>(t) : "",
                           static_cast<size_t>(sqlite3_column_bytes(s.get(), i)));
      };
      sqlite3_int64 root = sqlite3_column_int64(s.get(), 4);
      if (sqlite3_column_type(s.get(), 4) != SQLITE_INTEGER || root < 2 || root > 0xFFFFFFFF) return false;
      entries.push_back({text(0), text(1), text(2), text(3), sqlite3_column_type(s.get(), 3) != SQLITE_NULL,
                         static_cast<uint32_t>(root)});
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
  std::vector<std::pair<std::string, uint32_t>> tables;
  std::unordered_map<std::string, uint32_t> index_roots;
  for (const Entry& e : entries) {
    if (e.type == "table") tables.emplace_back(e.name, e.root);
    else index_roots[e.name] = e.root;
  }
  return plan_pages(db, tables, index_roots, plans);
}

// True when the pages of `db` (the image taken as it is) pass the page check for
// every tree: the schema's, each table's and each index's.
bool pages_agree(sqlite3* db, const std::vector<pages::TablePlan>& plans) {
  sqlite3_int64 size = 0;
  const uint8_t* bytes = sqlite3_serialize(db, "main", &size, SQLITE_SERIALIZE_NOCOPY);
  if (!bytes || size < 512) return false;
  pages::Checker checker(bytes, static_cast<size_t>(size));
  if (!checker.sound_header()) return false;
  for (const pages::TablePlan& t : plans)
    if (!checker.check(t)) return false;
  return true;
}

// The in-memory copy made by taking the database's bytes as they are: a private,
// writable copy of the image read in place of a fresh database. Null when the
// image is not a plain UTF-8 database of tables and indexes whose pages pass the
// page check; the copy row by row then decides (and fails as it fails).
sqlite3* image_taken_as_is(const uint8_t* image, size_t size) {
  size_t n = database_extent(image, size);
  // Text encoding (bytes 56-59): 1 is UTF-8, the encoding of a fresh database, so
  // that text compares and sorts as in the copy row by row.
  // Largest root page (52): not 0 in an auto-vacuum image, whose pointer-map pages a
  // write would trust; the copy row by row makes such an image. Write and read
  // versions (18, 19): both 1 (rollback journal) or both 2 (WAL); a write version
  // above 2 opens the database read-only, where the fresh copy row by row is
  // writable, and other marks are read by SQLite otherwise than a fresh database.
  if (n < 512 || std::memcmp(image, "SQLite format 3", 16) != 0 || be32_at(image + 56) != 1 ||
      be32_at(image + 52) != 0 || image[18] != image[19] || (image[18] != 1 && image[18] != 2))
    return nullptr;
  sqlite3* db = open_memory_database(nullptr);
  if (!db) return nullptr;
  auto* copy = static_cast<uint8_t*>(sqlite3_malloc64(n));
  if (!copy) {
    sqlite3_close(db);
    return nullptr;
  }
  std::memcpy(copy, image, n);
  copy[18] = copy[19] = 1;  // WAL marks: read as a rollback-journal database
  // The free-page list (first trunk page at 32, count at 36) is dropped from the
  // private copy: nothing reads its pages, and a write then takes new pages at the
  // end instead of trusting a list that no check has read.
  std::memset(copy + 32, 0, 8);
  // sqlite3_deserialize frees the copy itself when it fails.
  int rc = sqlite3_deserialize(db, "main", copy, static_cast<sqlite3_int64>(n), static_cast<sqlite3_int64>(n),
                               SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
  std::vector<pages::TablePlan> plans;
  if (rc != SQLITE_OK || !holds_only_tables_and_indexes(db, &plans) || !pages_agree(db, plans)) {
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
