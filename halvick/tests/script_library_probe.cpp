// A script library for tests: it forwards every call to our real one and lets a
// test see and steer what crosses: how often each function was called, the last
// alignment argument, a delay inside the calls that can block (to show that the
// caller lets other threads run meanwhile), a forced Py_OpenFirmware result, and
// the directory Py_GetTempPath gives.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

// Each exported function wraps the function of the same name in the real library: it records the
// call through called(), may sleep there, then looks up the real function and passes the arguments
// on unchanged. The Probe_ functions read and set the shared state that the wrappers consult. That
// state is atomic, except for the temp path string, which has its own mutex, so a test can steer
// from one thread while another is inside a call.
#define FW_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The library is loaded once, on first use. Looking names up through its handle finds the real
// functions and not the wrappers here that bear the same names.
void* real(const char* name) {
  static void* lib = dlopen(FW_REAL_SCRIPT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  return lib ? dlsym(lib, name) : nullptr;
}
template <class F>
F* real_fn(const char* name) {
  return reinterpret_cast<F*>(real(name));
}

// The values index both kNames and g_calls, so the order here must match the order of the names.
enum Fn { kOpen, kTemp, kRead, kAdd, kCmp, kClose, kCount };
const char* const kNames[kCount] = {"Py_OpenFirmware", "Py_GetTempPath", "Py_ReadFileInFW",
                                    "Py_AddFileToFW",  "Py_MemCmp",      "Py_CloseFirmware"};
std::atomic<int> g_calls[kCount];
std::atomic<int> g_delay_ms{0};
std::atomic<int> g_last_align{0};
std::atomic<bool> g_force_open{false};
std::atomic<int32_t> g_open_result{0};
std::mutex g_temp_mutex;
std::string g_temp_path;

void called(Fn f, bool may_block) {
  // Counted before the sleep, so a test can see that a call has begun while it is still blocked.
  ++g_calls[f];
  if (may_block && g_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_delay_ms.load()));
}

}  // namespace

FW_EXPORT int32_t Py_OpenFirmware(const char* path, uint8_t* db, uint8_t* handle) {
  called(kOpen, true);
  int32_t r = real_fn<int32_t(const char*, uint8_t*, uint8_t*)>("Py_OpenFirmware")(path, db, handle);
  // The real function has run even when the result is forced, so only the answer is replaced.
  return g_force_open ? g_open_result.load() : r;
}
FW_EXPORT const char* Py_GetTempPath(void) {
  called(kTemp, false);
  std::lock_guard<std::mutex> lock(g_temp_mutex);
  // The pointer leads into g_temp_path itself and holds only until the path is next set or reset.
  // An empty path means the real function answers.
  if (!g_temp_path.empty()) return g_temp_path.c_str();
  return real_fn<const char*()>("Py_GetTempPath")();
}
FW_EXPORT int32_t Py_ReadFileInFW(uint8_t* handle, const char* name, int32_t offset, int32_t size, uint8_t* buf,
                                  int32_t align) {
  called(kRead, true);
  g_last_align = align;
  return real_fn<int32_t(uint8_t*, const char*, int32_t, int32_t, uint8_t*, int32_t)>("Py_ReadFileInFW")(
      handle, name, offset, size, buf, align);
}
FW_EXPORT int32_t Py_AddFileToFW(uint8_t* handle, const char* name, const uint8_t* buf, int32_t length) {
  called(kAdd, true);
  return real_fn<int32_t(uint8_t*, const char*, const uint8_t*, int32_t)>("Py_AddFileToFW")(handle, name, buf, length);
}
FW_EXPORT int32_t Py_MemCmp(const void* a, const void* b, int32_t size, int32_t ignore_case) {
  called(kCmp, false);
  return real_fn<int32_t(const void*, const void*, int32_t, int32_t)>("Py_MemCmp")(a, b, size, ignore_case);
}
FW_EXPORT int32_t Py_CloseFirmware(uint8_t* handle) {
  called(kClose, false);
  return real_fn<int32_t(uint8_t*)>("Py_CloseFirmware")(handle);
}

// --- Steering, for the tests ---
FW_EXPORT void Probe_Reset(void) {
  // g_open_result keeps its old value, which is not used while g_force_open is false.
  for (auto& c : g_calls) c = 0;
  g_delay_ms = 0;
  g_last_align = 0;
  g_force_open = false;
  std::lock_guard<std::mutex> lock(g_temp_mutex);
  g_temp_path.clear();
}
FW_EXPORT int32_t Probe_Calls(const char* name) {
  for (int f = 0; f < kCount; ++f)
    if (std::strcmp(name, kNames[f]) == 0) return g_calls[f];
  // Tells an unknown name from a function that was called 0 times.
  return -1;
}
FW_EXPORT int32_t Probe_LastAlign(void) { return g_last_align; }
FW_EXPORT void Probe_SetDelay(int32_t ms) { g_delay_ms = ms; }
FW_EXPORT void Probe_ForceOpenResult(int32_t result) {
  // The result is stored before the flag, so a concurrent open that sees the flag also sees this
  // result.
  g_open_result = result;
  g_force_open = true;
}
FW_EXPORT void Probe_SetTempPath(const char* path) {
  std::lock_guard<std::mutex> lock(g_temp_mutex);
  g_temp_path = path ? path : "";
}
