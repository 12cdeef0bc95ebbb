"""The maker object and the card run: attributes, reporting, preparation, debug
mode, the run's statuses and result codes, and the release."""
import ctypes
import os
import re
import sys
import threading
import time
import unittest

import carddisk
import enginetest
from cardtest import CardCase, code, piece, text_of

import Tolvane

RUN_STATUSES = [("Opening disk", None), ("Check Disk", 10), ("Write MBREC", 30), ("Writing BREC", 60),
                ("Writing wfile", 80), ("Close disk", 100)]


class MakerObject(CardCase):
    def test_module_names(self):
        import Halvick
        for name in ("FirmwareScript", "stdout", "memcpy", "checksum_2", "CN_PAKET_SIZE"):
            self.assertIs(getattr(Tolvane, name), getattr(Halvick, name))
        self.assertEqual([Tolvane.MSG_MSGBOX, Tolvane.MSG_LOG, Tolvane.MSG_STATUS, Tolvane.MSG_ERROR,
                          Tolvane.MSG_PROGRESS], [0, 1, 2, 3, 4])
        self.assertEqual(ctypes.sizeof(Tolvane.ST_DBR), 512)
        self.assertEqual(Tolvane.ST_DBR._pack_, 1)
        offsets = dict((name, getattr(Tolvane.ST_DBR, name).offset) for name, _ in Tolvane.ST_DBR._fields_)
        self.assertEqual([offsets[n] for n in ("bytes_per_sec", "reserve_zone", "reserve2", "total_sec", "data3",
                                               "data4", "data5", "data6", "data7")],
                         [12, 14, 17, 32, 44, 66, 82, 446, 510])

    def test_attributes_after_construction(self):
        before = sys.stdout
        maker = Tolvane.ClassMaker()
        self.assertIs(maker.sysout, before)
        self.assertIsInstance(sys.stdout, Tolvane.stdout)
        want = dict(debug=False, err_code=0, fwscript=None, maker=None, boot="", work_dir="", MBR=None, dbg_fw="",
                    disk=0, cardOffset=0, capinfo=None, brec_size=0, diskCap=0, product=None, lib_script=None)
        for name, value in want.items():
            self.assertEqual(getattr(maker, name), value, name)
        self.assertEqual(len(maker.buffer), enginetest.CN_PAKET_SIZE)
        maker.diskCap = 5  # ordinary, settable attributes
        self.assertEqual(maker.__dict__["diskCap"], 5)

    def test_set_debug_mode(self):
        maker = Tolvane.ClassMaker()
        for disk in (0, -1):
            maker.SetDebugMode(disk, "ignored.fw")
            self.assertEqual((maker.debug, maker.dbg_fw, maker.disk), (False, "", 0))
        self.assertIsInstance(sys.stdout, Tolvane.stdout)
        maker.SetDebugMode(fw="debug.fw", disk=2)
        self.assertEqual((maker.debug, maker.dbg_fw, maker.disk), (True, "debug.fw", 2))
        self.assertIs(sys.stdout, maker.sysout)

    def test_except_and_show(self):
        self.package()
        maker = Tolvane.ClassMaker()
        maker.InitMaker(enginetest.SCRIPT_LIBRARY, enginetest.DISK_LIBRARY)
        self.disk.reset()
        self.assertEqual(maker.EXCEPT(-5, 1, ""), -5)  # no text: no message, no raise
        self.assertEqual(maker.err_code, -5)
        self.assertEqual(maker.EXCEPT(-6, 0, "quiet", raise_again=False), -6)
        with self.assertRaises(Exception) as raised:
            maker.EXCEPT(-7, 0, "loud")
        self.assertEqual(str(raised.exception), "loud")
        try:
            {}["missing"]
        except KeyError:
            line = sys._getframe().f_lineno - 2
            self.assertEqual(maker.EXCEPT(-8, 0, "handled", False), -8)
        maker.SHOW("", 40)
        maker.SHOW("Busy")
        maker.SHOW(progress=0)
        self.assertEqual(self.disk.messages(), [
            (3, "quiet"), (3, "loud"),
            (3, '"handled("None" in test_except_and_show(test_card_run.py, line %d))'[1:] % line),
            (4, 40), (2, "Busy")])


