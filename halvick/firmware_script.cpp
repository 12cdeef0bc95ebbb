// FirmwareScript: loading a package (Load, Open, Close), the configuration queries
// (Count, ParamKey, ParamParam, QueryAll, FileSize) and the embedded files
// (FileRead, FileWrite, memcmp).
//
// Its attributes (lib, sql_conn, image, tmp_dir, IsLoad) live in the instance's
// __dict__, so Python callers see and set them as on any object; every method reads
// them back as they stand at the call.
#include "firmware_script.h"

#include "config_database.h"

#include "buffer.h"
#include "engine_contract.h"
#include "format.h"
#include "gil.h"
#include "arguments.h"
#include "module_util.h"
#include "native_library.h"
#include "dict_object.h"
#include "record_types.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace halvick {

namespace {

using fw::BorrowedRef;
using fw::Failure;
using fw::OwnedRef;

// The database buffer that Py_OpenFirmware fills.
constexpr size_t kDatabaseBufferSize = pkg::kConfigLimit;

// Static storage starts as zeros; add_firmware_script fills the slots before the type goes into
// the module.
PyTypeObject ScriptType;

// --- Attributes ---

// In methods the attributes are read and set as Python code would.
struct SelfAttributes {
  BorrowedRef self;
  template <fw::Literal N>
  OwnedRef get(fw::Where where = fw::Where::here()) const {
    return fw::attr<N>(self, where);
  }
  template <fw::Literal N>
  void set(BorrowedRef value, fw::Where where = fw::Where::here()) const {
    fw::set_attr<N>(self, value, where);
  }
};

// While the object is being destroyed only its own __dict__ is touched: nothing may
// take a new reference to the object then.
struct DictAttributes {
  PyObject* dict;
  template <fw::Literal N>
  OwnedRef get() const {
    PyObject* v = dict ? PyDict_GetItem(dict, fw::interned<N>().get()) : nullptr;
    return v ? OwnedRef::share(v) : OwnedRef::none();
  }
  template <fw::Literal N>
  void set(BorrowedRef value) const {
    if (dict) fw::check_status(PyDict_SetItem(dict, fw::interned<N>().get(), value.get()));
  }
};

// --- Helpers ---

// "...: %s(%s)" filled with the caught failure's type and text.
Failure rewrapped(const char* format, const Failure& caught, fw::Where where = fw::Where::here()) {
  // The new failure is given no kind, so the caught one's type lives on only as text in the
  // message. `format` needs exactly two %s, the type first.
  return Failure(fw::pyformat_utf8(format, caught.type_text(), caught.text()), where);
}

// The path must name an existing regular file, else `format` % path is raised. The
// file system is asked with the interpreter lock released (a network share may be
// slow to answer).
void require_file(BorrowedRef path, const char* format) {
  // The Python text is converted before the lock is released; the lambda then works on a plain C++
  // string.
  std::string name = fw::utf8(path);
  bool regular = fw::without_gil([&] {
    // With an error code the query answers false instead of throwing, so a missing path, a
    // directory and a path that cannot be examined all end in the same message.
    std::error_code ec;
    return std::filesystem::is_regular_file(name, ec);
  });
  if (!regular) throw Failure(fw::pyformat_utf8(format, path));
}

// The package handle as memory the script library may use: it must have the
// handle's full size, since the library reads and writes that many bytes.
class Handle {
 public:
  // A larger buffer is accepted, a smaller one refused. The view is held as long as the Handle, so
  // a Handle must outlive the library call that uses data().
  explicit Handle(BorrowedRef image, fw::Where where = fw::Where::here())
      : view_(image, fw::BufferView::Writable, where) {
    if (view_.size() < pkg::kHandleSize)
      throw Failure(fw::Kind::ValueError,
                    "the package handle has " + std::to_string(view_.size()) + " bytes, it needs " +
                        std::to_string(pkg::kHandleSize),
                    where);
  }
  uint8_t* data() const { return view_.data(); }
  // The text it holds from byte 0 up to its first zero byte.
  std::string text() const {
    // The search stops at the end of the view: a handle without a zero byte gives its whole
    // content as text.
    const uint8_t* end = std::find(data(), data() + view_.size(), uint8_t{0});
    return std::string(reinterpret_cast<const char*>(data()), static_cast<size_t>(end - data()));
  }

