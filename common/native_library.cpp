#include "native_library.h"

#include <unordered_map>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace fw {

namespace {

// One loaded library: its handle and the functions resolved in it so far, by the
// address of their name's text. Kept for the life of the process, as the library.
struct Library {
  uintptr_t handle = 0;
  std::unordered_map<const char*, void*> functions;
};

// The tables below are read and changed only with the interpreter lock held, and
// never across a call into Python (which may let another thread run): the lock
// guards them. Every device thread finds the functions the first run resolved.
//
// Each loaded library, by its handle: the handle objects of one library (ours, and
// any a caller made with ctypes) share its table.
std::unordered_map<uintptr_t, Library*>& libraries() {
  static auto* by_handle = new std::unordered_map<uintptr_t, Library*>();
  return *by_handle;
}
// The library of each handle object that load_library made. Those objects are kept
// for the life of the process, so their address stays theirs.
std::unordered_map<PyObject*, Library*>& loaded_objects() {
  static auto* by_object = new std::unordered_map<PyObject*, Library*>();
  return *by_object;
}

Library& library_at(uintptr_t handle) {
  Library*& library = libraries()[handle];
  if (!library) library = new Library{handle, {}};
  return *library;
}

uintptr_t handle_of(BorrowedRef lib, Where where) {
  OwnedRef h = attr<"_handle">(lib, where);
  return static_cast<uintptr_t>(low_bits(h, where));
}

// The library `lib` stands for. A handle object that a caller made (and set as
// `product`, say) is asked for its handle, as nothing keeps that object alive.
Library& library_of(BorrowedRef lib, Where where) {
  auto known = loaded_objects().find(lib.get());
  if (known != loaded_objects().end()) return *known->second;
  return library_at(handle_of(lib, where));
}

void* look_up(uintptr_t handle, const char* name, Where where) {
#ifdef _WIN32
  void* fn = reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle), name));
  if (!fn) throw Failure(Kind::AttributeError, std::string("function '") + name + "' not found", where);
#else
  dlerror();
  void* fn = dlsym(reinterpret_cast<void*>(handle), name);
  if (!fn) {
    const char* err = dlerror();
    throw Failure(Kind::AttributeError, err ? err : (std::string("undefined symbol: ") + name), where);
  }
#endif
  return fn;
}

}  // namespace

OwnedRef load_library(const std::string& path, Where where) {
  // path text -> the handle object of the library loaded from it. Filled under the
  // interpreter lock; kept for the life of the process, as the libraries are.
  static PyObject* loaded = nullptr;
  if (!loaded) loaded = check(PyDict_New(), where).release();
  OwnedRef p = check(compat::unicode_text(path.data(), static_cast<Py_ssize_t>(path.size())), where);
  if (PyObject* known = PyDict_GetItem(loaded, p.get())) return OwnedRef::share(known);
  OwnedRef ctypes = import_module("ctypes", where);
  OwnedRef lib = method<"CDLL">(ctypes, where)(p);  // a failure is raised, never kept
  uintptr_t handle = handle_of(lib, where);
  check_status(PyDict_SetItem(loaded, p.get(), lib.get()), where);
  loaded_objects()[lib.get()] = &library_at(handle);
  return lib;
}

namespace detail {

void* resolve_function(BorrowedRef lib, const char* name, Where where) {
  if (!is_loaded(lib)) throw Failure(Kind::AttributeError, std::string("library not loaded, no function ") + name, where);
  Library& library = library_of(lib, where);
  auto found = library.functions.find(name);
  if (found != library.functions.end()) return found->second;
  void* fn = look_up(library.handle, name, where);  // a missing function is not kept: it fails each call
  library.functions.emplace(name, fn);
  return fn;
}

}  // namespace detail

}  // namespace fw
