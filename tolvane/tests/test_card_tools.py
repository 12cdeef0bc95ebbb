"""Cards judged by tools that no one here wrote (fsck.fat, mtools), and the disk
library's own contract on real block devices where the machine allows them."""
import os
import re
import stat
import subprocess
import unittest

from cardtest import CardCase, piece

# What fsck.fat -n says about the deliberate traits of this layout: no backup boot
# sector, no information sector, an empty label; nothing else may appear.
FSCK_TRAITS = [
    "There is no backup boot sector.", "Auto-creating backup boot block.",
    "Created backup of boot sector in sector 6", "No FSINFO sector", "Not automatically creating it.",
    "Label '' stored in boot sector is not valid.", "Auto-removing label from boot sector.",
    "Leaving filesystem unchanged.",
]
FEW_CLUSTERS = ["Warning: Filesystem is FAT32 according to fat_length and fat32_length fields,",
                "but has only %d clusters, less than the required minimum of 65525.",
                "This may lead to problems on some systems."]


def tool_path(tool):
    """The tool's executable on PATH or in the system folders a root shell has, or None."""
    for d in os.environ.get("PATH", "").split(os.pathsep) + ["/sbin", "/usr/sbin"]:
        p = os.path.join(d, tool)
        if d and os.access(p, os.X_OK):
            return p
    return None


def have(tool):
    return tool_path(tool) is not None


def run(args, **env):
    full = dict(os.environ)
    full.update(env)
    args = [tool_path(args[0]) or args[0]] + list(args[1:])
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=full)
    out = p.communicate()[0]
    return p.returncode, out.decode("utf-8", "replace")


def fsck_path():
    return tool_path("fsck.fat")


class ToolsJudgeTheCard(CardCase):
    def check_fsck(self, image, clusters):
        if not fsck_path():
            self.skipTest("fsck.fat is not installed (tools/bootstrap.sh installs dosfstools)")
        code, out = run([fsck_path(), "-n", image])
        allowed = set(FSCK_TRAITS)
        if clusters < 65525:
            allowed.update(line % clusters if "%d" in line else line for line in FEW_CLUSTERS)
        summary = re.compile(r"^%s: \d+ files?, \d+/%d clusters$" % (re.escape(image), clusters))
        for line in out.splitlines():
            line = line.strip()
            if not line or line.startswith("fsck.fat ") or summary.match(line):
                continue
            # The summary may run into the warning on one line.
            head = re.match(r"^(%s: \d+ files?, \d+/%d clusters)(.+)$" % (re.escape(image), clusters), line)
            if head:
                line = head.group(2).strip()
            self.assertIn(line, allowed, out)
        self.assertTrue(any(summary.match(l.strip()) or l.startswith(image) for l in out.splitlines()), out)
        self.assertIn(code, (0, 1), out)  # 1 for the missing backup boot sector alone

    def test_fsck_and_mtools(self):
        for sectors, clusters in [(143360, 58884), (7744512, 963107)]:
            with self.case(sectors=sectors):
                self.disk.reset()
                files = {"mbrec.bin": piece(512), "brec.bin": piece(1024, 2), "payload.bin": piece(4096, 3)}
                self.package(files=files)
                image = self.card(sectors)
                self.assertEqual(self.run_tolvane(), 0)
                self.check_fsck(image, clusters)
                if clusters < 65525:
                    continue  # mtools writes only to volumes of at least 65525 clusters
                if not (have("mcopy") and have("mdir")):
                    self.skipTest("mtools is not installed (tools/bootstrap.sh installs it)")
                source, back = self.path("note.txt"), self.path("back.txt")
                content = b"card check\n" * 500
                with open(source, "wb") as f:
                    f.write(content)
                env = dict(MTOOLS_SKIP_CHECK="1")
                self.assertEqual(run(["mcopy", "-i", image, source, "::/NOTE.TXT"], **env)[0], 0)
                code, listing = run(["mdir", "-i", image, "::/"], **env)
                self.assertEqual(code, 0, listing)
                self.assertTrue(re.search(r"NOTE\s+TXT\s+%d" % len(content), listing), listing)
                self.assertEqual(run(["mcopy", "-i", image, "::/NOTE.TXT", back], **env)[0], 0)
                with open(back, "rb") as f:
                    self.assertEqual(f.read(), content)
                self.check_fsck(image, clusters)
                # The file went into the data area; the pieces in the reserved area stay.
                self.assertEqual(self.sectors(2048, 8), files["payload.bin"])


