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
#include <thread>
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
  EXPECT_EQ(rows(db.get(), "SELECT name FROM pragma_database_list"), "main;") << "the source is detached";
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
  Bytes more_pages_still = with([&](Bytes& b) { put_be32(b, 28, pages | 0x100); });
  Bytes far_more_pages = with([&](Bytes& b) { put_be32(b, 28, 10485760 / 4096 + 1); });
  Bytes fewer_pages = with([&](Bytes& b) { put_be32(b, 28, pages - 1); });
  Bytes size_not_valid = with([&](Bytes& b) { put_be32(b, 92, be32(b, 24) + 1); });  // as older writers leave it
  Bytes no_size = with([&](Bytes& b) { put_be32(b, 28, 0); });
  Bytes zeros(4096, 0);
  struct Case { const char* what; const Bytes* exact; const char* expect; };
  const Case cases[] = {
      {"valid", &valid, nullptr},
      // Pages counted past the end are zero pages, as a transfer buffer's zeros give them.
      {"count one page too many", &more_pages, nullptr},
      {"count more pages than there are", &more_pages_still, nullptr},
      {"count more than a transfer buffer holds", &far_more_pages, "error 11: database disk image is malformed"},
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

TEST(ConfigCopy, TheDatabaseExtentIsTheHeadersSizeElseEndsAtTheLastPageThatIsNotZero) {
  Bytes valid = database_image(kConfig);
  Bytes padded = valid;
  padded.resize(valid.size() + 100000, 0);
  Bytes unsized = valid;
  put_be32(unsized, 92, be32(unsized, 24) + 1);
  unsized.resize(valid.size() + 3 * 4096 + 7, 0);
  // A valid database whose last pages are zeros: those pages are the database's.
  Bytes zero_end = database_image("CREATE TABLE T(a, b); INSERT INTO T VALUES (1, zeroblob(50000));");
  ASSERT_EQ(std::count(zero_end.end() - 4096, zero_end.end(), 0), 4096);
  Bytes zero_end_padded = zero_end;
  zero_end_padded.resize(zero_end.size() + 8192, 0);
  Bytes text(700, 'x');
  Bytes zeros(3000, 0);
  struct Case { const char* what; const Bytes* image; size_t extent; };
  const Case cases[] = {
      {"exact", &valid, valid.size()},
      {"padded", &padded, valid.size()},
      {"size not valid", &unsized, valid.size()},
      {"zero pages of its own", &zero_end, zero_end.size()},
      {"zero pages of its own, padded", &zero_end_padded, zero_end.size()},
      {"no header", &text, 700},
      {"zeros keep one page", &zeros, 512},
  };
  for (const Case& c : cases) EXPECT_EQ(halvick::database_extent(c.image->data(), c.image->size()), c.extent) << c.what;
  EXPECT_EQ(halvick::database_extent(valid.data(), 0), 0u);
  EXPECT_EQ(halvick::database_extent(valid.data(), 50), 50u) << "shorter than a header: all of it";
  EXPECT_EQ(halvick::database_extent(valid.data(), 100), valid.size()) << "pages past the bytes at hand";
}

// The copy's schema in order, each table's rows and an insert into it, or the
// error's code and text.
std::string everything(const Bytes& image) {
  halvick::SqliteFailure error;
  Db copy(halvick::memory_copy_of(image.data(), image.size(), &error));
  if (!copy) return "error " + std::to_string(error.code) + ": " + error.message;
  sqlite3* db = copy.get();
  std::string out = rows(db, "SELECT type, name FROM sqlite_master ORDER BY rowid");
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

// Whatever the package's database holds, the copy is a fresh database of its
// ordinary tables and their indexes, with the rows, and it takes writes.
TEST(ConfigCopy, ACopyHoldsTheOrdinaryTablesAndIndexesOfAnyDatabase) {
  struct Case { const char* what; const char* sql; const char* copy; };
  const Case cases[] = {
      {"constraints' own indexes",
       "CREATE TABLE T(a TEXT PRIMARY KEY, b UNIQUE); INSERT INTO T VALUES ('k', 1); CREATE UNIQUE INDEX Tb ON T(b);",
       "table|T;index|sqlite_autoindex_T_1;index|sqlite_autoindex_T_2;index|Tb;\nT: k|1; insert 0 2;"},
      {"without rowid", "CREATE TABLE T(a, b, PRIMARY KEY(b, a)) WITHOUT ROWID; INSERT INTO T VALUES (1, 2), (3, 0);",
       "table|T;\nT: 3|0;1|2; insert 19 2;"},
      {"a generated column", "CREATE TABLE T(a, b AS (a * 2), c); INSERT INTO T(a, c) VALUES (1, 'x');",
       "table|T;\nT: 1|2|x; insert 0 2;"},
      {"an index before a table", "CREATE TABLE T(a); CREATE INDEX Ta ON T(a); CREATE TABLE U(b); "
                                  "INSERT INTO T VALUES (2), (1); INSERT INTO U VALUES (3);",
       "table|T;table|U;index|Ta;\nT: 2;1; insert 0 3;\nU: 3; insert 0 2;"},
      {"autoincrement, statistics: SQLite's own rows stay behind",
       "CREATE TABLE T(id INTEGER PRIMARY KEY AUTOINCREMENT, v); INSERT INTO T(v) VALUES (5), (6); DELETE FROM T "
       "WHERE v = 6; ANALYZE;",
       "table|T;table|sqlite_sequence;\nT: 1|5; insert 0 2;\nsqlite_sequence: T|2;"},
      {"UTF-16 text", "PRAGMA encoding = 'UTF-16le'; CREATE TABLE T(a TEXT); INSERT INTO T VALUES ('z');",
       "error 1: attached databases must use the same text encoding as main database"},
  };
  for (const Case& c : cases) EXPECT_EQ(everything(database_image(c.sql)), c.copy) << c.what;
}

// Rows are copied as a replay of an INSERT per row would copy them: in a table
// declared STRICT a value its column converts is stored converted, one it cannot
// take fails the copy, whatever the image's records hold.
TEST(ConfigCopy, AStrictTablesValuesPassItsColumnTypes) {
  auto strict_over = [](const char* values) {
    return database_image((std::string("CREATE TABLE T(a, b TEXT, c TEXT AS (b || '!')); INSERT INTO T(a, b) VALUES ") +
                           values +
                           "; CREATE TABLE Loose(a INTEGER); INSERT INTO Loose VALUES (1);"
                           "PRAGMA writable_schema = ON; UPDATE sqlite_master SET "
                           "sql = 'CREATE TABLE T(a INTEGER, b TEXT, c TEXT AS (b || ''!'')) STRICT' WHERE name = 'T';")
                              .c_str());
  };
  struct Case { const char* what; Bytes image; const char* answer; };
  const Case cases[] = {
      {"values of their types", strict_over("(1, 'x'), (2, 'y')"), "1|integer|x|x!;2|integer|y|y!;"},
      {"a text the column converts", strict_over("('12', 'x'), (3, 4)"), "12|integer|x|x!;3|integer|4|4!;"},
      {"a text it cannot take", strict_over("(1, 'x'), ('abc', 'y')"),
       "error 19: cannot store TEXT value in INTEGER column T.a"},
      {"a blob it cannot take", strict_over("(1, X'00')"), "error 19: cannot store BLOB value in TEXT column T.b"},
  };
  for (const Case& c : cases) {
    halvick::SqliteFailure error;
    Db db(halvick::memory_copy_of(c.image.data(), c.image.size(), &error));
    std::string answer = db ? rows(db.get(), "SELECT a, typeof(a), b, c FROM T")
                            : "error " + std::to_string(error.code) + ": " + error.message;
    EXPECT_EQ(answer, c.answer) << c.what;
  }
  // A table that is not STRICT takes its columns' affinities, as a replayed
  // INSERT would, and every value.
  Bytes loose = database_image("CREATE TABLE Loose(a); INSERT INTO Loose VALUES ('12'), ('abc');"
                               "PRAGMA writable_schema = ON;"
                               "UPDATE sqlite_master SET sql = 'CREATE TABLE Loose(a INTEGER)' WHERE name = 'Loose';");
  halvick::SqliteFailure error;
  Db db(halvick::memory_copy_of(loose.data(), loose.size(), &error));
  ASSERT_TRUE(db) << error.message;
  EXPECT_EQ(rows(db.get(), "SELECT a, typeof(a) FROM Loose"), "12|integer;abc|text;");
}

// Whatever write and read versions the header gives (bytes 18 and 19), the copy
// is refused or is a fresh database that takes a write: a write version SQLite
// would only read (3) still gives a writable copy.
TEST(ConfigCopy, TheVersionsInTheHeaderNeverMakeAReadOnlyCopy) {
  const Bytes plain = database_image("CREATE TABLE T(a); INSERT INTO T VALUES (1); CREATE INDEX Ta ON T(a);");
  const char* copied = "table|T;index|Ta;\nT: 1; insert 0 2;";
  struct Case { int write, read; const char* answer; };
  const Case cases[] = {
      {1, 1, copied},
      {2, 2, copied},  // WAL
      {3, 1, copied},
      {2, 1, copied},
      {0, 0, copied},
      {3, 3, "error 26: file is not a database"},
      {1, 3, "error 26: file is not a database"},
      {1, 2, "error 14: unable to open database file"},  // a WAL read version alone: SQLite looks for the log
  };
  for (const Case& c : cases) {
    Bytes image = plain;
    image[18] = static_cast<uint8_t>(c.write);
    image[19] = static_cast<uint8_t>(c.read);
    EXPECT_EQ(everything(image), c.answer) << c.write << ", " << c.read;
  }
}

// Every page that holds rows is read when the copy is made, so damage shows there;
// damage in an index, which the copy builds anew, does not stop it.
TEST(ConfigCopy, DamageInRowsFailsTheCopyAndIndexesAreBuiltFromTheRows) {
  Bytes overflow = database_image("CREATE TABLE T(a, b); INSERT INTO T VALUES (1, randomblob(20000));");
  ASSERT_GE(overflow.size(), 4096u * 3);
  put_be32(overflow, 4096 * 2, 0xFFFF);  // page 3, the first overflow page: its next page is out of range
  EXPECT_EQ(everything(overflow), "error 11: database disk image is malformed");
  Bytes index = database_image("CREATE TABLE T(a); CREATE INDEX Ta ON T(a); "
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
                               "INSERT INTO T SELECT printf('%0300d', i) FROM n;");
  ASSERT_GE(index.size(), 4096u * 4);
  for (size_t i = 4096 * 2 + 8; i < 4096 * 3; ++i) index[i] = 0x5A;  // inside page 3, the index's root
  halvick::SqliteFailure error;
  Db damaged(halvick::memory_copy_of(index.data(), index.size(), &error));
  ASSERT_TRUE(damaged) << error.message;
  EXPECT_EQ(rows(damaged.get(), "SELECT count(*) FROM T WHERE a > '0'"), "20;");
  EXPECT_EQ(rows(damaged.get(), "PRAGMA integrity_check"), "ok;");
  // A cell pointer into the zeros of a page's free space: SQLite reads a record of
  // no bytes there, and what follows it decides its values. The copy holds the
  // values read, in a record of its own, not the empty record to be read anew.
  Bytes stray = database_image("CREATE TABLE T(a, b); INSERT INTO T VALUES ('x', 1), ('y', 2);");
  uint8_t* page = stray.data() + 4096;
  ASSERT_EQ(page[0], 0x0D);
  ASSERT_EQ(page[3] << 8 | page[4], 2);
  page[10] = 0x01;  // the second cell at offset 256, among the zeros before the cells
  page[11] = 0x00;
  halvick::SqliteFailure stray_error;
  Db strayed(halvick::memory_copy_of(stray.data(), stray.size(), &stray_error));
  ASSERT_TRUE(strayed) << stray_error.message;
  EXPECT_EQ(rows(strayed.get(), "SELECT a, b FROM T"), "x|1;NULL|NULL;");
  EXPECT_EQ(rows(strayed.get(), "PRAGMA integrity_check"), "ok;");
}

// What the modules ask of table T (count, rows in order, lookups by its
// indexed column k, `also_looked_up` among them, and an insert seen afterwards), with
// `from` naming T, on the copy `db`.
std::string answers(sqlite3* db, const std::string& from, const std::string& also_looked_up) {
  std::string out;
  for (std::string q : {"SELECT count(*) FROM T", "SELECT * FROM T ORDER BY 1",
                        "SELECT * FROM T WHERE k = 'k10'", "SELECT * FROM T WHERE k = 'k20'",
                        "SELECT * FROM T WHERE k = 'k30'", "SELECT * FROM T WHERE k >= 'k20'",
                        "SELECT count(*) FROM T WHERE k < 'k20'"}) {
    q.replace(q.find(" T") + 1, 1, from);
    out += rows(db, q.c_str()) + "\n";
  }
  std::string q = "SELECT * FROM " + from + " WHERE k = '" + also_looked_up + "'";
  return out + rows(db, q.c_str()) + "\n";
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

// An index of the image that disagrees with its table, in each way it can, is
// no reason to refuse the copy: the copy's index is built from the rows, so
// lookups through it answer what the rows answer.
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
  // last rowid of the first leaf, is made smaller.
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
  };
  for (const Case& c : cases) {
    halvick::SqliteFailure error;
    Db db(halvick::memory_copy_of(c.image.data(), c.image.size(), &error));
    EXPECT_TRUE(db) << c.what << ": " << error.message;
    if (!db) continue;
    std::string through_index = answers(db.get(), "T INDEXED BY Tk", misrouted);
    EXPECT_EQ(through_index, answers(db.get(), "T NOT INDEXED", misrouted)) << c.what;
    EXPECT_EQ(through_index.find("error"), std::string::npos) << c.what << ": " << through_index;
  }
  // A UNIQUE index whose rows hold equal keys cannot be built.
  Bytes equal_keys = database_image("CREATE TABLE T(k TEXT); INSERT INTO T VALUES ('k10'), ('k10'); "
                                    "CREATE INDEX Tk ON T(k); PRAGMA writable_schema = ON;"
                                    "UPDATE sqlite_master SET sql = 'CREATE UNIQUE INDEX Tk ON T(k)' WHERE name = 'Tk';");
  EXPECT_EQ(everything(equal_keys), "error 19: UNIQUE constraint failed: T.k");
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

// Copies of the same bytes are databases of their own: what one of them is told
// to write the other does not hold. And a copy is of the bytes at hand, whatever
// was copied before from the same buffer.
TEST(ConfigCopy, EachCopyIsItsOwnDatabaseOfTheBytesAtHand) {
  Bytes image = database_image("CREATE TABLE T(a TEXT, b); INSERT INTO T VALUES ('one', 1), ('two', 2);"
                               "CREATE UNIQUE INDEX Ta ON T(a);");
  auto copy_of = [](const Bytes& bytes, const char* query) {
    halvick::SqliteFailure error;
    Db db(halvick::memory_copy_of(bytes.data(), bytes.size(), &error));
    return db ? rows(db.get(), query) : "error " + std::to_string(error.code) + ": " + error.message;
  };
  halvick::SqliteFailure error;
  Db first(halvick::memory_copy_of(image.data(), image.size(), &error));
  Db second(halvick::memory_copy_of(image.data(), image.size(), &error));
  ASSERT_TRUE(first && second) << error.message;
  ASSERT_EQ(sqlite3_exec(first.get(), "INSERT INTO T VALUES ('three', 3); DELETE FROM T WHERE b = 1", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  EXPECT_EQ(rows(first.get(), "SELECT * FROM T"), "two|2;three|3;");
  EXPECT_EQ(rows(second.get(), "SELECT * FROM T"), "one|1;two|2;");
  EXPECT_EQ(copy_of(image, "SELECT a FROM T INDEXED BY Ta WHERE a > 'o'"), "one;two;");
  EXPECT_EQ(copy_of(image, "PRAGMA integrity_check"), "ok;");
  // The same buffer with one letter changed, then with the table's page damaged:
  // each copy is of what the buffer holds now.
  const char two[] = {'t', 'w', 'o'};
  auto at = std::search(image.begin(), image.end(), std::begin(two), std::end(two));
  ASSERT_NE(at, image.end());
  *at = 'T';
  EXPECT_EQ(copy_of(image, "SELECT * FROM T"), "one|1;Two|2;");
  Bytes damaged = image;
  std::fill(damaged.begin() + 4096, damaged.begin() + 8192, 0x5A);  // page 2, T's rows
  for (int i = 0; i < 2; ++i) EXPECT_EQ(copy_of(damaged, "SELECT * FROM T"), "error 11: database disk image is malformed");
  Bytes padded = image;
  padded.resize(10485760, 0);
  EXPECT_EQ(copy_of(padded, "SELECT * FROM T"), "one|1;Two|2;");
  EXPECT_EQ(copy_of(Bytes(5000, 'x'), "SELECT 1"), "error 26: file is not a database");
  EXPECT_EQ(copy_of(image, "SELECT * FROM T"), "one|1;Two|2;");
}

// Devices open their packages on threads of their own, at once: each gets a
// copy of the bytes it gave, one package or two.
TEST(ConfigCopy, CopiesMadeOnManyThreadsAtOnceAreEachOfTheirOwnBytes) {
  const Bytes images[] = {database_image("CREATE TABLE T(a); INSERT INTO T VALUES (1); CREATE INDEX Ta ON T(a);"),
                          database_image("CREATE TABLE T(a); INSERT INTO T VALUES (2), (3);")};
  const std::string expected[] = {"1;", "2;3;"};
  std::vector<std::string> got(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      const Bytes& image = images[i % 2 == 0 || i < 8 ? 0 : 1];
      for (int round = 0; round < 5; ++round) {
        halvick::SqliteFailure error;
        Db db(halvick::memory_copy_of(image.data(), image.size(), &error));
        if (!db) {
          got[i] = error.message;
          return;
        }
        sqlite3_exec(db.get(), "INSERT INTO T VALUES (9)", nullptr, nullptr, nullptr);  // seen by this copy only
        got[i] = rows(db.get(), "SELECT a FROM T WHERE a <> 9");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i % 2 == 0 || i < 8 ? 0 : 1]) << i;
}

}  // namespace
