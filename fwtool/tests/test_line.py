"""The line: station records forwarded to a PostgreSQL server the tests start
themselves, with nothing lost or doubled, the later state of a run winning, and
no password shown or accepted on the command line."""
import os
import sqlite3
import sys
import time
import unittest

import clitest
import enginetest
import pgserver

from fwtool import record
from fwtool.compat import PY3
import fwtool.line as line
from fwtool.line import schema as line_schema

PACKAGE = "/line/released/sample.fw"
NOW = 1798012800.0   # 2026-12-23T08:00:00Z: the reports' now


def write_runs(rec, count, port="1", finish=True, serial_prefix="SN", t0=None, ok=lambda i: True):
    """count runs in `rec`; answers their ids."""
    ids = []
    for i in range(count):
        started = None if t0 is None else t0 + i
        run = rec.start("device", PACKAGE, (1000, "ab" * 32), device=i + 1, port=port,
                        serial="%s%04d" % (serial_prefix, i), started=started)
        if finish:
            passed = ok(i)
            rec.finish(run, passed, result=0 if passed else -1001, failed_step=None if passed else "mbrec",
                       error=None if passed else "DOWNLOAD_MBREC_FAILED",
                       steps=[("trovs", 0.01), ("wfile", 0.02 + i * 0.001)],
                       ended=None if started is None else started + 0.5)
        ids.append(run)
    return ids


def local_runs(path):
    conn = sqlite3.connect(path)
    try:
        return dict((u, (rev, outcome, nsteps)) for u, rev, outcome, nsteps in conn.execute(
            "SELECT uuid, revision, outcome, (SELECT count(*) FROM steps WHERE run_id = runs.id) FROM runs"))
    finally:
        conn.close()


def unsent(path):
    """The runs whose last state the record does not know to be on the server."""
    conn = sqlite3.connect(path)
    try:
        return [u for (u,) in conn.execute(
            "SELECT r.uuid FROM runs r LEFT JOIN line_sent s ON s.run_id = r.id "
            "WHERE s.run_id IS NULL OR s.revision < r.revision OR s.refused IS NOT NULL")]
    finally:
        conn.close()


class LineTest(pgserver.ServerTest):
    """A database of its own per test on the class's server."""

    def setUp(self):
        self.tmp = enginetest.temporary_directory()
        self.dir = self.tmp.__enter__()
        self.db = "t_%s" % self._testMethodName[-40:].lower()
        self.url = self.server.new_database(self.db)
        r = clitest.run("line", "init", self.url)
        self.assertEqual(r.status, 0, r)

    def tearDown(self):
        self.tmp.__exit__(None, None, None)

    def query(self, sql, params=()):
        with self.server.connect(self.db) as conn:
            cur = conn.execute(sql, params)
            return cur.fetchall() if cur.description else None

    def record(self, name="station.db", station=None, heartbeat=0):
        return record.Record(os.path.join(self.dir, name), lambda text: self.fail(text), station=station,
                             heartbeat=heartbeat)

    def assertOnServerOnce(self, paths, refused=()):
        """Every run of the records on the server exactly once, in its last state
        (revision, outcome, steps); the records say each was sent; nothing else
        on the server. Answers the number of runs."""
        mine = {}
        for path in paths:
            mine.update(local_runs(path))
        for uuid in refused:
            mine.pop(uuid)
        held = self.query("SELECT uuid::text, revision, outcome, (SELECT count(*) FROM fwtool.steps s "
                          "WHERE s.run_uuid = r.uuid) FROM fwtool.runs r")
        server = dict((u, (rev, outcome, n)) for u, rev, outcome, n in held)
        self.assertEqual(len(held), len(server))
        self.assertEqual(sorted(server), sorted(mine), "runs lost or extra on the server")
        wrong = [(u, mine[u], server[u]) for u in mine if mine[u] != server[u]]
        self.assertEqual(wrong, [], "runs on the server not in their last state")
        for path in paths:
            self.assertEqual(sorted(set(unsent(path)) - set(refused)), [], "the record does not know them sent")
        return len(server)


