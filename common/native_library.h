// Native libraries of the host tool (or ours in their place), loaded by path.
//
// A library is loaded with the platform's loader through ctypes, so the object the
// modules keep (`product`, `lib`, `maker`) is an ordinary ctypes.CDLL that Python
// callers can use too, and a library that does not load fails with the loader's own
// text (an OSError). C++ code calls its functions directly with the C calling
// convention: each function is resolved by name at its first call and kept in the
// library's table. Libraries are never unloaded, and a path loads once: later loads
// of the same path text reuse its handle object.
#pragma once

#include "call.h"

#include <string>

namespace fw {

// ctypes.CDLL(path): loads the library and answers the handle object. A path text
// that loaded before answers the same object again (the library stays loaded
// anyway); a failure is raised each time with the loader's own text.
OwnedRef load_library(const std::string& path, Where where = Where::here());

namespace detail {
// The address of the function `name` in the library that `lib` (a ctypes.CDLL)
// stands for, from the library's table, or from the loader at its first call. The
// table is keyed by the address of `name`, which must be the text of a Literal
// (one object per name, so the address alone tells the names apart). A missing
// function is an AttributeError failure with the loader's text, at every call.
// Needs the interpreter lock, which guards the tables.
void* resolve_function(BorrowedRef lib, const char* name, Where where);
}  // namespace detail

// lib_function<"Py_UpdateStatus", int32_t(int32_t, const char*)>(lib)(tid, text)
template <Literal Name, class Signature>
Signature* lib_function(BorrowedRef lib, Where where = Where::here()) {
  return reinterpret_cast<Signature*>(detail::resolve_function(lib, Name.text, where));
}

// True when `lib` is set (not None).
inline bool is_loaded(BorrowedRef lib) { return lib && !lib.is_none(); }

}  // namespace fw
