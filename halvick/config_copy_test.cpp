#include "config_copy.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The file image of a database made by running `sql`.
Bytes database_image(const char* sql) {
  std::string path = ::testing::TempDir() + "copy_" + std::to_string(::getpid()) + ".db";
  std::remove(path.c_str());
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(db);
  std::ifstream in(path, std::ios::binary);
  Bytes out{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::remove(path.c_str());
  return out;
}

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, Closer>;

// The rows of a query as text, "a|b;c|d;".
std::string rows(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return std::string("error: ") + sqlite3_errmsg(db);
  std::string out;
  while (sqlite3_step(s) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      const unsigned char* t = sqlite3_column_text(s, i);
      out += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    out += ";";
  }
  sqlite3_finalize(s);
  return out;
}

const char* kConfig =
    "CREATE TABLE MBREC(File TEXT, Address INTEGER, Note TEXT, FlashType INTEGER);"
    "INSERT INTO MBREC VALUES('mbr_d000.bin', 0, 'nor', 53248), ('mbr_0.bin', 0, NULL, 0), ('x', 1.5, X'0102', '49152');"
    "CREATE INDEX mbrec_type ON MBREC(FlashType);"
    "CREATE TABLE Log(a); CREATE TABLE Seq(id INTEGER PRIMARY KEY AUTOINCREMENT, v);"
    "INSERT INTO Seq(v) VALUES (1), (2);"
    "CREATE TRIGGER mbrec_added AFTER INSERT ON MBREC BEGIN INSERT INTO Log VALUES (new.File); END;"
    "CREATE VIEW everything AS SELECT * FROM MBREC;";

TEST(ConfigCopy, TakesTablesRowsAndIndexesWithTheirTypesAndNothingElse) {
  Bytes image = database_image(kConfig);
  halvick::SqliteFailure error;
  Db db(halvick::memory_copy_of(image.data(), image.size(), &error));
  ASSERT_TRUE(db) << error.message;
  EXPECT_EQ(rows(db.get(), "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite%' ORDER BY rowid"),
            "table|MBREC;table|Log;table|Seq;index|mbrec_type;");
  EXPECT_EQ(rows(db.get(), "SELECT File, typeof(Address), typeof(Note), typeof(FlashType) FROM MBREC"),
            "mbr_d000.bin|integer|text|integer;mbr_0.bin|integer|null|integer;x|real|blob|integer;");
  // The trigger stayed behind: an insert does nothing else.
  ASSERT_EQ(sqlite3_exec(db.get(), "INSERT INTO MBREC VALUES('new', 0, '', 0)", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(rows(db.get(), "SELECT count(*) FROM Log"), "0;");
  EXPECT_EQ(rows(db.get(), "SELECT id, v FROM Seq"), "1|1;2|2;");
  EXPECT_EQ(rows(db.get(), "PRAGMA database_list"), "0|main|;") << "the source is detached";
}

TEST(ConfigCopy, IgnoresBytesAfterTheDatabase) {
  Bytes image = database_image(kConfig);
  Bytes padded = image;
  padded.resize(10485760, 0);  // a whole transfer buffer
  halvick::SqliteFailure error;
  Db a(halvick::memory_copy_of(image.data(), image.size(), &error));
  Db b(halvick::memory_copy_of(padded.data(), padded.size(), &error));
  ASSERT_TRUE(a && b) << error.message;
  EXPECT_EQ(rows(a.get(), "SELECT * FROM MBREC"), rows(b.get(), "SELECT * FROM MBREC"));
}

TEST(ConfigCopy, ReadsADatabaseWrittenInWalMode) {
  Bytes image = database_image("PRAGMA journal_mode = WAL; CREATE TABLE T(a); INSERT INTO T VALUES (1), (2);"
                               "PRAGMA wal_checkpoint(TRUNCATE);");
  ASSERT_EQ(image[18], 2);
  image.resize(image.size() + 8192, 0);
  halvick::SqliteFailure error;
  Db db(halvick::memory_copy_of(image.data(), image.size(), &error));
  ASSERT_TRUE(db) << error.message;
  EXPECT_EQ(rows(db.get(), "SELECT a FROM T"), "1;2;");
  EXPECT_EQ(image[18], 2) << "the caller's bytes are left as they are";
}

// Sets the big-endian 32-bit header field at `at`.
void put_be32(Bytes& image, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint32_t be32(const Bytes& image, size_t at) {
  return static_cast<uint32_t>(image[at]) << 24 | image[at + 1] << 16 | image[at + 2] << 8 | image[at + 3];
}

// What a copy of `image` gives: the MBREC rows, or the error's code and text.
std::string outcome(const Bytes& image) {
  halvick::SqliteFailure error;
  Db db(halvick::memory_copy_of(image.data(), image.size(), &error));
  if (!db) return "error " + std::to_string(error.code) + ": " + error.message;
  return rows(db.get(), "SELECT * FROM MBREC");
}

TEST(ConfigCopy, HeadersThatLieAboutPageSizeOrCountAreRefusedNeverWrittenPast) {
  Bytes wal = database_image("PRAGMA journal_mode = WAL; CREATE TABLE T(a); INSERT INTO T VALUES (1);"
                             "PRAGMA wal_checkpoint(TRUNCATE);");
  ASSERT_EQ(wal[18], 2);
  struct Case { uint16_t page_field; uint32_t pages; };
  // Page sizes no database has (2 makes a header size of a few bytes), and counts
  // beyond the image, with the change counter agreeing so that they look valid.
  const Case cases[] = {{2, 1}, {2, 9}, {16, 1}, {0, 7}, {3, 100}, {512, 1}, {1, 1}, {4096, 0xFFFFFFFF}, {4096, 3}};
  for (const Case& c : cases) {
    for (size_t padding : {size_t{0}, size_t{10485760}}) {
      Bytes image = wal;
      image[16] = static_cast<uint8_t>(c.page_field >> 8);
      image[17] = static_cast<uint8_t>(c.page_field);
      put_be32(image, 28, c.pages);
      put_be32(image, 92, be32(image, 24));
      image.resize(image.size() + padding, 0);
      halvick::SqliteFailure error;
      Db db(halvick::memory_copy_of(image.data(), image.size(), &error));
      std::string what = "page field " + std::to_string(c.page_field) + ", " + std::to_string(c.pages) + " pages";
      if (!db) {
        EXPECT_TRUE(error.code == SQLITE_NOTADB || error.code == SQLITE_CORRUPT) << what << ": " << error.code;
        EXPECT_FALSE(error.message.empty()) << what;
      } else {
        EXPECT_EQ(rows(db.get(), "SELECT a FROM T"), "1;") << what;
      }
      EXPECT_EQ(image[18], 2) << what;
    }
  }
}

TEST(ConfigCopy, ExactBytesAndTheSameBytesZeroPaddedAreTakenOrRefusedAlike) {
  const Bytes valid = database_image(kConfig);
  const uint32_t pages = be32(valid, 28);
  ASSERT_EQ(valid.size(), pages * 4096u);
  auto with = [&](auto change) {
    Bytes b = valid;
    change(b);
    return b;
  };
  Bytes more_pages = with([&](Bytes& b) { put_be32(b, 28, pages + 1); });
  Bytes far_more_pages = with([&](Bytes& b) { put_be32(b, 28, pages | 0x100); });
  Bytes fewer_pages = with([&](Bytes& b) { put_be32(b, 28, pages - 1); });
  Bytes size_not_valid = with([&](Bytes& b) { put_be32(b, 92, be32(b, 24) + 1); });  // as older writers leave it
  Bytes no_size = with([&](Bytes& b) { put_be32(b, 28, 0); });
  Bytes zeros(4096, 0);
  struct Case { const char* what; const Bytes* exact; const char* expect; };
  const Case cases[] = {
      {"valid", &valid, nullptr},
      {"count one page too many", &more_pages, "error 11: database disk image is malformed"},
      {"count far too many", &far_more_pages, "error 11: database disk image is malformed"},
      {"count one page too few", &fewer_pages, nullptr},
      {"size not valid", &size_not_valid, nullptr},
      {"no size", &no_size, nullptr},
      {"zero bytes", &zeros, "error 26: file is not a database"},
  };
  const std::string rows_of_valid = outcome(valid);
  ASSERT_EQ(rows_of_valid.rfind("error", 0), std::string::npos) << rows_of_valid;
  for (const Case& c : cases) {
    Bytes padded = *c.exact;
    padded.resize(10485760, 0);  // a whole transfer buffer
    std::string exact = outcome(*c.exact);
    EXPECT_EQ(outcome(padded), exact) << c.what;
    if (c.expect) {
      EXPECT_EQ(exact, c.expect) << c.what;
    } else if (c.exact != &fewer_pages) {
      EXPECT_EQ(exact, rows_of_valid) << c.what;
    }
  }
}

TEST(ConfigCopy, TheDatabaseExtentEndsAtTheHeadersSizeOrTheLastPageThatIsNotZero) {
  Bytes valid = database_image(kConfig);
  Bytes padded = valid;
  padded.resize(valid.size() + 100000, 0);
  Bytes unsized = valid;
  put_be32(unsized, 92, be32(unsized, 24) + 1);
  unsized.resize(valid.size() + 3 * 4096 + 7, 0);
  Bytes text(700, 'x');
  Bytes zeros(3000, 0);
  struct Case { const char* what; const Bytes* image; size_t extent; };
  const Case cases[] = {
      {"exact", &valid, valid.size()},      {"padded", &padded, valid.size()},
      {"size not valid", &unsized, valid.size()}, {"no header", &text, 700},
      {"zeros keep one page", &zeros, 512},
  };
  for (const Case& c : cases) EXPECT_EQ(halvick::database_extent(c.image->data(), c.image->size()), c.extent) << c.what;
  EXPECT_EQ(halvick::database_extent(valid.data(), 0), 0u);
  EXPECT_EQ(halvick::database_extent(valid.data(), 50), 50u) << "shorter than a header: all of it";
}

// The copy row by row into a fresh database (what memory_copy_of makes when it
// cannot take the image as it is): the schema in order, each table's rows, an
// insert, or the error's code and text.
std::string everything(sqlite3* db) {
  std::string out = rows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid");
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid", -1, &s, nullptr);
  std::vector<std::string> tables;
  while (sqlite3_step(s) == SQLITE_ROW) tables.push_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  sqlite3_finalize(s);
  for (const std::string& t : tables) {
    std::string q = halvick::quoted_identifier(t);
    out += "\n" + t + ": " + rows(db, ("SELECT * FROM " + q).c_str());
    if (t.rfind("sqlite_", 0) == 0) continue;
    int rc = sqlite3_exec(db, ("INSERT INTO " + q + " DEFAULT VALUES").c_str(), nullptr, nullptr, nullptr);
    out += " insert " + std::to_string(rc) + " " + rows(db, ("SELECT count(*) FROM " + q).c_str());
  }
  return out;
}

std::string copied(const Bytes& image, bool row_by_row) {
  halvick::SqliteFailure error;
  Db db(row_by_row ? halvick::open_memory_database(&error) : halvick::memory_copy_of(image.data(), image.size(), &error));
  if (db && row_by_row && !halvick::copy_database_image(db.get(), image.data(), image.size(), &error)) db.reset();
  if (!db) return "error " + std::to_string(error.code) + ": " + error.message;
  return everything(db.get());
}

// Whatever the package's database holds, the copy is the one that copying it
// row by row gives: the same schema in the same order, rows, failures and texts.
TEST(ConfigCopy, ACopyIsWhatCopyingRowByRowGives) {
  const char* big_rows =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
      "INSERT INTO T(a, b) SELECT i, printf('%0*d', 20 + i * 40, i) FROM n;";
  struct Case { const char* what; std::string sql; bool copies = true; };
  const Case cases[] = {
      {"tables, rows past a page and an index",
       std::string("CREATE TABLE T(a INTEGER, b TEXT); CREATE TABLE U(x); ") + big_rows +
           "DELETE FROM T WHERE a % 7 = 0; INSERT INTO U VALUES (1.5), (X'00FF'), (NULL); CREATE INDEX Tb ON T(b);"},
      {"constraints' own indexes", "CREATE TABLE T(a TEXT PRIMARY KEY, b UNIQUE, c, UNIQUE(b, c)); "
                                   "INSERT INTO T VALUES ('k', 1, 2), ('l', 3, 4); CREATE UNIQUE INDEX Tc ON T(c);"},
      {"without rowid", "CREATE TABLE T(a, b, PRIMARY KEY(b, a)) WITHOUT ROWID; INSERT INTO T VALUES (1, 2), (3, 0);"},
      {"a generated column", "CREATE TABLE T(a, b AS (a * 2), c); INSERT INTO T(a, c) VALUES (1, 'x'), (2, 'y');"},
      {"an index before a table", "CREATE TABLE T(a); CREATE INDEX Ta ON T(a); CREATE TABLE U(b); "
                                  "INSERT INTO T VALUES (2), (1); INSERT INTO U VALUES (3);"},
      {"autoincrement", "CREATE TABLE T(id INTEGER PRIMARY KEY AUTOINCREMENT, v); INSERT INTO T(v) VALUES (5), (6);"},
      {"statistics", "CREATE TABLE T(a); CREATE INDEX Ta ON T(a); INSERT INTO T VALUES (1), (1), (2); ANALYZE;"},
      {"UTF-16 text (refused)", "PRAGMA encoding = 'UTF-16le'; CREATE TABLE T(a TEXT); INSERT INTO T VALUES ('z');",
       false},
      {"an index of an expression", "CREATE TABLE T(a); CREATE INDEX Tx ON T(a + 1); INSERT INTO T VALUES (1);"},
      {"an index of the integer primary key",
       "CREATE TABLE T(id INTEGER PRIMARY KEY, v); INSERT INTO T VALUES (3, 'c'), (1, 'a'); CREATE INDEX Ti ON T(v, id);"},
      {"indexes under other collations and orders, of mixed types",
       "CREATE TABLE T(a TEXT, b REAL, c); INSERT INTO T VALUES ('x', 1, 2), ('X ', 1.5, 'q'), (NULL, 2, X'01'), "
       "('x', -3, 2.5); CREATE INDEX Ta ON T(a COLLATE NOCASE DESC, b); CREATE INDEX Tr ON T(a COLLATE RTRIM, c DESC);"},
      {"a table named in the schema otherwise than by its statement",
       "CREATE TABLE FileTable(a); INSERT INTO FileTable VALUES (1); PRAGMA writable_schema = ON;"
       "UPDATE sqlite_master SET name = 'FileTabLe' WHERE name = 'FileTable';"},
      {"views, triggers", kConfig},
  };
  for (const Case& c : cases) {
    Bytes image = database_image(c.sql.c_str());
    std::string want = copied(image, true);
    EXPECT_EQ(want.rfind("error", 0) == 0, !c.copies) << c.what << ": " << want;
    EXPECT_EQ(copied(image, false), want) << c.what;
  }
}

// Whatever write and read versions the header gives (bytes 18 and 19), the copy
// answers, and takes a write, as the copy row by row does.
TEST(ConfigCopy, TheVersionsInTheHeaderLeaveTheCopyAsTheCopyRowByRowMakesIt) {
  const Bytes plain = database_image("CREATE TABLE T(a); INSERT INTO T VALUES (1); CREATE INDEX Ta ON T(a);");
  for (auto [write, read] : {std::pair{1, 1}, {2, 2}, {3, 1}, {3, 3}, {1, 2}, {2, 1}, {1, 3}, {0, 0}}) {
    Bytes image = plain;
    image[18] = static_cast<uint8_t>(write);
    image[19] = static_cast<uint8_t>(read);
    EXPECT_EQ(copied(image, false), copied(image, true)) << write << ", " << read;
  }
}

// Every page that holds rows is read when the copy is made, so damage shows there,
// as the copy row by row shows it; damage that copy never reads (an index, which
// it makes anew) does not stop it.
TEST(ConfigCopy, DamageFailsTheCopyAsTheCopyRowByRowFails) {
  Bytes overflow = database_image("CREATE TABLE T(a, b); INSERT INTO T VALUES (1, randomblob(20000));");
  ASSERT_GE(overflow.size(), 4096u * 3);
  put_be32(overflow, 4096 * 2, 0xFFFF);  // page 3, the first overflow page: its next page is out of range
  Bytes index = database_image("CREATE TABLE T(a); CREATE INDEX Ta ON T(a); "
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
                               "INSERT INTO T SELECT printf('%0300d', i) FROM n;");
  ASSERT_GE(index.size(), 4096u * 4);
  for (size_t i = 4096 * 2 + 8; i < 4096 * 3; ++i) index[i] = 0x5A;  // inside page 3, the index's root
  // Two indexes whose pages are swapped (pages 4 and 5): each reads through
  // cleanly, but holds the other table's entries.
  Bytes swapped = database_image("CREATE TABLE T(a); CREATE TABLE U(a); INSERT INTO T VALUES (1), (2), (3); "
                                 "INSERT INTO U VALUES (7), (8); CREATE INDEX Ta ON T(a); CREATE INDEX Ua ON U(a); "
                                 "PRAGMA writable_schema = ON; "
                                 "UPDATE sqlite_master SET rootpage = 9 - rootpage WHERE name IN ('Ta', 'Ua');");
  struct Case { const char* what; const Bytes* image; const char* expect; };
  const Case cases[] = {
      {"overflow chain", &overflow, "error 11: database disk image is malformed"},
      {"index page", &index, nullptr},
      {"indexes of the wrong table", &swapped, nullptr},
  };
  for (const Case& c : cases) {
    std::string want = copied(*c.image, true);
    if (c.expect) {
      EXPECT_EQ(want, c.expect) << c.what;
    }
    EXPECT_EQ(copied(*c.image, false), want) << c.what;
  }
  // A lookup through an index answers the rows its table holds.
  halvick::SqliteFailure error;
  Db db(halvick::memory_copy_of(swapped.data(), swapped.size(), &error));
  ASSERT_TRUE(db) << error.message;
  EXPECT_EQ(rows(db.get(), "SELECT a FROM T WHERE a >= 1"), "1;2;3;");
  EXPECT_EQ(rows(db.get(), "SELECT a FROM U WHERE a >= 1"), "7;8;");
}

// What the modules ask of table T (count, all rows, rows in order, lookups by its
// indexed column k, `also_looked_up` among them, and an insert seen afterwards) on a copy of `image`, made
// row by row or as memory_copy_of makes it; or the copy's error.
std::string answers(const Bytes& image, bool row_by_row, const std::string& also_looked_up = "") {
  halvick::SqliteFailure error;
  Db db(row_by_row ? halvick::open_memory_database(&error) : halvick::memory_copy_of(image.data(), image.size(), &error));
  if (db && row_by_row && !halvick::copy_database_image(db.get(), image.data(), image.size(), &error)) db.reset();
  if (!db) return "error " + std::to_string(error.code) + ": " + error.message;
  std::string out;
  for (const char* q : {"SELECT count(*) FROM T", "SELECT * FROM T", "SELECT * FROM T ORDER BY 1",
                        "SELECT * FROM T WHERE k = 'k10'", "SELECT * FROM T WHERE k = 'k20'",
                        "SELECT * FROM T WHERE k = 'k30'",
                        "SELECT * FROM T WHERE k >= 'k20'", "INSERT INTO T(k) VALUES ('k15')",
                        "SELECT * FROM T ORDER BY 1", "SELECT count(*) FROM T WHERE k < 'k20'"})
    out += std::string(q) + ": " + rows(db.get(), q) + "\n";
  std::string q = "SELECT * FROM T WHERE k = '" + also_looked_up + "'";
  return out + q + ": " + rows(db.get(), q.c_str()) + "\n";
}

// Replaces the bytes `from` by `to` (of the same length) inside `page` (1-based,
// of 4096 bytes) of `image`.
void replace_in_page(Bytes& image, uint32_t page, const Bytes& from, const Bytes& to) {
  uint8_t* begin = image.data() + static_cast<size_t>(page - 1) * 4096;
  uint8_t* end = begin + 4096;
  auto at = std::search(begin, end, from.begin(), from.end());
  ASSERT_NE(at, end) << "pattern not on page " << page;
  std::copy(to.begin(), to.end(), at);
}

// The record of an entry of index Tk: key k (three letters), then the rowid.
Bytes entry(const char* k, uint8_t rowid) {
  return {0x03, 0x13, 0x01, static_cast<uint8_t>(k[0]), static_cast<uint8_t>(k[1]), static_cast<uint8_t>(k[2]), rowid};
}

// An index that disagrees with its table, in each way it can: whatever the image
// holds, the copy answers what the copy row by row answers, which builds every
// index from the rows.
TEST(ConfigCopy, AnIndexThatDisagreesWithItsTableAnswersAsTheRowsDo) {
  // T(k, v) holds k10, k20, k30 at rowids 10, 20, 30 on page 2; its index Tk is page 3.
  const char* rows_of_t =
      "CREATE TABLE T(k TEXT, v); INSERT INTO T(rowid, k, v) VALUES (10, 'k10', 100), (20, 'k20', 100), (30, 'k30', 100);";
  const Bytes sound = database_image((std::string(rows_of_t) + "CREATE INDEX Tk ON T(k);").c_str());
  // D, a decoy of the same shape whose index takes the place of T's, then leaves
  // the schema: its pages stay in the image, unused.
  auto with_decoy = [&](const char* decoy_rows) {
    return database_image((std::string(rows_of_t) + "CREATE TABLE D(k TEXT); INSERT INTO D(rowid, k) VALUES " +
                           decoy_rows +
                           "; CREATE INDEX Tk ON T(k); CREATE INDEX Dk ON D(k); PRAGMA writable_schema = ON;"
                           "UPDATE sqlite_master SET rootpage = (SELECT rootpage FROM sqlite_master WHERE name = 'Dk') "
                           "WHERE name = 'Tk'; DELETE FROM sqlite_master WHERE name IN ('D', 'Dk');")
                              .c_str());
  };
  auto edited = [&](uint32_t page, std::initializer_list<std::pair<Bytes, Bytes>> changes) {
    Bytes b = sound;
    for (const auto& [from, to] : changes) replace_in_page(b, page, from, to);
    return b;
  };
  const Bytes placeholder = entry("k00", 99);
  // Two cells of T's page whose rows change places, so that rowids do not ascend.
  auto row = [](uint8_t rowid, const char* k) {
    return Bytes{0x07, rowid, 0x03, 0x13, 0x01, static_cast<uint8_t>(k[0]), static_cast<uint8_t>(k[1]),
                 static_cast<uint8_t>(k[2]), 100};
  };
  const Bytes row10 = row(10, "k10"), row20 = row(20, "k20"), row_placeholder = row(99, "k00");
  // Rows over two leaves under an interior page (T's root, page 2) whose key, the
  // last rowid of the first leaf, is made smaller: a lookup of a row between (the
  // last of that leaf) goes to the other leaf and misses it.
  std::string misrouted;
  Bytes interior_key_too_small = database_image(
      "CREATE TABLE T(k TEXT, v); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
      "INSERT INTO T SELECT printf('k%03d', i), i FROM n; CREATE INDEX Tk ON T(k);");
  {
    uint8_t* root = interior_key_too_small.data() + 4096;
    ASSERT_EQ(root[0], 0x05);
    uint8_t* key = root + (root[12] << 8 | root[13]) + 4;  // the first cell: its child, then its key
    ASSERT_TRUE(key[0] & 0x80);
    uint32_t k = (key[0] & 0x7F) << 7 | key[1];
    ASSERT_GT(k, 200u);
    char text[8];
    std::snprintf(text, sizeof text, "k%03u", static_cast<unsigned>(k));
    misrouted = text;
    k -= 40;
    key[0] = static_cast<uint8_t>(0x80 | k >> 7);
    key[1] = static_cast<uint8_t>(k & 0x7F);
  }
  struct Case { const char* what; Bytes image; };
  const Case cases[] = {
      {"sound", sound},
      {"an interior key too small", interior_key_too_small},
      {"an entry missing", with_decoy("(10, 'k10'), (20, 'k20')")},
      {"an entry too many", with_decoy("(10, 'k10'), (20, 'k20'), (30, 'k30'), (40, 'k40')")},
      {"an entry with another key", edited(3, {{entry("k20", 20), entry("k25", 20)}})},
      {"an entry of a row that is not there", edited(3, {{entry("k30", 30), entry("k30", 25)}})},
      {"an entry twice", edited(3, {{entry("k20", 20), entry("k10", 10)}})},
      {"entries out of order",
       edited(3, {{entry("k10", 10), placeholder}, {entry("k20", 20), entry("k10", 10)}, {placeholder, entry("k20", 20)}})},
      {"an entry of another type", edited(3, {{entry("k20", 20), {0x03, 0x12, 0x01, 'k', '2', '0', 20}}})},  // a blob
      {"rowids out of order", edited(2, {{row10, row_placeholder}, {row20, row10}, {row_placeholder, row20}})},
      {"equal keys in a UNIQUE index",
       database_image("CREATE TABLE T(k TEXT); INSERT INTO T VALUES ('k10'), ('k10'), ('k30'); CREATE INDEX Tk ON T(k);"
                      "PRAGMA writable_schema = ON;"
                      "UPDATE sqlite_master SET sql = 'CREATE UNIQUE INDEX Tk ON T(k)' WHERE name = 'Tk';")},
  };
  for (const Case& c : cases) {
    std::string want = answers(c.image, true, misrouted);
    EXPECT_EQ(answers(c.image, false, misrouted), want) << c.what;
    EXPECT_EQ(copied(c.image, false), copied(c.image, true)) << c.what;
  }
  EXPECT_EQ(answers(cases[std::size(cases) - 1].image, true).rfind("error 19", 0), 0u) << "that index cannot be built";
}

TEST(ConfigCopy, FailsWithSqlitesOwnTextOnWhatIsNoDatabase) {
  Bytes image = database_image("CREATE TABLE big(v TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                               "WHERE i < 400) INSERT INTO big SELECT printf('%0500d', i) FROM n;");
  Bytes corrupt = image;
  ASSERT_GT(corrupt.size(), 4096u * 3);
  for (size_t i = 4096 * 2; i < 4096 * 3; ++i) corrupt[i] = 0x5A;  // a page of the table's rows
  // One record whose header gives its integer 8 bytes where it has 4: the page
  // itself is sound, only reading the row's columns shows the damage.
  Bytes damaged_row = database_image("CREATE TABLE CHIPID(ChipId INTEGER, Note TEXT);"
                                     "INSERT INTO CHIPID VALUES (1513754369, 'sample identifier');");
  const uint8_t body[] = {0x5A, 0x3A, 0x0F, 0x01, 's', 'a', 'm', 'p', 'l', 'e'};
  auto at = std::search(damaged_row.begin(), damaged_row.end(), std::begin(body), std::end(body));
  ASSERT_NE(at, damaged_row.end());
  ASSERT_EQ(*(at - 2), 4);  // the serial type of a 4-byte integer
  *(at - 2) = 6;            // an 8-byte integer
  Bytes text(5000, 'x');
  struct Case { const char* what; const Bytes* bytes; int code; const char* message; };
  const Case cases[] = {
      {"plain bytes", &text, SQLITE_NOTADB, "file is not a database"},
      {"corrupt page", &corrupt, SQLITE_CORRUPT, "database disk image is malformed"},
      {"damaged row", &damaged_row, SQLITE_CORRUPT, "database disk image is malformed"},
  };
  for (const Case& c : cases) {
    halvick::SqliteFailure error;
    EXPECT_FALSE(halvick::memory_copy_of(c.bytes->data(), c.bytes->size(), &error)) << c.what;
    EXPECT_EQ(error.code, c.code) << c.what;
    EXPECT_EQ(error.message, c.message) << c.what;
  }
}

TEST(ConfigCopy, AnEmptyOrTablelessDatabaseCopiesToNothing) {
  Bytes tableless = database_image("PRAGMA user_version = 3;");
  Bytes empty;
  for (const Bytes* b : {&tableless, &empty}) {
    halvick::SqliteFailure error;
    Db db(halvick::memory_copy_of(b->data(), b->size(), &error));
    ASSERT_TRUE(db) << error.message;
    EXPECT_EQ(rows(db.get(), "SELECT count(*) FROM sqlite_master"), "0;");
  }
}

TEST(ConfigCopy, KeywordsNameTablesWithoutRegardToCaseAndNeverAsStatementText) {
  Bytes image = database_image(kConfig);
  halvick::SqliteFailure error;
  Db db(halvick::memory_copy_of(image.data(), image.size(), &error));
  ASSERT_TRUE(db);
  EXPECT_EQ(halvick::table_named(db.get(), "mbrec", &error).value_or(""), "MBREC");
  EXPECT_EQ(halvick::table_named(db.get(), "MBREC", &error).value_or(""), "MBREC");
  for (const char* hostile : {"MBREC; DROP TABLE MBREC", "MBREC\"", "' OR 1=1 --", "everything", "mbrec_type", "",
                              "sqlite_master"}) {
    halvick::SqliteFailure e;
    EXPECT_FALSE(halvick::table_named(db.get(), hostile, &e)) << hostile;
    EXPECT_EQ(e.message, std::string("no such table: ") + hostile);
    EXPECT_EQ(e.code, SQLITE_ERROR);
  }
  EXPECT_EQ(rows(db.get(), "SELECT count(*) FROM MBREC"), "3;");
  EXPECT_EQ(halvick::quoted_identifier("a\"b"), "\"a\"\"b\"");
}

}  // namespace
