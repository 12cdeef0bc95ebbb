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

void copy_and_check(const uint8_t* image, size_t size) {
  halvick::DatabaseError error;
  sqlite3* db = halvick::memory_copy_of(image, size, &error);
  if (!db) {
    if (error.code == 0 || error.message.empty()) std::abort();  // a refusal has SQLite's code and text
    return;
  }
  check_standalone(db);
  sqlite3_close(db);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  copy_and_check(data, size);
  std::vector<uint8_t> padded(data, data + size);
  padded.resize(size + 8192, 0);
  copy_and_check(padded.data(), padded.size());
  return 0;
}
