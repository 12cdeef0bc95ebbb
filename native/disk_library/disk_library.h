// The disk library: the card maker's access to a memory card, to the host's
// display and to the firmware hand-over. Every function uses the C calling
// convention and returns a 32-bit signed integer.
//
// The card is an image file or a block device, chosen through the control
// functions of disk_control.h. Sectors are 512 bytes, numbered from the card's
// first sector.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FWDISK_EXPORT __attribute__((visibility("default")))

// Message kinds, the first argument of Py_ShowMessage.
#define FWDISK_MSG_MSGBOX 0
#define FWDISK_MSG_LOG 1
#define FWDISK_MSG_STATUS 2
#define FWDISK_MSG_ERROR 3
#define FWDISK_MSG_PROGRESS 4

// Shows a text (kind 0 to 3: `text` of `length` bytes, `arg` 0) or a progress
// percentage (kind FWDISK_MSG_PROGRESS: `arg` is the percent; the caller passes
// only the first two arguments, so the last two are not read). Returns 0.
FWDISK_EXPORT int32_t Py_ShowMessage(int32_t kind, intptr_t arg, const char* text, int32_t length);

// Debug mode: take the package at `fw` and the debug target numbered `disk`
// (1 for the first fwdisk_add_debug_target). 0 when either is not usable.
FWDISK_EXPORT int32_t StartupDbg(const char* fw, int32_t disk);
// Leaves debug mode. Returns 0.
FWDISK_EXPORT int32_t TerminateDbg(void);

// The firmware hand-over: copies the package's configuration database (1 to
// 1048576 bytes, as the script library takes it) to the start of `buffer`
// (CN_PAKET_SIZE bytes) and makes `handle` (520 bytes, which must carry the buffer
// marker) the handle of the opened package, as the script library's own opening
// does. Returns the database length, 0 on failure.
FWDISK_EXPORT int32_t Py_GetFirmwareBin(uint8_t* buffer, uint8_t* handle);

// The run's final result code; kept for fwdisk_exit_code. Returns 0.
FWDISK_EXPORT int32_t Py_PyThreadExit(int32_t code);

// Opens the card. Returns its capacity in 512-byte sectors, 0 when it cannot be
// opened (no target, missing file, a mounted block device ...), with a message.
FWDISK_EXPORT int32_t Py_OpenDisk(void);
// Flushes every write to the device and closes the card. 0, or -1 when the
// flush failed (with a message).
FWDISK_EXPORT int32_t Py_CloseDisk(void);

// Read or write `count` sectors from sector `first`. Both stop at the capacity
// that Py_OpenDisk reported and return the number of whole sectors transferred.
FWDISK_EXPORT int32_t Py_DiskRead(int32_t first, int32_t count, uint8_t* buffer);
FWDISK_EXPORT int32_t Py_DiskWrite(int32_t first, int32_t count, const uint8_t* buffer);

#ifdef __cplusplus
}
#endif
