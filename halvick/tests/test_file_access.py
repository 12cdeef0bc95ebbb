"""FirmwareScript: FileRead, FileWrite and memcmp."""
import ctypes
import sqlite3
import unittest

import enginetest
import Halvick
from halvick_fixtures import PackageCase, byte_array, handle_with_marker, printed, random_bytes, type_text

STORED = random_bytes(3000, 5)          # incompressible: stored as it is
PACKED = b"\x5a" * 69999 + b"\x01"      # compressed in the package
FILES = {"stored.bin": STORED, "packed.bin": PACKED}
CONFIG = ("CREATE TABLE WFILE(File TEXT, Offset INTEGER);"
          "CREATE TABLE Log(v TEXT);" + enginetest.file_table_sql(FILES) +
          "CREATE TRIGGER on_file AFTER INSERT ON FileTable BEGIN INSERT INTO Log VALUES (new.FileName); END;")


def member(package, name):
    con = sqlite3.connect(package)
    row = con.execute("SELECT sz FROM sqlar WHERE name = ?", (name,)).fetchone()
    con.close()
    return row and row[0]


class FileReadTest(PackageCase):

    def setUp(self):
        PackageCase.setUp(self)
        self.pkg = self.package("files.fw", CONFIG, FILES)
        self.fs = self.loaded(self.pkg, self.probe.path)

    def test_reads_exactly_the_bytes_asked_for(self):
        cases = [("stored.bin", 0, 4096, 3000), ("stored.bin", 0, 3000, 3000), ("stored.bin", 100, 512, 512),
                 ("stored.bin", 2990, 512, 10), ("packed.bin", 0, 70000, 70000), ("packed.bin", 69990, 64, 10),
                 ("packed.bin", 1, 8, 8)]
        for name, offset, size, expected in cases:
            buf = byte_array(size, 0xEE)
            self.assertEqual(self.fs.FileRead(name, offset, 512, buf), expected, (name, offset, size))
            self.assertEqual(bytes(bytearray(buf[:expected])), FILES[name][offset:offset + expected])
        self.assertEqual(self.probe.last_align(), 512)
        for buf in (bytearray(4000), byte_array(4000)):
            self.assertEqual(self.fs.FileRead(u"stored.bin", 0, 64, buf), 3000)
            self.assertEqual(bytes(bytearray(buf[:3000])), STORED)
        self.assertEqual(self.probe.last_align(), 64)

    def test_the_marker_goes_first_and_stays_when_nothing_is_read(self):
        for name, offset in (("absent.bin", 0), ("stored.bin", 3000), ("stored.bin", -1)):
            buf = byte_array(64, 0xEE)
            self.assertEqual(self.fs.FileRead(name, offset, 512, buf), 0, (name, offset))
            self.assertEqual(bytes(bytearray(buf[:8])), enginetest.BUFFER_MARKER)
            self.assertEqual(bytes(bytearray(buf[8:])), b"\xee" * 56)

    def test_nothing_loaded_reads_nothing_and_leaves_the_buffer(self):
        fs = Halvick.FirmwareScript()
        buf = byte_array(64, 0xEE)
        self.assertEqual(fs.FileRead("stored.bin", 0, 512, buf), 0)
        self.assertEqual(bytes(bytearray(buf)), b"\xee" * 64)

    def test_failures_are_raised_with_their_type(self):
        small_handle = byte_array(16)
        original = self.fs.image
        self.addCleanup(setattr, self.fs, "image", original)
        cases = [(byte_array(4), None, ValueError), (b"read-only bytes", None, BufferError),
                 (byte_array(64), small_handle, ValueError)]
        for buf, image, exc_type in cases:
            if image is not None:
                self.fs.image = image
            try:
                self.fs.FileRead("stored.bin", 0, 512, buf)
                self.fail("no failure for %r" % (buf,))
            except Exception as e:
                self.assertTrue(str(e).startswith("Exception occurred in FileRead: %s(" % type_text(exc_type)), e)

    def test_a_name_holding_a_nul_is_refused_not_cut(self):
        for name in ("stored.bin\0junk", u"stored.bin\0", "\0stored.bin"):
            buf = byte_array(4096, 0xEE)
            self.assertRaisesText(Exception, "Exception occurred in FileRead: %s(embedded null character in the file "
                                  "name)" % type_text(ValueError), self.fs.FileRead, name, 0, 512, buf)
            self.assertEqual(bytes(bytearray(buf[8:])), b"\xee" * 4088, "nothing was read")