 private:
  fw::BufferView view_;
};

// The file name as the library takes it, a C string: a name holding a NUL would
// name another file there (the part before the NUL), so it is refused.
std::string library_name(BorrowedRef fname, fw::Where where = fw::Where::here()) {
  std::string name = fw::utf8(fname, where);
  if (name.find('\0') != std::string::npos)
    throw Failure(fw::Kind::ValueError, "embedded null character in the file name", where);
  return name;
}

// Capped before the cast: a buffer of 3221225472 bytes would otherwise turn into -1073741824,
// while here it is reported as 2147483647.
int32_t size32(size_t n) { return static_cast<int32_t>(std::min<size_t>(n, INT32_MAX)); }

// Py_GetTempPath's text, copied at once.
OwnedRef temp_path(BorrowedRef lib) {
  const char* dir = fw::lib_function<"Py_GetTempPath", const char*()>(lib)();
  return fw::to_py(dir ? dir : "");
}

// The in-memory copy of the database image into sql_conn; on failure sql_conn is
// None and `message` % SQLite's text is raised.
void copy_database(BorrowedRef self, const uint8_t* image, size_t size, const char* message) {
  SqliteFailure error;
  sqlite3* db = fw::without_gil([&] { return memory_copy_of(image, size, &error); });
  if (!db) {
    fw::set_attr<"sql_conn">(self, OwnedRef::none());
    throw_exception_text(fw::pyformat_utf8(message, readable_text(error.message)));
  }
  fw::set_attr<"sql_conn">(self, wrap_connection(db));
}

template <class Attributes>
void close_package(const Attributes& a) {
  OwnedRef conn = a.template get<"sql_conn">();
  if (!conn.is_none()) {
    close_connection(conn);
    a.template set<"sql_conn">(OwnedRef::none());
  }
  if (fw::truth(a.template get<"IsLoad">())) {
    OwnedRef lib = a.template get<"lib">();
    Handle handle(a.template get<"image">());
    fw::lib_function<"Py_CloseFirmware", int32_t(uint8_t*)>(lib)(handle.data());
    a.template set<"IsLoad">(OwnedRef::boolean(false));
  }
}

// The database, or null when sql_conn is None; `*conn` keeps the connection object.
sqlite3* loaded_database(BorrowedRef self, OwnedRef* conn = nullptr) {
  OwnedRef c = fw::attr<"sql_conn">(self);
  sqlite3* db = c.is_none() ? nullptr : database_of(c);
  if (conn) *conn = std::move(c);
  return db;
}

OwnedRef first_or_none(const OwnedRef& rows) {
  if (PyList_GET_SIZE(rows.get()) == 0) return OwnedRef::none();
  // The list only lends its item and goes away in the caller, so the row needs a reference of its
  // own.
  return OwnedRef::share(PyList_GET_ITEM(rows.get(), 0));
}

// Python's own `<`, so numbers of any size compare without conversion to a C integer. A comparison
// that raises, such as one between unrelated types, is passed on as that exception.
bool less(BorrowedRef a, BorrowedRef b) {
  int r = PyObject_RichCompareBool(a.get(), b.get(), Py_LT);
  if (r < 0) throw Failure::fetch();
  return r == 1;
}

// --- Construction and destruction ---

int script_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard_status([&] {
    fw::no_arguments(args, kwargs, "FirmwareScript");
    SelfAttributes a{self};
    a.set<"lib">(OwnedRef::none());
    a.set<"sql_conn">(OwnedRef::none());
    a.set<"image">(fw::new_byte_array(pkg::kHandleSize));
    a.set<"tmp_dir">(fw::to_py(""));
    a.set<"IsLoad">(OwnedRef::boolean(false));
    return 0;
  });
}

// Close() as the object goes (or the collector breaks a cycle through it): a
// failure here cannot be raised, so it is reported as unraisable.
void release_script(BorrowedRef dict, BorrowedRef context) {
  // Gets the instance's dict, not the instance, and goes through DictAttributes for that reason.
  // `context` serves only to name the source in the report.
  try {
    close_package(DictAttributes{dict.get()});
  } catch (const Failure& f) {
    fw::write_unraisable(f, context);
  }
}

