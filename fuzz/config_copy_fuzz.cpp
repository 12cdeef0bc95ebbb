// The in-memory copy of a configuration database: the input is the database
// image, taken as Load takes it (the member's bytes) and as Open takes it (the
// bytes followed by the zeros of the rest of the transfer buffer).
#include "config_copy.h"

#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A copy must stand alone: no schema but its own stays attached.
void check_standalone(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_database_list", -1, &s, nullptr) != SQLITE_OK) std::abort();
  while (sqlite3_step(s) == SQLITE_ROW) {
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    if (name != "main" && name != "temp") std::abort();
  }
  sqlite3_finalize(s);
}

// The result code of the copy: 0 when taken, else SQLite's code of the refusal.
int copy_and_check(const uint8_t* image, size_t size) {
  halvick::SqliteFailure error;
  sqlite3* db = halvick::memory_copy_of(image, size, &error);
  if (!db) {
    if (error.code == 0 || error.message.empty()) std::abort();  // a refusal has SQLite's code and text
    return error.code;
  }
  check_standalone(db);
  sqlite3_close(db);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int exact = copy_and_check(data, size);
  std::vector<uint8_t> padded(data, data + size);
  padded.resize(size + 8192, 0);
  // The member's bytes and the same bytes in the zeroed transfer buffer are taken
  // alike or refused alike (SQLite's text may differ: a header cut short is "unable
  // to open", the same bytes padded "not a database"). No bytes at all are an empty
  // database, while a buffer of zeros holds none: the buffer cannot tell them apart.
  int in_buffer = copy_and_check(padded.data(), padded.size());
  if (size != 0 && (in_buffer == 0) != (exact == 0)) std::abort();
  return 0;
}
