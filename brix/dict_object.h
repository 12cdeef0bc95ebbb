// The layout shared by brix's Python types: an object whose attributes live in an
// ordinary instance __dict__, so Python callers and subclasses read and set them
// as on any Python object, and C++ methods read them as they stand.
#pragma once

#include "failure.h"

#include <cstddef>

namespace brix {

struct DictObject {
  PyObject_HEAD
  PyObject* dict;  // owned; null until the first attribute is set
};

// Readies `type` as a garbage-collected type with an instance dict.
void init_dict_type(PyTypeObject& type, const char* name, const char* doc);

// Takes the instance dict out of the object (the caller's reference now).
inline fw::OwnedRef take_dict(PyObject* self) {
  auto* o = reinterpret_cast<DictObject*>(self);
  PyObject* d = o->dict;
  o->dict = nullptr;
  return fw::OwnedRef::steal(d);
}

// The dict's value for `name`, or null; borrowed from the dict.
inline fw::BorrowedRef dict_item(fw::BorrowedRef dict, const char* name) {
  return dict ? fw::BorrowedRef(PyDict_GetItemString(dict.get(), name)) : fw::BorrowedRef();
}

// Keeps the Python error that is pending (if any) aside while code runs that may
// raise and handle errors of its own, and puts it back afterwards.
class SavedError {
 public:
  SavedError() {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    type_ = fw::OwnedRef::steal(t);
    value_ = fw::OwnedRef::steal(v);
    traceback_ = fw::OwnedRef::steal(tb);
  }
  ~SavedError() { PyErr_Restore(type_.release(), value_.release(), traceback_.release()); }
  SavedError(const SavedError&) = delete;
  SavedError& operator=(const SavedError&) = delete;

 private:
  fw::OwnedRef type_, value_, traceback_;
};

}  // namespace brix
