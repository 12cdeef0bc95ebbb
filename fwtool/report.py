"""fwtool report: what the station record says about a time range, a package or a
station. Runs, first-pass yield, failures by step and text (most frequent first),
each step's median and 95th-percentile duration, devices per hour; as text, JSON,
CSV (one row per run) or one self-contained HTML page (fwtool/html_report.py).

First-pass yield is the share of finished runs that succeeded: every run counts
as a device's (or card's) first pass, since a device identifier names a port of
the bench, not a unit, and cannot tell a retried unit from a new one.

A record grows to millions of runs, so the figures are aggregated by SQLite and
the runs (CSV, JSON) are streamed a few hundred at a time: the report's memory
does not grow with the record. The step percentiles walk the record's index of
step durations; a record made before that index (and not written since) is
sorted instead, which gives the same figures, only slower.

The record is opened read-only and left as it is. An empty file is an empty
record; a record on read-only media (whose WAL index cannot be made) is read as
immutable.
"""
import csv
import datetime
import errno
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
               "failed_code", "error", "bytes_written", "seconds", "steps", "fwtool_version")
# Runs the HTML page lists (the latest); the rest are named with the command that gives them.
PAGE_RUNS = 200
# Runs fetched, and their steps looked up, at a time.
CHUNK = 500
# SQLite's page cache for the report (KiB): enough for the walks, far below the memory bound.
CACHE_KIB = 32 * 1024
_INDEX = "steps_by_duration"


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


def _empty_record():
    conn = sqlite3.connect(":memory:")
    for statements in record.MIGRATIONS:
        for statement in statements:
            conn.execute(statement)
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

class Selection(object):
    """The runs in the range and filters: their WHERE clause over `runs` (aliased
    r), the outcome each has now, and what their rows are read with."""

    def __init__(self, conn, since=None, until=None, package=None, station=None):
        self.conn = conn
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
        if package:
            if re.match(r"^[0-9a-fA-F]{8,64}$", package):
                where.append("(r.package_sha256 LIKE ? OR r.package_path = ?)")
                params += [package.lower() + "%", os.path.abspath(package)]
            else:
                where.append("(r.package_path = ? OR r.package_path LIKE ? ESCAPE '\\')")
                like = package.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")
                params += [os.path.abspath(package), "%/" + like]
        self.where = " AND ".join(where) or "1"
        self.params = params
        # A row still 'running' is interrupted unless its process lives on here.
        here = socket.gethostname()
        alive = sorted(int(pid) for (pid,) in conn.execute(
            "SELECT DISTINCT pid FROM runs WHERE outcome = ? AND station = ?", (record.RUNNING, here))
            if pid is not None and _alive(int(pid)))
        live = "r.station = %s AND r.pid IN (%s)" % (_quote(here), ", ".join(str(p) for p in alive)) if alive \
            else "0"
        self.live = "(%s)" % live
        self.outcome = "(CASE WHEN r.outcome = '%s' AND NOT (%s) THEN '%s' ELSE r.outcome END)" % (
            record.RUNNING, live, record.INTERRUPTED)

    def query(self, sql, extra=()):
        """Runs `sql` with {where}, {outcome} and {live} filled in."""
        return self.conn.execute(sql.format(where=self.where, outcome=self.outcome, live=self.live),
                                 list(self.params) + list(extra))

    def runs(self, newest=None):
        """The runs, oldest first, each a dict with its steps [(name, seconds)], its
        outcome as it stands now and its length in seconds; `newest` N: only the
        last N. A generator: the rows are read a chunk at a time."""
        sql = "SELECT r.*, {outcome} AS outcome_now FROM runs r WHERE {where} ORDER BY r.started, r.id"
        if newest is not None:
            sql = ("SELECT * FROM (SELECT r.*, {outcome} AS outcome_now FROM runs r WHERE {where} "
                   "ORDER BY r.started DESC, r.id DESC LIMIT %d) ORDER BY started, id" % int(newest))
        cur = self.query(sql)
        names = [d[0] for d in cur.description]
        while True:
            rows = cur.fetchmany(CHUNK)
            if not rows:
                return
            runs = [dict(zip(names, row)) for row in rows]
            steps = {}
            marks = ", ".join("?" * len(runs))
            for run_id, step, seconds in self.conn.execute(
                    "SELECT run_id, step, seconds FROM steps WHERE run_id IN (%s) ORDER BY run_id, position" % marks,
                    [r["id"] for r in runs]):
                steps.setdefault(run_id, []).append((step, seconds))
            for r in runs:
                r["outcome"] = r.pop("outcome_now")
                r["steps"] = steps.get(r["id"], [])
                if r["outcome"] == record.INTERRUPTED and not r["failed_step"] and r["steps"]:
                    r["failed_step"] = r["steps"][-1][0]
                if r["outcome"] == record.INTERRUPTED and not r["error"]:
                    r["error"] = "interrupted"
                start = record.parse_iso(r["started"])
                r["start_time"] = start
                r["seconds"] = round(record.parse_iso(r["ended"]) - start, 3) if r["ended"] else None
                yield r


    def _columns(self):
        """The SQL of each CSV column (over runs r), as the run stands now."""
        have = set(row[1] for row in self.conn.execute("PRAGMA table_info(runs)"))
        interrupted = "{outcome} = '%s'" % record.INTERRUPTED
        sql = dict((c, "r.%s" % c if c in have else "NULL") for c in CSV_COLUMNS)
        sql.update({
            "outcome": "{outcome}",
            "failed_step": "coalesce(r.failed_step, CASE WHEN %s THEN (SELECT step FROM steps WHERE run_id = r.id "
                           "ORDER BY position DESC LIMIT 1) END)" % interrupted,
            "error": "coalesce(r.error, CASE WHEN %s THEN 'interrupted' END)" % interrupted,
            "seconds": "round((julianday(r.ended) - julianday(r.started)) * 86400.0, 3)",
            "steps": "(SELECT group_concat(step || '=' || printf('%.4f', seconds), ';') FROM "
                     "(SELECT step, seconds FROM steps WHERE run_id = r.id ORDER BY position))",
        })
        return sql

    def csv_rows(self):
        """Each run's CSV cells, oldest first, straight from SQLite."""
        sql = self._columns()
        cur = self.query("SELECT %s FROM runs r WHERE {where} ORDER BY r.started, r.id"
                         % ", ".join(sql[c] for c in CSV_COLUMNS))
        while True:
            rows = cur.fetchmany(CHUNK)
            if not rows:
                return
            for row in rows:
                yield row

    def json_texts(self):
        """Each run as the text of one JSON object, oldest first, made by SQLite."""
        sql = self._columns()
        sql["steps"] = ("(SELECT json_group_array(json_array(step, seconds)) FROM "
                        "(SELECT step, seconds FROM steps WHERE run_id = r.id ORDER BY position))")
        pairs = ", ".join("'%s', %s" % (c, "json(%s)" % sql[c] if c == "steps" else sql[c]) for c in CSV_COLUMNS)
        cur = self.query("SELECT json_object(%s) FROM runs r WHERE {where} ORDER BY r.started, r.id" % pairs)
        while True:
            rows = cur.fetchmany(CHUNK)
            if not rows:
                return
            for (text,) in rows:
                yield text