@unittest.skipIf(not PY3, "the line needs Python 3")
class Forwarding(LineTest):
    def test_a_later_state_replaces_an_earlier_never_the_reverse(self):
        from fwtool.line import forward
        rec = self.record()
        ids = write_runs(rec, 3, finish=False)
        f = forward.Forwarder(rec.path, self.url, batch=2)
        done = f.sync()
        self.assertEqual((done.sent, done.batches), (3, 2))
        running = f._read_batch()[0]   # nothing waits
        self.assertEqual(running, [])
        conn = sqlite3.connect(rec.path)
        early = [dict(zip([d[0] for d in c.description], row)) for c in [conn.execute("SELECT * FROM runs")]
                 for row in c.fetchall()]
        conn.close()
        for run in ids[:2]:
            rec.finish(run, True, result=0, steps=[("trovs", 0.1), ("wfile", 0.2)])
        rec.step(ids[2], "mbrec")
        self.assertEqual(f.waiting(), 3)
        self.assertEqual(f.sync().sent, 3)
        self.assertOnServerOnce([rec.path])
        # The running states arrive again (a batch sent twice, a copy of an old
        # record): the server keeps what it has.
        for r in early:
            r["steps"] = []
        with f.server().transaction():
            f._send(f.server(), early)
        self.assertOnServerOnce([rec.path])
        self.assertEqual(sorted(o for (o,) in self.query("SELECT outcome FROM fwtool.runs")),
                         ["ok", "ok", "running"])
        # And the same state twice changes nothing either.
        f.close()
        conn = sqlite3.connect(rec.path)
        conn.execute("DELETE FROM line_sent")
        conn.commit()
        conn.close()
        before = self.query("SELECT uuid, updated FROM fwtool.runs ORDER BY uuid")
        f = forward.Forwarder(rec.path, self.url)
        self.assertEqual(f.sync().sent, 3)
        self.assertEqual(self.query("SELECT uuid, updated FROM fwtool.runs ORDER BY uuid"), before)
        f.close()
        rec.close()

    def test_values_go_as_they_are(self):
        from fwtool.line import forward
        odd = [u"O'Brien", u'"; DROP TABLE fwtool.runs; --', u"back\\slash", u"{a,b}", u"NULL", u"%s %(x)s",
               u"\u00dc\u20ac\u4e2d", u"tab\tnew\nline", u"'", u""]
        rec = self.record(station=u"st'\"; --")
        for i, text in enumerate(odd):
            run = rec.start("device", u"/pk/%s.fw" % text, None, port=text, serial=text or None)
            rec.finish(run, False, error=text, failed_step=text, steps=[(text or u"x", 0.5)])
        f = forward.Forwarder(rec.path, self.url)
        self.assertEqual(f.sync().sent, len(odd))
        f.close()
        rec.close()
        self.assertOnServerOnce([rec.path])
        rows = self.query("SELECT port, serial, error, failed_step, station FROM fwtool.runs ORDER BY device_id, "
                          "started")
        self.assertEqual(sorted(r[0] for r in rows), sorted(odd))
        self.assertEqual(sorted(r[2] or u"" for r in rows), sorted(odd))
        self.assertEqual(set(r[4] for r in rows), set([u"st'\"; --"]))
        self.assertEqual(sorted(s for (s,) in self.query("SELECT step FROM fwtool.steps")),
                         sorted(t or u"x" for t in odd))

    def test_a_refused_row_is_told_and_the_rest_goes(self):
        self.query("ALTER TABLE fwtool.runs ADD CONSTRAINT known_serial CHECK (serial NOT LIKE 'BAD%%')")
        rec = self.record()
        write_runs(rec, 5)
        bad = rec.start("device", PACKAGE, None, serial="BAD-1")
        rec.finish(bad, True, steps=[("trovs", 0.1)])
        write_runs(rec, 5, serial_prefix="LATE")
        rec.close()
        refused_uuid = [u for u, in sqlite3.connect(rec.path).execute("SELECT uuid FROM runs WHERE serial = 'BAD-1'")]
        r = clitest.run("line", "sync", "--record", rec.path, "--line", self.url, "--batch", "4")
        self.assertEqual(r.status, 1, r)
        self.assertIn("sent 10 runs", r.err)
        self.assertIn("refused %s: " % refused_uuid[0], r.err)
        self.assertIn("known_serial", r.err)
        self.assertEqual(self.assertOnServerOnce([rec.path], refused=refused_uuid), 10)
        self.assertEqual(unsent(rec.path), refused_uuid)
        r = clitest.run("line", "status", "--record", rec.path)
        self.assertEqual(r.status, 0, r)
        self.assertIn("waiting: 0\n  refused: 1\n", r.out)
        # Refused stays refused (not retried in every sync) until the run changes.
        r = clitest.run("line", "sync", "--record", rec.path, "--line", self.url)
        self.assertIn("sent 0 runs", r.err)

    def test_sent_on_the_server_but_not_marked_is_sent_again_without_doubling(self):
        """The forwarder killed between the server's commit and the record's mark."""
        from fwtool.line import forward
        rec = self.record()
        write_runs(rec, 7)
        f = forward.Forwarder(rec.path, self.url, batch=3)
        marked = []

        def mark_once_then_die(runs, refused):
            if marked:
                raise KeyboardInterrupt
            marked.append(runs)
            return forward.Forwarder._mark(f, runs, refused)
        f._mark = mark_once_then_die
        self.assertRaises(KeyboardInterrupt, f.sync)
        f.close()
        self.assertEqual(self.query("SELECT count(*) FROM fwtool.runs"), [(6,)])
        self.assertEqual(len(unsent(rec.path)), 4)
        f = forward.Forwarder(rec.path, self.url, batch=3)
        self.assertEqual(f.sync().sent, 4)
        f.close()
        rec.close()
        self.assertEqual(self.assertOnServerOnce([rec.path]), 7)

    def test_schema_version_and_a_newer_server_left_alone(self):
        current = line_schema.SCHEMA_VERSION
        self.assertEqual(self.query("SELECT value FROM fwtool.meta WHERE key = 'version'"), [(str(current),)])
        r = clitest.run("line", "init", self.url)
        self.assertEqual(r.status, 0, r)
        self.assertIn("already current", r.err)
        self.query("UPDATE fwtool.meta SET value = '99' WHERE key = 'version'")
        r = clitest.run("line", "init", self.url)
        self.assertEqual(r.status, 2, r)
        self.assertIn("schema version 99, newer than this fwtool's %d: left alone" % current, r.err)
        rec = self.record()
        write_runs(rec, 1)
        rec.close()
        r = clitest.run("line", "sync", "--record", rec.path, "--line", self.url)
        self.assertEqual(r.status, 2, r)
        self.assertIn("newer than this fwtool's", r.err)
        self.assertEqual(self.query("SELECT count(*) FROM fwtool.runs"), [(0,)])


