"""fwtool report --line: the local report's figures over every station's runs on
the line server, aggregated there in SQL (by unit, station and port, the failure
Pareto, step times, production time), in the same text, CSV, JSON and HTML forms.

The runs chosen (by --since, --until, --station, --package, --unit) are taken
once into a temporary table with each run's outcome as it stands now: a run left
running counts as interrupted once its process has closed its record or given no
sign of life for SILENT_AFTER seconds, judged on the server's clock.
"""
import json
import math
import time

from .. import output, record
from .. import report as local
from ..errors import UserError
from . import LineAway, client, connect, refuse_password_on_command_line, require_python3, schema, shown

ISO = "to_char(%s AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"
TESTS = "o IN ('ok', 'failed')"

# A run's outcome as it stands now: one left running is interrupted once its process
# has closed its record or given no sign of life for {silent} seconds, on the server's
# clock. (The report, its kept summaries and the live page judge alike.)
JUDGED = """CASE WHEN r.outcome = 'running' AND NOT EXISTS (
                SELECT 1 FROM fwtool.stations s
                WHERE s.host = r.host AND s.pid = r.pid AND s.started <= r.started AND s.ended IS NULL
                  AND s.seen_server >= clock_timestamp() - make_interval(secs => {silent}))
            THEN 'interrupted' ELSE r.outcome END"""

SELECT_RUNS = """
CREATE TEMPORARY TABLE sel ON COMMIT DROP AS
SELECT r.uuid, r.kind, r.station, r.port, nullif(r.serial, '') AS serial, r.started, r.ended,
       extract(epoch FROM r.started) AS st, extract(epoch FROM r.ended) AS en, r.error, r.failed_step,
       """ + JUDGED.format(silent="%s") + """ AS o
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
FROM sel s JOIN fwtool.steps t ON t.run_uuid = s.uuid GROUP BY 1, 2 ORDER BY 6, 7, 1, 2"""

BUSY = """
WITH d AS (SELECT st, coalesce(en, greatest(%s::numeric, st)) AS en FROM sel WHERE kind = 'device'),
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


# -- the figures from the summaries the server keeps (summaries.py): the whole line,
# or one station's runs; a filter that cuts runs otherwise is answered from the runs.
KEPT_SPAN = """
SELECT coalesce(sum(runs), 0)::bigint, {first}, {last},
       array(SELECT DISTINCT station FROM fwtool.sum_runs WHERE runs > 0 AND {{where}} ORDER BY 1),
       extract(epoch FROM min(first) FILTER (WHERE outcome IN ('ok', 'failed'))),
       extract(epoch FROM max(last_start) FILTER (WHERE outcome IN ('ok', 'failed'))),
       coalesce(sum(runs) FILTER (WHERE kind = 'device' AND outcome = 'ok'), 0)::bigint
FROM fwtool.sum_runs WHERE runs > 0 AND {{where}}""".format(first=ISO % "min(first)", last=ISO % "max(last_end)")

KEPT_COUNTS = """
SELECT kind, station, port, outcome, with_serial, runs FROM fwtool.sum_runs WHERE runs > 0 AND {where}"""

# The runs held as running (judged now) or interrupted, with the step each stopped in.
KEPT_OPEN = """
SELECT kind, station, port, with_serial, outcome, o,
       CASE WHEN o = 'interrupted' THEN coalesce(failed_step, (SELECT step FROM fwtool.steps WHERE run_uuid = uuid
                                                               ORDER BY position DESC LIMIT 1), '') END
FROM (SELECT r.uuid, r.kind, r.station, r.port, coalesce(r.serial, '') <> '' AS with_serial, r.outcome, r.failed_step,
             """ + JUDGED.format(silent="%(silent)s") + """ AS o
      FROM fwtool.runs r WHERE r.outcome IN ('running', 'interrupted') AND {where}) open"""

KEPT_UNITS = """
SELECT g, kind, station, port, sum(units)::bigint, coalesce(sum(units) FILTER (WHERE tested), 0)::bigint,
       coalesce(sum(units) FILTER (WHERE first_pass), 0)::bigint,
       coalesce(sum(units) FILTER (WHERE final), 0)::bigint,
       coalesce(sum(units) FILTER (WHERE retests IS NOT NULL), 0)::bigint,
       coalesce(sum(units) FILTER (WHERE retest_passed), 0)::bigint,
       coalesce(sum(units * retests), 0)::bigint