def _quote(text):
    return "'%s'" % text.replace("'", "''")


def load_runs(conn, since=None, until=None, package=None, station=None):
    """Every run of the selection as a list (for a small record)."""
    return list(Selection(conn, since, until, package, station).runs())


# --- the figures ---

def _bucket_seconds(span):
    for size in (60, 300, 900, 3600, 4 * 3600, 86400, 7 * 86400):
        if span / size <= 24:
            return size
    return 30 * 86400


# Everything the figures take from the runs, in one pass over the rows: per
# bucket of start times (b), kind, stored outcome and whether the row is a run
# still going on here (live), the count, the first start and the last end.
_FIGURES = ("SELECT %s AS b, r.kind, r.outcome, (r.outcome = 'running' AND {live}) AS live, count(*), "
            "min(r.started), max(coalesce(r.ended, r.started)), max(r.ended) FROM runs r WHERE {where} "
            "GROUP BY 1, 2, 3, 4")


def _bucket_of(bounds, lo=0, hi=None):
    """SQL of the bucket (0 ...) that r.started falls in, `bounds` the starts of
    the buckets after the first: a few comparisons a row (a tree of CASE)."""
    hi = len(bounds) if hi is None else hi
    if lo == hi:
        return str(lo)
    mid = (lo + hi + 1) // 2
    return "(CASE WHEN r.started < %s THEN %s ELSE %s END)" % (_quote(bounds[mid - 1]), _bucket_of(bounds, lo, mid - 1),
                                                          _bucket_of(bounds, mid, hi))


