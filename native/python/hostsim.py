"""The simulated host library (libfwhost.so) from Python tests, through ctypes.

    import hostsim
    sim = hostsim.HostSim()          # loads the library, forgets every earlier device
    sim.set_package(path)            # the package Py_GetFirmwareBin hands over
    dev = sim.attach(0x21, flash="nor", chip_id=0x1740EF)
    ... run the engine with product_dll=<build>/native/libfwhost.so, product_tid=0x21 ...
    dev.kinds()                      # ['open', 'status', 'progress', 'send', ...]
    dev.statuses(), dev.progress(), dev.messages(), dev.exit_code
    dev.mbr(), dev.brec(), dev.payload(offset, size), dev.ram(address)
    dev.transactions()               # Transaction records: step, subcode, addr, crc32 ...
    sim.fail_call(7, result=-1)      # this thread's 7th engine call from now answers -1, no effect
    sim.calls()                      # this thread's engine calls since: ['Py_GetFirmwareBin', ...]
    sim.plan_port(1, count=3, delay=0.5, rate=10**6)   # a fixture port: 3 devices, one at a time
    sim.port_fault(1, 2, "mbrec")    # the port's second device fails at mbrec
    kind, dev = sim.next_arrival(1, timeout=1.0)   # "device", "timeout", "done" or "ended"
    sim.unplug(1)                    # the operator takes it out; the next one comes 0.5 s later

The engine and the tests load the same file, so they share the devices. The
device's rules (what it accepts, in which order, its refusal codes) are in
native/host_library/host_control.h. Runs on Python 2.7 and 3.
"""
import collections
import ctypes
import struct
import sys
import zlib

import nativelibs
from nativelibs import text, to_bytes as _bytes

PY3 = sys.version_info[0] >= 3

# Flash types, named by the type the engine decides from the hardware scan.
FLASH_OTHER = 0
FLASH_C000 = 0xC000
FLASH_NOR = 0xD000
_FLASH_NAMES = {"other": FLASH_OTHER, "c000": FLASH_C000, "nor": FLASH_NOR}

# Refusal results (host_control.h).
E_NO_DEVICE = 1
E_NOT_OPEN = 2
E_MODE = 3
E_COMMAND = 4
E_LENGTH = 5
E_DIRECTION = 6
E_SEQUENCE = 7
E_ADDRESS = 8
E_SIZE = 9
E_ENDED = 10
E_FAULT = 11
E_EJECTED = 12
E_INTERNAL = 13
E_STOPPED = 14
E_MARKER = 20
E_PACKAGE = 21
E_ARGUMENT = 30
FWSC_BAD_DESCRIPTOR = 0xDE5C

REGION_MBR = 0
REGION_BREC = 1
REGION_PAYLOAD = 2
REGION_RAM = 3

PHASE_ROM = 0
PHASE_SERVER = 1
PHASE_ENDED = 2

# Command codes and addresses of the device wire format.
RW_PHY_AREA_DATA = 16
WRITE_LFI = 16
ACCESS_INTERNAL_RAM = 19
SWITCH_FW = 32
CALL_ENTRY = 33
GET_STATUS = 35
MBR_ADDRESS = 0x40000000
BREC_ADDRESS = 0x46000000
PAYLOAD_BASE = 0xC0000000
OVER_ADDRESS = 0xFF000000


class Profile(ctypes.Structure):
    _fields_ = [("tid", ctypes.c_int32), ("flash_type", ctypes.c_int32),
                ("chip_id", ctypes.c_uint32), ("word0", ctypes.c_uint32),
                ("fwsc_status", ctypes.c_int32), ("usb_disk", ctypes.c_int32),
                ("rate", ctypes.c_int32), ("fail_at", ctypes.c_int32),
                ("fail_result", ctypes.c_int32), ("fail_step", ctypes.c_char * 32),
                ("lean", ctypes.c_int32)]


class State(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int32) for name in (
        "attached", "opened", "ejected", "usb_disk", "phase", "transactions",
        "exited", "exit_code", "debug_ended", "debug")]


class _Transfer(ctypes.Structure):
    _fields_ = [("received", ctypes.c_int64), ("length", ctypes.c_int32), ("done", ctypes.c_int32)]


# received: data bytes accepted so far; length/done: the data phase under way (0, 0: none).
Transfer = collections.namedtuple("Transfer", "received length done")

