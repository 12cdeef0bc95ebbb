/* Control interface of libfwhost.so, the simulated host library.
 *
 * libfwhost.so plays the host tool's device library: it exports the functions the
 * engine calls (Py_Send, Py_Recv, Py_ShowMessage, ..., see host_interface.h) and
 * serves any number of simulated devices, each known by its tid, on any number of
 * threads at once. The functions below are for tests (through ctypes) and for a
 * command-line host: attach devices, set the package, read back what happened.
 * Every function is plain C, takes and returns only integers, pointers and
 * fixed-size records, and is safe to call from any thread.
 *
 * ------------------------------------------------------------------------------
 * The simulated device: a boot ROM in its download mode
 * ------------------------------------------------------------------------------
 * A device has a mode (download or USB disk), is open or closed, and in download
 * mode runs through three phases:
 *
 *   ROM     after attach / after Py_SwitchToTrov. Accepts only
 *             ACCESS_INTERNAL_RAM  place `length` bytes at `addr` in RAM
 *             SWITCH_FW            `addr` must be the load address of a program
 *                                  placed here; that program becomes the server
 *   SERVER  the server runs. Accepts
 *             ACCESS_INTERNAL_RAM  place a program (a placement at an address that
 *                                  already holds one replaces it)
 *             CALL_ENTRY           run a placed program other than the server:
 *                                    at its load address       -> hardware scan
 *                                    at its load address + 512 -> firmware scan
 *                                  (an exact load address wins over load + 512)
 *             GET_STATUS           (Py_Recv only) the result record of the last
 *                                  program run: 156 bytes (hardware scan) or 512
 *                                  (firmware scan); `length` must be exactly that
 *                                  size and `addr` 0. It may be read again.
 *             RW_PHY_AREA_DATA / WRITE_LFI (code 16), only after a firmware scan
 *                                  that answered status 0:
 *                                    addr 0x40000000  master boot record, 512 or
 *                                                     1024 bytes
 *                                    addr 0xFF000000  exactly 512 zero bytes: ends
 *                                                     the session (phase ENDED)
 *                                    addr 0x46000000  boot record, any length
 *                                    any other addr   payload, stored at byte offset
 *                                                     (addr - 0xC0000000) mod 2^32
 *             SWITCH_FW again is refused (the server already runs).
 *   ENDED   after the end-of-session block: every transaction is refused.
 *
 * Checked on every transaction (Py_Send / Py_Recv), in this order, before the
 * phase rules above: the tid names an attached device; it is open and in download
 * mode; the command pointer is not null; p0, p1, p2 (bytes 1-3) and bytes 12-15
 * are zero; the length argument equals the command's length field; the data
 * pointer is null exactly when the length is 0; Py_Send carries no GET_STATUS and
 * Py_Recv nothing else; SWITCH_FW and CALL_ENTRY have length 0; the code is one
 * of 16, 19, 32, 33, 35.
 *
 * The hardware scan answers ST_HWSC with flash_id = (0, 0x1234) for a flash of
 * type 0xC000, (0, chip_id) for NOR, (word0, 0) for another flash (word0 != 0);
 * `address` holds the program's load address. The firmware scan answers ST_FWSC
 * with the profile's status; for a NOR device the image it ran must carry a chip
 * descriptor at bytes 128-255 whose chipid matches the device's chip id (0xFF
 * matches any byte, least significant byte first) with a non-zero capacity, and
 * that capacity again at bytes 12-15, or the status is
 * FWHOST_FWSC_BAD_DESCRIPTOR (when the profile's status is 0).
 *
 * A refusal returns one of the FWHOST_E_* codes below, has no effect on the
 * device, and is logged like any transaction. Every call to Py_Send / Py_Recv for
 * a tid counts as one transaction (from 1), refused or not.
 *
 * A lean device (profile `lean` 1) does no per-byte work on the payload: its
 * writes are checked and sequenced as above, but their data is neither kept nor
 * checksummed (the transaction log's crc32 is 0 for them). What it keeps of each
 * is where it went and how long it was, so a caller checks the payload after the
 * run by its extent: fwhost_storage_size of the payload region answers its end as
 * usual, and fwhost_read_storage of that region answers -1.
 *
 * Faults (in the profile): `fail_at` N fails the Nth transaction; `fail_step`
 * fails the first transaction (or call) of that named step. A fault returns
 * `fail_result` (FWHOST_E_FAULT when that is 0) and has no effect on the device.
 * Faults come first, before any of the checks above; each fires once.
 * Step names, as the log shows them:
 *   "trovs"      ACCESS_INTERNAL_RAM in phase ROM
 *   "switch"     SWITCH_FW
 *   "hwsc"       ACCESS_INTERNAL_RAM while the server runs, before any hardware scan
 *   "fwsc"       ACCESS_INTERNAL_RAM after a hardware scan has run
 *   "call_hwsc"  CALL_ENTRY at a placed program's load address
 *   "call_fwsc"  CALL_ENTRY at a placed program's load address + 512
 *   "call"       CALL_ENTRY anywhere else
 *   "get_hwsc" / "get_fwsc" / "get_status"  GET_STATUS after a hardware scan /
 *                firmware scan / no program run
 *   "mbrec" (0x40000000), "brec" (0x46000000), "over" (0xFF000000), "wfile" (any
 *                other address) for code 16
 *   "unknown"    any other code
 *   "switch_to_trov"  a Py_SwitchToTrov call
 *   "open"       a Py_OpenDevice call (the device then stays closed)
 *
 * Py_SwitchToTrov(tid, timeout_ms, flags) puts an open USB-disk-mode device into
 * download mode, phase ROM, and answers 0; a device already in download mode
 * answers FWHOST_E_MODE, a closed one FWHOST_E_NOT_OPEN.
 * Py_OpenDevice opens (again) and answers 0 (FWHOST_E_EJECTED after an eject);
 * Py_CloseDevice closes; Py_EjectDevice closes and ejects (no later open);
 * Py_DetachDevice is recorded. None of them resets the phase.
 *
 * Debug mode: StartupDbg(path) attaches a new device with the debug profile
 * (fwhost_set_debug_profile; by default FWHOST_FLASH_C000 in download mode), gives
 * it a new tid (from 0x100 up, never one in use), and makes `path` the package of
 * the calling thread; it answers 0 and attaches nothing after
 * fwhost_set_debug_no_device(1). TerminateDbg(tid) records "debug_end" and drops
 * the calling thread's package.
 *
 * Py_GetFirmwareBin(buffer, handle): answers FWHOST_E_MARKER unless the handle
 * begins with the buffer marker; else copies the package's configuration member
 * (at most 1 MiB, FWHOST_E_PACKAGE otherwise) to the start of buffer, writes the
 * package path into the handle as its text, and answers 0. The package is the
 * calling thread's debug package, else the one of fwhost_set_package. The
 * calling thread keeps that package open for its next hand-over (while the path
 * names the same, unchanged file) until it hands over another or ends.
 *
 * Records of unknown tids: status, progress, message, exit and the open/close/
 * eject/detach calls for a tid that no device has are still recorded, in a record
 * made for that tid on the fly (not attached: its transactions are refused), so a
 * test can read what an operation object reported without a device.
 *
 * Events: one ordered list per tid. `kind`, `value`, `text`:
 *   "send"/"recv"    value = result, text = step name (details: fwhost_transaction)
 *   "status"         text = status text            "progress" value = percent
 *   "message"        value = message kind (1/2), text = the message bytes
 *   "open" "close" "eject" "detach"   value = result
 *   "switch_to_trov" value = result, text = "<timeout_ms> <flags>"
 *   "exit"           value = code of Py_PyThreadExit
 *   "stop"           fwhost_stop
 *   "debug_end"      TerminateDbg
 */
