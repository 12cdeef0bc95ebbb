"""The FAT32 volume that BuildDisk lays: geometry, exact bytes, capacity checks and
short writes of its parts."""
import os
import re
import struct
import unittest

from cardtest import CardCase, SMALLEST, code, text_of

SUFFIX = r'\("None" in BuildDisk\(build_disk\.cpp, line \d+\)\)$'

# cap -> (s, F); the second table lies at 12288 + F, the root directory at 12288 + 2F.
WORKED = [(143360, 2, 508), (274432, 4, 510), (7744512, 8, 7537), (31116288, 8, 30316),
          (67121151, 8, 65409)]


def expected_boot_sector(s, d, f):
    b = bytearray(512)
    b[0:4] = b"\xEB\x58\x90\x00"
    b[12] = 2
    b[13] = s
    b[14:16] = b"\x00\x30"
    b[16] = 2
    b[21] = 0xF8
    b[32:40] = struct.pack("<II", d, f)
    b[44:48] = b"\x02\x00\x00\x00"
    b[66] = 0x29
    b[82:90] = b"FAT32   "
    b[446:448] = b"\xFF\xFF"
    b[510:512] = b"\x55\xAA"
    return bytes(b)


TABLE_START = b"\xF8\xFF\xFF\x0F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x0F"


class WorkedValues(CardCase):
    def test_volume_geometry_and_bytes(self):
        for cap, s, f in WORKED:
            with self.case(cap=cap):
                self.disk.reset()
                self.package()
                image = self.card(cap)
                root = 12288 + 2 * f
                with open(image, "r+b") as card:  # old contents that the volume replaces
                    card.write(b"\xEE" * 512)
                    card.seek(root * 512)
                    card.write(b"\xEE" * 16 * 512)
                self.assertEqual(self.run_tolvane(), 0)
                self.assertEqual(self.disk.reads(), [(0, 1, 1)])
                self.assertEqual(self.disk.writes()[:4], [(0, 1, 1), (12288, f, f), (12288 + f, f, f),
                                                          (root, 16, 16)])
                self.assertEqual(self.sectors(0), expected_boot_sector(s, cap - 12288, f))
                table = TABLE_START + b"\x00" * (f * 512 - len(TABLE_START))
                self.assertEqual(self.sectors(12288, f), table)
                self.assertEqual(self.sectors(12288 + f, f), table)
                self.assertEqual(self.sectors(root, 16), b"\x00" * 16 * 512)

    def test_trace_lines(self):
        self.package()
        self.card()
        self.assertEqual(self.run_tolvane(), 0)
        lines = ["real disk cap = 131072", "bytes_per_sec= 512 , sec_per_clust= 2 ", "fat size = 508 sec",
                 "reserve size = 12288 sec", "DBR offset: 0 sec, size :1 sec",
                 "FAT1 offset: 12288 sec, size :508 sec", "FAT2 offset: 12796 sec, size :508 sec",
                 "rootdir offset: 13304 sec, size :16 sec"]
        self.assertIn("".join(lines), self.trace)


def written(image, writes):
    """(first, count, the bytes there) of each write, read back from the image."""
    out = []
    with open(image, "rb") as card:
        for first, count, _ in writes:
            card.seek(first * 512)
            out.append((first, count, card.read(count * 512)))
    return out


class StoredAsGiven(CardCase):
    """The disk library does not write the zeros of the tables as data, yet a card
    reads back as a plain write of every byte gives it."""

    def test_a_card_over_old_bytes_reads_as_one_on_a_fresh_image(self):
        f = 508  # the smallest card's table
        made = {}
        for old in (None, b"\xEE"):
            self.disk.reset()
            self.package()
            image = self.disk.image(self.path("card%s.img" % ("" if old is None else "_old")), SMALLEST)
            if old is not None:  # old bytes over everything the volume and the records cover
                with open(image, "r+b") as card:
                    card.write(old * ((12288 + 2 * f + 16) * 512))
            self.assertEqual(self.run_tolvane(), 0)
            made[old] = written(image, self.disk.writes())
            if old is None:
                # Nothing but the card's content takes space: the tables are all
                # but zero, the image is 70 MB.
                self.assertLessEqual(os.stat(image).st_blocks * 512, 1 << 20)
        self.assertEqual([(first, count) for first, count, _ in made[None]][:4],
                         [(0, 1), (12288, f), (12288 + f, f), (12288 + 2 * f, 16)])
        self.assertEqual(made[b"\xEE"], made[None])
        table = TABLE_START + b"\x00" * (f * 512 - len(TABLE_START))
        self.assertEqual([data for _, _, data in made[None][1:3]], [table, table])


class CapacityChecks(CardCase):
    def test_cards_outside_the_range_are_left_untouched(self):
        for cap, text in [(SMALLEST - 1, text_of("DISK_TOO_SMALL")), (67121152, text_of("DISK_TOO_LARGE"))]:
            with self.case(cap=cap):
                self.disk.reset()
                self.package()
                self.card(cap)
                self.assertEqual(self.run_tolvane(), code("BUILD_DISK_HANDLER"))
                self.assertEqual(self.disk.reads(), [])
                self.assertEqual(self.disk.writes(), [])
                errors = self.disk.errors()
                self.assertEqual(len(errors), 2)
                self.assertEqual(errors[0], text)
                self.assertTrue(re.match("^" + re.escape(text) + SUFFIX, errors[1]), errors[1])
                self.assertEqual(self.disk.statuses(), [("Opening disk", None), ("Check Disk", 10),
                                                        ("Close disk", 100)])
                self.assertIn("close", self.disk.kinds())
                self.assertEqual(self.disk.exit_code(), code("BUILD_DISK_HANDLER"))


class ShortVolumeWrites(CardCase):
    """Every part of the volume must land whole; a short one ends the run at once."""

    def test_each_part(self):
        f = 508
        for first, written, text in [(0, 0, text_of("WRITE_BOOT_SECTOR_FAILED")),
                                     (12288, f - 1, text_of("WRITE_FAT1_FAILED")),
                                     (12288 + f, 0, text_of("WRITE_FAT2_FAILED")),
                                     (12288 + 2 * f, 15, text_of("WRITE_ROOTDIR_FAILED"))]:
            with self.case(piece=text):
                self.disk.reset()
                self.package()
                self.card()
                self.disk.fail_write(first=first, written=written)
                self.assertEqual(self.run_tolvane(), code("BUILD_DISK_HANDLER"))
                writes = self.disk.writes()
                self.assertEqual(writes[-1][0], first)  # nothing after the short write
                self.assertEqual(writes[-1][2], written)
                errors = self.disk.errors()
                self.assertEqual(errors[0], text)
                self.assertTrue(re.match("^" + re.escape(text) + SUFFIX, errors[1]), errors[1])
                self.assertEqual(len(errors), 2)
                self.assertEqual(self.disk.statuses()[-1], ("Close disk", 100))
                self.assertEqual(self.disk.exit_code(), code("BUILD_DISK_HANDLER"))


if __name__ == "__main__":
    unittest.main()