// --- Loading ---

PyObject* script_load(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"fw", "lib"};
    auto [fw_path, lib_path] = fw::arguments(args, kwargs, "Load", names);
    require_file(lib_path, "%s not exsit!");
    require_file(fw_path, "Firmware (%s) not exsit!");

    std::vector<uint8_t> database;
    int32_t length = 0;
    try {
      OwnedRef lib = fw::load_library(fw::utf8(lib_path));
      fw::set_attr<"lib">(self, lib);
      database.assign(kDatabaseBufferSize, 0);
      Handle handle(fw::attr<"image">(self));
      pkg::put_marker(handle.data());
      std::string path = fw::utf8(fw_path);
      auto open = fw::lib_function<"Py_OpenFirmware", int32_t(const char*, uint8_t*, uint8_t*)>(lib);
      length = fw::without_gil([&] { return open(path.c_str(), database.data(), handle.data()); });
    } catch (const Failure& f) {
      std::vector<uint8_t>().swap(database);
      throw rewrapped("Exception occurred in FirmwareScript.Load: %s(%s)", f);
    }
    // A length beyond the buffer cannot be a database that the library wrote there.
    if (length <= 0 || static_cast<size_t>(length) > database.size())
      throw Failure(fw::pyformat_utf8("Read firmware %s failed!", BorrowedRef(fw_path)));

    fw::set_attr<"IsLoad">(self, OwnedRef::boolean(true));
    OwnedRef lib = fw::attr<"lib">(self);
    fw::trace("LoadFW: %s", Handle(fw::attr<"image">(self)).text());
    fw::set_attr<"tmp_dir">(self, temp_path(lib));
    copy_database(self, database.data(), static_cast<size_t>(length), "Exception occurred when connect database 87: %s");
    return OwnedRef::boolean(true).release();
  });
}

PyObject* script_open(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"fwBin", "fwImage", "lib"};
    auto [fw_bin, fw_image, lib_path] = fw::arguments(args, kwargs, "Open", names);
    fw::set_attr<"IsLoad">(self, OwnedRef::boolean(false));
    require_file(lib_path, "%s not exsit!");
    if (fw_bin == Py_None) throw Failure("Open got no package database: fwBin is None");
    try {
      fw::set_attr<"lib">(self, fw::load_library(fw::utf8(lib_path)));
    } catch (const Failure& f) {
      throw rewrapped("Exception occurred in FirmwareScript.Open: %s(%s)", f);
    }
    fw::set_attr<"image">(self, BorrowedRef(fw_image));
    fw::set_attr<"tmp_dir">(self, temp_path(fw::attr<"lib">(self)));
    // The caller's bytes are read where they are (the whole transfer buffer, say);
    // the database ends where its header says, the rest is ignored.
    fw::BufferView bytes(fw_bin, fw::BufferView::ReadOnly);
    copy_database(self, bytes.data(), bytes.size(), "Exception occurred when connect database 136: %s");
    return OwnedRef::boolean(true).release();
  });
}

// The second parameter is unused: METH_NOARGS passes null there.
PyObject* script_close(PyObject* self, PyObject*) {
  return fw::guard([&] {
    close_package(SelfAttributes{self});
    return OwnedRef::none().release();
  });
}

// --- Configuration queries ---

PyObject* script_count(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The shape shared by the table queries: read sql_conn, give a fixed answer when it is None,
  // else let table_for find the table.
  return fw::guard([&] {
    static const char* const names[] = {"keyword"};
    auto [keyword] = fw::arguments(args, kwargs, "Count", names);
    OwnedRef conn;
    sqlite3* db = loaded_database(self, &conn);
    if (!db) return fw::to_py(0).release();
    // A table name cannot be bound as a parameter, so it is joined into the text; table_for gives
    // it already quoted.
    OwnedRef rows = query_rows(conn, "SELECT count(*) FROM " + table_for(conn, keyword));
    // count(*) without GROUP BY yields one row of one column even for an empty table, so the first
    // item exists. It is shared because `rows` is released on return.
    return OwnedRef::share(PyTuple_GET_ITEM(PyList_GET_ITEM(rows.get(), 0), 0)).release();
  });
}

