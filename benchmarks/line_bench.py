"""make bench's line case: simulated stations forwarding into one PostgreSQL
server that the case starts itself (as the tests do), and the line report over a
large server. Its rows say "skipped" where PostgreSQL is not installed."""
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "fwtool", "tests"))

import pgserver  # noqa: E402
from fwtool import record  # noqa: E402


def _percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(-(-share * len(ordered) // 1)) - 1))] if ordered else None


def forwarding(server, work, stations, ports, seconds):
    """Each station a record written by one thread for its ports, a run per port
    every second, and a forwarder beside it, for `seconds`; answers the rows."""
    from fwtool.line import connect, forward, schema
    url = server.new_database("bench_forward")
    conn = connect(url)
    schema.init(conn)
    conn.close()
    recs = [record.Record(os.path.join(work, "line-st%02d.db" % n), lambda text: None, station="st%02d" % n,
                          heartbeat=record.HEARTBEAT_SECONDS) for n in range(stations)]
    forwarders = [forward.Background(r.path, url, every=0.5).start() for r in recs]
    stop = time.time() + seconds

    def station(n):
        rec, i = recs[n], 0
        while time.time() < stop:
            began = time.time()
            for port in range(ports):
                run = rec.start("device", "/line/sample.fw", (1000, "ab" * 32), port=str(port + 1),
                                serial="S%02d-%02d-%06d" % (n, port, i))
                rec.finish(run, True, result=0, steps=[("trovs", 0.01), ("wfile", 0.2)], bytes_written=1000)
                forwarders[n].poke()
            i += 1
            time.sleep(max(0.0, 1.0 - (time.time() - began)))
    threads = [threading.Thread(target=station, args=(n,)) for n in range(stations)]
    began = time.time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in recs:
        r.close()
    waiting = [f.stop() for f in forwarders]
    with server.connect("bench_forward") as conn:
        held, distinct, first, last = conn.execute(
            "SELECT count(*), count(DISTINCT uuid), extract(epoch FROM min(updated)), "
            "extract(epoch FROM max(updated)) FROM fwtool.runs").fetchone()
        lags = [float(x) for (x,) in conn.execute("SELECT extract(epoch FROM updated - ended) FROM fwtool.runs")]
        finished = conn.execute("SELECT count(*) FROM fwtool.runs WHERE outcome = 'ok'").fetchone()[0]
    made = 0
    for r in recs:
        import sqlite3
        c = sqlite3.connect(r.path)
        made += c.execute("SELECT count(*) FROM runs").fetchone()[0]
        c.close()
        os.remove(r.path)
    span = max(1e-9, float(last) - began)
    name = "line: %d stations x %d ports forwarding" % (stations, ports)
    return [
        dict(case=name + ", runs/s taken", figure="%.0f runs/s (%d runs in %.1f s)" % (held / span, held, span)),
        dict(case=name + ", forward lag p50", figure="%.3f s" % _percentile(lags, 0.5)),
        dict(case=name + ", forward lag p95", figure="%.3f s" % _percentile(lags, 0.95)),
        dict(case=name + ", lost / doubled / not last state",
             figure="%d / %d / %d" % (made - held, held - distinct, held - finished),
             met=(made == held == distinct == finished and not any(waiting))),
    ]


FILL = """
INSERT INTO fwtool.runs (uuid, revision, kind, started, ended, outcome, station, host, pid, port, serial,
                         package_path, package_sha256, failed_step, error, result)
SELECT md5(i::text)::uuid, 2, 'device', t, t + interval '40 s',
       CASE WHEN i %% 50 = 0 THEN 'failed' WHEN i %% 997 = 0 THEN 'interrupted' ELSE 'ok' END,
       'st' || (i %% 50), 'host' || (i %% 50), 1000 + i %% 50, (i / 50 %% 16 + 1)::text,
       'SN' || (CASE WHEN i %% 50 = 1 THEN i - 1 ELSE i END),
       '/line/sample.fw', repeat('ab', 32), CASE WHEN i %% 50 = 0 THEN 'mbrec' END,
       CASE WHEN i %% 50 = 0 THEN 'DOWNLOAD_MBREC_FAILED' END, CASE WHEN i %% 50 = 0 THEN -1001 ELSE 0 END
FROM (SELECT i, timestamptz '2026-12-01 06:00Z' + i * interval '50 ms' AS t FROM generate_series(%s, %s) i) g"""
FILL_STEPS = """
INSERT INTO fwtool.steps (run_uuid, position, step, seconds)
SELECT md5(i::text)::uuid, p, (ARRAY['trovs', 'mbrec', 'wfile', 'over'])[p + 1], 0.1 + p + (i %% 100) / 100.0
FROM generate_series(%s, %s) i, generate_series(0, 3) p"""


def report(server, runs):
    from fwtool.line import connect, report as line_report, schema
    url = server.new_database("bench_report")
    conn = connect(url)
    schema.init(conn)
    conn.autocommit = True
    step = 200000
    for lo in range(0, runs, step):
        conn.execute(FILL, (lo, min(runs, lo + step) - 1))
        conn.execute(FILL_STEPS, (lo, min(runs, lo + step) - 1))
    conn.execute("VACUUM ANALYZE fwtool.runs")
    conn.execute("VACUUM ANALYZE fwtool.steps")
    conn.close()
    times = []
    for _ in range(3):
        began = time.time()
        summary, _ = line_report.read(url)
        times.append(time.time() - began)
        assert summary["runs"] == runs, summary["runs"]
    return [dict(case="line: report over %s runs on the server (median of 3)" % format(runs, ","),
                 time=sorted(times)[1], limit=2.0)]


def case_line(work, quick=False):
    reason = pgserver.skip_reason()
    if reason:
        return [dict(case="line: skipped (%s)" % reason, figure="-")]
    server = pgserver.Server()
    try:
        rows = forwarding(server, work, 10 if quick else 50, 16, 5 if quick else 20)
        rows += report(server, 100000 if quick else 1000000)
    finally:
        server.close()
    return rows
