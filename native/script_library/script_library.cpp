#include "busy_time.h"
#include "c_entry.h"
#include "script_library.h"

#include "engine_contract.h"
#include "handover.h"
#include "package_reader.h"
#include "thread_package.h"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#define FW_EXPORT __attribute__((visibility("default")))

namespace {

// The package path a handle names; empty for none.
std::string named_path(const uint8_t* handle) { return handle ? pkg::handle_path(handle) : std::string(); }

std::string temp_directory() {
  // The error_code overload reports a failure in `ec` instead of throwing, which is what lets
  // "/tmp" stand in here.
  std::error_code ec;
  std::filesystem::path p = std::filesystem::temp_directory_path(ec);
  if (ec || p.empty()) return "/tmp";
  // Trailing slashes go, so "/var/tmp//" becomes "/var/tmp"; a lone "/" stays because the loop
  // stops at one character.
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Time spent inside the six functions, for fwscript_busy_nanoseconds.
pkg::BusyTotals g_busy;

}  // namespace

extern "C" {

FW_EXPORT int64_t fwscript_busy_nanoseconds(void) { return g_busy.wall.load(); }
FW_EXPORT int64_t fwscript_busy_cpu_nanoseconds(void) { return g_busy.cpu.load(); }

FW_EXPORT int32_t Py_OpenFirmware(const char* path, uint8_t* db_buffer, uint8_t* handle) {
  pkg::BusyTime busy(g_busy);
  return pkg::c_entry<int32_t>(0, [&]() -> int32_t {
    if (!path) return 0;
    // The package stays open for this thread's reads of it.
    pkg::HandOver h = pkg::hand_over(path, db_buffer, handle, pkg::thread_package);
    if (!h.done()) pkg::forget_thread_package(path);
    return h.done() ? static_cast<int32_t>(h.length) : 0;
  });
}

FW_EXPORT const char* Py_GetTempPath(void) {
  pkg::BusyTime busy(g_busy);
  return pkg::c_entry<const char*>(nullptr, [&]() -> const char* {
    static const std::string dir = temp_directory();  // made once, thread-safe
    return dir.c_str();
  });
}

FW_EXPORT int32_t Py_ReadFileInFW(uint8_t* handle, const char* name, int32_t offset, int32_t bufsize, uint8_t* buf,
                                  int32_t /*align*/) {
  pkg::BusyTime busy(g_busy);
  return pkg::c_entry<int32_t>(0, [&]() -> int32_t {
    if (!name || !buf || offset < 0 || bufsize < static_cast<int32_t>(pkg::kMarkerSize)) return 0;
    if (!pkg::has_marker(buf)) return 0;
    std::string path = named_path(handle);
    if (path.empty()) return 0;
    pkg::Package* package = pkg::thread_package(path, nullptr);
    if (!package) return 0;
    auto got = package->read(name, static_cast<size_t>(offset), buf, static_cast<size_t>(bufsize));
    // A read that failed leaves nothing kept: the next one starts on a fresh connection.
    if (!got) pkg::forget_thread_package(path);
    return got ? static_cast<int32_t>(*got) : 0;
  });
}

FW_EXPORT int32_t Py_AddFileToFW(uint8_t* handle, const char* name, const uint8_t* buf, int32_t length) {
  pkg::BusyTime busy(g_busy);
  return pkg::c_entry<int32_t>(-1, [&]() -> int32_t {
    if (!name || !*name || length < 0 || (!buf && length > 0)) return -1;
    std::string path = named_path(handle);
    if (path.empty()) return -1;
    // A write goes through a connection of its own; the thread's kept one is
    // closed first, so that nothing of it stands in the writer's way.
    pkg::forget_thread_package(path);
    auto package = pkg::Package::open(path, pkg::Package::Mode::ReadWrite, nullptr);
    if (!package) return -1;
    return package->add(name, buf, static_cast<size_t>(length), nullptr) ? 0 : -1;
  });
}

FW_EXPORT int32_t Py_MemCmp(const void* a, const void* b, int32_t size, int32_t ignore_case) {
  pkg::BusyTime busy(g_busy);
  return pkg::c_entry<int32_t>(0, [&]() -> int32_t {
    if (size <= 0 || a == b) return 0;
    if (!a || !b) return a ? 1 : -1;
    auto* p = static_cast<const unsigned char*>(a);
    auto* q = static_cast<const unsigned char*>(b);
    for (int32_t i = 0; i < size; ++i) {
      int x = p[i], y = q[i];
      if (ignore_case) {
        if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
      }
      if (x != y) return x < y ? -1 : 1;
    }
    return 0;
  });
}

FW_EXPORT int32_t Py_CloseFirmware(uint8_t* handle) {
  pkg::BusyTime busy(g_busy);
  return pkg::c_entry<int32_t>(0, [&]() -> int32_t {
    std::string path = named_path(handle);
    if (!path.empty()) pkg::forget_thread_package(path);
    return 0;
  });
}

}  // extern "C"
