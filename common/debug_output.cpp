#include "debug_output.h"

#include "convert.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fw {

namespace {

using WriteFn = void (*)(const char*, size_t);
constexpr const char* kCapsuleName = "Halvick._debug_output";

ImmortalRef g_sink;  // Halvick's sink callable

void sink_write_raw(const char* data, size_t size) { debug_sink::write(std::string_view(data, size)); }

// The other modules find Halvick's writer once and keep it (Halvick stays loaded).
WriteFn g_forward = nullptr;

WriteFn forward() {
  if (!g_forward) {
    void* p = PyCapsule_Import(kCapsuleName, 0);
    if (!p) {
      PyErr_Clear();
      return nullptr;
    }
    g_forward = reinterpret_cast<WriteFn>(p);
  }
  return g_forward;
}

}  // namespace

void debug_sink::set(BorrowedRef fn) {
  g_sink.replace((fn && !fn.is_none()) ? fn : BorrowedRef());
}

void debug_sink::write(std::string_view text) {
#ifdef _WIN32
  std::string s(text);
  OutputDebugStringA(s.c_str());
#else
  if (!g_sink) return;
  OwnedRef fn = OwnedRef::share(g_sink);  // the sink may replace itself while it runs
  OwnedRef arg = OwnedRef::steal(compat::native_text(text.data(), static_cast<Py_ssize_t>(text.size())));
  OwnedRef r = OwnedRef::steal(arg ? PyObject_CallFunctionObjArgs(fn.get(), arg.get(), nullptr) : nullptr);
  if (!r) PyErr_WriteUnraisable(fn.get());  // a failing log sink must not fail the work
#endif
}

OwnedRef debug_sink::make_capsule() {
  g_forward = &sink_write_raw;
  return OwnedRef::steal(PyCapsule_New(reinterpret_cast<void*>(&sink_write_raw), kCapsuleName, nullptr));
}

void debug_output(std::string_view text) {
  if (WriteFn f = forward()) f(text.data(), text.size());
}

}  // namespace fw
