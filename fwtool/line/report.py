"""fwtool report --line: the local report's figures over every station's runs on
the line server, aggregated there in SQL (by unit, station and port, the failure
Pareto, step times, production time), in the same text, CSV, JSON and HTML forms.

The runs chosen (by --since, --until, --station, --package, --unit) are taken
once into a temporary table with each run's outcome as it stands now: a run left
running counts as interrupted once its process has closed its record or given no
sign of life for SILENT_AFTER seconds, judged on the server's clock.
"""
import errno
import json
import os
import re
import time

from .. import output, record
from .. import report as local
from ..errors import UserError
from . import LineAway, connect, refuse_password_on_command_line, require_python3, schema, shown

ISO = "to_char(%s AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"
TESTS = "o IN ('ok', 'failed')"

SELECT_RUNS = """
CREATE TEMPORARY TABLE sel ON COMMIT DROP AS
SELECT r.uuid, r.kind, r.station, r.port, nullif(r.serial, '') AS serial, r.started, r.ended,
       extract(epoch FROM r.started) AS st, extract(epoch FROM r.ended) AS en, r.error, r.failed_step,
       CASE WHEN r.outcome = 'running' AND NOT EXISTS (
                SELECT 1 FROM fwtool.stations s
                WHERE s.host = r.host AND s.pid = r.pid AND s.started <= r.started AND s.ended IS NULL
                  AND s.seen_server >= clock_timestamp() - make_interval(secs => %s))
            THEN 'interrupted' ELSE r.outcome END AS o
FROM fwtool.runs r WHERE {where}"""

RUN_COUNTS = """
SELECT kind, station, port, GROUPING(station, port), count(*), count(*) FILTER (WHERE o = 'ok'),
       count(*) FILTER (WHERE o = 'failed'), count(*) FILTER (WHERE o = 'interrupted'),
       count(*) FILTER (WHERE o = 'running'), count(*) FILTER (WHERE serial IS NULL)
FROM sel GROUP BY GROUPING SETS ((kind), (kind, station), (kind, station, port))"""

UNIT_FIGURES = """
WITH u AS (
  SELECT kind, station, port, GROUPING(station, port) AS g,
         min(started) FILTER (WHERE {tests}) AS t1, min(started) FILTER (WHERE o = 'ok') AS tok,
         max(started) FILTER (WHERE {tests}) AS tl, max(started) FILTER (WHERE o = 'ok') AS tlok,
         count(*) FILTER (WHERE {tests}) AS n
  FROM sel WHERE serial IS NOT NULL
  GROUP BY GROUPING SETS ((kind, serial), (kind, station, serial), (kind, station, port, serial)))
SELECT kind, station, port, g, count(*), count(*) FILTER (WHERE n > 0), count(*) FILTER (WHERE t1 = tok),
       count(*) FILTER (WHERE tl = tlok),
       count(*) FILTER (WHERE n > 1 AND t1 IS DISTINCT FROM tok),
       count(*) FILTER (WHERE tok > t1),
       coalesce(sum(n - 1) FILTER (WHERE n > 1 AND t1 IS DISTINCT FROM tok), 0)
FROM u GROUP BY kind, station, port, g""".format(tests=TESTS)

PASSED_ON = """
WITH t AS (
  SELECT kind, serial, o, row_number() OVER (PARTITION BY kind, serial ORDER BY started, uuid) AS n
  FROM sel WHERE serial IS NOT NULL AND {tests}),
f AS (
  SELECT kind, serial, min(n) FILTER (WHERE o = 'ok') AS first_ok, bool_or(n = 1 AND o = 'failed') AS failed_first
  FROM t GROUP BY kind, serial)
SELECT kind, first_ok, count(*) FROM f WHERE failed_first AND first_ok IS NOT NULL GROUP BY 1, 2""".format(tests=TESTS)

FAILURES = """
SELECT kind, coalesce(failed_step, ''), coalesce(error, ''), count(*) FROM sel WHERE o = 'failed' GROUP BY 1, 2, 3"""

