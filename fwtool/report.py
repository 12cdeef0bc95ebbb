"""fwtool report: what one or more station records say about a time range, a
package, a station or a unit. As text, JSON, CSV (one row per run) or one
self-contained HTML page (fwtool/html_report.py).

Yield counts units, named by their serial numbers: a unit's first run is its
first run that ended passed or failed; first-pass yield is the share of units
whose first run passed, final yield the share whose last run passed, and the
units that failed first are followed through their retests. Runs stopped by the
operator (or cut off) are shown apart and are no unit's test. Runs without a
serial count as runs only (their pass rate), and the report says how many there
were. Devices and cards are reported apart. Throughput is the good devices per
hour of production time, the time with at least one device run going.

Several records read together (a station's and a copy of it, or those of several
stations) are keyed by run UUID: a run found in two of them counts once, in its
later state. They are merged into a scratch record first, which is then read as
one.

A record grows to millions of runs, so every figure (by unit, station and port
too) is aggregated by SQLite and the runs (CSV, JSON) are streamed a few hundred
at a time: the report's memory does not grow with the record. A unit run once is
counted with the runs by outcome; only the units run again (a few in a shift)
are read, unit by unit, and followed through their retests. The step
percentiles walk the record's index of step durations; a record made before that
index (and not written since) is sorted instead, which gives the same figures,
only slower.

The record is opened read-only and left as it is. An empty file is an empty
record; a record on read-only media (whose WAL index cannot be made) is read as
immutable.
"""
import csv
import datetime
import errno
import itertools
import json
import os
import re
import shutil
import socket
import sqlite3
import sys
import tempfile
import time

from . import output, record
from .compat import PY3, connect_uri, native
from .errors import UserError

_AGO = re.compile(r"^\s*(\d+(?:\.\d+)?)\s*([smhdw])\s*$", re.I)
_AGO_SECONDS = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 7 * 86400}
_DATE_FORMS = ("%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d")

CSV_COLUMNS = ("id", "kind", "started", "ended", "outcome", "station", "device", "device_id", "flash_type",
               "chip_id", "package_path", "package_size", "package_sha256", "app_type", "result", "failed_step",
               "failed_code", "error", "bytes_written", "seconds", "steps", "fwtool_version", "uuid", "host", "port",
               "serial")
KINDS = ("device", "card")
# Runs the HTML page lists (the latest); the rest are named with the command that gives them.
PAGE_RUNS = 200
# Runs fetched, and their steps looked up, at a time.
CHUNK = 500
# SQLite's page cache for the report (KiB): enough for the walks, far below the memory bound.
CACHE_KIB = 32 * 1024
_INDEX = "steps_by_duration"
# Step rows from the record's first in which step_durations seeks each step's first.
_FIRST_ROWS = 100000
# A record's UTC time as whole Unix milliseconds, in SQL: julianday holds a time as
# whole milliseconds, which are taken back as such (a start on a bucket's edge stays
# in it) without a round trip through text.
_UNIX_MS = "(round(julianday(%s) * 86400000.0) - 210866760000000.0)"


def parse_when(text, now, option):
    """A Unix time from '8h', '30m', '2d', '1w' (that long before now) or a UTC date
    and time (2026-12-23, 2026-12-23T06:00, ...)."""
    m = _AGO.match(text)
    if m:
        return now - float(m.group(1)) * _AGO_SECONDS[m.group(2).lower()]
    stripped = text.strip().rstrip("Z")
    stripped = stripped.split(".")[0]
    for form in _DATE_FORMS:
        try:
            stamp = datetime.datetime.strptime(stripped, form)
        except ValueError:
            continue
        return (stamp - record.EPOCH).total_seconds()
    raise UserError("bad %s %r" % (option, text),
                    "give a time back from now (30m, 8h, 2d, 1w) or a UTC date and time (2026-12-23T06:00)")


def _alive(pid):
    try:
        os.kill(pid, 0)
    except OSError as e:
        return e.errno == errno.EPERM   # it exists, and is someone else's
    return True


# --- opening the record ---

class _Reader(object):
    """An open record to read, and what goes when it is closed (a copy of a
    record on read-only media that holds a write-ahead log)."""

    def __init__(self, conn, scratch=None):
        self.conn = conn
        self._scratch = scratch

    def close(self):
        self.conn.close()
        if self._scratch:
            shutil.rmtree(self._scratch, True)


def package_filter(package, mark):
    """(SQL, parameters) choosing the runs of --package: a digest's first 8-64 hex
    digits, or the package's path, or a path ending in that name (a `%` or `_` in
    it matches itself). `mark` is the driver's parameter mark."""
    if re.match(r"^[0-9a-fA-F]{8,64}$", package):
        return ("(r.package_sha256 LIKE {0} OR r.package_path = {0})".format(mark),
                [package.lower() + "%", os.path.abspath(package)])
    like = package.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")
    return ("(r.package_path = {0} OR r.package_path LIKE {0} ESCAPE '\\')".format(mark),
            [os.path.abspath(package), "%/" + like])


def _empty_record():
    conn = sqlite3.connect(":memory:", isolation_level=None)
    record.add_functions(conn)
    record.migrate(conn)
    return conn


