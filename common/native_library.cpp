#include "native_library.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace fw {

namespace {

// (library handle, function name) -> address, shared by every thread.
std::mutex g_functions_mutex;
std::map<std::pair<uintptr_t, std::string>, void*> g_functions;

uintptr_t handle_of(BorrowedRef lib, Where where) {
  OwnedRef h = attr(lib, "_handle", where);
  return static_cast<uintptr_t>(low_bits(h, where));
}

// The address of `name` in the library `handle`, from the table shared by every
// thread, or from the loader at the first call.
void* resolve_by_text(uintptr_t handle, const char* name, Where where) {
  auto key = std::make_pair(handle, std::string(name));
  {
    std::lock_guard<std::mutex> lock(g_functions_mutex);
    auto it = g_functions.find(key);
    if (it != g_functions.end()) return it->second;
  }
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
  std::lock_guard<std::mutex> lock(g_functions_mutex);
  g_functions.emplace(std::move(key), fn);
  return fn;
}

// The functions this thread resolved lately, by library handle and name (found by
// the address of the callers' text, then checked by the text): a run calls the
// same few again and again, and this finds them without a lock or a tree.
struct Resolved {
  uintptr_t handle = 0;
  const char* name = nullptr;
  std::string text;
  void* fn = nullptr;
};
constexpr size_t kResolvedKept = 32;
thread_local Resolved t_resolved[kResolvedKept];
thread_local size_t t_resolved_next = 0;

}  // namespace

OwnedRef load_library(const std::string& path, Where where) {
  // path text -> the handle object of the library loaded from it. Filled under the
  // interpreter lock; kept for the life of the process, as the libraries are.
  static PyObject* loaded = nullptr;
  if (!loaded) loaded = check(PyDict_New(), where).release();
  OwnedRef p = check(compat::unicode_text(path.data(), static_cast<Py_ssize_t>(path.size())), where);
  if (PyObject* known = PyDict_GetItem(loaded, p.get())) return OwnedRef::share(known);
  OwnedRef ctypes = import_module("ctypes", where);
  OwnedRef lib = method(ctypes, "CDLL", where)(p);  // a failure is raised, never kept
  check_status(PyDict_SetItem(loaded, p.get(), lib.get()), where);
  return lib;
}

void* resolve_function(BorrowedRef lib, const char* name, Where where) {
  if (!is_loaded(lib)) throw Failure(Kind::AttributeError, std::string("library not loaded, no function ") + name, where);
  uintptr_t handle = handle_of(lib, where);
  for (const Resolved& r : t_resolved)
    if (r.name == name && r.handle == handle && r.fn && r.text == name) return r.fn;
  void* fn = resolve_by_text(handle, name, where);
  t_resolved[t_resolved_next++ % kResolvedKept] = Resolved{handle, name, name, fn};
  return fn;
}

}  // namespace fw
