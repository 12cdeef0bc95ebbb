"""The sample package as the build makes it, and what our script library exports."""
import os
import struct
import subprocess
import unittest

import enginetest
import Halvick
from halvick_fixtures import PackageCase, byte_array

SCRIPT_LIBRARY_FUNCTIONS = ["Py_AddFileToFW", "Py_CloseFirmware", "Py_GetTempPath", "Py_MemCmp",
                            "Py_OpenFirmware", "Py_ReadFileInFW"]


class SamplePackageTest(PackageCase):

    def setUp(self):
        PackageCase.setUp(self)
        self.fs = self.loaded(enginetest.SAMPLE_PACKAGE)

    def read(self, name):
        buf = byte_array(Halvick.CN_PAKET_SIZE)
        n = self.fs.FileRead(name, 0, 512, buf)
        return bytes(bytearray(buf[:n]))

    def test_file_table_lists_every_member_at_its_length(self):
        for _, name, length, _ in self.fs.QueryAll("FileTable"):
            self.assertEqual(len(self.read(name)), length, name)
            self.assertEqual(self.fs.FileSize(name), length)
        for keyword in ("TROVS", "HWSC", "NAND_ID", "FWSC", "MBREC", "BREC", "WFILE"):
            for row in self.fs.QueryAll(keyword):
                self.assertGreater(self.fs.FileSize(row[0]), 0, (keyword, row[0]))

    def test_tables_fit_the_stages(self):
        fs = self.fs
        for keyword in ("TROVS", "HWSC", "NAND_ID", "BREC", "WFILE", "CHIPID"):
            self.assertEqual(fs.Count(keyword), 1, keyword)
        for flash_type in (0, 49152, 53248):
            (fwsc,) = fs.ParamParam("FWSC", flash_type, 3)
            self.assertGreater(len(self.read(fwsc[0])), 512)
            (mbrec,) = fs.ParamParam("MBREC", flash_type, 3)
            self.assertIn(len(self.read(mbrec[0])), (512, 1024))
        self.assertGreaterEqual(len(self.read(fs.ParamKey("BREC", 0))), 512)
        offset = fs.ParamKey("WFILE", 1)
        self.assertEqual(offset % 512, 0)
        payload = len(self.read(fs.ParamKey("WFILE", 0)))
        self.assertGreaterEqual(payload, 512)
        self.assertLessEqual(offset + payload, 12288 * 512, "inside a card's reserved area")
        self.assertIsInstance(fs.ParamKey("CHIPID", 0), int)

    def test_nor_table(self):
        table = self.read(self.fs.ParamKey("NAND_ID", 0))
        self.assertEqual(len(table) % 128, 0)
        entries = [table[i:i + 128] for i in range(0, len(table), 128)]
        names = [e[112:128].rstrip(b"\0").decode("ascii") for e in entries]
        self.assertEqual(names, ["NOR-8M-A", "NOR-16M-B", "NOR-4M-ANY", "NOR-DEFAULT"])
        self.assertEqual(entries[0][:4], b"\x01\x02\x00\x00")
        self.assertEqual(struct.unpack("<I", entries[0][4:8])[0], 8 << 20)
        self.assertEqual(entries[2][:4], b"\x17\x40\xff\xff")
        self.assertEqual(entries[-1][:4], b"\xff\xff\xff\xff")


class ScriptLibraryExportsTest(unittest.TestCase):

    def test_exports_exactly_its_six_functions_and_the_benchs_counters(self):
        try:
            out = subprocess.check_output(["nm", "-D", "--defined-only", enginetest.SCRIPT_LIBRARY])
        except OSError:
            self.skipTest("nm is not installed")
        names = sorted(line.split()[-1] for line in out.decode("ascii").splitlines()
                       if line.split() and line.split()[-2] in ("T", "W"))
        self.assertEqual(names, sorted(SCRIPT_LIBRARY_FUNCTIONS +
                                       ["fwscript_busy_cpu_nanoseconds", "fwscript_busy_nanoseconds"]))


if __name__ == "__main__":
    unittest.main()