# What the refusal results mean, in the words fwtool shows.
RESULT_NAMES = {
    E_NO_DEVICE: "no such device", E_NOT_OPEN: "device not open", E_MODE: "wrong mode",
    E_COMMAND: "bad command", E_LENGTH: "bad length", E_DIRECTION: "wrong direction",
    E_SEQUENCE: "out of sequence", E_ADDRESS: "bad address", E_SIZE: "bad size",
    E_ENDED: "session ended", E_FAULT: "injected fault", E_EJECTED: "ejected",
    E_INTERNAL: "host library failure", E_STOPPED: "stopped", E_MARKER: "bad handle", E_PACKAGE: "no package",
    E_ARGUMENT: "bad argument",
}


class _Transaction(ctypes.Structure):
    _fields_ = [("function", ctypes.c_int32), ("command", ctypes.c_uint8 * 16),
                ("length", ctypes.c_int32), ("has_data", ctypes.c_int32),
                ("crc32", ctypes.c_uint32), ("result", ctypes.c_int32),
                ("step", ctypes.c_char * 16)]


CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32,
                            ctypes.POINTER(ctypes.c_char), ctypes.c_int32)

# One logged transaction. `function` is "send" or "recv"; `command` the 16 bytes;
# `subcode`, `length_field`, `addr` decoded from them; `length` the call's length
# argument; `crc32` of the data sent or the answer received (0 for none).
Transaction = collections.namedtuple(
    "Transaction", "function command subcode length_field addr length has_data crc32 result step")
Event = collections.namedtuple("Event", "kind value text")



def crc32(data):
    """The checksum the transaction log keeps."""
    return zlib.crc32(bytes(data)) & 0xFFFFFFFF


def command(subcode, length=0, addr=0, p0=0, p1=0, p2=0, tail=0):
    """16 command bytes packed as the engine packs them (for driving the device directly)."""
    return struct.pack("<BBBBIII", subcode & 0xFF, p0 & 0xFF, p1 & 0xFF, p2 & 0xFF,
                       length & 0xFFFFFFFF, addr & 0xFFFFFFFF, tail & 0xFFFFFFFF)


_lib_cache = {}


def load(path=None):
    """The library, loaded once per path, with argument and result types set."""
    path = path or nativelibs.library_path("libfwhost.so")
    if path in _lib_cache:
        return _lib_cache[path]
    lib = ctypes.CDLL(path)
    i32, u8p, vp = ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p
    sigs = {
        "fwhost_reset": (None, []),
        "fwhost_busy_nanoseconds": (ctypes.c_int64, []),
        "fwhost_busy_cpu_nanoseconds": (ctypes.c_int64, []),
        "fwhost_set_package": (i32, [ctypes.c_char_p]),
        "fwhost_profile_init": (None, [ctypes.POINTER(Profile)]),
        "fwhost_attach": (i32, [ctypes.POINTER(Profile)]),
        "fwhost_detach": (i32, [i32]),
        "fwhost_set_debug_profile": (i32, [ctypes.POINTER(Profile)]),
        "fwhost_set_debug_no_device": (None, [i32]),
        "fwhost_tids": (i32, [ctypes.POINTER(i32), i32]),
        "fwhost_state": (i32, [i32, ctypes.POINTER(State)]),
        "fwhost_read_storage": (ctypes.c_int64, [i32, i32, ctypes.c_uint64, vp, ctypes.c_int64]),
        "fwhost_storage_size": (ctypes.c_int64, [i32, i32, ctypes.c_uint64]),
        "fwhost_transaction_count": (i32, [i32]),
        "fwhost_transaction": (i32, [i32, i32, ctypes.POINTER(_Transaction)]),
        "fwhost_event_count": (i32, [i32]),
        "fwhost_event": (i32, [i32, i32, vp, ctypes.POINTER(i32), vp, i32]),
        "fwhost_config_count": (i32, []),
        "fwhost_config": (i32, [i32, vp, i32, vp, i32]),
        "fwhost_set_callback": (None, [CALLBACK, vp]),
        "fwhost_call_count": (i32, []),
        "fwhost_call": (i32, [i32, vp, i32]),
        "fwhost_fail_call": (None, [i32, i32]),
        "fwhost_stop": (i32, [i32]),
        "fwhost_transfer": (i32, [i32, ctypes.POINTER(_Transfer)]),
        "fwhost_profile": (i32, [i32, ctypes.POINTER(Profile)]),
        "fwhost_plan_port": (i32, [i32, ctypes.POINTER(Profile), i32, i32]),
        "fwhost_port_fault": (i32, [i32, i32, ctypes.c_char_p]),
        "fwhost_next_arrival": (i32, [i32, i32]),
        "fwhost_unplug": (i32, [i32]),
        "fwhost_end_arrivals": (None, []),
        # The engine-facing functions, for driving a device directly.
        "Py_Send": (i32, [i32, vp, vp, i32]),
        "Py_Recv": (i32, [i32, vp, vp, i32]),
        "Py_ShowMessage": (i32, [i32, i32, ctypes.c_char_p, i32]),
        "Py_UpdateStatus": (i32, [i32, ctypes.c_char_p]),
        "Py_UpdateProgress": (i32, [i32, i32]),
        "Py_GetFirmwareBin": (i32, [vp, vp]),
        "Py_PyThreadExit": (i32, [i32, i32]),
        "StartupDbg": (i32, [ctypes.c_char_p]),
        "TerminateDbg": (i32, [i32]),
        "SetProductionCfg": (i32, [ctypes.c_char_p, ctypes.c_char_p]),
        "Py_OpenDevice": (i32, [i32]),
        "Py_CloseDevice": (i32, [i32]),
        "Py_EjectDevice": (i32, [i32]),
        "Py_DetachDevice": (i32, [i32]),
        "Py_SwitchToTrov": (i32, [i32, i32, i32]),
    }
    for name, (restype, argtypes) in sigs.items():
        f = getattr(lib, name)
        f.restype = restype
        f.argtypes = argtypes
    _lib_cache[path] = lib
    return lib


