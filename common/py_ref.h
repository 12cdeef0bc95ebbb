// Owned, borrowed and immortal references to Python objects. This is the one
// place that counts references by hand: everything else holds an OwnedRef, an
// ImmortalRef or passes a BorrowedRef, so a reference can neither leak nor be
// dropped twice.
#pragma once

#include "py_compat.h"

#include <utility>

namespace fw {

// A reference someone else keeps alive for as long as it is used.
class BorrowedRef {
 public:
  constexpr BorrowedRef() = default;
  constexpr BorrowedRef(PyObject* p) : p_(p) {}  // NOLINT: borrowing is implicit
  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool is_none() const { return p_ == Py_None; }

 private:
  PyObject* p_ = nullptr;
};

// A reference this object keeps alive; released when the object goes.
class OwnedRef {
 public:
  OwnedRef() = default;
  ~OwnedRef() { Py_XDECREF(p_); }

  // Take over a new reference (as the C API returns them); null stays null.
  static OwnedRef steal(PyObject* p) { return OwnedRef(p); }
  // Add a reference to a borrowed object.
  static OwnedRef share(BorrowedRef b) {
    Py_XINCREF(b.get());
    return OwnedRef(b.get());
  }
  static OwnedRef none() { return share(Py_None); }
  static OwnedRef boolean(bool v) { return share(v ? Py_True : Py_False); }

  OwnedRef(const OwnedRef& o) : p_(o.p_) { Py_XINCREF(p_); }
  OwnedRef(OwnedRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  OwnedRef& operator=(OwnedRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  PyObject* get() const { return p_; }
  BorrowedRef borrow() const { return BorrowedRef(p_); }
  operator BorrowedRef() const { return BorrowedRef(p_); }  // NOLINT
  explicit operator bool() const { return p_ != nullptr; }
  bool is_none() const { return p_ == Py_None; }

  // Hand the reference to a caller that takes it over (a return value of a C
  // function, PyModule_AddObject, PyTuple_SET_ITEM ...).
  PyObject* release() { return std::exchange(p_, nullptr); }

 private:
  explicit OwnedRef(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// A reference kept for the life of the process, for the objects that must stay
// while the interpreter runs (exception types, the debug sink, a module whose
// namespace the C++ code reads). It has no destructor: at process exit the
// interpreter may be gone, and nothing may be dropped then. Meant for globals
// and never-destroyed state; constant-initialised, so safe before any import.
class ImmortalRef {
 public:
  constexpr ImmortalRef() = default;
  ImmortalRef(const ImmortalRef&) = delete;
  ImmortalRef& operator=(const ImmortalRef&) = delete;

  // Keeps `b` when nothing is kept yet (a second import keeps the first object).
  void keep_first(BorrowedRef b) {
    if (!p_ && b) {
      Py_INCREF(b.get());
      p_ = b.get();
    }
  }
  // Keeps `b` (or nothing, for null) in place of what was kept; the old object is
  // dropped after the new one is in place, so its release cannot see a stale value.
  void replace(BorrowedRef b) {
    PyObject* old = std::exchange(p_, b.get());
    Py_XINCREF(p_);
    Py_XDECREF(old);
  }

  PyObject* get() const { return p_; }
  BorrowedRef borrow() const { return BorrowedRef(p_); }
  operator BorrowedRef() const { return BorrowedRef(p_); }  // NOLINT
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

}  // namespace fw
