"""Every native call of a whole run, failed in turn.

A clean run of each application type (and of the card maker) is journaled call by
call; then each call is made to fail (a failing or short result) and each function
the run uses is taken away (a stand-in library without it), one at a time. Each
such run must end as the engine's sequences say for that call: a tested result
ends the run with that step's code and text, an ignored one lets the run go on;
the device or card is let go as the sequence says, and the next run in the same
process succeeds. Runs on Python 2.7 and 3.
"""
import os
import sys
import threading
import time
import unittest
import zlib

import carddisk
import enginetest
import hostsim

import Production
import Tolvane

SCRIPT = enginetest.SCRIPT_LIBRARY
HOST = enginetest.HOST_LIBRARY
DISK = enginetest.DISK_LIBRARY
PACKAGE = enginetest.SAMPLE_PACKAGE
WITHOUT_DIR = os.path.join(enginetest.BUILD_DIR, "test_libraries", "without")

TROV_PRODUCTION, TROV_UPGRADE, UDISK_PRODUCTION, UDISK_UPGRADE = 1, 2, 3, 4
APP_TYPES = [(TROV_PRODUCTION, False), (TROV_UPGRADE, False),
             (UDISK_PRODUCTION, True), (UDISK_UPGRADE, True)]

# The calls that take, switch and let go of a device, as the journal names them.
OPEN, SWITCH, CLOSE, EJECT, DETACH = ("Py_OpenDevice", "Py_SwitchToTrov", "Py_CloseDevice",
                                      "Py_EjectDevice", "Py_DetachDevice")
HANDLING = (OPEN, SWITCH, CLOSE, EJECT, DETACH)

# The text shown (message kind 2) when the transaction of a device step fails.
STEP_TEXTS = {
    "trovs": "DOWNLOAD_TROVS_FAILED", "switch": "TROVS_SWITCH_FAILED",
    "hwsc": "DOWNLOAD_HWSC_FAILED", "call_hwsc": "CALL_HWSC_FAILED", "get_hwsc": "RUN_HWSC_FAILED",
    "fwsc": "DOWNLOAD_FWSC_FAILED", "call_fwsc": "CALL_FWSC_FAILED", "get_fwsc": "FWSC_SCAN_FAILED",
    "mbrec": "DOWNLOAD_MBREC_FAILED", "brec": "DOWNLOAD_BREC_FAILED",
    "wfile": "DOWNLOAD_FILE_FAILED", "over": "TRANSFER_OVER_FAILED",
}

FAULT = hostsim.E_FAULT


def without(library, function):
    """The stand-in of libfwhost.so / libfwdisk.so that lacks `function`."""
    return os.path.join(WITHOUT_DIR, "lib%s_without_%s.so" % (library, function))


def descriptors():
    return len(os.listdir("/proc/self/fd"))


def threads_running():
    return len(os.listdir("/proc/self/task"))


def descriptors_once_only(threads):
    """The descriptor count once no more than `threads` threads run: what a worker
    thread keeps open natively (the package it reads) goes when the thread itself
    ends, which is a moment after join() has returned."""
    deadline = time.time() + 60
    while threads_running() > threads and time.time() < deadline:
        time.sleep(0.01)
    return descriptors()


class Expect(object):
    """What a run must show. `handling` lists the device calls (open, switch,
    close, eject, detach) in the order they reach the library; `shown` the first
    text shown to the operator (kind 2), "" for none, None for not looked at;
    `exit` the code of the worker's exit report, None for no report; `produced`
    whether the device must hold the package's bytes (None: not looked at)."""

    def __init__(self, result, exit, handling, shown=None, produced=None):
        self.result, self.exit, self.handling = result, exit, handling
        self.shown, self.produced = shown, produced


