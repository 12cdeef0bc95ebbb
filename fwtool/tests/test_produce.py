"""produce end to end on the sample package: devices at once, the table, JSON,
storage dumps, exit statuses, trace lines, Ctrl-C, byte progress and the clear
errors."""
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

import clitest
import enginetest

KEYS = set(["device", "tid", "tid_hex", "flash", "flash_type", "chip_id", "usb_disk", "upgrade", "app_type",
            "result", "ok", "error", "messages", "exit_code", "statuses", "last_progress", "started", "seconds",
            "storage", "failed_step", "failed_code", "failed_code_name", "stopped", "port", "serial", "uuid",
            "station"])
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
        self.assertEqual(r.out, "")
        errors = [line for line in r.err.splitlines() if line.startswith("fwtool:")]
        self.assertEqual(errors,
                         ["fwtool: error: 1 of 3 devices failed: see each error in the table, run again with -v "
                          "for the engine's trace, and check the package with 'fwtool inspect %s --check'"
                          % enginetest.SAMPLE_PACKAGE])
        self.assertEqual([(rec["device"], rec["port"], rec["serial"]) for rec in records],
                         [(1, "1", None), (2, "2", None), (3, "3", None)])
        self.assertEqual(len(set(rec["uuid"] for rec in records)), 3)
        self.assertEqual(len(set(rec["tid"] for rec in records)), 3)
        for rec in records:
            self.assertEqual(set(rec), KEYS)
            self.assertEqual(rec["tid_hex"], "%X" % rec["tid"])
            self.assertEqual((rec["flash"], rec["flash_type"], rec["app_type"]), ("c000", 0xC000, 1))
            self.assertTrue(rec["seconds"] >= 0 and rec["started"] > 0)
        for rec in records[:2]:
            self.assertEqual((rec["result"], rec["ok"], rec["error"], rec["exit_code"]), (0, True, "", 0))
            self.assertEqual((rec["failed_step"], rec["failed_code"], rec["stopped"]), (None, None, False))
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
        self.assertEqual((bad["failed_step"], bad["failed_code"], bad["failed_code_name"]),
                         ("mbrec", 11, "injected fault"))
        self.assertEqual(bad["statuses"][-1], "DOWNLOAD MBREC ...")
        self.assertNotIn("mbr", bad["storage"])
        self.assertIn("3      102   c000         trov            -1001", r.err)
        self.assertIn("DOWNLOAD_MBREC_FAILED (mbrec: 11 injected fault)", r.err)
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
            self.assertIn("2 of 2 devices produced", r.err)
            for rec in records:
                self.assertEqual((rec["flash"], rec["chip_id"], rec["app_type"], rec["result"]),
                                 (flash, chip, app_type, 0), args)

    def test_trace_lines_go_to_the_log_and_with_v_to_the_screen(self):
        log = os.path.join(self.dir, "trace.log")
        r = clitest.run("produce", enginetest.SAMPLE_PACKAGE, "-n", "2", "--log", log, "-v")
        self.assertOk(r)
        again = clitest.run("produce", enginetest.SAMPLE_PACKAGE, "--fail", "1:hwsc", "--log", log)
        self.assertEqual(again.status, 1, again)
        with open(log) as f:
            stamped = f.read().splitlines()
        stamp = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ")
        self.assertTrue(all(stamp.match(line) for line in stamped), stamped)
        lines = [line[24:] for line in stamped]
        starts = [i for i, line in enumerate(lines) if line.startswith("==== run start: fwtool ")]
        self.assertEqual(len(starts), 2, lines)
        self.assertTrue(lines[starts[1]].endswith("produce %s --fail 1:hwsc --log %s"
                                                  % (enginetest.SAMPLE_PACKAGE, log)), lines[starts[1]])
        self.assertEqual([line for line in lines if line.startswith("==== run end")],
                         ["==== run end: exit status 0", "==== run end: exit status 1"])
        self.assertEqual(lines[-1], "==== run end: exit status 1")
        for tid in ("100", "101"):
            self.assertIn("[%s]: DOWNLOAD TROVS ... (5%%)" % tid, lines[:starts[1]])
        self.assertIn("  trace: [101]: DOWNLOAD TROVS ... (5%)", r.err.splitlines())
        self.assertEqual(r.out, "")
        quiet = clitest.run("produce", enginetest.SAMPLE_PACKAGE)
        self.assertOk(quiet)
        self.assertNotIn("trace:", quiet.err)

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
            ((pkg, "--json", self.dir), "is a folder"),
            ((pkg, "--out", text), "is not a folder"),
            ((pkg, "--out", os.path.join(text, "sub")), "is not a folder"),
            ((pkg, "--rate", "nan"), "out of range"),
            ((pkg, "--rate", "inf"), "out of range"),
            ((pkg, "--rate", "-1"), "out of range"),
            ((pkg, "--rate", "0.0000001"), "below one byte per second"),
            ((pkg, "--fail", "1:switch_to_trov"), "only a device in USB-disk mode is switched", "--udisk"),
        ]
        for case in cases:
            # One line on stderr, and nothing else: no device was touched.
            self.assertUserError(clitest.run("produce", *case[0]), *case[1:])
        self.assertFalse(os.path.exists(storage), "no device was produced")
        slowest = clitest.run("produce", pkg, "--rate", "0.000001", "--fail", "1:trovs")
        self.assertEqual(slowest.status, 1, slowest)   # accepted: it fails before any data is sent
        self.assertIn("DOWNLOAD_TROVS_FAILED", slowest.err)

    def test_json_to_standard_output_is_all_that_is_there(self):
        r = clitest.run("produce", enginetest.SAMPLE_PACKAGE, "-n", "2", "--fail", "2:wfile", "--json", "-")
        self.assertEqual(r.status, 1, r)
        records = json.loads(r.out)
        self.assertEqual([(rec["ok"], rec["failed_step"]) for rec in records], [(True, None), (False, "wfile")])
        self.assertIn("device tid", r.err)
        quiet = clitest.run("produce", enginetest.SAMPLE_PACKAGE, "--json", "-", "--quiet", "--fail", "1:over")
        self.assertEqual(json.loads(quiet.out)[0]["failed_step"], "over")
        self.assertEqual(len(quiet.err.strip().splitlines()), 1, quiet)   # the error line alone

    def test_failing_step_and_code(self):
        cases = [
            (["--fail", "1:open"], "open", 11, -1001, -1001),
            (["--fail", "1:call_fwsc"], "call_fwsc", 11, -1001, -1001),
            (["--fail", "1:over"], "over", 11, -1001, -1001),
            # Production answers -9998 for a switch failure and reports exit -2: both stay as
            # they are, the step says what failed.
            (["--fail", "1:switch_to_trov", "--udisk"], "switch_to_trov", 11, -9998, -2),
        ]
        for args, step, code, result, exit_code in cases:
            r, records = self.produce(*args)
            self.assertEqual(r.status, 1, r)
            rec = records[0]
            self.assertEqual((rec["failed_step"], rec["failed_code"], rec["result"], rec["exit_code"]),
                             (step, code, result, exit_code), args)
            self.assertIn("(%s: %d injected fault)" % (step, code), r.err)

    def test_the_closing_hint_names_the_flash_the_package_lacks(self):
        sql = clitest.sample_sql() + "DELETE FROM MBREC WHERE FlashType = 0; DELETE FROM FWSC WHERE FlashType = 0;"
        pkg = enginetest.build_package(os.path.join(self.dir, "p.fw"), sql, self.files)
        r = clitest.run("produce", pkg, "--flash", "other")
        self.assertEqual(r.status, 1, r)
        self.assertIn("give the package MBREC and FWSC rows for flash other (see 'fwtool inspect %s --check "
                      "--flash other')" % pkg, r.err.splitlines()[-1])
        plain = clitest.run("inspect", pkg, "--check")
        self.assertOk(plain)
        self.assertIn("flash types with MBREC and FWSC rows: c000 (0xC000), nor (0xD000)", plain.out)
        self.assertIn("check: no findings (a device of another flash type fails: see --flash)", plain.out)
        named = clitest.run("inspect", pkg, "--check", "--flash", "other", "--flash", "c000")
        self.assertEqual(named.status, 1, named)
        self.assertIn("MBREC, FWSC: no row for flash type other (0x0); a device of that type fails", named.out)
        self.assertNotIn("c000 (0xC000); a device", named.out)


