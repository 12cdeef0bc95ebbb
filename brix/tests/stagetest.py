"""A package and a prepared operation object for the stage tests: the package is
made on the fly from tables that a test may change, handed over by the simulated
host library, and the device is open in its download mode."""
import ctypes
import os
import struct
import tempfile

import enginetest
from brixtest import OperationTest

import brix

TROVS_ADDRESS = 0x1000
HWSC_ADDRESS = 0x8000
FWSC_ADDRESS = {0: 0x20000, 0xC000: 0x30000, 0xD000: 0x40000}
CHIP_ID = 0x00164017      # the NOR device's identifier word
NOR_CAPACITY = 8 * 1024 * 1024


def pattern(size, seed):
    return bytes(bytearray((i * 7 + seed) & 0xFF for i in range(size)))


def nor_entry(chipid, capacity, name):
    entry = bytearray(128)
    entry[0:4] = bytearray(chipid)
    entry[4:8] = struct.pack("<I", capacity)
    entry[28] = 1
    entry[112:112 + len(name)] = name.encode("ascii")
    return bytes(entry)


NOR_TABLE = (nor_entry([0x17, 0x40, 0x17, 0x00], 1 << 20, "reversed") +   # not the device: bytes reversed
             nor_entry([0x17, 0x40, 0xFF, 0xFF], NOR_CAPACITY, "match") +  # wildcards: the device's entry
             nor_entry([0x17, 0x40, 0x16, 0x00], 1 << 22, "exact") +       # would match, but comes later
             nor_entry([0xFF, 0xFF, 0xFF, 0xFF], 1 << 21, "default"))

FILES = {
    "trovs.bin": pattern(700, 1),
    "hwsc.bin": pattern(900, 2),
    "fwsc_0.bin": pattern(1500, 3),
    "fwsc_c000.bin": pattern(1600, 4),
    "fwsc_nor.bin": pattern(1700, 5),
    "nor_id.bin": NOR_TABLE,
    "mbr_0.bin": pattern(512, 6),
    "mbr_c000.bin": pattern(512, 7),
    "mbr_nor.bin": pattern(1024, 8),
    "brec.bin": pattern(3000, 9),
    "payload.bin": pattern(5000, 10),
}

TABLES = {
    "TROVS": "CREATE TABLE TROVS(file TEXT, addr);\nINSERT INTO TROVS VALUES ('trovs.bin', 4096);",
    "HWSC": "CREATE TABLE HWSC(file TEXT, addr);\nINSERT INTO HWSC VALUES ('hwsc.bin', 32768);",
    "NAND_ID": "CREATE TABLE NAND_ID(file TEXT);\nINSERT INTO NAND_ID VALUES ('nor_id.bin');",
    "FWSC": "CREATE TABLE FWSC(file TEXT, addr, note TEXT, type INTEGER);\n"
            "INSERT INTO FWSC VALUES ('fwsc_0.bin', 131072, '', 0);\n"
            "INSERT INTO FWSC VALUES ('fwsc_c000.bin', 196608, '', 49152);\n"
            "INSERT INTO FWSC VALUES ('fwsc_nor.bin', 262144, '', 53248);",
    "MBREC": "CREATE TABLE MBREC(file TEXT, a, b, type INTEGER);\n"
             "INSERT INTO MBREC VALUES ('mbr_0.bin', 0, '', 0);\n"
             "INSERT INTO MBREC VALUES ('mbr_c000.bin', 0, '', 49152);\n"
             "INSERT INTO MBREC VALUES ('mbr_nor.bin', 0, '', 53248);",
    "BREC": "CREATE TABLE BREC(file TEXT, a, b, type INTEGER);\nINSERT INTO BREC VALUES ('brec.bin', 0, '', 0);",
    "WFILE": "CREATE TABLE WFILE(file TEXT, offset);\nINSERT INTO WFILE VALUES ('payload.bin', 4096);",
    "CHIPID": "CREATE TABLE CHIPID(id);\nINSERT INTO CHIPID VALUES (305419896);",
}

STAGES = ["TROVS", "HWSC", "FWSC", "MBREC", "BREC", "WRITE_FILE", "OVER"]


def run(op, stages=STAGES, upgrade=False):
    for name in stages:
        method = getattr(op, name)
        method(upgrade) if name == "FWSC" else method()


class StageTest(OperationTest):
    def setUp(self):
        OperationTest.setUp(self)
        self.folder = tempfile.mkdtemp(prefix="brix_")

    def tearDown(self):
        import shutil
        shutil.rmtree(self.folder, ignore_errors=True)
        OperationTest.tearDown(self)

    def package(self, tables=None, files=None, name="p.fw"):
        all_tables = dict(TABLES)
        all_tables.update(tables or {})
        all_files = dict(FILES)
        all_files.update(files or {})
        sql = "\n".join([enginetest.file_table_sql(all_files)] + [t for t in all_tables.values() if t])
        return enginetest.build_package(os.path.join(self.folder, name), sql, all_files)

    def prepare(self, tid=0x41, tables=None, files=None, **profile):
        """(op, device): the package set, the device attached and opened, the
        object prepared through InitProduction, the trace so far forgotten."""
        self.sim.set_package(self.package(tables, files, "p%x.fw" % tid))
        dev = self.sim.attach(tid, **profile)
        op = brix.BaseFirmwareOP(tid, "")
        self.assertEqual(op.InitProduction(enginetest.SCRIPT_LIBRARY, enginetest.HOST_LIBRARY), 0)
        self.assertEqual(dev.open(), 0)
        del self.capture.lines[:]
        return op, dev

    def stage_trace(self):
        return [line for line in self.trace() if line.strip()]


def command(subcode, length, addr):
    return struct.pack("<BBBBIII", subcode, 0, 0, 0, length & 0xFFFFFFFF, addr & 0xFFFFFFFF, 0)


def raw(rec):
    return ctypes.string_at(ctypes.addressof(rec), ctypes.sizeof(rec))