class Passwords(unittest.TestCase):
    CASES = [
        ("postgresql://ann:s3cr%40t@db.line/fw", "postgresql://ann:***@db.line/fw", True),
        ("postgres://ann@db/fw?password=s3cr&sslmode=require", "postgres://ann@db/fw?password=***&sslmode=require",
         True),
        ("host=db user=ann password=s3cr dbname=fw", "host=db user=ann password=*** dbname=fw", True),
        ("host=db password = 'a b\\' c' dbname=fw", "host=db password = *** dbname=fw", True),
        ("host=db user=ann passfile=/etc/fw/pass dbname=fw", "host=db user=ann passfile=/etc/fw/pass dbname=fw",
         False),
        ("postgresql://ann@db:5433/fw", "postgresql://ann@db:5433/fw", False),
    ]

    def test_masked_wherever_shown(self):
        for url, masked, secret in self.CASES:
            self.assertEqual(line.shown(url), masked, url)
            self.assertEqual(line.has_password(url), secret, url)
        self.assertEqual(line.clean("bad string 'host=db password=s3cr' near s3cr", "host=db password=s3cr"),
                         "bad string 'host=db password=***' near ***")

    def test_no_password_on_the_command_line_nor_in_the_log_or_config(self):
        log = os.path.join(clitest.DATA_HOME, "line.log")
        r = clitest.run("produce", enginetest.SAMPLE_PACKAGE, "--log", log, "--line",
                        "postgresql://ann:hunter2@127.0.0.1:1/fw")
        self.assertEqual(r.status, 2, r)
        self.assertNotIn("hunter2", r.out + r.err)
        self.assertIn("needs Python 3" if not PY3 else "holds a password", r.err)
        r = clitest.run("line", "init", "postgresql://ann:hunter2@127.0.0.1:1/fw")   # the URL itself
        self.assertEqual(r.status, 2, r)
        self.assertNotIn("hunter2", r.out + r.err)
        self.assertIn("needs Python 3" if not PY3 else "holds a password", r.err)
        if os.path.exists(log):
            with open(log) as f:
                self.assertNotIn("hunter2", f.read())
        ini = os.path.join(clitest.DATA_HOME, "line.ini")
        with open(ini, "w") as f:
            f.write("[station]\nline = host=db user=ann password=hunter2\n")
        r = clitest.run("config", "--config", ini)
        self.assertEqual(r.status, 0, r)
        self.assertIn("line", r.out)
        self.assertIn("password=***", r.out)
        self.assertNotIn("hunter2", r.out + r.err)

    @unittest.skipIf(PY3, "Python 2.7 only")
    def test_line_commands_need_python3(self):
        for args in (("line", "status"), ("line", "init", "host=/nowhere"),
                     ("report", "--line", "host=/nowhere"),
                     ("produce", enginetest.SAMPLE_PACKAGE, "--line", "host=/nowhere")):
            r = clitest.run(*args)
            self.assertEqual(r.status, 2, (args, r))
            self.assertIn("needs Python 3", r.err)
        self.assertNotIn("psycopg", sys.modules)