FROM fwtool.sum_units WHERE units > 0 AND {where} GROUP BY 1, 2, 3, 4"""

KEPT_PASSED_ON = """
SELECT kind, passed_on, sum(units)::bigint FROM fwtool.sum_units
WHERE units > 0 AND passed_on IS NOT NULL AND g = %(g)s AND {where} GROUP BY 1, 2"""

KEPT_FAILURES = """
SELECT kind, step, error, sum(runs)::bigint FROM fwtool.sum_failures WHERE runs > 0 AND {where} GROUP BY 1, 2, 3"""

KEPT_STEP_ORDER = """
SELECT kind, step, sum(runs)::bigint FROM fwtool.sum_steps WHERE runs > 0 AND {where}
GROUP BY 1, 2 ORDER BY min(first), min(position), 1, 2"""

KEPT_STEP_BUCKETS = """
SELECT kind, step, ms, sum(runs)::bigint FROM fwtool.sum_steps WHERE runs > 0 AND {where}
GROUP BY 1, 2, 3 ORDER BY 1, 2, 3"""

# One step time by its place in its histogram bucket (the index steps_bucket).
STEP_AT = """
SELECT t.seconds FROM fwtool.steps t {join}
WHERE t.step = %(step)s AND floor(t.seconds * 1000)::bigint = %(ms)s ORDER BY t.seconds OFFSET %(offset)s LIMIT 1"""

KEPT_BUSY = """
WITH d AS (SELECT extract(epoch FROM started) AS st, greatest(%(now)s::numeric, extract(epoch FROM started)) AS en
           FROM fwtool.runs r WHERE r.kind = 'device' AND r.ended IS NULL AND {where}),
b AS (SELECT lo AS st, hi AS en FROM fwtool.sum_busy WHERE scope = %(scope)s AND hi >= (SELECT min(st) FROM d)),
a AS (SELECT st, en FROM d UNION ALL SELECT st, en FROM b),
m AS (SELECT st, en, CASE WHEN st > max(en) OVER (ORDER BY st, en ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING)
                     THEN 1 ELSE 0 END AS fresh FROM a),
g AS (SELECT st, en, sum(fresh) OVER (ORDER BY st, en ROWS UNBOUNDED PRECEDING) AS island FROM m)
SELECT coalesce((SELECT sum(e - s) FROM (SELECT min(st) AS s, max(en) AS e FROM g GROUP BY island) i), 0)
     + coalesce((SELECT sum(hi - lo) FROM fwtool.sum_busy
                 WHERE scope = %(scope)s AND NOT coalesce(hi >= (SELECT min(st) FROM d), false)), 0)"""

KEPT_SLOTS = """
SELECT floor((slot * size - %(begin)s) / %(size)s)::bigint, sum(tests)::bigint, sum(ok)::bigint
FROM fwtool.sum_slots WHERE size = %(res)s AND scope = %(scope)s AND tests > 0 GROUP BY 1"""

KEPT_CUTS_NONE = """
SELECT coalesce(bool_and((%(since)s::float8 IS NULL OR first >= to_timestamp(%(since)s::float8))
                         AND (%(until)s::float8 IS NULL OR last_start < to_timestamp(%(until)s::float8))), true)