def summarize(sel, now=None, filters=None):
    """The report's figures, as plain data (what --json prints), aggregated by SQLite."""
    out = {"filters": filters or {}, "kinds": {}}
    fill = {"where": sel.where, "live": sel.live, "outcome": sel.outcome}
    # The finished runs' first and last start set the buckets of yield over time.
    finished = "NOT (r.outcome = 'running' AND {live})".format(**fill)
    edge = "SELECT r.started FROM runs r WHERE {where} AND %s ORDER BY r.started %%s LIMIT 1" % finished
    first_row = sel.query(edge % "ASC").fetchone()
    first, size, count = 0, 60, 0
    if first_row:
        begin, end = record.parse_iso(first_row[0]), record.parse_iso(sel.query(edge % "DESC").fetchone()[0])
        size = _bucket_seconds(end - begin)
        first = int(begin // size) * size
        count = int((end - first) // size) + 1
    bounds = [record.utc_iso(first + i * size) for i in range(1, count)]
    kinds = dict((kind, dict.fromkeys((record.OK, record.FAILED, record.INTERRUPTED, record.RUNNING, "runs"), 0))
                 for kind in ("device", "card"))
    buckets = {}
    runs = ok = going = 0
    firsts, lasts, device_span = [], [], [None, None]
    for b, kind, outcome, live, n, started, last, ended in sel.query(_FIGURES % _bucket_of(bounds)):
        # A row left 'running' by a process that is gone was cut off.
        now_is = record.RUNNING if live else record.INTERRUPTED if outcome == record.RUNNING else outcome
        runs += n
        firsts.append(started)
        lasts.append(last)
        if now_is == record.RUNNING:
            going += n
        else:
            bucket = buckets.setdefault(b, [0, 0])
            bucket[0] += n
        if now_is == record.OK:
            ok += n
            bucket[1] += n
            if kind == "device":
                device_span = [min(x for x in (device_span[0], started) if x), max(x or "" for x in (device_span[1],
                                                                                                     ended))]
        if kind in kinds:
            kinds[kind]["runs"] += n
            if now_is in kinds[kind]:
                kinds[kind][now_is] += n
    for kind, counts in kinds.items():
        done = counts["runs"] - counts[record.RUNNING]
        counts["first_pass_yield"] = round(100.0 * counts[record.OK] / done, 2) if done else None
    out["kinds"] = kinds
    out["runs"] = runs
    out["first_pass_yield"] = round(100.0 * ok / (runs - going), 2) if runs - going else None
    out["first"] = min(firsts) if firsts else None
    out["last"] = max(lasts) if lasts else None
    out["devices_per_hour"] = None
    if kinds["device"][record.OK] and device_span[1]:
        hours = (record.parse_iso(device_span[1]) - record.parse_iso(device_span[0])) / 3600.0
        out["devices_per_hour"] = round(kinds["device"][record.OK] / hours, 1) if hours > 0 else None
    series = []
    for i in range(count):
        lo, hi = first + i * size, first + (i + 1) * size
        n, passed = buckets.get(i, (0, 0))
        series.append({"from": record.utc_iso(lo), "to": record.utc_iso(hi), "runs": n, "ok": passed,
                       "yield": round(100.0 * passed / n, 2) if n else None})
    out["yield_over_time"] = series

    failures = {}
    for kind, step, text, count in sel.query(
            "SELECT kind, coalesce(failed_step, CASE WHEN o = 'interrupted' THEN (SELECT step FROM steps "
            "WHERE run_id = id ORDER BY position DESC LIMIT 1) END, ''), "
            "coalesce(error, CASE WHEN o = 'interrupted' THEN 'interrupted' END, ''), count(*) FROM "
            "(SELECT r.id, r.kind, r.failed_step, r.error, {outcome} AS o FROM runs r WHERE {where}) "
            "WHERE o NOT IN ('ok', 'running') GROUP BY 1, 2, 3"):
        key = (kind, step or "", text or "")
        failures[key] = failures.get(key, 0) + count
    fail_total = sum(failures.values())
    pareto, running = [], 0
    for (kind, step, text), count in sorted(failures.items(), key=lambda kv: (-kv[1], kv[0])):
        running += count
        pareto.append({"kind": kind, "step": step, "error": text, "count": count,
                       "share": round(100.0 * count / fail_total, 2),
                       "cumulative": round(100.0 * running / fail_total, 2)})
    out["failures"] = pareto
    out["steps"] = step_durations(sel)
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
        walk = ("SELECT seconds FROM steps INDEXED BY %s WHERE kind = ? AND step = ? ORDER BY seconds "
                "LIMIT ? OFFSET ?" % _INDEX)
        for kind, name in keys:
            count, first = sel.conn.execute("SELECT count(*), min(rowid) FROM steps INDEXED BY %s WHERE kind = ? "
                                            "AND step = ?" % _INDEX, (kind, name)).fetchone()
            middle, p95 = _ranks(count)
            values = [v for (v,) in sel.conn.execute(walk, (kind, name, 2 - count % 2, middle))]
            median = sum(values) / float(len(values))
            top = sel.conn.execute(walk, (kind, name, 1, p95)).fetchone()[0]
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


def text_lines(summary, path):
    s = summary
    lines = ["station record %s" % output.shown(path)]
    f = s["filters"]
    shown = ", ".join("%s %s" % (k, output.cut(f[k])) for k in ("since", "until", "package", "station") if f.get(k))
    lines.append("runs: %d%s%s" % (s["runs"], " (%s)" % shown if shown else "",
                                   ", %s to %s" % (output.shown(s["first"]), output.shown(s["last"]))
                                   if s["runs"] else ""))
    for kind in ("device", "card"):
        k = s["kinds"][kind]
        if not k["runs"]:
            continue
        extra = ", %d running" % k[record.RUNNING] if k[record.RUNNING] else ""
        lines.append("  %-7s %4d runs: %d ok, %d failed, %d interrupted%s; first-pass yield %s"
                     % (kind + "s", k["runs"], k[record.OK], k[record.FAILED], k[record.INTERRUPTED], extra,
                        _pct(k["first_pass_yield"])))
    lines.append("first-pass yield: %s" % _pct(s["first_pass_yield"]))
    dph = s["devices_per_hour"]
    lines.append("devices per hour: %s" % ("-" if dph is None else "%.1f" % dph))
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
    if s["steps"]:
        lines.append("")
        lines.append("step durations:")
        lines.append("  %-6s %-22s %6s %10s %10s" % ("kind", "step", "runs", "median", "p95"))
        for st in s["steps"]:
            lines.append("  %-6s %-22s %6d %10s %10s" % (output.cut(st["kind"], 16), output.cut(st["step"], 60),
                                                        st["count"], _secs(st["median"]), _secs(st["p95"])))
    return lines


def write_csv(stream, rows):
    """The CSV table of `rows` (cells in CSV_COLUMNS' order), its header first;
    every text that a spreadsheet would take as a formula made inert."""
    writer = csv.writer(stream, lineterminator="\n")
    writer.writerow(CSV_COLUMNS)
    for row in rows:
        cells = output.csv_row(row)
        writer.writerow(cells if PY3 else [native(c) for c in cells])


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


def run(args, con, out=None):
    out = out or sys.stdout
    path = args.record or record.default_path()
    now = time.time()
    since = parse_when(args.since, now, "--since") if args.since else None
    until = parse_when(args.until, now, "--until") if args.until else None
    if args.csv and args.json:
        raise UserError("--csv and --json both print to standard output", "give one of them")
    if args.html:
        _check_output(args.html, "--html")
    reader = open_reader(path)
    try:
        sel = Selection(reader.conn, since, until, args.package, args.station)
        filters = {"since": args.since, "until": args.until, "package": args.package, "station": args.station}
        summary = summarize(sel, now, dict((k, v) for k, v in filters.items() if v))
        summary["record"] = path
        if args.html:
            from . import html_report
            page = html_report.page(summary, list(sel.runs(newest=PAGE_RUNS)), command_for_all(args))
            try:
                output.replace_file(args.html, page.encode("utf-8"))
            except (IOError, OSError) as e:
                raise UserError("cannot write %s (%s)" % (args.html, e.strerror or e),
                                "give --html a writable path on a medium with room")
        try:
            _print(out, args, summary, sel, path)
        except (IOError, OSError) as e:
            if e.errno != errno.EPIPE:
                raise
            # The reader went away (report | head): the rest is not wanted. Standard
            # output points at nothing from here, so the flush at exit stays quiet.
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, out.fileno())
            os.close(null)
    except sqlite3.DatabaseError as e:
        raise damaged(path, e)
    finally:
        reader.close()
    return 0


def command_for_all(args):
    """The command that lists every run of this report, as CSV."""
    words = ["fwtool", "report", "--csv"]
    if args.record:
        words += ["--record", args.record]
    for option in ("since", "until", "package", "station"):
        if getattr(args, option):
            words += ["--" + option, getattr(args, option)]
    return " ".join(_shell_word(w) for w in words)


def _shell_word(word):
    if re.match(r"^[A-Za-z0-9_@%+=:,./-]+$", word):
        return word
    return "'%s'" % word.replace("'", "'\"'\"'")


def _print(out, args, summary, sel, path):
    if args.json:
        write_json(out, summary, sel.json_texts())
    elif args.csv:
        write_csv(out, sel.csv_rows())
    else:
        for line in text_lines(summary, path):
            out.write(native(line) + "\n")
        if args.html:
            out.write("\nHTML report written to %s\n" % output.shown(args.html))
    out.flush()
