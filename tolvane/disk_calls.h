// The disk library's functions as the card maker calls them: looked up by name on
// the loaded library (the `maker` attribute), called with the C calling convention
// and without the interpreter lock, so other workers run while the card is busy.
#pragma once

#include "call.h"

#include <cstdint>
#include <string>

namespace tolvane::disk {

using fw::BorrowedRef;
using fw::Where;

// Py_ShowMessage(kind, 0, text, length of text)
void show_message(BorrowedRef lib, int32_t kind, const std::string& text, Where where = Where::here());
// Py_ShowMessage(MSG_PROGRESS, percent): two arguments only.
void show_progress(BorrowedRef lib, intptr_t percent, Where where = Where::here());
int32_t startup_dbg(BorrowedRef lib, const std::string& fw, int32_t disk, Where where = Where::here());
void terminate_dbg(BorrowedRef lib, Where where = Where::here());
// Py_GetFirmwareBin(buffer, handle): both are ctypes arrays of the maker object.
int32_t get_firmware_bin(BorrowedRef lib, BorrowedRef buffer, BorrowedRef handle, Where where = Where::here());
void thread_exit(BorrowedRef lib, int32_t code, Where where = Where::here());
int32_t open_disk(BorrowedRef lib, Where where = Where::here());
void close_disk(BorrowedRef lib, Where where = Where::here());
// Sector transfers from or into memory that the caller keeps alive during the call.
int32_t disk_read(BorrowedRef lib, int32_t first, int32_t count, uint8_t* data, Where where = Where::here());
int32_t disk_write(BorrowedRef lib, int32_t first, int32_t count, const uint8_t* data, Where where = Where::here());

}  // namespace tolvane::disk
