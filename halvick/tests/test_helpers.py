"""Module Halvick beside FirmwareScript: constants, stdout, memcpy, file_8_3,
checksum_2, checksum_4 and set_debug_output."""
import ctypes
import sys
import unittest

import enginetest
import Halvick
from halvick_fixtures import TEXT, byte_array


class ConstantsTest(unittest.TestCase):

    def test_values(self):
        expected = {"SPI_CACHE_LINE_BYTES": 64, "ACCESS_INTERNAL_RAM": 19, "SWITCH_FW": 32, "CALL_ENTRY": 33,
                    "POLLING_READY": 34, "GET_STATUS": 35, "RW_PHY_AREA_DATA": 16, "WRITE_LFI": 16,
                    "DOWNLOAD_IMAGE": 96, "CN_PAKET_SIZE": 10485760}
        self.assertEqual(dict((name, getattr(Halvick, name)) for name in expected), expected)


class PrivateSqliteTest(unittest.TestCase):
    """Halvick's SQLite is a copy of its own, for in-memory databases only; the
    package reader, which opens package files, stays in the native libraries with
    the process's shared SQLite (two copies of SQLite on one file would not see
    each other's POSIX locks)."""

    def test_the_module_neither_shares_its_sqlite_nor_reads_packages(self):
        import subprocess
        listing = subprocess.check_output(["nm", "-D", Halvick.__file__]).decode("ascii", "replace")
        dynamic = [line.split()[-1] for line in listing.splitlines() if line.strip()]
        self.assertTrue(dynamic, "the module has a dynamic symbol table")
        self.assertEqual([name for name in dynamic if name.startswith("sqlite3_")], [],
                         "no SQLite function is imported from, or offered to, the process")
        self.assertEqual([name for name in dynamic if name.startswith(("inflate", "uncompress"))], [],
                         "nothing decompresses package members")
        with open(Halvick.__file__, "rb") as f:
            self.assertNotIn(b"FROM sqlar", f.read(), "no package reader's query")


class StdoutTest(unittest.TestCase):

    def test_write_sends_texts_that_do_not_begin_with_a_newline(self):
        sink = Halvick.stdout()
        with enginetest.DebugCapture() as capture:
            for text in ("", "\n", "\nmore", "line\n", "plain", u"caf\u00e9"):
                self.assertIsNone(sink.write(text))
        self.assertEqual(capture.lines, ["line\n", "plain", u"caf\u00e9"])

    def test_print_of_several_items_keeps_its_blanks_on_both_pythons(self):
        if sys.version_info[0] == 2:
            code = 'print "a", 5\nprint "x",\nprint "y"\n'
        else:
            code = 'print("a", 5)\nprint("x", end=" ")\nprint("y")\n'
        saved = sys.stdout
        with enginetest.DebugCapture() as capture:
            sys.stdout = Halvick.stdout()
            try:
                exec(code, {})
            finally:
                sys.stdout = saved
        self.assertEqual(capture.lines, ["a", " ", "5", "x", " ", "y"])

    def test_set_debug_output_takes_a_callable_or_none(self):
        self.assertRaises(TypeError, Halvick.set_debug_output, 5)
        Halvick.set_debug_output(None)
        Halvick.stdout().write("dropped")


class MemcpyTest(unittest.TestCase):

    def test_copies_the_shorter_of_list_and_buffer(self):
        cases = [(list(range(1, 11)), [1, 2, 3, 4, 5, 6, 7, 8]), ([7, 8, 9], [7, 8, 9, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE]),
                 ([], [0xEE] * 8)]
        for values, expected in cases:
            buf = byte_array(8, 0xEE)
            self.assertIsNone(Halvick.memcpy(buf, values, int))
            self.assertEqual(list(buf), expected)
        name = byte_array(8)
        Halvick.memcpy(name, "FW CARD!", ord)
        self.assertEqual(bytes(bytearray(name)), b"FW CARD!")

    def test_failures_reach_the_caller_after_the_elements_before(self):
        buf = byte_array(8)

        def convert(v):
            if v == 3:
                raise ValueError("bad element")
            return v
        self.assertRaises(ValueError, Halvick.memcpy, buf, [1, 2, 3, 4], convert)
        self.assertEqual(list(buf[:3]), [1, 2, 0])
        self.assertRaises(TypeError, Halvick.memcpy, buf, 5, int)
        # A wider element array counts its size in bytes, and stops at its end.
        words = (ctypes.c_uint16 * 2)()
        self.assertRaises(IndexError, Halvick.memcpy, words, [1, 2, 3, 4], int)
        self.assertEqual(list(words), [1, 2])


