"""Whole runs of the stages against the simulated device, one per flash type:
the trace, every command block byte for byte, and what reaches the device."""
import struct
import unittest

import hostsim
from stagetest import (CHIP_ID, FILES, FWSC_ADDRESS, NOR_CAPACITY, NOR_TABLE, STAGES, StageTest, command, raw,
                       run)

ZEROS_512_CRC = hostsim.crc32(b"\0" * 512)


def nor_image():
    image = bytearray(FILES["fwsc_nor.bin"])
    image[128:256] = bytearray(NOR_TABLE[128:256])
    image[12:16] = bytearray(struct.pack("<I", NOR_CAPACITY))
    return bytes(image)


class StageRunTest(StageTest):
    def expected(self, flash, fwsc_image, mbr):
        """(function, command bytes, length, crc32 of the data or None) of a whole run."""
        fwsc = FWSC_ADDRESS[flash]
        return [
            ("send", command(19, 700, 0x1000), 700, hostsim.crc32(FILES["trovs.bin"])),
            ("send", command(32, 0, 0x1000), 0, None),
            ("send", command(19, 900, 0x8000), 900, hostsim.crc32(FILES["hwsc.bin"])),
            ("send", command(33, 0, 0x8000), 0, None),
            ("recv", command(35, 156, 0), 156, None),
            ("send", command(19, len(fwsc_image), fwsc), len(fwsc_image), hostsim.crc32(fwsc_image)),
            ("send", command(33, 0, fwsc + 512), 0, None),
            ("recv", command(35, 512, 0), 512, None),
            ("send", command(16, len(FILES[mbr]), 0x40000000), len(FILES[mbr]), hostsim.crc32(FILES[mbr])),
            ("send", command(16, 3000, 0x46000000), 3000, hostsim.crc32(FILES["brec.bin"])),
            ("send", command(16, 5000, 0xC0001000), 5000, hostsim.crc32(FILES["payload.bin"])),
            ("send", command(16, 512, 0xFF000000), 512, ZEROS_512_CRC),
        ]

    def check_run(self, flash, profile, fwsc_image, mbr):
        op, dev = self.prepare(**profile)
        self.assertEqual([op.TROVS(), op.HWSC(), op.FWSC(False)], [0, 0, 0])
        self.assertEqual([op.MBREC(), op.BREC(), op.WRITE_FILE(), op.OVER()], [None] * 4)
        self.assertEqual(op.flash_type, flash)
        self.assertEqual((op.err_code, dev.messages()), (0, []))
        got = [(t.function, t.command, t.length, t.crc32 if t.has_data and t.function == "send" else None)
               for t in dev.transactions()]
        self.assertEqual(got, self.expected(flash, fwsc_image, mbr))
        self.assertEqual(set(t.result for t in dev.transactions()), set([0]))
        self.assertEqual(dev.ram(0x1000), FILES["trovs.bin"])
        self.assertEqual(dev.ram(FWSC_ADDRESS[flash]), fwsc_image)
        self.assertEqual(dev.mbr(), FILES[mbr])
        self.assertEqual(dev.brec(), FILES["brec.bin"])
        self.assertEqual(dev.payload(4096, 5000), FILES["payload.bin"])
        self.assertEqual(dev.state().phase, hostsim.PHASE_ENDED)
        self.assertEqual(op.hwsc.address, 0x8000)
        self.assertEqual(op.fwsc.status, 0)
        return op

    def test_flash_c000(self):
        op = self.check_run(0xC000, {"flash": "c000"}, FILES["fwsc_c000.bin"], "mbr_c000.bin")
        self.assertEqual(raw(op.flash_id), b"\0" * 128)
        self.assertEqual(list(op.hwsc.flash_id), [0, 0x1234])
        self.assertEqual(self.stage_trace(), [
            "[41]: TROVS: trovs.bin, addr = 0x1000, size = 700, ret = 0\n\n",
            "[41]: SWITCH: addr = 0x1000, ret = 0\n\n",
            "[41]: HWSC: hwsc.bin, addr = 0x8000, size = 900, ret = 0\n\n",
            "[41]: CALL: addr = 0x8000, ret = 0\n\n",
            "[41]: RECV: addr = 0x8000, ret = 0\n\n",
            "[41]: FLASH_ID: 00000000-00001234\n",
            "[41]: FLASH_TYPE: 0xc000\n",
            "[41]: FWSC addr = 0x30000, size = 1600, ret = 0\n\n",
            "[41]: FWSC_CALL addr = 0x30200, ret = 0\n\n",
            "[41]: FWSC_SCAN ret = 0\n\n",
            "[41]: DOWNLOAD_MBREC: ret = 0\n\n",
            "BREC:::::: \n",
            "[41]: BREC flash = c000, size = 3000\n",
            "[41]: DOWNLOAD_BREC ret = 0\n\n",
            "Write file:::::: \n",
            "[41]: Transfer Over ret = 0\n\n",
        ])

    def test_flash_nor_patches_the_descriptor(self):
        op = self.check_run(0xD000, {"flash": "nor", "chip_id": CHIP_ID}, nor_image(), "mbr_nor.bin")
        self.assertEqual(raw(op.flash_id), NOR_TABLE[128:256])  # the first matching entry
        self.assertEqual(op.flash_id.capacity, NOR_CAPACITY)
        trace = self.stage_trace()
        self.assertIn("[41]: FLASH_ID: 00000000-00164017\n", trace)
        self.assertIn("[41]: SERACH_NOR_ID: 17401600\n\n", trace)
        self.assertIn("[41]: FLASH_TYPE: 0xd000\n", trace)
        self.assertIn("[41]: BREC flash = d000, size = 3000\n", trace)

    def test_other_flash_keeps_type_0_without_a_search(self):
        op = self.check_run(0, {"flash": "other", "word0": 0x5A5A}, FILES["fwsc_0.bin"], "mbr_0.bin")
        self.assertEqual(list(op.hwsc.flash_id), [0x5A5A, 0])
        self.assertFalse([line for line in self.trace() if "SERACH_NOR_ID" in line])
        self.assertIn("[41]: BREC flash = 0000, size = 3000\n", self.trace())

    def test_upgrade_does_not_change_the_scan(self):
        runs = []
        for tid, upgrade in ((0x51, False), (0x52, True)):
            op, dev = self.prepare(tid=tid, flash="nor", chip_id=CHIP_ID)
            run(op, STAGES[:3], upgrade=upgrade)
            runs.append([(t.command, t.length, t.crc32) for t in dev.transactions()])
        self.assertEqual(runs[0], runs[1])

    def test_operate_2_ends_the_scan_once_started(self):
        op, dev = self.prepare()
        run(op, STAGES[:2])
        op.operate = 2
        before = op.fwsc
        self.assertEqual(op.FWSC(True), 0)
        self.assertIs(op.fwsc, before)
        self.assertEqual(dev.steps()[-2:], ["fwsc", "call_fwsc"])


if __name__ == "__main__":
    unittest.main()