@unittest.skipIf(not PY3, "the line needs Python 3")
class Faults(LineTest):
    """Each case counted: every run made is on the server exactly once, in its last
    state, and each record says which were sent."""

    def shift(self, stations, runs, every=0.05):
        """`stations` records written at once, each by a thread of its own, each
        forwarded by its own forwarder while it is written."""
        import threading
        from fwtool.line import forward
        recs = [self.record("st%d.db" % n, station="st-%d" % n) for n in range(stations)]
        forwarders = [forward.Background(r.path, self.url, every=every, retry_first=0.05, retry_most=0.2,
                                         batch=7).start() for r in recs]

        def work(n):
            for i in range(runs):
                write_runs(recs[n], 1, port=str(i % 4 + 1), serial_prefix="U%d-%d-" % (n, i),
                           ok=lambda _: i % 5 != 0)
                forwarders[n].poke()
        threads = [threading.Thread(target=work, args=(n,)) for n in range(stations)]
        return recs, forwarders, threads

    def test_two_and_eight_stations_at_once(self):
        for stations in (2, 8):
            self.query("TRUNCATE fwtool.runs, fwtool.steps, fwtool.stations")
            recs, forwarders, threads = self.shift(stations, 40)
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual([f.stop() for f in forwarders], [0] * stations)
            for r in recs:
                r.close()
            self.assertEqual(self.assertOnServerOnce([r.path for r in recs]), stations * 40)
            self.assertEqual(self.query("SELECT count(DISTINCT station) FROM fwtool.runs"), [(stations,)])
            for r in recs:
                os.remove(r.path)

    def test_server_stopped_mid_shift_and_started_again(self):
        import time
        from fwtool.line import forward
        recs = [self.record("st%d.db" % n, station="st-%d" % n) for n in range(2)]
        forwarders = [forward.Background(r.path, self.url, every=0.05, retry_first=0.05, retry_most=0.2,
                                         batch=7).start() for r in recs]

        def until(what, seconds=20):
            deadline = time.time() + seconds
            while not what() and time.time() < deadline:
                time.sleep(0.02)
            return what()
        for n, rec in enumerate(recs):
            write_runs(rec, 10, serial_prefix="E%d-" % n)
        self.assertTrue(until(lambda: self.query("SELECT count(*) FROM fwtool.runs") == [(20,)]))
        self.server.stop()
        try:
            for n, rec in enumerate(recs):   # production goes on while the server is away
                write_runs(rec, 20, serial_prefix="M%d-" % n)
                ids = write_runs(rec, 3, serial_prefix="R%d-" % n, finish=False)
                rec.finish(ids[0], True, steps=[("trovs", 0.1)])
            self.assertTrue(until(lambda: all(f.error and f.waiting == 23 for f in forwarders)),
                            [f.state() for f in forwarders])
            self.assertIn("line: 23 runs waiting (server away: ", forwarders[0].state())
        finally:
            self.server.start()
        self.assertTrue(until(lambda: all(f.waiting == 0 and not f.error for f in forwarders)),
                        [f.state() for f in forwarders])
        for r in recs:
            r.close()   # the runs still open end interrupted: the last try sends that too
        self.assertEqual([f.stop() for f in forwarders], [0, 0])
        self.assertEqual(self.assertOnServerOnce([r.path for r in recs]), 66)
        self.assertEqual(self.query("SELECT count(*) FROM fwtool.runs WHERE outcome = 'interrupted'"), [(4,)])
        r = clitest.run("line", "status", "--record", recs[0].path)
        self.assertIn("waiting: 0", r.out)
        self.assertNotIn("last error", r.out)   # the success came after it

    def test_forwarder_killed_mid_batch(self):
        import signal
        import subprocess
        import time
        rec = self.record()
        for n in range(30):
            write_runs(rec, 100, serial_prefix="K%d-" % n, t0=1798005600.0 + 100 * n)
        rec.close()
        kills = 0
        for attempt in range(5):
            p = clitest.start("line", "sync", "--record", rec.path, "--line", self.url, "--batch", "20")
            held = 0
            deadline = time.time() + 30
            while p.poll() is None and time.time() < deadline:
                held = self.query("SELECT count(*) FROM fwtool.runs")[0][0]
                if held >= 200 * (attempt + 1):
                    break
                time.sleep(0.005)
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
                kills += 1
            p.communicate()
            if p.returncode == 0:
                break
        self.assertGreater(kills, 0, "the sync ended before it could be killed")
        waiting = len(unsent(rec.path))
        self.assertGreater(waiting, 0)
        r = clitest.run("line", "sync", "--record", rec.path, "--line", self.url)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.assertOnServerOnce([rec.path]), 3000)

    def test_a_station_clock_an_hour_off(self):
        """Times stay the station's own; whether its process is alive is judged on
        the server's clock, and no state is taken for older by its time."""
        import time
        from fwtool.line import forward
        now = time.time()
        ahead = self.record("ahead.db", station="ahead", heartbeat=0)
        behind = self.record("behind.db", station="behind", heartbeat=0)
        for rec, offset in ((ahead, 3600), (behind, -3600)):
            write_runs(rec, 3, t0=now + offset, serial_prefix=rec.station)
            rec.start("device", PACKAGE, None, serial=rec.station + "-live", started=now + offset + 10)
            conn = sqlite3.connect(rec.path)
            stamp = record.utc_iso(now + offset)
            conn.execute("INSERT INTO stations (host, pid, station, started, seen) VALUES ('h-' || ?, ?, ?, ?, ?)",
                         (rec.station, os.getpid(), rec.station, stamp, stamp))
            conn.execute("UPDATE runs SET host = 'h-' || station")
            conn.commit()
            conn.close()
            f = forward.Forwarder(rec.path, self.url)
            clock = forward._iso_now
            forward._iso_now = lambda offset=offset: record.utc_iso(time.time() + offset)   # its own clock
            try:
                f.sync()
            finally:
                forward._iso_now = clock
            f.close()
        self.assertEqual(self.assertOnServerOnce([ahead.path, behind.path]), 8)
        rows = self.query("SELECT station, min(started), extract(epoch FROM min(received)) FROM fwtool.runs "
                          "GROUP BY station ORDER BY station")
        (a_station, a_started, a_received), (b_station, b_started, b_received) = rows
        self.assertAlmostEqual(a_started.timestamp(), now + 3600, delta=1)
        self.assertAlmostEqual(b_started.timestamp(), now - 3600, delta=1)
        self.assertAlmostEqual(float(a_received), now, delta=60)
        seen = dict(self.query("SELECT station, extract(epoch FROM seen_server) FROM fwtool.stations"))
        self.assertAlmostEqual(float(seen["ahead"]), now, delta=30)
        self.assertAlmostEqual(float(seen["behind"]), now, delta=30)
        ahead.close()
        behind.close()

    def test_a_station_forwarding_its_shift(self):
        ports = "A1,A2,A3"
        rec = os.path.join(self.dir, "shift.db")
        r = clitest.run("station", enginetest.SAMPLE_PACKAGE, "--ports", ports, "--arrive", "0.02x4", "--fail",
                        "A2:2:mbrec", "--record", rec, "--station", "line-1", "--line", self.url, "--plain")
        self.assertEqual(r.status, 1, r)   # a unit failed
        self.assertIn("line: every run forwarded", r.err)
        self.assertEqual(self.assertOnServerOnce([rec]), 12)
        self.assertEqual(self.query("SELECT outcome, count(*) FROM fwtool.runs GROUP BY outcome ORDER BY 1"),
                         [("failed", 1), ("ok", 11)])
        self.assertEqual(self.query("SELECT station, count(*) FROM fwtool.stations GROUP BY station"),
                         [("line-1", 1)])
        self.assertEqual(self.query("SELECT count(*) FROM fwtool.stations WHERE ended IS NOT NULL"), [(1,)])
        # Away: produce still runs, and says what waits.
        r = clitest.run("produce", enginetest.SAMPLE_PACKAGE, "-n", "2", "--record", rec, "--line",
                        "host=%s port=1 dbname=x" % self.dir)
        self.assertEqual(r.status, 0, r)
        self.assertIn("2 runs wait in the record; fwtool line sync sends them", r.err)
        r = clitest.run("line", "sync", "--record", rec, "--line", self.url)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.assertOnServerOnce([rec]), 14)


