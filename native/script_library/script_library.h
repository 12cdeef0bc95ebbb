// Our script library, in place of the host tool's closed one: it opens firmware
// packages (SQLite Archives, see package_reader.h) and reads and adds their files.
// Every function has the C calling convention and is safe to call from many
// threads at once, on many handles: each call takes the package that its handle
// names. A thread keeps the last package it opened or read open for its next
// calls (while the path names that same, unchanged file), until it reads another,
// closes that package (Py_CloseFirmware) or ends.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Copies the package's configuration database into `db_buffer` (which must hold
// 1048576 bytes) and answers its length; 0 when the handle lacks the buffer marker,
// the file is no package, the configuration is missing, empty or larger than
// 1048576 bytes, or the path does not fit the handle. On success the handle holds
// the package path from byte 0, NUL-terminated.
int32_t Py_OpenFirmware(const char* path, uint8_t* db_buffer, uint8_t* handle);

// The directory for temporary files (NUL-terminated, valid for the process's life).
const char* Py_GetTempPath(void);

// Copies member `name` (decompressed) from byte `offset` to the start of `buf`,
// at most `bufsize` bytes, and answers the count copied. 0 when `buf` does not
// carry the buffer marker, the member is missing, the offset is at or past its end,
// or the package cannot be read. `align` does not pad: the count is the file's.
int32_t Py_ReadFileInFW(uint8_t* handle, const char* name, int32_t offset, int32_t bufsize, uint8_t* buf,
                        int32_t align);

// Adds the first `length` bytes of `buf` to the package as member `name`, replacing
// a member of that name. 0 on success, -1 on failure.
int32_t Py_AddFileToFW(uint8_t* handle, const char* name, const uint8_t* buf, int32_t length);

// Compares `size` bytes: <0, 0 or >0 as the first differing byte of `a` is lower or
// higher. With `ignore_case` non-zero, ASCII letters compare without regard to case.
int32_t Py_MemCmp(const void* a, const void* b, int32_t size, int32_t ignore_case);

// Closes the package the handle names if the calling thread keeps it open;
// answers 0.
int32_t Py_CloseFirmware(uint8_t* handle);

// For `make bench`: the time and thread CPU time spent so far inside the six
// functions above (all threads), in nanoseconds; never reset.
int64_t fwscript_busy_nanoseconds(void);
int64_t fwscript_busy_cpu_nanoseconds(void);

#ifdef __cplusplus
}
#endif
