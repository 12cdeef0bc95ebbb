#include "config_database.h"

#include "buffer.h"
#include "gil.h"

#include <sqlite3.h>

#include <exception>
#include <memory>
#include <vector>

namespace halvick {

namespace {

// --- SQLite's failures as Python exceptions ---

struct ErrorTypes {
  fw::ImmortalRef database;  // DatabaseError(Exception); the others derive from it
  fw::ImmortalRef operational;
  fw::ImmortalRef integrity;
  fw::ImmortalRef data;
  fw::ImmortalRef internal;
  fw::ImmortalRef programming;
} g_errors;  // kept for the process's life (the module keeps them too)

// The one table from SQLite's primary result codes to the exception types, the
// grouping Python's own database modules use.
PyObject* error_type(int code) {
  switch (code & 0xFF) {
    case SQLITE_NOMEM: return PyExc_MemoryError;
    case SQLITE_INTERNAL:
    case SQLITE_NOTFOUND: return g_errors.internal.get();
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA: return g_errors.operational.get();
    case SQLITE_TOOBIG: return g_errors.data.get();
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH: return g_errors.integrity.get();
    case SQLITE_MISUSE:
    case SQLITE_RANGE: return g_errors.programming.get();
    default: return g_errors.database.get();  // SQLITE_CORRUPT, SQLITE_NOTADB, ...
  }
}

void new_error_type(fw::ImmortalRef& keep, fw::BorrowedRef module, const char* name, fw::BorrowedRef base) {
  std::string qualified = std::string("Halvick.") + name;
  fw::OwnedRef t = fw::check(PyErr_NewException(const_cast<char*>(qualified.c_str()), base.get(), nullptr));
  fw::check_status(PyModule_AddObject(module.get(), name, fw::OwnedRef(t).release()));
  keep.keep_first(t);
}

[[noreturn]] void throw_typed(PyObject* type, const std::string& text, fw::Where where) {
  fw::OwnedRef msg = fw::to_py(text);
  PyErr_SetObject(type, msg.get());
  throw fw::Failure::fetch(where);
}

// --- The connection object ---

struct ConnectionObject {
  PyObject_HEAD
  sqlite3* db;
  // The names of the copy's tables, read from its schema at the first query that
  // names a table (the copy's schema does not change after it is made).
  std::vector<std::string>* tables;
  // Statements of finished queries, reset, for the next query of the same text
  // (take_statement, keep_statement).
  std::vector<std::pair<std::string, sqlite3_stmt*>>* statements;
  // Queries running on `db` with the interpreter lock released.
  // A close meanwhile (another thread's) marks the object closed at once and
  // leaves the database in `closing`, which the last of those queries closes when
  // it is done.
  int running;
  sqlite3* closing;
};

// The statements a connection keeps between queries: a run asks the same few
// queries again and again (each keyword table's count, first row and rows), and
// preparing one costs more than running it. Bounded, as the texts come from
// callers; a statement is taken out while a query runs, so two threads never share
// one. Used with the interpreter lock held.
constexpr size_t kKeptStatements = 16;

sqlite3_stmt* take_statement(ConnectionObject* c, const std::string& sql) {
  if (!c->statements) return nullptr;
  auto& kept = *c->statements;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].first == sql) {
      sqlite3_stmt* s = kept[i].second;
      kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
      return s;
    }
  }
  return nullptr;
}

// Keeps `s` (which ran to its end or its limit without failing, and was reset
// since) for the next query of `sql` on `db`, or finalizes it when the connection
// was closed meanwhile or keeps enough.
void keep_statement(ConnectionObject* c, sqlite3* db, const std::string& sql, sqlite3_stmt* s) {
  if (c->db != db || (c->statements && c->statements->size() >= kKeptStatements)) {
    sqlite3_finalize(s);
    return;
  }
  if (!c->statements) c->statements = new std::vector<std::pair<std::string, sqlite3_stmt*>>();
  c->statements->emplace_back(sql, s);
}

void finalize_all(std::vector<std::pair<std::string, sqlite3_stmt*>>* kept) {
  if (!kept) return;
  for (auto& k : *kept) sqlite3_finalize(k.second);
  delete kept;
}

PyTypeObject ConnectionType;

// Marks the connection closed; the database itself closes now, or when the last
// query still running on it ends. Closing frees the whole copy: with `unlocked`
// that runs with the interpreter lock let go (the object is already marked closed,
// so no other thread reaches the database through it).
void close_database(ConnectionObject* c, bool unlocked = false) {
  sqlite3* db = c->db;
  auto* kept = c->statements;  // none of them is in use: a running query holds its own
  c->db = nullptr;
  c->statements = nullptr;
  delete c->tables;
  c->tables = nullptr;
  // A query still running closes the database when it ends.
  bool now = c->running == 0;
  if (!now && db) c->closing = db;
  auto close = [&] {
    finalize_all(kept);
    if (now) sqlite3_close_v2(db);
  };
  if (unlocked && db) {
    fw::without_gil([&] { close(); });
  } else {
    close();
  }
}

