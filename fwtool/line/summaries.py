"""The line report's summaries: tables on the server that triggers on fwtool.runs
and fwtool.steps keep up to date in the transaction that brings a run or a later
state of it, so that the report reads a few thousand summary rows instead of every
run and step.

  sum_runs       runs by kind, station, port, outcome as held, with a serial or
                 not: their count, first start, last start, last end
  sum_failures   failed runs by kind, station, failed step and error
  sum_packages   runs by package (to tell whether a --package filter leaves any out)
  sum_unit_rows  each unit (kind, serial) at each level of the report (the line,
                 a station, a port) with what its runs there make of it: tested,
                 passed first, passed last, retested and how often, passed on
                 which test
  sum_units      sum_unit_rows counted by level, group and all of those figures
  sum_steps      step times by kind, station, step and millisecond: a histogram
                 whose counts find the bucket of a percentile's rank; the exact
                 value is then read from the steps in that bucket (steps_bucket)
  sum_slots      tests and passes by minute, hour and day, the line's and each
                 station's (yield over time)
  sum_busy       the production time: the device runs' spans merged into
                 disjoint islands, the line's and each station's

Counts are changed by the difference between a statement's old and new rows, so a
later state moves a run from one group to another; a group left with none stays
as a row counting 0, which the report passes over. A unit's rows are computed
again from all its runs whenever one of them changes. Firsts and lasts only widen:
they stay exact as long as a run's start does not move, which no later state does.
A run left running is counted as running; the report judges it (interrupted once
its process has gone) from the few running runs. A runs row deleted (fwtool never
does) or a table truncated makes the summaries again from the tables.

Every trigger takes one transaction lock (SUM_LOCK) before it changes a summary:
transactions bringing runs then change the summaries one after the other (no
deadlock over the shared counts), and each sees the runs the one before committed
when it computes a unit again.
"""

SUM_LOCK = 0x66777432

# The rows a runs trigger sees: {new} and {old} stand for the statement's
# transition tables (or an empty set of runs).
_CHANGES = """c AS (SELECT *, 1 AS d FROM {new} UNION ALL SELECT *, -1 AS d FROM {old})"""

