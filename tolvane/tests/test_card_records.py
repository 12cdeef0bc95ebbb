"""The pieces in the reserved area: the MBREC checksum, placement, skipped pieces,
failures, and pieces that do not fit or would land on the volume."""
import ctypes
import re
import struct
import unittest

import enginetest
from cardtest import CardCase, card_sql, code, piece, text_of

VOLUME = [(0, 1, 1), (12288, 508, 508), (12796, 508, 508), (13304, 16, 16)]
VOLUME_END = 13320  # first sector after the root directory area of the smallest card


def suffixed(text, method):
    return "^" + re.escape(text) + r'\("None" in %s\(card_records\.cpp, line \d+\)\)$' % method


class MbrecChecksum(CardCase):
    def test_checksum_stamped_on_the_first_sector(self):
        sums_to_edcc = b"\x00\x00" + b"\xCC\xED" + b"\x00" * 508
        for content, stamp in [(b"\x00" * 512, b"\x34\x12"), (sums_to_edcc, b"\x00\x00"),
                               (b"\xAB\xCD" + b"\xFF" * 510, struct.pack("<H", (0x1234 - 255) & 0xFFFF))]:
            with self.case(stamp=stamp):
                self.disk.reset()
                self.package(files={"mbrec.bin": content}, brec=(), wfile=())
                self.card()
                self.assertEqual(self.run_tolvane(), 0)
                self.assertEqual(self.disk.writes(), VOLUME + [(8, 1, 1)])
                self.assertEqual(self.sectors(8), stamp + content[2:])

    def test_longer_mbrec_reaches_into_sector_9_until_the_brec_lands(self):
        mbrec = piece(1024)
        self.package(files={"mbrec.bin": mbrec}, brec=(), wfile=())
        self.card()
        self.assertEqual(self.run_tolvane(), 0)
        self.assertEqual(self.sectors(9), mbrec[512:])
        self.assertEqual(self.disk.writes()[-1], (8, 2, 2))


class MbrecFailures(CardCase):
    def test_failures_end_the_run_after_the_volume(self):
        short = {"mbrec.bin": piece(511)}
        narrow = ("CREATE TABLE MBREC(FileName TEXT, Addr INTEGER, SubType INTEGER);"
                  "INSERT INTO MBREC VALUES ('mbrec.bin', 0, 49152);")
        cases = [
            ("two rows", dict(mbrec=("mbrec.bin", "mbrec.bin")), text_of("MBREC_MISMTACH_WITH_FLASH_TYPE")),
            ("no row of the subtype", dict(mbrec_subtype=0xD000), text_of("MBREC_MISMTACH_WITH_FLASH_TYPE")),
            ("short file", dict(files=short), text_of("MBREC_INVALID")),
            ("table of three columns", dict(sql=narrow), None),
        ]
        for label, tables, text in cases:
            with self.case(label=label):
                self.disk.reset()
                self.package(**tables)
                self.card()
                self.assertEqual(self.run_tolvane(), code("PIECE_HANDLER"))
                self.assertEqual(self.disk.writes(), VOLUME)
                errors = self.disk.errors()
                if text is None:  # no list of rows: its length fails inside the handler
                    self.assertEqual(len(errors), 1)
                    self.assertIn("NoneType", errors[0])
                else:
                    self.assertEqual(errors[0], text)
                    self.assertEqual(len(errors), 2)
                self.assertTrue(re.match(suffixed(text or errors[0].split('("None"')[0], "WriteCardMbrec"), errors[-1]),
                                errors[-1])
                self.assertNotIn("Write MBREC", [s for s, p in self.disk.statuses()])
                self.assertEqual(self.disk.exit_code(), code("PIECE_HANDLER"))

    def test_short_write(self):
        self.package()
        self.card()
        self.disk.fail_write(first=8, written=0)
        self.assertEqual(self.run_tolvane(), code("PIECE_HANDLER"))
        self.assertEqual(self.disk.errors()[0], text_of("WRITE_MBREC_FAILED"))
        self.assertEqual(self.disk.writes()[-1], (8, 1, 0))


