"""The report's figures by unit, the runs of several records merged by UUID, and
when a row left running still counts as running: on this host while its process
lives, elsewhere while its station's heartbeat is recent."""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import time
import unittest

import clitest
import enginetest
import recordtest

from fwtool import record, report

T0 = recordtest.T0


def run(serial, outcome, at, kind="device", ended=True, **more):
    r = {"kind": kind, "serial": serial, "outcome": outcome, "start_time": T0 + at,
         "end_time": T0 + at + 10 if ended else None, "station": "s1", "port": "1", "steps": [],
         "failed_step": None, "error": None, "started": record.utc_iso(T0 + at),
         "ended": record.utc_iso(T0 + at + 10) if ended else None}
    r.update(more)
    return r


def recorded(path, runs, now):
    """The report's figures over `runs` (as run() makes them) written to a record."""
    rec = record.Record(path, lambda text: None, heartbeat=0)
    for r in runs:
        handle = rec.start(r["kind"], "/p.fw", None, started=r["start_time"], serial=r["serial"],
                           port=r["port"], device=1)
        if r["outcome"] != record.RUNNING:
            rec.finish(handle, r["outcome"] == record.OK, ended=r["end_time"], outcome=r["outcome"])
    rec._open_runs.clear()    # a run left running stays so
    rec.close()
    conn = sqlite3.connect(path)
    try:
        return report.summarize(report.Selection(conn, now=now, here="another-pc"), now=now)
    finally:
        conn.close()


class UnitFigures(recordtest.FreshRecord, unittest.TestCase):
    def test_units_first_pass_retests_and_final(self):
        ok, failed, cut, going = record.OK, record.FAILED, record.INTERRUPTED, record.RUNNING
        keys = ("units", "tested", "first_pass", "first_pass_yield", "retested", "retest_runs", "retest_passed",
                "passed_on_run", "final", "final_yield", "without_serial")
        cases = [
            ([("A", ok)], (1, 1, 1, 100.0, 0, 0, 0, {}, 1, 100.0, 0)),
            # Failed, then passed on the retest: no first pass, but good in the end.
            ([("A", failed), ("A", ok)], (1, 1, 0, 0.0, 1, 1, 1, {"2": 1}, 1, 100.0, 0)),
            # An operator's stop is no test: the first test is the failure after it.
            ([("A", cut), ("A", failed), ("A", failed), ("A", ok)], (1, 1, 0, 0.0, 1, 2, 1, {"3": 1}, 1, 100.0, 0)),
            # A unit still running and one stopped have no first run yet; runs without a serial are no units.
            ([("A", ok), ("B", failed), ("C", going), ("D", cut), (None, ok), (None, failed)],
             (4, 2, 1, 50.0, 0, 0, 0, {}, 1, 50.0, 2)),
            # Passed on a retest, then failed again: the last run decides the final yield.
            ([("A", failed), ("A", ok), ("A", failed), ("B", ok)], (2, 2, 1, 50.0, 1, 2, 1, {"2": 1}, 1, 50.0, 0)),
        ]
        for n, (runs, want) in enumerate(cases):
            made = [run(serial, outcome, 60 * i) for i, (serial, outcome) in enumerate(runs)]
            got = report.unit_figures(made)
            self.assertEqual(tuple(got[k] for k in keys), want, runs)
            # The report counts the same in SQL, over a record of those runs.
            got = recorded(os.path.join(self.dir, "%d.db" % n), made, T0 + 3600)["kinds"]["device"]
            self.assertEqual(tuple(got[k] for k in keys), want, runs)

    def test_devices_and_cards_apart_and_throughput_over_production_time(self):
        runs = [run("A", record.FAILED, 0), run("A", record.OK, 5), run("B", record.OK, 30),
                run("K1", record.OK, 0, kind="card"), run(None, record.INTERRUPTED, 100)]
        s = recorded(self.record, runs, T0 + 200)
        dev, card = s["kinds"]["device"], s["kinds"]["card"]
        self.assertEqual((dev["units"], dev["first_pass_yield"], dev["final_yield"], dev["pass_rate"]),
                         (2, 50.0, 100.0, 66.67))
        self.assertEqual((card["units"], card["first_pass_yield"]), (1, 100.0))
        # Devices ran 0-15 s, 30-40 s and 100-110 s: 35 s with at least one going.
        self.assertEqual(s["production_hours"], round(35 / 3600.0, 4))
        self.assertEqual(s["devices_per_hour"], round(2 / (35 / 3600.0), 1))
        going = recorded(os.path.join(self.dir, "going.db"), [run("A", record.RUNNING, 0, ended=False)], T0 + 25)
        self.assertEqual(going["production_hours"], round(25 / 3600.0, 4))   # a run still going: until now
        self.assertEqual([f["count"] for f in s["failures"]], [1])
        self.assertEqual(s["interrupted"], [{"kind": "device", "step": "", "count": 1}])