class FullDisk(object):
    """Test case mix-in: self.full, a folder on a file system of a few KB that is
    full (a tmpfs mounted for the test; root only). A name can still be made there
    (an empty file takes no block), so the checks before the run pass; every write
    of data fails with ENOSPC."""

    def setUp(self):
        if os.getuid() != 0:
            self.skipTest("mounting a small file system needs root")
        self.tmp = enginetest.temporary_directory()
        self.dir = self.tmp.__enter__()
        self.full = os.path.join(self.dir, "full")
        os.mkdir(self.full)
        with open(os.devnull, "w") as null:
            if subprocess.call(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", self.full],
                               stdout=null, stderr=null) != 0:
                self.tmp.__exit__(None, None, None)
                self.skipTest("cannot mount a tmpfs here")
        self.addCleanup(self.tmp.__exit__, None, None, None)
        self.addCleanup(subprocess.call, ["umount", self.full])
        self.kept = os.path.join(self.full, "kept.json")
        with open(self.kept, "w") as f:
            f.write("[]\n")
        try:
            with open(os.path.join(self.full, "filler"), "wb") as f:
                while True:
                    f.write(b"x" * 1024)
                    f.flush()
        except (IOError, OSError):
            pass


class ResultsAfterTheRun(FullDisk, clitest.CliCase):
    def test_a_full_disk_loses_no_result_and_leaves_no_empty_file(self):
        storage = os.path.join(self.full, "storage")
        cases = [(["--json", os.path.join(self.full, "r.json")], "r.json"),
                 (["--json", self.kept], "kept.json"),
                 (["--out", storage], "device1-"),
                 (["--json", self.kept, "--out", storage, "--fail", "2:mbrec"], "kept.json")]
        for args in cases:
            before = [n for n in sorted(os.listdir(self.full)) if n != "storage"]
            r = clitest.run("produce", enginetest.SAMPLE_PACKAGE, "-n", "2", "--no-record", *args[0])
            self.assertEqual(r.status, 1, r)
            lines = r.err.splitlines()
            # The table came first, then the one error line.
            table = [i for i, line in enumerate(lines) if line.startswith("device tid")]
            self.assertEqual(len(table), 1, r)
            self.assertTrue(lines[table[0] + 1].startswith("1 "), r)
            self.assertTrue(lines[-1].startswith("fwtool: error: devices ran; results not saved: cannot write "),
                            r)
            self.assertIn(args[1], lines[-1])
            self.assertIn("No space left on device", lines[-1])
            # Nothing new but an empty --out folder; what was there is as it was.
            now = [n for n in sorted(os.listdir(self.full)) if n != "storage"]
            self.assertEqual(now, before, r)
            if os.path.isdir(storage):
                self.assertEqual(os.listdir(storage), [])
            with open(self.kept) as f:
                self.assertEqual(f.read(), "[]\n")