class Placement(CardCase):
    def test_skipped_pieces(self):
        for label, tables, written in [
                ("no BREC", dict(brec=()), [(8, 1, 1), (2048, 8, 8)]),
                ("two BREC", dict(brec=("brec.bin", "brec.bin")), [(8, 1, 1), (2048, 8, 8)]),
                ("no WFILE", dict(wfile=()), [(8, 1, 1), (9, 2, 2)]),
                ("two WFILE", dict(wfile=(("payload.bin", 1048576),) * 2), [(8, 1, 1), (9, 2, 2)])]:
            with self.case(label=label):
                self.disk.reset()
                files = {"mbrec.bin": piece(512), "brec.bin": piece(1024, 2), "payload.bin": piece(4096, 3)}
                self.package(files=files, **tables)
                self.card()
                self.assertEqual(self.run_tolvane(), 0)
                self.assertEqual(self.disk.writes(), VOLUME + written)
                shown = [s for s, p in self.disk.statuses()]
                self.assertEqual("Writing BREC" in shown, (9, 2, 2) in written)
                self.assertEqual("Writing wfile" in shown, (2048, 8, 8) in written)
                self.assertEqual(self.disk.errors(), [])

    def test_wfile_offset_in_bytes_rounded_down_to_its_sector(self):
        payload = piece(4096, 3)
        for offset in (1048576, 1048576 + 511):
            with self.case(offset=offset):
                self.disk.reset()
                self.package(wfile=(("payload.bin", offset),))
                self.card()
                self.assertEqual(self.run_tolvane(), 0)
                self.assertEqual(self.disk.writes()[-1], (2048, 8, 8))
                self.assertEqual(self.sectors(2048, 8), payload)
                self.assertIn("Write file in offset: 2048 sector, size :8 sec", self.trace)

    def test_wfile_offset_as_text_fails_before_writing(self):
        self.package(wfile=(("payload.bin", "1048576"),))
        self.card()
        self.assertEqual(self.run_tolvane(), code("PIECE_HANDLER"))
        self.assertEqual(self.disk.writes(), VOLUME + [(8, 1, 1), (9, 2, 2)])
        self.assertTrue(re.match(suffixed(self.disk.errors()[0].split("(\"None\"")[0], "WriteFile"),
                                 self.disk.errors()[0]))

    def test_short_brec_and_wfile_use_the_brec_texts(self):
        for files, fault, text in [({"brec.bin": piece(100)}, None, text_of("BREC_INVALID")),
                                   ({"payload.bin": piece(511)}, None, text_of("BREC_INVALID")),
                                   ({}, 9, text_of("WRITE_BREC_FAILED")), ({}, 2048, text_of("WRITE_BREC_FAILED"))]:
            with self.case(files=sorted(files), fault=fault):
                self.disk.reset()
                full = {"mbrec.bin": piece(512), "brec.bin": piece(1024, 2), "payload.bin": piece(4096, 3)}
                full.update(files)
                self.package(files=full)
                self.card()
                if fault is not None:
                    self.disk.fail_write(first=fault, written=1)
                self.assertEqual(self.run_tolvane(), code("PIECE_HANDLER"))
                errors = self.disk.errors()
                self.assertEqual(errors[0], text)
                method = "WriteCardBrec" if "brec.bin" in files or fault == 9 else "WriteFile"
                self.assertTrue(re.match(suffixed(text, method), errors[1]), errors)

    def test_a_piece_named_with_a_nul_fails_instead_of_writing_another_file(self):
        # The BREC row names "brec.bin<NUL>junk"; the file brec.bin is in the package.
        self.package(brec=("brec.bin' || char(0) || 'junk",))
        self.card()
        self.assertEqual(self.run_tolvane(), code("PIECE_HANDLER"))
        self.assertIn("embedded null character in the file name", self.disk.errors()[0])
        self.assertNotIn((9, 2, 2), self.disk.writes())


