// Calls into Python from C++. A failing call throws a Failure located at the
// caller's line, so a method's failure handler knows the statement it left by.
#pragma once

#include "convert.h"

namespace fw {

// getattr(obj, name)
inline OwnedRef attr(BorrowedRef obj, const char* name, Where where = Where::here()) {
  return check(PyObject_GetAttrString(obj.get(), name), where);
}
// setattr(obj, name, value)
inline void set_attr(BorrowedRef obj, const char* name, BorrowedRef value, Where where = Where::here()) {
  if (PyObject_SetAttrString(obj.get(), name, value.get()) < 0) throw Failure::fetch(where);
}
template <class V>
  requires(!std::is_convertible_v<V, BorrowedRef>)
void set_attr(BorrowedRef obj, const char* name, const V& value, Where where = Where::here()) {
  set_attr(obj, name, to_py(value).borrow(), where);
}

// A callable with the place it is called from: callable(f).with(args...)
class Callable {
 public:
  Callable(OwnedRef fn, Where where) : fn_(std::move(fn)), where_(where) {}
  template <class... A>
  OwnedRef operator()(const A&... args) const {
    OwnedRef t = tuple_of(args...);
    return check(PyObject_Call(fn_.get(), t.get(), nullptr), where_);
  }
  // With keyword arguments given as a dict.
  OwnedRef call(BorrowedRef args, BorrowedRef kwargs) const {
    return check(PyObject_Call(fn_.get(), args.get(), kwargs.get()), where_);
  }

 private:
  OwnedRef fn_;
  Where where_;
};

// method(obj, "Count")(keyword): looks the method up now and calls it.
inline Callable method(BorrowedRef obj, const char* name, Where where = Where::here()) {
  return Callable(attr(obj, name, where), where);
}
inline Callable callable(BorrowedRef fn, Where where = Where::here()) {
  return Callable(OwnedRef::share(fn), where);
}

inline OwnedRef import_module(const char* name, Where where = Where::here()) {
  return check(PyImport_ImportModule(name), where);
}

// len(o)
inline Py_ssize_t length(BorrowedRef o, Where where = Where::here()) {
  Py_ssize_t n = PyObject_Size(o.get());
  if (n < 0) throw Failure::fetch(where);
  return n;
}
// o[i]
inline OwnedRef item(BorrowedRef o, Py_ssize_t i, Where where = Where::here()) {
  OwnedRef idx = to_py(static_cast<long long>(i));
  return check(PyObject_GetItem(o.get(), idx.get()), where);
}

}  // namespace fw