def _check(conn, path):
    """Refuses a database that is no station record, or one of a newer fwtool."""
    version = conn.execute("PRAGMA user_version").fetchone()[0]
    if version > record.SCHEMA_VERSION:
        raise record.RecordError("it has schema version %d, newer than this fwtool's %d"
                                 % (version, record.SCHEMA_VERSION))
    tables = set(r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'"))
    if not set(["runs", "steps"]) <= tables:
        raise record.RecordError("%s is no station record (it has no runs and steps tables)" % path)
    conn.execute("PRAGMA cache_size = -%d" % CACHE_KIB)


def open_reader(path):
    """The record at `path`, opened read-only. Raises UserError (exit 2) with what is
    wrong: no file, not a record, damaged, unreadable."""
    fix = "give the record produce and card wrote with --record PATH"
    if not os.path.isfile(path):
        raise UserError("cannot read the station record: there is no record at %s" % path, fix)
    try:
        if os.path.getsize(path) == 0:     # made and never written: no runs
            return _Reader(_empty_record())
        try:
            reader = _Reader(connect_uri(path, mode="ro"))
            _check(reader.conn, path)
            return reader
        except sqlite3.OperationalError as e:
            if os.access(os.path.dirname(os.path.abspath(path)), os.W_OK) and "readonly" not in str(e) \
                    and "unable to open" not in str(e):
                raise
        # Read-only media: the WAL index beside the record cannot be made. A record
        # closed cleanly has no log left, and is read as it is; one with a log is
        # read from a copy, with its log, so that no run in the log is missed.
        wal = path + "-wal"
        if os.path.isfile(wal) and os.path.getsize(wal) > 0:
            scratch = tempfile.mkdtemp(prefix="fwtool-report-")
            copy = os.path.join(scratch, "station.db")
            shutil.copyfile(path, copy)
            shutil.copyfile(wal, copy + "-wal")
            reader = _Reader(sqlite3.connect(copy), scratch)
        else:
            reader = _Reader(connect_uri(path, mode="ro", immutable=True))
        _check(reader.conn, path)
        return reader
    except record.RecordError as e:
        raise UserError("cannot read the station record: %s" % e, fix)
    except sqlite3.DatabaseError as e:
        raise damaged(path, e)
    except (IOError, OSError) as e:
        raise UserError("cannot read the station record %s (%s)" % (path, e.strerror or e), fix)


def damaged(path, error):
    text = native(str(error))
    if "malformed" in text or "not a database" in text or "corrupt" in text:
        return UserError("the station record %s is damaged (%s)" % (path, text),
                         "restore it from a backup, or take out what is left with sqlite3's .recover")
    return UserError("cannot read the station record %s (%s)" % (path, text),
                     "give the record produce and card wrote with --record PATH")


# --- the runs a report covers ---

def _columns(conn, table):
    return set(row[1] for row in conn.execute("PRAGMA table_info(%s)" % table))


def _quote(text):
    return "'%s'" % text.replace("'", "''")


class Selection(object):
    """The runs in the range and filters of one record: their WHERE clause over
    `runs` (aliased r), the outcome each has now, and what their rows are read
    with. A record made before runs had UUIDs, hosts, ports and serials reads as
    if those were empty (each run's UUID made as the record's migration makes it).

    A row left 'running' is still under way on this host while its process lives;
    on another while its process's heartbeat is recent, not ended, and from the
    process that started the run (not a later one with its pid). Otherwise it was
    cut off: interrupted."""

    def __init__(self, conn, since=None, until=None, package=None, station=None, serial=None, now=None,
                 here=None):
        self.conn = conn
        record.add_functions(conn)
        self.have = have = _columns(conn, "runs")
        now = time.time() if now is None else now
        here = socket.gethostname() if here is None else here
        self.host = "coalesce(r.host, r.station)" if "host" in have else "r.station"
        self.uuid = ("coalesce(r.uuid, fwtool_earlier_uuid(r.station, r.pid, r.started, r.id))" if "uuid" in have
                     else "fwtool_earlier_uuid(r.station, r.pid, r.started, r.id)")
        self.serial = "nullif(r.serial, '')" if "serial" in have else "NULL"
        self.port = "r.port" if "port" in have else "NULL"
        where, params = [], []
        if since is not None:
            where.append("r.started >= ?")
            params.append(record.utc_iso(since))
        if until is not None:
            where.append("r.started < ?")
            params.append(record.utc_iso(until))
        if station:
            where.append("r.station = ?")
            params.append(station)
        if serial is not None:
            if "serial" in have:
                where.append("r.serial = ?")
                params.append(serial)
            else:
                where.append("0")
        if package:
            sql, values = package_filter(package, "?")
            where.append(sql)
            params += values
        self.where = " AND ".join(where) or "1"
        self.params = params
        alive = sorted(int(pid) for (pid,) in conn.execute(
            "SELECT DISTINCT r.pid FROM runs r WHERE r.outcome = ? AND %s = ?" % self.host, (record.RUNNING, here))
            if pid is not None and _alive(int(pid)))
        live = ["(%s = %s AND r.pid IN (%s))" % (self.host, _quote(here), ", ".join(str(p) for p in alive))] \
            if alive else []
        if "seen" in _columns(conn, "stations"):
            live.append("(%s <> %s AND EXISTS (SELECT 1 FROM stations s WHERE s.host = %s AND s.pid = r.pid "
                        "AND s.ended IS NULL AND s.started <= r.started AND s.seen >= %s))"
                        % (self.host, _quote(here), self.host, _quote(record.utc_iso(now - record.SILENT_AFTER))))
        self.live = "(%s)" % (" OR ".join(live) or "0")
        self.outcome = "(CASE WHEN r.outcome = '%s' AND NOT %s THEN '%s' ELSE r.outcome END)" % (
            record.RUNNING, self.live, record.INTERRUPTED)

    def query(self, sql, extra=()):
        """Runs `sql` with {where}, {outcome}, {live}, {serial}, {port}, {host} and
        {uuid} filled in; the filters' parameters come first, once for each {where}."""
        return self.conn.execute(sql.format(where=self.where, outcome=self.outcome, live=self.live,
                                            serial=self.serial, port=self.port, host=self.host, uuid=self.uuid),
                                 list(self.params) * sql.count("{where}") + list(extra))

    def _chunks(self, cur):
        while True:
            rows = cur.fetchmany(CHUNK)
            if not rows:
                return
            yield rows

    def _steps_of(self, ids):
        steps = {}
        for run_id, step, seconds in self.conn.execute(
                "SELECT run_id, step, seconds FROM steps WHERE run_id IN (%s) ORDER BY run_id, position"
                % ", ".join("?" * len(ids)), ids):
            steps.setdefault(run_id, []).append((step, seconds))
        return steps

    def runs(self, newest=None):
        """The runs, oldest first (by start, then UUID, as every record and the line
        server order them alike), each a dict with its steps [(name, seconds)], its
        UUID, host, port and serial, its outcome as it stands now (the stored one
        as recorded_outcome) and its length in seconds; `newest` N: only the last N.
        A generator: the rows are read a chunk at a time."""
        cols = "r.*, {outcome} AS outcome_now, {uuid} AS uuid_now, {host} AS host_now, {port} AS port_now, " \
               "{serial} AS serial_now"
        sql = "SELECT %s FROM runs r WHERE {where} ORDER BY r.started, uuid_now" % cols
        if newest is not None:
            sql = ("SELECT * FROM (SELECT %s FROM runs r WHERE {where} ORDER BY r.started DESC, uuid_now DESC LIMIT %d) "
                   "ORDER BY started, uuid_now" % (cols, int(newest)))
        cur = self.query(sql)
        names = [d[0] for d in cur.description]
        for rows in self._chunks(cur):
            runs = [dict(zip(names, row)) for row in rows]
            steps = self._steps_of([r["id"] for r in runs])
            for r in runs:
                r["recorded_outcome"] = r["outcome"]
                r["outcome"] = r.pop("outcome_now")
                for c in ("uuid", "host", "port", "serial"):
                    r[c] = r.pop(c + "_now")
                r["steps"] = steps.get(r["id"], [])
                if r["outcome"] == record.INTERRUPTED and not r["failed_step"] and r["steps"]:
                    r["failed_step"] = r["steps"][-1][0]
                if r["outcome"] == record.INTERRUPTED and not r["error"]:
                    r["error"] = "interrupted"
                start = record.parse_iso(r["started"])
                r["start_time"] = start
                r["end_time"] = record.parse_iso(r["ended"]) if r["ended"] else None
                r["seconds"] = round(r["end_time"] - start, 3) if r["ended"] else None
                yield r

    def _sql_columns(self):
        """The SQL of each CSV column (over runs r), as the run stands now."""
        interrupted = "{outcome} = '%s'" % record.INTERRUPTED
        sql = dict((c, "r.%s" % c if c in self.have else "NULL") for c in CSV_COLUMNS)
        sql.update({
            "outcome": "{outcome}",
            "failed_step": "coalesce(r.failed_step, CASE WHEN %s THEN (SELECT step FROM steps WHERE run_id = r.id "
                           "ORDER BY position DESC LIMIT 1) END)" % interrupted,
            "error": "coalesce(r.error, CASE WHEN %s THEN 'interrupted' END)" % interrupted,
            "seconds": "round((julianday(r.ended) - julianday(r.started)) * 86400.0, 3)",
            "steps": "(SELECT group_concat(step || '=' || printf('%.4f', seconds), ';') FROM "
                     "(SELECT step, seconds FROM steps WHERE run_id = r.id ORDER BY position))",
            "uuid": "{uuid}", "host": "{host}", "port": "{port}", "serial": "r.serial" if "serial" in self.have
            else "NULL",
        })
        return sql

    def csv_rows(self):
        """Each run's CSV cells, oldest first, straight from SQLite."""
        sql = self._sql_columns()
        cur = self.query("SELECT %s FROM runs r WHERE {where} ORDER BY r.started, {uuid}"
                         % ", ".join(sql[c] for c in CSV_COLUMNS))
        for rows in self._chunks(cur):
            for row in rows:
                yield row

    def json_texts(self):
        """Each run as the text of one JSON object, oldest first, made by SQLite."""
        sql = self._sql_columns()
        sql["steps"] = ("(SELECT json_group_array(json_array(step, seconds)) FROM "
                        "(SELECT step, seconds FROM steps WHERE run_id = r.id ORDER BY position))")
        pairs = ", ".join("'%s', %s" % (c, "json(%s)" % sql[c] if c == "steps" else sql[c]) for c in CSV_COLUMNS)
        cur = self.query("SELECT json_object(%s) FROM runs r WHERE {where} ORDER BY r.started, {uuid}" % pairs)
        for rows in self._chunks(cur):
            for (text,) in rows:
                yield text

    def raw_rows(self):
        """(row as stored, with its UUID and host filled in; its steps), a run at a
        time, for merging into another record."""
        cols = "r.*, {uuid} AS uuid_now, {host} AS host_now"
        cur = self.query("SELECT %s FROM runs r WHERE {where} ORDER BY r.id" % cols)
        names = [d[0] for d in cur.description]
        for rows in self._chunks(cur):
            runs = [dict(zip(names, row)) for row in rows]
            steps = self._steps_of([r["id"] for r in runs])
            for r in runs:
                r["uuid"], r["host"] = r.pop("uuid_now"), r.pop("host_now")
                yield r, steps.get(r["id"], [])


def load_runs(conn, since=None, until=None, package=None, station=None, serial=None, now=None, here=None):
    """Every run of the selection as a list (for a small record)."""
    return list(Selection(conn, since, until, package, station, serial, now, here).runs())


# --- several records ---

_MERGED_COLUMNS = ("kind", "started", "ended", "outcome", "station", "pid", "device", "device_id", "flash_type",
                   "chip_id", "package_path", "package_size", "package_sha256", "app_type", "result", "failed_step",
                   "failed_code", "error", "bytes_written", "fwtool_version", "uuid", "host", "port", "serial")


class Merged(object):
    """The runs of several records in the filters, keyed by run UUID, in a scratch
    record of their own: a run found in more than one counts once, in its latest
    state (a finished row over a running one, then the later end, then the one
    with more step times). The processes' heartbeats come along, the latest of
    each, so that a run still going is told from one cut off."""

    def __init__(self, paths, since=None, until=None, package=None, station=None, serial=None, now=None):
        self.folder = tempfile.mkdtemp(prefix="fwtool-report-")
        self.conn = sqlite3.connect(os.path.join(self.folder, "merged.db"), isolation_level=None)
        try:
            record.add_functions(self.conn)
            self.conn.execute("PRAGMA journal_mode = OFF")
            self.conn.execute("PRAGMA synchronous = OFF")
            record.migrate(self.conn)
            self.conn.execute("BEGIN")
            for path in paths:
                reader = open_reader(path)
                try:
                    self._take(Selection(reader.conn, since, until, package, station, serial, now))
                except sqlite3.DatabaseError as e:
                    raise damaged(path, e)
                finally:
                    reader.close()
            self.conn.execute("COMMIT")
        except BaseException:
            self.close()
            raise

    def _take(self, sel):
        conn = self.conn
        insert = "INSERT INTO runs (%s) VALUES (%s)" % (", ".join(_MERGED_COLUMNS), ", ".join("?" * len(_MERGED_COLUMNS)))
        for run, steps in sel.raw_rows():
            rank = (run["outcome"] != record.RUNNING, run["ended"] or "", len(steps))
            held = conn.execute("SELECT id, outcome, ended, (SELECT count(*) FROM steps WHERE run_id = runs.id) "
                                "FROM runs WHERE uuid = ?", (run["uuid"],)).fetchone()
            if held is not None:
                if rank <= (held[1] != record.RUNNING, held[2] or "", held[3]):
                    continue
                conn.execute("DELETE FROM steps WHERE run_id = ?", (held[0],))
                conn.execute("DELETE FROM runs WHERE id = ?", (held[0],))
            run_id = conn.execute(insert, [run.get(c) for c in _MERGED_COLUMNS]).lastrowid
            conn.executemany("INSERT INTO steps (run_id, position, step, seconds, kind) VALUES (?, ?, ?, ?, ?)",
                             [(run_id, i, name, seconds, run["kind"]) for i, (name, seconds) in enumerate(steps)])
        if "seen" in _columns(sel.conn, "stations"):
            for row in sel.conn.execute("SELECT host, pid, station, started, seen, ended FROM stations"):
                held = conn.execute("SELECT seen FROM stations WHERE host = ? AND pid = ?", row[:2]).fetchone()
                if held is None or held[0] < row[4]:
                    conn.execute("INSERT OR REPLACE INTO stations (host, pid, station, started, seen, ended) "
                                 "VALUES (?, ?, ?, ?, ?, ?)", row)

    def close(self):
        self.conn.close()
        shutil.rmtree(self.folder, True)


def read_runs(paths, since=None, until=None, package=None, station=None, serial=None, now=None):
    """The runs of every record, merged by run UUID, as a list (for small records)."""
    merged = Merged(paths, since, until, package, station, serial, now)
    try:
        return list(Selection(merged.conn, now=now).runs())
    finally:
        merged.close()


# --- the figures ---

def _bucket_seconds(span):
    for size in (60, 300, 900, 3600, 4 * 3600, 86400, 7 * 86400):
        if span / size <= 24:
            return size
    return 30 * 86400


def _share(part, whole):
    return round(100.0 * part / whole, 2) if whole else None


def unit_figures(runs):
    """The unit figures of one kind's runs (oldest first): units, first-pass and
    final yield, and the units that failed first followed through their retests.
    The station's board counts its shift with it, as the runs come; the report
    follows with it the units run more than once, each on its own."""
    by_unit = {}
    for r in runs:
        if r["serial"]:
            by_unit.setdefault(r["serial"], []).append(r)
    tested = passed_first = final_ok = retested = retest_passed = retest_runs = 0
    passed_on = {}
    for serial, mine in by_unit.items():
        tests = [r for r in mine if r["outcome"] in (record.OK, record.FAILED)]
        if not tests:
            continue
        tested += 1
        if tests[0]["outcome"] == record.OK:
            passed_first += 1
        else:
            later = tests[1:]
            if later:
                retested += 1
                retest_runs += len(later)
            good = [n for n, r in enumerate(later, 2) if r["outcome"] == record.OK]
            if good:
                retest_passed += 1
                passed_on[str(good[0])] = passed_on.get(str(good[0]), 0) + 1
        if tests[-1]["outcome"] == record.OK:
            final_ok += 1
    return {"units": len(by_unit), "tested": tested, "first_pass": passed_first,
            "first_pass_yield": _share(passed_first, tested), "retested": retested,
            "retest_passed": retest_passed, "retest_runs": retest_runs, "passed_on_run": passed_on,
            "final": final_ok, "final_yield": _share(final_ok, tested),
            "without_serial": sum(1 for r in runs if not r["serial"])}


def _counts(ok=0, failed=0, interrupted=0, running=0):
    return {record.OK: ok, record.FAILED: failed, record.INTERRUPTED: interrupted, record.RUNNING: running,
            "runs": ok + failed + interrupted + running, "pass_rate": _share(ok, ok + failed)}


# Each run's start and end in Unix milliseconds, whether it is a device's, and 1 for a
# test passed, 0 failed: in order of start.
_TIMELINE = ("SELECT %s, %s, r.kind = 'device', CASE r.outcome WHEN 'ok' THEN 1 WHEN 'failed' THEN 0 END "
             "FROM runs r WHERE {where} ORDER BY r.started" % (_UNIX_MS % "r.started", _UNIX_MS % "r.ended"))


def _timeline(sel, now, first=None, size=None):
    """One walk of the selection's runs in order of start: the production time
    (the time with at least one device run going; a run without an end, until
    now), and {bucket: [tests, passed]} of its tests by start, in buckets of
    `size` seconds from `first`. A million runs pass through this loop, so it
    merges the spans and counts a bucket's tests until the walk leaves it in one
    place. Times are whole milliseconds (integral floats, added exactly): the
    production time is an exact sum, as the line server's is, so that a figure on
    a rounding edge comes out the same in both reports."""
    cur = sel.query(_TIMELINE)
    buckets = {}
    now = round(now * 1000.0)
    if size:
        first, size = round(first * 1000.0), round(size * 1000.0)
    key, tests, passed = None, 0, 0
    total, begin, end = 0.0, None, None
    for lo, hi, device, test in cur:
        if test is not None and size:
            at = (lo - first) // size
            if at != key:
                if tests:
                    bucket = buckets.setdefault(int(key), [0, 0])
                    bucket[0] += tests
                    bucket[1] += passed
                key, tests, passed = at, 0, 0
            tests += 1
            passed += test
        if device:
            if hi is None:      # still going (or cut off without an end): until now
                hi = max(now, lo)
            if begin is None or lo > end:
                if begin is not None:
                    total += end - begin
                begin, end = lo, hi
            elif hi > end:
                end = hi
    if tests:
        bucket = buckets.setdefault(int(key), [0, 0])
        bucket[0] += tests
        bucket[1] += passed
    if begin is not None:
        total += end - begin
    return total / 1000.0, buckets


# Runs by kind, station, port and stored outcome, with those with a serial: one
# walk of the index of runs by outcome, in its order (no sort). The few rows
# stored 'running' are judged (still going, or cut off) by _RUNNING_COUNTS, apart.
_RUN_COUNTS = ("SELECT r.kind, r.station, {port}, r.outcome, count(*), count({serial}) FROM runs r "
               "WHERE {where} GROUP BY r.outcome, r.kind, r.station, {port}")
# The last end (or start, of a run without an end): a walk of the index of starts.
_LAST = "SELECT max(coalesce(r.ended, r.started)) FROM runs r WHERE {where}"
_RUNNING_COUNTS = ("SELECT r.kind, r.station, {port}, {outcome}, count(*), count({serial}) FROM runs r "
                   "WHERE {where} AND r.outcome = 'running' GROUP BY 1, 2, 3, 4")
# The first (ASC) or last (DESC) start of the selection's runs, or of its tests,
# found by a walk of the index of starts.
_EDGE = "SELECT r.started FROM runs r WHERE {where}%s ORDER BY r.started %s LIMIT 1"

# The runs of the units with more than one run, unit by unit (the serials found
# by a walk of the record's index of serials, which holds them in order).
_UNITS_RUN_AGAIN = ("SELECT r.kind, r.station, {port}, r.serial, {outcome} FROM runs r WHERE {where} AND r.serial IN "
                    "(SELECT r.serial FROM runs r INDEXED BY runs_serial WHERE {where} AND r.serial <> '' "
                    "GROUP BY r.serial HAVING count(*) > 1) ORDER BY r.serial, r.started, {uuid}")

def _add_units(into, figures):
    """Adds the unit figures `figures` (of other units) to `into`."""
    for key in ("units", "tested", "first_pass", "retested", "retest_passed", "retest_runs", "final"):
        into[key] += figures[key]
    for n, count in figures["passed_on_run"].items():
        into["passed_on_run"][n] = into["passed_on_run"].get(n, 0) + count


def _unit_figures_of(sel, counts):
    """{(kind,), (kind, station), (kind, station, port): unit figures}. A unit with
    one run is that run (counted from `counts`, the runs by outcome, of which
    those with a serial); the units run more than once, a few in a shift, are
    followed run by run through unit_figures, each on its own."""
    units = {}

    def of(key):
        if key not in units:
            units[key] = dict(_NO_UNITS, passed_on_run={})
        return units[key]
    again = {}      # (kind, station, port, outcome) -> runs of units run more than once
    if "serial" in sel.have:
        unit, mine = None, []
        rows = sel.query(_UNITS_RUN_AGAIN)
        for row in itertools.chain(rows, [(None, None, None, None, None)]):
            kind, station, port, serial, outcome = row
            if serial != unit or kind is None:
                groups = {}
                for r in mine:
                    for key in ((r["kind"],), (r["kind"], r["station"]), (r["kind"], r["station"], r["port"])):
                        groups.setdefault(key, []).append(r)
                for key, runs in groups.items():
                    _add_units(of(key), unit_figures(runs))
                unit, mine = serial, []
            if kind is not None:
                mine.append({"kind": kind, "station": station, "port": port, "serial": serial, "outcome": outcome})
                key = (kind, station, port, outcome)
                again[key] = again.get(key, 0) + 1
    for (kind, station, port, outcome), n in counts.items():
        once = n - again.get((kind, station, port, outcome), 0)
        if not once:
            continue
        for key in ((kind,), (kind, station), (kind, station, port)):
            u = of(key)
            u["units"] += once
            if outcome in (record.OK, record.FAILED):
                u["tested"] += once
            if outcome == record.OK:
                u["first_pass"] += once
                u["final"] += once
    for u in units.values():
        u["first_pass_yield"] = _share(u["first_pass"], u["tested"])
        u["final_yield"] = _share(u["final"], u["tested"])
    return units


_NO_UNITS = {"units": 0, "tested": 0, "first_pass": 0, "first_pass_yield": None, "retested": 0, "retest_passed": 0,
             "retest_runs": 0, "passed_on_run": {}, "final": 0, "final_yield": None}


def pareto_of(failures):
    """{(kind, step, text): count} as the Pareto rows: most frequent first, each with
    its share and the running share."""
    total = sum(failures.values())
    pareto, running = [], 0
    for (kind, step, text), count in sorted(failures.items(), key=lambda kv: (-kv[1], kv[0])):
        running += count
        pareto.append({"kind": kind, "step": step, "error": text, "count": count,
                       "share": round(100.0 * count / total, 2), "cumulative": round(100.0 * running / total, 2)})
    return pareto


def stops_of(stops):
    """{(kind, step): count} of interrupted runs as the report's rows, most first."""
    return [{"kind": kind, "step": step, "count": count}
            for (kind, step), count in sorted(stops.items(), key=lambda kv: (-kv[1], kv[0]))]


def buckets_for(lo, hi):
    """(first, size) of the yield-over-time buckets for tests started from `lo` to
    `hi` (Unix times): at most about 24 buckets of a round size."""
    size = _bucket_seconds(hi - lo)
    return int(lo // size) * size, size


def time_figures(out, busy, good, hi=None, first=None, size=None, got=None):
    """Production time and devices per hour from the busy seconds and the good
    devices; and the yield over time, from {bucket: (tests, passes)} in buckets of
    `size` seconds from `first` up to the last test's start `hi` (None: no test)."""
    out["production_hours"] = round(busy / 3600.0, 4)
    out["devices_per_hour"] = round(good / (busy / 3600.0), 1) if busy > 0 and good else None
    series = []
    if hi is not None:
        for i in range(int((hi - first) // size) + 1):
            lo = first + i * size
            n, passed = got.get(i, (0, 0))
            series.append({"from": record.utc_iso(lo), "to": record.utc_iso(lo + size), "runs": n, "ok": passed,
                           "yield": round(100.0 * passed / n, 2) if n else None})
    out["yield_over_time"] = series


def summarize(sel, now=None, filters=None):
    """The report's figures, as plain data (what --json prints), aggregated by SQLite."""
    now = time.time() if now is None else now
    out = {"filters": filters or {}, "kinds": {}}
    counts, without, with_serial = {}, {}, {}
    stations = set()
    rows = []
    for row in sel.query(_RUN_COUNTS):
        if row[3] != record.RUNNING:
            rows.append(row[:6])
    rows += list(sel.query(_RUNNING_COUNTS))
    for kind, station, port, outcome, n, serials in rows:
        serials = int(serials)
        with_serial[(kind, station, port, outcome)] = with_serial.get((kind, station, port, outcome), 0) + serials
        for key in ((kind,), (kind, station), (kind, station, port)):
            c = counts.setdefault(key, _counts())
            c[outcome] = c.get(outcome, 0) + n
            c["runs"] += n
            without[key] = without.get(key, 0) + n - serials
        stations.add(station)
    for c in counts.values():
        c["pass_rate"] = _share(c[record.OK], c[record.OK] + c[record.FAILED])
    runs = sum(c["runs"] for key, c in counts.items() if len(key) == 1)
    out["runs"] = runs
    first = sel.query(_EDGE % ("", "ASC")).fetchone()
    out["first"] = first[0] if first else None
    out["last"] = sel.query(_LAST).fetchone()[0]
    out["stations"] = sorted(stations)
    # "+": the outcome is tested in the walk of starts, not sought in the index of outcomes.
    tests = " AND +r.outcome IN ('ok', 'failed')"
    test_lo, test_hi = sel.query(_EDGE % (tests, "ASC")).fetchone(), sel.query(_EDGE % (tests, "DESC")).fetchone()

    units = _unit_figures_of(sel, with_serial)
    for kind in KINDS:
        figures = dict(counts.get((kind,)) or _counts())
        figures.update(units.get((kind,), _NO_UNITS))
        figures["passed_on_run"] = dict(figures["passed_on_run"])
        figures["without_serial"] = without.get((kind,), 0)
        out["kinds"][kind] = figures

    def table(names):
        def order(key):
            values = key[1:] + key[:1]     # station (port), then kind
            return tuple("" if v is None else u"%s" % v for v in values)
        rows = []
        for key in sorted((k for k in counts if len(k) == len(names)), key=order):
            row = dict(zip(("kind",) + names[:-1], key))
            row.update(counts[key])
            u = units.get(key, _NO_UNITS)
            row.update({"units": u["units"], "first_pass_yield": u["first_pass_yield"],
                        "final_yield": u["final_yield"]})
            rows.append(row)
        return rows
    out["by_station"] = table(("station", "kind"))
    out["by_port"] = table(("station", "port", "kind"))

    failures = {}
    for kind, step, text, count in sel.query(
            "SELECT r.kind, coalesce(r.failed_step, ''), coalesce(r.error, ''), count(*) FROM runs r "
            "WHERE {where} AND r.outcome = 'failed' GROUP BY 1, 2, 3"):
        failures[(kind, step or "", text or "")] = count
    out["failures"] = pareto_of(failures)
    stops = {}   # only a row stored running or interrupted can be interrupted now: those are sought
    for kind, step, count in sel.query(
            "SELECT kind, coalesce(failed_step, (SELECT step FROM steps WHERE run_id = id ORDER BY position DESC "
            "LIMIT 1), ''), count(*) FROM (SELECT r.id, r.kind, r.failed_step, {outcome} AS o FROM runs r "
            "WHERE {where} AND r.outcome IN ('running', 'interrupted')) WHERE o = 'interrupted' GROUP BY 1, 2"):
        stops[(kind, step or "")] = stops.get((kind, step or ""), 0) + count
    out["interrupted"] = stops_of(stops)
    out["steps"] = step_durations(sel)

    first = size = end = None
    if test_lo:
        end = record.parse_iso(test_hi[0])
        first, size = buckets_for(record.parse_iso(test_lo[0]), end)
    busy, got = _timeline(sel, now, first, size)
    time_figures(out, busy, counts.get(("device",), _counts())[record.OK], end, first, size, got)
    return out


def _ranks(count):
    """The ranks (0-based) of the median (the middle one, or the first of the
    middle two) and of the nearest-rank 95th percentile of `count` values."""
    return (count - 1) // 2, (95 * count + 99) // 100 - 1


def step_durations(sel):
    """Each (kind, step): its runs, median and 95th percentile, in the order the
    steps first appear. Over the whole record the index of durations is walked
    (no sort of the step rows); with filters, or on a record made before the
    index, the selected runs' steps are sorted."""
    has_index = sel.conn.execute("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?",
                                 (_INDEX,)).fetchone()[0]
    groups = []
    if has_index and not sel.params:
        keys = []
        kind = sel.conn.execute("SELECT kind FROM steps INDEXED BY %s WHERE kind IS NOT NULL ORDER BY kind "
                                "LIMIT 1" % _INDEX).fetchone()
        kind = kind and kind[0]
        while kind is not None:   # each (kind, step) of the index, one seek each
            step = sel.conn.execute("SELECT min(step) FROM steps INDEXED BY %s WHERE kind = ?" % _INDEX,
                                    (kind,)).fetchone()[0]
            while step is not None:
                keys.append((kind, step))
                step = sel.conn.execute("SELECT min(step) FROM steps INDEXED BY %s WHERE kind = ? AND step > ?"
                                        % _INDEX, (kind, step)).fetchone()[0]
            kind = sel.conn.execute("SELECT min(kind) FROM steps INDEXED BY %s WHERE kind > ?" % _INDEX,
                                    (kind,)).fetchone()[0]
        walk = ("SELECT seconds FROM steps INDEXED BY %s WHERE kind = ? AND step = ? ORDER BY seconds %%s "
                "LIMIT ? OFFSET ?" % _INDEX)
        # Where a step first appears orders the table: its first row is sought in
        # the record's first rows (where a step nearly always is), else found
        # with the count's walk.
        probe = ("SELECT rowid FROM steps NOT INDEXED WHERE rowid < (SELECT min(rowid) FROM steps) + %d "
                 "AND kind = ? AND step = ? ORDER BY rowid LIMIT 1" % _FIRST_ROWS)
        for kind, name in keys:
            first = sel.conn.execute(probe, (kind, name)).fetchone()
            if first is not None:
                count, first = sel.conn.execute("SELECT count(*) FROM steps INDEXED BY %s WHERE kind = ? AND step = ?"
                                                % _INDEX, (kind, name)).fetchone()[0], first[0]
            else:
                count, first = sel.conn.execute("SELECT count(*), min(rowid) FROM steps INDEXED BY %s WHERE kind = ? "
                                                "AND step = ?" % _INDEX, (kind, name)).fetchone()
            middle, p95 = _ranks(count)
            values = [v for (v,) in sel.conn.execute(walk % "", (kind, name, 2 - count % 2, middle))]
            median = sum(values) / float(len(values))
            # The 95th percentile is walked to from the top: a twentieth of the way.
            top = sel.conn.execute(walk % "DESC", (kind, name, 1, count - 1 - p95)).fetchone()[0]
            groups.append((first, kind, name, count, median, top))
    else:
        for kind, name, count, median, p95, first in sel.query(
                "SELECT kind, step, c, avg(seconds) FILTER (WHERE n IN ((c + 1) / 2, c / 2 + 1)), "
                "max(seconds) FILTER (WHERE n = (95 * c + 99) / 100), min(first) FROM "
                "(SELECT r.kind, s.step, s.seconds, s.rowid AS first, "
                "row_number() OVER (PARTITION BY r.kind, s.step ORDER BY s.seconds) AS n, "
                "count(*) OVER (PARTITION BY r.kind, s.step) AS c "
                "FROM steps s JOIN runs r ON r.id = s.run_id WHERE {where}) GROUP BY kind, step"):
            groups.append((first, kind, name, count, median, p95))
    groups.sort()
    return [{"kind": kind, "step": name, "count": count, "median": round(median, 4), "p95": round(p95, 4)}
            for _, kind, name, count, median, p95 in groups]


# --- the forms ---

def _pct(value):
    return "-" if value is None else "%.1f %%" % value


def _secs(value):
    return "-" if value is None else "%.3fs" % value


def _kind_lines(kind, k):
    extra = ", %d running" % k[record.RUNNING] if k[record.RUNNING] else ""
    lines = ["  %-7s %4d runs: %d ok, %d failed, %d stopped or cut off%s; pass rate of runs %s"
             % (kind + "s", k["runs"], k[record.OK], k[record.FAILED], k[record.INTERRUPTED], extra,
                _pct(k["pass_rate"]))]
    if k["units"]:
        retests = ""
        if k["retested"]:
            on = ", ".join("run %s: %d" % (n, c) for n, c in sorted(k["passed_on_run"].items(), key=lambda i: int(i[0])))
            retests = "; %d retested in %d runs, %d passed on a retest%s" % (
                k["retested"], k["retest_runs"], k["retest_passed"], " (%s)" % on if on else "")
        lines.append("          %4d units: first-pass yield %s (%d of %d)%s; final yield %s (%d of %d)"
                     % (k["units"], _pct(k["first_pass_yield"]), k["first_pass"], k["tested"], retests,
                        _pct(k["final_yield"]), k["final"], k["tested"]))
    if k["without_serial"]:
        lines.append("          %4d runs without a serial (counted as runs only, not as units)" % k["without_serial"])
    return lines


def _group_lines(title, rows, keys):
    lines = ["", title, "  %-24s %-6s %5s %5s %6s %5s %5s %10s %10s %10s"
             % (" / ".join(keys), "kind", "runs", "ok", "failed", "stop", "units", "pass rate", "first-pass",
                "final")]
    for row in rows:
        name = " / ".join("-" if row[k] is None else output.cut(row[k], 60) for k in keys)
        lines.append("  %-24s %-6s %5d %5d %6d %5d %5d %10s %10s %10s"
                     % (name, output.cut(row["kind"], 16), row["runs"], row[record.OK], row[record.FAILED],
                        row[record.INTERRUPTED], row["units"], _pct(row["pass_rate"]),
                        _pct(row["first_pass_yield"]), _pct(row["final_yield"])))
    return lines


def text_lines(summary, paths, unit=None, runs=None):
    """The text report's lines; every text from the record made harmless for a
    terminal, and long ones cut."""
    s = summary
    lines = ["station record%s %s" % ("s" if len(paths) > 1 else "", ", ".join(output.shown(p) for p in paths))]
    f = s["filters"]
    shown = ", ".join("%s %s" % (k, output.cut(f[k])) for k in ("since", "until", "package", "station", "unit")
                      if f.get(k))
    lines.append("runs: %d%s%s" % (s["runs"], " (%s)" % shown if shown else "",
                                   ", %s to %s" % (output.shown(s["first"]), output.shown(s["last"]))
                                   if s["runs"] else ""))
    for kind in KINDS:
        if s["kinds"][kind]["runs"]:
            lines += _kind_lines(kind, s["kinds"][kind])
    dph = s["devices_per_hour"]
    lines.append("devices per hour: %s (good devices per hour of production time, %.2f h)"
                 % ("-" if dph is None else "%.1f" % dph, s["production_hours"]))
    if unit is not None:
        lines.append("")
        lines.append("history of unit %s:" % output.cut(unit))
        for r in runs or []:
            lines.append("  %s  %-6s %-12s port %-6s %-11s %s" % (
                output.shown(r["started"]), output.cut(r["kind"], 16), output.cut(r["station"], 60),
                output.cut(r["port"] or "-", 60), r["outcome"],
                "" if r["outcome"] == record.OK else "%s: %s" % (output.cut(r["failed_step"] or "-", 60),
                                                                 output.cut(r["error"] or "-"))))
    lines.append("")
    if s["failures"]:
        lines.append("failures by step and text (most frequent first):")
        lines.append("  %5s %6s %6s  %-6s %-16s %s" % ("count", "share", "cum.", "kind", "step", "text"))
        for p in s["failures"]:
            lines.append("  %5d %5.1f%% %5.1f%%  %-6s %-16s %s"
                         % (p["count"], p["share"], p["cumulative"], output.cut(p["kind"], 16),
                            output.cut(p["step"] or "-", 60), output.cut(p["error"] or "-")))
    else:
        lines.append("failures: none")
    if s["interrupted"]:
        lines.append("stopped by the operator or cut off (not failures), by step:")
        for p in s["interrupted"]:
            lines.append("  %5d  %-6s %s" % (p["count"], output.cut(p["kind"], 16), output.cut(p["step"] or "-", 60)))
    if s["steps"]:
        lines.append("")
        lines.append("step durations:")
        lines.append("  %-6s %-22s %6s %10s %10s" % ("kind", "step", "runs", "median", "p95"))
        for st in s["steps"]:
            lines.append("  %-6s %-22s %6d %10s %10s" % (output.cut(st["kind"], 16), output.cut(st["step"], 60),
                                                        st["count"], _secs(st["median"]), _secs(st["p95"])))
    if s["runs"]:
        lines += _group_lines("by station:", s["by_station"], ("station",))
        lines += _group_lines("by port:", s["by_port"], ("station", "port"))
    return lines


def csv_cells(run):
    """A run's CSV cells (in CSV_COLUMNS' order) from its dict, as runs() and the
    line server give it."""
    row = dict(run)
    row["steps"] = ";".join("%s=%.4f" % (name, seconds) for name, seconds in run["steps"])
    return [row.get(c) for c in CSV_COLUMNS]


def write_csv(stream, rows):
    """The CSV table of `rows` (cells in CSV_COLUMNS' order), its header first;
    every text that a spreadsheet would take as a formula made inert."""
    writer = csv.writer(stream, lineterminator="\n")
    writer.writerow(CSV_COLUMNS)
    for row in rows:
        cells = output.csv_row(row)
        writer.writerow(cells if PY3 else [native(c) for c in cells])


def json_runs(runs):
    """Runs as --json lists them, from their dicts."""
    keep = [c for c in CSV_COLUMNS if c != "steps"]
    return [dict([(c, r.get(c)) for c in keep] + [("steps", [[n, s] for n, s in r["steps"]])]) for r in runs]


_RUN_LIST = "\x00run_list\x00"


def write_json(stream, summary, run_texts):
    """The summary with every run as "run_list", each run one line of JSON text
    as SQLite made it; written a run at a time."""
    summary = dict(summary, run_list=_RUN_LIST)
    text = json.dumps(summary, indent=2, sort_keys=True)
    head, _, tail = text.partition(json.dumps(_RUN_LIST))
    stream.write(head)
    first = True
    for run in run_texts:
        stream.write(("[\n    " if first else ",\n    ") + native(run))
        first = False
    stream.write("[]" if first else "\n  ]")
    stream.write(tail + "\n")


def _check_output(path, what):
    """Refuses an output path that cannot be written, before the record is read."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise UserError("folder %s not found" % folder, "give %s a path in an existing folder" % what)
    if os.path.exists(path) and not os.path.isfile(path):
        raise UserError("%s is not a regular file" % path, "give %s a file path" % what)
    output.check_writable_file(path, what)


def write_page(path, page):
    """The HTML page to `path`, whole or not at all."""
    try:
        output.replace_file(path, page.encode("utf-8"))
    except (IOError, OSError) as e:
        raise UserError("cannot write %s (%s)" % (path, e.strerror or e),
                        "give --html a writable path on a medium with room")


def record_paths(given):
    """The records --record names (files, or folders: every *.db in them), or the
    default one."""
    paths = []
    for path in given or [record.default_path()]:
        if os.path.isdir(path):
            found = sorted(os.path.join(path, n) for n in os.listdir(path)
                           if n.endswith(".db") and os.path.isfile(os.path.join(path, n)))
            if not found:
                raise UserError("there is no record (*.db) in the folder %s" % path,
                                "give --record a record file or a folder of them")
            paths += found
        else:
            paths.append(path)
    return paths


def run(args, con, out=None):
    out = out or sys.stdout
    if getattr(args, "line", None):
        if args.record:
            raise UserError("--line and --record each name what to report on", "give one of them")
        from .line import report as line_report
        return line_report.run(args, con, out)
    paths = record_paths(args.record)
    now = time.time()
    since, until, unit, filters = options_of(args, now)
    if len(paths) == 1:
        source = open_reader(paths[0])
        where = paths[0]
    else:
        source = Merged(paths, since, until, args.package, args.station, unit, now)
        since = until = None
        where = ", ".join(paths)
    try:
        if len(paths) == 1:
            sel = Selection(source.conn, since, until, args.package, args.station, unit, now)
        else:
            sel = Selection(source.conn, now=now)
        # CSV is the runs alone: no figures to count first.
        summary = None if args.csv and not args.html else summarize(sel, now, filters)
        if summary is not None:
            summary["record"] = where
            summary["records"] = paths
        history = list(sel.runs()) if unit is not None and not (args.json or args.csv) else None
        if args.html:
            from . import html_report
            write_page(args.html, html_report.page(summary, list(sel.runs(newest=PAGE_RUNS)), command_for_all(args)))
        print_to(out, lambda: _print(out, args, summary, sel, paths, unit, history))
    except sqlite3.DatabaseError as e:
        raise damaged(where, e)
    finally:
        source.close()
    return 0


def options_of(args, now):
    """(since, until, unit, filters) of report's options: --since and --until as
    Unix times, and the filters given, as the figures name them. Refuses --csv with
    --json, and an --html path that cannot be written."""
    since = parse_when(args.since, now, "--since") if args.since else None
    until = parse_when(args.until, now, "--until") if args.until else None
    if args.csv and args.json:
        raise UserError("--csv and --json both print to standard output", "give one of them")
    unit = getattr(args, "unit", None)
    if args.html:
        _check_output(args.html, "--html")
    filters = {"since": args.since, "until": args.until, "package": args.package, "station": args.station,
               "unit": unit}
    return since, until, unit, dict((k, v) for k, v in filters.items() if v)


def print_to(out, write):
    """Runs write(), which prints to `out`. When the reader goes away (report | head)
    the rest is not wanted: standard output points at nothing from then on, so the
    flush at exit stays quiet."""
    try:
        write()
    except (IOError, OSError) as e:
        if e.errno != errno.EPIPE:
            raise
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, out.fileno())
        os.close(null)


def command_for_all(args, source=()):
    """The command that lists every run of this report, as CSV (`source`: the
    words that name where the runs are, when not --record)."""
    words = ["fwtool", "report", "--csv"] + list(source)
    for path in args.record or []:
        words += ["--record", path]
    for option in ("since", "until", "package", "station", "unit"):
        if getattr(args, option, None):
            words += ["--" + option, getattr(args, option)]
    return " ".join(_shell_word(w) for w in words)


def _shell_word(word):
    if re.match(r"^[A-Za-z0-9_@%+=:,./-]+$", word):
        return word
    return "'%s'" % word.replace("'", "'\"'\"'")


def _print(out, args, summary, sel, paths, unit=None, history=None):
    if args.json:
        write_json(out, summary, sel.json_texts())
    elif args.csv:
        write_csv(out, sel.csv_rows())
    else:
        for line in text_lines(summary, paths, unit, history):
            out.write(native(line) + "\n")
        if args.html:
            out.write("\nHTML report written to %s\n" % output.shown(args.html))
    out.flush()
