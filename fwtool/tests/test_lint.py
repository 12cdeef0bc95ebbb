"""inspect --check on packages made faulty, one kind of fault each."""
import os
import sqlite3
import subprocess
import sys
import unittest
import zlib

import clitest
import enginetest

BIG = 10485760 + 1   # one byte more than the transfer buffer


def resize(name, size):
    """A file change and the FileTable row that goes with it."""
    return ({name: b"\x5a" * size},
            "UPDATE FileTable SET FileLength = %d WHERE FileName = '%s';" % (size, name))


WFILE_AS_TEXT = ("DROP TABLE WFILE; CREATE TABLE WFILE(File TEXT, Offset TEXT, Note TEXT);"
                 "INSERT INTO WFILE VALUES ('payload.bin', '1048576', '');")

# (what is wrong, extra SQL, file changes (None drops a file), the finding's place, a part of its text)
CASES = [
    ("a table names a missing file", "", {"brec.bin": None},
     "BREC row 1 ('brec.bin')", "names a file that is not in the package"),
    ("FileTable gives a wrong length", "UPDATE FileTable SET FileLength = 1 WHERE FileName = 'hw_scan.bin';", {},
     "FileTable row 2 ('hw_scan.bin')", "gives 1 bytes but the file holds 2048"),
    ("FileTable lacks a member", "DELETE FROM FileTable WHERE FileName = 'payload.bin';", {},
     "FileTable", "file payload.bin is in the package but has no row"),
    ("two MBREC rows for one flash type", "INSERT INTO MBREC VALUES ('mbrec_std.bin', 0, '', 49152);", {},
     "MBREC", "2 rows for flash type c000 (0xC000)"),
    ("no FWSC row for a flash type present", "DELETE FROM FWSC WHERE FlashType = 53248;", {},
     "FWSC", "0 rows for flash type nor (0xD000)"),
    ("a flash type that is text", "UPDATE MBREC SET FlashType = '0xD000' WHERE File = 'mbrec_nor.bin';", {},
     "MBREC row 2 ('mbrec_nor.bin')", "flash type '0xD000' is not an integer"),
    ("a load address that does not convert", "UPDATE HWSC SET Address = '0x20000';", {},
     "HWSC row 1 ('hw_scan.bin')", "load address '0x20000' is neither an integer nor a decimal text"),
    ("a card offset as text", WFILE_AS_TEXT, {},
     "WFILE row 1 ('payload.bin')", "offset '1048576' is not an integer; the card maker divides it"),
    ("a file over the transfer buffer", resize("fw_scan_std.bin", BIG)[1], resize("fw_scan_std.bin", BIG)[0],
     "package", "file fw_scan_std.bin is 10485761 bytes, more than the 10485760-byte transfer buffer"),
    ("a configuration over 1 MiB", "CREATE TABLE Padding(x); INSERT INTO Padding VALUES (zeroblob(1100000));", {},
     "config.db", "more than the engine's 1 MiB"),
    ("no MBREC row for cards", "UPDATE MBREC SET FlashType = 0 WHERE FlashType = 49152;"
     "DELETE FROM MBREC WHERE File = 'mbrec_std.bin';", {},
     "MBREC", "no row for flash type 0xC000; the card maker fails"),
    ("a card piece under 512 bytes", resize("brec.bin", 300)[1], resize("brec.bin", 300)[0],
     "BREC row 1 ('brec.bin')", "the file is 300 bytes; a card piece needs at least 512"),
    ("WFILE on the boot sector", "UPDATE WFILE SET Offset = 0;", {},
     "WFILE row 1 ('payload.bin')", "lands on sector 0"),
    ("WFILE on the card boot records", "UPDATE WFILE SET Offset = 5120;", {},
     "WFILE row 1 ('payload.bin')", "sectors 10 to 609 overwrite the card boot records (sectors 8 to 11)"),
    ("WFILE past the reserved area", "UPDATE WFILE SET Offset = 6000000;", {},
     "WFILE row 1 ('payload.bin')", "reach past the reserved area"),
    ("WFILE offset off a sector boundary", "UPDATE WFILE SET Offset = 1048600;", {},
     "WFILE row 1 ('payload.bin')", "not a multiple of 512; a card holds the file from byte 1048576"),
    ("WFILE offset that wraps on the device", "UPDATE WFILE SET Offset = 1073741824;", {},
     "WFILE row 1 ('payload.bin')", "wraps around on the device"),
    ("a required table missing", "DROP TABLE TROVS;", {},
     "TROVS", "the table is missing; every device run fails"),
    ("two boot records", "INSERT INTO BREC VALUES ('mbrec_std.bin', 0, '', 0);", {},
     "BREC", "2 rows; the stage runs only with exactly one"),
]


