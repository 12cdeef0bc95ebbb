"""A run of the device protocol driven by hand through ctypes, as the engine's
stages send it: server, hardware scan, firmware scan, boot records, payload, end."""
import ctypes
import struct

import hostsim
from hostsim import command

SERVER_AT = 0x1000
HWSC_AT = 0x2000
FWSC_AT = 0x3000
PAYLOAD_OFFSET = 4096

SERVER = bytes(bytearray(range(256))) * 3
HWSC_PROGRAM = b"\x5a" * 700
MBR = bytes(bytearray((i * 7) & 0xFF for i in range(512)))
BREC = b"BREC" * 300
PAYLOAD = bytes(bytearray((i * 13 + 5) & 0xFF for i in range(5000)))


class HwScan(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("type", ctypes.c_uint8 * 2), ("flag", ctypes.c_uint8 * 14),
                ("flash_id", ctypes.c_uint32 * 2), ("address", ctypes.c_uint32),
                ("resevred", ctypes.c_uint8 * 128)]


class FwScan(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("type", ctypes.c_uint8 * 2), ("vid", ctypes.c_uint16), ("pid", ctypes.c_uint16),
                ("flag", ctypes.c_uint8 * 14), ("logic_cap", ctypes.c_uint32),
                ("status", ctypes.c_uint16), ("logic_block", ctypes.c_uint16),
                ("lfi_cap", ctypes.c_uint32), ("vm_cap", ctypes.c_uint32),
                ("resevred", ctypes.c_uint8 * 476)]


def fwsc_image(chip_bytes=None, capacity=0x800000):
    """A 1024-byte firmware-scan program; with `chip_bytes` (four identifier bytes)
    patched as the engine does for a NOR flash."""
    image = bytearray(b"\xa5" * 1024)
    if chip_bytes is not None:
        entry = bytearray(128)
        entry[0:4] = bytearray(chip_bytes)
        entry[4:8] = struct.pack("<I", capacity)
        entry[112:120] = b"TESTCHIP"
        image[128:256] = entry
        image[12:16] = struct.pack("<I", capacity)
    return bytes(image)


class Run(object):
    """Sends the sequence step by step, as the engine would, stopping at the first
    non-zero result. `results` holds each step's result, `hwsc`/`fwsc` the records."""

    def __init__(self, device, fwsc=None, payload_offset=PAYLOAD_OFFSET):
        self.device = device
        self.fwsc_program = fwsc if fwsc is not None else fwsc_image()
        self.payload_offset = payload_offset
        self.hwsc = HwScan()
        self.fwsc = FwScan()
        self.results = []

    def steps(self):
        d = self.device
        return [
            ("trovs", lambda: d.send(command(19, len(SERVER), SERVER_AT), SERVER)),
            ("switch", lambda: d.send(command(32, 0, SERVER_AT))),
            ("hwsc", lambda: d.send(command(19, len(HWSC_PROGRAM), HWSC_AT), HWSC_PROGRAM)),
            ("call_hwsc", lambda: d.send(command(33, 0, HWSC_AT))),
            ("get_hwsc", lambda: d.recv(command(35, 156, 0), self.hwsc)),
            ("fwsc", lambda: d.send(command(19, len(self.fwsc_program), FWSC_AT), self.fwsc_program)),
            ("call_fwsc", lambda: d.send(command(33, 0, FWSC_AT + 512))),
            ("get_fwsc", lambda: d.recv(command(35, 512, 0), self.fwsc)),
            ("mbrec", lambda: d.send(command(16, 512, 0x40000000), MBR)),
            ("brec", lambda: d.send(command(16, len(BREC), 0x46000000), BREC)),
            ("wfile", lambda: d.send(command(16, len(PAYLOAD), 0xC0000000 + self.payload_offset), PAYLOAD)),
            ("over", lambda: d.send(command(16, 512, 0xFF000000), b"\0" * 512)),
        ]

    def go(self, open_first=True):
        if open_first:
            self.device.open()
        for name, step in self.steps():
            ret = step()
            self.results.append(ret)
            if ret != 0:
                break
            if name == "get_fwsc" and self.fwsc.status != 0:
                break
        return self


STEP_NAMES = [name for name, _ in Run(None).steps()]