class DeviceSweep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = hostsim.HostSim()
        cls.sim.set_package(PACKAGE)
        cls.package = dict((name, enginetest.read_member(PACKAGE, name))
                           for name in ("mbrec_c000.bin", "brec.bin", "payload.bin"))

    def produced(self, dev):
        return (dev.mbr() == self.package["mbrec_c000.bin"] and dev.brec() == self.package["brec.bin"]
                and dev.payload(1048576, 307200) == self.package["payload.bin"])

    def run_device(self, tid, app_type, usb_disk, product=HOST, fail=0, fail_step=None):
        """One run on this thread: answers (result, device, the journaled calls).
        `fail_step` makes the device refuse that step (see host_control.h)."""
        dev = self.sim.attach(tid, usb_disk=usb_disk, fail_step=fail_step)
        self.sim.fail_call(fail, FAULT)
        result = Production.Production(SCRIPT, product, tid, app_type, "")
        calls = self.sim.calls()
        self.sim.fail_call(0)
        return result, dev, calls

    def expect_failed_call(self, usb_disk, baseline, steps, index):
        """The outcome of a run whose call number `index` (from 1) fails."""
        name = baseline[index - 1]
        full = [c for c in baseline if c in HANDLING]
        before = [c for c in baseline[:index] if c in HANDLING]
        ok = Expect(0, 0, full, "", True)
        if name == "Py_PyThreadExit":
            return Expect(0, None, full, "", True)
        if name in ("Py_UpdateStatus", "Py_UpdateProgress", CLOSE, EJECT, DETACH):
            return ok
        if name == "Py_GetFirmwareBin":
            return Expect(-9998, -2, [], "")
        if name == SWITCH or (name == OPEN and usb_disk and before == [OPEN]):
            # A device that did not open refuses the switch.
            return Expect(-9998, -2, [OPEN, SWITCH], "TROV_SWITCH_FAILED")
        if name == OPEN:
            # The device stays closed and refuses the first transaction.
            return Expect(-1001, -1001, before + [CLOSE, EJECT], STEP_TEXTS["trovs"])
        if name in ("Py_Send", "Py_Recv"):
            step = steps[baseline[:index].count("Py_Send") + baseline[:index].count("Py_Recv") - 1]
            return Expect(-1001, -1001, before + [CLOSE, EJECT], STEP_TEXTS[step])
        raise AssertionError("no rule for a failing %s" % name)

    def expect_missing(self, usb_disk, baseline, name):
        """The outcome of a run with a library that lacks `name`."""
        full = [c for c in baseline if c in HANDLING]
        upto = full[:full.index(name)] if name in full else None
        if name == "Py_PyThreadExit":
            return Expect(0, None, full, "", True)
        if name == "Py_GetFirmwareBin":
            return Expect(-9998, -2, [], "")
        if usb_disk:
            # Any failure of the switch or of the run behind it reaches DoUDISK's
            # handler, which reports -2 and raises on to Production.
            if name in ("Py_UpdateStatus", "Py_UpdateProgress"):
                return Expect(-9998, -2, [])
            if name in (OPEN, SWITCH, CLOSE):
                return Expect(-9998, -2, upto)
            if name in ("Py_Send", "Py_Recv"):
                return Expect(-1001, -1001, [OPEN, SWITCH, CLOSE, OPEN, CLOSE, EJECT])
            if name in (DETACH, EJECT):
                return Expect(-9998, -2, upto, produced=True)
        else:
            if name in ("Py_UpdateStatus", "Py_UpdateProgress", "Py_Send", "Py_Recv"):
                return Expect(-1001, -1001, [OPEN, CLOSE, EJECT])
            if name == OPEN:
                return Expect(-1001, -1001, [CLOSE, EJECT])
            if name in (DETACH, CLOSE, EJECT):
                # A failure in the let-go steps leaves DoTROV uncaught: the object
                # still holds 0 when it reports its exit.
                return Expect(-9998, 0, upto, produced=True)
        raise AssertionError("no rule for a missing %s" % name)

    def check(self, label, expect, result, dev, calls):
        problems = []
        got_handling = [c for c in calls if c in HANDLING]
        shown = [t for kind, t in dev.messages() if kind == 2]
        if result != expect.result:
            problems.append("result %r, not %r" % (result, expect.result))
        if dev.exit_code != expect.exit:
            problems.append("exit %r, not %r" % (dev.exit_code, expect.exit))
        if got_handling != expect.handling:
            problems.append("device calls %r, not %r" % (got_handling, expect.handling))
        if expect.shown is not None and (shown[:1] or [""])[0] != expect.shown:
            problems.append("shown %r, not %r" % (shown, expect.shown))
        if expect.produced and not self.produced(dev):
            problems.append("the device does not hold the package")
        return ["%s: %s" % (label, p) for p in problems]

    def test_each_call_of_each_application_type_fails_and_goes_missing(self):
        # The clean runs, one per application type, give the calls to fail.
        baselines = {}
        for app_type, usb_disk in APP_TYPES:
            result, dev, calls = self.run_device(0x300 + app_type, app_type, usb_disk)
            self.assertEqual(result, 0)
            self.assertTrue(self.produced(dev))
            baselines[app_type] = (calls, dev.steps())
        counts = dict((app, len(calls)) for app, (calls, _) in baselines.items())
        sys.stderr.write("device run calls per application type: %r\n" % counts)

        cases = []
        for app_type, usb_disk in APP_TYPES:
            calls, steps = baselines[app_type]
            for index in range(1, len(calls) + 1):
                cases.append((app_type, usb_disk, "fail", index))
            for name in sorted(set(calls)):
                cases.append((app_type, usb_disk, "missing", name))

        before, running = descriptors(), threads_running()
        problems = []
        lock = threading.Lock()
        pending = list(reversed(cases))

        def worker(tid):
            while True:
                with lock:
                    if not pending:
                        return
                    app_type, usb_disk, mode, what = pending.pop()
                calls, steps = baselines[app_type]
                label = "type %d, %s %s" % (app_type, mode, what if mode == "missing"
                                             else "%d (%s)" % (what, calls[what - 1]))
                try:
                    if mode == "fail":
                        expect = self.expect_failed_call(usb_disk, calls, steps, what)
                        outcome = self.run_device(tid, app_type, usb_disk, fail=what)
                    else:
                        expect = self.expect_missing(usb_disk, calls, what)
                        outcome = self.run_device(tid, app_type, usb_disk, without("fwhost", what))
                    found = self.check(label, expect, *outcome)
                    # The process is fine for the next run.
                    result, dev, _ = self.run_device(tid, app_type, usb_disk)
                    if result != 0 or not self.produced(dev):
                        found.append("%s: the next run gave %r" % (label, result))
                except Exception as e:  # a broken rule or a wrapper failure: report it with the case
                    found = ["%s: %r" % (label, e)]
                with lock:
                    problems.extend(found)

        threads = [threading.Thread(target=worker, args=(0x400 + i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(problems, [])
        self.assertEqual(descriptors_once_only(running), before)

    def test_the_messages_of_a_failed_run_fail_and_go_missing(self):
        # Messages go out only when something fails: a stage (the run goes on to
        # let the device go) and the switch (the run ends at once).
        for app_type, usb_disk, step in [(TROV_PRODUCTION, False, "mbrec"),
                                         (UDISK_PRODUCTION, True, "switch_to_trov")]:
            result, dev, calls = self.run_device(0x500, app_type, usb_disk, fail_step=step)
            handling = [c for c in calls if c in HANDLING]
            self.assertIn("Py_ShowMessage", calls)
            exit = dev.exit_code
            problems = []
            cases = [("fail", i) for i, name in enumerate(calls, 1) if name == "Py_ShowMessage"]
            for mode, what in cases + [("missing", "Py_ShowMessage")]:
                label = "%s, %s %s" % (step, mode, what)
                product = without("fwhost", what) if mode == "missing" else HOST
                outcome = self.run_device(0x500, app_type, usb_disk, product,
                                          fail=what if mode == "fail" else 0, fail_step=step)
                problems += self.check(label, Expect(result, exit, handling), *outcome)
                again, dev, _ = self.run_device(0x500, app_type, usb_disk)
                if again != 0 or not self.produced(dev):
                    problems.append("%s: the next run gave %r" % (label, again))
            self.assertEqual(problems, [])


# --- The card maker ---

# The last sector the smallest card's volume writes (the root directory's end).
VOLUME_END = 12288 + 2 * 508 + 16


class CardSweep(unittest.TestCase):
    def setUp(self):
        self.dir = enginetest.tempfile.mkdtemp(prefix="fwsweep_")
        self.disk = carddisk.CardDisk()
        self.disk.set_package(PACKAGE)
        self.image = os.path.join(self.dir, "card.img")
        self._stdout = sys.stdout

    def tearDown(self):
        sys.stdout = self._stdout
        self.disk.reset()
        self.disk.set_target(None)
        self.disk.set_package(None)
        import shutil
        shutil.rmtree(self.dir, ignore_errors=True)

    def card_bytes(self):
        with open(self.image, "rb") as f:
            return zlib.crc32(f.read(VOLUME_END * 512)) & 0xFFFFFFFF

    def run_card(self, maker=DISK, nth=0, result=0):
        """One card run on a fresh card: answers the result, or the exception."""
        self.disk.reset()
        self.disk.image(self.image, 143360)
        self.disk.fail_call(nth, result)
        try:
            return Tolvane.Tolvane(SCRIPT, maker, 0, "")
        except Exception as e:
            return e
        finally:
            sys.stdout = self._stdout

    def expect_failed_call(self, baseline, index, value):
        """(result, exit code, card as made) of a run whose call number `index` answers `value`."""
        name = baseline[index - 1]
        if name in ("Py_ShowMessage", "Py_DiskRead", "Py_CloseDisk"):
            return 0, 0, True
        if name == "Py_PyThreadExit":
            return 0, None, True
        if name == "Py_GetFirmwareBin":
            return Exception, -9, False
        if name == "Py_OpenDisk":
            return (-19 if value <= 0 else -116), None, False
        if name == "Py_DiskWrite":
            # The boot sector and the tables belong to the volume, the rest to the
            # boot records and the payload.
            nth_write = baseline[:index].count("Py_DiskWrite")
            return (-116 if nth_write <= 4 else -115), None, False
        raise AssertionError("no rule for a failing %s" % name)

    def expect_missing(self, name):
        return {
            "Py_GetFirmwareBin": (Exception, -9, False),
            # Even the failure's report needs the message function: it fails, the
            # card is still closed, and the run answers the code it recorded.
            "Py_ShowMessage": (-99, -99, False),
            "Py_OpenDisk": (-99, -99, False),
            "Py_DiskRead": (-116, -116, False),
            "Py_DiskWrite": (-116, -116, False),
            # The card is written but never closed (nor synced): not a card made.
            "Py_CloseDisk": (-99, -99, True),
            "Py_PyThreadExit": (0, None, True),
        }[name]

    def check(self, label, expect, got, baseline_card, calls, missing=None):
        result, exit, made = expect
        problems = []
        if result is Exception:
            if not isinstance(got, Exception):
                problems.append("result %r, not an exception" % (got,))
        elif got != result:
            problems.append("result %r, not %r" % (got, result))
        if exit is None and result is not Exception and result != 0:
            exit = result
        exits = self.disk.exit_count()
        if exit is None and exits != 0:
            problems.append("an exit report came (%d)" % self.disk.exit_code())
        if exit is not None and (exits != 1 or self.disk.exit_code() != exit):
            problems.append("%d exit reports, code %d, not %d" % (exits, self.disk.exit_code(), exit))
        opened = "Py_OpenDisk" in calls
        if opened and missing != "Py_CloseDisk" and calls.count("Py_CloseDisk") != 1:
            problems.append("calls %r: the card is not closed once" % calls)
        if made and self.card_bytes() != baseline_card:
            problems.append("the card does not hold the package as a clean run lays it")
        return ["%s: %s" % (label, p) for p in problems]

    def test_each_call_of_a_card_run_fails_and_goes_missing(self):
        self.assertEqual(self.run_card(), 0)
        baseline = self.disk.calls()
        baseline_card = self.card_bytes()
        sys.stderr.write("card run calls: %d\n" % len(baseline))

        # Each call fails; a read, a write or the capacity also come short.
        cases = []
        writes = 0
        for index, name in enumerate(baseline, 1):
            values = [-1]
            if name == "Py_DiskWrite":
                writes += 1
                count = [e for e in self.disk.events() if e.kind == "write"][writes - 1].b
                values = [-1, count - 1]
            elif name in ("Py_DiskRead", "Py_GetFirmwareBin", "Py_OpenDisk"):
                values = [0, -1] if name != "Py_OpenDisk" else [0, -1, 143359]
            for value in values:
                cases.append((index, value))

        before = descriptors()
        problems = []
        for index, value in cases:
            label = "call %d (%s) answers %d" % (index, baseline[index - 1], value)
            got = self.run_card(nth=index, result=value)
            problems += self.check(label, self.expect_failed_call(baseline, index, value), got,
                                   baseline_card, self.disk.calls())
            if self.run_card() != 0 or self.card_bytes() != baseline_card:
                problems.append("%s: the next run fails" % label)
        for name in sorted(set(baseline)):
            label = "without %s" % name
            got = self.run_card(maker=without("fwdisk", name))
            problems += self.check(label, self.expect_missing(name), got, baseline_card, self.disk.calls(),
                                   missing=name)
            if self.run_card() != 0 or self.card_bytes() != baseline_card:
                problems.append("%s: the next run fails" % label)
        self.assertEqual(problems, [])
        self.assertEqual(descriptors(), before)


if __name__ == "__main__":
    unittest.main()
