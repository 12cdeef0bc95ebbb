"""BaseFirmwareOP: construction, release, and the preparation paths with their codes."""
import ctypes
import gc
import os
import re
import sys
import unittest

import enginetest
from brixtest import Console, OperationTest, code, suffix_pattern, text_of

import brix
import Halvick

ATTRIBUTES = ["debug", "fwscript", "err_code", "product", "lib_script", "product_tid", "dbg_fw", "buffer",
              "flash_id", "flash_type", "hwsc", "fwsc", "operate", "brec_size"]

HAS_PACKAGE_OBJECT = hasattr(Halvick, "FirmwareScript")


class FakeScript(object):
    """A package object whose Open/Load answer what the test says."""
    answer = True
    closed = 0

    def Open(self, fw_bin, fw_image, lib):
        self.opened_with = (fw_bin, fw_image, lib)
        return FakeScript.answer

    def Load(self, fw, lib):
        if isinstance(FakeScript.answer, Exception):
            raise FakeScript.answer
        return FakeScript.answer

    def Close(self):
        FakeScript.closed += 1


class WithFakeScript(OperationTest):
    def setUp(self):
        OperationTest.setUp(self)
        self.saved_script = brix.__dict__.get("FirmwareScript")
        brix.FirmwareScript = FakeScript
        FakeScript.answer, FakeScript.closed = True, 0

    def tearDown(self):
        if self.saved_script is None:
            del brix.FirmwareScript
        else:
            brix.FirmwareScript = self.saved_script
        OperationTest.tearDown(self)