def _address(buf):
    """Address of a ctypes object or bytearray, 0 for None, an int as it is."""
    if buf is None:
        return None
    if _is_int(buf):
        return buf
    if isinstance(buf, bytearray):
        return ctypes.addressof((ctypes.c_char * len(buf)).from_buffer(buf))
    return ctypes.addressof(buf)


def _is_int(value):
    return isinstance(value, int) or (not PY3 and isinstance(value, long))  # noqa: F821 (Python 2)


def _size(data):
    """Byte size of a data block as send/recv take it (0 for None or an address)."""
    if data is None or _is_int(data):
        return 0
    if isinstance(data, (bytes, bytearray)):
        return len(data)
    return ctypes.sizeof(data)


def _command(cmd):
    return None if cmd is None else ctypes.create_string_buffer(bytes(cmd), 16)


def make_profile(tid=0, flash="c000", chip_id=0, word0=0, fwsc_status=0, usb_disk=False, rate=0,
                 fail_at=0, fail_step=None, fail_result=0, lean=False, lib=None):
    """A Profile. `flash` is "c000", "nor", "other" or a FLASH_* number; "other"
    without `word0` answers the identifier word 1. A `lean` device keeps and
    checksums nothing of the payload it is sent: only where it went (its extent
    is storage_size of the payload region)."""
    p = Profile()
    (lib or load()).fwhost_profile_init(ctypes.byref(p))
    p.tid = tid
    p.flash_type = _FLASH_NAMES[flash] if flash in _FLASH_NAMES else flash
    p.chip_id = chip_id & 0xFFFFFFFF
    p.word0 = word0 if word0 or p.flash_type != FLASH_OTHER else 1
    p.fwsc_status = fwsc_status
    p.usb_disk = 1 if usb_disk else 0
    p.rate = rate
    p.fail_at = fail_at
    p.fail_step = _bytes(fail_step or "")
    p.fail_result = fail_result
    p.lean = 1 if lean else 0
    return p


