"""fwtool report: what the station record says about a time range, a package or a
station. Runs, first-pass yield, failures by step and text (most frequent first),
each step's median and 95th-percentile duration, devices per hour; as text, JSON,
CSV (one row per run) or one self-contained HTML page (fwtool/html_report.py).

First-pass yield is the share of finished runs that succeeded: every run counts
as a device's (or card's) first pass, since a device identifier names a port of
the bench, not a unit, and cannot tell a retried unit from a new one.
"""
import csv
import datetime
import errno
import io
import json
import os
import re
import socket
import sys
import time

from . import record
from .compat import PY3, native
from .errors import UserError

_AGO = re.compile(r"^\s*(\d+(?:\.\d+)?)\s*([smhdw])\s*$", re.I)
_AGO_SECONDS = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 7 * 86400}
_DATE_FORMS = ("%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d")

CSV_COLUMNS = ("id", "kind", "started", "ended", "outcome", "station", "device", "device_id", "flash_type",
               "chip_id", "package_path", "package_size", "package_sha256", "app_type", "result", "failed_step",
               "failed_code", "error", "bytes_written", "seconds", "steps", "fwtool_version")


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


def percentile(values, share):
    """The median (share 0.5: the middle value, or the mean of the middle two) or
    the nearest-rank percentile of `values`; None when there are none."""
    ordered = sorted(values)
    if not ordered:
        return None
    if share == 0.5:
        mid = len(ordered) // 2
        return ordered[mid] if len(ordered) % 2 else (ordered[mid - 1] + ordered[mid]) / 2.0
    rank = max(1, int(-(-share * len(ordered) // 1)))   # ceil(share * n)
    return ordered[min(rank, len(ordered)) - 1]


def _alive(pid):
    try:
        os.kill(pid, 0)
    except OSError as e:
        return e.errno == errno.EPERM   # it exists, and is someone else's
    return True


def load_runs(conn, since=None, until=None, package=None, station=None):
    """The runs of the record in the range and filters, oldest first, each a dict
    with its steps [(name, seconds)] and its outcome as it stands now."""
    where, params = [], []
    if since is not None:
        where.append("started >= ?")
        params.append(record.utc_iso(since))
    if until is not None:
        where.append("started < ?")
        params.append(record.utc_iso(until))
    if station:
        where.append("station = ?")
        params.append(station)
    if package:
        if re.match(r"^[0-9a-fA-F]{8,64}$", package):
            where.append("(package_sha256 LIKE ? OR package_path = ?)")
            params += [package.lower() + "%", os.path.abspath(package)]
        else:
            where.append("(package_path = ? OR package_path LIKE ? ESCAPE '\\')")
            like = package.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")
            params += [os.path.abspath(package), "%/" + like]
    sql = "SELECT * FROM runs" + (" WHERE " + " AND ".join(where) if where else "") + " ORDER BY started, id"
    cur = conn.execute(sql, params)
    names = [d[0] for d in cur.description]
    runs = [dict(zip(names, row)) for row in cur.fetchall()]
    steps = {}
    if runs:
        for run_id, step, seconds in conn.execute(
                "SELECT run_id, step, seconds FROM steps WHERE run_id BETWEEN ? AND ? ORDER BY run_id, position",
                (min(r["id"] for r in runs), max(r["id"] for r in runs))):
            steps.setdefault(run_id, []).append((step, seconds))
    here = socket.gethostname()
    for r in runs:
        r["steps"] = steps.get(r["id"], [])
        if r["outcome"] == record.RUNNING and not (r["station"] == here and _alive(r["pid"])):
            r["outcome"] = record.INTERRUPTED
        if r["outcome"] == record.INTERRUPTED and not r["failed_step"] and r["steps"]:
            r["failed_step"] = r["steps"][-1][0]
        if r["outcome"] == record.INTERRUPTED and not r["error"]:
            r["error"] = "interrupted"
        start = record.parse_iso(r["started"])
        r["start_time"] = start
        r["seconds"] = round(record.parse_iso(r["ended"]) - start, 3) if r["ended"] else None
    return runs


def _bucket_seconds(span):
    for size in (60, 300, 900, 3600, 4 * 3600, 86400, 7 * 86400):
        if span / size <= 24:
            return size
    return 30 * 86400


def summarize(runs, now=None, filters=None):
    """The report's figures, as plain data (what --json prints)."""
    now = now if now is not None else time.time()
    out = {"filters": filters or {}, "runs": len(runs), "kinds": {}}
    for kind in ("device", "card"):
        mine = [r for r in runs if r["kind"] == kind]
        counts = dict((o, sum(1 for r in mine if r["outcome"] == o))
                      for o in (record.OK, record.FAILED, record.INTERRUPTED, record.RUNNING))
        finished = len(mine) - counts[record.RUNNING]
        counts["runs"] = len(mine)
        counts["first_pass_yield"] = round(100.0 * counts[record.OK] / finished, 2) if finished else None
        out["kinds"][kind] = counts
    finished = [r for r in runs if r["outcome"] != record.RUNNING]
    ok = sum(1 for r in finished if r["outcome"] == record.OK)
    out["first_pass_yield"] = round(100.0 * ok / len(finished), 2) if finished else None
    out["first"] = runs[0]["started"] if runs else None
    out["last"] = max(r["ended"] or r["started"] for r in runs) if runs else None

    failures = {}
    for r in finished:
        if r["outcome"] != record.OK:
            key = (r["kind"], r["failed_step"] or "", r["error"] or "")
            failures[key] = failures.get(key, 0) + 1
    total = sum(failures.values())
    pareto, running = [], 0
    for (kind, step, text), count in sorted(failures.items(), key=lambda kv: (-kv[1], kv[0])):
        running += count
        pareto.append({"kind": kind, "step": step, "error": text, "count": count,
                       "share": round(100.0 * count / total, 2), "cumulative": round(100.0 * running / total, 2)})
    out["failures"] = pareto

    order, durations = [], {}
    for r in runs:
        for name, seconds in r["steps"]:
            key = (r["kind"], name)
            if key not in durations:
                order.append(key)
                durations[key] = []
            durations[key].append(seconds)
    out["steps"] = [{"kind": kind, "step": name, "count": len(durations[(kind, name)]),
                     "median": round(percentile(durations[(kind, name)], 0.5), 4),
                     "p95": round(percentile(durations[(kind, name)], 0.95), 4)} for kind, name in order]

    devices = [r for r in runs if r["kind"] == "device" and r["outcome"] == record.OK]
    if devices:
        begin = min(r["start_time"] for r in devices)
        end = max(record.parse_iso(r["ended"]) for r in devices)
        hours = (end - begin) / 3600.0
        out["devices_per_hour"] = round(len(devices) / hours, 1) if hours > 0 else None
    else:
        out["devices_per_hour"] = None

    series = []
    if finished:
        begin = min(r["start_time"] for r in finished)
        end = max(r["start_time"] for r in finished)
        size = _bucket_seconds(end - begin)
        first = int(begin // size) * size
        count = int((end - first) // size) + 1
        for i in range(count):
            lo, hi = first + i * size, first + (i + 1) * size
            mine = [r for r in finished if lo <= r["start_time"] < hi]
            passed = sum(1 for r in mine if r["outcome"] == record.OK)
            series.append({"from": record.utc_iso(lo), "to": record.utc_iso(hi), "runs": len(mine), "ok": passed,
                           "yield": round(100.0 * passed / len(mine), 2) if mine else None})
    out["yield_over_time"] = series
    return out


def _pct(value):
    return "-" if value is None else "%.1f %%" % value


def _secs(value):
    return "-" if value is None else "%.3fs" % value


def text_lines(summary, path):
    s = summary
    lines = ["station record %s" % path]
    f = s["filters"]
    shown = ", ".join("%s %s" % (k, f[k]) for k in ("since", "until", "package", "station") if f.get(k))
    lines.append("runs: %d%s%s" % (s["runs"], " (%s)" % shown if shown else "",
                                   ", %s to %s" % (s["first"], s["last"]) if s["runs"] else ""))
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
            lines.append("  %5d %5.1f%% %5.1f%%  %-6s %-16s %s" % (p["count"], p["share"], p["cumulative"],
                                                                  p["kind"], p["step"] or "-", p["error"] or "-"))
    else:
        lines.append("failures: none")
    if s["steps"]:
        lines.append("")
        lines.append("step durations:")
        lines.append("  %-6s %-22s %6s %10s %10s" % ("kind", "step", "runs", "median", "p95"))
        for st in s["steps"]:
            lines.append("  %-6s %-22s %6d %10s %10s" % (st["kind"], st["step"], st["count"], _secs(st["median"]),
                                                        _secs(st["p95"])))
    return lines


def csv_rows(runs):
    yield list(CSV_COLUMNS)
    for r in runs:
        row = dict(r)
        row["steps"] = ";".join("%s=%.4f" % (name, seconds) for name, seconds in r["steps"])
        yield ["" if row.get(c) is None else row.get(c) for c in CSV_COLUMNS]


def write_csv(stream, runs):
    writer = csv.writer(stream, lineterminator="\n")
    for row in csv_rows(runs):
        writer.writerow(row if PY3 else [native(c) for c in row])


def json_runs(runs):
    keep = [c for c in CSV_COLUMNS if c != "steps"]
    return [dict([(c, r.get(c)) for c in keep] + [("steps", [[n, s] for n, s in r["steps"]])]) for r in runs]


def _output(path, what):
    """An open text stream for an output path ('-' standard output), checked first."""
    if path == "-":
        return None
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise UserError("folder %s not found" % folder, "give %s a path in an existing folder" % what)
    if os.path.exists(path) and not os.path.isfile(path):
        raise UserError("%s is not a regular file" % path, "give %s a file path" % what)
    try:
        return io.open(path, "w", encoding="utf-8")
    except (IOError, OSError) as e:
        raise UserError("cannot write %s (%s)" % (path, e.strerror), "give %s a writable path" % what)


def run(args, con, out=None):
    out = out or sys.stdout
    path = args.record or record.default_path()
    now = time.time()
    since = parse_when(args.since, now, "--since") if args.since else None
    until = parse_when(args.until, now, "--until") if args.until else None
    if args.csv and args.json:
        raise UserError("--csv and --json both print to standard output", "give one of them")
    html_stream = _output(args.html, "--html") if args.html else None
    try:
        try:
            conn = record.connect(path, create=False)
        except record.RecordError as e:
            raise UserError("cannot read the station record: %s" % e,
                            "give the record produce and card wrote with --record PATH")
        except Exception as e:
            raise UserError("cannot read the station record %s (%s)" % (path, e),
                            "give the record produce and card wrote with --record PATH")
        try:
            runs = load_runs(conn, since, until, args.package, args.station)
        finally:
            conn.close()
        filters = {"since": args.since, "until": args.until, "package": args.package, "station": args.station}
        summary = summarize(runs, now, dict((k, v) for k, v in filters.items() if v))
        summary["record"] = path
        if html_stream is not None:
            from . import html_report
            html_stream.write(html_report.page(summary, runs))
        try:
            _print(out, args, summary, runs, path)
        except (IOError, OSError) as e:
            if e.errno != errno.EPIPE:
                raise
            # The reader went away (report | head): the rest is not wanted. Standard
            # output points at nothing from here, so the flush at exit stays quiet.
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, out.fileno())
            os.close(null)
    finally:
        if html_stream is not None:
            html_stream.close()
    return 0


def _print(out, args, summary, runs, path):
    if args.json:
        summary["run_list"] = json_runs(runs)
        out.write(json.dumps(summary, indent=2, sort_keys=True) + "\n")
    elif args.csv:
        write_csv(out, runs)
    else:
        for line in text_lines(summary, path):
            out.write(native(line) + "\n")
        if args.html:
            out.write("\nHTML report written to %s\n" % args.html)
    out.flush()