class ConstructionTest(OperationTest):
    def test_attributes(self):
        op = brix.BaseFirmwareOP(0x21, "fw.bin")
        names = list(op.__dict__)
        if sys.version_info[0] >= 3:
            self.assertEqual(names, ATTRIBUTES)
        self.assertEqual(sorted(names), sorted(ATTRIBUTES))
        self.assertEqual([op.debug, op.fwscript, op.err_code, op.product, op.lib_script, op.product_tid, op.dbg_fw],
                         [False, None, 0, None, None, 0x21, "fw.bin"])
        self.assertEqual([op.flash_type, op.hwsc, op.fwsc, op.operate, op.brec_size], [0, None, None, 1, 0])
        self.assertIsInstance(op.flash_id, brix.NOR_CHPI_ID)
        self.assertTrue(brix.BaseFirmwareOP(0, "fw.bin").debug)

    def test_one_zeroed_transfer_buffer(self):
        op = self.make_op(product=False)
        buf = op.buffer
        self.assertIs(op.buffer, buf)
        self.assertEqual(ctypes.sizeof(buf), brix.CN_PAKET_SIZE)
        self.assertIs(buf._type_, ctypes.c_ubyte)
        self.assertEqual(bytes(bytearray(buf)), b"\0" * brix.CN_PAKET_SIZE)
        other = self.make_op(product=False).buffer
        buf[0] = buf[-1] = 0xA5
        self.assertEqual((other[0], other[-1]), (0, 0))  # each object has a buffer of its own
        del op
        gc.collect()
        self.assertEqual((buf[0], buf[-1]), (0xA5, 0xA5))  # its memory stays with the array after the object goes

    def test_memory_of_a_gone_buffer_comes_back_zeroed_and_only_when_every_view_is_gone(self):
        size = brix.CN_PAKET_SIZE
        op = self.make_op(product=False)
        buf = op.buffer
        # Written the way the host's hand-over writes: through the address, unseen by the engine.
        for at in (0, 4095, 4096, size // 2 + 1, size - 1):
            ctypes.memset(ctypes.addressof(buf) + at, 0xA5, 1)
        view = memoryview(buf)
        first = ctypes.addressof(buf)
        del op, buf
        gc.collect()
        taken = [self.make_op(product=False) for _ in range(3)]
        # The view keeps the memory: no new buffer gets it, and it still holds what was written.
        self.assertNotIn(first, list(map(lambda o: ctypes.addressof(o.buffer), taken)))
        self.assertEqual(ctypes.string_at(first + size - 1, 1), b"\xa5")
        del view, taken
        gc.collect()
        again = [self.make_op(product=False) for _ in range(4)]
        buffers = [o.buffer for o in again]
        self.assertEqual(len(set(map(id, buffers))), 4)  # a buffer object of its own for each
        self.assertIn(first, list(map(ctypes.addressof, buffers)))  # the memory itself is used again
        self.assertEqual([bytes(bytearray(b)) == b"\0" * size for b in buffers], [True] * 4)
        # A buffer the caller put in place stays the caller's.
        mine = (ctypes.c_ubyte * size)()
        again[0].buffer = mine
        mine[7] = 1
        del again, buffers
        gc.collect()
        self.assertEqual(mine[7], 1)

    def test_attributes_are_settable_and_subclasses_work(self):
        class Production(brix.BaseFirmwareOP):
            def __init__(self, tid, fw):
                brix.BaseFirmwareOP.__init__(self, tid, fw)
                self.extra = "kept"

        op = self.make_op(cls=Production)
        op.operate = 2
        op.flash_type = 0xD000
        self.assertEqual((op.operate, op.flash_type, op.extra), (2, 0xD000, "kept"))
        with self.assertRaises(TypeError):
            brix.BaseFirmwareOP(1)


class ReleaseTest(WithFakeScript):
    def test_exit_report(self):
        op = self.make_op(tid=0x33)
        op.fwscript = FakeScript()
        op.err_code = -1001
        del op
        self.assertEqual(FakeScript.closed, 1)
        self.assertEqual(self.trace(), ["[33]: Thread exit ( -1001 )\n"])
        dev = self.sim.device(0x33)
        self.assertEqual(dev.exit_code, -1001)
        self.assertEqual(dev.kinds(), ["exit"])

    def test_without_host_library_nothing_is_reported(self):
        op = self.make_op(tid=0x34, product=False)
        op.fwscript = FakeScript()
        del op
        self.assertEqual(FakeScript.closed, 1)
        self.assertEqual(self.trace(), [])
        self.assertNotIn(0x34, self.sim.tids())

    def test_release_of_a_subclass_while_a_failure_is_handled(self):
        class Sub(brix.BaseFirmwareOP):
            pass

        class BadClose(FakeScript):
            def Close(self):
                raise IOError("close failed")

        saved_stderr, sys.stderr = sys.stderr, Console()
        try:
            try:
                raise ValueError("being handled")
            except ValueError:
                op = self.make_op(tid=0x35, cls=Sub)
                op.fwscript = BadClose()
                op.err_code = -7
                del op
                self.assertEqual(str(sys.exc_info()[1]), "being handled")
            printed = sys.stderr.text()
        finally:
            sys.stderr = saved_stderr
        self.assertIn("close failed", printed)  # reported as an ignored exception, not raised
        self.assertEqual(self.sim.device(0x35).exit_code, -7)

    def test_debug_mode_ends_the_debugger(self):
        with enginetest.temporary_directory() as folder:
            path = os.path.join(folder, "debug.fw")
            open(path, "wb").close()
            op = self.make_op(tid=0, fw=path)
            self.assertEqual(op.InitDbg(), 0)
            tid = op.product_tid
            self.assertNotEqual(tid, 0)
            self.assertEqual(self.sim.config(), [("PRODUCTION", "1"), ("FLASH_ERASE", "1")])
            del op
        state = self.sim.device(tid).state()
        self.assertEqual((state.debug, state.exited, state.exit_code, state.debug_ended), (1, 1, 0, 1))


class InitProductionTest(WithFakeScript):
    def init(self, op, product_dll=None):
        return op.InitProduction(enginetest.SCRIPT_LIBRARY, product_dll or enginetest.HOST_LIBRARY)

    def test_host_library_that_does_not_load(self):
        op = brix.BaseFirmwareOP(0x21, "fw")
        text = self.assertFails(op, code("INIT_PRODUCTION_HANDLER"), self.init, op, "/nonexistent/libnothing.so")
        self.assertIn("libnothing.so", text)
        self.assertTrue(re.search(suffix_pattern("InitProduction", "preparation.cpp") + "$", text), text)
        self.assertEqual(op.lib_script, enginetest.SCRIPT_LIBRARY)
        self.assertEqual(self.sim.tids(), [])  # no product: nothing reached a host

    def test_debug_mode_failures(self):
        with enginetest.temporary_directory() as folder:
            existing = os.path.join(folder, "debug.fw")
            open(existing, "wb").close()
            missing = os.path.join(folder, "missing.fw")
            cases = [(missing, text_of("DEBUG_FIRMWARE_MISSING") % missing),
                     (folder, text_of("DEBUG_FIRMWARE_MISSING") % folder),
                     (existing, text_of("DEBUGGER_NO_DEVICE"))]
            self.sim.debug_no_device()
            for path, first in cases:
                self.sim.lib.fwhost_reset()
                self.sim.debug_no_device()
                op = brix.BaseFirmwareOP(0, path)
                text = self.assertFails(op, code("INIT_PRODUCTION_HANDLER"), self.init, op)
                self.assertEqual(op.product_tid, 0)
                self.assertTrue(re.match(re.escape(first) + suffix_pattern("InitProduction", "preparation.cpp") + "$",
                                         text), text)
                self.assertEqual(self.sim.device(0).messages(), [(1, first), (1, text)])

    def test_package_that_does_not_open(self):
        FakeScript.answer = False
        op = brix.BaseFirmwareOP(0x21, "fw")
        text = self.assertFails(op, code("INIT_PRODUCTION_HANDLER"), self.init, op)
        first = text_of("PRODUCTION_LOAD_FAILED")
        self.assertTrue(re.match(first + suffix_pattern("InitProduction", "preparation.cpp") + "$", text), text)
        self.assertEqual(self.sim.device(0x21).messages(), [(1, first), (1, text)])
        self.assertIsInstance(op.fwscript, FakeScript)

    def test_hands_buffer_and_marked_handle_to_the_package(self):
        op = brix.BaseFirmwareOP(0x21, "fw")
        self.assertEqual(self.init(op), 0)  # the simulator has no package: Open decides
        fw_bin, handle, lib = op.fwscript.opened_with
        self.assertIs(fw_bin, op.buffer)
        self.assertEqual(ctypes.sizeof(handle), 520)
        self.assertEqual(lib, enginetest.SCRIPT_LIBRARY)
        self.assertEqual(op.err_code, 0)

    def test_small_buffer_is_refused(self):
        op = brix.BaseFirmwareOP(0x21, "fw")
        op.buffer = bytearray(1024)
        text = self.assertFails(op, code("INIT_PRODUCTION_HANDLER"), self.init, op)
        self.assertIn("1024", text)


class InitMakerTest(WithFakeScript):
    def test_codes(self):
        for answer, first in ((False, text_of("MAKER_LOAD_FAILED")), (IOError("bad package"), "bad package")):
            FakeScript.answer = answer
            op = brix.BaseFirmwareOP(0x21, "fw")
            text = self.assertFails(op, code("INIT_MAKER_HANDLER"), op.InitMaker, "script.so")
            self.assertTrue(re.match(re.escape(first) + suffix_pattern("InitMaker", "preparation.cpp") + "$", text),
                            text)
            self.assertEqual((op.fwscript, op.lib_script), (None, "script.so"))
        FakeScript.answer = True
        self.assertEqual(op.InitMaker("script.so"), 0)
        self.assertIsInstance(op.fwscript, FakeScript)


@unittest.skipUnless(HAS_PACKAGE_OBJECT, "Halvick.FirmwareScript is not built yet")
class RealPackageTest(OperationTest):
    def package(self, folder):
        files = {"boot.bin": b"\x55" * 600}
        config = enginetest.file_table_sql(files) + "\nCREATE TABLE BREC(a TEXT, b INT, c INT, d INT);" \
            "\nINSERT INTO BREC VALUES ('boot.bin', 0, 0, 0);"
        return enginetest.build_package(os.path.join(folder, "p.fw"), config, files)

    def test_init_production_attaches_the_handed_over_package(self):
        with enginetest.temporary_directory() as folder:
            self.sim.set_package(self.package(folder))
            op = brix.BaseFirmwareOP(0x21, "fw")
            self.assertEqual(op.InitProduction(enginetest.SCRIPT_LIBRARY, enginetest.HOST_LIBRARY), 0)
            self.assertEqual(op.fwscript.Count("BREC"), 1)
            self.assertEqual(op.fwscript.FileRead("boot.bin", 0, 64, op.buffer), 600)

    def test_init_production_without_package(self):
        op = brix.BaseFirmwareOP(0x21, "fw")
        text = self.assertFails(op, code("INIT_PRODUCTION_HANDLER"), op.InitProduction, enginetest.SCRIPT_LIBRARY,
                                enginetest.HOST_LIBRARY)
        self.assertTrue(re.search(suffix_pattern("InitProduction", "preparation.cpp") + "$", text), text)

    def test_init_maker_loads_the_file(self):
        with enginetest.temporary_directory() as folder:
            op = brix.BaseFirmwareOP(0x21, self.package(folder))
            self.assertEqual(op.InitMaker(enginetest.SCRIPT_LIBRARY), 0)
            self.assertEqual(op.fwscript.Count("BREC"), 1)
            del op


if __name__ == "__main__":
    unittest.main()