#ifndef FWHOST_HOST_CONTROL_H
#define FWHOST_HOST_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define FWHOST_API __attribute__((visibility("default")))
#else
#define FWHOST_API
#endif

/* Flash types of a profile, named by the type the engine decides from the scan. */
#define FWHOST_FLASH_OTHER 0      /* flash_id = (word0, 0), word0 != 0 */
#define FWHOST_FLASH_C000 0xC000  /* flash_id = (0, 0x1234) */
#define FWHOST_FLASH_NOR 0xD000   /* flash_id = (0, chip_id) */

/* Results of refused calls (all non-zero). */
#define FWHOST_E_NO_DEVICE 1   /* no device attached under this tid */
#define FWHOST_E_NOT_OPEN 2    /* device not opened (or closed, or ejected) */
#define FWHOST_E_MODE 3        /* USB-disk mode for a transaction; download mode for a switch */
#define FWHOST_E_COMMAND 4     /* null command, non-zero p0-p2 or bytes 12-15, unknown code */
#define FWHOST_E_LENGTH 5      /* length argument != length field, or data null/non-null wrongly */
#define FWHOST_E_DIRECTION 6   /* GET_STATUS through Py_Send, anything else through Py_Recv */
#define FWHOST_E_SEQUENCE 7    /* command not accepted in this phase */
#define FWHOST_E_ADDRESS 8     /* no placed program there, or a call of the running server */
#define FWHOST_E_SIZE 9        /* wrong record size, MBR not 512/1024, end block not 512 zeros */
#define FWHOST_E_ENDED 10      /* the session has ended */
#define FWHOST_E_FAULT 11      /* an injected fault whose fail_result is 0 */
#define FWHOST_E_EJECTED 12    /* open after an eject */
#define FWHOST_E_INTERNAL 13   /* the library itself failed (out of memory, say) */
#define FWHOST_E_STOPPED 14    /* the device was stopped (fwhost_stop) */
#define FWHOST_E_MARKER 20     /* Py_GetFirmwareBin: handle without the buffer marker */
#define FWHOST_E_PACKAGE 21    /* Py_GetFirmwareBin: no package, unreadable, or config too big */
#define FWHOST_E_ARGUMENT 30   /* a control function got a bad argument */

