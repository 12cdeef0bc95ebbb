// The one failure type of the engine, and the boundary where C++ failures and
// Python exceptions turn into each other.
//
// A Failure is a text plus the place where it arose. It is either born in C++
// (the loader, SQLite, a bad argument: it then carries the Python exception type
// it becomes) or it carries a Python exception that was raised while C++ code
// called into Python. Functions exposed to Python run their body through guard(),
// which turns any Failure back into the Python exception it stands for.
#pragma once

#include "py_ref.h"

#include <source_location>
#include <stdexcept>
#include <string>

namespace fw {

// A place in our own source: the file and line of a call.
struct Where {
  const char* file = "";
  int line = 0;
  static Where here(std::source_location loc = std::source_location::current()) {
    return Where{loc.file_name(), static_cast<int>(loc.line())};
  }
  // The file's base name: the text after the last path separator.
  std::string file_base() const;
};

// The Python exception type a C++-born failure becomes.
enum class Kind { Exception, OSError, IOError, ValueError, TypeError, AttributeError, IndexError, ZeroDivisionError, MemoryError, Database };

class Failure : public std::exception {
 public:
  // A failure born in C++.
  Failure(Kind kind, std::string text, Where where = Where::here());
  // A plain failure, as EXCEPT raises it: the interpreter's general Exception.
  explicit Failure(std::string text, Where where = Where::here())
      : Failure(Kind::Exception, std::move(text), where) {}

  // Takes the Python error that is set now (a C API call returned null/-1).
  static Failure fetch(Where where = Where::here());

  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }
  const Where& where() const { return where_; }

  // The exception object this failure stands for (made on first use).
  OwnedRef exception() const;
  // str(type(e)) of that exception, e.g. "<class 'OSError'>" or "<type 'exceptions.OSError'>".
  std::string type_text() const;
  // Raise it in Python: sets the interpreter's current error.
  void restore() const;

 private:
  Failure() = default;
  Kind kind_ = Kind::Exception;
  std::string text_;
  Where where_;
  mutable OwnedRef type_, value_, traceback_;
};

// The Python type for a C++ failure kind. Kind::Database maps to the type set by
// set_database_error_type (Halvick's DatabaseError), else RuntimeError.
PyObject* python_type(Kind kind);
void set_database_error_type(BorrowedRef type);

// Steal a new reference from the C API; throws the pending Python error when null.
inline OwnedRef check(PyObject* p, Where where = Where::here()) {
  if (!p) throw Failure::fetch(where);
  return OwnedRef::steal(p);
}
// For C API calls that return -1 on error.
inline int check_status(int rc, Where where = Where::here()) {
  if (rc < 0 && PyErr_Occurred()) throw Failure::fetch(where);
  return rc;
}

// Runs the body of a function exposed to Python. Any failure becomes the Python
// exception it stands for and the function answers `on_failure` (null or -1, as
// the C API expects of that kind of function).
template <class Result, class Body>
Result guard_with(Result on_failure, Body&& body) noexcept {
  try {
    return body();
  } catch (const Failure& f) {
    f.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return on_failure;
}

// Functions that answer an object: null on failure.
template <class Body>
PyObject* guard(Body&& body) noexcept {
  return guard_with<PyObject*>(nullptr, std::forward<Body>(body));
}

// Slots that answer an int (tp_init, setters): -1 on failure.
template <class Body>
int guard_status(Body&& body) noexcept {
  return guard_with<int>(-1, std::forward<Body>(body));
}

}  // namespace fw
