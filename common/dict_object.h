// Python types whose attributes live in an ordinary instance __dict__: callers and
// subclasses read and set them as on any Python object, and C++ methods read them
// as they stand (fw::attr). The operation object, the maker object and the package
// object are all of this kind.
//
// Their release work (closing a package, the exit report) runs at deallocation from
// the instance dict alone: the object is already being freed and must not be
// referenced again. A pending exception on its way out is kept aside meanwhile.
#pragma once

#include "failure.h"

namespace fw {

struct DictObject {
  PyObject_HEAD
  PyObject* dict;  // owned; null until the first attribute is set
};

// The release work of a type: `dict` is the dying object's instance dict,
// `context` names the object's type in messages about failures it cannot raise.
using ReleaseFn = void (*)(BorrowedRef dict, BorrowedRef context);

// Readies `type` as a garbage-collected, subclassable type with an instance dict.
// `release` (may be null) runs once with the dict when an object of the type or of
// a subclass goes: at deallocation, or when the collector breaks a cycle through it.
void init_dict_type(PyTypeObject& type, const char* name, const char* doc, ReleaseFn release);

// The dict's value for `name`, or null; borrowed from the dict.
inline BorrowedRef dict_item(BorrowedRef dict, const char* name) {
  return dict ? BorrowedRef(PyDict_GetItemString(dict.get(), name)) : BorrowedRef();
}

// A failure during a release cannot reach a caller: it is printed the way the
// interpreter prints an exception raised in a destructor.
void write_unraisable(const Failure& f, BorrowedRef context);

// Keeps the Python error that is pending (if any) aside while code runs that may
// raise and handle errors of its own, and puts it back afterwards.
class SavedError {
 public:
  SavedError() {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    type_ = OwnedRef::steal(t);
    value_ = OwnedRef::steal(v);
    traceback_ = OwnedRef::steal(tb);
  }
  ~SavedError() { PyErr_Restore(type_.release(), value_.release(), traceback_.release()); }
  SavedError(const SavedError&) = delete;
  SavedError& operator=(const SavedError&) = delete;

 private:
  OwnedRef type_, value_, traceback_;
};

}  // namespace fw
