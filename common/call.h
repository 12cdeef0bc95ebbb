// Calls into Python from C++. A failing call throws a Failure located at the
// caller's line, so a method's failure handler knows the statement it left by.
#pragma once

#include "convert.h"

#include <cstddef>
#include <string>

namespace fw {

// A string literal as a template argument, so that each name has code of its own:
// attr<"fwscript">(self), method<"Count">(fwscript)(keyword).
template <std::size_t N>
struct Literal {
  char text[N];
  consteval Literal(const char (&s)[N]) {  // NOLINT: made from the literal itself
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

// The interned name object of the literal N, made at its first use in this module
// and kept for the process's life: a lookup then neither builds nor hashes the name
// again. One object per name, held by this function's own static (each name is an
// instance of its own). Made and read with the interpreter lock held, which guards it.
template <Literal N>
BorrowedRef interned(Where where = Where::here()) {
  static ImmortalRef name;
  if (!name) name.keep_first(check(compat::interned_name(N.text), where));
  return name.borrow();
}

// getattr(obj, N)
template <Literal N>
OwnedRef attr(BorrowedRef obj, Where where = Where::here()) {
  return check(PyObject_GetAttr(obj.get(), interned<N>(where).get()), where);
}
// getattr(obj, name) for a name known only at run time (the field types of a record).
inline OwnedRef attr(BorrowedRef obj, const char* name, Where where = Where::here()) {
  return check(PyObject_GetAttrString(obj.get(), name), where);
}
// setattr(obj, N, value)
template <Literal N>
void set_attr(BorrowedRef obj, BorrowedRef value, Where where = Where::here()) {
  if (PyObject_SetAttr(obj.get(), interned<N>(where).get(), value.get()) < 0) throw Failure::fetch(where);
}
template <Literal N, class V>
  requires(!std::is_convertible_v<V, BorrowedRef>)
void set_attr(BorrowedRef obj, const V& value, Where where = Where::here()) {
  set_attr<N>(obj, to_py(value).borrow(), where);
}

// A callable with the place it is called from: callable(f)(args...)
class Callable {
 public:
  Callable(OwnedRef fn, Where where) : fn_(std::move(fn)), where_(where) {}
  template <class... A>
  OwnedRef operator()(const A&... args) const {
    OwnedRef held[] = {OwnedRef(), to_py(args)...};
    PyObject* argv[1 + sizeof...(A)];  // [0]: the free slot before the arguments
    for (size_t i = 0; i <= sizeof...(A); ++i) argv[i] = held[i].get();
    return check(compat::call_with(fn_.get(), argv + 1, sizeof...(A)), where_);
  }
  // With keyword arguments given as a dict.
  OwnedRef call(BorrowedRef args, BorrowedRef kwargs) const {
    return check(PyObject_Call(fn_.get(), args.get(), kwargs.get()), where_);
  }

 private:
  OwnedRef fn_;
  Where where_;
};

// A method of an object with the place it is called from: method<"Count">(obj)(keyword)
// calls obj.Count(keyword), the method looked up at the call.
class MethodCall {
 public:
  MethodCall(BorrowedRef obj, OwnedRef name, Where where)
      : obj_(OwnedRef::share(obj)), name_(std::move(name)), where_(where) {}
  template <class... A>
  OwnedRef operator()(const A&... args) const {
    OwnedRef held[] = {OwnedRef(), OwnedRef(), to_py(args)...};
    PyObject* argv[2 + sizeof...(A)];  // [0]: the free slot, [1]: the object, then the arguments
    for (size_t i = 2; i < 2 + sizeof...(A); ++i) argv[i] = held[i].get();
    argv[0] = nullptr;
    argv[1] = obj_.get();
    return check(compat::call_method_with(name_.get(), argv + 1, sizeof...(A)), where_);
  }
  // With keyword arguments given as a dict.
  OwnedRef call(BorrowedRef args, BorrowedRef kwargs) const {
    return Callable(check(PyObject_GetAttr(obj_.get(), name_.get()), where_), where_).call(args, kwargs);
  }

 private:
  OwnedRef obj_;
  OwnedRef name_;
  Where where_;
};

template <Literal N>
MethodCall method(BorrowedRef obj, Where where = Where::here()) {
  return MethodCall(obj, OwnedRef::share(interned<N>(where)), where);
}
inline Callable callable(BorrowedRef fn, Where where = Where::here()) {
  return Callable(OwnedRef::share(fn), where);
}

// Python's comparison `a <op> b` (Py_EQ, Py_NE, Py_GT ...). A comparison that
// raises (a subclass's __eq__ may) throws its Python error, which then goes to
// the failure handler around the caller's statement.
inline bool compare(BorrowedRef a, int op, BorrowedRef b, Where where = Where::here()) {
  int r = PyObject_RichCompareBool(a.get(), b.get(), op);
  if (r < 0) throw Failure::fetch(where);
  return r == 1;
}
inline bool compare(BorrowedRef a, int op, long long b, Where where = Where::here()) {
  return compare(a, op, to_py(b).borrow(), where);
}
// Python's `a == b`.
inline bool equals(BorrowedRef a, BorrowedRef b, Where where = Where::here()) { return compare(a, Py_EQ, b, where); }
inline bool equals(BorrowedRef a, long long b, Where where = Where::here()) { return compare(a, Py_EQ, b, where); }

// The value bound to `name` in `module`'s namespace, as a global name lookup in
// code of that module finds it (a NameError's text when it is not there).
inline OwnedRef module_global(BorrowedRef module, const char* name, Where where = Where::here()) {
  BorrowedRef dict = PyModule_GetDict(module.get());
  BorrowedRef value = PyDict_GetItemString(dict.get(), name);
  if (!value) throw Failure(Kind::AttributeError, std::string("name '") + name + "' is not defined", where);
  return OwnedRef::share(value);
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
