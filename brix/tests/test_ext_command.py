"""ExtCmdParam: the 16 command bytes, and its failures."""
import ctypes
import re
import unittest

from brixtest import OperationTest, code, suffix_pattern

import brix


def hexbytes(text):
    return bytearray.fromhex(text)


class ExtCmdParamTest(OperationTest):
    def pack(self, *args, **kw):
        cmd = kw.get("buffer") or (ctypes.c_byte * 16)()
        self.assertIsNone(self.make_op(product=False).ExtCmdParam(*(args + (cmd,))))
        return bytearray(cmd)

    def test_bytes_as_tabled(self):
        cases = [
            ((0x13, 0, 0, 0, 0x200, 0x40000000), "13 00 00 00 00 02 00 00 00 00 00 40 00 00 00 00"),
            ((0x1FF, 0x1FF, 0x102, 0x3, -1, 0xFF000000), "ff ff 02 03 ff ff ff ff 00 00 00 ff 00 00 00 00"),
            ((35, 0, 0, 0, 0, 0), "23 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
            # integers of any size keep their low bits
            ((16, 0, 0, 0, (1 << 70) + 5, 0xC0000000 + 0x40000000), "10 00 00 00 05 00 00 00 00 00 00 00 00 00 00 00"),
            ((True, 0, 0, 0, -2 ** 40 + 1, -1), "01 00 00 00 01 00 00 00 ff ff ff ff 00 00 00 00"),
        ]
        for args, want in cases:
            self.assertEqual(self.pack(*args), hexbytes(want), args)

    def test_every_byte_is_overwritten(self):
        for make in (lambda: (ctypes.c_byte * 16)(*([-1] * 16)), lambda: (ctypes.c_ubyte * 16)(*([255] * 16)),
                     lambda: bytearray(b"\xff" * 16)):
            buf = make()
            self.pack(0x21, 0, 0, 0, 0, 0x1200, buffer=buf)
            self.assertEqual(bytearray(buf), hexbytes("21 00 00 00 00 00 00 00 00 12 00 00 00 00 00 00"))
        longer = bytearray(b"\xee" * 20)
        self.pack(0x20, 0, 0, 0, 0, 0, buffer=longer)
        self.assertEqual(longer[16:], bytearray(b"\xee" * 4))  # only the command's 16 bytes

    def test_anything_else_fails_with_91(self):
        op = self.make_op()
        cmd = (ctypes.c_byte * 16)()
        bad = [(1.0, 0, 0, 0, 0, 0, cmd), (1, "0", 0, 0, 0, 0, cmd), (1, 0, 0, 0, None, 0, cmd),
               (1, 0, 0, 0, 0, 0, b"\0" * 16), (1, 0, 0, 0, 0, 0, [0] * 16), (1, 0, 0, 0, 0, 0, bytearray(8))]
        for args in bad:
            op.err_code = 0
            text = self.assertFails(op, code("EXT_CMD_PARAM_HANDLER"), op.ExtCmdParam, *args)
            self.assertTrue(re.search(suffix_pattern("ExtCmdParam", "ext_command.cpp") + "$", text), text)
        messages = self.sim.device(0x21).messages()
        self.assertEqual(len(messages), len(bad))
        self.assertEqual(set(kind for kind, _ in messages), set([1]))
        self.assertIn("16", messages[-1][1])  # the short buffer is named as such

    def test_signature(self):
        op = self.make_op(product=False)
        self.assertEqual(brix.BaseFirmwareOP.ExtCmdParam.__doc__,
                         "Package the extend command\nout: output the packaged command, 16 bytes")
        with self.assertRaises(TypeError):
            op.ExtCmdParam(1, 0, 0, 0, 0, (ctypes.c_byte * 16)())
        with self.assertRaises(TypeError):
            op.ExtCmdParam(1, 0, 0, 0, 0, 0, (ctypes.c_byte * 16)(), 0)
        self.assertEqual(op.err_code, 0)


if __name__ == "__main__":
    unittest.main()
