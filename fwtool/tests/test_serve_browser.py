"""fwtool serve in a real browser: a line of two simulated stations on one record,
one port made to fail, one station stopped, and changes written as a station
writes them; the page is read as a person reads it (the tiles' text), and each
change must reach it within LIVE seconds."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import browser
import clitest
import enginetest

from fwtool import record

LIVE = 1.0          # a change on the line reaches an open page within this
SETTLE = 30.0       # the simulated stations' shifts and the page's first load
# A live station renews its heartbeat every record.HEARTBEAT_SECONDS: it is
# silent only after missing a few, however busy the machine that runs the tests.
SILENT_AFTER = 3 * record.HEARTBEAT_SECONDS
# A serial as a scanner could type it: markup, which the page must show as text.
MARKUP_SERIAL = "<img src=x onerror=\"document.title='run'\">&amp;"

TILE_TEXT = """
var station = arguments[0], port = arguments[1];
var found = Array.prototype.filter.call(document.querySelectorAll('.port'), function (t) {
  return t.dataset.station === station && t.dataset.port === port;
});
return found.length ? found[0].innerText : null;"""
STATION_BADGE = """
var station = arguments[0];
var found = Array.prototype.filter.call(document.querySelectorAll('.station'), function (s) {
  return s.dataset.station === station;
});
return found.length ? found[0].querySelector('.badge').innerText : null;"""
TABLE_ROWS = """
return Array.prototype.map.call(document.querySelectorAll('#' + arguments[0] + ' tbody tr'), function (tr) {
  return [tr.className].concat(Array.prototype.map.call(tr.cells, function (c) { return c.innerText; }));
});"""


def start_station(record_path, name, *args):
    with open(os.devnull, "r+b") as null:
        return subprocess.Popen([sys.executable, clitest.BIN, "station", enginetest.SAMPLE_PACKAGE, "--plain",
                                 "--record", record_path, "--station", name] + list(args),
                                stdin=null, stdout=null, stderr=null, env=clitest.environment(),
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def start_serve(record_path, port=0):
    # A port given (a restart on the port the page knows) comes after, and wins.
    return clitest.start_serve("--record", record_path, "--yield-target", "90", "--silent-after", str(SILENT_AFTER),
                               *(["--web-port", str(port)] if port else []))


def stop(p):
    if p.poll() is None:
        p.send_signal(signal.SIGINT)
        try:
            p.wait(20)
        except Exception:
            p.kill()
            p.wait()
    for stream in (p.stdout, p.stderr):
        if stream:
            stream.close()


def wait_for(what, timeout, every=0.02):
    """(the first true answer of what(), seconds it took); AssertionError at timeout."""
    began = time.time()
    last = None
    while True:
        last = what()
        if last:
            return last, time.time() - began
        if time.time() - began > timeout:
            raise AssertionError("not seen in %.1f s (last: %r)" % (timeout, last))
        time.sleep(every)


class Writer(object):
    """Runs written into the record as a station's Production writes them."""

    def __init__(self, path, station):
        self.record = record.Record(path, lambda text: None, station=station)

    def run(self, port, serial, failed_step=None):
        run_id = self.record.start("device", enginetest.SAMPLE_PACKAGE, None, port=port, serial=serial)
        self.record.step(run_id, "wfile")
        return run_id

    def finish(self, run_id, ok=True, step=None, error=None):
        self.record.finish(run_id, ok, failed_step=step, error=error, bytes_written=1 << 20,
                           steps=[("wfile", 0.5)])


