#include "host_library.h"

#include "gil.h"
#include "native_library.h"

namespace brix::host {

namespace {
template <fw::Literal Name, class Signature, class... A>
int32_t call(BorrowedRef product, Where where, A... args) {
  Signature* fn = fw::lib_function<Name, Signature>(product, where);
  return fw::without_gil([&] { return fn(args...); });
}
}  // namespace

int32_t send(BorrowedRef product, int32_t tid, const uint8_t* cmd, const uint8_t* data, int32_t length,
             Where where) {
  return call<"Py_Send", int32_t(int32_t, const uint8_t*, const uint8_t*, int32_t)>(product, where, tid, cmd, data,
                                                                          length);
}

int32_t recv(BorrowedRef product, int32_t tid, const uint8_t* cmd, uint8_t* dest, int32_t length, Where where) {
  return call<"Py_Recv", int32_t(int32_t, const uint8_t*, uint8_t*, int32_t)>(product, where, tid, cmd, dest, length);
}

void show_message(BorrowedRef product, int32_t kind, int32_t tid, const std::string& text, Where where) {
  call<"Py_ShowMessage", int32_t(int32_t, int32_t, const char*, int32_t)>(product, where, kind, tid, text.c_str(),
                                                        static_cast<int32_t>(text.size()));
}

void update_status(BorrowedRef product, int32_t tid, const std::string& text, Where where) {
  call<"Py_UpdateStatus", int32_t(int32_t, const char*)>(product, where, tid, text.c_str());
}

void update_progress(BorrowedRef product, int32_t tid, int32_t percent, Where where) {
  call<"Py_UpdateProgress", int32_t(int32_t, int32_t)>(product, where, tid, percent);
}

bool update_status_and_progress(BorrowedRef product, int32_t tid, const std::string& text, BorrowedRef progress,
                                Where where) {
  auto* status = fw::lib_function<"Py_UpdateStatus", int32_t(int32_t, const char*)>(product, where);
  int32_t percent = 0;
  int32_t (*set_progress)(int32_t, int32_t) = nullptr;
  try {
    percent = fw::as_int32(progress, where);
    set_progress = fw::lib_function<"Py_UpdateProgress", int32_t(int32_t, int32_t)>(product, where);
  } catch (const fw::Failure&) {
    return false;
  }
  fw::without_gil([&] {
    status(tid, text.c_str());
    return set_progress(tid, percent);
  });
  return true;
}

void get_firmware_bin(BorrowedRef product, uint8_t* buffer, uint8_t* handle, Where where) {
  call<"Py_GetFirmwareBin", int32_t(uint8_t*, uint8_t*)>(product, where, buffer, handle);
}

void thread_exit(BorrowedRef product, int32_t tid, int32_t code, Where where) {
  call<"Py_PyThreadExit", int32_t(int32_t, int32_t)>(product, where, tid, code);
}

int32_t startup_dbg(BorrowedRef product, const std::string& path, Where where) {
  return call<"StartupDbg", int32_t(const char*)>(product, where, path.c_str());
}

void terminate_dbg(BorrowedRef product, int32_t tid, Where where) {
  call<"TerminateDbg", int32_t(int32_t)>(product, where, tid);
}

void set_production_cfg(BorrowedRef product, const char* key, const char* value, Where where) {
  call<"SetProductionCfg", int32_t(const char*, const char*)>(product, where, key, value);
}

}  // namespace brix::host