class Liveness(recordtest.FreshRecord, unittest.TestCase):
    """Rows left running, judged by a reader on this host ('here') or another."""

    def test_running_rows_by_process_and_by_heartbeat(self):
        rec = record.Record(self.record, lambda text: None, station="line-7", heartbeat=0)
        rec.close()
        now = time.time()
        dead = subprocess.Popen([sys.executable, "-c", "pass"])
        dead.wait()
        conn = sqlite3.connect(self.record)
        # (host, pid, heartbeat started, seen, ended) -> still running?
        cases = [("this-pc", os.getpid(), None, True),             # this host, live process
                 ("this-pc", dead.pid, None, False),               # this host, process gone
                 ("other-pc", 4001, (now - 600, now - 2, None), True),       # recent heartbeat
                 ("other-pc", 4002, (now - 600, now - 120, None), False),    # silent too long
                 ("other-pc", 4003, (now - 600, now - 2, now - 2), False),   # closed its record
                 ("other-pc", 4004, (now - 10, now - 2, None), False),       # a later process with that pid
                 ("other-pc", 4005, None, False)]                            # never beat (older fwtool)
        for n, (host, pid, beat, _) in enumerate(cases):
            conn.execute("INSERT INTO runs (kind, started, outcome, station, pid, package_path, host, uuid, device) "
                         "VALUES ('device', ?, 'running', 'line-7', ?, '/p.fw', ?, ?, ?)",
                         (record.utc_iso(now - 60), pid, host, "u%d" % n, n))
            if beat:
                conn.execute("INSERT INTO stations VALUES (?, ?, 'line-7', ?, ?, ?)",
                             (host, pid, record.utc_iso(beat[0]), record.utc_iso(beat[1]),
                              record.utc_iso(beat[2]) if beat[2] else None))
        conn.commit()
        runs = report.load_runs(conn, now=now, here="this-pc")
        conn.close()
        self.assertEqual([r["outcome"] == record.RUNNING for r in sorted(runs, key=lambda r: r["device"])],
                         [c[3] for c in cases])

    def test_a_record_keeps_its_heartbeat_while_open(self):
        rec = record.Record(self.record, lambda text: None, station="line-7", heartbeat=0.05)
        try:
            first = recordtest_rows(self.record, "SELECT station, seen, ended FROM stations")
            self.assertEqual(len(first), 1)
            self.assertEqual((first[0][0], first[0][2]), ("line-7", None))
            # The heartbeat is renewed while the record is open, however busy the machine.
            deadline = time.time() + 30
            while time.time() < deadline:
                seen = recordtest_rows(self.record, "SELECT seen FROM stations")[0][0]
                if seen > first[0][1]:
                    break
                time.sleep(0.02)
            self.assertGreater(seen, first[0][1])
        finally:
            rec.close()
        self.assertIsNotNone(recordtest_rows(self.record, "SELECT ended FROM stations")[0][0])


