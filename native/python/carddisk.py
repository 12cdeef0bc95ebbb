"""The disk library (libfwdisk.so) from Python, through ctypes.

    import carddisk
    disk = carddisk.CardDisk()          # loads the library and resets it
    image = disk.image(path, sectors)    # a sparse image file, chosen as the card
    disk.set_package(path)               # the package Py_GetFirmwareBin hands over
    ... run Tolvane with maker=<build>/native/libfwdisk.so ...
    disk.statuses()                      # [("Opening disk", None), ("Check Disk", 10), ...]
    disk.errors(), disk.messages(), disk.writes(), disk.kinds(), disk.exit_code()
    disk.fail_write(first=12288, written=0)   # the write at sector 12288 writes nothing
    disk.calls()                         # every call of the maker: ['Py_GetFirmwareBin', ...]
    disk.fail_call(5, 0)                 # the 5th of them answers 0 (a read/write: 0 sectors)
    disk.fail_sync(errno.EIO)            # the next close finds its flush failing
    disk.set_write_delay(200)            # every write waits 0.2 s, a slow card
    disk.stop()                          # Ctrl-C: later reads and writes transfer nothing

The card maker and the tests load the same file, so they share its state. The
control functions are documented in native/disk_library/disk_control.h. Runs on
Python 2.7 and 3; usable by a command-line host as well.
"""
import collections
import ctypes
import os
import sys

import nativelibs
from nativelibs import text as _text, to_bytes as _bytes

PY3 = sys.version_info[0] >= 3
SECTOR = 512

# Message kinds (the first argument of Py_ShowMessage).
MSG_MSGBOX, MSG_LOG, MSG_STATUS, MSG_ERROR, MSG_PROGRESS = range(5)

# Event kinds of the journal.
EVENT_NAMES = {1: "message", 2: "progress", 3: "note", 4: "open", 5: "close", 6: "read",
               7: "write", 8: "firmware", 9: "startup", 10: "terminate", 11: "exit", 12: "fault"}

# The card maker's function behind each journaled kind.
CALL_NAMES = {1: "Py_ShowMessage", 2: "Py_ShowMessage", 4: "Py_OpenDisk", 5: "Py_CloseDisk",
              6: "Py_DiskRead", 7: "Py_DiskWrite", 8: "Py_GetFirmwareBin", 9: "StartupDbg",
              10: "TerminateDbg", 11: "Py_PyThreadExit"}
_KINDS = dict((name, kind) for kind, name in EVENT_NAMES.items())


class _Event(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int32), ("a", ctypes.c_int32), ("b", ctypes.c_int32),
                ("c", ctypes.c_int32), ("text", ctypes.c_char_p), ("length", ctypes.c_int32)]


CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(_Event))

# One journal entry: `kind` a name of EVENT_NAMES; a, b, c as disk_control.h says
# for that kind; `text` a native str.
Event = collections.namedtuple("Event", "kind a b c text")



def _event(e):
    raw = ctypes.string_at(e.text, e.length) if e.text else b""
    return Event(EVENT_NAMES.get(e.kind, str(e.kind)), e.a, e.b, e.c, _text(raw))


