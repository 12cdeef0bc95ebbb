"""The station record and fwtool report: the record's own guarantees (rows of many
writers, cut-off runs, a record that cannot be written, schema versions), the
report's figures on a known record, and produce, card and demo filling it."""
import csv
import io
import json
import os
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

import clitest
import enginetest
import recordtest

from fwtool import record, report


def rows(path, sql="SELECT kind, device, outcome, failed_step, error FROM runs ORDER BY id"):
    conn = sqlite3.connect(path)
    try:
        return conn.execute(sql).fetchall()
    finally:
        conn.close()


class Warnings(object):
    def __init__(self):
        self.lines = []

    def __call__(self, text):
        self.lines.append(text)


class RecordStore(unittest.TestCase):
    def setUp(self):
        self.tmp = enginetest.temporary_directory()
        self.dir = self.tmp.__enter__()
        self.path = os.path.join(self.dir, "sub", "station.db")

    def tearDown(self):
        self.tmp.__exit__(None, None, None)

    def test_default_path_follows_the_data_folder_rules(self):
        home = os.path.expanduser("~")
        cases = [("/srv/data", "/srv/data/fwtool/station.db"),
                 ("relative/data", os.path.join(home, ".local", "share", "fwtool", "station.db")),
                 ("", os.path.join(home, ".local", "share", "fwtool", "station.db")),
                 (None, os.path.join(home, ".local", "share", "fwtool", "station.db"))]
        saved = os.environ.get("XDG_DATA_HOME")
        try:
            for value, want in cases:
                if value is None:
                    os.environ.pop("XDG_DATA_HOME", None)
                else:
                    os.environ["XDG_DATA_HOME"] = value
                self.assertEqual(record.default_path(), want, value)
        finally:
            if saved is None:
                os.environ.pop("XDG_DATA_HOME", None)
            else:
                os.environ["XDG_DATA_HOME"] = saved

    def test_rows_are_written_at_the_start_and_completed_at_the_end(self):
        rec = record.Record(self.path, Warnings())
        run = rec.start("device", "/p/sample.fw", (10, "cd" * 32), device=1, device_id="100", flash_type=0xC000,
                        chip_id=0x1740EF, app_type=3, started=recordtest.T0)
        conn = sqlite3.connect(self.path)
        self.assertEqual(conn.execute("PRAGMA journal_mode").fetchone()[0], "wal")
        self.assertEqual(conn.execute("SELECT outcome, ended, pid FROM runs").fetchall(),
                         [("running", None, os.getpid())])
        rec.finish(run, False, result=-1001, failed_step="mbrec", error="DOWNLOAD_MBREC_FAILED",
                   steps=[("trovs", 0.25), ("mbrec", 0.5)], bytes_written=4096, ended=recordtest.T0 + 1.5)
        conn.row_factory = sqlite3.Row
        row = dict(conn.execute("SELECT * FROM runs").fetchone())
        self.assertEqual(row["started"], "2026-12-23T06:00:00.000Z")
        self.assertEqual(row["ended"], "2026-12-23T06:00:01.500Z")
        for key, want in (("outcome", "failed"), ("station", rec.station), ("device_id", "100"),
                          ("flash_type", 0xC000), ("chip_id", 0x1740EF), ("package_path", "/p/sample.fw"),
                          ("package_size", 10), ("package_sha256", "cd" * 32), ("app_type", 3),
                          ("result", -1001), ("failed_step", "mbrec"), ("error", "DOWNLOAD_MBREC_FAILED"),
                          ("bytes_written", 4096)):
            self.assertEqual(row[key], want, key)
        self.assertTrue(row["fwtool_version"])
        self.assertEqual([tuple(r) for r in conn.execute("SELECT step, seconds FROM steps ORDER BY position")],
                         [("trovs", 0.25), ("mbrec", 0.5)])
        conn.close()
        rec.close()

    def test_unfinished_rows_count_as_interrupted(self):
        rec = record.Record(self.path, Warnings())
        rec.finish(rec.start("device", "/p.fw", None, device=1), True, result=0)
        rec.step(rec.start("device", "/p.fw", None, device=2), "wfile")
        rec.close()     # the process ends its record with a run still open
        conn = sqlite3.connect(self.path)
        # A row left running by a process that is gone (killed, power cut).
        dead = subprocess.Popen([sys.executable, "-c", "pass"])
        dead.wait()
        conn.execute("INSERT INTO runs (kind, started, outcome, station, pid, package_path) "
                     "VALUES ('device', '2026-12-23T06:00:00.000Z', 'running', ?, ?, '/p.fw'), "
                     "('device', '2026-12-23T06:00:00.000Z', 'running', ?, ?, '/p.fw')",
                     (rec.station, dead.pid, rec.station, os.getpid()))
        # Rows another station left running: their process ids name no process
        # here, whether or not a process of that number lives here.
        other = rec.station + "-other"
        conn.execute("INSERT INTO runs (kind, started, outcome, station, pid, package_path) "
                     "VALUES ('card', '2026-12-23T06:00:00.000Z', 'running', ?, ?, '/p.fw'), "
                     "('card', '2026-12-23T06:00:00.000Z', 'running', ?, ?, '/p.fw')",
                     (other, os.getpid(), other, dead.pid))
        conn.commit()
        runs = report.load_runs(conn)
        devices = report.summarize(report.Selection(conn))["kinds"]["device"]
        # Under a filter too, a run without an end counts as production time until now:
        # the rows from 06:00 until half an hour later (the other rows start after that now).
        since = report.summarize(report.Selection(conn, since=recordtest.T0 - 3600), recordtest.T0 + 1800)
        conn.close()
        self.assertEqual(since["production_hours"], 0.5)
        runs.sort(key=lambda r: r["id"])
        # The fourth: a row of this live process, which is still running.
        self.assertEqual([(r["device"], r["outcome"]) for r in runs[:4]],
                         [(1, "ok"), (2, "interrupted"), (None, "interrupted"), (None, "running")])
        self.assertEqual(runs[4]["outcome"], runs[5]["outcome"], "judged by a process id of this machine")
        self.assertNotEqual(runs[4]["outcome"], "running")
        cut = [r for r in runs if r["device"] == 2][0]
        self.assertEqual((cut["failed_step"], cut["error"]), ("wfile", "interrupted"))
        self.assertTrue(cut["ended"])
        # Interrupted and running rows are counted apart: the pass rate is that of the
        # runs that ended passed or failed (the one device that passed).
        dev = devices     # the first four runs are the devices
        self.assertEqual(dict((k, dev[k]) for k in ("ok", "failed", "interrupted", "running", "pass_rate")),
                         {"ok": 1, "failed": 0, "interrupted": 2, "running": 1, "pass_rate": report._share(1, 1)})

    def test_a_finished_row_keeps_its_step_and_the_package_path_is_absolute(self):
        rec = record.Record(self.path, Warnings())
        run = rec.start("device", os.path.join("released", "p.fw"), None, device=1)
        rec.step(run, "mbrec")
        rec.finish(run, False, result=-1001, failed_step="mbrec", error="DOWNLOAD_MBREC_FAILED")
        rec.step(run, "wfile")   # a status that arrives after the run ended
        rec.close()
        self.assertEqual(rows(self.path, "SELECT failed_step, package_path FROM runs"),
                         [("mbrec", os.path.join(os.getcwd(), "released", "p.fw"))])

    def test_steps_last_from_their_status_to_the_next_step(self):
        now = [100.0]
        named = []
        clock = record.StepClock(record.device_step, on_step=named.append, now=lambda: now[0])
        for at, status in ((100.0, "DOWNLOAD MBREC ..."), (101.0, "DOWNLOAD MBREC ..."), (103.0, ""),
                           (103.0, "WRITE FILE ..."), (103.5, "WRITE FILE ...")):
            now[0] = at
            clock.status(status)
        self.assertEqual(named, ["mbrec", "wfile"])
        self.assertEqual(clock.last(), "wfile")
        self.assertEqual(clock.durations(end=104.0), [("mbrec", 3.0), ("wfile", 1.0)])

    def test_many_writers_at_once(self):
        # Sixteen device workers on one record, and a second process's record on the same file.
        first, second = record.Record(self.path, Warnings()), record.Record(self.path, Warnings())

        def device(rec, n):
            run = rec.start("device", "/p.fw", None, device=n)
            rec.finish(run, True, result=0, steps=[("trovs", 0.1), ("wfile", 0.2)])

        threads = [threading.Thread(target=device, args=(first if n % 2 else second, n)) for n in range(1, 17)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        first.close()
        second.close()
        self.assertEqual(sorted(r[1] for r in rows(self.path)), list(range(1, 17)))
        self.assertEqual(set(r[2] for r in rows(self.path)), set(["ok"]))
        self.assertEqual(rows(self.path, "SELECT count(*) FROM steps"), [(32,)])

    def test_processes_opening_a_new_record_at_once(self):
        # As card workers do: each process makes the record if it is not there yet.
        script = ("import os, sys, time; sys.path.insert(0, %r); from fwtool import record\n"
                  "while not os.path.exists(sys.argv[2]): time.sleep(0.001)\n"   # all start together
                  "r = record.Record(sys.argv[1], lambda t: sys.stderr.write(t))\n"
                  "r.finish(r.start('card', '/p.fw', None, device=1), True, result=0); r.close()\n"
                  % enginetest.SOURCE_DIR)
        for round_ in range(4):
            path = os.path.join(self.dir, "new%d" % round_, "station.db")
            go = os.path.join(self.dir, "go%d" % round_)
            procs = [subprocess.Popen([sys.executable, "-c", script, path, go], stderr=subprocess.PIPE)
                     for _ in range(8)]
            time.sleep(0.5)
            open(go, "w").close()
            said = [p.communicate()[1] for p in procs]
            self.assertEqual(said, [b""] * 8)
            self.assertEqual(rows(path, "SELECT count(*) FROM runs"), [(8,)])

    def test_a_record_that_cannot_be_written_warns_once_and_the_run_goes_on(self):
        blocker = os.path.join(self.dir, "file")
        with open(blocker, "w") as f:
            f.write("not a folder")
        full = os.path.join(self.dir, "full.db")
        record.Record(full, Warnings()).close()

        def fill(rec):
            # A record that may not grow: as a full disk does, SQLite answers SQLITE_FULL.
            rec._conn.execute("PRAGMA max_page_count = %d" % rec._conn.execute("PRAGMA page_count").fetchone()[0])

        cases = [(os.path.join(blocker, "station.db"), None, "cannot create the folder"),
                 (full, fill, "full")]
        if os.getuid() != 0:   # root writes into a read-only folder anyway
            ro = os.path.join(self.dir, "ro")
            os.mkdir(ro)
            os.chmod(ro, 0o555)
            cases.append((os.path.join(ro, "station.db"), None, "unable to open"))
        for path, spoil, fragment in cases:
            warnings = Warnings()
            rec = record.Record(path, warnings)
            if spoil:
                spoil(rec)
            for n in range(40):
                run = rec.start("device", "/p.fw", None, device=n, device_id="x" * 4000)
                rec.finish(run, True, result=0, steps=[("wfile", 1.0)])
            self.assertEqual(len(warnings.lines), 1, (path, warnings.lines))
            self.assertIn(fragment, warnings.lines[0])
            self.assertIn("production goes on", warnings.lines[0])
            self.assertFalse(rec.active)
            rec.close()    # and at the end, what could not be written
            self.assertEqual(len(warnings.lines), 2, (path, warnings.lines))
            self.assertIn("40 runs not written", warnings.lines[1])

    def test_runs_wait_while_the_record_is_full(self):
        # A shift of 16 good devices whose record fills after the first 4 rows.
        saved = record.RETRY
        record.RETRY = 0
        try:
            for comes_back in (True, False):
                path = os.path.join(self.dir, "full%d.db" % comes_back)
                warnings = Warnings()
                rec = record.Record(path, warnings)
                runs = [rec.start("device", "/p.fw", None, device=n + 1) for n in range(4)]
                rec._conn.execute("PRAGMA max_page_count = %d"
                                  % rec._conn.execute("PRAGMA page_count").fetchone()[0])
                runs += [rec.start("device", "/p.fw", None, device=n + 1, device_id="x" * 2000) for n in range(4, 16)]
                for run in runs:
                    rec.step(run, "wfile")
                    rec.finish(run, True, result=0, steps=[("wfile", 1.0)] * 40)
                self.assertFalse(rec.active)
                self.assertEqual(len(warnings.lines), 1, warnings.lines)
                if comes_back:
                    rec._conn.execute("PRAGMA max_page_count = 1000000")
                    rec.step(rec.start("card", "/p.fw", None, device=1), "check disk")   # the next write
                    self.assertEqual(rows(path, "SELECT count(*) FROM runs WHERE outcome = 'ok'"), [(16,)])
                rec.close()
                found = rows(path, "SELECT device, outcome FROM runs WHERE kind = 'device' ORDER BY device")
                if comes_back:
                    self.assertEqual(found, [(n, "ok") for n in range(1, 17)])
                    self.assertEqual(rows(path, "SELECT count(*) FROM steps"), [(16 * 40,)])
                    self.assertEqual(len(warnings.lines), 1, warnings.lines)
                else:
                    # The rows made (the first 4, and what else fitted) show their
                    # outcome; the rest are named as not written.
                    self.assertEqual(found, [(n, "ok") for n in range(1, len(found) + 1)])
                    self.assertTrue(len(found) >= 4, found)
                    self.assertIn("%d runs not written" % (16 - len(found)), warnings.lines[-1])
        finally:
            record.RETRY = saved

    def test_a_record_forwarding_to_a_line_takes_the_step_kinds_on(self):
        # Version 4, as the fwtool that forwards to a line left it: a run, its steps,
        # and the revision the line server has of it.
        os.makedirs(os.path.dirname(self.path))
        conn = sqlite3.connect(self.path)
        conn.create_function("fwtool_earlier_uuid", 4, record.earlier_uuid)
        for statements in record.MIGRATIONS[:4]:
            for statement in statements:
                conn.execute(statement)
        conn.execute("INSERT INTO runs (kind, started, ended, outcome, station, pid, package_path, uuid) "
                     "VALUES ('card', '2026-12-23T06:00:00.000Z', '2026-12-23T06:00:01.000Z', 'ok', 'bench', 1, "
                     "'/p.fw', 'u-1')")
        conn.executemany("INSERT INTO steps (run_id, position, step, seconds) VALUES (1, ?, ?, 0.5)",
                         [(0, "check disk"), (1, "write")])
        conn.execute("INSERT INTO line_sent VALUES ('line-a', 1, 1, '2026-12-23T06:00:02.000Z', NULL)")
        conn.execute("PRAGMA user_version = 4")
        conn.commit()
        conn.close()
        record.Record(self.path, Warnings(), heartbeat=0).close()
        self.assertEqual(rows(self.path, "PRAGMA user_version"), [(record.SCHEMA_VERSION,)])
        self.assertEqual(rows(self.path, "SELECT step, kind FROM steps ORDER BY position"),
                         [("check disk", "card"), ("write", "card")])
        # The run did not change: the line server's revision of it still holds.
        self.assertEqual(rows(self.path, "SELECT r.revision, s.revision FROM runs r JOIN line_sent s ON s.run_id = r.id"),
                         [(1, 1)])
        self.assertEqual(rows(self.path, "SELECT name FROM sqlite_master WHERE type = 'index' AND name IN "
                                         "('steps_by_duration', 'runs_by_outcome', 'runs_by_start', 'runs_started') "
                                         "ORDER BY name"),
                         [("runs_by_outcome",), ("runs_by_start",), ("steps_by_duration",)])

    def test_schema_versions(self):
        # A record of the first schema, as the first fwtool with a record left it.
        os.makedirs(os.path.dirname(self.path))
        conn = sqlite3.connect(self.path)
        for statement in record.MIGRATIONS[0]:
            conn.execute(statement)
        conn.execute("INSERT INTO runs (kind, started, ended, outcome, station, pid, device, package_path, result) "
                     "VALUES ('device', '2026-12-23T06:00:00.000Z', '2026-12-23T06:00:01.000Z', 'failed', 'bench', "
                     "1, 1, '/p.fw', -1001)")
        conn.execute("PRAGMA user_version = 1")
        conn.commit()
        conn.close()
        # The report reads it as it is, and leaves it so.
        conn = record.connect(self.path, create=False)
        self.assertEqual([(r["result"], r.get("failed_code")) for r in report.load_runs(conn)], [(-1001, None)])
        conn.close()
        self.assertEqual(rows(self.path, "PRAGMA user_version"), [(1,)])
        # This fwtool takes it forward, keeps its rows and adds its own.
        rec = record.Record(self.path, Warnings())
        rec.finish(rec.start("device", "/p.fw", None, device=2), False, result=-1001, failed_step="mbrec",
                   failed_code=11)
        rec.close()
        self.assertEqual(rows(self.path, "PRAGMA user_version"), [(record.SCHEMA_VERSION,)])
        self.assertEqual(rows(self.path, "SELECT device, outcome, result, failed_code FROM runs ORDER BY id"),
                         [(1, "failed", -1001, None), (2, "failed", -1001, 11)])
        # A later fwtool's migration does the same to this one's record.
        saved = list(record.MIGRATIONS)
        record.MIGRATIONS.append(["ALTER TABLE runs ADD COLUMN operator TEXT"])
        try:
            record.SCHEMA_VERSION = len(record.MIGRATIONS)
            record.Record(self.path, Warnings()).close()
            self.assertEqual(rows(self.path, "PRAGMA user_version"), [(len(saved) + 1,)])
            self.assertEqual(rows(self.path, "SELECT device, operator FROM runs ORDER BY id"), [(1, None), (2, None)])
        finally:
            record.MIGRATIONS[:] = saved
            record.SCHEMA_VERSION = len(saved)
        # ... and this fwtool leaves a newer record alone.
        warnings = Warnings()
        rec = record.Record(self.path, warnings)
        self.assertFalse(rec.active)
        self.assertIn("newer than this fwtool's", warnings.lines[0])
        self.assertEqual(rows(self.path, "SELECT count(*) FROM runs"), [(2,)])


class ReportFigures(recordtest.KnownRecord, unittest.TestCase):
    def summary(self, **filters):
        conn = record.connect(self.path, create=False)
        try:
            sel = report.Selection(conn, **filters)
            return report.summarize(sel, recordtest.T0 + 3600), list(sel.runs())
        finally:
            conn.close()

    def test_whole_record_figures_walk_indexes_without_sorting(self):
        # Over a million runs a sort of the rows is what makes the report slow: the
        # counts by port and the timeline walk an index in its order, reading no row.
        conn = record.connect(self.path, create=False)
        try:
            sel = report.Selection(conn)
            for sql in (report._RUN_COUNTS, report._LAST, report._TIMELINE):
                plan = " / ".join(row[-1] for row in sel.query("EXPLAIN QUERY PLAN " + sql))
                self.assertIn("COVERING INDEX", plan, sql)
                self.assertNotIn("TEMP B-TREE", plan, sql)
        finally:
            conn.close()

    def test_figures_of_a_known_record(self):
        s, runs = self.summary()
        self.assertEqual(s["runs"], recordtest.RUNS)
        dev, card = s["kinds"]["device"], s["kinds"]["card"]
        self.assertEqual(dict((k, dev[k]) for k in ("ok", "failed", "interrupted", "pass_rate", "units", "tested",
                                                    "first_pass", "first_pass_yield", "retested", "retest_runs",
                                                    "retest_passed", "final", "final_yield", "without_serial")),
                         {"ok": 8, "failed": 3, "interrupted": 1, "pass_rate": recordtest.PASS_RATE, "units": 9,
                          "tested": 9, "first_pass": 8, "first_pass_yield": recordtest.FIRST_PASS_YIELD,
                          "retested": 1, "retest_runs": 1, "retest_passed": 0, "final": 8, "final_yield": 88.89,
                          "without_serial": 2})
        self.assertEqual((card["pass_rate"], card["units"], card["first_pass_yield"], card["without_serial"]),
                         (50.0, 0, None, 2))
        self.assertEqual(s["interrupted"], [{"kind": "device", "step": "wfile", "count": 1}])
        self.assertEqual([(r["port"], r["runs"], r["ok"], r["units"]) for r in s["by_port"] if r["kind"] == "device"],
                         [("A1", 3, 2, 3), ("A2", 3, 2, 3), ("A3", 3, 2, 2), ("A4", 3, 2, 2)])
        self.assertEqual([(p["kind"], p["step"], p["error"], p["count"], p["cumulative"]) for p in s["failures"]],
                         recordtest.PARETO)
        wfile = [st for st in s["steps"] if st["step"] == "wfile"][0]
        self.assertEqual((wfile["count"], wfile["median"], wfile["p95"]),
                         (10, recordtest.WFILE_MEDIAN, recordtest.WFILE_P95))
        self.assertEqual(s["devices_per_hour"], recordtest.DEVICES_PER_HOUR)
        self.assertEqual(s["production_hours"], 0.1)
        # One run a minute over 14 minutes: minute buckets, each run its own (the cut-off one none).
        self.assertEqual(len(s["yield_over_time"]), 14)
        self.assertEqual([b["yield"] for b in s["yield_over_time"]][7:10], [100.0, 0.0, 0.0])

    def test_filters(self):
        cases = [({"since": recordtest.T0 + 600}, 4),                  # the last four minutes
                 ({"until": recordtest.T0 + 120}, 2),
                 ({"package": "sample.fw"}, 14), ({"package": "ample.fw"}, 0),
                 ({"package": recordtest.DIGEST[:12]}, 14), ({"package": "cd" * 6}, 0),
                 ({"package": recordtest.PACKAGE}, 14),
                 ({"package": "sample_fw"}, 0), ({"package": "sam%.fw"}, 0),   # no wildcards
                 ({"station": "elsewhere"}, 0)]
        for filters, count in cases:
            self.assertEqual(self.summary(**filters)[0]["runs"], count, filters)

    def test_times_and_percentiles(self):
        now = recordtest.T0
        for text, want in (("8h", now - 8 * 3600), ("30m", now - 1800), ("2d", now - 2 * 86400),
                           ("1w", now - 7 * 86400), ("90s", now - 90), ("2026-12-23", now - 6 * 3600),
                           ("2026-12-23T06:00", now), ("2026-12-23T06:00:00.000Z", now)):
            self.assertEqual(report.parse_when(text, now, "--since"), want, text)
        for bad in ("8x", "yesterday", "", "-1h"):
            self.assertRaises(report.UserError, report.parse_when, bad, now, "--since")
        for text, want in (("2026-12-23T06:00:00.125Z", now + 0.125), ("2026-12-23T06:00:00", now),
                           ("2000-02-29T23:59:59.5Z", 951868799.5), ("1970-01-01T00:00:00Z", 0.0)):
            self.assertEqual(record.parse_iso(text), want, text)
        for bad in ("2026-12-23", "2026-13-01T00:00:00Z", "yesterday"):
            self.assertRaises(ValueError, record.parse_iso, bad)

    def test_step_percentiles_with_and_without_the_index(self):
        # Median: the middle value or the mean of the middle two; 95th percentile:
        # the nearest rank. The same on a record whose index of durations is gone.
        cases = [([3.0], 3.0, 3.0), ([4.0, 1.0, 2.0, 3.0], 2.5, 4.0), ([5.0, 1.0, 3.0], 3.0, 5.0),
                 ([float(v) for v in range(20, 0, -1)], 10.5, 19.0), ([float(v) for v in range(1, 101)], 50.5, 95.0)]
        for drop in (False, True):
            with enginetest.temporary_directory() as tmp:
                path = os.path.join(tmp, "steps.db")
                rec = record.Record(path, Warnings())
                for n, (values, _, _) in enumerate(cases):
                    for v in values:
                        rec.finish(rec.start("device", "/p.fw", None, device=1), True, result=0,
                                   steps=[("s%d" % n, v)])
                rec.finish(rec.start("card", "/p.fw", None, device=1), True, result=0, steps=[("s0", 99.0)])
                rec.close()
                conn = record.connect(path, create=False)
                if drop:
                    conn.execute("DROP INDEX steps_by_duration")
                steps = report.summarize(report.Selection(conn))["steps"]
                conn.close()
                self.assertEqual([(st["kind"], st["step"], st["count"], st["median"], st["p95"]) for st in steps],
                                 [("device", "s%d" % n, len(values), median, p95)
                                  for n, (values, median, p95) in enumerate(cases)] +
                                 [("card", "s0", 1, 99.0, 99.0)], drop)


class ReportCommand(recordtest.KnownRecord, clitest.CliCase):
    def test_text_json_and_csv(self):
        r = clitest.run("report", "--record", self.path)
        self.assertOk(r)
        self.assertIn("devices   12 runs: 8 ok, 3 failed, 1 stopped or cut off; pass rate of runs 72.7 %", r.out)
        self.assertIn("9 units: first-pass yield 88.9 % (8 of 9); 1 retested in 1 runs, 0 passed on a retest; "
                      "final yield 88.9 % (8 of 9)", r.out)
        self.assertIn("2 runs without a serial", r.out)
        self.assertIn("devices per hour: 80.0", r.out)
        failures = r.out.split("failures by step and text")[1].splitlines()[2:5]
        self.assertEqual([line.split()[3:5] for line in failures],
                         [["device", "mbrec"], ["card", "check"], ["device", "wfile"]])

        r = clitest.run("report", "--record", self.path, "--json")
        self.assertOk(r)
        data = json.loads(r.out)
        self.assertEqual((data["runs"], data["kinds"]["device"]["first_pass_yield"]), (14, recordtest.FIRST_PASS_YIELD))
        self.assertEqual(len(data["run_list"]), 14)
        self.assertEqual(data["run_list"][8]["failed_step"], "mbrec")

        r = clitest.run("report", "--record", self.path, "--csv", "--since", "2026-12-23T06:10")
        self.assertOk(r)
        table = list(csv.reader(io.StringIO(r.out)))
        self.assertEqual(table[0], list(report.CSV_COLUMNS))
        self.assertEqual([(row[1], row[4]) for row in table[1:]],
                         [("device", "failed"), ("device", "interrupted"), ("card", "ok"), ("card", "failed")])
        self.assertEqual(table[1][table[0].index("steps")], "trovs=1.0000;hwsc=0.1000;mbrec=0.1000;wfile=0.5000")

    def test_html_page(self):
        page = os.path.join(self.dir, "report.html")
        r = clitest.run("report", "--record", self.path, "--html", page)
        self.assertOk(r)
        with io.open(page, encoding="utf-8") as f:
            html = f.read()
        for chart in ("chart-yield", "chart-pareto", "chart-steps"):
            self.assertIn('<svg id="%s"' % chart, html)
        self.assertIn('id="yield">88.9 %<', html)
        self.assertIn('id="device-pass-rate">72.7 %<', html)
        for table in ("by-station", "by-port"):
            self.assertIn('<table id="%s">' % table, html)
        # Self-contained: nothing it could fetch, no script.
        for fragment in ("http:", "https:", "<script", "src=", "<link", "@import", "url("):
            self.assertNotIn(fragment, html.replace('xmlns="http://www.w3.org/2000/svg"', ""))

    def test_html_page_lists_the_latest_runs_and_names_the_rest(self):
        path = os.path.join(self.dir, "many.db")
        rec = record.Record(path, Warnings())
        for n in range(report.PAGE_RUNS + 5):
            rec.finish(rec.start("device", "/p.fw", None, device=n + 1, started=recordtest.T0 + n), True, result=0,
                       ended=recordtest.T0 + n + 0.5)
        rec.close()
        page = os.path.join(self.dir, "many.html")
        r = clitest.run("report", "--record", path, "--since", "2026-12-23", "--html", page)
        self.assertOk(r)
        with io.open(page, encoding="utf-8") as f:
            html = f.read()
        listed = html.split('id="run-list"')[1].count("<tr>") - 1
        self.assertEqual(listed, report.PAGE_RUNS)
        self.assertIn('id="runs">%d<' % (report.PAGE_RUNS + 5), html)
        self.assertIn("5 earlier runs are not listed here: <code>fwtool report --csv --record %s --since 2026-12-23"
                      "</code> lists every run as CSV" % path, html)
        self.assertNotIn("06:00:04.000Z", html)       # the fifth run, the last one left out
        self.assertIn("06:00:05.000Z", html)

    def test_empty_and_damaged_records(self):
        empty = os.path.join(self.dir, "empty.db")
        open(empty, "w").close()
        for form in ([], ["--json"], ["--csv"]):
            r = clitest.run("report", "--record", empty, *form)
            self.assertOk(r)
        self.assertIn("runs: 0", clitest.run("report", "--record", empty).out)
        self.assertEqual(json.loads(clitest.run("report", "--record", empty, "--json").out)["run_list"], [])
        self.assertEqual(os.path.getsize(empty), 0)     # read, and left as it was
        # A table page overwritten (a bad sector, a cut write), and a file that is no record.
        broken = os.path.join(self.dir, "broken.db")
        with open(self.path, "rb") as f:
            data = bytearray(f.read())
        conn = sqlite3.connect(self.path)
        page_size = conn.execute("PRAGMA page_size").fetchone()[0]
        root = conn.execute("SELECT rootpage FROM sqlite_master WHERE name = 'runs'").fetchone()[0]
        conn.close()
        data[(root - 1) * page_size:root * page_size] = b"\xa5" * page_size
        with open(broken, "wb") as f:
            f.write(bytes(data))
        other = os.path.join(self.dir, "other.db")
        conn = sqlite3.connect(other)
        conn.execute("CREATE TABLE t (x)")
        conn.close()
        for path, fragment in ((broken, "is damaged"), (other, "no station record")):
            for form in ([], ["--csv"]):
                self.assertUserError(clitest.run("report", "--record", path, *form), fragment)

    def test_a_record_on_read_only_media(self):
        # WAL and no -shm: SQLite cannot make the index it reads a WAL record with.
        if os.getuid() != 0:
            self.skipTest("mounting a file system read-only needs root")
        media = os.path.join(self.dir, "media")
        os.mkdir(media)
        if subprocess.call(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", media]) != 0:
            self.skipTest("cannot mount a tmpfs here")
        try:
            closed = os.path.join(media, "closed.db")
            with open(self.path, "rb") as src, open(closed, "wb") as dst:
                dst.write(src.read())
            # A record copied while a writer had it open: its last run only in the log.
            live = os.path.join(media, "live.db")
            writer = record.Record(os.path.join(self.dir, "live.db"), Warnings())
            writer._conn.execute("PRAGMA wal_autocheckpoint = 0")
            writer.finish(writer.start("card", "/p.fw", None, device=1), True, result=0)
            for suffix in ("", "-wal"):
                with open(os.path.join(self.dir, "live.db") + suffix, "rb") as src, open(live + suffix, "wb") as dst:
                    dst.write(src.read())
            writer.close()
            subprocess.check_call(["mount", "-o", "remount,ro", media])
            for path, runs in ((closed, recordtest.RUNS), (live, 1)):
                self.assertFalse(os.path.exists(path + "-shm"))
                r = clitest.run("report", "--record", path, "--json")
                self.assertOk(r)
                self.assertEqual(json.loads(r.out)["runs"], runs, path)
        finally:
            subprocess.call(["umount", media])

    def test_texts_beyond_ascii_in_every_form(self):
        path = os.path.join(self.dir, "texts.db")
        rec = record.Record(path, Warnings())
        rec.finish(rec.start("card", u"/tmp/caf\u00e9.fw", None, device=1, device_id=u"/media/k\u00e4rtchen.img"),
                   False, result=-115, failed_step=u"\u00fcberpr\u00fcfen", error=u"Schreibfehler \u00e4")
        rec.close()
        page = os.path.join(self.dir, "texts.html")
        for args in ([], ["--csv"], ["--json"], ["--html", page]):
            r = clitest.run("report", "--record", path, *args)
            self.assertOk(r)
            if args and args[0] == "--html":
                with io.open(page, encoding="utf-8") as f:
                    self.assertIn(u"Schreibfehler \u00e4", f.read())
            elif args == ["--json"]:
                self.assertEqual(json.loads(r.out)["failures"][0]["error"], u"Schreibfehler \u00e4")
            else:
                self.assertIn(u"Schreibfehler \u00e4", r.out, args)

    def test_the_page_escapes_every_special_character(self):
        path = os.path.join(self.dir, "marks.db")
        rec = record.Record(path, Warnings())
        text = u"""<b class="x">Tom & Jerry's</b>"""
        rec.finish(rec.start("device", "/tmp/p.fw", None, device=1), False, result=-1001, failed_step="mbrec",
                   error=text)
        rec.close()
        page = os.path.join(self.dir, "marks.html")
        self.assertOk(clitest.run("report", "--record", path, "--html", page))
        with io.open(page, encoding="utf-8") as f:
            html = f.read()
        self.assertIn(u"&lt;b class=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/b&gt;", html)
        self.assertNotIn(u"Tom & Jerry", html)

    def test_a_reader_that_goes_away(self):
        # report | head: the reader closes the pipe; the report ends quietly.
        for form in ([], ["--csv"], ["--json"]):
            p = subprocess.Popen([sys.executable, clitest.BIN, "report", "--record", self.path] + form,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clitest.environment())
            p.stdout.close()
            err = p.stderr.read().decode("utf-8", "replace")
            p.wait()
            p.stderr.close()
            self.assertEqual((p.returncode, err), (0, ""), form)

    def test_bad_input(self):
        missing = os.path.join(self.dir, "none.db")
        cases = [(["--record", missing], "there is no record at"),
                 (["--record", self.path, "--since", "soon"], "bad --since"),
                 (["--record", self.path, "--json", "--csv"], "give one of them"),
                 (["--record", self.path, "--html", os.path.join(self.dir, "no", "r.html")], "folder"),
                 (["--record", self.path, "--html", self.dir], "not a regular file")]
        for args, fragment in cases:
            self.assertUserError(clitest.run("report", *args), fragment)
        self.assertFalse(os.path.exists(missing))


class Recording(recordtest.FreshRecord, clitest.CliCase):
    """produce, card and demo fill the record."""

    def report(self, *args):
        r = clitest.run("report", "--record", self.record, "--json", *args)
        self.assertOk(r)
        return json.loads(r.out)

    def test_sixteen_devices_at_once_two_made_to_fail(self):
        r = clitest.run("produce", enginetest.SAMPLE_PACKAGE, "-n", "16", "--fail", "5:mbrec", "--fail", "12:wfile",
                        "--record", self.record)
        self.assertEqual(r.status, 1, r)
        found = rows(self.record, "SELECT device, outcome, failed_step, result, bytes_written, package_sha256, "
                                  "failed_code FROM runs ORDER BY device")
        self.assertEqual([row[0] for row in found], list(range(1, 17)))
        self.assertEqual([row[1] for row in found].count("ok"), 14)
        self.assertEqual([(row[0], row[2], row[3], row[6]) for row in found if row[1] != "ok"],
                         [(5, "mbrec", -1001, 11), (12, "wfile", -1001, 11)])   # 11: the injected fault
        self.assertEqual(set(row[5] for row in found), set([record.file_digest(enginetest.SAMPLE_PACKAGE)[1]]))
        self.assertTrue(all(row[4] > 0 for row in found))
        data = self.report()
        self.assertEqual((data["runs"], data["kinds"]["device"]["ok"], data["kinds"]["device"]["pass_rate"]),
                         (16, 14, 87.5))
        self.assertEqual(sorted((p["step"], p["error"], p["count"]) for p in data["failures"]),
                         [("mbrec", "DOWNLOAD_MBREC_FAILED", 1), ("wfile", "DOWNLOAD_FILE_FAILED", 1)])
        steps = dict((s["step"], s) for s in data["steps"])
        self.assertEqual(steps["trovs"]["count"], 16)
        self.assertEqual(steps["over"]["count"], 14)

    def test_rows_hold_what_the_scan_found(self):
        cases = [(["--flash", "nor:1740EF"], (0xD000, 0x1740EF)), (["--flash", "other", "--udisk"], (0, 0)),
                 (["--fail", "1:trovs"], (None, None))]     # failed before its scan
        for n, (args, found) in enumerate(cases):
            path = os.path.join(self.dir, "scan%d.db" % n)
            clitest.run("produce", enginetest.SAMPLE_PACKAGE, "--record", path, *args)
            self.assertEqual(rows(path, "SELECT flash_type, chip_id FROM runs"), [found], args)
        self.assertEqual(rows(os.path.join(self.dir, "scan1.db"), "SELECT app_type FROM runs"), [(3,)])

    def test_a_run_cut_off_midway_shows_as_interrupted(self):
        # Devices so slow (0.02 MB/s: 15 s for the payload) that the run is still inside
        # its write when it is cut off, however busy the machine: by a kill (no chance
        # to say so) or by Ctrl-C. The cut comes once both rows say so.
        for n, (sig, status) in enumerate(((signal.SIGKILL, -signal.SIGKILL), (signal.SIGINT, 130))):
            path = os.path.join(self.dir, "cut%d.db" % n)
            p = subprocess.Popen([sys.executable, clitest.BIN, "produce", enginetest.SAMPLE_PACKAGE, "-n", "2",
                                  "--rate", "0.02", "--record", path], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=clitest.environment(),
                                 preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
            try:
                while p.poll() is None:
                    try:
                        # Both rows note that their device is writing the payload.
                        if os.path.exists(path) and rows(path, "SELECT count(*) FROM runs WHERE outcome = "
                                                               "'running' AND failed_step = 'wfile'") == [(2,)]:
                            break
                    except sqlite3.OperationalError:
                        pass   # not made yet
                    time.sleep(0.02)
                self.assertIsNone(p.poll(), "the run ended before both devices were writing")
                os.kill(p.pid, sig)
            except BaseException:
                if p.poll() is None:
                    p.kill()
                p.communicate()
                raise
            p.communicate()
            self.assertEqual(p.returncode, status, sig)
            r = clitest.run("report", "--record", path, "--json")
            self.assertOk(r)
            data = json.loads(r.out)
            self.assertEqual([run["outcome"] for run in data["run_list"]], ["interrupted", "interrupted"], sig)
            self.assertEqual(data["failures"], [], sig)
            self.assertEqual(data["interrupted"], [{"kind": "device", "step": "wfile", "count": 2}], sig)
            r = clitest.run("report", "--record", path)
            self.assertIn("2 runs: 0 ok, 0 failed, 2 stopped or cut off", r.out)

    def test_no_record_and_the_default_record(self):
        r = clitest.run("produce", enginetest.SAMPLE_PACKAGE, "--no-record", "--record", self.record)
        self.assertOk(r)
        self.assertFalse(os.path.exists(self.record))
        env = dict(clitest.environment(), XDG_DATA_HOME=self.dir)
        p = subprocess.Popen([sys.executable, clitest.BIN, "produce", enginetest.SAMPLE_PACKAGE], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        p.communicate()
        self.assertEqual(p.returncode, 0)
        self.assertEqual(rows(os.path.join(self.dir, "fwtool", "station.db"), "SELECT count(*) FROM runs"), [(1,)])

    def test_an_unwritable_record_does_not_stop_production(self):
        blocker = os.path.join(self.dir, "file")
        with open(blocker, "w") as f:
            f.write("x")
        unwritable = os.path.join(blocker, "s.db")
        r = clitest.run("produce", enginetest.SAMPLE_PACKAGE, "-n", "2", "--record", unwritable)
        self.assertOk(r)
        self.assertIn("2 of 2 devices produced", r.err)
        warnings = [line for line in r.err.splitlines() if line.startswith("fwtool: warning: ")]
        self.assertEqual(len(warnings), 2, r)
        self.assertIn("production goes on", warnings[0])
        self.assertIn("2 runs not written", warnings[1])
        # --require-record: refused before any device is touched.
        r = clitest.run("produce", enginetest.SAMPLE_PACKAGE, "-n", "2", "--record", unwritable, "--require-record")
        self.assertUserError(r, "the station record %s cannot be written" % unwritable, "--record")
        self.assertUserError(clitest.run("produce", enginetest.SAMPLE_PACKAGE, "--require-record", "--no-record"),
                             "ask for opposites")

    def test_require_record_when_the_disk_fills_mid_run(self):
        if os.getuid() != 0:
            self.skipTest("mounting a small file system needs root")
        media = os.path.join(self.dir, "media")
        os.mkdir(media)
        if subprocess.call(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", media]) != 0:
            self.skipTest("cannot mount a tmpfs here")
        try:
            path = os.path.join(media, "station.db")
            p = subprocess.Popen([sys.executable, clitest.BIN, "produce", enginetest.SAMPLE_PACKAGE, "--rate", "0.03",
                                  "--record", path, "--require-record"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=clitest.environment())
            try:
                while p.poll() is None:
                    try:
                        if rows(path, "SELECT count(*) FROM runs WHERE failed_step = 'wfile'") == [(1,)]:
                            break
                    except sqlite3.OperationalError:
                        pass
                    time.sleep(0.02)
                try:
                    with open(os.path.join(media, "filler"), "wb") as f:
                        while True:
                            f.write(b"x" * 4096)
                            f.flush()
                except (IOError, OSError):
                    pass
            finally:
                out, err = p.communicate()
            err = err.decode("utf-8", "replace")
            self.assertEqual(p.returncode, 1, err)
            self.assertIn("1 of 1 devices produced", err)
            self.assertTrue(err.strip().splitlines()[-1].startswith(
                "fwtool: error: 1 run not written to the station record %s" % path), err)
        finally:
            subprocess.call(["umount", media])

    def test_demo_leaves_a_record_with_its_failing_device(self):
        work = os.path.join(self.dir, "demo")
        r = clitest.run("demo", "--workdir", work, "--record", self.record)
        self.assertOk(r)
        self.assertEqual(rows(self.record, "SELECT kind, device, outcome, failed_step FROM runs WHERE serial IS NULL "
                                           "ORDER BY kind, device"),
                         [("card", 1, "ok", None)] + [("device", n, "ok", None) for n in range(1, 5)]
                         + [("device", 5, "failed", "mbrec")])
        # The short shift: six runs of five units, one failed at brec and passed on its retest.
        self.assertEqual(rows(self.record, "SELECT port, serial, outcome, failed_step FROM runs "
                                           "WHERE serial = 'DEMO-0002' ORDER BY id"),
                         [("A2", "DEMO-0002", "failed", "brec"), ("A2", "DEMO-0002", "ok", None)])
        self.assertEqual(rows(self.record, "SELECT count(*) FROM runs WHERE serial IS NOT NULL"), [(6,)])
        page = os.path.join(self.dir, "demo.html")
        r = clitest.run("report", "--record", self.record, "--html", page)
        self.assertOk(r)
        self.assertIn("DOWNLOAD_MBREC_FAILED", r.out)
        with io.open(page, encoding="utf-8") as f:
            html = f.read()
        self.assertIn("DOWNLOAD_MBREC_FAILED", html)
        self.assertIn('id="runs">12<', html)
        self.assertIn('id="yield">80.0 %<', html)


if __name__ == "__main__":
    unittest.main()