class FileWriteTest(PackageCase):

    def setUp(self):
        PackageCase.setUp(self)
        self.pkg = self.package("files.fw", CONFIG, FILES)
        self.fs = self.loaded(self.pkg)

    def test_adds_the_file_and_records_it(self):
        data = byte_array(700)
        ctypes.memmove(data, random_bytes(700, 8), 700)
        self.assertEqual(self.fs.FileWrite("new.bin", data, 600), 0)
        self.assertEqual(self.fs.QueryAll("FileTable")[-1], (u"TMP_BUILD", u"new.bin", 600, u""))
        self.assertEqual(self.fs.FileSize("new.bin"), 600)
        self.assertEqual(self.fs.Count("Log"), 0, "no trigger came along into the copy")
        buf = byte_array(1024)
        self.assertEqual(self.fs.FileRead("new.bin", 0, 64, buf), 600)
        self.assertEqual(bytes(bytearray(buf[:600])), bytes(bytearray(data[:600])))
        # A second row for the same name: FileSize keeps the first.
        self.assertEqual(self.fs.FileWrite("new.bin", b"x" * 10, 10), 0)
        self.assertEqual(self.fs.FileSize("new.bin"), 600)
        self.assertEqual(self.fs.ParamParam("FileTable", u"new.bin", 1),
                         [(u"TMP_BUILD", u"new.bin", 600, u""), (u"TMP_BUILD", u"new.bin", 10, u"")])
        self.assertEqual(member(self.pkg, "new.bin"), 10)

    def test_a_question_asked_again_sees_what_was_written_meanwhile(self):
        # Each answer is a list of the caller's own, and the same question asked
        # again sees what a statement wrote meanwhile.
        rows = self.fs.QueryAll("FileTable")
        rows.append("not a row")  # the caller's list, not the kept one
        self.assertEqual(self.fs.QueryAll("FileTable"), rows[:-1])
        self.assertEqual(self.fs.FileSize("new.bin"), 0)
        self.assertEqual(self.fs.FileWrite("new.bin", b"abc", 3), 0)
        self.assertEqual(self.fs.FileSize("new.bin"), 3)
        self.assertEqual(self.fs.QueryAll("FileTable"), rows[:-1] + [(u"TMP_BUILD", u"new.bin", 3, u"")])

    def test_without_a_database_the_library_is_still_called(self):
        self.fs.sql_conn = None
        self.assertEqual(self.fs.FileWrite("plain.bin", b"abc", 3), 0)
        self.assertEqual(member(self.pkg, "plain.bin"), 3)
        self.assertEqual(Halvick.FirmwareScript().FileWrite("x.bin", b"abc", 3), 0, "no library: nothing done")

    def test_failures(self):
        bare_pkg = self.package("bare.fw", "CREATE TABLE T(a);")
        bare = self.loaded(bare_pkg)
        self.assertRaisesText(Exception, "Exception occurred in FileWrite: %s(no such table: FileTable)"
                              % type_text(Halvick.OperationalError), bare.FileWrite, "new.bin", b"abc", 3)
        self.assertIsNone(member(bare_pkg, "new.bin"), "the library is not called")
        # A length beyond the buffer is refused before the library reads past it;
        # the row was recorded first and stays.
        try:
            self.fs.FileWrite("long.bin", b"abc", 100)
            self.fail("no failure")
        except Exception as e:
            self.assertTrue(str(e).startswith("Exception occurred in FileWrite: %s(" % type_text(ValueError)), e)
        self.assertEqual(self.fs.FileSize("long.bin"), 100)
        self.assertIsNone(member(self.pkg, "long.bin"))
        # A name holding a NUL would add the file under the part before it.
        self.assertRaisesText(Exception, "Exception occurred in FileWrite: %s(embedded null character in the file "
                              "name)" % type_text(ValueError), self.fs.FileWrite, "cut.bin\0junk", b"abc", 3)
        self.assertIsNone(member(self.pkg, "cut.bin"))


class MemCmpTest(PackageCase):

    def test_compares_through_the_library(self):
        fs = self.loaded(self.package("files.fw", CONFIG, FILES))
        upper, lower = byte_array(5), bytearray(b"flash")
        ctypes.memmove(upper, b"FLASH", 5)
        cases = [(("FLASH", "FLASH", 5, False), 0), ((upper, lower, 5, True), 0), ((upper, "flash", 5, 1), 0),
                 ((b"abc", b"abd", 2, 0), 0), ((u"abc", u"ABC", 3, True), 0)]
        for args, expected in cases:
            self.assertEqual(fs.memcmp(*args), expected, args)
        self.assertLess(fs.memcmp(upper, lower, 5, False), 0)
        self.assertGreater(fs.memcmp(b"abd", b"abc", 3, 0), 0)
        self.assertRaises(ValueError, fs.memcmp, b"abc", b"abcdef", 6, 0)
        self.assertRaises(AttributeError, Halvick.FirmwareScript().memcmp, "a", "a", 1, 0)

    def test_each_library_answers_with_its_own_functions(self):
        # A library that the caller sets as `lib` is asked for its own functions:
        # one that lacks the function fails the method that calls it, at every
        # call, and nothing else; the package's library, set back as an object of
        # the caller's, answers again.
        fs = self.loaded(self.package("files.fw", CONFIG, FILES))
        self.assertEqual(fs.memcmp(b"abc", b"abc", 3, 0), 0)
        fs.lib = ctypes.CDLL(enginetest.HOST_LIBRARY)
        for _ in range(2):
            with self.assertRaises(AttributeError) as caught:
                fs.memcmp(b"abc", b"abc", 3, 0)
            self.assertIn("Py_MemCmp", str(caught.exception))
        self.assertEqual(fs.Count("WFILE"), 0)
        fs.lib = ctypes.CDLL(enginetest.SCRIPT_LIBRARY)
        self.assertGreater(fs.memcmp(b"abd", b"abc", 3, 0), 0)
        self.assertEqual(fs.FileRead("stored.bin", 0, 64, byte_array(4000)), len(STORED))


if __name__ == "__main__":
    unittest.main()
