"""hide_chipid and decrypt_chipid."""
import ctypes
import unittest

from brixtest import OperationTest

import brix


class Package(object):
    """The two queries the chip identifier methods make."""

    def __init__(self, *rows):
        self.rows = rows

    def Count(self, keyword):
        assert keyword == "CHIPID"
        return len(self.rows)

    def ParamKey(self, keyword, index):
        assert (keyword, index) == ("CHIPID", 0)
        return self.rows[0] if self.rows else None

    def Close(self):
        pass


class ChipIdTest(OperationTest):
    def op(self, *rows):
        op = self.make_op(product=False)
        op.fwscript = Package(*rows)
        return op

    def test_round_trip_in_fresh_blocks(self):
        for value, hidden in ((0x12345678, 0x12345678), (0xFFFFFFFF, 0xFFFFFFFF), (0, 0),
                              ((0xAB << 32) | 0x8000000F, 0x8000000F), (-1, 0xFFFFFFFF)):
            op = self.op(value)
            a, b = op.hide_chipid(), op.hide_chipid()
            self.assertEqual((ctypes.sizeof(a), a._type_), (2048, ctypes.c_ubyte))
            self.assertNotEqual(bytearray(a), bytearray(b))
            self.assertEqual((op.decrypt_chipid(a), op.decrypt_chipid(b)), (hidden, hidden), value)
            # any sequence of byte values reads the same
            self.assertEqual(op.decrypt_chipid(list(a)), hidden)
            self.assertEqual(op.decrypt_chipid(bytearray(a)), hidden)

    def test_no_single_row_hides_zero(self):
        for rows in ((), (5, 6)):
            op = self.op(*rows)
            self.assertEqual(op.decrypt_chipid(op.hide_chipid()), 0)

    def test_decrypt_zero_reads_nothing(self):
        self.assertEqual(self.op().decrypt_chipid(0), 0)

    def test_one_bit_per_row(self):
        op = self.op(0xFFFFFFFF)
        block = bytearray(op.hide_chipid())
        # Clearing all bytes of one row's 32 bytes that carry the row's bit, row by
        # row, must change exactly that bit of the identifier.
        for row in (0, 9, 31):
            trial = bytearray(block)
            for p in range(32 * row, 32 * row + 32):
                trial[p] &= ~(1 << (row % 8)) & 0xFF
            self.assertEqual(op.decrypt_chipid(trial), 0xFFFFFFFF & ~(1 << row))

    def test_failures_reach_the_caller(self):
        op = self.op("not a number")
        with self.assertRaises(TypeError):
            op.hide_chipid()
        op.fwscript = None
        with self.assertRaises(AttributeError):
            op.hide_chipid()
        with self.assertRaises(Exception):
            op.decrypt_chipid([0] * 10)
        self.assertEqual(op.err_code, 0)


if __name__ == "__main__":
    unittest.main()