// An empty table gives None, as does a missing database, but an unknown keyword is raised.
PyObject* script_param_key(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"keyword", "index"};
    auto [keyword, index] = fw::arguments(args, kwargs, "ParamKey", names);
    OwnedRef conn;
    sqlite3* db = loaded_database(self, &conn);
    if (!db) return OwnedRef::none().release();
    // Sorting by the first column fixes which row comes first; the limit of 1 keeps the others
    // from being turned into tuples.
    OwnedRef row = first_or_none(query_rows(conn, "SELECT * FROM " + table_for(conn, keyword) + " ORDER BY 1", {}, 1));
    if (row.is_none()) return row.release();
    // Ordinary tuple indexing: -1 is the last column, and a position past the end raises
    // IndexError.
    return fw::check(PyObject_GetItem(row.get(), index)).release();
  });
}

// Filters in Python, not in SQL: all rows are fetched and the chosen column is compared here. No
// match gives an empty list, while None means no database or no such column.
PyObject* script_param_param(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"keyword", "ref_val", "ref_index"};
    auto [keyword, ref_val, ref_index] = fw::arguments(args, kwargs, "ParamParam", names);
    OwnedRef conn;
    sqlite3* db = loaded_database(self, &conn);
    if (!db) return OwnedRef::none().release();
    OwnedRef zero = fw::to_py(0);
    // Checked by hand because PyObject_GetItem would take -1 as the last column. It comes before
    // the table lookup, so a negative index gives None even for an unknown keyword.
    if (less(ref_index, zero)) return OwnedRef::none().release();
    OwnedRef rows = query_rows(conn, "SELECT * FROM " + table_for(conn, keyword) + " ORDER BY 1");
    OwnedRef result = fw::check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.get()); ++i) {
      BorrowedRef row = PyList_GET_ITEM(rows.get(), i);
      OwnedRef width = fw::to_py(static_cast<long long>(PyTuple_GET_SIZE(row.get())));
      // In a table of three columns ref_index 2 is the last one accepted; 3 < 3 is false, so 3
      // ends the whole query with None. An empty table does not get here and gives an empty list.
      if (!less(ref_index, width)) return OwnedRef::none().release();  // no column at that position
      OwnedRef value = fw::check(PyObject_GetItem(row.get(), ref_index));
      // Python equality, so 1 matches 1.0, but the text "1" does not match the number 1.
      int equal = PyObject_RichCompareBool(value.get(), ref_val, Py_EQ);
      if (equal < 0) throw Failure::fetch();
      if (equal) fw::check_status(PyList_Append(result.get(), row.get()));
    }
    return result.release();
  });
}

PyObject* script_query_all(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"keyword"};
    auto [keyword] = fw::arguments(args, kwargs, "QueryAll", names);
    OwnedRef conn = fw::attr<"sql_conn">(self);
    if (conn.is_none()) return OwnedRef::none().release();
    try {
      database_of(conn);
      return query_rows(conn, "SELECT * FROM " + table_for(conn, keyword)).release();
    } catch (const Failure& f) {
      fw::trace("Exception occurred in QueryAll(%s): %s(%s)", BorrowedRef(keyword), f.type_text(), f.text());
      return OwnedRef::none().release();
    }
  });
}