@unittest.skipIf(not PY3, "the line needs Python 3")
class LineReport(LineTest):
    def test_the_same_figures_as_the_local_report(self):
        import json
        import recordtest
        paths = [os.path.join(self.dir, "a.db"), os.path.join(self.dir, "b.db")]
        recordtest.make(paths[0], station="line-a")
        recordtest.make(paths[1], station="line-b")
        conn = sqlite3.connect(paths[1])   # the second station's units are others
        conn.execute("UPDATE runs SET serial = 'B-' || serial, started = replace(started, 'T06', 'T07'), "
                     "ended = replace(ended, 'T06', 'T07') WHERE serial IS NOT NULL")
        conn.commit()
        conn.close()
        for path in paths:
            r = clitest.run("line", "sync", "--record", path, "--line", self.url)
            self.assertEqual(r.status, 0, r)
        for options in ([], ["--station", "line-b"], ["--package", "sample.fw", "--since", "2026-12-23T06:05"],
                        ["--unit", "SN08"]):
            mine = clitest.run("report", "--json", *sum((["--record", p] for p in paths), []) + options)
            theirs = clitest.run("report", "--json", "--line", self.url, *options)
            self.assertEqual((mine.status, theirs.status), (0, 0), (mine, theirs))
            mine, theirs = json.loads(mine.out), json.loads(theirs.out)
            for figures in (mine, theirs):
                for key in ("record", "records"):
                    figures.pop(key)
                for r in figures["run_list"]:
                    r.pop("id")
            self.assertEqual(theirs, mine, options)
        r = clitest.run("report", "--line", self.url)
        self.assertEqual(r.status, 0, r)
        self.assertTrue(r.out.startswith("line server host="), r.out)
        self.assertIn("first-pass yield 88.9 % (16 of 18)", r.out)
        r = clitest.run("report", "--line", self.url, "--csv")
        self.assertEqual(len(r.out.splitlines()), 1 + 2 * recordtest.RUNS)
        html = os.path.join(self.dir, "line.html")
        r = clitest.run("report", "--line", self.url, "--html", html)
        self.assertEqual(r.status, 0, r)
        self.assertTrue(os.path.getsize(html) > 1000)

    def test_running_is_judged_on_the_server_clock(self):
        rec = self.record(heartbeat=0)
        rec.start("device", PACKAGE, None, serial="LIVE")
        rec.beat()
        r = clitest.run("line", "sync", "--record", rec.path, "--line", self.url)
        self.assertEqual(r.status, 0, r)
        import json
        figures = json.loads(clitest.run("report", "--json", "--line", self.url).out)
        self.assertEqual(figures["kinds"]["device"]["running"], 1)
        self.query("UPDATE fwtool.stations SET seen_server = seen_server - interval '1 minute'")
        figures = json.loads(clitest.run("report", "--json", "--line", self.url).out)
        self.assertEqual(figures["kinds"]["device"][record.INTERRUPTED], 1)
        rec.close()


