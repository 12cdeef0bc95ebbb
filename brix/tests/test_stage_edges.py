# -*- coding: utf-8 -*-
"""The stages' decisions at their edges: skipped stages, file names and offsets,
the NOR search, the end-of-transfer block."""
import ctypes
import struct
import unittest

import hostsim
from stagetest import FILES, NOR_TABLE, STAGES, StageTest, command, nor_entry, raw, run


def rows(table, *values):
    sql = "CREATE TABLE %s(f, o, b, t);" % table
    for v in values:
        sql += "\nINSERT INTO %s VALUES (%s, 0, 0, 0);" % (table, v)
    return sql


class SkippedStageTest(StageTest):
    def test_no_or_two_rows(self):
        for i, count in enumerate((0, 2)):
            names = ["'brec.bin'"] * count
            wnames = ["'payload.bin'"] * count
            op, dev = self.prepare(tid=0xB0 + i, tables={"BREC": rows("BREC", *names), "WFILE": rows("WFILE", *wnames)})
            run(op, STAGES[:3])
            steps = dev.steps()
            del self.capture.lines[:]
            self.assertEqual([op.MBREC(), op.BREC(), op.WRITE_FILE()], [None, None, None])
            self.assertEqual((dev.steps(), self.trace()), (steps, []))
            op.OVER()
            self.assertEqual(dev.steps()[-1], "over")
            self.assertEqual(op.err_code, 0)

    def test_payload_without_a_name(self):
        op, dev = self.prepare(tables={"WFILE": rows("WFILE", "NULL")})
        run(op, STAGES[:5])
        self.assertEqual(op.WRITE_FILE(), 0)
        self.assertIn("Fail to find write file None!\n", self.trace())
        self.assertEqual(op.err_code, 0)
        op.OVER()
        self.assertEqual(dev.steps()[-2:], ["brec", "over"])


class ValuesTest(StageTest):
    def test_payload_offsets(self):
        cases = [("4096", 0xC0001000), ("'8192'", 0xC0002000), ("4096.9", 0xC0001000),
                 (str(0x40000000), 0), ("-4096", 0xBFFFF000), (str((1 << 32) + 512), 0xC0000200)]
        for i, (offset, addr) in enumerate(cases):
            table = "CREATE TABLE WFILE(f, o);\nINSERT INTO WFILE VALUES ('payload.bin', %s);" % offset
            op, dev = self.prepare(tid=0xC0 + i, tables={"WFILE": table})
            run(op, STAGES[:6])
            sent = dev.transactions()[-1]
            self.assertEqual(sent.command, command(16, 5000, addr), offset)
            self.assertEqual(dev.payload((addr - 0xC0000000) & 0xFFFFFFFF, 5000), FILES["payload.bin"])

    def test_decimal_text_address_and_empty_program(self):
        tables = {"TROVS": "CREATE TABLE TROVS(f, a);\nINSERT INTO TROVS VALUES ('empty.bin', ' 4096 ');"}
        op, dev = self.prepare(tables=tables, files={"empty.bin": b""})
        try:
            op.TROVS()
        except Exception:
            pass  # what the device makes of an empty program is its business
        first = dev.transactions()[0]
        self.assertEqual((first.command, first.length), (command(19, 0, 0x1000), 0))
        self.assertIn("[41]: TROVS: empty.bin, addr = 0x1000, size = 0, ret = %d\n\n" % first.result, self.trace())

    def test_non_ascii_file_name(self):
        name = u"nutzlast_\u00fc\u00df.bin"
        table = u"CREATE TABLE WFILE(f, o);\nINSERT INTO WFILE VALUES ('%s', 0);" % name
        op, dev = self.prepare(tables={"WFILE": table}, files={name: b"\x42" * 777})
        run(op, STAGES[:6])
        self.assertEqual(dev.payload(0, 777), b"\x42" * 777)

    def test_over_sends_its_own_zero_block(self):
        op, dev = self.prepare()
        run(op, STAGES[:6])
        ctypes.memset(op.buffer, 0xAA, 4096)
        self.assertIsNone(op.OVER())
        last = dev.transactions()[-1]
        self.assertEqual((last.command, last.length, last.crc32), (command(16, 512, 0xFF000000), 512,
                                                                  hostsim.crc32(b"\0" * 512)))


class NorSearchTest(StageTest):
    def search(self, op, nid):
        del self.capture.lines[:]
        op.SEARCH_NOR_ID(nid)
        return raw(op.flash_id)

    def test_first_match_wildcards_and_default(self):
        table = (nor_entry([0x00, 0x00, 0x02, 0x01], 1, "reversed") + nor_entry([0x01, 0x02, 0x00, 0x00], 2, "exact") +
                 nor_entry([0x17, 0x40, 0xFF, 0xFF], 3, "wild") + nor_entry([0x17, 0x40, 0x00, 0x00], 4, "later") +
                 nor_entry([0x99, 0x99, 0x99, 0x99], 5, "last"))
        op, dev = self.prepare(files={"nor_id.bin": table})
        self.assertEqual(self.search(op, 0x201), table[128:256])
        self.assertEqual(self.trace(), ["[41]: SERACH_NOR_ID: 01020000\n\n"])
        self.assertEqual(self.search(op, 0x12344017), table[256:384])
        self.assertEqual(self.search(op, 0x4017), table[256:384])  # the wildcard entry comes first
        self.assertEqual(self.search(op, 0x4018), table[512:640])  # no match: the last entry
        self.assertEqual(self.search(op, (1 << 40) | 0x201), table[128:256])  # low 32 bits
        self.assertEqual(op.flash_id.capacity, 2)

    def test_hwsc_zeroes_flash_id_for_other_types(self):
        op, dev = self.prepare()
        op.flash_id.capacity = 77
        run(op, STAGES[:2])
        self.assertEqual(raw(op.flash_id), b"\0" * 128)
        self.assertEqual(op.flash_type, 0xC000)


if __name__ == "__main__":
    unittest.main()
