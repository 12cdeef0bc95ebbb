"""Every failure code of the stages with its message sequence: the specific text
as kinds 1 and 2, then the general code with the position suffix as kind 1; and
nothing sent after the failing step."""
import re
import unittest

from brixtest import code, suffix_pattern, text_of
from stagetest import CHIP_ID, STAGES, StageTest, run

# (device step that fails, its entry in brix's table of failures, the stage's
# handler entry, stage, source file)
STEP_FAILURES = [
    ("trovs", "DOWNLOAD_TROVS_FAILED", "TROVS_HANDLER", "TROVS", "trov_stages.cpp"),
    ("switch", "TROVS_SWITCH_FAILED", "TROVS_HANDLER", "TROVS", "trov_stages.cpp"),
    ("hwsc", "DOWNLOAD_HWSC_FAILED", "HWSC_HANDLER", "HWSC", "trov_stages.cpp"),
    ("call_hwsc", "CALL_HWSC_FAILED", "HWSC_HANDLER", "HWSC", "trov_stages.cpp"),
    ("get_hwsc", "RUN_HWSC_FAILED", "HWSC_HANDLER", "HWSC", "trov_stages.cpp"),
    ("fwsc", "DOWNLOAD_FWSC_FAILED", "FWSC_HANDLER", "FWSC", "firmware_scan.cpp"),
    ("call_fwsc", "CALL_FWSC_FAILED", "FWSC_HANDLER", "FWSC", "firmware_scan.cpp"),
    ("get_fwsc", "FWSC_SCAN_FAILED", "FWSC_HANDLER", "FWSC", "firmware_scan.cpp"),
    ("mbrec", "DOWNLOAD_MBREC_FAILED", "MBREC_HANDLER", "MBREC", "boot_records.cpp"),
    ("brec", "DOWNLOAD_BREC_FAILED", "BREC_HANDLER", "BREC", "boot_records.cpp"),
    ("wfile", "DOWNLOAD_FILE_FAILED", "WRITE_FILE_HANDLER", "WRITE_FILE", "file_stages.cpp"),
    ("over", "TRANSFER_OVER_FAILED", "OVER_HANDLER", "OVER", "file_stages.cpp"),
]

TRACED = {"trovs": "TROVS: ", "switch": "SWITCH: ", "hwsc": "HWSC: ", "call_hwsc": "CALL: ", "get_hwsc": "RECV: ",
          "fwsc": "FWSC addr", "call_fwsc": "FWSC_CALL", "get_fwsc": "FWSC_SCAN", "mbrec": "DOWNLOAD_MBREC",
          "brec": "DOWNLOAD_BREC", "over": "Transfer Over"}


class FailureCase(StageTest):
    def run_until_failure(self, op):
        """Runs the stages; answers (the stage that raised, its text)."""
        for name in STAGES:
            try:
                run(op, [name])
            except Exception as e:
                self.assertIs(type(e), Exception)
                return name, str(e)
        self.fail("no stage failed")

    def assertReported(self, dev, op, stage, first, general, text, filename, shown=True):
        self.assertEqual(op.err_code, general)
        pattern = re.escape(first) + suffix_pattern(stage, filename) + "$"
        self.assertTrue(re.match(pattern, text), text)
        want = [(1, first), (2, first), (1, text)] if shown else [(1, first), (1, text)]
        self.assertEqual(dev.messages(), want)


class StepFailureTest(FailureCase):
    def test_each_step(self):
        for i, (step, specific, handler, stage, filename) in enumerate(STEP_FAILURES):
            op, dev = self.prepare(tid=0x60 + i, flash="nor", chip_id=CHIP_ID, fail_step=step, fail_result=3)
            failed, text = self.run_until_failure(op)
            self.assertEqual(failed, stage, step)
            self.assertReported(dev, op, stage, text_of(specific), code(handler), text, filename)
            self.assertEqual(dev.steps()[-1], step)  # nothing after the failing step
            if step in TRACED:
                line = [l for l in self.trace() if TRACED[step] in l][-1]
                self.assertIn("ret = 3", line)
            if step == "trovs":  # no switch, and so no pause for the server to come up
                self.assertFalse([l for l in self.trace() if "SWITCH: " in l])

    def test_scan_status_not_zero(self):
        op, dev = self.prepare(fwsc_status=1)
        failed, text = self.run_until_failure(op)
        self.assertEqual(failed, "FWSC")
        self.assertReported(dev, op, "FWSC", text_of("FWSC_SCAN_FAILED"), code("FWSC_HANDLER"), text,
                            "firmware_scan.cpp")
        self.assertEqual(op.fwsc.status, 1)