class Preparation(CardCase):
    def test_init_maker(self):
        self.package()
        maker = Tolvane.ClassMaker()
        self.assertEqual(maker.InitMaker(fwParser=enginetest.SCRIPT_LIBRARY, maker=enginetest.DISK_LIBRARY), 0)
        self.assertEqual(maker.work_dir, os.path.dirname(enginetest.DISK_LIBRARY) + os.sep)
        self.assertEqual(maker.lib_script, enginetest.SCRIPT_LIBRARY)
        self.assertIsInstance(maker.fwscript, Tolvane.FirmwareScript)
        self.assertEqual(len(maker.image), 520)
        self.assertEqual(maker.fwscript.Count("MBREC"), 1)
        self.assertEqual(self.disk.kinds(), ["firmware"])

    def test_open_answering_other_than_true_is_load_firmware_failed(self):
        original = Tolvane.FirmwareScript

        class Lenient(original):
            def Open(self, fwBin, fwImage, lib):
                original.Open(self, fwBin, fwImage, lib)
                return 1
        self.package()
        Tolvane.FirmwareScript = Lenient
        try:
            with self.assertRaises(Exception) as raised:
                self.run_tolvane()
        finally:
            Tolvane.FirmwareScript = original
        errors = self.disk.errors()
        self.assertEqual(errors[0], text_of("LOAD_FIRMWARE_FAILED"))
        in_handler = r'\("None" in InitMaker\(init_maker\.cpp, line \d+\)\)$'
        self.assertTrue(re.match('^' + re.escape(text_of("LOAD_FIRMWARE_FAILED")) + in_handler,
                                 errors[1]), errors[1])
        self.assertEqual(str(raised.exception), errors[1])
        self.assertEqual((self.disk.exit_code(), self.disk.exit_count()), (code("INIT_MAKER_HANDLER"), 1))

    def test_missing_disk_library_fails_without_a_message(self):
        with self.assertRaises(Exception) as raised:
            with enginetest.DebugCapture():
                try:
                    Tolvane.Tolvane(enginetest.SCRIPT_LIBRARY, self.path("nothing.so"), 0, "")
                finally:
                    sys.stdout = self._stdout
        self.assertTrue(re.match(r'^.*nothing\.so.*\("None" in InitMaker\(init_maker\.cpp, line \d+\)\)$',
                                 str(raised.exception)), str(raised.exception))
        self.assertEqual(self.disk.events(), [])  # no message, no exit report

    def test_arguments(self):
        self.package()
        self.card()
        T = Tolvane
        with self.assertRaises(TypeError):
            T.Tolvane(enginetest.SCRIPT_LIBRARY, enginetest.DISK_LIBRARY, 0)
        with enginetest.DebugCapture():
            try:
                result = T.Tolvane(fw="", disk=0, maker=enginetest.DISK_LIBRARY, script=enginetest.SCRIPT_LIBRARY)
            finally:
                sys.stdout = self._stdout
        self.assertEqual(result, 0)


class DebugMode(CardCase):
    def test_missing_debug_firmware(self):
        self.package()
        self.card()
        with self.assertRaises(Exception) as raised:
            self.run_tolvane(disk=1, fw=self.path("absent.fw"))
        errors = self.disk.errors()
        self.assertEqual(errors[0], text_of("DEBUG_FIRMWARE_MISSING"))
        in_handler = r'\("None" in InitMaker\(init_maker\.cpp, line \d+\)\)$'
        self.assertTrue(re.match('^' + re.escape(text_of("DEBUG_FIRMWARE_MISSING")) + in_handler,
                                 errors[1]))
        self.assertEqual(str(raised.exception), errors[1])
        self.assertEqual([k for k in self.disk.kinds() if k != "message"], ["exit", "terminate"])
        self.assertEqual(self.disk.exit_code(), code("INIT_MAKER_HANDLER"))

    def test_debug_target_by_number(self):
        package = self.package()
        self.disk.set_package(None)  # debug mode takes the firmware file it is given
        self.disk.set_target(None)
        number = self.disk.add_debug_target(self.disk.image(self.path("debug.img"), 143360, choose=False))
        self.assertEqual(self.run_tolvane(disk=number, fw=package), 0)
        kinds = [k for k in self.disk.kinds() if k not in ("message", "progress", "read", "write")]
        self.assertEqual(kinds, ["startup", "firmware", "open", "close", "exit", "terminate"])
        self.assertEqual(self.disk.events()[0].a, number)

    def test_failed_startup(self):
        package = self.package()
        with self.assertRaises(Exception):
            self.run_tolvane(disk=3, fw=package)  # no debug target 3
        self.assertEqual(self.disk.errors()[0], text_of("DEBUGGER_NOT_STARTED"))
        self.assertEqual(self.disk.exit_code(), code("INIT_MAKER_HANDLER"))