def recordtest_rows(path, sql):
    conn = sqlite3.connect(path)
    try:
        return conn.execute(sql).fetchall()
    finally:
        conn.close()


class SeveralRecords(recordtest.FreshRecord, clitest.CliCase):
    def test_two_records_with_overlapping_runs_count_each_run_once(self):
        # Station 1's record, copied while a run was still going; both go on afterwards.
        first = os.path.join(self.dir, "one.db")
        rec = record.Record(first, lambda text: None, station="st1", heartbeat=0)
        for i in range(3):
            rec.finish(rec.start("device", "/p.fw", None, device=i, serial="U%d" % i, port="1", started=T0 + i),
                       i != 1, ended=T0 + i + 0.5)
        going = rec.start("device", "/p.fw", None, device=3, serial="U1", port="1", started=T0 + 10)
        copy = os.path.join(self.dir, "copy.db")
        rec._conn.execute("VACUUM INTO ?", (copy,))
        rec.finish(going, True, ended=T0 + 11)         # U1 passes its retest
        rec.close()
        rec = record.Record(copy, lambda text: None, station="st2", heartbeat=0)
        rec.finish(rec.start("device", "/p.fw", None, device=1, serial="U9", port="1", started=T0 + 20), True,
                   ended=T0 + 21)
        rec.close()
        folder = os.path.join(self.dir, "records")
        os.mkdir(folder)
        shutil.copy(first, folder)
        shutil.copy(copy, folder)
        for args in (["--record", first, "--record", copy], ["--record", folder], ["--record", copy, "--record", first]):
            r = clitest.run("report", "--json", *args)
            self.assertOk(r)
            data = json.loads(r.out)
            dev = data["kinds"]["device"]
            self.assertEqual((data["runs"], dev["ok"], dev["running"], dev["interrupted"]), (5, 4, 0, 0), args)
            self.assertEqual((dev["units"], dev["first_pass_yield"], dev["retest_passed"], dev["final_yield"]),
                             (4, 75.0, 1, 100.0), args)
            self.assertEqual(sorted((s["station"], s["runs"]) for s in data["by_station"]), [("st1", 4), ("st2", 1)])
        r = clitest.run("report", "--record", first, "--unit", "U1")
        self.assertOk(r)
        history = r.out.split("history of unit U1:")[1].strip().splitlines()[:2]
        self.assertEqual([line.split()[2:6] for line in history], [["st1", "port", "1", "failed"], ["st1", "port", "1", "ok"]])

    def test_earlier_rows_get_the_same_uuid_in_every_copy(self):
        conn = sqlite3.connect(self.record)
        for version in record.MIGRATIONS[:2]:
            for statement in version:
                conn.execute(statement)
        conn.executemany("INSERT INTO runs (kind, started, ended, outcome, station, pid, device, package_path) "
                         "VALUES ('device', ?, ?, 'ok', 'bench', 7, ?, '/p.fw')",
                         [(record.utc_iso(T0 + i), record.utc_iso(T0 + i + 1), i) for i in range(3)])
        conn.execute("PRAGMA user_version = 2")
        conn.commit()
        conn.close()
        copy = os.path.join(self.dir, "copy.db")
        shutil.copy(self.record, copy)
        read_before = report.read_runs([self.record])      # read as it is, not migrated
        for path in (self.record, copy):
            record.Record(path, lambda text: None, heartbeat=0).close()
        got = [recordtest_rows(p, "SELECT uuid, host FROM runs ORDER BY id") for p in (self.record, copy)]
        self.assertEqual(got[0], got[1])
        self.assertEqual(len(set(u for u, _ in got[0])), 3)
        self.assertEqual(set(h for _, h in got[0]), set(["bench"]))
        self.assertEqual([r["uuid"] for r in read_before], [u for u, _ in got[0]])
        self.assertEqual(len(report.read_runs([self.record, copy])), 3)


if __name__ == "__main__":
    unittest.main()