class MendedPieces(CardCase):
    """Pieces are written whole and never onto the volume."""

    def test_tail_of_a_piece_is_written_with_zeros_to_the_sector_end(self):
        files = {"mbrec.bin": piece(700), "brec.bin": piece(1000, 2), "payload.bin": piece(513, 3)}
        self.package(files=files)
        image = self.card()
        with open(image, "r+b") as card:  # old contents behind the pieces' tails
            card.seek(9 * 512)
            card.write(b"\xEE" * 1024)
            card.seek(2048 * 512)
            card.write(b"\xEE" * 1024)
        self.assertEqual(self.run_tolvane(), 0)
        self.assertEqual(self.disk.writes()[4:], [(8, 2, 2), (9, 2, 2), (2048, 2, 2)])
        self.assertEqual(self.sectors(9, 2), files["brec.bin"] + b"\x00" * 24)
        self.assertEqual(self.sectors(2048, 2), files["payload.bin"] + b"\x00" * 511)
        self.assertIn("card brec offset: 9 sec, size :2 sec", self.trace)

    def test_piece_larger_than_the_transfer_buffer(self):
        size = enginetest.CN_PAKET_SIZE
        for extra, result in [(0, 0), (1, code("PIECE_HANDLER"))]:
            with self.case(extra=extra):
                self.disk.reset()
                files = {"mbrec.bin": piece(512), "payload.bin": b"\x5A" * (size + extra)}
                self.package(files=files, brec=(), wfile=(("payload.bin", 20000 * 512),))
                self.card()
                self.assertEqual(self.run_tolvane(), result)
                if result == 0:
                    self.assertEqual(self.disk.writes()[-1], (20000, size // 512, size // 512))
                else:
                    self.assertEqual(self.disk.writes(), VOLUME + [(8, 1, 1)])
                    self.assertEqual(self.disk.errors()[0], "WFILE_TOO_LARGE: %d bytes do not fit the transfer "
                                                            "buffer of %d bytes" % (size + 1, size))

    def test_piece_landing_on_the_volume(self):
        cases = [  # (first sector, bytes, refused)
            (1, 512, False), (12287, 512, False), (12287, 513, True), (12288, 512, True),
            (VOLUME_END - 1, 512, True), (VOLUME_END, 4096, False), (0, 512, True)]
        for first, size, refused in cases:
            with self.case(first=first, size=size):
                self.disk.reset()
                self.package(files={"mbrec.bin": piece(512), "payload.bin": piece(size, 3)}, brec=(),
                             wfile=(("payload.bin", first * 512),))
                self.card()
                sectors = (size + 511) // 512
                if refused:
                    self.assertEqual(self.run_tolvane(), code("PIECE_HANDLER"))
                    self.assertEqual(self.disk.writes(), VOLUME + [(8, 1, 1)])
                    errors = self.disk.errors()
                    self.assertTrue(errors[0].startswith("WFILE_OVERLAPS_VOLUME: sectors %d to %d reach into "
                                                         % (first, first + sectors - 1)), errors[0])
                    self.assertTrue(re.match(suffixed(errors[0], "WriteFile"), errors[1]), errors[1])
                else:
                    self.assertEqual(self.run_tolvane(), 0)
                    self.assertEqual(self.disk.writes()[-1], (first, sectors, sectors))

    def test_boot_record_landing_on_the_volume(self):
        big = piece(12280 * 512 + 1)  # from sector 8: its padded last sector is 12288
        self.package(files={"mbrec.bin": big}, brec=(), wfile=())
        self.card()
        self.assertEqual(self.run_tolvane(), code("PIECE_HANDLER"))
        self.assertEqual(self.disk.writes(), VOLUME)
        self.assertTrue(self.disk.errors()[0].startswith("MBREC_OVERLAPS_VOLUME: sectors 8 to 12288"))


class BuildBrec(CardCase):
    def test_reads_only_the_matching_boot_record(self):
        import Tolvane
        brec = piece(1024, 2)
        self.package(files={"mbrec.bin": piece(512), "brec.bin": brec})
        maker = Tolvane.ClassMaker()
        maker.InitMaker(enginetest.SCRIPT_LIBRARY, enginetest.DISK_LIBRARY)
        buf = (ctypes.c_ubyte * 2048)()
        self.assertEqual(maker.BuildBrec(buf, 0xD000), 0)
        self.assertEqual(bytes(bytearray(buf)), b"\x00" * 2048)  # not even the marker: nothing read
        self.assertEqual(maker.BuildBrec(brec_buf=buf, flashtype=0xC000), 1024)
        self.assertEqual(bytes(bytearray(buf))[:1024], brec)


if __name__ == "__main__":
    unittest.main()