class Interrupt(clitest.CliCase):
    """Ctrl-C while slow devices write their payload."""

    def test_ctrl_c_stops_every_device_and_still_reports(self):
        for count in (1, 3):
            with enginetest.temporary_directory() as tmp:
                path = os.path.join(tmp, "r.json")
                out = os.path.join(tmp, "storage")
                p = clitest.start("produce", enginetest.SAMPLE_PACKAGE, "-n", str(count), "--rate", "0.05",
                                  "--json", path, "--out", out)
                seen = []
                while True:   # the payload stage: bytes, speed and time left come first
                    line = p.stderr.readline().decode("utf-8")
                    self.assertTrue(line, seen)
                    seen.append(line)
                    if "ETA" in line:
                        break
                self.assertRegex(line, r"WRITE FILE \.\.\.  [\d.]+ kB of 307\.2 kB  [\d.]+ kB/s  ETA 0:0\d")
                p.send_signal(signal.SIGINT)
                rest = p.stderr.read().decode("utf-8")
                p.wait()
                p.stdout.close()
                p.stderr.close()
                self.assertEqual(p.returncode, 130, rest)
                self.assertIn("fwtool: interrupted: each device ends its current transaction", rest)
                self.assertIn("device tid", rest)
                self.assertTrue(rest.strip().splitlines()[-1].startswith(
                    "fwtool: interrupted: 0 of %d devices produced, %d stopped or failed" % (count, count)), rest)
                self.assertNotIn("trace", rest)
                self.assertNotIn("]: ", rest)          # no raw trace line of any device
                with open(path) as f:
                    records = json.load(f)
                self.assertEqual([(r["stopped"], r["failed_step"], r["failed_code_name"]) for r in records],
                                 [(True, "wfile", "stopped")] * count)
                self.assertEqual(len([n for n in os.listdir(out) if n.endswith(".mbr")]), count)

    def test_ctrl_c_twice_quits_at_once_without_an_abort(self):
        # The second Ctrl-C comes while the stopped devices' workers are still inside
        # the engine; the process must end with 130, never abort on its way out. A
        # worker is caught there in some tries only: a few runs show it.
        for attempt in range(5):
            p = clitest.start("produce", enginetest.SAMPLE_PACKAGE, "-n", "3", "--rate", "0.2", "--no-record",
                              "--plain")
            seen = []
            for expected in ("ETA", "each device ends its current transaction"):
                while True:
                    line = p.stderr.readline().decode("utf-8")
                    self.assertTrue(line, seen)
                    seen.append(line)
                    if expected in line:
                        break
                p.send_signal(signal.SIGINT)
            rest = p.stderr.read().decode("utf-8")
            p.wait()
            p.stdout.close()
            p.stderr.close()
            # A Ctrl-C that comes only as the process ends may end it by the signal.
            self.assertIn(p.returncode, (130, -signal.SIGINT), "".join(seen) + rest)
            self.assertNotIn("terminate called", rest)
            self.assertNotIn("Traceback", rest)
            self.assertTrue(rest.strip().splitlines()[-1].startswith("fwtool: interrupted"), rest)


if __name__ == "__main__":
    unittest.main()
