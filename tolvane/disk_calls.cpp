#include "disk_calls.h"

#include "buffer.h"
#include "gil.h"
#include "native_library.h"

namespace tolvane::disk {

void show_message(BorrowedRef lib, int32_t kind, const std::string& text, Where where) {
  auto fn = fw::lib_function<"Py_ShowMessage", int32_t(int32_t, intptr_t, const char*, int32_t)>(lib, where);
  fw::without_gil([&] { return fn(kind, 0, text.c_str(), static_cast<int32_t>(text.size())); });
}

void show_progress(BorrowedRef lib, intptr_t percent, Where where) {
  auto fn = fw::lib_function<"Py_ShowMessage", int32_t(int32_t, intptr_t)>(lib, where);
  fw::without_gil([&] { return fn(4, percent); });
}

int32_t startup_dbg(BorrowedRef lib, const std::string& fw, int32_t disk, Where where) {
  auto fn = fw::lib_function<"StartupDbg", int32_t(const char*, int32_t)>(lib, where);
  return fw::without_gil([&] { return fn(fw.c_str(), disk); });
}

void terminate_dbg(BorrowedRef lib, Where where) {
  auto fn = fw::lib_function<"TerminateDbg", int32_t()>(lib, where);
  fw::without_gil([&] { return fn(); });
}

int32_t get_firmware_bin(BorrowedRef lib, BorrowedRef buffer, BorrowedRef handle, Where where) {
  auto fn = fw::lib_function<"Py_GetFirmwareBin", int32_t(uint8_t*, uint8_t*)>(lib, where);
  fw::BufferView data(buffer, fw::BufferView::Writable, where);
  fw::BufferView image(handle, fw::BufferView::Writable, where);
  return fw::without_gil([&] { return fn(data.data(), image.data()); });
}

void thread_exit(BorrowedRef lib, int32_t code, Where where) {
  auto fn = fw::lib_function<"Py_PyThreadExit", int32_t(int32_t)>(lib, where);
  fw::without_gil([&] { return fn(code); });
}

int32_t open_disk(BorrowedRef lib, Where where) {
  auto fn = fw::lib_function<"Py_OpenDisk", int32_t()>(lib, where);
  return fw::without_gil([&] { return fn(); });
}

void close_disk(BorrowedRef lib, Where where) {
  auto fn = fw::lib_function<"Py_CloseDisk", int32_t()>(lib, where);
  fw::without_gil([&] { return fn(); });
}

int32_t disk_read(BorrowedRef lib, int32_t first, int32_t count, uint8_t* data, Where where) {
  auto fn = fw::lib_function<"Py_DiskRead", int32_t(int32_t, int32_t, uint8_t*)>(lib, where);
  return fw::without_gil([&] { return fn(first, count, data); });
}

int32_t disk_write(BorrowedRef lib, int32_t first, int32_t count, const uint8_t* data, Where where) {
  auto fn = fw::lib_function<"Py_DiskWrite", int32_t(int32_t, int32_t, const uint8_t*)>(lib, where);
  return fw::without_gil([&] { return fn(first, count, data); });
}

}  // namespace tolvane::disk
