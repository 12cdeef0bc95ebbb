#include "config_database.h"

#include "buffer.h"

#include <sqlite3.h>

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
};

PyTypeObject ConnectionType;

void close_database(ConnectionObject* c) {
  sqlite3_close_v2(c->db);
  c->db = nullptr;
  delete c->tables;
  c->tables = nullptr;
}

void connection_dealloc(PyObject* self) {
  close_database(reinterpret_cast<ConnectionObject*>(self));
  Py_TYPE(self)->tp_free(self);
}

PyObject* connection_close(PyObject* self, PyObject*) {
  close_database(reinterpret_cast<ConnectionObject*>(self));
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
    return query_rows(database_of(self), "SELECT type, name FROM main.sqlite_master ORDER BY rowid").release();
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

// --- Statements ---

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql, fw::Where where) : db_(db), where_(where) {
    int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) fail(rc);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int i, fw::BorrowedRef v) {
    PyObject* o = v.get();
    int rc;
    if (!o || o == Py_None) {
      rc = sqlite3_bind_null(stmt_, i);
    } else if (fw::is_integer(v)) {
      long long n = PyLong_AsLongLong(o);
      if (n == -1 && PyErr_Occurred()) throw fw::Failure::fetch(where_);
      rc = sqlite3_bind_int64(stmt_, i, n);
    } else if (PyFloat_Check(o)) {
      rc = sqlite3_bind_double(stmt_, i, PyFloat_AsDouble(o));
    } else if (fw::is_text(v)) {
      std::string s = fw::utf8(v, where_);
      rc = sqlite3_bind_text64(stmt_, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (PyObject_CheckBuffer(o)) {
      fw::BufferView b(v, fw::BufferView::ReadOnly, where_);
      rc = sqlite3_bind_blob64(stmt_, i, b.size() ? b.data() : reinterpret_cast<const uint8_t*>(""), b.size(),
                               SQLITE_TRANSIENT);
    } else {
      throw fw::Failure(fw::Kind::TypeError,
                        "Error binding parameter " + std::to_string(i) + " - probably unsupported type.", where_);
    }
    if (rc != SQLITE_OK) fail(rc);
  }

  // The next row as a tuple, or null after the last.
  fw::OwnedRef next() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) return fw::OwnedRef();
    if (rc != SQLITE_ROW) fail(rc);
    int n = sqlite3_column_count(stmt_);
    fw::OwnedRef row = fw::check(PyTuple_New(n), where_);
    for (int i = 0; i < n; ++i) PyTuple_SET_ITEM(row.get(), i, value(i).release());
    return row;
  }

 private:
  fw::OwnedRef value(int i) {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER: return fw::to_py(static_cast<long long>(sqlite3_column_int64(stmt_, i)));
      case SQLITE_FLOAT: return fw::to_py(sqlite3_column_double(stmt_, i));
      case SQLITE_TEXT: {
        const char* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        return fw::check(fw::compat::unicode_text(t ? t : "", sqlite3_column_bytes(stmt_, i)), where_);
      }
      case SQLITE_BLOB: {
        const void* b = sqlite3_column_blob(stmt_, i);
        return fw::check(fw::compat::bytes_object(b ? b : "", sqlite3_column_bytes(stmt_, i)), where_);
      }
      default: return fw::OwnedRef::none();
    }
  }
  [[noreturn]] void fail(int rc) { throw_database_error(SqliteFailure{rc, sqlite3_errmsg(db_)}, where_); }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  fw::Where where_;
};

}  // namespace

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

void throw_database_error(const SqliteFailure& error, fw::Where where) {
  throw_typed(error_type(error.code), error.message, where);
}

fw::OwnedRef wrap_connection(sqlite3* db) {
  fw::OwnedRef obj = fw::OwnedRef::steal(PyType_GenericAlloc(&ConnectionType, 0));
  if (!obj) {
    sqlite3_close_v2(db);
    throw fw::Failure::fetch();
  }
  reinterpret_cast<ConnectionObject*>(obj.get())->db = db;
  reinterpret_cast<ConnectionObject*>(obj.get())->tables = nullptr;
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
    close_database(reinterpret_cast<ConnectionObject*>(connection.get()));
    return;
  }
  fw::method(connection, "close", where)();
}

std::string table_for(fw::BorrowedRef connection, fw::BorrowedRef keyword, fw::Where where) {
  std::string text = fw::utf8(keyword, where);
  sqlite3* db = database_of(connection, where);
  auto* c = reinterpret_cast<ConnectionObject*>(connection.get());
  if (!c->tables) {
    auto names = std::make_unique<std::vector<std::string>>();
    Statement s(db, "SELECT name FROM main.sqlite_master WHERE type = 'table'", where);
    while (fw::OwnedRef row = s.next()) names->push_back(fw::utf8(PyTuple_GET_ITEM(row.get(), 0), where));
    c->tables = names.release();
  }
  for (const std::string& name : *c->tables)
    if (same_nocase(name, text)) return "main." + quoted_identifier(name);
  throw_database_error(SqliteFailure{SQLITE_ERROR, missing_table_text(text)}, where);
}

fw::OwnedRef query_rows(sqlite3* db, const std::string& sql, std::initializer_list<fw::BorrowedRef> values, long limit,
                        fw::Where where) {
  Statement s(db, sql, where);
  int i = 0;
  for (fw::BorrowedRef v : values) s.bind(++i, v);
  fw::OwnedRef rows = fw::check(PyList_New(0), where);
  for (long n = 0; limit <= 0 || n < limit; ++n) {
    fw::OwnedRef row = s.next();
    if (!row) break;
    fw::check_status(PyList_Append(rows.get(), row.get()), where);
  }
  return rows;
}

}  // namespace halvick