/* Firmware-scan status of a NOR device whose program image lacks a matching descriptor. */
#define FWHOST_FWSC_BAD_DESCRIPTOR 0xDE5C

/* Storage regions for fwhost_read_storage / fwhost_storage_size. */
#define FWHOST_REGION_MBR 0      /* master boot record (last write) */
#define FWHOST_REGION_BREC 1     /* boot record (last write) */
#define FWHOST_REGION_PAYLOAD 2  /* payload, by byte offset; unwritten bytes read 0 */
#define FWHOST_REGION_RAM 3      /* the program placed at address `offset` (latest) */

/* Phases (FwhostState.phase). */
#define FWHOST_PHASE_ROM 0
#define FWHOST_PHASE_SERVER 1
#define FWHOST_PHASE_ENDED 2

/* A device profile. Start from fwhost_profile_init. */
typedef struct FwhostProfile {
  int32_t tid;          /* 0: pick a new tid */
  int32_t flash_type;   /* FWHOST_FLASH_* */
  uint32_t chip_id;     /* NOR: second identifier word */
  uint32_t word0;       /* OTHER: first identifier word (must not be 0) */
  int32_t fwsc_status;  /* status the firmware scan answers (low 16 bits) */
  int32_t usb_disk;     /* 1: starts in USB-disk mode, 0: download mode */
  int32_t rate;         /* bytes per second of an accepted Py_Send's data phase; 0 = instant */
  int32_t fail_at;      /* fail the Nth transaction (from 1); 0 = none */
  int32_t fail_result;  /* result of the fault; 0 means FWHOST_E_FAULT */
  char fail_step[32];   /* fail the first call of this step ("" = none) */
  int32_t lean;         /* 1: no per-byte work on payload writes (see below) */
} FwhostProfile;

/* What a device is now. */
typedef struct FwhostState {
  int32_t attached;      /* 1 when a device (not only a record) exists */
  int32_t opened;
  int32_t ejected;
  int32_t usb_disk;      /* mode: 1 USB disk, 0 download */
  int32_t phase;         /* FWHOST_PHASE_* */
  int32_t transactions;  /* Py_Send/Py_Recv calls so far */
  int32_t exited;        /* 1 after Py_PyThreadExit */
  int32_t exit_code;
  int32_t debug_ended;   /* 1 after TerminateDbg */
  int32_t debug;         /* 1 when attached by StartupDbg */
} FwhostState;