STOPS = """
SELECT kind, coalesce(failed_step, (SELECT step FROM fwtool.steps WHERE run_uuid = sel.uuid
                                    ORDER BY position DESC LIMIT 1), ''), count(*)
FROM sel WHERE o = 'interrupted' GROUP BY 1, 2"""

STEPS = """
SELECT s.kind, t.step, count(*), percentile_cont(0.5) WITHIN GROUP (ORDER BY t.seconds),
       percentile_disc(0.95) WITHIN GROUP (ORDER BY t.seconds), min(s.started), min(t.position)
FROM sel s JOIN fwtool.steps t ON t.run_uuid = s.uuid GROUP BY 1, 2 ORDER BY 6, 7"""

BUSY = """
WITH d AS (SELECT st, coalesce(en, greatest(%s, st)) AS en FROM sel WHERE kind = 'device'),
m AS (SELECT st, en, CASE WHEN st > max(en) OVER (ORDER BY st, en ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING)
                     THEN 1 ELSE 0 END AS fresh FROM d),
g AS (SELECT st, en, sum(fresh) OVER (ORDER BY st, en ROWS UNBOUNDED PRECEDING) AS island FROM m)
SELECT coalesce(sum(e - s), 0) FROM (SELECT min(st) AS s, max(en) AS e FROM g GROUP BY island) i"""

SPAN = """
SELECT count(*), {first}, {last}, array(SELECT DISTINCT station FROM sel ORDER BY 1),
       min(st) FILTER (WHERE {tests}), max(st) FILTER (WHERE {tests}),
       count(*) FILTER (WHERE kind = 'device' AND o = 'ok')
FROM sel""".format(first=ISO % "min(started)", last=ISO % "max(coalesce(ended, started))", tests=TESTS)

BUCKETS = """
SELECT floor((st - %s) / %s)::bigint, count(*), count(*) FILTER (WHERE o = 'ok')
FROM sel WHERE {tests} GROUP BY 1""".format(tests=TESTS)

RUN_ROWS = """
SELECT r.uuid::text AS uuid, r.kind, {started} AS started, {ended} AS ended, sel.o AS outcome,
       r.outcome AS recorded_outcome, r.station, r.device, r.device_id, r.flash_type, r.chip_id, r.package_path,
       r.package_size, r.package_sha256, r.app_type, r.result,
       coalesce(r.failed_step, CASE WHEN sel.o = 'interrupted' THEN (SELECT step FROM fwtool.steps
           WHERE run_uuid = r.uuid ORDER BY position DESC LIMIT 1) END) AS failed_step,
       r.failed_code, coalesce(r.error, CASE WHEN sel.o = 'interrupted' THEN 'interrupted' END) AS error,
       r.bytes_written, r.fwtool_version, r.host, r.port, r.serial, r.pid,
       round((sel.en - sel.st)::numeric, 3)::float8 AS seconds, sel.st AS start_time, sel.en AS end_time,
       array(SELECT ARRAY[t.step, t.seconds::text] FROM fwtool.steps t WHERE t.run_uuid = r.uuid
             ORDER BY t.position) AS steps
FROM sel JOIN fwtool.runs r ON r.uuid = sel.uuid ORDER BY sel.started, sel.uuid""".format(
    started=ISO % "r.started", ended=ISO % "r.ended")


def _where(since, until, package, station, serial):
    where, params = ["true"], []
    if since is not None:
        where.append("r.started >= to_timestamp(%s)")
        params.append(since)
    if until is not None:
        where.append("r.started < to_timestamp(%s)")
        params.append(until)
    if station:
        where.append("r.station = %s")
        params.append(station)
    if serial is not None:
        where.append("r.serial = %s")
        params.append(serial)
    if package:
        if re.match(r"^[0-9a-fA-F]{8,64}$", package):
            where.append("(r.package_sha256 LIKE %s OR r.package_path = %s)")
            params += [package.lower() + "%", os.path.abspath(package)]
        else:
            like = package.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")
            where.append("(r.package_path = %s OR r.package_path LIKE %s ESCAPE '\\')")
            params += [os.path.abspath(package), "%/" + like]
    return " AND ".join(where), params


