"""fwtool station: a shift of several ports with devices plugged in on a schedule,
serials from a file or scanned from a pipe, Ctrl-C ending the shift, the lock of
each port, and a live record read while the station works."""
import json
import os
import signal
import sqlite3
import subprocess
import sys
import time
import unittest

import clitest
import enginetest
import recordtest


def rows(path, sql):
    conn = sqlite3.connect(path)
    try:
        return conn.execute(sql).fetchall()
    finally:
        conn.close()


def wait_for(what, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            if what():
                return True
        except sqlite3.OperationalError:
            pass   # the record is not made yet
        time.sleep(0.02)
    return False


class Shift(recordtest.FreshRecord, clitest.CliCase):
    def report(self, *args):
        r = clitest.run("report", "--record", self.record, "--json", *args)
        self.assertOk(r)
        return json.loads(r.out)

    def station(self, *args, **kwargs):
        p = subprocess.Popen([sys.executable, clitest.BIN, "station", enginetest.SAMPLE_PACKAGE, "--record",
                              self.record] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=clitest.environment(),
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        return p

    def test_three_ports_two_failures_and_a_retest_give_the_unit_yields(self):
        serials = os.path.join(self.dir, "serials.txt")
        with open(serials, "w") as f:
            # A2's first unit fails at mbrec and comes back as A2's second, which passes;
            # A3's second fails in its payload and is not retested.
            f.write("# port serial\nA1 U1\nA2 U2\nA3 U3\nA1 U4\nA2,U2\nA3 U6\n")
        r = clitest.run("station", enginetest.SAMPLE_PACKAGE, "--ports", "A1,A2,A3", "--arrive", "0.05x2",
                        "--fail", "A2:1:mbrec", "--fail", "A3:2:wfile", "--serials", serials,
                        "--record", self.record, "--station", "line-1")
        self.assertEqual(r.status, 1, r)     # U6 is not good in the end
        self.assertIn("shift ended: 6 runs: 4 passed, 2 failed, 0 stopped; 5 units, first-pass yield 60.0 %, "
                      "1 retested (1 passed)", r.err)
        # The board names the step the record holds.
        self.assertIn("FAILED U2 at mbrec", r.err)
        self.assertIn("FAILED U6 at wfile", r.err)
        found = rows(self.record, "SELECT port, serial, outcome, failed_step, station FROM runs ORDER BY port, id")
        self.assertEqual([row[:4] for row in found],
                         [("A1", "U1", "ok", None), ("A1", "U4", "ok", None), ("A2", "U2", "failed", "mbrec"),
                          ("A2", "U2", "ok", None), ("A3", "U3", "ok", None), ("A3", "U6", "failed", "wfile")])
        self.assertEqual(set(row[4] for row in found), set(["line-1"]))
        dev = self.report()["kinds"]["device"]
        self.assertEqual(dict((k, dev[k]) for k in ("runs", "ok", "failed", "units", "first_pass_yield",
                                                    "retested", "retest_passed", "passed_on_run", "final_yield")),
                         {"runs": 6, "ok": 4, "failed": 2, "units": 5, "first_pass_yield": 60.0, "retested": 1,
                          "retest_passed": 1, "passed_on_run": {"2": 1}, "final_yield": 80.0})
        by_port = dict((p["port"], (p["runs"], p["ok"])) for p in self.report()["by_port"])
        self.assertEqual(by_port, {"A1": (2, 2), "A2": (2, 1), "A3": (2, 1)})

    def test_scan_fed_by_a_pipe(self):
        # P1 fails and is retested (taken again), passes; P1 once more is asked again;
        # the empty line leaves the fourth unit out; then the port's plan is done.
        p = self.station("--ports", "A1", "--arrive", "0.05x4", "--fail", "A1:1:mbrec", "--scan")
        out, err = p.communicate(b"P1\nP1\nP1\nP2\n\n")
        err = err.decode("utf-8", "replace")
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(err.count("scan the serial of the unit in port A1:"), 4, err)
        self.assertIn("port A1: P1 was scanned already in this shift; scan this unit's serial:", err)
        self.assertEqual(rows(self.record, "SELECT serial, outcome FROM runs ORDER BY id"),
                         [("P1", "failed"), ("P1", "ok"), ("P2", "ok")])
        dev = self.report()["kinds"]["device"]
        self.assertEqual((dev["units"], dev["first_pass_yield"], dev["final_yield"]), (2, 50.0, 100.0))
        # produce takes one scan per device before it starts; the input's end leaves the rest out.
        r = subprocess.Popen([sys.executable, clitest.BIN, "produce", enginetest.SAMPLE_PACKAGE, "-n", "3", "--scan",
                              "--json", "-", "--no-record"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=clitest.environment())
        out, err = r.communicate(b"Q1\n\n")
        self.assertEqual(r.returncode, 0, err)
        self.assertEqual([(d["port"], d["serial"]) for d in json.loads(out.decode("utf-8"))], [("1", "Q1")])

    def test_ctrl_c_ends_the_shift_after_the_running_device(self):
        # Devices slow enough (0.1 MB/s: 3 s of payload) to be both running at the Ctrl-C.
        p = self.station("--ports", "A1,A2", "--arrive", "0", "--rate", "0.1")
        try:
            self.assertTrue(wait_for(lambda: rows(self.record, "SELECT count(*) FROM runs WHERE outcome = "
                                                               "'running' AND failed_step = 'wfile'") == [(2,)]))
            p.send_signal(signal.SIGINT)
            out, err = p.communicate()
        finally:
            if p.poll() is None:
                p.kill()
        err = err.decode("utf-8", "replace")
        self.assertEqual(p.returncode, 0, err)
        self.assertIn("ending the shift: the running devices finish", err)
        self.assertRegex(err, r"shift ended: (\d+) runs: \1 passed, 0 failed, 0 stopped")
        self.assertEqual(set(rows(self.record, "SELECT outcome FROM runs")), set([("ok",)]))
        self.assertGreaterEqual(len(rows(self.record, "SELECT outcome FROM runs")), 2)

    def test_a_second_ctrl_c_stops_the_running_devices(self):
        p = self.station("--ports", "A1,A2", "--arrive", "0", "--rate", "0.02")   # 15 s of payload each
        try:
            self.assertTrue(wait_for(lambda: rows(self.record, "SELECT count(*) FROM runs WHERE outcome = "
                                                               "'running' AND failed_step = 'wfile'") == [(2,)]))
            p.send_signal(signal.SIGINT)   # the shift ends once they finish ...
            time.sleep(0.3)
            p.send_signal(signal.SIGINT)   # ... but this stops them
            out, err = p.communicate()
        finally:
            if p.poll() is None:
                p.kill()
        err = err.decode("utf-8", "replace")
        self.assertEqual(p.returncode, 130, err)
        self.assertIn("stopping the running devices", err)
        self.assertEqual(rows(self.record, "SELECT outcome, error FROM runs"), [("interrupted", "interrupted")] * 2)

    def test_the_port_lock_refuses_a_second_process_and_is_freed_by_a_kill(self):
        p = self.station("--ports", "B1,B2", "--arrive", "600", "--station", "line-7")
        try:
            self.assertTrue(wait_for(lambda: rows(self.record, "SELECT count(*) FROM stations") == [(1,)]))
            r = clitest.run("produce", enginetest.SAMPLE_PACKAGE, "--ports", "B2", "--record", self.record)
            self.assertUserError(r, "port B2 is driven by another fwtool process (pid %d: fwtool station" % p.pid)
            self.assertEqual(rows(self.record, "SELECT count(*) FROM runs"), [(0,)])   # nothing was touched
            p.kill()     # SIGKILL: no chance to let anything go
            p.communicate()
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate()
        self.assertOk(clitest.run("produce", enginetest.SAMPLE_PACKAGE, "--ports", "B2", "--record", self.record))

    def test_a_live_record_read_from_another_station_name_counts_its_running_rows(self):
        # 0.02 MB/s: the payload takes 15 s, so the run is surely going when read.
        p = self.station("--ports", "C1", "--arrive", "0x1", "--rate", "0.02", "--station", "line-9")
        try:
            self.assertTrue(wait_for(lambda: rows(self.record, "SELECT count(*) FROM runs WHERE outcome = "
                                                               "'running' AND failed_step = 'wfile'") == [(1,)]))
            data = self.report()
            self.assertEqual((data["kinds"]["device"]["running"], data["kinds"]["device"]["interrupted"]), (1, 0))
            self.assertEqual(data["stations"], ["line-9"])
            p.kill()
            p.communicate()
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate()
        data = self.report()
        self.assertEqual((data["kinds"]["device"]["running"], data["kinds"]["device"]["interrupted"]), (0, 1))

    def test_bad_input(self):
        cases = [(["--ports", "A1,A1"], "a port is named twice"), (["--ports", "A/1"], "bad port label"),
                 (["--arrive", "X9:1"], "bad --arrive"), (["--fail", "1:0:mbrec"], "bad --fail"),
                 (["--fail", "1:1:switch_to_trov"], "never happens"),
                 (["--scan", "--serials", "x"], "give one of them")]
        for args, fragment in cases:
            self.assertUserError(clitest.run("station", enginetest.SAMPLE_PACKAGE, *args), fragment)


class StationFile(recordtest.FreshRecord, clitest.CliCase):
    def write(self, text):
        path = os.path.join(self.dir, "station.ini")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_settings_from_the_file_under_the_command_line(self):
        ini = self.write("[station]\nports = A1,A2\nstation = line-3\narrive = 0.05x1 A2:0.05x2\nscan = no\n"
                         "record = %s\n" % self.record)
        r = clitest.run("config", "--config", ini, "station", "--station", "line-4")
        self.assertOk(r)
        shown = dict((line.split("=")[0].strip(), line.split("=", 1)[1].strip()) for line in r.out.splitlines()
                     if "=" in line and not line.startswith("#"))
        self.assertEqual(shown["station"], "line-4                    (command line)")
        self.assertEqual(shown["ports"], "A1,A2                     (%s)" % ini)
        self.assertEqual(shown["arrive"], "0.05x1 A2:0.05x2          (%s)" % ini)
        self.assertEqual(shown["flash"], "c000                      (default)")
        r = clitest.run("station", enginetest.SAMPLE_PACKAGE, "--config", ini, "--ports", "A2")
        self.assertOk(r)
        self.assertEqual(rows(self.record, "SELECT station, port FROM runs"), [("line-3", "A2")] * 2)
        # The default file, under the user's configuration folder.
        env = dict(clitest.environment(), XDG_CONFIG_HOME=self.dir)
        os.mkdir(os.path.join(self.dir, "fwtool"))
        os.rename(ini, os.path.join(self.dir, "fwtool", "station.ini"))
        p = subprocess.Popen([sys.executable, clitest.BIN, "config"], env=env, stdout=subprocess.PIPE)
        out = p.communicate()[0].decode("utf-8")
        self.assertRegex(out, r"(?m)^ports +=  ?A1,A2 ")

    def test_bad_station_files(self):
        cases = [("[station]\nport = A1\n", "unknown setting port"), ("[station]\nscan = maybe\n", "not yes or no"),
                 ("[station]\nrate = fast\n", "is not a value of --rate"), ("ports = A1\n", "cannot read")]
        for text, fragment in cases:
            self.assertUserError(clitest.run("config", "--config", self.write(text)), fragment)
        self.assertUserError(clitest.run("report", "--config", os.path.join(self.dir, "none.ini")),
                             "there is no station file")


if __name__ == "__main__":
    unittest.main()
