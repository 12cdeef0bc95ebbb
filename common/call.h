// Calls into Python from C++. A failing call throws a Failure located at the
// caller's line, so a method's failure handler knows the statement it left by.
#pragma once

#include "convert.h"

#include <cstring>
#include <string>
#include <unordered_map>

namespace fw {

// The interned name object of an attribute name, made at its first use in this
// module and kept, so that a lookup does not build, hash and intern the name anew
// each time. The names are the callers' string literals: found by their address,
// then checked by their text. Null (nothing raised) past the first 512 names, for
// an address that held another text, or when it cannot be made: the caller then
// passes the C text as before. Needs the interpreter lock, which guards the table.
inline PyObject* name_object(const char* name) {
  struct Name {
    std::string text;
    ImmortalRef object;
  };
  // The names found lately, by address (without hashing), still checked by text.
  struct Recent {
    const char* name;
    const Name* kept;
  };
  static Recent recent[64];
  Recent& r = recent[(reinterpret_cast<uintptr_t>(name) >> 3) % 64];
  if (r.name == name && std::strcmp(r.kept->text.c_str(), name) == 0) return r.kept->object.get();
  static auto* names = new std::unordered_map<const char*, Name>();  // kept for the process's life
  auto at = names->find(name);
  if (at != names->end()) {
    if (at->second.text != name) return nullptr;
    r = Recent{name, &at->second};
    return at->second.object.get();
  }
  if (names->size() >= 512) return nullptr;
  OwnedRef made = OwnedRef::steal(compat::interned_name(name));
  if (!made) {
    PyErr_Clear();
    return nullptr;
  }
  Name& kept = (*names)[name];
  kept.text = name;
  kept.object.keep_first(made);
  return kept.object.get();
}

// getattr(obj, name)
inline OwnedRef attr(BorrowedRef obj, const char* name, Where where = Where::here()) {
  if (PyObject* n = name_object(name)) return check(PyObject_GetAttr(obj.get(), n), where);
  return check(PyObject_GetAttrString(obj.get(), name), where);
}
// setattr(obj, name, value)
inline void set_attr(BorrowedRef obj, const char* name, BorrowedRef value, Where where = Where::here()) {
  PyObject* n = name_object(name);
  if ((n ? PyObject_SetAttr(obj.get(), n, value.get()) : PyObject_SetAttrString(obj.get(), name, value.get())) < 0)
    throw Failure::fetch(where);
}
template <class V>
  requires(!std::is_convertible_v<V, BorrowedRef>)
void set_attr(BorrowedRef obj, const char* name, const V& value, Where where = Where::here()) {
  set_attr(obj, name, to_py(value).borrow(), where);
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

// A method of an object with the place it is called from: method(obj, "Count")(keyword)
// calls obj.Count(keyword), the method looked up at the call.
class MethodCall {
 public:
  MethodCall(BorrowedRef obj, const char* name, Where where)
      : obj_(OwnedRef::share(obj)), name_(name), where_(where) {}
  template <class... A>
  OwnedRef operator()(const A&... args) const {
    PyObject* n = name_object(name_);
    if (!n) return Callable(attr(obj_, name_, where_), where_)(args...);
    OwnedRef held[] = {OwnedRef(), OwnedRef(), to_py(args)...};
    PyObject* argv[2 + sizeof...(A)];  // [0]: the free slot, [1]: the object, then the arguments
    for (size_t i = 2; i < 2 + sizeof...(A); ++i) argv[i] = held[i].get();
    argv[0] = nullptr;
    argv[1] = obj_.get();
    return check(compat::call_method_with(n, argv + 1, sizeof...(A)), where_);
  }
  // With keyword arguments given as a dict.
  OwnedRef call(BorrowedRef args, BorrowedRef kwargs) const {
    return Callable(attr(obj_, name_, where_), where_).call(args, kwargs);
  }

 private:
  OwnedRef obj_;
  const char* name_;
  Where where_;
};

inline MethodCall method(BorrowedRef obj, const char* name, Where where = Where::here()) {
  return MethodCall(obj, name, where);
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
