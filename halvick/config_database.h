// The Python side of the in-memory configuration database: the connection object
// that FirmwareScript keeps in `sql_conn`, queries whose rows come back as tuples
// of Python values in their database types, and SQLite's failures as Python
// exceptions (DatabaseError and its kinds).
#pragma once

#include "config_copy.h"

#include "call.h"

#include <initializer_list>
#include <string>

struct sqlite3;

namespace halvick {

// Turns off the memory statistics of the module's SQLite, before it starts.
void configure_sqlite();

// Adds DatabaseError, OperationalError, IntegrityError, DataError, InternalError and
// ProgrammingError to the module and readies the connection type.
void add_database_types(fw::BorrowedRef module);

// SQLite's text made valid UTF-8: bytes that are not (a name in a damaged schema,
// say) become U+FFFD. SQLite's texts reach exceptions and traces only this way.
std::string readable_text(const std::string& sqlite_text, fw::Where where = fw::Where::here());

// Throws SQLite's failure as the Python exception its result code maps to.
[[noreturn]] void throw_database_error(const SqliteFailure& error, fw::Where where = fw::Where::here());

// Raises the interpreter's general Exception with `text` (valid UTF-8): on 2.7 as
// a byte string, so that its str() works whatever the text holds.
[[noreturn]] void throw_exception_text(const std::string& text, fw::Where where = fw::Where::here());

// A connection object that owns `db` (closed when the object goes); `db` is closed
// here when the object cannot be made.
fw::OwnedRef wrap_connection(sqlite3* db);
// The database behind a connection object; TypeError for any other object,
// ProgrammingError when it is closed.
sqlite3* database_of(fw::BorrowedRef connection, fw::Where where = fw::Where::here());
// Closes a connection object (or calls close() of any other object).
void close_connection(fw::BorrowedRef connection, fw::Where where = fw::Where::here());

// The quoted name of the table of the connection's database that `keyword` names,
// compared without regard to letter case (as table_named compares); SQLite's
// missing-table failure when there is none. The table names are read once per
// connection object and kept with it.
std::string table_for(fw::BorrowedRef connection, fw::BorrowedRef keyword, fw::Where where = fw::Where::here());

// Runs `sql` with the values bound in order and answers its rows, as tuples in a
// list; at most `limit` rows when `limit` > 0. SQLite works with the interpreter
// lock released; a close() of the connection meanwhile takes effect once it is done.
fw::OwnedRef query_rows(fw::BorrowedRef connection, const std::string& sql, std::initializer_list<fw::BorrowedRef> values = {},
                        long limit = 0, fw::Where where = fw::Where::here());

}  // namespace halvick
