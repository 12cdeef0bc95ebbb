// The in-memory copy of a package's configuration database, in plain C++.
//
// The database bytes come from outside, so they are never opened as a file of their
// own: SQLite reads them in place (sqlite3_deserialize, read-only) as a schema
// attached for the copy, with the defensive settings on. The copy is made row by
// row into a fresh database: every ordinary table with its rows, then every index,
// built anew from the rows; nothing else (no triggers, no views, no virtual
// tables). It reads every row while it copies, so a corrupt database fails here and
// not at a later query, and a STRICT table's values pass its column types as a
// replay of its rows would. Afterwards the source is detached: the copy depends on
// nothing outside.
//
// A station opens the same package for every device run. The last copy made is
// kept as its file image, with the bytes it was made from: an open of equal bytes
// (compared in full) is a fresh database made from that image, without copying
// the rows again. Bytes that are refused are never kept, so they are refused anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct sqlite3;

namespace halvick {

// What a failed SQLite call left: its result code and text. Halvick turns it into
// the Python exception of its kind (config_database.h).
struct SqliteFailure {
  int code = 0;         // SQLite's primary result code
  std::string message;  // SQLite's own text
};

// The bytes of `image` that are the database it begins with: the size its header
// gives when SQLite would trust that size (past the image's end too, up to the
// size of a transfer buffer: the pages missing there are zero pages), else the
// whole image less the whole pages of zero bytes at its end (page 1 aside). So a
// database and the same bytes followed by any amount of zero padding are one
// database, taken alike or refused alike.
size_t database_extent(const uint8_t* image, size_t size);

// The in-memory copy of the database whose file image is `image` (of `size` bytes;
// only its database_extent is read), or null with `error` set: a database of the
// caller's own, which takes writes that no other copy sees. Safe to call on many
// threads at once. Needs no interpreter.
sqlite3* memory_copy_of(const uint8_t* image, size_t size, SqliteFailure* error);

// The name of the table that `keyword` names, compared without regard to letter
// case with the tables of the database's own schema; nothing when there is none.
// The keyword only ever goes to SQLite as a bound value.
std::optional<std::string> table_named(sqlite3* db, const std::string& keyword, SqliteFailure* error);

// `name` as an SQL identifier: in double quotes, inner quotes doubled.
std::string quoted_identifier(const std::string& name);

// SQLite's text for a missing table, as a query of it reports it.
std::string missing_table_text(const std::string& keyword);

}  // namespace halvick