class TableFailureTest(FailureCase):
    def test_fwsc_rows_for_the_flash_type(self):
        two = ("CREATE TABLE FWSC(file TEXT, addr, note TEXT, type INTEGER);\n"
               "INSERT INTO FWSC VALUES ('fwsc_c000.bin', 196608, '', 49152);\n"
               "INSERT INTO FWSC VALUES ('fwsc_0.bin', 131072, '', 49152);")
        for tid, table in ((0x71, two), (0x72, two.replace("49152);", "0);"))):
            op, dev = self.prepare(tid=tid, tables={"FWSC": table})
            run(op, STAGES[:2])
            steps = dev.steps()
            with self.assertRaises(Exception) as ctx:
                op.FWSC(False)
            self.assertReported(dev, op, "FWSC", text_of("MISMATCH_WITH_FLASH_TYPE") % "FWSC", code("FWSC_HANDLER"),
                                str(ctx.exception),
                                "firmware_scan.cpp")
            self.assertEqual(dev.steps(), steps)  # nothing sent

    def test_check_exist(self):
        op, dev = self.prepare(tables={"BREC": "CREATE TABLE BREC(f, a, b, t);\n"
                                               "INSERT INTO BREC VALUES ('x', 0, 0, 5);\n"
                                               "INSERT INTO BREC VALUES ('y', 0, 0, 5);"})
        self.assertEqual(tuple(op.CHECK_EXIST("MBREC", 53248, 3)), ("mbr_nor.bin", 0, "", 53248))
        with self.assertRaises(Exception) as ctx:
            op.CHECK_EXIST("BREC", 5, 3)
        mismatch = text_of("MISMATCH_WITH_FLASH_TYPE") % "BREC"
        self.assertEqual(str(ctx.exception), mismatch)
        self.assertEqual(op.err_code, code("MISMATCH_WITH_FLASH_TYPE"))
        self.assertEqual(dev.messages(), [(1, mismatch), (2, mismatch)])

    def test_master_boot_record_rows_and_size(self):
        one_row = "CREATE TABLE MBREC(file TEXT, a, b, type INTEGER);\nINSERT INTO MBREC VALUES ('%s', 0, '', 49152);"
        cases = [({"MBREC": one_row % "mbr_c000.bin" + "\nINSERT INTO MBREC VALUES ('x', 0, '', 49152);"}, {},
                  "MBREC_MISMTACH_WITH_FLASH_TYPE"),
                 ({"MBREC": one_row.replace("49152", "0") % "mbr_0.bin"}, {}, "MBREC_MISMTACH_WITH_FLASH_TYPE"),
                 ({"MBREC": one_row % "odd.bin"}, {"odd.bin": b"\1" * 513}, "MBREC_INVALID"),
                 ({"MBREC": one_row % "big.bin"}, {"big.bin": b"\1" * 20000}, "MBREC_INVALID")]
        for i, (tables, files, first) in enumerate(cases):
            op, dev = self.prepare(tid=0x80 + i, tables=tables, files=files)
            failed, text = self.run_until_failure(op)
            self.assertEqual(failed, "MBREC")
            self.assertReported(dev, op, "MBREC", text_of(first), code("MBREC_HANDLER"), text, "boot_records.cpp")
            self.assertEqual(dev.steps()[-1], "get_fwsc")

    def test_boot_record_without_a_file_name(self):
        op, dev = self.prepare(tables={"BREC": "CREATE TABLE BREC(file TEXT);\nINSERT INTO BREC VALUES (NULL);"})
        failed, text = self.run_until_failure(op)
        self.assertEqual(failed, "BREC")
        self.assertIn("Fail to find file None!\n", self.trace())
        self.assertReported(dev, op, "BREC", text_of("BREC_MISMTACH_WITH_FLASH_TYPE"), code("BREC_HANDLER"), text,
                            "boot_records.cpp")

    def test_payload_that_reads_nothing(self):
        op, dev = self.prepare(tables={"WFILE": "CREATE TABLE WFILE(f, o);\nINSERT INTO WFILE VALUES ('none.bin', 0);"})
        failed, text = self.run_until_failure(op)
        self.assertEqual(failed, "WRITE_FILE")
        self.assertReported(dev, op, "WRITE_FILE", text_of("FALI_OPEN_WRITE_FILE"), code("WRITE_FILE_HANDLER"), text,
                            "file_stages.cpp")
        self.assertNotIn("wfile", dev.steps())

    def test_values_that_are_not_decimal(self):
        cases = [({"TROVS": "CREATE TABLE TROVS(f, a);\nINSERT INTO TROVS VALUES ('trovs.bin', '0x1000');"},
                  "TROVS", "trov_stages.cpp"),
                 ({"HWSC": "CREATE TABLE HWSC(f, a);\nINSERT INTO HWSC VALUES ('hwsc.bin', 2.5);"},
                  "HWSC", "trov_stages.cpp"),
                 ({"WFILE": "CREATE TABLE WFILE(f, o);\nINSERT INTO WFILE VALUES ('payload.bin', 'abc');"},
                  "WRITE_FILE", "file_stages.cpp"),
                 ({"TROVS": "CREATE TABLE TROVS(f, a);"}, "TROVS", "trov_stages.cpp")]
        for i, (tables, stage, filename) in enumerate(cases):
            op, dev = self.prepare(tid=0x90 + i, tables=tables)
            failed, text = self.run_until_failure(op)
            self.assertEqual((failed, op.err_code), (stage, code(stage + "_HANDLER")))
            self.assertTrue(re.search(suffix_pattern(stage, filename) + "$", text), text)
            self.assertEqual(len(dev.messages()), 1)  # the general code only, kind 1
            self.assertNotIn({"TROVS": "trovs", "HWSC": "hwsc", "WRITE_FILE": "wfile"}[stage], dev.steps())

    def test_empty_nor_flash_table(self):
        op, dev = self.prepare(flash="nor", chip_id=CHIP_ID, files={"nor_id.bin": b""})
        failed, text = self.run_until_failure(op)
        self.assertEqual((failed, op.err_code), ("HWSC", code("HWSC_HANDLER")))
        self.assertIn("nor_id.bin", text)
        self.assertEqual(op.flash_type, 0xD000)

    def test_failure_without_text_only_records(self):
        class Silent(object):
            def ParamKey(self, keyword, index):
                raise Exception("")

            def Close(self):
                pass

        op, dev = self.prepare()
        op.fwscript = Silent()
        self.assertEqual(op.TROVS(), 0)
        self.assertEqual(op.err_code, code("TROVS_HANDLER"))
        self.assertEqual(dev.messages(), [])