class File83Test(unittest.TestCase):

    def test_names(self):
        cases = [("boot.bin", "BOOT    BIN"), ("kernel.img", "KERNEL  IMG"), ("ABCDEFGH.x", "ABCDEFGHX  "),
                 (".cfg", "        CFG"), ("a.b.c", "A       B.C"), ("ABCDEFGHI.x", None), ("a.long", None),
                 ("nodot", None), ("", None)]
        for name, expected in cases:
            self.assertEqual(Halvick.file_8_3(name), expected, name)
            self.assertEqual(Halvick.file_8_3(TEXT(name)), expected and TEXT(expected))
        self.assertIsInstance(Halvick.file_8_3(u"boot.bin"), TEXT)
        self.assertEqual(Halvick.file_8_3(u"\u00e9t\u00e9.bin"), u"\u00e9T\u00e9     BIN")
        self.assertRaises(TypeError, Halvick.file_8_3, 5)


class ChecksumTest(unittest.TestCase):

    def buffer(self, data):
        buf = byte_array(len(data))
        ctypes.memmove(buf, data, len(data))
        return buf

    def test_sums(self):
        cases = [(Halvick.checksum_2, b"\x01\x02\x03\x04", 4, 0x0604), (Halvick.checksum_2, b"\x01\x02\x03", 3, 0x0201),
                 (Halvick.checksum_2, b"\xff\xff\x02\x00", 4, 0x0001),
                 (Halvick.checksum_4, b"\xff\xff\xff\xff\x02\x00\x00\x00", 8, 1),
                 (Halvick.checksum_4, b"\xff\xff\xff\xff\x02\x00\x00\x00", 7, 0xFFFFFFFF),
                 (Halvick.checksum_2, b"\x01\x02", 0, 0), (Halvick.checksum_4, b"\x01\x02\x03\x04", -4, 0)]
        for fn, data, size, expected in cases:
            buf = self.buffer(data)
            self.assertEqual(fn(buf, size).value, expected, (fn.__name__, data, size))
            self.assertEqual(fn(ctypes.addressof(buf), size).value, expected, "by address")

    def test_cells_are_ctypes_integers_that_wrap(self):
        c2 = Halvick.checksum_2(self.buffer(b"\x01\x02"), 2)
        c4 = Halvick.checksum_4(self.buffer(b"\x01\x02\x03\x04"), 4)
        self.assertIsInstance(c2, ctypes.c_uint16)
        self.assertIsInstance(c4, ctypes.c_uint32)
        c2.value = 0x10005
        c4.value = -1
        self.assertEqual((c2.value, c4.value), (5, 0xFFFFFFFF))
        self.assertEqual(bytes(bytearray(c2)), b"\x05\x00")

    def test_a_size_beyond_the_buffer_is_refused(self):
        self.assertRaises(ValueError, Halvick.checksum_2, self.buffer(b"\x01\x02"), 4)

    def test_an_address_with_no_memory_is_refused_only_when_there_is_something_to_sum(self):
        for fn in (Halvick.checksum_2, Halvick.checksum_4):
            for address in (0, -1, -2 ** 70, 2 ** 63, 2 ** 64, 2 ** 64 + 16):
                self.assertRaises(ValueError, fn, address, 4)
                for size in (0, -4):
                    self.assertEqual(fn(address, size).value, 0, (fn.__name__, address, size))


if __name__ == "__main__":
    unittest.main()