@unittest.skipUnless(sys.platform.startswith("linux"), "the browser test runs on Linux")
class LineInBrowser(clitest.CliCase):
    @classmethod
    def setUpClass(cls):
        browser.require()
        cls.dir = tempfile.mkdtemp(prefix="fwserve-")
        cls.record = os.path.join(cls.dir, "line.db")
        serials = os.path.join(cls.dir, "serials.txt")
        with open(serials, "w") as f:
            f.write("A1 UA-1\nA2 %s\nA1 UA-2\nA1 UA-3\n" % MARKUP_SERIAL)
        # Station A: A1 passes three units, A2's one unit fails at mbrec; then it
        # waits, alive (A3's first unit is far off). Station B programs two units
        # on each port and waits until a test stops it.
        cls.a = start_station(cls.record, "line-a", "--ports", "A1,A2,A3", "--arrive", "A1:0.2x3",
                              "--arrive", "A2:0.2x1", "--arrive", "A3:3600", "--fail", "A2:1:mbrec",
                              "--serials", serials)
        cls.b = start_station(cls.record, "line-b", "--ports", "B1,B2,B3", "--arrive", "0.2x2",
                              "--arrive", "B3:3600")
        cls.serve = None
        cls.browser = None
        try:
            wait_for(lambda: os.path.exists(cls.record), SETTLE)
            cls.serve, cls.port = start_serve(cls.record)
            cls.url = "http://127.0.0.1:%d/" % cls.port
            cls.browser = browser.Browser(network_log=True)
            cls.browser.driver.get(cls.url)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            for p in (cls.a, cls.b, cls.serve):
                if p is not None:
                    stop(p)
            if cls.browser is not None:
                cls.browser.close()
        finally:
            shutil.rmtree(cls.dir, True)

    def tile(self, station, port):
        return self.browser.driver.execute_script(TILE_TEXT, station, port)

    def badge(self, station):
        return self.browser.driver.execute_script(STATION_BADGE, station)

    def rows(self, table):
        return self.browser.driver.execute_script(TABLE_ROWS, table)

    def shown(self, station, port, *parts):
        def check():
            text = self.tile(station, port)
            return text if text and all(part in text for part in parts) else None
        return wait_for(check, SETTLE)[0]

    def test_ports_show_state_serial_and_the_failed_step(self):
        failed = self.shown("line-a", "A2", "failed")
        # The markup serial reads as the scanner typed it, and made no element.
        lines = failed.splitlines()
        self.assertEqual(lines[:3] + lines[-1:], ["Port A2", "failed", "Unit " + MARKUP_SERIAL,
                                                  "at mbrec: DOWNLOAD_MBREC_FAILED"])
        self.assertEqual(self.browser.driver.find_elements("css selector", "#stations img"), [])
        self.assertNotEqual(self.browser.driver.title, "run")
        passed = self.shown("line-a", "A1", "Unit UA-3", "passed").splitlines()
        self.assertEqual(passed[:3], ["Port A1", "passed", "Unit UA-3"])
        self.assertTrue(re.match(r"^\d+\.\d KiB at \d+\.\d (KiB|MiB)/s$", passed[3]), passed)
        self.assertEqual(self.badge("line-a"), "live")

    def test_a_change_reaches_the_page_within_a_second(self):
        writer = Writer(self.record, "line-c")
        try:
            run_id = writer.run("C1", "UC-1")
            # The run's start and its step are two writes: the page may show the
            # first alone for a moment, and must show both within LIVE.
            text, lag = wait_for(lambda: "Step wfile" in (self.tile("line-c", "C1") or "") and
                                 self.tile("line-c", "C1"), SETTLE)
            self.assertIn("running", text)
            self.assertLess(lag, LIVE)
            writer.finish(run_id)
            _, lag = wait_for(lambda: "passed" in (self.tile("line-c", "C1") or ""), LIVE + 0.5)
            self.assertLess(lag, LIVE)
            # Changes in quick succession: the page ends on the last, none of them lost.
            for n in range(2, 7):
                writer.finish(writer.run("C1", "UC-%d" % n), ok=n != 6, step="hwsc" if n == 6 else None,
                              error="HWSC_FAILED" if n == 6 else None)
            text, lag = wait_for(lambda: "UC-6" in (self.tile("line-c", "C1") or "") and
                                 self.tile("line-c", "C1"), LIVE + 0.5)
            self.assertLess(lag, LIVE)
            lines = text.splitlines()
            self.assertEqual(lines[:3] + lines[-1:], ["Port C1", "failed", "Unit UC-6", "at hwsc: HWSC_FAILED"])
        finally:
            writer.record.close()

    def test_a_stopped_station_is_marked(self):
        self.shown("line-b", "B2", "passed")
        self.assertEqual(self.badge("line-b"), "live")
        self.b.send_signal(signal.SIGINT)
        self.b.wait(30)
        _, lag = wait_for(lambda: self.badge("line-b") == "stopped", 5)
        self.assertLess(lag, LIVE + 0.5)   # the station's last heartbeat, then the page
        self.assertIn("passed", self.tile("line-b", "B1"))

    def test_shift_yield_against_the_target_and_the_hours_failures(self):
        def yield_of_a():
            rows = [r for r in self.rows("yield") if r[1] == "line-a"]
            return rows and rows[0][2] == "4" and rows[0]
        row = wait_for(yield_of_a, SETTLE)[0]
        self.assertEqual(row, ["below", "line-a", "4", "75.0 %", "90.0 %"])
        pareto = wait_for(lambda: self.rows("pareto"), SETTLE)[0]
        self.assertIn(["mbrec", "DOWNLOAD_MBREC_FAILED", "1"], [r[1:4] for r in pareto])

    def test_unit_search_shows_a_serials_history(self):
        self.shown("line-a", "A2", "failed")
        box = self.browser.driver.find_element("id", "unit-serial")
        box.clear()
        box.send_keys(MARKUP_SERIAL)
        self.browser.driver.find_element("css selector", "#unit-form button").click()
        summary = wait_for(lambda: self.browser.driver.find_element("id", "unit-summary").text, SETTLE)[0]
        self.assertEqual(summary, "Unit %s: 1 run" % MARKUP_SERIAL)
        rows = self.rows("unit")
        self.assertEqual([r[2:] for r in rows], [["line-a", "A2", "failed", "mbrec", "DOWNLOAD_MBREC_FAILED"]])
        self.assertEqual(self.browser.driver.find_elements("css selector", "img"), [])

    def test_zz_reconnects_after_the_server_restarts_and_asks_nothing_outside(self):
        self.shown("line-a", "A1", "UA-3")
        self.assertEqual(self.browser.errors(), [])   # a refused script or style would be one
        stop(type(self).serve)
        wait_for(lambda: "reconnecting" in self.browser.driver.find_element("id", "connection").text, 10)
        type(self).serve, _ = start_serve(self.record, self.port)
        writer = Writer(self.record, "line-d")
        try:
            writer.run("D1", "UD-1")
            wait_for(lambda: self.tile("line-d", "D1"), 10)
        finally:
            writer.record.close()
        self.assertEqual(self.browser.driver.find_element("id", "connection").text, "live")
        shot = browser.artefact("line.png")
        self.assertTrue(self.browser.driver.save_screenshot(shot))
        # While the server was away, only the event stream's reconnects failed.
        self.assertEqual([e["message"] for e in self.browser.errors() if "/events" not in e["message"]], [])
        outside = [u for u in self.browser.requested(self.url) if not u.startswith(self.url)]
        self.assertEqual(outside, [])


if __name__ == "__main__":
    unittest.main()