class Check(clitest.CliCase):
    def setUp(self):
        self.tmp = enginetest.temporary_directory()
        self.dir = self.tmp.__enter__()
        self.sql = clitest.sample_sql()
        self.files = clitest.sample_files()

    def tearDown(self):
        self.tmp.__exit__(None, None, None)

    def check(self, extra_sql="", changes=None):
        files = dict(self.files)
        for name, data in (changes or {}).items():
            if data is None:
                del files[name]
            else:
                files[name] = data
        path = enginetest.build_package(os.path.join(self.dir, "p.fw"), self.sql + "\n" + extra_sql, files)
        return clitest.run("inspect", path, "--check")

    def findings(self, result):
        tail = result.out.split("\ncheck: ", 1)[1]
        return [line.strip() for line in tail.splitlines()[1:]]

    def test_each_fault_is_found_with_its_place_and_fix(self):
        self.assertOk(self.check())
        for what, sql, changes, where, text in CASES:
            r = self.check(sql, changes)
            self.assertEqual(r.status, 1, "%s: %r" % (what, r))
            hits = [f for f in self.findings(r) if f.startswith(where + ": ") and text in f]
            self.assertEqual(len(hits), 1, "%s: no finding '%s: ...%s' in\n%s" % (what, where, text, r.out))
            self.assertIn("; fix: ", hits[0])

    def test_decimal_text_address_is_fine_for_devices(self):
        # The sample's HWSC address is already a decimal text; an offset as text
        # only troubles the card maker.
        r = self.check(WFILE_AS_TEXT)
        findings = self.findings(r)
        self.assertEqual(len(findings), 1, r.out)
        self.assertFalse([f for f in findings if f.startswith("HWSC")])


def deflated_zeros(size):
    """zlib data that inflates to `size` zero bytes, made a piece at a time."""
    packer = zlib.compressobj(9)
    piece = b"\0" * (1 << 20)
    out = [packer.compress(piece) for _ in range(size // len(piece))]
    return b"".join(out) + packer.flush()


class HugeMember(clitest.CliCase):
    def test_a_configuration_inflating_to_400_mb_is_refused_without_holding_it(self):
        with enginetest.temporary_directory() as d:
            path = enginetest.build_package(os.path.join(d, "p.fw"), clitest.sample_sql(), clitest.sample_files())
            size = 400 << 20
            con = sqlite3.connect(path)
            con.execute("UPDATE sqlar SET sz = ?, data = ? WHERE name = 'config.db'",
                        (size, sqlite3.Binary(deflated_zeros(size))))
            con.commit()
            con.close()
            # The check runs in a child of a fresh interpreter, whose children's peak
            # resident size is then the check's own.
            probe = ("import resource, subprocess, sys\n"
                     "status = subprocess.call(sys.argv[1:])\n"
                     "print('%d %d' % (status, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))\n")
            env = dict(os.environ, FW_BUILD_DIR=enginetest.BUILD_DIR)
            out = subprocess.check_output([sys.executable, "-c", probe, sys.executable, clitest.BIN, "inspect",
                                           path, "--check"], env=env, stderr=subprocess.STDOUT)
            lines = out.decode("utf-8", "replace").strip().splitlines()
            status, peak_kib = [int(v) for v in lines[-1].split()]
            self.assertEqual(status, 2, out)
            self.assertIn("config.db", out.decode("utf-8", "replace"))
            self.assertIn("holds more than 10485760 bytes", out.decode("utf-8", "replace"))
            if not enginetest.UNDER_SANITIZER:
                self.assertLess(peak_kib, 150 * 1024, "the member was inflated whole: %d KiB" % peak_kib)


if __name__ == "__main__":
    unittest.main()