class CardRun(CardCase):
    def test_whole_run(self):
        self.package()
        self.card()
        self.assertEqual(self.run_tolvane(), 0)
        self.assertEqual(self.disk.statuses(), RUN_STATUSES)
        self.assertEqual(self.disk.errors(), [])
        self.assertEqual(self.disk.kinds()[-3:], ["message", "progress", "exit"])
        self.assertEqual((self.disk.exit_code(), self.disk.exit_count()), (0, 1))
        self.assertIn("close", self.disk.kinds())
        lines = ["[ ------Write_FW_ToCard in------ ]\n", "Opening disk(0)\n", "Disk Capacity: 143360 sectors",
                 "Check Disk(10)\n"]
        self.assertTrue(self.trace.find("".join(lines)) >= 0, self.trace)
        self.assertTrue(self.trace.find("[ ------Write_FW_ToCard out------ ]\nClose disk(100)\n") >= 0)

    def test_card_that_does_not_open(self):
        self.package()
        self.assertEqual(self.run_tolvane(), code("OPEN_DISK_FAILED"))  # no target chosen
        self.assertEqual(self.disk.statuses(), [("Opening disk", None), ("Close disk", 100)])
        self.assertEqual(self.disk.errors(), [text_of("OPEN_DISK_FAILED")])
        self.assertEqual(self.disk.writes(), [])
        self.assertEqual(self.disk.kinds().count("close"), 1)
        self.assertEqual(self.disk.exit_code(), code("OPEN_DISK_FAILED"))

    def test_failure_no_one_reported_is_minus_99(self):
        self.package(brec=None)  # no BREC table: the row count itself fails
        self.card()
        self.assertEqual(self.run_tolvane(), code("CARD_RUN_HANDLER"))
        errors = self.disk.errors()
        self.assertEqual(len(errors), 1)
        self.assertTrue(re.match(r'^.*BREC.*\("None" in Write_FW_ToCard\(card_run\.cpp, line \d+\)\)$', errors[0]),
                        errors[0])
        self.assertEqual(self.disk.statuses()[-1], ("Close disk", 100))
        self.assertEqual(self.disk.exit_code(), code("CARD_RUN_HANDLER"))

    def test_a_standard_output_that_starts_raising(self):
        # The maker's trace lines fail from the line after `marker` on. EXCEPT
        # still records its code and sends MSG_ERROR, SHOW still sends status and
        # progress, the card is closed once and the run answers a code: the one
        # reported, else CARD_RUN_HANDLER.
        cases = [("Opening disk(0)", code("CARD_RUN_HANDLER"), [("Opening disk", None), ("Close disk", 100)]),
                 ("Write MBREC(30)", code("PIECE_HANDLER"), RUN_STATUSES[:3] + RUN_STATUSES[-1:]),
                 ("Write_FW_ToCard out", code("CARD_RUN_HANDLER"), RUN_STATUSES)]
        self.package()
        for marker, result, statuses in cases:
            with self.case(marker=marker):
                self.card()
                self.disk.reset()
                with enginetest.StdoutBreaks(marker) as log:
                    got = Tolvane.Tolvane(enginetest.SCRIPT_LIBRARY, enginetest.DISK_LIBRARY, 0, "")
                self.assertTrue(log.broke)
                self.assertEqual(got, result)
                self.assertEqual(self.disk.statuses(), statuses)
                errors = self.disk.errors()
                self.assertTrue(errors and "Broken pipe" in errors[-1], errors)
                self.assertEqual(self.disk.kinds().count("close"), 1)
                self.assertEqual(self.disk.exit_code(), result)

    def test_disk_calls_let_other_threads_run(self):
        # Every disk library call of the run is held inside, at its event, until
        # this test's other thread lets it go on: the run ends only if that thread
        # runs while the engine is inside its disk calls. What the thread saw held
        # is the newest event of the journal at that moment.
        self.package({"mbrec.bin": piece(512), "brec.bin": piece(1024, 2), "payload.bin": piece(4096, 3)})
        self.card()
        held = ctypes.CDLL(enginetest.HELD_CALLS_LIBRARY)
        held.held_reset()
        seen_held = []
        done = threading.Event()

        def let_each_call_through():
            passed = 0
            while not done.is_set():
                entered = held.held_entered()
                if entered == passed:
                    time.sleep(0.0005)
                    continue
                last = self.disk.events()[-1]
                seen_held.append((last.kind, last.a))
                passed = entered
                held.held_let_through(passed)

        callback = carddisk.CALLBACK(ctypes.cast(held.held_call, ctypes.c_void_p).value)
        self.disk.lib.fwdisk_set_callback(callback, None)
        worker = threading.Thread(target=let_each_call_through)
        worker.start()
        try:
            self.assertEqual(self.run_tolvane(), 0)
        finally:
            done.set()
            worker.join()
            self.disk.on_event(None)
        self.assertEqual(held.held_gave_up(), 0, "a disk call waited in vain for the other thread")
        # Each call was held once; among them the payload's write at sector 2048.
        self.assertEqual(len(seen_held), len(self.disk.events()))
        self.assertIn(("write", 2048), seen_held)


if __name__ == "__main__":
    unittest.main()
