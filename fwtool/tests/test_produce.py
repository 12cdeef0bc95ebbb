"""produce end to end on the sample package: devices at once, the table, JSON,
storage dumps, exit statuses, trace lines and the clear errors."""
import json
import os
import unittest

import clitest
import enginetest

KEYS = set(["device", "tid", "tid_hex", "flash", "flash_type", "chip_id", "usb_disk", "upgrade", "app_type",
            "result", "ok", "error", "messages", "exit_code", "statuses", "last_progress", "started", "seconds",
            "storage"])
STATUSES = ["DOWNLOAD TROVS ...", "DOWNLOAD HWSC ...", "DOWNLOAD FWSC ...", "DOWNLOAD MBREC ...",
            "DOWNLOAD BREC ...", "WRITE FILE ...", "TRANSFER OVER ..."]


class Produce(clitest.CliCase):
    def setUp(self):
        self.tmp = enginetest.temporary_directory()
        self.dir = self.tmp.__enter__()
        self.json = os.path.join(self.dir, "results.json")
        self.files = clitest.sample_files()

    def tearDown(self):
        self.tmp.__exit__(None, None, None)

    def produce(self, *args):
        r = clitest.run("produce", enginetest.SAMPLE_PACKAGE, "--json", self.json, *args)
        with open(self.json) as f:
            return r, json.load(f)

    def test_several_devices_with_a_failing_one(self):
        out = os.path.join(self.dir, "storage")
        r, records = self.produce("-n", "3", "--fail", "3:mbrec", "--out", out)
        self.assertEqual(r.status, 1, r)
        self.assertEqual(r.err.strip().splitlines(),
                         ["fwtool: error: 1 of 3 devices failed: see each error in the table, run again with -v "
                          "for the engine's trace, and check the package with 'fwtool inspect %s --check'"
                          % enginetest.SAMPLE_PACKAGE])
        self.assertEqual([rec["device"] for rec in records], [1, 2, 3])
        self.assertEqual(len(set(rec["tid"] for rec in records)), 3)
        for rec in records:
            self.assertEqual(set(rec), KEYS)
            self.assertEqual(rec["tid_hex"], "%X" % rec["tid"])
            self.assertEqual((rec["flash"], rec["flash_type"], rec["app_type"]), ("c000", 0xC000, 1))
            self.assertTrue(rec["seconds"] >= 0 and rec["started"] > 0)
        for rec in records[:2]:
            self.assertEqual((rec["result"], rec["ok"], rec["error"], rec["exit_code"]), (0, True, "", 0))
            self.assertEqual(rec["statuses"], STATUSES)
            self.assertEqual(rec["last_progress"], 90)
            self.assertEqual(rec["storage"]["mbr"], len(self.files["mbrec_c000.bin"]))
            stem = os.path.join(out, "device%d-%s" % (rec["device"], rec["tid_hex"]))
            with open(stem + ".mbr", "rb") as f:
                self.assertEqual(f.read(), self.files["mbrec_c000.bin"])
            with open(stem + ".brec", "rb") as f:
                self.assertEqual(f.read(), self.files["brec.bin"])
            with open(stem + ".payload", "rb") as f:
                self.assertEqual(f.read()[1048576:], self.files["payload.bin"])
        bad = records[2]
        self.assertEqual((bad["result"], bad["ok"], bad["exit_code"]), (-1001, False, -1001))
        self.assertEqual(bad["error"], "DOWNLOAD_MBREC_FAILED")
        self.assertEqual(bad["statuses"][-1], "DOWNLOAD MBREC ...")
        self.assertNotIn("mbr", bad["storage"])
        self.assertIn("DOWNLOAD_MBREC_FAILED", r.out)
        self.assertFalse(os.path.exists(os.path.join(out, "device3-%s.mbr" % bad["tid_hex"])))

    def test_flash_types_upgrade_and_usb_disk(self):
        cases = [
            (["--flash", "nor:201", "--upgrade"], "nor", 0x201, 2),
            (["--flash", "nor"], "nor", 0x201, 1),   # the package's first NOR table entry
            (["--flash", "other", "--udisk"], "other", None, 3),
            (["--udisk", "--upgrade", "--rate", "50"], "c000", None, 4),
        ]
        for args, flash, chip, app_type in cases:
            r, records = self.produce("-n", "2", *args)
            self.assertOk(r)
            self.assertIn("2 of 2 devices produced", r.out)
            for rec in records:
                self.assertEqual((rec["flash"], rec["chip_id"], rec["app_type"], rec["result"]),
                                 (flash, chip, app_type, 0), args)

    def test_trace_lines_go_to_the_log_and_with_v_to_the_screen(self):
        log = os.path.join(self.dir, "trace.log")
        r = clitest.run("produce", enginetest.SAMPLE_PACKAGE, "-n", "2", "--log", log, "-v")
        self.assertOk(r)
        with open(log) as f:
            lines = f.read().splitlines()
        for tid in ("100", "101"):
            self.assertIn("[%s]: DOWNLOAD TROVS ... (5%%)" % tid, lines)
        self.assertIn("  trace: [101]: DOWNLOAD TROVS ... (5%)", r.out.splitlines())
        quiet = clitest.run("produce", enginetest.SAMPLE_PACKAGE)
        self.assertOk(quiet)
        self.assertNotIn("trace:", quiet.out)

    def test_bad_input_gives_one_clear_line(self):
        text = os.path.join(self.dir, "notes.txt")
        with open(text, "w") as f:
            f.write("hello\n")
        pkg = enginetest.SAMPLE_PACKAGE
        # FileTable understates the payload: a device would get it cut, reported as written.
        cut = enginetest.build_package(os.path.join(self.dir, "cut.fw"), clitest.sample_sql() +
                                       "\nUPDATE FileTable SET FileLength = 1 WHERE FileName = 'payload.bin';",
                                       self.files)
        storage = os.path.join(self.dir, "storage")
        cases = [
            ((os.path.join(self.dir, "none.fw"),), "not found"),
            ((cut, "--out", storage), "FileTable row", "('payload.bin'): gives 1 bytes but the file holds"),
            ((text,), "is not a package"),
            ((pkg, "-n", "0"), "give from 1 to 64 devices"),
            ((pkg, "--flash", "nand"), "give --flash c000, nor:ID"),
            ((pkg, "--flash", "nor:xyz"), "in hexadecimal"),
            ((pkg, "--fail", "4:mbrec"), "N from 1 to 1"),
            ((pkg, "--fail", "1:later"), "STEP one of"),
            ((pkg, "--json", os.path.join(self.dir, "no", "such", "r.json")), "give --json a writable path"),
        ]
        for case in cases:
            self.assertUserError(clitest.run("produce", *case[0]), *case[1:])
        self.assertFalse(os.path.exists(storage), "no device was produced")


if __name__ == "__main__":
    unittest.main()