_RUN_STATEMENTS = [
    # run counts, firsts and lasts
    """WITH {changes}
    INSERT INTO fwtool.sum_runs AS s (kind, station, port, outcome, with_serial, runs, first, last_start, last_end)
    SELECT kind, station, port, outcome, coalesce(serial, '') <> '', sum(d), min(started) FILTER (WHERE d > 0),
           max(started) FILTER (WHERE d > 0), max(coalesce(ended, started)) FILTER (WHERE d > 0)
    FROM c GROUP BY 1, 2, 3, 4, 5 ORDER BY 1, 2, 3, 4, 5
    ON CONFLICT (kind, station, port, outcome, with_serial) DO UPDATE SET runs = s.runs + EXCLUDED.runs,
        first = least(s.first, EXCLUDED.first), last_start = greatest(s.last_start, EXCLUDED.last_start),
        last_end = greatest(s.last_end, EXCLUDED.last_end)""",
    # the failure Pareto
    """WITH {changes}
    INSERT INTO fwtool.sum_failures AS s (kind, station, step, error, runs)
    SELECT kind, station, coalesce(failed_step, ''), coalesce(error, ''), sum(d) FROM c WHERE outcome = 'failed'
    GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4
    ON CONFLICT (kind, station, step, error) DO UPDATE SET runs = s.runs + EXCLUDED.runs""",
    # the packages
    """WITH {changes}
    INSERT INTO fwtool.sum_packages AS s (package_path, package_sha256, runs)
    SELECT package_path, package_sha256, sum(d) FROM c GROUP BY 1, 2 ORDER BY 1, 2
    ON CONFLICT (package_path, package_sha256) DO UPDATE SET runs = s.runs + EXCLUDED.runs""",
    # yield over time: tests and passes per minute, hour and day
    """WITH {changes}
    INSERT INTO fwtool.sum_slots AS s (size, scope, slot, tests, ok)
    SELECT z.size, v.scope, floor(extract(epoch FROM c.started) / z.size)::bigint, sum(d),
           coalesce(sum(d) FILTER (WHERE c.outcome = 'ok'), 0)
    FROM c CROSS JOIN (VALUES (60), (3600), (86400)) z(size) CROSS JOIN LATERAL (VALUES (''), ('=' || c.station)) v(scope)
    WHERE c.outcome IN ('ok', 'failed') GROUP BY 1, 2, 3 ORDER BY 1, 2, 3
    ON CONFLICT (size, scope, slot) DO UPDATE SET tests = s.tests + EXCLUDED.tests, ok = s.ok + EXCLUDED.ok""",
    # the units whose runs changed, computed again from all their runs
    """WITH {changes},
    aff AS (SELECT DISTINCT kind, serial FROM c WHERE serial <> ''),
    gone AS (DELETE FROM fwtool.sum_unit_rows u USING aff WHERE u.kind = aff.kind AND u.serial = aff.serial
             RETURNING u.*),
    r AS (SELECT r.kind, r.station, r.port, r.serial, r.started, r.outcome, r.outcome IN ('ok', 'failed') AS test,
                 r.uuid FROM fwtool.runs r JOIN aff ON r.kind = aff.kind AND r.serial = aff.serial),
    t AS (SELECT *, row_number() OVER (PARTITION BY kind, serial, test ORDER BY started, uuid) AS n3,
                 row_number() OVER (PARTITION BY kind, station, serial, test ORDER BY started, uuid) AS n1,
                 row_number() OVER (PARTITION BY kind, station, port, serial, test ORDER BY started, uuid) AS n0
          FROM r),
    lv AS ({levels}),
    made AS (
      INSERT INTO fwtool.sum_unit_rows (g, kind, station, port, serial, tested, first_pass, final, retest_passed,
                                        retests, passed_on)
      SELECT g, kind, station, port, serial, n > 0, coalesce(t1 = tok, false), coalesce(tl = tlok, false),
             coalesce(tok > t1, false), CASE WHEN n > 1 AND t1 IS DISTINCT FROM tok THEN n - 1 END,
             CASE WHEN failed_first AND first_ok IS NOT NULL THEN first_ok END
      FROM lv RETURNING *),
    delta AS (SELECT g, kind, station, port, tested, first_pass, final, retest_passed, retests, passed_on, 1 AS d
              FROM made UNION ALL
              SELECT g, kind, station, port, tested, first_pass, final, retest_passed, retests, passed_on, -1
              FROM gone)
    INSERT INTO fwtool.sum_units AS s (g, kind, station, port, tested, first_pass, final, retest_passed, retests,
                                       passed_on, units)
    SELECT g, kind, station, port, tested, first_pass, final, retest_passed, retests, passed_on, sum(d)
    FROM delta GROUP BY 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 ORDER BY 1, 2, 3, 4, 5, 6, 7, 8, 9, 10
    ON CONFLICT (g, kind, station, port, tested, first_pass, final, retest_passed, retests, passed_on)
    DO UPDATE SET units = s.units + EXCLUDED.units""",
    # the production time: the finished device runs' spans merged into the islands they touch
    """WITH n AS (SELECT v.scope, extract(epoch FROM r.started) AS lo, extract(epoch FROM r.ended) AS hi
               FROM {new} r CROSS JOIN LATERAL (VALUES (''), ('=' || r.station)) v(scope)
               WHERE r.kind = 'device' AND r.ended IS NOT NULL),
    gone AS (DELETE FROM fwtool.sum_busy b WHERE b.ctid IN (
               SELECT i.ctid FROM n JOIN fwtool.sum_busy i ON i.scope = n.scope AND i.hi >= n.lo AND i.lo <= n.hi)
             RETURNING b.scope, b.lo, b.hi),
    a AS (SELECT scope, lo, hi FROM n UNION ALL SELECT scope, lo, hi FROM gone),
    m AS (SELECT scope, lo, hi, CASE WHEN lo > max(hi) OVER (PARTITION BY scope ORDER BY lo, hi
                                      ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) THEN 1 ELSE 0 END AS fresh
          FROM a),
    g AS (SELECT scope, lo, hi, sum(fresh) OVER (PARTITION BY scope ORDER BY lo, hi ROWS UNBOUNDED PRECEDING) AS island
          FROM m)
    INSERT INTO fwtool.sum_busy (scope, lo, hi) SELECT scope, min(lo), max(hi) FROM g GROUP BY scope, island""",
]