class OversizedFileTest(FailureCase):
    """A file larger than the transfer buffer is never sent cut short."""

    def test_payload(self):
        op, dev = self.prepare()
        run(op, STAGES[:5])
        op.buffer = bytearray(4096)  # payload.bin is 5000 bytes
        with self.assertRaises(Exception) as ctx:
            op.WRITE_FILE()
        first = "File payload.bin is 5000 bytes, more than the 4096 bytes of the transfer buffer"
        self.assertReported(dev, op, "WRITE_FILE", first, code("WRITE_FILE_HANDLER"), str(ctx.exception),
                            "file_stages.cpp")
        self.assertEqual(dev.messages()[0], (1, first))
        self.assertNotIn("wfile", dev.steps())

    def test_program_and_boot_record(self):
        for i, (stages, stage) in enumerate([([], "TROVS"), (STAGES[:4], "BREC")]):
            op, dev = self.prepare(tid=0xA0 + i)
            run(op, stages)
            op.buffer = bytearray(600)  # trovs.bin is 700 bytes, brec.bin 3000
            with self.assertRaises(Exception) as ctx:
                run(op, [stage])
            self.assertEqual(op.err_code, code(stage + "_HANDLER"))
            self.assertIn("more than the 600 bytes of the transfer buffer", str(ctx.exception))
            self.assertEqual(len(dev.messages()), 1)
            self.assertEqual(len(dev.steps()), {"TROVS": 0, "BREC": 9}[stage])


if __name__ == "__main__":
    unittest.main()