@unittest.skipIf(not PY3, "the line needs Python 3")
class KeptSummaries(LineTest):
    """The report's figures from the summaries the server keeps are those the runs
    give, whatever order runs and their later states arrive in."""

    def figures(self, **filters):
        from fwtool.line import report
        kept, _ = report.read(self.url, now=NOW, **filters)
        full, _ = report.read(self.url, now=NOW, kept=False, **filters)
        self.assertEqual(kept, full, filters)
        return kept

    def assertKeptAnswers(self, **filters):
        from fwtool.line import report
        conn = line.connect(self.url)
        try:
            self.assertTrue(report.kept_answers(conn, filters.get("since"), None, filters.get("package"),
                                                filters.get("station"), None), filters)
        finally:
            conn.close()

    def sync(self, path):
        r = clitest.run("line", "sync", "--record", path, "--line", self.url)
        self.assertEqual(r.status, 0, r)

    def test_later_states_and_units_across_stations(self):
        import recordtest
        a, b = os.path.join(self.dir, "a.db"), os.path.join(self.dir, "b.db")
        recordtest.make(a, station="line-a")
        self.sync(a)
        rec = record.Record(b, lambda text: None, station="line-b", heartbeat=0)
        t0 = recordtest.T0 + 3600
        # SN01 (passed first on line-a) fails here, SN08 (failed twice there) passes; NEW1 fails, then
        # passes on its second port; RUN1 is sent running and then ends. line-b's production time is
        # 80.46 s, 0.02235 h: on a rounding edge, where both ways of summing it must agree to the last digit.
        plan = [("SN01", "B1", False), ("SN08", "B2", True), ("NEW1", "B1", False), ("NEW1", "B2", True)]
        for i, (serial, port, passed) in enumerate(plan):
            run = rec.start("device", PACKAGE, (1000, "ab" * 32), port=port, serial=serial, started=t0 + 60 * i)
            rec.finish(run, passed, result=0 if passed else -1001, failed_step=None if passed else "wfile",
                       error=None if passed else "DOWNLOAD_FILE_FAILED",
                       steps=[("trovs", 1.0), ("wfile", 2.5 + i)], ended=t0 + 60 * i + (20.46 if i == 0 else 20))
        late_at = time.time()   # its process is alive; it ends as it starts, adding no production time
        late = rec.start("device", PACKAGE, (1000, "ab" * 32), port="B3", serial="RUN1", started=late_at)
        rec.beat()
        self.sync(b)
        before = self.figures()
        self.assertEqual(before["kinds"]["device"]["running"], 1)
        rec.finish(late, False, result=-1001, failed_step="mbrec", error="DOWNLOAD_MBREC_FAILED",
                   steps=[("trovs", 1.0), ("mbrec", 0.25)], ended=late_at)
        self.sync(b)
        after = self.figures()
        import json
        mine = json.loads(clitest.run("report", "--json", "--record", b).out)
        self.assertEqual(mine["production_hours"], self.figures(station="line-b")["production_hours"])
        device = after["kinds"]["device"]
        self.assertEqual((device["running"], device["failed"], device["units"]), (0, 6, 11))
        self.assertEqual(device["passed_on_run"], {"2": 1, "3": 1})
        self.assertNotEqual(after["failures"], before["failures"])
        rec.close()
        for filters in ({"station": "line-b"}, {"station": "line-a"}, {"package": "sample.fw"},
                        {"since": recordtest.T0 - 60}):
            self.assertKeptAnswers(**filters)
            self.figures(**filters)
        # filters that leave runs out are answered from the runs
        self.figures(since=t0)
        self.figures(package="other.fw")
        # steps taken away (as the forwarder does before a later state's steps) leave the histogram
        self.query("DELETE FROM fwtool.steps WHERE step = 'wfile' AND seconds > 4")
        self.assertEqual([s["count"] for s in self.figures()["steps"] if s["step"] == "wfile"], [8])

    def test_an_older_server_migrates_with_its_runs(self):
        import recordtest
        path = os.path.join(self.dir, "a.db")
        recordtest.make(path, station="line-a")
        self.sync(path)
        rows = self.query("SELECT * FROM fwtool.runs ORDER BY uuid")
        steps = self.query("SELECT * FROM fwtool.steps ORDER BY run_uuid, position")
        stations = self.query("SELECT * FROM fwtool.stations")
        self.query("DROP SCHEMA fwtool CASCADE")
        with self.server.connect(self.db) as conn:
            for statement in line_schema.MIGRATIONS[0]:
                conn.execute(statement)
            conn.execute("INSERT INTO fwtool.meta VALUES ('version', '1'), ('line_id', 'old-line')")
            for table, held in (("runs", rows), ("steps", steps), ("stations", stations)):
                marks = ", ".join(["%s"] * len(held[0]))
                conn.cursor().executemany("INSERT INTO fwtool.%s VALUES (%s)" % (table, marks), held)
        r = clitest.run("line", "init", self.url)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.query("SELECT value FROM fwtool.meta WHERE key = 'version'"),
                         [(str(line_schema.SCHEMA_VERSION),)])
        figures = self.figures()
        self.assertEqual(figures["kinds"]["device"]["first_pass_yield"], recordtest.FIRST_PASS_YIELD)
        self.assertEqual([(s["step"], s["median"], s["p95"]) for s in figures["steps"] if s["step"] == "wfile"],
                         [("wfile", recordtest.WFILE_MEDIAN, recordtest.WFILE_P95)])
        self.query("TRUNCATE fwtool.runs, fwtool.steps")
        self.assertEqual(self.figures()["runs"], 0)