// With a name it looks up one length, with None it adds up all of them. Both read FileTable, where
// FileWrite also enters its files.
PyObject* script_file_size(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"fname", "align"};
    auto [fname, align] = fw::arguments(args, kwargs, "FileSize", names, 1);
    // `align` is null when the caller left it out; 1 then leaves each length as it is.
    OwnedRef align_value = align ? OwnedRef::share(align) : fw::to_py(1);
    OwnedRef conn;
    sqlite3* db = loaded_database(self, &conn);
    if (!db) return fw::to_py(0).release();
    if (fname != Py_None) {
      // The name is bound as a value, so quotes in it need no escaping. An unknown name gives 0,
      // not an error.
      OwnedRef row =
          first_or_none(query_rows(conn, "SELECT FileLength FROM FileTable WHERE FileName = ?1", {fname}, 1));
      if (row.is_none()) return fw::to_py(0).release();
      // The length of a single file is not rounded: `align` plays no part here.
      return fw::check(fw::compat::integer_of(PyTuple_GET_ITEM(row.get(), 0))).release();
    }
    // The total of all files, each rounded up to a multiple of `align`.
    OwnedRef rows = query_rows(conn, "select FileLength from FileTable;");
    OwnedRef total = fw::to_py(0), one = fw::to_py(1);
    // Python numbers are used throughout, so the total cannot overflow.
    OwnedRef less_one = fw::check(PyNumber_Subtract(align_value.get(), one.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.get()); ++i) {
      BorrowedRef length = PyTuple_GET_ITEM(PyList_GET_ITEM(rows.get(), i), 0);
      // Adding align - 1 before the floor division rounds up: for length 1000 and align 512, 1511
      // // 512 is 2 and the padded size 1024. A length of 1024 gives 1535 // 512 = 2 and stays
      // 1024.
      OwnedRef up = fw::check(PyNumber_Add(length.get(), less_one.get()));
      OwnedRef blocks = fw::check(PyNumber_FloorDivide(up.get(), align_value.get()));
      OwnedRef padded = fw::check(PyNumber_Multiply(blocks.get(), align_value.get()));
      total = fw::check(PyNumber_Add(total.get(), padded.get()));
    }
    return total.release();
  });
}

// --- Embedded files ---

PyObject* script_file_read(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"fname", "offset", "align", "buf"};
    auto [fname, offset, align, buf] = fw::arguments(args, kwargs, "FileRead", names);
    OwnedRef lib = fw::attr<"lib">(self);
    if (!fw::is_loaded(lib)) return fw::to_py(0).release();
    try {
      std::string name = library_name(fname);
      int32_t from = fw::as_int32(offset), alignment = fw::as_int32(align);
      auto read = fw::lib_function<"Py_ReadFileInFW", int32_t(uint8_t*, const char*, int32_t, int32_t, uint8_t*, int32_t)>(
          lib);
      Handle handle(fw::attr<"image">(self));
      fw::BufferView target(buf, fw::BufferView::Writable);
      if (target.size() < pkg::kMarkerSize)
        throw Failure(fw::Kind::ValueError, "the buffer has " + std::to_string(target.size()) +
                                                " bytes, too few for the buffer marker");
      pkg::put_marker(target.data());
      int32_t count = fw::without_gil(
          [&] { return read(handle.data(), name.c_str(), from, size32(target.size()), target.data(), alignment); });
      return fw::to_py(count).release();
    } catch (const Failure& f) {
      throw rewrapped("Exception occurred in FileRead: %s(%s)", f);
    }
  });
}

PyObject* script_file_write(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"fname", "buf", "length"};
    auto [fname, buf, length] = fw::arguments(args, kwargs, "FileWrite", names);
    OwnedRef lib = fw::attr<"lib">(self);
    if (!fw::is_loaded(lib)) return fw::to_py(0).release();
    try {
      OwnedRef conn;
      if (loaded_database(self, &conn)) {
        OwnedRef group = fw::to_py("TMP_BUILD"), note = fw::to_py("");
        query_rows(conn, "INSERT INTO FileTable VALUES (?1, ?2, ?3, ?4)", {group, fname, length, note});
      }
      std::string name = library_name(fname);
      int32_t count = fw::as_int32(length);
      fw::BufferView source(buf, fw::BufferView::ReadOnly);
      // The library reads `length` bytes from the buffer: never more than it has.
      if (count > 0 && static_cast<size_t>(count) > source.size())
        throw Failure(fw::Kind::ValueError, "length " + std::to_string(count) + " is beyond the buffer's " +
                                                std::to_string(source.size()) + " bytes");
      auto add = fw::lib_function<"Py_AddFileToFW", int32_t(uint8_t*, const char*, const uint8_t*, int32_t)>(lib);
      Handle handle(fw::attr<"image">(self));
      int32_t result = fw::without_gil([&] { return add(handle.data(), name.c_str(), source.data(), count); });
      return fw::to_py(result).release();
    } catch (const Failure& f) {
      throw rewrapped("Exception occurred in FileWrite: %s(%s)", f);
    }
  });
}

