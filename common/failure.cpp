/*
 * Carries errors both ways between C++ and Python. A failure born in C++ holds a kind and a text
 * and makes its Python exception only when asked, while one taken by fetch holds the exception
 * itself and a copy of its text. Both go back to Python through restore.
 */
#include "failure.h"

namespace fw {

namespace {
ImmortalRef g_database_error;
}

// Either separator counts: "common/format.cpp" gives "format.cpp". A null file gives an empty
// text.
std::string Where::file_base() const {
  std::string f = file ? file : "";
  auto pos = f.find_last_of("/\\");
  return pos == std::string::npos ? f : f.substr(pos + 1);
}

PyObject* python_type(Kind kind) {
  switch (kind) {
    case Kind::Exception: return PyExc_Exception;
    case Kind::OSError: return PyExc_OSError;
    case Kind::IOError: return PyExc_IOError;
    case Kind::ValueError: return PyExc_ValueError;
    case Kind::TypeError: return PyExc_TypeError;
    case Kind::AttributeError: return PyExc_AttributeError;
    case Kind::IndexError: return PyExc_IndexError;
    case Kind::ZeroDivisionError: return PyExc_ZeroDivisionError;
    case Kind::MemoryError: return PyExc_MemoryError;
    // RuntimeError stands in until set_database_error_type has run.
    case Kind::Database: return g_database_error ? g_database_error.get() : PyExc_RuntimeError;
  }
  return PyExc_Exception;
}

void set_database_error_type(BorrowedRef type) {
  g_database_error.keep_first(type);
}

Failure::Failure(Kind kind, std::string text, Where where)
    : kind_(kind), text_(std::move(text)), where_(where) {}

Failure Failure::fetch(Where where) {
  Failure f;
  f.where_ = where;
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  if (!t) {
    f.text_ = "unknown failure (no Python error set)";
    return f;
  }
  // Normalizing makes the value an instance of its type, and the text below is taken from that
  // instance.
  PyErr_NormalizeException(&t, &v, &tb);
  f.type_ = OwnedRef::steal(t);
  f.value_ = OwnedRef::steal(v);
  f.traceback_ = OwnedRef::steal(tb);
  OwnedRef s = OwnedRef::steal(f.value_ ? compat::text_of_object(f.value_.get()) : nullptr);
  if (!s || !compat::utf8_of(s.get(), f.text_)) {
    // A failing str() sets an error of its own, which must not stay pending.
    PyErr_Clear();
    f.text_ = "<unprintable exception>";
  }
  return f;
}

OwnedRef Failure::exception() const {
  if (!value_) {
    OwnedRef msg = OwnedRef::steal(compat::native_text(text_.data(), static_cast<Py_ssize_t>(text_.size())));
    PyObject* type = python_type(kind_);
    value_ = OwnedRef::steal(msg ? PyObject_CallFunctionObjArgs(type, msg.get(), nullptr) : nullptr);
    if (!value_) {
      PyErr_Clear();
      // None keeps value_ set, so a failed construction is not tried again.
      value_ = OwnedRef::share(Py_None);
    }
    type_ = OwnedRef::share(type);
  }
  return value_;
}

std::string Failure::type_text() const {
  exception();
  std::string out;
  OwnedRef s = OwnedRef::steal(PyObject_Str(type_.get()));
  if (!s || !compat::utf8_of(s.get(), out)) PyErr_Clear();
  return out;
}

void Failure::restore() const {
  exception();
  // PyErr_Restore takes over the references it gets, so copies are handed in and the failure keeps
  // its own.
  PyErr_Restore(OwnedRef(type_).release(), OwnedRef(value_).release(), OwnedRef(traceback_).release());
}

}  // namespace fw
