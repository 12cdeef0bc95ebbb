// Control interface of the disk library, for the command-line host and for tests
// (all of it is callable through ctypes: plain C types, one record type).
//
// The host side chooses what the card maker's calls act on (the card target, the
// package that Py_GetFirmwareBin hands over, the numbered debug targets), watches
// what the maker does (a journal of every call and message, read back or received
// through a callback as it happens) and, for tests, makes chosen writes fall short.
//
// The library keeps one state for the whole process, guarded by a lock; the
// callback is called without that lock held, on the thread of the call that
// caused the event.
#pragma once

#include "disk_library.h"

#ifdef __cplusplus
extern "C" {
#endif

// --- What the maker's calls act on ---

// The card of normal mode: the path of an image file (which must exist; it is
// never grown) or of a block device. NULL or "" clears it.
FWDISK_EXPORT void fwdisk_set_target(const char* path);
// The package that Py_GetFirmwareBin hands over in normal mode.
FWDISK_EXPORT void fwdisk_set_package(const char* path);
// Adds a target for debug mode; answers its number for StartupDbg (1, 2, ...).
FWDISK_EXPORT int32_t fwdisk_add_debug_target(const char* path);

// Forgets the journal, the fault rules, the call count, the debug targets, debug
// mode, the exit code, the transfer limit, the write delay and a stop; closes an
// open card. Target, package and
// callback stay.
FWDISK_EXPORT void fwdisk_reset(void);

// --- The journal ---

enum fwdisk_event_kind {
  FWDISK_EVENT_MESSAGE = 1,    // Py_ShowMessage of a text: a = kind, text
  FWDISK_EVENT_PROGRESS = 2,   // Py_ShowMessage of a progress: a = percent
  FWDISK_EVENT_NOTE = 3,       // the library's own message (why a call failed): text
  FWDISK_EVENT_OPEN = 4,       // Py_OpenDisk: a = capacity returned, text = target
  FWDISK_EVENT_CLOSE = 5,      // Py_CloseDisk: a = 1 when an open card was synced, c = result
  FWDISK_EVENT_READ = 6,       // Py_DiskRead: a = first, b = count, c = sectors read
  FWDISK_EVENT_WRITE = 7,      // Py_DiskWrite: a = first, b = count, c = sectors written
  FWDISK_EVENT_FIRMWARE = 8,   // Py_GetFirmwareBin: c = length returned, text = package
  FWDISK_EVENT_STARTUP = 9,    // StartupDbg: a = disk, c = result, text = fw
  FWDISK_EVENT_TERMINATE = 10, // TerminateDbg
  FWDISK_EVENT_EXIT = 11,      // Py_PyThreadExit: a = code
  FWDISK_EVENT_FAULT = 12      // a call that fwdisk_fail_call failed: a = the kind it
                               // would have journaled, c = the result it answered
};

typedef struct fwdisk_event {
  int32_t kind;  // fwdisk_event_kind
  int32_t a, b, c;
  const char* text;  // NUL-terminated, "" when none; valid until fwdisk_reset
  int32_t length;    // bytes of text
} fwdisk_event;

FWDISK_EXPORT int32_t fwdisk_event_count(void);
// Copies event `index` (0 = oldest) to `out`; 0 when there is no such event.
FWDISK_EXPORT int32_t fwdisk_get_event(int32_t index, fwdisk_event* out);

// Called for every event as it is journaled (NULL: none). The event and its text
// are valid during the call only.
typedef void (*fwdisk_callback)(void* context, const fwdisk_event* event);
FWDISK_EXPORT void fwdisk_set_callback(fwdisk_callback callback, void* context);

// The code of the last Py_PyThreadExit, and how many there were since the reset.
FWDISK_EXPORT int32_t fwdisk_exit_code(void);
FWDISK_EXPORT int32_t fwdisk_exit_count(void);

// --- Fault injection, for tests ---

// The next write call that matches falls short: it writes only `written` sectors
// (at most the count asked for) and returns that number. It matches the `nth`
// write since the reset when nth > 0, and a write that starts at sector `first`
// when first >= 0 (both when both are given). Each rule acts once.
FWDISK_EXPORT void fwdisk_fail_write(int32_t nth, int32_t first, int32_t written);
// Fails one call of the card maker (any function of disk_library.h): call number
// `nth` since the reset (from 1; nth 0 clears the fault). A Py_DiskRead or
// Py_DiskWrite so failed transfers at most `result` sectors and answers the
// number transferred (journaled as usual), or transfers nothing and answers
// `result` when it is negative. Any other call answers `result` and does nothing
// else; it is journaled as FWDISK_EVENT_FAULT. One fault at a time, fired once.
// Every card maker call journals one event other than a note, so the journal
// tells which function call number n was.
FWDISK_EXPORT void fwdisk_fail_call(int32_t nth, int32_t result);
// The next Py_CloseDisk of an open card finds its sync failing with the errno
// `error` (EIO: a card pulled or dying): it notes why, answers -1 and journals
// the close with c = -1, as a real failed flush does. 0 clears it.
FWDISK_EXPORT void fwdisk_fail_sync(int32_t error);
// Every Py_DiskWrite first waits `milliseconds` (0: none), as a slow card does,
// so that a host can be interrupted while a card run is under way.
FWDISK_EXPORT void fwdisk_set_write_delay(int32_t milliseconds);
// The host stops the card run (Ctrl-C): from now on every Py_DiskRead and
// Py_DiskWrite transfers nothing, answers 0 and notes "stopped by the host", so
// the card maker ends at its next transfer, closing the card as after any failure.
FWDISK_EXPORT void fwdisk_stop(void);
// The card maker calls since the reset.
FWDISK_EXPORT int32_t fwdisk_call_count(void);

// For `make bench`: the time and thread CPU time spent so far inside the functions
// the card maker calls (all threads), in nanoseconds; never reset.
FWDISK_EXPORT int64_t fwdisk_busy_nanoseconds(void);
FWDISK_EXPORT int64_t fwdisk_busy_cpu_nanoseconds(void);
// Caps each system read or write at `bytes` (0: no cap), so that callers meet the
// short transfers that devices and pipes give and the library's loops complete them.
FWDISK_EXPORT void fwdisk_set_transfer_limit(int32_t bytes);

#ifdef __cplusplus
}
#endif