/* One logged transaction. */
typedef struct FwhostTransaction {
  int32_t function;      /* 0 Py_Send, 1 Py_Recv */
  uint8_t command[16];   /* the command bytes as given (zeros for a null pointer) */
  int32_t length;        /* the length argument */
  int32_t has_data;      /* 1 when the data pointer was not null */
  uint32_t crc32;        /* CRC-32 of the data sent, or of the answer written (0 for none) */
  int32_t result;
  char step[16];         /* step name, see above */
} FwhostTransaction;

/* Live reports: kind is "status", "progress" or "message"; text/text_length carry
   the status text or the message bytes (not NUL-terminated for messages), value
   the percent or the message kind. Called on the engine's thread, with no lock of
   the library held. */
typedef void (*FwhostCallback)(void* context, int32_t tid, const char* kind, int32_t value,
                               const char* text, int32_t text_length);

/* The time spent so far inside the functions the engine calls (all threads), in
   nanoseconds; never reset: callers take differences. */
FWHOST_API int64_t fwhost_busy_nanoseconds(void);
/* The CPU time (user and system) of the calling threads spent so far inside the
   functions the engine calls (all threads), in nanoseconds; never reset. */
FWHOST_API int64_t fwhost_busy_cpu_nanoseconds(void);
/* Forgets every device, record, configuration key, package, debug setting, the
   callback, the call journals and the call faults. */
FWHOST_API void fwhost_reset(void);
/* The package for Py_GetFirmwareBin outside debug mode (NULL: none). */
FWHOST_API int32_t fwhost_set_package(const char* path);
/* Fills a profile with the defaults: tid 0, FWHOST_FLASH_C000, download mode,
   status 0, instant, no faults. */
FWHOST_API void fwhost_profile_init(FwhostProfile* profile);
/* Attaches a device (replacing any device or record of that tid); answers its
   tid, or -FWHOST_E_ARGUMENT for a bad profile. */
FWHOST_API int32_t fwhost_attach(const FwhostProfile* profile);
/* Removes a device and its records; 0, or FWHOST_E_NO_DEVICE. */
FWHOST_API int32_t fwhost_detach(int32_t tid);
/* Profile for devices that StartupDbg attaches (NULL: the default profile; its
   tid is ignored). Answers 0, or FWHOST_E_ARGUMENT for a bad profile. */
FWHOST_API int32_t fwhost_set_debug_profile(const FwhostProfile* profile);
/* 1: StartupDbg finds no device and answers 0; 0: it attaches one. */
FWHOST_API void fwhost_set_debug_no_device(int32_t on);
/* The tids of devices and records, in ascending order; answers how many there are
   (copies at most `capacity`). */
FWHOST_API int32_t fwhost_tids(int32_t* tids, int32_t capacity);

/* 0 and *state filled, or FWHOST_E_NO_DEVICE. */
FWHOST_API int32_t fwhost_state(int32_t tid, FwhostState* state);
/* Copies `size` bytes of a region from `offset` into buf; answers the count copied
   (less at the end of a boot record), or -1 for no such device/region. */
FWHOST_API int64_t fwhost_read_storage(int32_t tid, int32_t region, uint64_t offset, uint8_t* buf,
                                       int64_t size);
/* Size of a region: MBR/BREC length last written, the payload's end (highest
   written offset + 1), the size of the program at address `offset` for RAM;
   -1 when never written, no such device or region. */
FWHOST_API int64_t fwhost_storage_size(int32_t tid, int32_t region, uint64_t offset);

FWHOST_API int32_t fwhost_transaction_count(int32_t tid);
/* 0 and *out filled, or -1. */
FWHOST_API int32_t fwhost_transaction(int32_t tid, int32_t index, FwhostTransaction* out);

FWHOST_API int32_t fwhost_event_count(int32_t tid);
/* Copies the event's kind (NUL-terminated, at most 15 characters) into kind[16],
   its value into *value, and up to text_size bytes of its text into text; answers
   the text's full length, or -1 when there is no such event. Any pointer may be
   NULL. */
FWHOST_API int32_t fwhost_event(int32_t tid, int32_t index, char* kind, int32_t* value, char* text,
                                int32_t text_size);

/* SetProductionCfg calls, in order: answers the count / the pair at index (each
   text NUL-terminated, cut to its buffer; -1 when there is no such pair). */
FWHOST_API int32_t fwhost_config_count(void);
FWHOST_API int32_t fwhost_config(int32_t index, char* key, int32_t key_size, char* value,
                                 int32_t value_size);

