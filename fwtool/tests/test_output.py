"""Texts from devices, cards and packages where they land: the terminal (lines, the
board, error lines), the log, the report's text, CSV and HTML. Escape sequences
stay inert, a line end cannot split a row, a long text is cut in tables and kept
whole in JSON, and a spreadsheet runs no cell as a formula."""
import csv
import io
import json
import os
import unittest

import clitest
import enginetest

from fwtool import console, engine, output, record

ESC = u"\x1b]0;owned\x07\x1b[2J"       # retitles the window, clears the screen
LONG = u"E" * 100000


class Collected(object):
    """A terminal's stand-in: what was written, as text."""

    def __init__(self):
        self.parts = []

    def write(self, text):
        self.parts.append(text.decode("utf-8") if isinstance(text, bytes) else text)

    def flush(self):
        pass

    def getvalue(self):
        return u"".join(self.parts)


class Texts(unittest.TestCase):
    def test_shown_cut_and_csv_cells(self):
        for text, want in ((u"plain caf\u00e9", u"plain caf\u00e9"), (ESC, u"\\e]0;owned\\x07\\e[2J"),
                           (u"two\nlines\r\tand\x00\x7f\x85", u"two\\nlines\\r\\tand\\x00\\x7f\\x85"),
                           (None, u""), (-1001, u"-1001")):
            self.assertEqual(output.shown(text), want, repr(text))
        self.assertEqual(output.cut(LONG, 10), u"EEEEEEEEEE... (100000 characters)")
        self.assertEqual(output.cut(u"short", 10), u"short")
        self.assertEqual(output.csv_row([u"=1+2", u"+1", u"-x", u"@SUM(A1)", u"\tx", u"\rx", u"ok", u"a=b", -1001,
                                         None, 0.5]),
                         [u"'=1+2", u"'+1", u"'-x", u"'@SUM(A1)", u"'\tx", u"'\rx", u"ok", u"a=b", -1001, u"", 0.5])

    def test_lines_and_the_board_print_no_control_character(self):
        out = Collected()
        con = console.Console(out, tty=True, width=200)
        board = con.start_board([u"device 1" + ESC])
        board.status(0, u"DOWNLOAD " + ESC + u"\nMBREC")
        board.finish(0, u"FAILED " + LONG)
        con.say(u"failure: " + ESC)
        con.end_board()
        text = out.getvalue()
        # What is left after the board's own cursor moves: no control character.
        for move in (u"\x1b[2K", u"\x1b[J", u"\r"):
            text = text.replace(move, u"")
        import re
        text = re.sub(u"\x1b\\[\\d+[AB]", u"", text)
        self.assertFalse(re.search(u"[\x00-\x09\x0b-\x1f\x7f]", text), repr(text[:300]))
        self.assertIn(u"\\e]0;owned\\x07", text)
        self.assertNotIn(u"E" * 1000, text)

    def test_the_log_holds_one_line_per_trace_line(self):
        with enginetest.temporary_directory() as tmp:
            log = os.path.join(tmp, "run.log")
            trace = engine.Trace(log)
            trace.write(u"[100]: " + ESC + u"\r\n")
            trace.close(0)
            with io.open(log, encoding="utf-8") as f:
                lines = f.read().splitlines()
        self.assertEqual(len(lines), 3, lines)
        self.assertTrue(lines[1].endswith(u"[100]: \\e]0;owned\\x07\\e[2J\\r"), lines[1])


class HostileRecord(clitest.CliCase):
    """A record whose texts came from a hostile device, host library or package."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = enginetest.temporary_directory()
        cls.dir = cls.tmp.__enter__()
        cls.path = os.path.join(cls.dir, "hostile.db")
        rec = record.Record(cls.path, lambda text: None)
        rec.finish(rec.start("device", "/p.fw", None, device=1, device_id=u"=HYPERLINK(\"x\")"), False,
                   result=-1001, failed_step=u"@step", error=u"-" + ESC + u"\nsecond line",
                   steps=[(u"wfile", 1.0)])
        rec.finish(rec.start("device", "/p.fw", None, device=2, device_id=u"+1"), False, result=-1001,
                   failed_step=u"wfile", error=LONG)
        rec.close()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.__exit__(None, None, None)

    def test_text_report(self):
        r = clitest.run("report", "--record", self.path)
        self.assertOk(r)
        self.assertNotIn(u"\x1b", r.out)
        self.assertNotIn(u"\x07", r.out)
        self.assertIn(u"-\\e]0;owned\\x07\\e[2J\\nsecond line", r.out)
        self.assertIn(u"... (100000 characters)", r.out)
        self.assertTrue(all(len(line) < 400 for line in r.out.splitlines()))

    def test_csv_json_and_html(self):
        r = clitest.run("report", "--record", self.path, "--csv")
        self.assertOk(r)
        table = list(csv.reader(io.StringIO(r.out)))
        head = table[0]
        first, second = (dict(zip(head, row)) for row in table[1:])
        self.assertEqual((first["device_id"], first["failed_step"], first["error"][:2], first["result"]),
                         (u"'=HYPERLINK(\"x\")", u"'@step", u"'-", u"-1001"))
        self.assertEqual((second["device_id"], len(second["error"])), (u"'+1", len(LONG)))
        r = clitest.run("report", "--record", self.path, "--json")
        self.assertOk(r)
        data = json.loads(r.out)
        self.assertEqual([run["error"] for run in data["run_list"]], [u"-" + ESC + u"\nsecond line", LONG])
        page = os.path.join(self.dir, "hostile.html")
        self.assertOk(clitest.run("report", "--record", self.path, "--html", page))
        with io.open(page, encoding="utf-8") as f:
            html = f.read()
        self.assertNotIn(u"\x1b", html)
        self.assertIn(u"(100000 characters)", html)


class ErrorLines(clitest.CliCase):
    def test_an_error_line_names_a_hostile_path_escaped(self):
        r = clitest.run("produce", u"/tmp/none" + ESC + u"\n.fw")
        self.assertUserError(r, u"/tmp/none\\e]0;owned\\x07\\e[2J\\n.fw")
        self.assertNotIn(u"\x1b", r.err)


if __name__ == "__main__":
    unittest.main()