FROM fwtool.sum_runs WHERE runs > 0 AND {where}"""


def kept_answers(conn, since, until, package, station, serial):
    """Whether the summaries answer these filters: none, a station, and a time or
    package filter that leaves out none of the runs."""
    if serial is not None:
        return False
    params = {"station": station, "since": since, "until": until}
    if (since is not None or until is not None) and \
            not conn.execute(KEPT_CUTS_NONE.format(where=_kept_where(station)), params).fetchone()[0]:
        return False
    if package:
        where, values = _where(None, None, package, None, None)
        cur = conn.execute("SELECT coalesce(bool_and(coalesce(%s, false)), true) FROM fwtool.sum_packages r "
                           "WHERE runs > 0" % where, values)
        if not cur.fetchone()[0]:
            return False
    return True


def _kept_where(station, alias=""):
    return "true" if station is None else "%sstation = %%(station)s" % alias


def _rank_value(conn, kind, step, buckets, rank, join, params):
    """The step time of 1-based `rank` in its order, found through the histogram."""
    before = 0
    for ms, n in buckets:
        if rank <= before + n:
            args = dict(params, kind=kind, step=step, ms=ms, offset=rank - before - 1)
            return conn.execute(STEP_AT.format(join=join), args).fetchone()[0]
        before += n
    raise AssertionError("rank %d beyond %d step times" % (rank, before))


def kept_steps(conn, station):
    """The step times' count, median and p95 by kind and step, exact, as the
    percentile_cont(0.5) and percentile_disc(0.95) of the runs' steps."""
    where = _kept_where(station)
    params = {"station": station}
    buckets, kinds_of = {}, {}
    for kind, step, ms, n in conn.execute(KEPT_STEP_BUCKETS.format(where=where), params):
        buckets.setdefault((kind, step), []).append((ms, n))
    if station is None:
        for kind, step in buckets:
            kinds_of.setdefault(step, set()).add(kind)
    out = []
    for kind, step, n in conn.execute(KEPT_STEP_ORDER.format(where=where), params).fetchall():
        if station is None and len(kinds_of[step]) == 1:
            join = ""   # every time of this step is this kind's
        else:
            join = "JOIN fwtool.runs r ON r.uuid = t.run_uuid AND r.kind = %(kind)s"
            if station is not None:
                join += " AND r.station = %(station)s"
        at = lambda rank: _rank_value(conn, kind, step, buckets[(kind, step)], rank, join, params)  # noqa: E731
        if n % 2:
            median = at((n + 1) // 2)
        else:
            lo, hi = at(n // 2), at(n // 2 + 1)
            median = lo + (hi - lo) * 0.5
        p95 = at(min(n, max(1, int(math.ceil(0.95 * n)))))
        out.append({"kind": kind, "step": step, "count": int(n), "median": round(median, 4), "p95": round(p95, 4)})
    return out


def summarize_kept(conn, now, filters, station=None):
    """The figures summarize gives, from the summaries: the whole line's, or one
    station's."""
    where = _kept_where(station)
    scope = "" if station is None else "=" + station
    params = {"station": station, "silent": record.SILENT_AFTER, "now": now, "scope": scope}
    out = {"filters": filters, "kinds": {}}
    count, first, last, stations, test_lo, test_hi, good = conn.execute(
        KEPT_SPAN.format(where=where), params).fetchone()
    out.update({"runs": int(count), "first": first if count else None, "last": last if count else None,
                "stations": list(stations)})

    # A station filter makes its station's figures the line's.
    def keys(kind, station_name, port):
        found = [(kind, station_name, None, 1), (kind, station_name, port, 0)]
        return found + [(kind, None, None, 3)]
    order = {record.OK: 0, record.FAILED: 1, record.INTERRUPTED: 2, record.RUNNING: 3}
    tallies, without = {}, {}
    for kind, station_name, port, outcome, with_serial, n in conn.execute(KEPT_COUNTS.format(where=where), params):
        for key in keys(kind, station_name, port):
            tallies.setdefault(key, [0, 0, 0, 0])[order[outcome]] += n
            without[key] = without.get(key, 0) + (0 if with_serial else n)
    stops = {}
    for kind, station_name, port, with_serial, held, judged, step in conn.execute(
            KEPT_OPEN.format(where=_kept_where(station, "r.")), params):
        if held != judged:
            for key in keys(kind, station_name, port):
                tallies[key][order[held]] -= 1
                tallies[key][order[judged]] += 1
        if judged == record.INTERRUPTED:
            stops[(kind, step)] = stops.get((kind, step), 0) + 1
    counts = dict((key, _counts(t)) for key, t in tallies.items())

    units = {}
    level = 3 if station is None else 1
    for g, kind, station_name, port, n, tested, first_pass, final, retested, retest_passed, retest_runs in \
            conn.execute(KEPT_UNITS.format(where=where), params):
        figures = _unit_figures(n, tested, first_pass, final, retested, retest_passed, retest_runs)
        units[(kind, station_name, port, g)] = figures
        if g == level:
            units[(kind, None, None, 3)] = figures
    for kind, n, how_many in conn.execute(KEPT_PASSED_ON.format(where=where), dict(params, g=level)):
        units[(kind, None, None, 3)]["passed_on_run"][str(n)] = int(how_many)
    failures = dict(((k, s, e), int(c)) for k, s, e, c in conn.execute(KEPT_FAILURES.format(where=where), params))
    _tables(out, counts, without, units, failures, stops)
    out["steps"] = kept_steps(conn, station)

    busy = float(conn.execute(KEPT_BUSY.format(where=_kept_where(station, "r.")), params).fetchone()[0])

    def buckets(begin, size):   # the slots kept by minute, hour or day that make up the buckets
        res = 86400 if size % 86400 == 0 else 3600 if size % 3600 == 0 else 60
        return conn.execute(KEPT_SLOTS, {"begin": begin, "size": size, "res": res, "scope": scope})
    _time_figures(out, busy, good, test_lo, test_hi, buckets)
    return out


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
        sql, values = local.package_filter(package, "%s")
        where.append(sql)
        params += values
    return " AND ".join(where), params


def _unit_figures(n, tested, first_pass, final, retested, retest_passed, retest_runs):
    """One level's unit figures as the local report gives them."""
    return {"units": int(n), "tested": tested, "first_pass": first_pass,
            "first_pass_yield": local._share(first_pass, tested), "retested": retested,
            "retest_passed": retest_passed, "retest_runs": int(retest_runs), "final": final,
            "final_yield": local._share(final, tested), "passed_on_run": {}}


def _counts(row):
    ok, failed, interrupted, running = row
    return {record.OK: ok, record.FAILED: failed, record.INTERRUPTED: interrupted, record.RUNNING: running,
            "runs": ok + failed + interrupted + running, "pass_rate": local._share(ok, ok + failed)}


def _tables(out, counts, without, units, failures, stops):
    """The kinds' figures, the station and port tables, the Pareto and the
    interrupted runs, from the counts by (kind, station, port, level)."""
    for kind in local.KINDS:
        key = (kind, None, None, 3)
        figures = dict(counts.get(key) or _counts((0, 0, 0, 0)))
        figures.update(units.get(key, local._NO_UNITS))
        figures["passed_on_run"] = dict(figures["passed_on_run"])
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
            u = units.get(key, local._NO_UNITS)
            row.update({"units": u["units"], "first_pass_yield": u["first_pass_yield"],
                        "final_yield": u["final_yield"]})
            rows.append(row)
        return rows
    out["by_station"] = table(1, ("station", "kind"))
    out["by_port"] = table(0, ("station", "port", "kind"))

    out["failures"] = local.pareto_of(failures)
    out["interrupted"] = local.stops_of(stops)


def _time_figures(out, busy, good, test_lo, test_hi, buckets):
    """Production time, devices per hour and the yield over time of tests started
    from `test_lo` to `test_hi` (None: no test); buckets(begin, size) answers rows
    (bucket, tests, passes)."""
    if test_lo is None:
        local.time_figures(out, busy, good)
        return
    test_lo, test_hi = float(test_lo), float(test_hi)
    begin, size = local.buckets_for(test_lo, test_hi)
    got = dict((b, (int(n), int(ok))) for b, n, ok in buckets(begin, size))
    local.time_figures(out, busy, good, test_hi, begin, size, got)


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
        units[(kind, station, port, g)] = _unit_figures(n, tested, first_pass, final, retested, retest_passed,
                                                        retest_runs)
    for kind, n, how_many in conn.execute(PASSED_ON):
        units[(kind, None, None, 3)]["passed_on_run"][str(n)] = how_many
    failures = dict(((k, s, e), c) for k, s, e, c in conn.execute(FAILURES))
    stops = dict(((k, s), c) for k, s, c in conn.execute(STOPS))
    _tables(out, counts, without, units, failures, stops)
    out["steps"] = [{"kind": kind, "step": step, "count": n, "median": round(median, 4), "p95": round(p95, 4)}
                    for kind, step, n, median, p95, _, _ in conn.execute(STEPS)]

    busy = float(conn.execute(BUSY, (now,)).fetchone()[0])
    _time_figures(out, busy, good, test_lo, test_hi, lambda begin, size: conn.execute(BUCKETS, (begin, size)))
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
         filters=None, kept=True):
    """(summary, runs or None) of the line server's runs in the filters: the figures
    from the server's summaries where they answer the filters (and `kept`), else
    from the runs themselves."""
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
        # One snapshot: the summaries, the steps and the runs as of the same commit.
        conn.isolation_level = client().IsolationLevel.REPEATABLE_READ
        with conn.transaction():
            conn.execute("SET LOCAL TIME ZONE 'UTC'")
            fast = kept and kept_answers(conn, since, until, package, station, serial)
            if fast:
                summary = summarize_kept(conn, now, filters or {}, station)
            if with_runs or not fast:
                conn.execute(SELECT_RUNS.format(where=where), [record.SILENT_AFTER] + params)
                conn.execute("ANALYZE sel")
            if not fast:
                summary = summarize(conn, now, filters or {})
            runs = run_rows(conn) if with_runs else None
    finally:
        conn.close()
    return summary, runs


def run(args, con, out):
    require_python3("fwtool report --line")
    refuse_password_on_command_line(args)
    now = time.time()
    since, until, unit, filters = local.options_of(args, now)
    summary, runs = read(args.line, since, until, args.package, args.station, unit, now,
                         with_runs=bool(args.json or args.csv or args.html or unit), filters=filters)
    where = "line server %s" % shown(args.line)
    summary["record"] = where
    summary["records"] = [where]
    if args.html:
        from .. import html_report
        local.write_page(args.html, html_report.page(summary, runs[-local.PAGE_RUNS:],
                                                     local.command_for_all(args, ["--line", shown(args.line)])))

    def write():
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
    local.print_to(out, write)
    return 0
