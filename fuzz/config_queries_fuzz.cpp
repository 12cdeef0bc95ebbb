// The queries the modules make on the copied configuration database: by keyword
// table the row count, the first row and all rows, and the FileTable lookups of
// FileSize and the insert of FileWrite. The input is a keyword, a file name and a
// length, then the database image. The copy, whatever the image held, answers
// every query without damage, and its count agrees with its listings.
#include "config_copy.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "input_reader.h"

namespace {

// The keyword tables the modules query, and FileTable.
const char* const kKeywords[] = {"TROVS", "HWSC", "NAND_ID", "FWSC", "MBREC", "BREC", "WFILE", "CHIPID", "FileTable"};

// What the queries answered, value by value, to be compared between the copies.
std::string* transcript = nullptr;

void note(const std::string& text) {
  if (transcript) *transcript += text;
}

// Runs `sql` with text `bound` (when given) at ?1 and reads every column of every
// row as the module turns it into a Python value. Answers the row count, or -1
// when SQLite refuses the query (a refusal the module raises).
long run_query(sqlite3* db, const std::string& sql, const std::string* bound = nullptr) {
  note("\n" + sql + ":");
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
    if (sqlite3_errmsg(db) == nullptr) std::abort();
    note(std::string(" refused: ") + sqlite3_errmsg(db));
    return -1;
  }
  if (bound) sqlite3_bind_text64(s, 1, bound->data(), bound->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  long rows = 0;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    ++rows;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      switch (sqlite3_column_type(s, i)) {
        case SQLITE_INTEGER: note(" i" + std::to_string(sqlite3_column_int64(s, i))); break;
        case SQLITE_FLOAT: {
          char text[40];
          std::snprintf(text, sizeof text, " f%.17g", sqlite3_column_double(s, i));
          note(text);
          break;
        }
        case SQLITE_TEXT: {
          const unsigned char* t = sqlite3_column_text(s, i);
          int n = sqlite3_column_bytes(s, i);
          if (n < 0 || (n > 0 && t == nullptr)) std::abort();
          note(" t" + std::to_string(n) + ":" + std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(n)));
          break;
        }
        case SQLITE_BLOB: {
          const void* b = sqlite3_column_blob(s, i);
          int n = sqlite3_column_bytes(s, i);
          if (n < 0 || (n > 0 && b == nullptr)) std::abort();
          note(" b" + std::to_string(n) + ":" + std::string(static_cast<const char*>(b), static_cast<size_t>(n)));
          break;
        }
        default: note(" null"); break;
      }
    }
  }
  sqlite3_finalize(s);
  note(rc == SQLITE_DONE ? " done" : " failed " + std::to_string(rc));
  if ((rc & 0xFF) == SQLITE_CORRUPT) std::abort();  // a copy is never corrupt
  return rc == SQLITE_DONE ? rows : -1;
}

void query_keyword(sqlite3* db, const std::string& keyword) {
  halvick::SqliteFailure error;
  auto table = halvick::table_named(db, keyword, &error);
  if (!table) {
    if (error.message.empty()) std::abort();
    note("\n" + error.message);
    return;
  }
  std::string from = " FROM " + halvick::quoted_identifier(*table);
  long counted = -1;
  {
    sqlite3_stmt* s = nullptr;
    std::string sql = "SELECT count(*)" + from;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      counted = static_cast<long>(sqlite3_column_int64(s, 0));
    sqlite3_finalize(s);
  }
  note("\ncount of " + *table + ": " + std::to_string(counted));
  long listed = run_query(db, "SELECT *" + from + " ORDER BY 1");
  long all = run_query(db, "SELECT *" + from);
  // The count and both row listings agree on a copy, which is never corrupt.
  if (counted >= 0 && ((listed >= 0 && listed != counted) || (all >= 0 && all != counted))) std::abort();
}

void run_queries(sqlite3* db, const std::string& keyword, const std::string& file_name, int64_t length) {
  for (const char* k : kKeywords) query_keyword(db, k);
  query_keyword(db, keyword);
  run_query(db, "SELECT FileLength FROM FileTable WHERE FileName = ?1", &file_name);
  run_query(db, "select FileLength from FileTable;");
  // FileWrite's record of a written file, then FileSize sees it.
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO FileTable VALUES (?1, ?2, ?3, ?4)", -1, &s, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(s, 1, "TMP_BUILD", -1, SQLITE_STATIC);
    sqlite3_bind_text64(s, 2, file_name.data(), file_name.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    sqlite3_bind_int64(s, 3, length);
    sqlite3_bind_text(s, 4, "", -1, SQLITE_STATIC);
    note("\ninsert " + std::to_string(sqlite3_step(s)));
  }
  sqlite3_finalize(s);
  run_query(db, "SELECT FileLength FROM FileTable WHERE FileName = ?1", &file_name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader in(data, size);
  std::string keyword = in.take_text(24);
  std::string file_name = in.take_text(24);
  int64_t length = in.take<int64_t>();
  size_t image_size = 0;
  const uint8_t* image = in.rest(&image_size);

  halvick::SqliteFailure error;
  sqlite3* db = halvick::memory_copy_of(image, image_size, &error);
  if (!db) return 0;
  std::string answers;
  transcript = &answers;
  run_queries(db, keyword, file_name, length);
  transcript = nullptr;
  sqlite3_close(db);
  return 0;
}
