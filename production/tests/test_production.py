"""Whole production and upgrade runs of simulated devices through Production()."""
import os
import shutil
import sys
import tempfile
import threading
import unittest

import enginetest
import hostsim
import production_package as pkg

import brix
import Production

SCRIPT = enginetest.SCRIPT_LIBRARY
HOST = enginetest.HOST_LIBRARY

TROV_PRODUCTION, TROV_UPGRADE, UDISK_PRODUCTION, UDISK_UPGRADE, FUNC_AHEAD = 1, 2, 3, 4, 0x80
STAGE_PROGRESS = [5, 15, 30, 45, 50, 70, 90]
STAGE_STATUSES = ["DOWNLOAD TROVS ...", "DOWNLOAD HWSC ...", "DOWNLOAD FWSC ...", "DOWNLOAD MBREC ...",
                  "DOWNLOAD BREC ...", "WRITE FILE ...", "TRANSFER OVER ..."]

# The tables of failures of Production (production/failures.h) and of the stages
# (brix/failures.h): entry name -> (code, text).
FAILURES = Production._FAILURES
STAGE_FAILURES = brix._FAILURES


def code(name):
    return FAILURES[name][0]


def stage_text(name):
    return STAGE_FAILURES[name][1]


# The stage failure whose text the host is shown when the transaction of a step
# fails, and the last percentage reported before it.
STEP_FAILURES = {
    "trovs": ("DOWNLOAD_TROVS_FAILED", 5), "switch": ("TROVS_SWITCH_FAILED", 5),
    "hwsc": ("DOWNLOAD_HWSC_FAILED", 15), "call_hwsc": ("CALL_HWSC_FAILED", 15),
    "get_hwsc": ("RUN_HWSC_FAILED", 15), "fwsc": ("DOWNLOAD_FWSC_FAILED", 30),
    "call_fwsc": ("CALL_FWSC_FAILED", 30), "get_fwsc": ("FWSC_SCAN_FAILED", 30),
    "mbrec": ("DOWNLOAD_MBREC_FAILED", 45), "brec": ("DOWNLOAD_BREC_FAILED", 50),
    "wfile": ("DOWNLOAD_FILE_FAILED", 70), "over": ("TRANSFER_OVER_FAILED", 90),
}


class ProductionCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="production_")
        cls.package = pkg.build(cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.sim = hostsim.HostSim()
        self.sim.set_package(self.package)

    def attach(self, tid, flash="c000", **profile):
        if flash == "nor":
            profile.setdefault("chip_id", pkg.NOR_CHIP_ID)
        return self.sim.attach(tid, flash=flash, **profile)

    def assertProduced(self, dev, flash):
        self.assertEqual(dev.mbr(), pkg.mbrec_for(flash))
        self.assertEqual(dev.brec(), pkg.FILES["brec.bin"])
        payload = pkg.FILES["payload.bin"]
        self.assertEqual(dev.payload(pkg.PAYLOAD_OFFSET, len(payload)), payload)

    def assertLetGo(self, dev, success):
        """The device was let go at the end of the run: detached (only after a
        success, and then once), closed and ejected, then the exit report."""
        expected = ["detach", "close", "eject"] if success else ["close", "eject"]
        kinds = dev.kinds("detach", "close", "eject", "exit")
        self.assertEqual(kinds[-len(expected) - 1:], expected + ["exit"])
        self.assertEqual(kinds.count("detach"), 1 if success else 0, kinds)


class SuccessfulRuns(ProductionCase):
    def test_every_application_type_and_flash_type_produces_the_device(self):
        cases = [(TROV_PRODUCTION, "c000", False), (TROV_UPGRADE, "nor", False),
                 (UDISK_PRODUCTION, "other", True), (UDISK_UPGRADE, "nor", True),
                 (TROV_PRODUCTION, "other", False), (UDISK_PRODUCTION, "c000", True)]
        for app_type, flash, usb_disk in cases:
            tid = 0x40 + app_type
            dev = self.attach(tid, flash, usb_disk=usb_disk)
            with enginetest.DebugCapture() as log:
                result = Production.Production(SCRIPT, HOST, tid, app_type, "")
            label = "type %d, %s" % (app_type, flash)
            self.assertEqual(result, 0, label)
            self.assertProduced(dev, flash)
            switching = [0] if usb_disk else []
            self.assertEqual(dev.progress(), switching + STAGE_PROGRESS, label)
            self.assertEqual(dev.statuses()[len(switching):], STAGE_STATUSES, label)
            self.assertLetGo(dev, success=True)
            self.assertEqual(dev.exit_code, 0)
            self.assertEqual(dev.messages(), [])
            upgrade = app_type in (TROV_UPGRADE, UDISK_UPGRADE)
            self.assertIn("DoTROV: upgrade = %s\n" % upgrade, log.lines, label)
            self.assertIn("[%X]: Thread exit ( 0 )\n" % tid, log.lines)
            if usb_disk:
                # Switched with a 30 s timeout and no flags, in a session of its own:
                # open, switch, close; then the run opens again.
                self.assertEqual([e.text for e in dev.events() if e.kind == "switch_to_trov"], ["30000 0"], label)
                self.assertEqual(dev.kinds("open", "switch_to_trov", "close")[:4],
                                 ["open", "switch_to_trov", "close", "open"])

    def test_the_sample_package_reaches_devices_of_each_flash_type(self):
        sample = enginetest.SAMPLE_PACKAGE
        self.sim.set_package(sample)
        members = {"other": "mbrec_std.bin", "c000": "mbrec_c000.bin", "nor": "mbrec_nor.bin"}
        for tid, flash in [(0x60, "c000"), (0x61, "nor"), (0x62, "other")]:
            dev = self.attach(tid, flash, chip_id=0x182211) if flash == "nor" else self.attach(tid, flash)
            self.assertEqual(Production.Production(SCRIPT, HOST, tid, TROV_UPGRADE, ""), 0, flash)
            self.assertEqual(dev.mbr(), enginetest.read_member(sample, members[flash]), flash)
            self.assertEqual(dev.brec(), enginetest.read_member(sample, "brec.bin"))
            payload = enginetest.read_member(sample, "payload.bin")
            self.assertEqual(dev.payload(1048576, len(payload)), payload)

    def test_all_five_parameters_by_name(self):
        dev = self.attach(0x1A2B)
        result = Production.Production(fw="", app_type=TROV_PRODUCTION, product_tid=0x1A2B,
                                       product_dll=HOST, script_dll=SCRIPT)
        self.assertEqual(result, 0)
        self.assertProduced(dev, "c000")

    def test_debug_mode_starts_the_debugger_on_the_firmware_file(self):
        self.sim.set_package(None)
        with enginetest.DebugCapture() as log:
            result = Production.Production(SCRIPT, HOST, 0, TROV_PRODUCTION, self.package)
        self.assertEqual(result, 0)
        debug_tids = [t for t in self.sim.tids() if t >= 0x100]
        self.assertEqual(len(debug_tids), 1)
        dev = self.sim.device(debug_tids[0])
        self.assertProduced(dev, "c000")
        self.assertEqual(dev.kinds("exit", "debug_end"), ["exit", "debug_end"])
        self.assertEqual(self.sim.config(), [("PRODUCTION", "1"), ("FLASH_ERASE", "1")])
        # Trace lines of a debug run carry the identifier the debugger gave.
        self.assertIn("[%X]: DOWNLOAD TROVS ... (5%%)\n" % debug_tids[0], log.lines)


class EntryFailures(ProductionCase):
    def test_preparation_only_and_invalid_types_do_not_touch_the_device(self):
        invalid = code("INVALID_APP_TYPE")
        for app_type, expected in [(FUNC_AHEAD, 0), (0, invalid), (0x81, invalid), (5, invalid)]:
            dev = self.attach(0x30)
            self.assertEqual(Production.Production(SCRIPT, HOST, 0x30, app_type, ""), expected, app_type)
            self.assertEqual(dev.kinds("open", "send", "recv"), [], app_type)
            self.assertEqual(dev.exit_code, 0, app_type)

    def test_a_host_library_that_does_not_load(self):
        missing = os.path.join(self.dir, "no-such-host.so")
        with enginetest.DebugCapture() as log:
            result = Production.Production(SCRIPT, missing, 0x3C, TROV_PRODUCTION, "")
        self.assertEqual(result, code("UNKNOWN_EXCEPTION"))
        failures = [l for l in log.lines if "unknown exception" in l]
        self.assertEqual(len(failures), 1)
        self.assertTrue(failures[0].startswith("[3C]: unknown exception, "), failures[0])  # upper-case hex
        self.assertIn("no-such-host.so", failures[0])
        self.assertNotIn(0x3C, self.sim.tids())  # nothing reached the host library

    def test_debug_mode_failures_end_with_minus_9998_and_exit_report_minus_2(self):
        missing = os.path.join(self.dir, "missing.fw")
        cases = [(missing, False, stage_text("DEBUG_FIRMWARE_MISSING") % missing),
                 (self.dir, False, stage_text("DEBUG_FIRMWARE_MISSING") % self.dir),
                 (self.package, True, stage_text("DEBUGGER_NO_DEVICE"))]
        for firmware, no_device, text in cases:
            self.sim.reset()
            self.sim.debug_no_device(no_device)
            result = Production.Production(SCRIPT, HOST, 0, TROV_PRODUCTION, firmware)
            self.assertEqual(result, code("UNKNOWN_EXCEPTION"))
            record = self.sim.device(0)
            messages = record.messages()
            self.assertEqual(messages[0], (1, text))
            self.assertEqual(messages[1][0], 1)
            # The failure left InitProduction's handler through its call of InitDbg.
            self.assertTrue(messages[1][1].startswith(text + '("None" in InitProduction('), messages[1][1])
            self.assertEqual(len(messages), 2)
            self.assertEqual(record.exit_code, STAGE_FAILURES["INIT_PRODUCTION_HANDLER"][0])

    def test_failed_switch_from_usb_disk_mode(self):
        dev = self.attach(0x32, usb_disk=True, fail_step="switch_to_trov", fail_result=1)
        self.assertEqual(Production.Production(SCRIPT, HOST, 0x32, UDISK_PRODUCTION, ""), code("UNKNOWN_EXCEPTION"))
        messages = dev.messages()
        switch = FAILURES["TROV_SWITCH_FAILED"][1]
        self.assertEqual(messages[:2], [(1, switch), (2, switch)])
        self.assertEqual(messages[2][0], 1)
        self.assertTrue(messages[2][1].startswith(switch + '("None" in DoUDISK('), messages[2][1])
        self.assertEqual(len(messages), 3)
        self.assertEqual(dev.kinds("open", "close", "eject", "send"), ["open"])  # never closed
        self.assertEqual(dev.exit_code, code("UDISK_HANDLER"))

    def test_udisk_failure_without_text_only_records_minus_2(self):
        class Silent(Production.ClassProduction):
            def SHOW(self, status, progress):
                raise Exception("")

        dev = self.attach(0x35, usb_disk=True)
        op = Silent(0x35, "")
        self.assertEqual(op.InitProduction(SCRIPT, HOST), 0)
        self.assertEqual(op.DoUDISK(False), code("UDISK_HANDLER"))  # EXCEPT returned, nothing raised
        self.assertEqual((op.err_code, dev.messages(), dev.kinds("open", "send")), (code("UDISK_HANDLER"), [], []))

    def test_operate_2_stops_after_the_firmware_scan(self):
        dev = self.attach(0x33)
        op = Production.ClassProduction(0x33, "")
        self.assertEqual(op.InitProduction(SCRIPT, HOST), 0)
        op.operate = 2
        self.assertEqual(op.DoTROV(False), 0)
        self.assertEqual(dev.steps(), ["trovs", "switch", "hwsc", "call_hwsc", "get_hwsc", "fwsc", "call_fwsc"])
        self.assertEqual(dev.progress(), [5, 15, 30])
        del op  # the release sends the exit report
        self.assertLetGo(dev, success=True)
        self.assertEqual(dev.exit_code, 0)

    def test_a_comparison_that_raises_goes_to_the_handler(self):
        class Raising(int):
            def __eq__(self, other):
                raise ValueError("no comparing this")
            __ne__ = __eq__
            __hash__ = int.__hash__

        # In Production: an application type that cannot be compared is a failure
        # that reached the entry (UNKNOWN_EXCEPTION), with its text in the trace.
        # Trace lines name the device in upper-case hexadecimal.
        self.attach(0x3A)
        with enginetest.DebugCapture() as log:
            result = Production.Production(SCRIPT, HOST, 0x3A, Raising(TROV_PRODUCTION), "")
        self.assertEqual(result, code("UNKNOWN_EXCEPTION"))
        self.assertIn("[3A]: unknown exception, no comparing this\n", log.lines)

        # In DoTROV: `operate` read after the firmware scan; the run ends with STAGE_FAILED,
        # no later stage runs and the device is not detached.
        class Checked(Production.ClassProduction):
            def FWSC(self, upgrade):
                self.operate = Raising(2)
                return 0

        dev = self.attach(0x3B)
        op = Checked(0x3B, "")
        self.assertEqual(op.InitProduction(SCRIPT, HOST), 0)
        with enginetest.DebugCapture() as log:
            self.assertEqual(op.DoTROV(False), code("STAGE_FAILED"))
        self.assertIn("[3B]: unknown exception, no comparing this\n", log.lines)
        self.assertEqual(dev.steps(), ["trovs", "switch", "hwsc", "call_hwsc", "get_hwsc"])
        self.assertEqual(dev.progress(), [5, 15, 30])
        del op
        self.assertLetGo(dev, success=False)
        self.assertEqual(dev.exit_code, code("STAGE_FAILED"))

    def test_a_package_without_the_flash_types_boot_record_or_scan(self):
        # The sequence checks both rows before the firmware scan runs: the check's
        # own text reaches the host (kinds 1 and 2) and nothing else, no scan
        # program is sent, and the run ends with STAGE_FAILED.
        for keyword, row in [("MBREC", "INSERT INTO MBREC VALUES ('mbrec_nor.bin', 0, '', 53248);"),
                             ("FWSC", "INSERT INTO FWSC VALUES ('fwscan_nor.bin', 65536, '', 53248);")]:
            package = pkg.build(tempfile.mkdtemp(dir=self.dir), config=pkg.CONFIG.replace(row, ""))
            self.sim.set_package(package)
            dev = self.attach(0x34, "nor")
            self.assertEqual(Production.Production(SCRIPT, HOST, 0x34, TROV_PRODUCTION, ""), code("STAGE_FAILED"))
            mismatch = stage_text("MISMATCH_WITH_FLASH_TYPE") % keyword
            self.assertEqual(dev.messages(), [(1, mismatch), (2, mismatch)], keyword)
            self.assertNotIn("fwsc", dev.steps())
            self.assertEqual(dev.progress()[-1], 30)
            self.assertLetGo(dev, success=False)
            self.assertEqual(dev.exit_code, code("STAGE_FAILED"))
            self.sim.reset()


class RaisingStandardOutput(ProductionCase):
    """A standard output that starts raising mid-run (a closed pipe, a logger that
    raises) fails the trace lines, and with them what writes them; the run still
    ends with its code, lets the device go and sends the exit report."""

    def test_the_run_still_answers_its_code_and_exit_report(self):
        stage_failed, unknown = code("STAGE_FAILED"), code("UNKNOWN_EXCEPTION")
        # marker of the last trace line written, application type, device profile,
        # result, exit report, percentages the host saw. A failed switch reaches
        # the entry's catch-all, whose own trace line then fails.
        switch_fails = dict(usb_disk=True, fail_step="switch_to_trov", fail_result=1)
        cases = [("DoTROV: upgrade", TROV_PRODUCTION, {}, stage_failed, stage_failed, []),
                 ("DOWNLOAD MBREC", TROV_UPGRADE, {}, stage_failed, stage_failed, [5, 15, 30, 45]),
                 ("TROV SWITCHING", UDISK_UPGRADE, dict(usb_disk=True), stage_failed, stage_failed, [0]),
                 ("TROV SWITCHING", UDISK_PRODUCTION, switch_fails, unknown, code("UDISK_HANDLER"), [0])]
        for n, (marker, app_type, profile, result, exit_code, progress) in enumerate(cases):
            tid = 0x80 + n
            dev = self.attach(tid, **profile)
            with enginetest.StdoutBreaks(marker) as log:
                got = Production.Production(SCRIPT, HOST, tid, app_type, "")
            self.assertTrue(log.broke, marker)
            self.assertEqual(got, result, marker)
            self.assertEqual(dev.exit_code, exit_code, marker)
            self.assertEqual(dev.progress(), progress, marker)
            self.assertNotIn("[%X]: unknown exception" % tid, log.text())  # that line was lost
            if result == stage_failed:
                self.assertLetGo(dev, success=False)

    def test_a_redirect_that_raises_from_the_start(self):
        # Debug mode echoes every trace line to the console that was in place:
        # one that raises fails the entry's own line of the failure it catches.
        self.sim.debug_no_device(False)
        missing = os.path.join(self.dir, "missing.fw")
        saved = sys.stdout
        sys.stdout = enginetest.RaisingStream()
        try:
            result = Production.Production(SCRIPT, HOST, 0, TROV_PRODUCTION, missing)
        finally:
            sys.stdout = saved
        self.assertEqual(result, code("UNKNOWN_EXCEPTION"))
        self.assertEqual(self.sim.device(0).exit_code, STAGE_FAILURES["INIT_PRODUCTION_HANDLER"][0])


class FaultAtEachTransaction(ProductionCase):
    def test_each_transaction_failing_in_turn(self):
        clean = self.attach(0x50, "nor")
        self.assertEqual(Production.Production(SCRIPT, HOST, 0x50, TROV_PRODUCTION, ""), 0)
        steps = clean.steps()
        self.assertEqual(steps, ["trovs", "switch", "hwsc", "call_hwsc", "get_hwsc", "fwsc", "call_fwsc",
                                 "get_fwsc", "mbrec", "brec", "wfile", "over"])
        for n, step in enumerate(steps, 1):
            dev = self.attach(0x50 + n, "nor", fail_at=n, fail_result=7)
            result = Production.Production(SCRIPT, HOST, 0x50 + n, TROV_PRODUCTION, "")
            entry, last_progress = STEP_FAILURES[step]
            text = stage_text(entry)
            self.assertEqual(result, code("STAGE_FAILED"), step)
            self.assertEqual(dev.steps(), steps[:n], step)  # nothing sent after the failing step
            messages = dev.messages()
            self.assertEqual(messages[:2], [(1, text), (2, text)], step)
            self.assertEqual([kind for kind, _ in messages[2:]], [1] * (len(messages) - 2), step)
            self.assertTrue(messages[-1][1].startswith(text + '("None" in '), (step, messages[-1]))
            self.assertEqual(dev.progress()[-1], last_progress, step)
            self.assertLetGo(dev, success=False)
            self.assertEqual(dev.exit_code, code("STAGE_FAILED"), step)
        # The process is fine for the next run.
        again = self.attach(0x70, "nor")
        self.assertEqual(Production.Production(SCRIPT, HOST, 0x70, TROV_PRODUCTION, ""), 0)
        self.assertProduced(again, "nor")


class ManyDevicesAtOnce(ProductionCase):
    def test_sixteen_devices_each_on_its_own_worker(self):
        flashes = ["c000", "nor", "other", "c000"] * 4
        tids = [0x200 + i for i in range(16)]
        devices = [self.attach(tid, flash, rate=50 * 1024 * 1024) for tid, flash in zip(tids, flashes)]
        results = {}

        def worker(tid, app_type):
            results[tid] = Production.Production(SCRIPT, HOST, tid, app_type, "")

        threads = [threading.Thread(target=worker, args=(tid, TROV_UPGRADE if i % 2 else TROV_PRODUCTION))
                   for i, tid in enumerate(tids)]
        with enginetest.DebugCapture() as log:
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
        self.assertEqual(results, dict((tid, 0) for tid in tids))
        for dev, flash in zip(devices, flashes):
            self.assertProduced(dev, flash)
            self.assertEqual(dev.progress(), STAGE_PROGRESS)
            self.assertEqual(dev.messages(), [])
            self.assertEqual(dev.exit_code, 0)
        # Every device line names its own device.
        known = set("[%X]: " % tid for tid in tids)
        tagged = [l for l in log.lines if l.startswith("[")]
        self.assertTrue(tagged)
        for line in tagged:
            self.assertIn(line[:line.index(" ") + 1], known, line)
        for tid in tids:
            self.assertIn("[%X]: Thread exit ( 0 )\n" % tid, log.lines)


if __name__ == "__main__":
    unittest.main()
