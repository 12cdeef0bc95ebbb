// Calls into the host library (`product`, a ctypes.CDLL): each function is resolved
// by name at its first call and runs with the interpreter lock released, so other
// devices' threads go on while this one waits for its device. A missing function
// fails at the caller's line.
#pragma once

#include "failure.h"

#include <cstdint>
#include <string>

namespace brix::host {

using fw::BorrowedRef;
using fw::Where;

int32_t send(BorrowedRef product, int32_t tid, const uint8_t* cmd, const uint8_t* data, int32_t length,
             Where where = Where::here());
int32_t recv(BorrowedRef product, int32_t tid, const uint8_t* cmd, uint8_t* dest, int32_t length,
             Where where = Where::here());
void show_message(BorrowedRef product, int32_t kind, int32_t tid, const std::string& text,
                  Where where = Where::here());
void update_status(BorrowedRef product, int32_t tid, const std::string& text, Where where = Where::here());
void update_progress(BorrowedRef product, int32_t tid, int32_t percent, Where where = Where::here());
// Py_UpdateStatus then Py_UpdateProgress with the percent that `progress` gives, in
// one stretch without the interpreter lock. False, with nothing called, when the
// percent or Py_UpdateProgress is not to be had: the caller then makes the two
// calls one by one and meets that failure where it comes.
bool update_status_and_progress(BorrowedRef product, int32_t tid, const std::string& text, BorrowedRef progress,
                                Where where = Where::here());
void get_firmware_bin(BorrowedRef product, uint8_t* buffer, uint8_t* handle, Where where = Where::here());
void thread_exit(BorrowedRef product, int32_t tid, int32_t code, Where where = Where::here());
int32_t startup_dbg(BorrowedRef product, const std::string& path, Where where = Where::here());
void terminate_dbg(BorrowedRef product, int32_t tid, Where where = Where::here());
void set_production_cfg(BorrowedRef product, const char* key, const char* value, Where where = Where::here());

}  // namespace brix::host
