"""card end to end on image files and loop devices: the run, the card map, the
read-back verify, the fsck.fat verdict, what a target may hold, failures (a
failing flush among them) and the clear errors."""
import ast
import json
import os
import shutil
import sqlite3
import subprocess
import unittest

import clitest
import enginetest
from fwtool import card, card_layout, card_target, package

MiB = 1024 * 1024

# What fsck.fat -n says about a card of this layout (no backup boot sector, no
# information sector, empty label, fewer than 65525 clusters).
FSCK_SMALL_CARD = """fsck.fat 4.2 (2021-01-31)
There is no backup boot sector.
  Auto-creating backup boot block.
Created backup of boot sector in sector 6
No FSINFO sector
  Not automatically creating it.
Label '' stored in boot sector is not valid.
  Auto-removing label from boot sector.

Leaving filesystem unchanged.
/tmp/c.img: 0 files, 1/58884 clusters
Warning: Filesystem is FAT32 according to fat_length and fat32_length fields,
  but has only 58884 clusters, less than the required minimum of 65525.
  This may lead to problems on some systems.
"""


class Card(clitest.CliCase):
    def setUp(self):
        self.tmp = enginetest.temporary_directory()
        self.dir = self.tmp.__enter__()
        self.files = clitest.sample_files()

    def tearDown(self):
        self.tmp.__exit__(None, None, None)

    def package(self, extra_sql="", name="p.fw", **files):
        merged = dict(self.files)
        merged.update(files)
        return enginetest.build_package(os.path.join(self.dir, name), clitest.sample_sql() + extra_sql, merged)

    def test_card_on_a_new_image_is_mapped_verified_and_checked(self):
        image = os.path.join(self.dir, "card.img")
        r = clitest.run("card", enginetest.SAMPLE_PACKAGE, "--disk", image, "--size", "128M")
        self.assertOk(r)
        self.assertEqual(os.path.getsize(image), 128 * MiB)
        for line in ("  sector 0               boot sector (FAT32, 2 sectors per cluster)",
                     "  sectors 8-9            MBREC mbrec_c000.bin (partly overwritten by BREC)",
                     "  sectors 9-11           BREC brec.bin",
                     "  sectors 2048-2647      WFILE payload.bin",
                     "  sectors 12288-13256    first allocation table",
                     "  boot sector matches the volume's geometry",
                     "  MBREC holds mbrec_c000.bin with its checksum 09 B4 written into bytes 0-1, 2 sectors "
                     "from sector 8",
                     "  WFILE matches payload.bin, 600 sectors from sector 2048",
                     "card made and verified: %s" % image):
            self.assertIn(line, r.err.splitlines())
        self.assertEqual(r.out, "")
        self.assertIn("note: fsck.fat -n exits 1 on this layout; mtools needs MTOOLS_SKIP_CHECK=1", r.err)
        self.assertNotIn("fewer than FAT32's minimum", r.err)   # 128 MiB has enough clusters
        if card.which("fsck.fat"):
            self.assertIn("fsck.fat -n: nothing beyond this layout's traits", r.err)
        with open(image, "rb") as f:
            f.seek(2048 * 512)
            self.assertEqual(f.read(len(self.files["payload.bin"])), self.files["payload.bin"])
        # An existing image that holds a card of this layout is used as it is.
        self.assertOk(clitest.run("card", enginetest.SAMPLE_PACKAGE, "--disk", image))

    def test_verify_names_each_difference(self):
        # A payload of 1000 bytes lands as two sectors, the second completed by zeros.
        pkg_path = self.package("UPDATE FileTable SET FileLength = 1000 WHERE FileName = 'payload.bin';",
                                **{"payload.bin": b"\x77" * 1000})
        image = os.path.join(self.dir, "card.img")
        self.assertOk(clitest.run("card", pkg_path, "--disk", image, "--size", "80M"))
        geometry = card_layout.Geometry(80 * MiB // 512)
        with package.Package(pkg_path) as pkg:
            db = pkg.config()
            pieces = card_layout.pieces(pkg, db)
            db.close()
        self.assertEqual(card.verify(image, geometry, pieces)[1], [])
        corruptions = [
            (0, 13, "the boot sector differs"),
            (geometry.fat2, 0, "the allocation tables or the root directory"),
            (geometry.root + 15, 511, "the allocation tables or the root directory"),
            (8, 0, "MBREC differs from mbrec_c000.bin at sector 8"),   # the checksum stamp
            (9, 100, "BREC differs from brec.bin at sector 9"),
            (2049, 1000 - 512, "WFILE differs from payload.bin at sector 2049"),   # the zero completion
        ]
        for sector, offset, problem in corruptions:
            copy = os.path.join(self.dir, "bad.img")
            shutil.copyfile(image, copy)
            with open(copy, "r+b") as f:
                f.seek(sector * 512 + offset)
                byte = f.read(1)
                f.seek(sector * 512 + offset)
                f.write(bytearray([bytearray(byte)[0] ^ 0x01]))
            problems = card.verify(copy, geometry, pieces)[1]
            self.assertEqual(len(problems), 1, (sector, problems))
            self.assertIn(problem, problems[0])

    def test_the_prompt_names_model_and_removable_flag(self):
        # A /sys tree as the kernel lays it out, for the device numbers of os.devnull:
        # a partition's folder inside its disk's, the disk with removable and device/.
        rdev = os.stat(os.devnull).st_rdev
        disk = os.path.join(self.dir, "devices", "usb1", "block", "sdb")
        os.makedirs(os.path.join(disk, "device"))
        os.makedirs(os.path.join(disk, "sdb1"))
        os.makedirs(os.path.join(self.dir, "dev", "block"))
        os.symlink(os.path.join(disk, "sdb1"),
                   os.path.join(self.dir, "dev", "block", "%d:%d" % (os.major(rdev), os.minor(rdev))))
        for name, text in (("removable", "1\n"), ("device/vendor", "Generic \n"), ("device/model", "SD Reader\n")):
            with open(os.path.join(disk, name), "w") as f:
                f.write(text)
        self.assertEqual(card_target.describe_block(os.devnull, 80 * MiB, self.dir),
                         "80.0 MiB, 163840 sectors, model Generic SD Reader, removable")
        with open(os.path.join(disk, "removable"), "w") as f:
            f.write("0\n")
        self.assertIn("model Generic SD Reader, NOT removable", card_target.describe_block(os.devnull, 80 * MiB, self.dir))
        self.assertEqual(card_target.block_traits(os.devnull, os.path.join(self.dir, "nothing")), ("", None))

    def test_fsck_is_judged_by_its_output(self):
        self.assertEqual(card.judge_fsck(FSCK_SMALL_CARD), [])
        wrong = FSCK_SMALL_CARD + "Free cluster summary wrong (58883 vs. really 58882)\n  Auto-correcting.\n"
        self.assertEqual(card.judge_fsck(wrong), ["Free cluster summary wrong (58883 vs. really 58882)",
                                                  "  Auto-correcting."])

    def test_a_failed_card_run_says_why_and_removes_the_image_it_made(self):
        # An MBREC file under one sector: the card maker fails at its boot record.
        pkg_path = self.package("UPDATE FileTable SET FileLength = 100 WHERE FileName = 'mbrec_c000.bin';",
                                **{"mbrec_c000.bin": b"\x11" * 100})
        image = os.path.join(self.dir, "c.img")
        report = os.path.join(self.dir, "card.json")
        r = clitest.run("card", pkg_path, "--disk", image, "--size", "80M", "--json", report)
        self.assertEqual(r.status, 1, r)
        errors = [line for line in r.err.splitlines() if line.startswith("fwtool:")]
        self.assertEqual(errors, ["fwtool: error: card not made (-115): MBREC_INVALID: a boot "
                                  "record or the payload could not be written; check the package with 'fwtool "
                                  "inspect %s --check'" % pkg_path])
        self.assertIn("removed %s, which this run had created" % image, r.err)
        self.assertFalse(os.path.exists(image))
        with open(report) as f:
            record = json.load(f)
        self.assertEqual((record["ok"], record["result"], record["created"], record["removed"],
                          record["failed_step"]), (False, -115, True, True, "write mbrec"))
        # An image that was there before stays, whatever happens.
        with open(image, "wb") as f:
            f.truncate(80 * MiB)
        self.assertEqual(clitest.run("card", pkg_path, "--disk", image).status, 1)
        self.assertEqual(os.path.getsize(image), 80 * MiB)

    def test_a_failed_layout_write_is_named_as_such(self):
        # The size is checked before the run, so a -116 is a write that failed.
        image = os.path.join(self.dir, "short.img")
        r = clitest.run("card", enginetest.SAMPLE_PACKAGE, "--disk", image, "--size", "80M", "--fail", "1:write")
        self.assertEqual(r.status, 1, r)
        errors = [line for line in r.err.splitlines() if line.startswith("fwtool:")]
        self.assertEqual(len(errors), 1, r)
        self.assertIn("card not made (-116): WRITE_MBREC_FAILED: the volume could not be laid out: a write to "
                      "the card failed", errors[0])
        self.assertFalse(os.path.exists(image))

    def test_an_existing_image_is_overwritten_only_when_it_is_a_card_or_zeros(self):
        image = os.path.join(self.dir, "old.img")
        with open(image, "wb") as f:
            f.truncate(80 * MiB)
            f.seek(40 * MiB)
            f.write(b"holiday photos")
        r = clitest.run("card", enginetest.SAMPLE_PACKAGE, "--disk", image)
        self.assertUserError(r, "already holds data that is neither a card of this layout nor zeros", "--force")
        with open(image, "rb") as f:
            f.seek(40 * MiB)
            self.assertEqual(f.read(14), b"holiday photos")
        r = clitest.run("card", enginetest.SAMPLE_PACKAGE, "--disk", image, "--force", "--json", "-")
        self.assertOk(r)
        record = json.loads(r.out)
        self.assertEqual((record["ok"], record["created"], record["sectors"], record["clusters"] < 65525),
                         (True, False, 80 * MiB // 512, False))
        self.assertEqual([p["name"] for p in record["pieces"]], ["MBREC", "BREC", "WFILE"])
        self.assertOk(clitest.run("card", enginetest.SAMPLE_PACKAGE, "--disk", image))   # now a card
        zeros = os.path.join(self.dir, "zeros.img")
        with open(zeros, "wb") as f:
            f.write(b"\0" * (72 * MiB))                     # zeros that are really written
        r = clitest.run("card", enginetest.SAMPLE_PACKAGE, "--disk", zeros)
        self.assertOk(r)
        self.assertIn("note: this card has 60916 clusters, fewer than FAT32's minimum of 65525", r.err)

    def test_bad_input_gives_one_clear_line(self):
        existing = os.path.join(self.dir, "old.img")
        with open(existing, "wb") as f:
            f.truncate(80 * MiB)
        small = os.path.join(self.dir, "small.img")
        with open(small, "wb") as f:
            f.truncate(MiB)
        pkg = enginetest.SAMPLE_PACKAGE
        new = os.path.join(self.dir, "new.img")
        cases = [
            ((pkg, "--disk", new), "does not exist", "give --size"),
            ((pkg, "--disk", new, "--size", "12X"), "bad size"),
            ((pkg, "--disk", new, "--size", "1000"), "not a whole number of 512-byte sectors"),
            ((pkg, "--disk", new, "--size", "1000K"), "--size 1000K is 1000.0 KiB (2000 sectors), too small: a card "
             "must hold from 70 MiB (143360 sectors) to 32 GiB (67121151 sectors)"),
            ((pkg, "--disk", new, "--size", "60M"), "too small"),
            ((pkg, "--disk", new, "--size", "33G"), "33.0 GiB (69206016 sectors), too large"),
            ((pkg, "--disk", new, "--size", "99999999999999T"), "too large"),
            ((pkg, "--disk", new, "--size", "128M", "--json", self.dir), "is a folder"),
            ((pkg, "--disk", existing, "--size", "100M"), "already exists with 83886080 bytes"),
            ((pkg, "--disk", os.path.join(self.dir, "no", "c.img"), "--size", "80M"), "not found"),
            ((pkg, "--disk", os.devnull), "neither an image file nor a block device"),
            ((pkg, "--disk", self.dir), "neither an image file nor a block device"),
            ((os.path.join(self.dir, "none.fw"), "--disk", existing), "package", "not found"),
            ((self.package("UPDATE FileTable SET FileLength = 1 WHERE FileName = 'brec.bin';"), "--disk", new,
              "--size", "80M"), "FileTable row", "('brec.bin'): gives 1 bytes but the file holds"),
            ((pkg, "--disk", small), "image %s is 1.0 MiB (2048 sectors), too small" % small),
            # The card maker would fail at its boot record: refused before the card is touched.
            ((self.package("DELETE FROM MBREC WHERE FlashType = 49152;", "nombrec.fw"), "--disk", new, "--size", "80M"),
             "MBREC: no row for flash type 0xC000; the card maker fails with MBREC_MISMTACH_WITH_FLASH_TYPE"),
        ]
        for case in cases:
            self.assertUserError(clitest.run("card", *case[0]), *case[1:])
        self.assertFalse(os.path.exists(new))


    def test_a_failing_flush_leaves_the_card_not_made(self):
        # The disk library's flush at the close answers EIO (a pulled or dying card):
        # the read-back would still find the data in the page cache.
        image = os.path.join(self.dir, "c.img")
        record_path = os.path.join(self.dir, "station.db")
        report = os.path.join(self.dir, "card.json")
        r = clitest.run("card", enginetest.SAMPLE_PACKAGE, "--disk", image, "--size", "80M", "--fail", "1:flush",
                        "--record", record_path, "--json", report)
        self.assertEqual(r.status, 1, r)
        errors = [line for line in r.err.splitlines() if line.startswith("fwtool:")]
        self.assertEqual(len(errors), 1, r)
        self.assertIn("fwtool: error: card not made: closing the card failed, so what was written may not have "
                      "reached it (flush of the card: Input/output error", errors[0])
        self.assertNotIn("card made and verified", r.err)
        self.assertFalse(os.path.exists(image))
        with open(report) as f:
            made = json.load(f)
        self.assertEqual([made[k] for k in ("ok", "result", "failed_step")], [False, 0, "close disk"])
        conn = sqlite3.connect(record_path)
        try:
            self.assertEqual(conn.execute("SELECT outcome, failed_step FROM runs").fetchall(),
                             [("failed", "close disk")])
        finally:
            conn.close()


class Modules(unittest.TestCase):
    def test_no_fwtool_module_imports_one_that_imports_it_back(self):
        folder = os.path.dirname(os.path.abspath(card.__file__))
        imports = {}
        for name in os.listdir(folder):
            if name.endswith(".py"):
                with open(os.path.join(folder, name)) as f:
                    tree = ast.parse(f.read())
                found = set()
                for node in ast.walk(tree):   # function-level imports count as well
                    if isinstance(node, ast.ImportFrom) and node.level == 1:
                        found.update([node.module.split(".")[0]] if node.module else [a.name for a in node.names])
                imports[name[:-3]] = found

        def reaches(start, goal, seen):
            for other in imports.get(start, ()):
                if other == goal or (other not in seen and reaches(other, goal, seen | set([other]))):
                    return True
            return False

        circles = sorted(m for m in imports if reaches(m, m, set([m])))
        self.assertEqual(circles, [])


def _loop_device(image):
    """Attaches `image` to a free loop device; answers its path, or None where
    this machine does not allow it (not root, no loop devices, in a container)."""
    try:
        out = subprocess.check_output(["losetup", "-f", "--show", image], stderr=subprocess.STDOUT)
    except (OSError, subprocess.CalledProcessError):
        return None
    return out.decode().strip() or None


class BlockDevice(clitest.CliCase):
    """A loop device stands for a card, or for a disk that is not one: the kernel
    says it is not removable."""

    def setUp(self):
        self.tmp = enginetest.temporary_directory()
        self.dir = self.tmp.__enter__()
        self.devices = []

    def tearDown(self):
        for device in self.devices:
            subprocess.call(["losetup", "-d", device])
        self.tmp.__exit__(None, None, None)

    def ext4_image(self, name):
        if card.which("mkfs.ext4") is None:
            self.skipTest("mkfs.ext4 is not installed (e2fsprogs)")
        image = os.path.join(self.dir, name)
        with open(image, "wb") as f:
            f.truncate(80 * MiB)
        subprocess.check_call([card.which("mkfs.ext4"), "-q", "-F", "-L", "backup", image])
        return image

    def test_an_image_with_a_file_system_is_named_and_refused(self):
        image = self.ext4_image("ext4.img")
        r = clitest.run("card", enginetest.SAMPLE_PACKAGE, "--disk", image)
        self.assertUserError(r, "already holds data that is neither a card of this layout nor zeros",
                             "(a file system (ext4, label 'backup'))", "--force")

    def test_a_device_with_ext4_needs_force_and_non_removable_and_yes_only_answers(self):
        image = self.ext4_image("disk.img")
        device = _loop_device(image)
        if device is None:
            self.skipTest("this machine does not allow loop devices (losetup)")
        self.devices.append(device)
        with open(image, "rb") as f:
            before = f.read()
        pkg = enginetest.SAMPLE_PACKAGE
        for args, fragments in [
            (("--yes",), ("is not removable", "--non-removable")),
            (("--yes", "--force"), ("is not removable", "--non-removable")),
            (("--yes", "--non-removable"), ("already holds data that is neither a card of this layout nor zeros",
                                            "(a file system (ext4, label 'backup'))", "--force")),
        ]:
            self.assertUserError(clitest.run("card", pkg, "--disk", device, *args), *fragments)
        # With both, the prompt still comes (and nobody is there to answer it).
        r = clitest.run("card", pkg, "--disk", device, "--force", "--non-removable")
        self.assertEqual(r.status, 2, r)
        self.assertIn("there is nobody to confirm: give --yes", r.err)
        with open(image, "rb") as f:
            self.assertTrue(f.read() == before, "the device was written")
        r = clitest.run("card", pkg, "--disk", device, "--yes", "--force", "--non-removable", "--no-record")
        self.assertOk(r)
        self.assertIn("card made and verified: %s" % device, r.err)
        # Now it holds a card of this layout, which is used without --force.
        self.assertOk(clitest.run("card", pkg, "--disk", device, "--yes", "--non-removable", "--no-record"))


class CardChecks(unittest.TestCase):
    def test_the_size_range_holds_both_its_edges(self):
        cases = [(card_target.MIN_SECTORS - 1, "too small"), (card_target.MIN_SECTORS, None),
                 (card_target.MAX_SECTORS, None), (card_target.MAX_SECTORS + 1, "too large")]
        for sectors, refusal in cases:
            if refusal is None:
                card_target.check_capacity(sectors * card_layout.SECTOR, "the card")
                continue
            with self.assertRaises(card.UserError) as raised:
                card_target.check_capacity(sectors * card_layout.SECTOR, "the card")
            self.assertIn(refusal, str(raised.exception), sectors)

    def test_one_stray_byte_anywhere_is_data(self):
        # Sparse images with one written block: the stray byte at its first and at
        # its last byte, at the image's last byte, and a block of zeros only.
        size = 80 * MiB
        block = 1 * MiB
        cases = [(block, b"\x01" + b"\0" * 4095, None), (block, b"\0" * 4095 + b"\x01", None),
                 (size - 4096, b"\0" * 4095 + b"\x01", None), (block, b"\0" * 4096, "zeros"),
                 (None, b"", "zeros")]
        # A block device is sampled: its head, its tail and evenly spread pieces are
        # read (a stray byte in each is found), the gaps between the pieces are not.
        head, step = card_target.HEAD_BYTES, (size - card_target.HEAD_BYTES - card_target.TAIL_BYTES) // card_target.SAMPLE_COUNT
        sampled = [(head - 1, None), (size - 1, None), (head + 7 * step, None),
                   (head + 7 * step + card_target.SAMPLE_BYTES - 1, None),
                   (head + 7 * step + card_target.SAMPLE_BYTES, "zeros")]
        cases = [(at, data, want, False) for at, data, want in cases] + \
                [(at, b"\x01", want, True) for at, want in sampled]
        with enginetest.temporary_directory() as folder:
            image = os.path.join(folder, "c.img")
            for at, data, want, sample in cases:
                with open(image, "wb") as f:
                    f.truncate(size)
                    if at is not None:
                        f.seek(at)
                        f.write(data)
                self.assertEqual(card_target.image_contents(image, size, sampled=sample), want,
                                 (at, data[:1], data[-1:], sample))


if __name__ == "__main__":
    unittest.main()
