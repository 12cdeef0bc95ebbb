"""EXCEPT, SHOW and the standard output redirect."""
import sys
import unittest

from brixtest import Console, OperationTest, suffix

import brix


class ExceptTest(OperationTest):
    def test_empty_text_records_and_returns(self):
        op = self.make_op()
        self.assertEqual(op.EXCEPT(-7, True, ""), -7)
        self.assertEqual(op.err_code, -7)
        self.assertEqual(self.sim.device(0x21).messages(), [])

    def test_outside_a_handler(self):
        op = self.make_op()
        self.assertEqual(self.assertFails(op, -7, op.EXCEPT, -7, True, "abc"), "abc")
        self.assertFails(op, -8, op.EXCEPT, -8, False, "quiet")
        self.assertEqual(self.sim.device(0x21).messages(), [(1, "abc"), (2, "abc"), (1, "quiet")])

    def test_inside_a_python_handler(self):
        op = self.make_op()
        where = []

        def stage():
            try:
                where.append(sys._getframe().f_lineno); int("x")  # noqa: E702
            except Exception:
                op.EXCEPT(-53, False, "abc")

        text = self.assertFails(op, -53, stage)
        self.assertEqual(text, "abc" + suffix("stage", "test_reporting.py", where[0]))
        self.assertEqual(self.sim.device(0x21).messages(), [(1, text)])

    def test_subclass_reports_through_its_own_method(self):
        class Stage(brix.BaseFirmwareOP):
            def STEP(self):
                try:
                    raise ValueError("inner")
                except ValueError as e:
                    self.EXCEPT(-42, False, str(e))

        op = self.make_op(cls=Stage)
        text = self.assertFails(op, -42, op.STEP)
        self.assertTrue(text.startswith('inner("None" in STEP(test_reporting.py, line '), text)

    def test_without_host_library_still_raises(self):
        op = self.make_op(product=False)
        self.assertEqual(self.assertFails(op, -7, op.EXCEPT, -7, True, "abc"), "abc")
        self.assertNotIn(0x21, self.sim.tids())


class ShowTest(OperationTest):
    def test_trace_status_progress(self):
        op = self.make_op(tid=0x2B)
        self.assertIsNone(op.SHOW("DOWNLOAD TROVS ...", 5))
        self.assertEqual(self.trace(), ["[2B]: DOWNLOAD TROVS ... (5%)\n"])
        dev = self.sim.device(0x2B)
        self.assertEqual(dev.kinds(), ["status", "progress"])
        self.assertEqual((dev.statuses(), dev.progress()), (["DOWNLOAD TROVS ..."], [5]))


class StdoutTest(OperationTest):
    def test_constructor_installs_redirect(self):
        console = Console()
        sys.stdout = console
        op = self.make_op(tid=0x21, product=False)
        self.assertIsInstance(sys.stdout, brix.stdout)
        self.assertEqual((sys.stdout.tid, sys.stdout.__console__), (0x21, console))
        del op
        self.assertIsInstance(sys.stdout, brix.stdout)  # stays after the object is gone

    def test_writes(self):
        for tid, echoed in ((0, True), (0x21, False)):
            console = Console()
            del self.capture.lines[:]
            out = brix.stdout(tid)
            out.__console__ = console
            for text in ("", "\n", "\nmore", "line", "ends\n"):
                out.write(text)
            self.assertEqual(self.trace(), ["line\n", "ends\n\n"])
            self.assertEqual(console.text(), "line\nends\n\n" if echoed else "")

    def test_print_reaches_debug_output_as_one_line(self):
        sys.stdout = Console()
        brix.stdout(5)
        sys.stdout = brix.stdout(5)
        sys.stdout.write("[5]: traced")
        sys.stdout.write("\n")
        sys.stdout.flush()
        self.assertEqual(self.trace(), ["[5]: traced\n"])


if __name__ == "__main__":
    unittest.main()