# A unit's figures at the three levels (GROUPING(station, port): 3 the line, 1 a station, 0 a port).
_LEVEL = """SELECT {g} AS g, kind, {station} AS station, {port} AS port, serial,
       min(started) FILTER (WHERE test) AS t1, min(started) FILTER (WHERE outcome = 'ok') AS tok,
       max(started) FILTER (WHERE test) AS tl, max(started) FILTER (WHERE outcome = 'ok') AS tlok,
       count(*) FILTER (WHERE test) AS n, min({rank}) FILTER (WHERE outcome = 'ok') AS first_ok,
       bool_or({rank} = 1 AND outcome = 'failed') AS failed_first
FROM t GROUP BY kind, serial{by}"""
_LEVELS = " UNION ALL ".join([
    _LEVEL.format(g=3, station="NULL::text", port="NULL::text", rank="n3", by=""),
    _LEVEL.format(g=1, station="station", port="NULL::text", rank="n1", by=", station"),
    _LEVEL.format(g=0, station="station", port="port", rank="n0", by=", station, port")])

# The step histogram, from step rows {c} carrying their run's kind, station and start, d = +1 or -1.
_STEP_STATEMENTS = [
    """WITH {c}
    INSERT INTO fwtool.sum_steps AS s (kind, station, step, ms, runs, first, position)
    SELECT kind, station, step, floor(seconds * 1000)::bigint, sum(d), min(started) FILTER (WHERE d > 0),
           min(position) FILTER (WHERE d > 0)
    FROM c GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4
    ON CONFLICT (kind, station, step, ms) DO UPDATE SET runs = s.runs + EXCLUDED.runs,
        first = least(s.first, EXCLUDED.first), position = least(s.position, EXCLUDED.position)""",
]
_STEP_CHANGES = """c AS (SELECT t.step, t.seconds, t.position, r.kind, r.station, r.started, t.d
          FROM (SELECT *, 1 AS d FROM {new} UNION ALL SELECT *, -1 AS d FROM {old}) t
          JOIN fwtool.runs r ON r.uuid = t.run_uuid)"""
# A run that changed kind or station takes its steps' times along.
_STEP_MOVES = """c AS (SELECT t.step, t.seconds, t.position, x.kind, x.station, x.started, x.d
          FROM (SELECT n.uuid, o.kind, o.station, o.started, -1 AS d FROM old_runs o JOIN new_runs n USING (uuid)
                WHERE (o.kind, o.station) IS DISTINCT FROM (n.kind, n.station)
                UNION ALL
                SELECT n.uuid, n.kind, n.station, n.started, 1 FROM old_runs o JOIN new_runs n USING (uuid)
                WHERE (o.kind, o.station) IS DISTINCT FROM (n.kind, n.station)) x
          JOIN fwtool.steps t ON t.run_uuid = x.uuid)"""

NO_RUNS = "(SELECT * FROM fwtool.runs LIMIT 0) AS nothing"
NO_STEPS = "(SELECT * FROM fwtool.steps LIMIT 0) AS nothing"