// One side of memcmp: a text as its UTF-8 bytes with the closing NUL, or a buffer.
class Comparand {
 public:
  // Keeps the text or the buffer view for as long as data() is in use.
  explicit Comparand(BorrowedRef o) {
    if (fw::is_text(o)) {
      text_ = fw::utf8(o);
      data_ = reinterpret_cast<const uint8_t*>(text_.c_str());
      // The closing NUL counts: "abc" has size 4, so a compare of 4 bytes can include the
      // terminator.
      size_ = text_.size() + 1;
    } else {
      view_.emplace(o, fw::BufferView::ReadOnly);
      data_ = view_->data();
      size_ = view_->size();
    }
  }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  // data_ may point into this string's own storage, so a Comparand has to stay where it was built;
  // a copy or move would leave data_ pointing at the old object.
  std::string text_;
  std::optional<fw::BufferView> view_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

PyObject* script_memcmp(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"p1", "p2", "size", "ignore_case"};
    auto [p1, p2, size, ignore_case] = fw::arguments(args, kwargs, "memcmp", names);
    auto compare = fw::lib_function<"Py_MemCmp", int32_t(const void*, const void*, int32_t, int32_t)>(fw::attr<"lib">(self));
    Comparand a(p1), b(p2);
    int32_t n = fw::as_int32(size);
    if (n > 0 && (static_cast<size_t>(n) > a.size() || static_cast<size_t>(n) > b.size()))
      throw Failure(fw::Kind::ValueError, "memcmp of " + std::to_string(n) + " bytes is beyond its arguments (" +
                                              std::to_string(a.size()) + " and " + std::to_string(b.size()) +
                                              " bytes)");
    return fw::to_py(compare(a.data(), b.data(), n, fw::truth(ignore_case) ? 1 : 0)).release();
  });
}


// The entries with FW_KW accept keyword arguments under the names listed in each function. The
// all-null entry ends the table.
PyMethodDef script_methods[] = {
    {"Load", FW_KW(script_load),
     "Load(fw, lib): opens package file fw through the script library at path lib and copies its configuration "
     "database into memory. True on success; every failure is raised."},
    {"Open", FW_KW(script_open),
     "Open(fwBin, fwImage, lib): attaches to a package opened elsewhere: fwBin begins with its configuration "
     "database, fwImage is its package handle, lib the script library's path. True on success."},
    {"Close", script_close, METH_NOARGS,
     "Close(): releases the database copy and, after Load, the package. Any number of calls."},
    {"Count", FW_KW(script_count), "Count(keyword): the number of rows of the keyword's table; 0 when nothing is loaded."},
    {"ParamKey", FW_KW(script_param_key),
     "ParamKey(keyword, index): column index of the table's first row by its first column; None when none."},
    {"ParamParam", FW_KW(script_param_param),
     "ParamParam(keyword, ref_val, ref_index): the rows, by ascending first column, whose column ref_index equals "
     "ref_val."},
    {"QueryAll", FW_KW(script_query_all), "QueryAll(keyword): every row of the table; None when that fails."},
    {"FileSize", FW_KW(script_file_size),
     "FileSize(fname, align=1): the length of file fname, or with None the total of all files, each rounded up to "
     "a multiple of align."},
    {"FileRead", FW_KW(script_file_read),
     "FileRead(fname, offset, align, buf): reads file fname from offset into buf; the count of bytes read."},
    {"FileWrite", FW_KW(script_file_write),
     "FileWrite(fname, buf, length): adds the first length bytes of buf to the package as fname."},
    {"memcmp", FW_KW(script_memcmp),
     "memcmp(p1, p2, size, ignore_case): compares size bytes through the script library."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

void add_firmware_script(BorrowedRef module) {
  fw::init_dict_type(ScriptType, "Halvick.FirmwareScript",
                     "FirmwareScript(): the package object over the script library and an in-memory copy of the "
                     "package's configuration database.",
                     release_script);
  // The slots are set before the type is added: Python builds a type's method entries when it is
  // readied and does not look at tp_methods again.
  ScriptType.tp_init = script_init;
  ScriptType.tp_methods = script_methods;
  fw::add_type(module, ScriptType, "FirmwareScript");
}

}  // namespace halvick