class HostSim(object):
    """The library's process-wide state: devices, package, debug mode, keys, callback."""

    def __init__(self, path=None, reset=True):
        self.lib = load(path)
        self._callback = None
        self._retired = None
        if reset:
            self.reset()

    def reset(self):
        self.lib.fwhost_reset()
        self._retired, self._callback = self._callback, None

    def set_package(self, path):
        self.lib.fwhost_set_package(_bytes(path))

    def attach(self, tid=0, **profile):
        """Attaches a device (keywords of make_profile) and answers its Device."""
        p = make_profile(tid, lib=self.lib, **profile)
        got = self.lib.fwhost_attach(ctypes.byref(p))
        if got <= 0:
            raise ValueError("profile refused (%d)" % got)
        return Device(self, got)

    def device(self, tid):
        return Device(self, tid)

    def detach(self, tid):
        return self.lib.fwhost_detach(tid)

    def tids(self):
        n = self.lib.fwhost_tids(None, 0)
        arr = (ctypes.c_int32 * max(n, 1))()
        n = self.lib.fwhost_tids(arr, n)
        return list(arr[:n])

    def stop(self, tid=0):
        """Stops a device (0: every one): its next transaction fails with E_STOPPED.
        Answers how many were stopped."""
        return self.lib.fwhost_stop(tid)

    def debug_profile(self, **profile):
        """The profile of devices StartupDbg attaches (no keywords: the default)."""
        if profile:
            p = make_profile(lib=self.lib, **profile)
            return self.lib.fwhost_set_debug_profile(ctypes.byref(p))
        return self.lib.fwhost_set_debug_profile(None)

    def debug_no_device(self, on=True):
        self.lib.fwhost_set_debug_no_device(1 if on else 0)

    def config(self):
        """The SetProductionCfg calls, as (key, value) pairs in order."""
        pairs = []
        for i in range(self.lib.fwhost_config_count()):
            key = ctypes.create_string_buffer(4096)
            value = ctypes.create_string_buffer(4096)
            if self.lib.fwhost_config(i, key, 4096, value, 4096) == 0:
                pairs.append((text(key.value), text(value.value)))
        return pairs

    def on_report(self, function):
        """Calls function(tid, kind, value, text) for each status, progress and
        message as it happens (None: stop)."""
        # A worker may have taken the callback just before it is replaced and still
        # be calling it: the one replaced stays alive until the next replacement.
        self._retired = self._callback
        if function is None:
            self.lib.fwhost_set_callback(CALLBACK(), None)
            self._callback = None
            return

        def trampoline(context, tid, kind, value, data, length):
            function(tid, text(kind), value, text(ctypes.string_at(data, length)))

        self._callback = CALLBACK(trampoline)
        self.lib.fwhost_set_callback(self._callback, None)

    def calls(self):
        """The names of the engine's calls on this thread since its last
        fail_call, in order ("Py_GetFirmwareBin", "Py_OpenDevice", ...)."""
        out = []
        name = ctypes.create_string_buffer(32)
        for i in range(self.lib.fwhost_call_count()):
            if self.lib.fwhost_call(i, name, 32) == 0:
                out.append(text(name.value))
        return out

    def fail_call(self, nth=0, result=E_FAULT):
        """Starts this thread's call journal afresh; its call number `nth` (from 1;
        0: none) answers `result` and does nothing else."""
        self.lib.fwhost_fail_call(nth, result)

    def plan_port(self, port, count=0, delay=0.0, **profile):
        """Plans fixture port `port` (from 1): `count` devices (0: no end) of the
        profile (keywords of make_profile), one at a time, each plugged in `delay`
        seconds after the one before was unplugged (the first: after now)."""
        p = make_profile(0, lib=self.lib, **profile)
        got = self.lib.fwhost_plan_port(port, ctypes.byref(p), count, int(round(delay * 1000)))
        if got != 0:
            raise ValueError("port plan refused (%d)" % got)

    def port_fault(self, port, nth, step):
        """The port's device number `nth` (from 1) fails at `step`."""
        got = self.lib.fwhost_port_fault(port, nth, _bytes(step))
        if got != 0:
            raise ValueError("port fault refused (%d)" % got)

    def next_arrival(self, port, timeout):
        """Waits up to `timeout` seconds for the port's next device (the interpreter
        lock is let go meanwhile): ("device", Device), ("timeout", None), ("done",
        None) when every planned device has come and gone, ("ended", None) after
        end_arrivals."""
        got = self.lib.fwhost_next_arrival(port, int(round(timeout * 1000)))
        if got > 0:
            return "device", Device(self, got)
        if got == 0:
            return "timeout", None
        if got == -E_ENDED:
            return "done", None
        if got == -E_STOPPED:
            return "ended", None
        raise ValueError("no such port %d (%d)" % (port, got))

    def unplug(self, port):
        """Takes the device out of the port (it is detached); False when empty."""
        return self.lib.fwhost_unplug(port) == 0

    def end_arrivals(self):
        """No more devices arrive on any port; waiters answer ("ended", None)."""
        self.lib.fwhost_end_arrivals()

    def firmware_bin(self, buffer, handle):
        """Py_GetFirmwareBin on two ctypes buffers or bytearrays."""
        return self.lib.Py_GetFirmwareBin(_address(buffer), _address(handle))