def _share(part, whole):
    return round(100.0 * part / whole, 2) if whole else None


def _counts(row):
    ok, failed, interrupted, running = row
    return {record.OK: ok, record.FAILED: failed, record.INTERRUPTED: interrupted, record.RUNNING: running,
            "runs": ok + failed + interrupted + running, "pass_rate": _share(ok, ok + failed)}


def summarize(conn, now, filters):
    """The figures local.summarize gives, from the sel table."""
    out = {"filters": filters, "kinds": {}}
    count, first, last, stations, test_lo, test_hi, good = conn.execute(SPAN).fetchone()
    out.update({"runs": count, "first": first if count else None, "last": last if count else None,
                "stations": list(stations)})

    counts, without = {}, {}
    for kind, station, port, g, runs, ok, failed, stopped, running, no_serial in conn.execute(RUN_COUNTS):
        counts[(kind, station, port, g)] = _counts((ok, failed, stopped, running))
        without[(kind, station, port, g)] = no_serial
    units = {}
    for kind, station, port, g, n, tested, first_pass, final, retested, retest_passed, retest_runs in \
            conn.execute(UNIT_FIGURES):
        units[(kind, station, port, g)] = {
            "units": n, "tested": tested, "first_pass": first_pass, "first_pass_yield": _share(first_pass, tested),
            "retested": retested, "retest_passed": retest_passed, "retest_runs": int(retest_runs),
            "final": final, "final_yield": _share(final, tested), "passed_on_run": {}}
    for kind, n, how_many in conn.execute(PASSED_ON):
        units[(kind, None, None, 3)]["passed_on_run"][str(n)] = how_many
    empty_units = {"units": 0, "tested": 0, "first_pass": 0, "first_pass_yield": None, "retested": 0,
                   "retest_passed": 0, "retest_runs": 0, "passed_on_run": {}, "final": 0, "final_yield": None}
    for kind in local.KINDS:
        key = (kind, None, None, 3)
        figures = dict(counts.get(key) or _counts((0, 0, 0, 0)))
        figures.update(units.get(key, empty_units))
        figures["without_serial"] = without.get(key, 0)
        out["kinds"][kind] = figures

    def table(g, names):
        def order(key):
            kind, station, port, _ = key
            values = (station, kind) if g == 1 else (station, port, kind)
            return tuple("" if v is None else u"%s" % v for v in values)
        rows = []
        for key in sorted((k for k in counts if k[3] == g), key=order):
            kind, station, port, _ = key
            row = dict(zip(names, (station, kind) if g == 1 else (station, port, kind)))
            row.update(counts[key])
            u = units.get(key, empty_units)
            row.update({"units": u["units"], "first_pass_yield": u["first_pass_yield"],
                        "final_yield": u["final_yield"]})
            rows.append(row)
        return rows
    out["by_station"] = table(1, ("station", "kind"))
    out["by_port"] = table(0, ("station", "port", "kind"))

    failures = dict(((k, s, e), c) for k, s, e, c in conn.execute(FAILURES))
    total = sum(failures.values())
    pareto, running = [], 0
    for (kind, step, text), n in sorted(failures.items(), key=lambda kv: (-kv[1], kv[0])):
        running += n
        pareto.append({"kind": kind, "step": step, "error": text, "count": n,
                       "share": round(100.0 * n / total, 2), "cumulative": round(100.0 * running / total, 2)})
    out["failures"] = pareto
    stops = dict(((k, s), c) for k, s, c in conn.execute(STOPS))
    out["interrupted"] = [{"kind": kind, "step": step, "count": n}
                          for (kind, step), n in sorted(stops.items(), key=lambda kv: (-kv[1], kv[0]))]
    out["steps"] = [{"kind": kind, "step": step, "count": n, "median": round(median, 4), "p95": round(p95, 4)}
                    for kind, step, n, median, p95, _, _ in conn.execute(STEPS)]

    busy = float(conn.execute(BUSY, (now,)).fetchone()[0])
    out["production_hours"] = round(busy / 3600.0, 4)
    out["devices_per_hour"] = round(good / (busy / 3600.0), 1) if busy > 0 and good else None

    series = []
    if test_lo is not None:
        test_lo, test_hi = float(test_lo), float(test_hi)
        size = local._bucket_seconds(test_hi - test_lo)
        begin = int(test_lo // size) * size
        got = dict((b, (n, ok)) for b, n, ok in conn.execute(BUCKETS, (begin, size)))
        for i in range(int((test_hi - begin) // size) + 1):
            n, ok = got.get(i, (0, 0))
            lo = begin + i * size
            series.append({"from": record.utc_iso(lo), "to": record.utc_iso(lo + size), "runs": n, "ok": ok,
                           "yield": round(100.0 * ok / n, 2) if n else None})
    out["yield_over_time"] = series
    return out


def run_rows(conn):
    cur = conn.execute(RUN_ROWS)
    names = [d.name for d in cur.description]
    runs = []
    for row in cur:
        r = dict(zip(names, row))
        r["id"] = None
        r["steps"] = [(name, float(seconds)) for name, seconds in r["steps"]]
        r["start_time"] = float(r["start_time"])
        r["end_time"] = None if r["end_time"] is None else float(r["end_time"])
        if r["ended"] is None:
            r["seconds"] = None
        runs.append(r)
    return runs


def read(url, since=None, until=None, package=None, station=None, serial=None, now=None, with_runs=False,
         filters=None):
    """(summary, runs or None) of the line server's runs in the filters."""
    now = time.time() if now is None else now
    try:
        conn = connect(url)
    except LineAway as e:
        raise UserError("cannot reach the line server %s (%s)" % (shown(url), e), "start it, or check the string")
    try:
        schema.check(conn, shown(url))
        where, params = _where(since, until, package, station, serial)
        # The chosen runs are read by every figure's query: kept in memory (a temporary
        # table lives in the session's own buffers, 8 MB unless raised before its first use).
        conn.execute("SET temp_buffers = '1GB'")
        conn.execute("SET work_mem = '256MB'")
        conn.commit()
        with conn.transaction():
            conn.execute("SET LOCAL TIME ZONE 'UTC'")
            conn.execute(SELECT_RUNS.format(where=where), [record.SILENT_AFTER] + params)
            conn.execute("ANALYZE sel")
            summary = summarize(conn, now, filters or {})
            runs = run_rows(conn) if with_runs else None
    finally:
        conn.close()
    return summary, runs


def run(args, con, out):
    require_python3("fwtool report --line")
    refuse_password_on_command_line(args)
    now = time.time()
    since = local.parse_when(args.since, now, "--since") if args.since else None
    until = local.parse_when(args.until, now, "--until") if args.until else None
    if args.csv and args.json:
        raise UserError("--csv and --json both print to standard output", "give one of them")
    unit = getattr(args, "unit", None)
    if args.html:
        local._check_output(args.html, "--html")
    filters = {"since": args.since, "until": args.until, "package": args.package, "station": args.station,
               "unit": unit}
    filters = dict((k, v) for k, v in filters.items() if v)
    summary, runs = read(args.line, since, until, args.package, args.station, unit, now,
                         with_runs=bool(args.json or args.csv or args.html or unit), filters=filters)
    where = "line server %s" % shown(args.line)
    summary["record"] = where
    summary["records"] = [where]
    if args.html:
        from .. import html_report
        local.write_page(args.html, html_report.page(summary, runs[-local.PAGE_RUNS:],
                                                     local.command_for_all(args, ["--line", shown(args.line)])))
    try:
        if args.json:
            summary["run_list"] = local.json_runs(runs)
            out.write(json.dumps(summary, indent=2, sort_keys=True) + "\n")
        elif args.csv:
            local.write_csv(out, (local.csv_cells(r) for r in runs))
        else:
            lines = local.text_lines(summary, [where], unit, runs)
            lines[0] = output.shown(where)
            for text in lines:
                out.write(text + "\n")
            if args.html:
                out.write("\nHTML report written to %s\n" % output.shown(args.html))
        out.flush()
    except (IOError, OSError) as e:
        if e.errno != errno.EPIPE:
            raise
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, out.fileno())
        os.close(null)
    return 0