void connection_dealloc(PyObject* self) {
  close_database(reinterpret_cast<ConnectionObject*>(self));
  Py_TYPE(self)->tp_free(self);
}

PyObject* connection_close(PyObject* self, PyObject*) {
  close_database(reinterpret_cast<ConnectionObject*>(self), true);
  return fw::OwnedRef::none().release();
}

// True when `a` and `b` are equal with ASCII letters compared without regard to
// case, as SQLite's NOCASE collation compares them.
bool same_nocase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// (type, name) of every schema object of the copy, in the order they were made.
PyObject* connection_schema(PyObject* self, PyObject*) {
  return fw::guard([&] {
    return query_rows(self, "SELECT type, name FROM main.sqlite_master ORDER BY rowid").release();
  });
}

PyObject* connection_closed(PyObject* self, void*) {
  return fw::OwnedRef::boolean(reinterpret_cast<ConnectionObject*>(self)->db == nullptr).release();
}

PyMethodDef connection_methods[] = {
    {"close", connection_close, METH_NOARGS, "close(): closes the in-memory database; later calls do nothing."},
    {"schema", connection_schema, METH_NOARGS, "schema(): (type, name) of every object in the database."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef connection_getset[] = {
    {const_cast<char*>("closed"), connection_closed, nullptr, const_cast<char*>("True once closed."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Counts a query on the connection for its lifetime (taken and left with the
// interpreter lock held), and closes the database a close() left to it.
class Running {
 public:
  explicit Running(ConnectionObject* c) : c_(c) { ++c_->running; }
  ~Running() {
    if (--c_->running == 0 && c_->closing) {
      sqlite3_close_v2(c_->closing);
      c_->closing = nullptr;
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  ConnectionObject* c_;
};

}  // namespace

// SQLite counts every allocation in statistics of the whole process by default,
// under one global mutex. Many devices at once query their configuration copies
// side by side, and with the counting on they all queue on that mutex (at 128
// devices it cost more than the runs' own work). The module has a copy of SQLite
// of its own (see halvick/CMakeLists.txt), started here first, and nothing reads
// those statistics or sets a heap limit, so the counting is turned off.
void configure_sqlite() { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); }

void add_database_types(fw::BorrowedRef module) {
  if (!g_errors.database) {
    new_error_type(g_errors.database, module, "DatabaseError", PyExc_Exception);
    new_error_type(g_errors.operational, module, "OperationalError", g_errors.database);
    new_error_type(g_errors.integrity, module, "IntegrityError", g_errors.database);
    new_error_type(g_errors.data, module, "DataError", g_errors.database);
    new_error_type(g_errors.internal, module, "InternalError", g_errors.database);
    new_error_type(g_errors.programming, module, "ProgrammingError", g_errors.database);
    fw::set_database_error_type(g_errors.database);
  }
  fw::compat::init_static_type(ConnectionType, "Halvick.ConfigConnection", sizeof(ConnectionObject));
  ConnectionType.tp_doc = "The in-memory copy of a package's configuration database (FirmwareScript.sql_conn).";
  ConnectionType.tp_dealloc = connection_dealloc;
  ConnectionType.tp_methods = connection_methods;
  ConnectionType.tp_getset = connection_getset;
  fw::check_status(PyType_Ready(&ConnectionType));
}

std::string readable_text(const std::string& sqlite_text, fw::Where where) {
  fw::OwnedRef text =
      fw::check(fw::compat::unicode_text(sqlite_text.data(), static_cast<Py_ssize_t>(sqlite_text.size())), where);
  return fw::utf8(text, where);
}

void throw_database_error(const SqliteFailure& error, fw::Where where) {
  throw_typed(error_type(error.code), readable_text(error.message, where), where);
}

void throw_exception_text(const std::string& text, fw::Where where) {
  fw::OwnedRef msg = fw::check(fw::compat::text_from_utf8(text.data(), static_cast<Py_ssize_t>(text.size())), where);
  PyErr_SetObject(PyExc_Exception, msg.get());
  throw fw::Failure::fetch(where);
}

fw::OwnedRef wrap_connection(sqlite3* db) {
  fw::OwnedRef obj = fw::OwnedRef::steal(PyType_GenericAlloc(&ConnectionType, 0));
  if (!obj) {
    sqlite3_close_v2(db);
    throw fw::Failure::fetch();
  }
  reinterpret_cast<ConnectionObject*>(obj.get())->db = db;
  reinterpret_cast<ConnectionObject*>(obj.get())->tables = nullptr;
  reinterpret_cast<ConnectionObject*>(obj.get())->statements = nullptr;
  reinterpret_cast<ConnectionObject*>(obj.get())->running = 0;
  reinterpret_cast<ConnectionObject*>(obj.get())->closing = nullptr;
  return obj;
}

sqlite3* database_of(fw::BorrowedRef connection, fw::Where where) {
  if (!connection || Py_TYPE(connection.get()) != &ConnectionType)
    throw fw::Failure(fw::Kind::TypeError,
                      std::string("sql_conn is not a configuration connection (it is of type ") +
                          (connection ? Py_TYPE(connection.get())->tp_name : "NULL") + ")",
                      where);
  sqlite3* db = reinterpret_cast<ConnectionObject*>(connection.get())->db;
  if (!db) throw_typed(g_errors.programming.get(), "Cannot operate on a closed database.", where);
  return db;
}

void close_connection(fw::BorrowedRef connection, fw::Where where) {
  if (connection && Py_TYPE(connection.get()) == &ConnectionType) {
    close_database(reinterpret_cast<ConnectionObject*>(connection.get()), true);
    return;
  }
  fw::method<"close">(connection, where)();
}

std::string table_for(fw::BorrowedRef connection, fw::BorrowedRef keyword, fw::Where where) {
  std::string text = fw::utf8(keyword, where);
  sqlite3* db = database_of(connection, where);
  auto* c = reinterpret_cast<ConnectionObject*>(connection.get());
  if (!c->tables) {
    // Read with the interpreter lock released, as a query is.
    auto names = std::make_unique<std::vector<std::string>>();
    SqliteFailure failed;
    {
      Running running(c);
      fw::without_gil([&] {
        sqlite3_stmt* s = nullptr;
        int rc = sqlite3_prepare_v2(db, "SELECT name FROM main.sqlite_master WHERE type = 'table'", -1, &s, nullptr);
        if (rc == SQLITE_OK) {
          while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(s, 0);
            names->emplace_back(t ? reinterpret_cast<const char*>(t) : "",
                                static_cast<size_t>(sqlite3_column_bytes(s, 0)));
          }
        }
        if (rc != SQLITE_DONE) failed = SqliteFailure{rc, sqlite3_errmsg(db)};
        sqlite3_finalize(s);
      });
    }
    if (failed.code != 0) throw_database_error(failed, where);
    database_of(connection, where);  // not closed meanwhile
    c->tables = names.release();
  }
  for (const std::string& name : *c->tables)
    if (same_nocase(name, text)) return "main." + quoted_identifier(name);
  throw_database_error(SqliteFailure{SQLITE_ERROR, missing_table_text(text)}, where);
}

namespace {

// One value bound to or read from a statement, held in C++ so that SQLite can run
// without the interpreter lock.
struct Cell {
  int type = SQLITE_NULL;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL
  long long integer = 0;
  double real = 0;
  std::string bytes;
};

// The value a Python object binds as; the failure of an unsupported one.
Cell bound_cell(fw::BorrowedRef v, int i, fw::Where where) {
  PyObject* o = v.get();
  Cell c;
  if (!o || o == Py_None) return c;
  if (fw::is_integer(v)) {
    c.integer = PyLong_AsLongLong(o);
    if (c.integer == -1 && PyErr_Occurred()) throw fw::Failure::fetch(where);
    c.type = SQLITE_INTEGER;
  } else if (PyFloat_Check(o)) {
    c.real = PyFloat_AsDouble(o);
    c.type = SQLITE_FLOAT;
  } else if (fw::is_text(v)) {
    c.bytes = fw::utf8(v, where);
    c.type = SQLITE_TEXT;
  } else if (PyObject_CheckBuffer(o)) {
    fw::BufferView b(v, fw::BufferView::ReadOnly, where);
    c.bytes.assign(reinterpret_cast<const char*>(b.data()), b.size());
    c.type = SQLITE_BLOB;
  } else {
    throw fw::Failure(fw::Kind::TypeError,
                      "Error binding parameter " + std::to_string(i) + " - probably unsupported type.", where);
  }
  return c;
}

int bind_cell(sqlite3_stmt* s, int i, const Cell& c) {
  switch (c.type) {
    case SQLITE_INTEGER: return sqlite3_bind_int64(s, i, c.integer);
    case SQLITE_FLOAT: return sqlite3_bind_double(s, i, c.real);
    case SQLITE_TEXT: return sqlite3_bind_text64(s, i, c.bytes.data(), c.bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    case SQLITE_BLOB: return sqlite3_bind_blob64(s, i, c.bytes.data(), c.bytes.size(), SQLITE_TRANSIENT);
    default: return sqlite3_bind_null(s, i);
  }
}

Cell column_cell(sqlite3_stmt* s, int i) {
  Cell c;
  c.type = sqlite3_column_type(s, i);
  switch (c.type) {
    case SQLITE_INTEGER: c.integer = sqlite3_column_int64(s, i); break;
    case SQLITE_FLOAT: c.real = sqlite3_column_double(s, i); break;
    case SQLITE_TEXT: {
      const char* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      if (t) c.bytes.assign(t, static_cast<size_t>(sqlite3_column_bytes(s, i)));
      break;
    }
    case SQLITE_BLOB: {
      const void* b = sqlite3_column_blob(s, i);
      if (b) c.bytes.assign(static_cast<const char*>(b), static_cast<size_t>(sqlite3_column_bytes(s, i)));
      break;
    }
    default: c.type = SQLITE_NULL;
  }
  return c;
}

fw::OwnedRef python_value(const Cell& c, fw::Where where) {
  switch (c.type) {
    case SQLITE_INTEGER: return fw::to_py(c.integer);
    case SQLITE_FLOAT: return fw::to_py(c.real);
    case SQLITE_TEXT:
      return fw::check(fw::compat::unicode_text(c.bytes.data(), static_cast<Py_ssize_t>(c.bytes.size())), where);
    case SQLITE_BLOB:
      return fw::check(fw::compat::bytes_object(c.bytes.data(), static_cast<Py_ssize_t>(c.bytes.size())), where);
    default: return fw::OwnedRef::none();
  }
}

// What a statement gave: its rows' cells in order, or where it stopped.
struct Outcome {
  int rc = SQLITE_OK;  // a failure of SQLite, with its text
  std::string message;
  bool unbound = false;  // stopped at the value that cannot be bound
  int columns = 0;
  std::vector<Cell> cells;
};

}  // namespace

fw::OwnedRef query_rows(fw::BorrowedRef connection, const std::string& sql, std::initializer_list<fw::BorrowedRef> values,
                        long limit, fw::Where where) {
  sqlite3* db = database_of(connection, where);
  // The values are taken first; SQLite then prepares (or takes the statement kept
  // from an earlier query of the same text), binds and steps with the interpreter
  // lock released, and the rows become Python values afterwards. The failures
  // come in the order of a statement prepared, bound and stepped in turn.
  std::vector<Cell> bound;
  std::exception_ptr unsupported;
  int i = 0;
  for (fw::BorrowedRef v : values) {
    try {
      bound.push_back(bound_cell(v, ++i, where));
    } catch (const fw::Failure&) {
      unsupported = std::current_exception();
      break;
    }
  }
  fw::OwnedRef keep = fw::OwnedRef::share(connection);  // the object outlives the query
  auto* c = reinterpret_cast<ConnectionObject*>(connection.get());
  Outcome out;
  {
    Running running(c);
    sqlite3_stmt* s = take_statement(c, sql);
    bool finished = false;  // ran to its end or its limit: `s` can be kept
    fw::without_gil([&] {
      auto failed = [&](int rc) {
        out.rc = rc;
        out.message = sqlite3_errmsg(db);
        sqlite3_finalize(s);
        s = nullptr;
      };
      int rc = s ? SQLITE_OK : sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr);
      if (rc != SQLITE_OK) return failed(rc);
      for (size_t k = 0; k < bound.size(); ++k)
        if ((rc = bind_cell(s, static_cast<int>(k) + 1, bound[k])) != SQLITE_OK) return failed(rc);
      if (unsupported) {
        out.unbound = true;
        sqlite3_finalize(s);
        s = nullptr;
        return;
      }
      out.columns = sqlite3_column_count(s);
      for (long n = 0; limit <= 0 || n < limit; ++n) {
        rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return failed(rc);
        for (int i = 0; i < out.columns; ++i) out.cells.push_back(column_cell(s, i));
      }
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
      finished = true;
    });
    if (finished) keep_statement(c, db, sql, s);
  }
  if (out.rc != SQLITE_OK) throw_database_error(SqliteFailure{out.rc, out.message}, where);
  if (out.unbound) std::rethrow_exception(unsupported);
  fw::OwnedRef rows = fw::check(PyList_New(0), where);
  for (size_t at = 0; out.columns > 0 && at < out.cells.size(); at += static_cast<size_t>(out.columns)) {
    fw::OwnedRef row = fw::check(PyTuple_New(out.columns), where);
    for (int c = 0; c < out.columns; ++c)
      PyTuple_SET_ITEM(row.get(), c, python_value(out.cells[at + static_cast<size_t>(c)], where).release());
    fw::check_status(PyList_Append(rows.get(), row.get()), where);
  }
  return rows;
}

}  // namespace halvick
