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
later state.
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
               "failed_code", "error", "bytes_written", "seconds", "steps", "fwtool_version", "uuid", "host", "port",
               "serial")
KINDS = ("device", "card")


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


def _columns(conn, table):
    return set(row[1] for row in conn.execute("PRAGMA table_info(%s)" % table))


def _heartbeats(conn):
    """(host, pid) -> (started, seen, ended) of the record's heartbeat rows."""
    if "seen" not in _columns(conn, "stations"):
        return {}
    return dict(((host, pid), (started, seen, ended))
                for host, pid, started, seen, ended in conn.execute(
                    "SELECT host, pid, started, seen, ended FROM stations"))


def still_running(run, here, beats, now):
    """Whether a row left 'running' is still under way: on this host, while its
    process lives; on another, while its process's heartbeat is recent, not ended,
    and from the process that started the run (not a later one with its pid)."""
    if run["host"] == here:
        return _alive(run["pid"])
    beat = beats.get((run["host"], run["pid"]))
    if beat is None:
        return False
    started, seen, ended = beat
    return (ended is None and started <= run["started"]
            and record.parse_iso(seen) >= now - record.SILENT_AFTER)


def load_runs(conn, since=None, until=None, package=None, station=None, serial=None, now=None, here=None):
    """The runs of the record in the range and filters, oldest first, each a dict
    with its steps [(name, seconds)], its UUID, host, port and serial (None where
    the record predates them) and its outcome as it stands now."""
    now = time.time() if now is None else now
    here = socket.gethostname() if here is None else here
    columns = _columns(conn, "runs")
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
    if serial is not None:
        if "serial" not in columns:
            return []
        where.append("serial = ?")
        params.append(serial)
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
    beats = _heartbeats(conn)
    for r in runs:
        r["steps"] = steps.get(r["id"], [])
        if not r.get("uuid"):
            r["uuid"] = record.earlier_uuid(r["station"], r["pid"], r["started"], r["id"])
        r["host"] = r.get("host") or r["station"]
        r.setdefault("port", None)
        r.setdefault("serial", None)
        r["recorded_outcome"] = r["outcome"]
        if r["outcome"] == record.RUNNING and not still_running(r, here, beats, now):
            r["outcome"] = record.INTERRUPTED
        if r["outcome"] == record.INTERRUPTED and not r["failed_step"] and r["steps"]:
            r["failed_step"] = r["steps"][-1][0]
        if r["outcome"] == record.INTERRUPTED and not r["error"]:
            r["error"] = "interrupted"
        start = record.parse_iso(r["started"])
        r["start_time"] = start
        r["end_time"] = record.parse_iso(r["ended"]) if r["ended"] else None
        r["seconds"] = round(r["end_time"] - start, 3) if r["ended"] else None
    return runs


def merge_runs(lists):
    """The runs of several records as one list, oldest first: a run (by UUID) found
    in more than one counts once, in its latest state: a finished row over a
    running one, then the later end."""
    best = {}
    for runs in lists:
        for r in runs:
            rank = (r["recorded_outcome"] != record.RUNNING, r["ended"] or "", len(r["steps"]))
            held = best.get(r["uuid"])
            if held is None or rank > held[0]:
                best[r["uuid"]] = (rank, r)
    return sorted((r for _, r in best.values()), key=lambda r: (r["started"], r["uuid"]))


def _bucket_seconds(span):
    for size in (60, 300, 900, 3600, 4 * 3600, 86400, 7 * 86400):
        if span / size <= 24:
            return size
    return 30 * 86400


def _share(part, whole):
    return round(100.0 * part / whole, 2) if whole else None


def unit_figures(runs):
    """The unit figures of one kind's runs (oldest first): units, first-pass and
    final yield, and the units that failed first followed through their retests."""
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


def run_counts(runs):
    """Runs by outcome, and the pass rate of the runs that ended passed or failed."""
    counts = dict((o, sum(1 for r in runs if r["outcome"] == o))
                  for o in (record.OK, record.FAILED, record.INTERRUPTED, record.RUNNING))
    counts["runs"] = len(runs)
    counts["pass_rate"] = _share(counts[record.OK], counts[record.OK] + counts[record.FAILED])
    return counts


def busy_seconds(runs, now):
    """The time with at least one of the runs going (a running one: until now)."""
    spans = sorted((r["start_time"], r["end_time"] if r["end_time"] is not None else max(now, r["start_time"]))
                   for r in runs)
    total, begin, end = 0.0, None, None
    for lo, hi in spans:
        if begin is None or lo > end:
            if begin is not None:
                total += end - begin
            begin, end = lo, hi
        else:
            end = max(end, hi)
    if begin is not None:
        total += end - begin
    return total