class Device(object):
    """One device (or record) of the library, read back by its tid."""

    def __init__(self, sim, tid):
        self.sim = sim
        self.lib = sim.lib
        self.tid = tid

    # --- driving the device directly, as the engine does ---
    def send(self, cmd, data=None, length=None):
        """Py_Send with 16 command bytes (None: a null pointer) and a data block
        (bytes, bytearray, a ctypes object, an address or None); `length` defaults
        to the data's size."""
        if isinstance(data, bytes):
            data = ctypes.create_string_buffer(data, len(data))
        if length is None:
            length = _size(data)
        return self.lib.Py_Send(self.tid, _command(cmd), _address(data), length)

    def recv(self, cmd, dest, length=None):
        """Py_Recv into a ctypes object or bytearray (None for a null pointer)."""
        if length is None:
            length = _size(dest)
        return self.lib.Py_Recv(self.tid, _command(cmd), _address(dest), length)

    def open(self):
        return self.lib.Py_OpenDevice(self.tid)

    def close(self):
        return self.lib.Py_CloseDevice(self.tid)

    def eject(self):
        return self.lib.Py_EjectDevice(self.tid)

    def switch_to_trov(self, timeout_ms=30000, flags=0):
        return self.lib.Py_SwitchToTrov(self.tid, timeout_ms, flags)

    # --- reading back ---
    def state(self):
        s = State()
        if self.lib.fwhost_state(self.tid, ctypes.byref(s)) != 0:
            return None
        return s

    def transfer(self):
        """Transfer(received, length, done): the bytes the device has received."""
        t = _Transfer()
        if self.lib.fwhost_transfer(self.tid, ctypes.byref(t)) != 0:
            return None
        return Transfer(t.received, t.length, t.done)

    def profile(self):
        """The Profile the device was attached with, or None."""
        p = Profile()
        if self.lib.fwhost_profile(self.tid, ctypes.byref(p)) != 0:
            return None
        return p

    @property
    def exit_code(self):
        """The code of Py_PyThreadExit, or None when none came."""
        s = self.state()
        return s.exit_code if s is not None and s.exited else None

    def events(self):
        out = []
        kind = ctypes.create_string_buffer(16)
        value = ctypes.c_int32()
        for i in range(self.lib.fwhost_event_count(self.tid)):
            n = self.lib.fwhost_event(self.tid, i, kind, ctypes.byref(value), None, 0)
            if n < 0:
                break
            buf = ctypes.create_string_buffer(max(n, 1))
            self.lib.fwhost_event(self.tid, i, None, None, buf, n)
            out.append(Event(text(kind.value), value.value, text(buf.raw[:n])))
        return out

    def kinds(self, *only):
        """The kinds of the events in order (only those named, when any are)."""
        return [e.kind for e in self.events() if not only or e.kind in only]

    def messages(self):
        """(kind, text) of each Py_ShowMessage, in order."""
        return [(e.value, e.text) for e in self.events() if e.kind == "message"]

    def statuses(self):
        return [e.text for e in self.events() if e.kind == "status"]

    def progress(self):
        return [e.value for e in self.events() if e.kind == "progress"]

    def transactions(self):
        out = []
        t = _Transaction()
        for i in range(self.lib.fwhost_transaction_count(self.tid)):
            if self.lib.fwhost_transaction(self.tid, i, ctypes.byref(t)) != 0:
                break
            cmd = bytes(bytearray(t.command))
            subcode, length_field, addr = struct.unpack("<B3xII4x", cmd)
            out.append(Transaction("recv" if t.function else "send", cmd, subcode, length_field, addr,
                                   t.length, bool(t.has_data), t.crc32, t.result, text(t.step)))
        return out

    def steps(self):
        """The step names of the transactions, in order."""
        return [t.step for t in self.transactions()]

    def size(self, region, offset=0):
        """Region size (see fwhost_storage_size), None when never written."""
        n = self.lib.fwhost_storage_size(self.tid, region, offset)
        return None if n < 0 else n

    def read(self, region, offset=0, size=None):
        if size is None:
            size = self.size(region, offset)
            if size is None:
                return None
            if region == REGION_PAYLOAD:
                size -= offset
        buf = ctypes.create_string_buffer(max(size, 1))
        n = self.lib.fwhost_read_storage(self.tid, region, offset, buf, size)
        return None if n < 0 else buf.raw[:n]

    def mbr(self):
        return self.read(REGION_MBR)

    def brec(self):
        return self.read(REGION_BREC)

    def payload(self, offset=0, size=None):
        """Payload bytes from a byte offset (to the end of what was written)."""
        return self.read(REGION_PAYLOAD, offset, size)

    def ram(self, address):
        """The program image placed at a load address, or None."""
        return self.read(REGION_RAM, address)
