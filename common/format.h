// Texts of the system are Python % formats ("[%X]: %s (%d%%)"): they are filled by
// the interpreter's own % operator, so "%#x" of 0 reads 0x0, "%s" of a truth value
// True, and "%X" of a negative number -1A, exactly as the host tool's scripts print.
#pragma once

#include "call.h"
#include "percent_text.h"

#include <climits>
#include <type_traits>

namespace fw {

namespace plain {

inline bool all_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The argument as a plain value for text::percent, when it is one: a C++ integer
// (not a truth value), an ASCII C++ text, or a Python object that is exactly an
// integer within 64 bits or exactly a text; false for anything else.
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
bool value_of(const I& v, text::Value& out) {
  if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(long long)) {
    if (v > static_cast<unsigned long long>(LLONG_MAX)) return false;
  }
  out.integer = static_cast<long long>(v);
  return true;
}
inline bool value_of(std::string_view s, text::Value& out) {
  if (!all_ascii(s)) return false;
  out.is_text = true;
  out.text = s;
  return true;
}
inline bool value_of(const std::string& s, text::Value& out) { return value_of(std::string_view(s), out); }
inline bool value_of(const char* s, text::Value& out) { return s && value_of(std::string_view(s), out); }
inline bool value_of(BorrowedRef o, text::Value& out) {
  PyObject* p = o.get();
  if (!p) return false;
  if (compat::is_exact_integer(p)) {
    int overflow = 0;
    long long v = compat::long_long_of(p, &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    out.integer = v;
    return true;
  }
  const char* utf8 = nullptr;
  Py_ssize_t size = 0;
  if (!compat::exact_text_utf8(p, &utf8, &size)) return false;
  out.is_text = true;
  out.text = std::string_view(utf8, static_cast<size_t>(size));
  out.ascii = all_ascii(out.text);
  return true;
}
inline bool value_of(const OwnedRef& o, text::Value& out) { return value_of(o.borrow(), out); }
inline bool value_of(PyObject* o, text::Value& out) { return value_of(BorrowedRef(o), out); }
template <class T>
bool value_of(const T&, text::Value&) {
  return false;  // anything else goes to the interpreter's %
}

}  // namespace plain

// format % (args...) as a text object. Integers and plain texts are written here
// (text::percent writes them as the interpreter does); anything else, and any
// format beyond what text::percent covers, goes to the interpreter's %.
template <class... A>
OwnedRef pyformat(const char* format, const A&... args) {
  if constexpr (sizeof...(A) > 0) {
    text::Value values[sizeof...(A)];
    size_t i = 0;
    if ((plain::value_of(args, values[i++]) && ...)) {
      if (auto s = text::percent(format, values, sizeof...(A))) {
        if (PyObject* t = compat::text_from_utf8(s->data(), static_cast<Py_ssize_t>(s->size()))) return OwnedRef::steal(t);
        PyErr_Clear();
      }
    }
  }
  OwnedRef t = tuple_of(args...);
  return check(compat::percent_format(format, t.get()));
}
// The same as UTF-8.
template <class... A>
std::string pyformat_utf8(const char* format, const A&... args) {
  return utf8(pyformat(format, args...));
}

// Writes one trace line to the interpreter's standard output, as `print text`
// does: the text, then a newline in a write of its own. Whatever sys.stdout is at
// the time receives it (the modules install their debug-output redirects there).
void trace(BorrowedRef text);
template <class... A>
void trace(const char* format, const A&... args) {
  if constexpr (sizeof...(A) == 0)
    trace(to_py(format).borrow());
  else
    trace(pyformat(format, args...).borrow());
}

}  // namespace fw