class CardDisk(object):
    """The disk library's state, seen from the host side."""

    def __init__(self, path=None, reset=True):
        self.lib = ctypes.CDLL(path or nativelibs.library_path("libfwdisk.so"))
        L = self.lib
        for name in ("fwdisk_set_target", "fwdisk_set_package"):
            getattr(L, name).argtypes = [ctypes.c_char_p]
            getattr(L, name).restype = None
        L.fwdisk_add_debug_target.argtypes = [ctypes.c_char_p]
        L.fwdisk_get_event.argtypes = [ctypes.c_int32, ctypes.POINTER(_Event)]
        L.fwdisk_set_callback.argtypes = [CALLBACK, ctypes.c_void_p]
        L.fwdisk_set_callback.restype = None
        L.fwdisk_fail_write.argtypes = [ctypes.c_int32] * 3
        L.fwdisk_fail_write.restype = None
        L.fwdisk_fail_call.argtypes = [ctypes.c_int32, ctypes.c_int32]
        L.fwdisk_fail_call.restype = None
        for name in ("fwdisk_set_transfer_limit", "fwdisk_fail_sync", "fwdisk_set_write_delay"):
            getattr(L, name).argtypes = [ctypes.c_int32]
            getattr(L, name).restype = None
        L.fwdisk_reset.restype = None
        L.fwdisk_stop.restype = None
        L.Py_DiskRead.argtypes = [ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p]
        L.Py_DiskWrite.argtypes = [ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p]
        self._callback = None
        if reset:
            self.reset()

    # --- choosing what the maker's calls act on ---
    def reset(self):
        """Forgets journal, faults, debug targets and exit code (see disk_control.h)."""
        self.lib.fwdisk_reset()

    def set_target(self, path):
        self.lib.fwdisk_set_target(_bytes(path))

    def set_package(self, path):
        self.lib.fwdisk_set_package(_bytes(path))

    def add_debug_target(self, path):
        """Answers the target's number for StartupDbg."""
        return self.lib.fwdisk_add_debug_target(_bytes(path))

    def image(self, path, sectors, choose=True):
        """Makes `path` a sparse image of `sectors` zero sectors; the card unless choose is false."""
        with open(path, "wb") as f:
            f.truncate(sectors * SECTOR)
        if choose:
            self.set_target(path)
        return path

    def on_event(self, fn):
        """Calls fn(Event) for every event as it happens; None stops it."""
        if fn is None:
            self._callback = None
            self.lib.fwdisk_set_callback(CALLBACK(), None)
            return
        self._callback = CALLBACK(lambda ctx, e: fn(_event(e.contents)))
        self.lib.fwdisk_set_callback(self._callback, None)

    # --- faults ---
    def fail_write(self, nth=0, first=-1, written=0):
        """The nth write (nth > 0) and/or the write at sector `first` writes `written` sectors."""
        self.lib.fwdisk_fail_write(nth, first, written)

    def fail_call(self, nth, result):
        """Call number `nth` of the card maker (from 1, since the reset) answers
        `result`; a read or write transfers at most that many sectors (see
        disk_control.h). 0 clears the fault."""
        self.lib.fwdisk_fail_call(nth, result)

    def fail_sync(self, error):
        """The next close of an open card finds its flush failing with errno
        `error` (0 clears it)."""
        self.lib.fwdisk_fail_sync(error)

    def stop(self):
        """Every later read and write transfers nothing (Ctrl-C): the card maker
        ends at its next transfer."""
        self.lib.fwdisk_stop()

    def set_write_delay(self, milliseconds):
        """Every write first waits `milliseconds` (0: none)."""
        self.lib.fwdisk_set_write_delay(milliseconds)

    def calls(self):
        """The function of each card maker call since the reset, in order, a
        failed one included ("Py_GetFirmwareBin", "Py_ShowMessage", ...)."""
        out = []
        for e in self.events():
            if e.kind == "fault":
                out.append(CALL_NAMES[e.a])
            elif _KINDS.get(e.kind) in CALL_NAMES:
                out.append(CALL_NAMES[_KINDS[e.kind]])
        return out

    def set_transfer_limit(self, nbytes):
        self.lib.fwdisk_set_transfer_limit(nbytes)

    # --- reading back ---
    def events(self):
        out = []
        e = _Event()
        for i in range(self.lib.fwdisk_event_count()):
            if self.lib.fwdisk_get_event(i, ctypes.byref(e)):
                out.append(_event(e))
        return out

    def kinds(self):
        return [e.kind for e in self.events()]

    def messages(self):
        """(kind, text) of every text message, and ("progress", percent) in between."""
        out = []
        for e in self.events():
            if e.kind == "message":
                out.append((e.a, e.text))
            elif e.kind == "progress":
                out.append((MSG_PROGRESS, e.a))
        return out

    def statuses(self):
        """Each status text with the progress that directly follows it (or None),
        and a progress without a status before it as (None, percent)."""
        out = []
        for kind, value in self.messages():
            if kind == MSG_STATUS:
                out.append([value, None])
            elif kind == MSG_PROGRESS:
                if out and out[-1][1] is None:
                    out[-1][1] = value
                else:
                    out.append([None, value])
        return [tuple(s) for s in out]

    def errors(self):
        return [text for kind, text in self.messages() if kind == MSG_ERROR]

    def notes(self):
        return [e.text for e in self.events() if e.kind == "note"]

    def reads(self):
        """(first, count, sectors read) of every Py_DiskRead."""
        return [(e.a, e.b, e.c) for e in self.events() if e.kind == "read"]

    def writes(self):
        """(first, count, sectors written) of every Py_DiskWrite."""
        return [(e.a, e.b, e.c) for e in self.events() if e.kind == "write"]

    def exit_code(self):
        return self.lib.fwdisk_exit_code()

    def exit_count(self):
        return self.lib.fwdisk_exit_count()

    # --- the card functions themselves, as a host or a test calls them ---
    def open_disk(self):
        return self.lib.Py_OpenDisk()

    def close_disk(self):
        return self.lib.Py_CloseDisk()

    def read(self, first, count):
        buf = ctypes.create_string_buffer(count * SECTOR)
        n = self.lib.Py_DiskRead(first, count, buf)
        return buf.raw[:n * SECTOR]

    def write(self, first, data):
        data = bytes(data)
        buf = ctypes.create_string_buffer(data, len(data))
        return self.lib.Py_DiskWrite(first, len(data) // SECTOR, buf)


def read_sectors(path, first, count):
    """`count` sectors of an image file from sector `first`."""
    with open(path, "rb") as f:
        f.seek(first * SECTOR)
        return f.read(count * SECTOR)


def image_size(path):
    return os.path.getsize(path)
