"""What a command-line user expects of fwtool: --version, exit codes in --help, the
device listing, --quiet, and a live board that fits any terminal width."""
import json
import re
import unittest

import clitest
import enginetest
from fwtool import console

ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")


Sink = enginetest.Written


class Conventions(clitest.CliCase):
    def test_version_and_exit_codes_in_help(self):
        r = clitest.run("--version")
        self.assertOk(r)
        self.assertRegex((r.out + r.err).strip(), r"^fwtool \d+\.\d+\.\d+$")
        for args in (["--help"], ["produce", "--help"], ["card", "--help"], ["pack", "--help"]):
            r = clitest.run(*args)
            self.assertOk(r)
            for code in ("  0    success", "  1    a device or the card failed", "  2    bad input",
                         "  3    internal error", "  130  interrupted"):
                self.assertIn(code, r.out, args)

    def test_devices_lists_identifier_mode_and_flash(self):
        r = clitest.run("devices", enginetest.SAMPLE_PACKAGE, "-n", "2", "--flash", "nor:1740EF", "--udisk",
                        "--rate", "2")
        self.assertOk(r)
        self.assertEqual(r.out.splitlines(), ["tid   mode   flash        rate",
                                              "100   udisk  nor:1740EF   2.0 MB/s",
                                              "101   udisk  nor:1740EF   2.0 MB/s"])
        self.assertUserError(clitest.run("devices", "--flash", "nor"), "give the package, or the chip identifier")
        r = clitest.run("devices", "--json", "-")
        self.assertOk(r)
        self.assertEqual(json.loads(r.out), [{"tid": 256, "tid_hex": "100", "mode": "trov", "flash": "c000",
                                              "flash_type": 49152, "chip_id": None, "rate": 0}])

    def test_quiet_leaves_only_the_errors(self):
        r = clitest.run("produce", enginetest.SAMPLE_PACKAGE, "-n", "2", "--quiet")
        self.assertOk(r)
        self.assertEqual((r.out, r.err), ("", ""))
        r = clitest.run("produce", enginetest.SAMPLE_PACKAGE, "--quiet", "--fail", "1:brec")
        self.assertEqual(r.status, 1, r)
        self.assertEqual(len(r.err.splitlines()), 1, r)

    def test_the_live_board_fits_every_width(self):
        for width in (12, 20, 30, 40, 61, 62, 80, 200):
            sink = Sink()
            con = console.Console(sink, tty=True, width=width)
            board = con.start_board(["device 1 [100]", "device 12 [10B]"])
            board.status(0, "WRITE FILE ...")
            board.progress(0, 70)
            board.detail(0, "123.4 kB of 307.2 kB  50.0 kB/s  ETA 0:04", short="50.0 kB/s ETA 0:04")
            con.line("a line above the board")
            board.finish(1, "FAILED (-1001)")
            con.end_board()
            for piece in re.split(r"[\r\n]", ANSI.sub("", sink.text())):
                self.assertTrue(len(piece) < width or piece == "a line above the board", (width, piece))
            if width >= 80:
                self.assertIn("ETA 0:04", sink.text())
            elif width >= 40:   # narrower: the short form, still with speed and time left
                self.assertIn("70%  50.0 kB/s ETA 0:04" if width > 60 else "70% 50.0 kB/s ETA 0:04", sink.text())

    def test_more_devices_than_rows_fold_the_board_to_a_summary(self):
        sink = Sink()
        con = console.Console(sink, tty=True, width=80, height=10)
        board = con.start_board(["device %d [%X]" % (n + 1, 0x100 + n) for n in range(30)])
        for n in range(30):
            board.status(n, "DOWNLOAD TROVS ...")
        for n in range(20):
            board.finish(n, "done", 100)
        board.finish(20, "FAILED at mbrec (-1001)")
        con.line("a line above the board")
        board.progress(25, 40)
        con.end_board()
        text = sink.text()
        # The cursor never climbs above what the board drew: at most 8 lines (10 rows
        # less one for the cursor and one for a line above).
        self.assertEqual(max(int(n) for n in re.findall(r"\x1b\[(\d+)A", text)), 8)
        last = text.split("a line above the board\n")[-1]
        frame = [line for line in ANSI.sub("", last.split("\x1b[J")[-1]).split("\n") if line]
        self.assertEqual(frame[0], "30 devices: 20 done, 1 FAILED, 9 active, 0 waiting")
        self.assertIn("FAILED at mbrec (-1001)", frame[1])
        self.assertEqual(len(frame), 8, frame)
        self.assertEqual(frame[-1], "... and 4 more (1 failed, 9 active in all)")
        # Few devices: a line each, as before.
        sink = Sink()
        con = console.Console(sink, tty=True, width=80, height=10)
        con.start_board(["device %d" % n for n in range(8)])
        con.end_board()
        self.assertEqual(len([line for line in ANSI.sub("", sink.text()).split("\n") if line]), 8)

    def test_a_failed_device_shows_its_step_on_its_line(self):
        r = clitest.run("produce", enginetest.SAMPLE_PACKAGE, "-n", "2", "--fail", "2:mbrec", "--plain")
        self.assertEqual(r.status, 1, r)
        self.assertIn("FAILED at mbrec (-1001)", [line for line in r.err.splitlines()
                                                  if line.startswith("device 2")][-1])

    def test_plain_output_prints_lines_not_cursor_moves(self):
        sink = Sink()
        con = console.Console(sink, tty=True, plain=True)
        board = con.start_board(["device 1 [100]"])
        board.status(0, "WRITE FILE ...")
        board.detail(0, "1.0 kB of 2.0 kB  1.0 kB/s  ETA 0:01", plain_line=True)
        board.finish(0, "done", 100)
        con.end_board()
        self.assertNotIn("\x1b", sink.text())
        self.assertEqual(sink.text().splitlines(),
                         ["device 1 [100]    0%  WRITE FILE ...  1.0 kB of 2.0 kB  1.0 kB/s  ETA 0:01",
                          "device 1 [100]  100%  done"])


if __name__ == "__main__":
    unittest.main()