/* Stops a device (tid 0: every device): from then on its transactions, opens and
   switches answer FWHOST_E_STOPPED, and a data phase under way is cut short (that
   Py_Send answers FWHOST_E_STOPPED; what it stored stays). The host's stop button:
   the engine meets it at its next call and ends the run as for any failure.
   Answers how many devices were stopped, or -FWHOST_E_NO_DEVICE for an unknown tid. */
FWHOST_API int32_t fwhost_stop(int32_t tid);

/* Bytes a device has received: `received` counts the data of every accepted
   Py_Send so far (at the device's rate while a data phase runs); `length` and
   `done` describe the data phase under way (both 0 when none is). */
typedef struct FwhostTransfer {
  int64_t received;
  int32_t length;
  int32_t done;
} FwhostTransfer;
/* 0 and *out filled, or FWHOST_E_NO_DEVICE. Safe to call while the device transfers. */
FWHOST_API int32_t fwhost_transfer(int32_t tid, FwhostTransfer* out);
/* The profile a device was attached with: 0 and *out filled, or FWHOST_E_NO_DEVICE. */
FWHOST_API int32_t fwhost_profile(int32_t tid, FwhostProfile* out);

/* Arrivals: the fixture's ports and the devices plugged into them over a shift.
   fwhost_plan_port plans port `port` (from 1) afresh: `count` devices (0: no end)
   attached with `profile` (its tid ignored: each gets a new one), the first
   `delay_ms` from now, each next one `delay_ms` after the one before was
   unplugged; answers 0, or FWHOST_E_ARGUMENT for a bad port, profile, count or
   delay. fwhost_port_fault makes the port's device number `nth` (from 1) fail at
   `step` as a profile's fail_step does; 0, or FWHOST_E_ARGUMENT. */
FWHOST_API int32_t fwhost_plan_port(int32_t port, const FwhostProfile* profile, int32_t count, int32_t delay_ms);
FWHOST_API int32_t fwhost_port_fault(int32_t port, int32_t nth, const char* step);
/* Waits up to `timeout_ms` for the port's next device: answers its tid (> 0, the
   device attached), 0 when none arrived in time, -FWHOST_E_ENDED when every
   device of the port's plan has come and gone, -FWHOST_E_STOPPED after
   fwhost_end_arrivals, -FWHOST_E_ARGUMENT for an unplanned port. It blocks: call
   it without holding anything another thread needs. */
FWHOST_API int32_t fwhost_next_arrival(int32_t port, int32_t timeout_ms);
/* The operator takes the device out of the port: it is detached (its records go)
   and the next one's delay starts. 0, or FWHOST_E_NO_DEVICE when the port is
   empty or unplanned. */
FWHOST_API int32_t fwhost_unplug(int32_t port);
/* No more devices arrive on any port; waiting calls answer -FWHOST_E_STOPPED.
   fwhost_reset forgets the plans and this end. */
FWHOST_API void fwhost_end_arrivals(void);

/* Registers the live callback (NULL: none). */
FWHOST_API void fwhost_set_callback(FwhostCallback callback, void* context);

/* Call journal and call fault, per thread. fwhost_fail_call starts a journal of
   the engine-facing calls (host_interface.h) that the calling thread makes from
   then on, for any tid (Py_GetFirmwareBin has none), forgetting the thread's
   earlier journal; call number `nth` of it (from 1; 0: none) answers `result` and
   does nothing else: no device, record, event, transaction or package hand-over
   sees it, but it is journaled. The fault fires once. Threads that never called
   it keep no journal; fwhost_reset stops every journal.
   fwhost_call_count answers the length of the calling thread's journal;
   fwhost_call copies the name of its call `index` (0 = first, e.g. "Py_Send")
   NUL-terminated into name[name_size], cut to fit, and answers 0, or -1 when
   there is no such call. The engine runs a device on the thread that calls
   Production, so one test thread sees exactly the calls of its own runs. */
FWHOST_API void fwhost_fail_call(int32_t nth, int32_t result);
FWHOST_API int32_t fwhost_call_count(void);
FWHOST_API int32_t fwhost_call(int32_t index, char* name, int32_t name_size);

#ifdef __cplusplus
}
#endif

#endif