def block_device_of(path):
    """A node for the block device that holds `path`'s file system, or None."""
    dev = os.stat(path).st_dev
    for name in sorted(os.listdir("/dev")):
        node = os.path.join("/dev", name)
        try:
            st = os.stat(node)
        except OSError:
            continue
        if stat.S_ISBLK(st.st_mode) and st.st_rdev == dev:
            return node
    return None


class Loop(object):
    """A loop device over an image file, detached at the end."""

    def __init__(self, image):
        self.image = image
        self.device = None

    def __enter__(self):
        code, out = run(["losetup", "-f", "--show", self.image])
        if code != 0:
            return None
        self.device = out.strip()
        return self.device

    def __exit__(self, *exc):
        if self.device:
            run(["losetup", "-d", self.device])
        return False


class DiskLibraryContract(CardCase):
    def test_mounted_device_behind_root_is_refused(self):
        node = block_device_of("/")
        if node is None:
            self.skipTest("no device node for the file system of / on this machine")
        self.disk.set_target(node)
        self.assertEqual(self.disk.open_disk(), 0)
        notes = self.disk.notes()
        self.assertTrue(notes and "is mounted at /" in notes[-1], notes)
        self.disk.close_disk()

    def test_block_device_capacity_and_a_whole_run(self):
        if os.geteuid() != 0 or not have("losetup"):
            self.skipTest("loop devices need root and losetup; the image path is tested elsewhere")
        image = self.disk.image(self.path("loop.img"), 143360 + 7, choose=False)
        with Loop(image) as device:
            if not device:
                self.skipTest("no loop device can be made here")
            self.disk.set_target(device)
            self.assertEqual(self.disk.open_disk(), 143360 + 7)
            self.disk.close_disk()
            self.package()
            self.assertEqual(self.run_tolvane(), 0)
        with open(image, "rb") as f:  # flushed through the device onto the file
            self.assertEqual(f.read(512)[510:], b"\x55\xAA")

    def test_mounted_loop_device_is_refused(self):
        if os.geteuid() != 0 or not (have("losetup") and have("mkfs.ext4") and have("mount")):
            self.skipTest("needs root, losetup, mkfs.ext4 and mount")
        image = self.disk.image(self.path("mounted.img"), 16384, choose=False)
        mountpoint = self.path("mnt")
        os.mkdir(mountpoint)
        with Loop(image) as device:
            if not device:
                self.skipTest("no loop device can be made here")
            if run(["mkfs.ext4", "-q", device])[0] != 0 or run(["mount", device, mountpoint])[0] != 0:
                self.skipTest("this machine does not mount loop devices")
            try:
                self.disk.set_target(device)
                self.assertEqual(self.disk.open_disk(), 0)
                self.assertIn("is mounted at %s" % mountpoint, self.disk.notes()[-1])
            finally:
                run(["umount", mountpoint])
            self.assertEqual(self.disk.open_disk(), 16384)  # free again once unmounted
            self.disk.close_disk()

    def test_short_transfers_make_the_same_card(self):
        cards = []
        for limit in (0, 100):
            self.disk.reset()
            self.package()
            self.card()
            self.disk.set_transfer_limit(limit)
            self.assertEqual(self.run_tolvane(), 0)
            cards.append(self.sectors(0, 13320))
        self.assertEqual(cards[0], cards[1])


if __name__ == "__main__":
    unittest.main()