def _run_body(new, old):
    return [s.format(changes=_CHANGES.format(new=new, old=old), levels=_LEVELS, new=new) for s in _RUN_STATEMENTS]


def _step_body(new, old):
    changes = _STEP_CHANGES.format(new=new, old=old)
    return [s.format(c=changes) for s in _STEP_STATEMENTS]


def _function(name, statements, new, old):
    """A statement trigger's function: nothing when the statement changed no row,
    else the summary lock, then the statements."""
    empty = " AND ".join("NOT EXISTS (SELECT 1 FROM %s)" % t for t in (new, old) if not t.startswith("("))
    return """CREATE FUNCTION fwtool.{name}() RETURNS trigger LANGUAGE plpgsql AS $body$
BEGIN
    IF {empty} THEN
        RETURN NULL;
    END IF;
    PERFORM pg_advisory_xact_lock({lock});
    {statements};
    RETURN NULL;
END $body$""".format(name=name, empty=empty, lock=SUM_LOCK, statements=";\n    ".join(statements))


def _rebuild():
    """fwtool.sum_rebuild(): every summary made again from the runs and steps."""
    statements = ["TRUNCATE " + ", ".join("fwtool." + t for t in TABLES)]
    statements += _run_body("fwtool.runs", NO_RUNS) + _step_body("fwtool.steps", NO_STEPS)
    return """CREATE FUNCTION fwtool.sum_rebuild() RETURNS void LANGUAGE plpgsql AS $body$
BEGIN
    PERFORM pg_advisory_xact_lock({lock});
    {statements};
END $body$""".format(lock=SUM_LOCK, statements=";\n    ".join(statements))


TABLES = ("sum_runs", "sum_failures", "sum_packages", "sum_unit_rows", "sum_units", "sum_steps", "sum_slots",
          "sum_busy")

