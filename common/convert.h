// Conversions between C++ values and Python objects, with the engine's rules:
// integers keep their low bits, texts cross as UTF-8.
#pragma once

#include "failure.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace fw {

// --- C++ to Python (new references) ---
inline OwnedRef to_py(BorrowedRef b) { return OwnedRef::share(b); }
inline OwnedRef to_py(const OwnedRef& o) { return o; }
inline OwnedRef to_py(PyObject* borrowed) { return OwnedRef::share(borrowed); }
inline OwnedRef to_py(bool v) { return OwnedRef::boolean(v); }
inline OwnedRef to_py(std::nullptr_t) { return OwnedRef::none(); }
inline OwnedRef to_py(double v) { return check(PyFloat_FromDouble(v)); }
inline OwnedRef to_py(std::string_view s) {
  return check(compat::native_text(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline OwnedRef to_py(const std::string& s) { return to_py(std::string_view(s)); }
inline OwnedRef to_py(const char* s) { return to_py(std::string_view(s)); }
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
OwnedRef to_py(I v) {
  if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(long long))
    return check(PyLong_FromUnsignedLongLong(v));
  else
    return check(compat::integer(static_cast<long long>(v)));
}

// A tuple of converted values.
template <class... A>
OwnedRef tuple_of(const A&... a) {
  OwnedRef t = check(PyTuple_New(sizeof...(A)));
  Py_ssize_t i = 0;
  ((PyTuple_SET_ITEM(t.get(), i++, to_py(a).release())), ...);
  return t;
}

// --- Python to C++ ---
inline bool is_integer(BorrowedRef o) { return compat::is_integer(o.get()); }

// The low 64 bits of an integer of any size; a TypeError failure for anything else.
inline uint64_t low_bits(BorrowedRef o, Where where = Where::here()) {
  if (!o || !compat::is_integer(o.get()))
    throw Failure(Kind::TypeError,
                  std::string("an integer is required (got type ") + (o ? Py_TYPE(o.get())->tp_name : "NULL") + ")",
                  where);
  unsigned long long v = compat::low_bits(o.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw Failure::fetch(where);
  return v;
}
inline uint32_t low32(BorrowedRef o, Where where = Where::here()) {
  return static_cast<uint32_t>(low_bits(o, where));
}
inline int32_t as_int32(BorrowedRef o, Where where = Where::here()) {
  return static_cast<int32_t>(low_bits(o, where));
}
// The value of an integer as a signed 64-bit number; OverflowError beyond that.
inline long long as_long(BorrowedRef o, Where where = Where::here()) {
  if (!o || !compat::is_integer(o.get()))
    throw Failure(Kind::TypeError, std::string("an integer is required (got type ") +
                                       (o ? Py_TYPE(o.get())->tp_name : "NULL") + ")", where);
  long long v = PyLong_AsLongLong(o.get());
  if (v == -1 && PyErr_Occurred()) throw Failure::fetch(where);
  return v;
}

inline bool truth(BorrowedRef o, Where where = Where::here()) {
  int r = PyObject_IsTrue(o.get());
  if (r < 0) throw Failure::fetch(where);
  return r == 1;
}

// The UTF-8 bytes of a text (or of a byte string, taken as it is).
inline std::string utf8(BorrowedRef o, Where where = Where::here()) {
  std::string out;
  if (!o || !compat::utf8_of(o.get(), out)) throw Failure::fetch(where);
  return out;
}

// str(o) as UTF-8 (unicode(o) on 2.7).
inline std::string str_of(BorrowedRef o, Where where = Where::here()) {
  OwnedRef s = check(compat::text_of_object(o.get()), where);
  return utf8(s, where);
}

inline bool is_text(BorrowedRef o) { return compat::is_text(o.get()); }

}  // namespace fw