def _table_of(runs, key_of, names):
    groups, order = {}, []
    for r in runs:
        key = key_of(r)
        if key not in groups:
            order.append(key)
            groups[key] = []
        groups[key].append(r)
    rows = []
    for key in sorted(order, key=lambda k: tuple("" if v is None else u"%s" % v for v in k)):
        mine = groups[key]
        row = dict(zip(names, key))
        row.update(run_counts(mine))
        units = unit_figures(mine)
        row.update({"units": units["units"], "first_pass_yield": units["first_pass_yield"],
                    "final_yield": units["final_yield"]})
        rows.append(row)
    return rows


def summarize(runs, now=None, filters=None):
    """The report's figures, as plain data (what --json prints)."""
    now = now if now is not None else time.time()
    out = {"filters": filters or {}, "runs": len(runs), "kinds": {}}
    for kind in KINDS:
        mine = [r for r in runs if r["kind"] == kind]
        figures = run_counts(mine)
        figures.update(unit_figures(mine))
        out["kinds"][kind] = figures
    out["first"] = runs[0]["started"] if runs else None
    out["last"] = max(r["ended"] or r["started"] for r in runs) if runs else None
    out["stations"] = sorted(set(r["station"] for r in runs))

    tests = [r for r in runs if r["outcome"] in (record.OK, record.FAILED)]
    failures = {}
    for r in tests:
        if r["outcome"] == record.FAILED:
            key = (r["kind"], r["failed_step"] or "", r["error"] or "")
            failures[key] = failures.get(key, 0) + 1
    total = sum(failures.values())
    pareto, running = [], 0
    for (kind, step, text), count in sorted(failures.items(), key=lambda kv: (-kv[1], kv[0])):
        running += count
        pareto.append({"kind": kind, "step": step, "error": text, "count": count,
                       "share": round(100.0 * count / total, 2), "cumulative": round(100.0 * running / total, 2)})
    out["failures"] = pareto
    stops = {}
    for r in runs:
        if r["outcome"] == record.INTERRUPTED:
            key = (r["kind"], r["failed_step"] or "")
            stops[key] = stops.get(key, 0) + 1
    out["interrupted"] = [{"kind": kind, "step": step, "count": count}
                          for (kind, step), count in sorted(stops.items(), key=lambda kv: (-kv[1], kv[0]))]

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

    devices = [r for r in runs if r["kind"] == "device"]
    busy = busy_seconds(devices, now)
    out["production_hours"] = round(busy / 3600.0, 4)
    good = sum(1 for r in devices if r["outcome"] == record.OK)
    out["devices_per_hour"] = round(good / (busy / 3600.0), 1) if busy > 0 and good else None

    out["by_station"] = _table_of(runs, lambda r: (r["station"], r["kind"]), ("station", "kind"))
    out["by_port"] = _table_of(runs, lambda r: (r["station"], r["port"], r["kind"]), ("station", "port", "kind"))

    series = []
    if tests:
        begin = min(r["start_time"] for r in tests)
        end = max(r["start_time"] for r in tests)
        size = _bucket_seconds(end - begin)
        first = int(begin // size) * size
        count = int((end - first) // size) + 1
        for i in range(count):
            lo, hi = first + i * size, first + (i + 1) * size
            mine = [r for r in tests if lo <= r["start_time"] < hi]
            passed = sum(1 for r in mine if r["outcome"] == record.OK)
            series.append({"from": record.utc_iso(lo), "to": record.utc_iso(hi), "runs": len(mine), "ok": passed,
                           "yield": round(100.0 * passed / len(mine), 2) if mine else None})
    out["yield_over_time"] = series
    return out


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
        name = " / ".join("-" if row[k] is None else u"%s" % row[k] for k in keys)
        lines.append("  %-24s %-6s %5d %5d %6d %5d %5d %10s %10s %10s"
                     % (name, row["kind"], row["runs"], row[record.OK], row[record.FAILED],
                        row[record.INTERRUPTED], row["units"], _pct(row["pass_rate"]),
                        _pct(row["first_pass_yield"]), _pct(row["final_yield"])))
    return lines


def text_lines(summary, paths, unit=None, runs=None):
    s = summary
    lines = ["station record%s %s" % ("s" if len(paths) > 1 else "", ", ".join(paths))]
    f = s["filters"]
    shown = ", ".join("%s %s" % (k, f[k]) for k in ("since", "until", "package", "station", "unit") if f.get(k))
    lines.append("runs: %d%s%s" % (s["runs"], " (%s)" % shown if shown else "",
                                   ", %s to %s" % (s["first"], s["last"]) if s["runs"] else ""))
    for kind in KINDS:
        if s["kinds"][kind]["runs"]:
            lines += _kind_lines(kind, s["kinds"][kind])
    dph = s["devices_per_hour"]
    lines.append("devices per hour: %s (good devices per hour of production time, %.2f h)"
                 % ("-" if dph is None else "%.1f" % dph, s["production_hours"]))
    if unit is not None:
        lines.append("")
        lines.append("history of unit %s:" % unit)
        for r in runs or []:
            lines.append("  %s  %-6s %-12s port %-6s %-11s %s" % (
                r["started"], r["kind"], r["station"], r["port"] or "-", r["outcome"],
                "" if r["outcome"] == record.OK else "%s: %s" % (r["failed_step"] or "-", r["error"] or "-")))
    lines.append("")
    if s["failures"]:
        lines.append("failures by step and text (most frequent first):")
        lines.append("  %5s %6s %6s  %-6s %-16s %s" % ("count", "share", "cum.", "kind", "step", "text"))
        for p in s["failures"]:
            lines.append("  %5d %5.1f%% %5.1f%%  %-6s %-16s %s" % (p["count"], p["share"], p["cumulative"],
                                                                  p["kind"], p["step"] or "-", p["error"] or "-"))
    else:
        lines.append("failures: none")
    if s["interrupted"]:
        lines.append("stopped by the operator or cut off (not failures), by step:")
        for p in s["interrupted"]:
            lines.append("  %5d  %-6s %s" % (p["count"], p["kind"], p["step"] or "-"))
    if s["steps"]:
        lines.append("")
        lines.append("step durations:")
        lines.append("  %-6s %-22s %6s %10s %10s" % ("kind", "step", "runs", "median", "p95"))
        for st in s["steps"]:
            lines.append("  %-6s %-22s %6d %10s %10s" % (st["kind"], st["step"], st["count"], _secs(st["median"]),
                                                        _secs(st["p95"])))
    if s["runs"]:
        lines += _group_lines("by station:", s["by_station"], ("station",))
        lines += _group_lines("by port:", s["by_port"], ("station", "port"))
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


def read_runs(paths, since=None, until=None, package=None, station=None, serial=None, now=None):
    """The runs of every record, merged by run UUID."""
    lists = []
    for path in paths:
        try:
            conn = record.connect(path, create=False)
        except record.RecordError as e:
            raise UserError("cannot read the station record: %s" % e,
                            "give the record produce and card wrote with --record PATH")
        except Exception as e:
            raise UserError("cannot read the station record %s (%s)" % (path, e),
                            "give the record produce and card wrote with --record PATH")
        try:
            lists.append(load_runs(conn, since, until, package, station, serial, now=now))
        finally:
            conn.close()
    return merge_runs(lists)


def run(args, con, out=None):
    out = out or sys.stdout
    if getattr(args, "line", None):
        if args.record:
            raise UserError("--line and --record each name what to report on", "give one of them")
        from .line import report as line_report
        return line_report.run(args, con, out)
    paths = record_paths(args.record)
    now = time.time()
    since = parse_when(args.since, now, "--since") if args.since else None
    until = parse_when(args.until, now, "--until") if args.until else None
    if args.csv and args.json:
        raise UserError("--csv and --json both print to standard output", "give one of them")
    unit = getattr(args, "unit", None)
    html_stream = _output(args.html, "--html") if args.html else None
    try:
        runs = read_runs(paths, since, until, args.package, args.station, unit, now)
        filters = {"since": args.since, "until": args.until, "package": args.package, "station": args.station,
                   "unit": unit}
        summary = summarize(runs, now, dict((k, v) for k, v in filters.items() if v))
        summary["record"] = paths[0] if len(paths) == 1 else ", ".join(paths)
        summary["records"] = paths
        if html_stream is not None:
            from . import html_report
            html_stream.write(html_report.page(summary, runs))
        try:
            _print(out, args, summary, runs, paths, unit)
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


def _print(out, args, summary, runs, paths, unit=None):
    if args.json:
        summary["run_list"] = json_runs(runs)
        out.write(json.dumps(summary, indent=2, sort_keys=True) + "\n")
    elif args.csv:
        write_csv(out, runs)
    else:
        for line in text_lines(summary, paths, unit, runs):
            out.write(native(line) + "\n")
        if args.html:
            out.write("\nHTML report written to %s\n" % args.html)
    out.flush()