MIGRATION = [
    """CREATE TABLE fwtool.sum_runs (
        kind text NOT NULL, station text NOT NULL, port text, outcome text NOT NULL, with_serial boolean NOT NULL,
        runs bigint NOT NULL, first timestamptz, last_start timestamptz, last_end timestamptz,
        UNIQUE NULLS NOT DISTINCT (kind, station, port, outcome, with_serial))""",
    """CREATE TABLE fwtool.sum_failures (
        kind text NOT NULL, station text NOT NULL, step text NOT NULL, error text NOT NULL, runs bigint NOT NULL,
        PRIMARY KEY (kind, station, step, error))""",
    """CREATE TABLE fwtool.sum_packages (
        package_path text NOT NULL, package_sha256 text, runs bigint NOT NULL,
        UNIQUE NULLS NOT DISTINCT (package_path, package_sha256))""",
    """CREATE TABLE fwtool.sum_unit_rows (
        g smallint NOT NULL, kind text NOT NULL, station text, port text, serial text NOT NULL,
        tested boolean NOT NULL, first_pass boolean NOT NULL, final boolean NOT NULL, retest_passed boolean NOT NULL,
        retests bigint, passed_on bigint)""",
    "CREATE INDEX sum_unit_rows_unit ON fwtool.sum_unit_rows (kind, serial)",
    """CREATE TABLE fwtool.sum_units (
        g smallint NOT NULL, kind text NOT NULL, station text, port text,
        tested boolean NOT NULL, first_pass boolean NOT NULL, final boolean NOT NULL, retest_passed boolean NOT NULL,
        retests bigint, passed_on bigint, units bigint NOT NULL,
        UNIQUE NULLS NOT DISTINCT (g, kind, station, port, tested, first_pass, final, retest_passed, retests,
                                   passed_on))""",
    """CREATE TABLE fwtool.sum_steps (
        kind text NOT NULL, station text NOT NULL, step text NOT NULL, ms bigint NOT NULL, runs bigint NOT NULL,
        first timestamptz, position integer, PRIMARY KEY (kind, station, step, ms))""",
    # the steps of one histogram bucket in order, for a percentile's exact value
    "CREATE INDEX steps_bucket ON fwtool.steps (step, (floor(seconds * 1000)::bigint), seconds)",
    """CREATE TABLE fwtool.sum_slots (
        size integer NOT NULL, scope text NOT NULL, slot bigint NOT NULL, tests bigint NOT NULL, ok bigint NOT NULL,
        PRIMARY KEY (size, scope, slot))""",
    # scope '' is the whole line, '=' || station one station
    "CREATE TABLE fwtool.sum_busy (scope text NOT NULL, lo numeric NOT NULL, hi numeric NOT NULL)",
    "CREATE INDEX sum_busy_scope ON fwtool.sum_busy (scope, hi)",
    # the runs the report judges or follows to their last step: running, interrupted, not ended
    "CREATE INDEX runs_open ON fwtool.runs (station) WHERE outcome IN ('running', 'interrupted') OR ended IS NULL",
    _function("sum_runs_inserted", _run_body("new_runs", NO_RUNS), "new_runs", NO_RUNS),
    _function("sum_runs_updated", _run_body("new_runs", "old_runs") + [s.format(c=_STEP_MOVES)
                                                                        for s in _STEP_STATEMENTS],
              "new_runs", "old_runs"),
    _function("sum_steps_inserted", _step_body("new_steps", NO_STEPS), "new_steps", NO_STEPS),
    _function("sum_steps_deleted", _step_body(NO_STEPS, "old_steps"), NO_STEPS, "old_steps"),
    _function("sum_steps_updated", _step_body("new_steps", "old_steps"), "new_steps", "old_steps"),
    _rebuild(),
    """CREATE FUNCTION fwtool.sum_rebuilt() RETURNS trigger LANGUAGE plpgsql AS $body$
BEGIN
    PERFORM fwtool.sum_rebuild();
    RETURN NULL;
END $body$""",
    "CREATE TRIGGER sum_runs_inserted AFTER INSERT ON fwtool.runs REFERENCING NEW TABLE AS new_runs "
    "FOR EACH STATEMENT EXECUTE FUNCTION fwtool.sum_runs_inserted()",
    "CREATE TRIGGER sum_runs_updated AFTER UPDATE ON fwtool.runs REFERENCING OLD TABLE AS old_runs "
    "NEW TABLE AS new_runs FOR EACH STATEMENT EXECUTE FUNCTION fwtool.sum_runs_updated()",
    "CREATE TRIGGER sum_runs_deleted AFTER DELETE ON fwtool.runs FOR EACH STATEMENT "
    "EXECUTE FUNCTION fwtool.sum_rebuilt()",
    "CREATE TRIGGER sum_runs_truncated AFTER TRUNCATE ON fwtool.runs FOR EACH STATEMENT "
    "EXECUTE FUNCTION fwtool.sum_rebuilt()",
    "CREATE TRIGGER sum_steps_inserted AFTER INSERT ON fwtool.steps REFERENCING NEW TABLE AS new_steps "
    "FOR EACH STATEMENT EXECUTE FUNCTION fwtool.sum_steps_inserted()",
    "CREATE TRIGGER sum_steps_deleted AFTER DELETE ON fwtool.steps REFERENCING OLD TABLE AS old_steps "
    "FOR EACH STATEMENT EXECUTE FUNCTION fwtool.sum_steps_deleted()",
    "CREATE TRIGGER sum_steps_updated AFTER UPDATE ON fwtool.steps REFERENCING OLD TABLE AS old_steps "
    "NEW TABLE AS new_steps FOR EACH STATEMENT EXECUTE FUNCTION fwtool.sum_steps_updated()",
    "CREATE TRIGGER sum_steps_truncated AFTER TRUNCATE ON fwtool.steps FOR EACH STATEMENT "
    "EXECUTE FUNCTION fwtool.sum_rebuilt()",
    # a server that already holds runs
    "SELECT fwtool.sum_rebuild()",
]
