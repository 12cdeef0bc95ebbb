"""fwtool serve: the line as a web page that updates itself. Every station and
port as it works (state, unit serial, step, bytes and speed, result with the
failed step and its text), stations that have gone silent, the shift's
first-pass yield by station against its target, the last hour's failure Pareto
and a unit's history.

It reads the line server (--line URL; see line/live.py) or, without one, the
station's own record. The page (fwtool/web/) is static: a script of ours reads
/api/... for the figures and /events, a stream of server-sent events, for the
tiles. One watcher thread waits for the data to change (the record's
data_version, or the line server's notifications) and makes one snapshot that
every open page is sent; a page that asks again after a restart gets the
snapshot at once, so EventSource's own reconnect is all a page needs.

The server is read-only: it answers GET and HEAD only, serves its own files by
name from a fixed list, sends every value as JSON that the page puts in as text,
and forbids the page every script, style or connection not its own.
"""
import errno
import json
import os
import socket
import sqlite3
import threading
import time

from . import record
from . import report
from .compat import http_server, query_of
from .errors import UserError

DEFAULT_ADDRESS = "127.0.0.1"
DEFAULT_PORT = 8180
DEFAULT_SHIFT = "8h"
POLL_SECONDS = 0.1      # how often the record's data_version is looked at
TICK_SECONDS = 2.0      # a snapshot at least this often: silence is a matter of time
FIGURES_SECONDS = 2.0   # the yield and Pareto are recomputed at most this often
PARETO_SECONDS = 3600.0
KEEPALIVE_SECONDS = 10.0   # a comment on a quiet stream, so nothing between closes it
RETRY_MS = 1000         # what a page waits before it reconnects

WEB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "web")
FILES = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/index.html": ("index.html", "text/html; charset=utf-8"),
    "/app.js": ("app.js", "text/javascript; charset=utf-8"),
    "/style.css": ("style.css", "text/css; charset=utf-8"),
    "/favicon.svg": ("favicon.svg", "image/svg+xml"),
}
# Nothing but our own files: no inline script or style, no frames, no forms sent.
HEADERS = (
    ("Content-Security-Policy", "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                                "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"),
    ("X-Content-Type-Options", "nosniff"),
    ("X-Frame-Options", "DENY"),
    ("Referrer-Policy", "no-referrer"),
    ("Cache-Control", "no-store"),
)

STATE_OF_OUTCOME = {record.RUNNING: "running", record.OK: "passed", record.FAILED: "failed",
                    record.INTERRUPTED: "stopped"}


def station_state(seen, ended, now, silent_after):
    """live, stopped (its process closed the record) or silent (no heartbeat for
    silent_after seconds), from its last heartbeat's Unix time."""
    if ended is not None:
        return "stopped"
    if seen is None or seen < now - silent_after:
        return "silent"
    return "live"


def port_tile(run, outcome):
    """What a port's tile shows of its latest run."""
    seconds = None
    if run["started"] and run["ended"]:
        seconds = max(0.0, record.parse_iso(run["ended"]) - record.parse_iso(run["started"]))
    written = run["bytes_written"]
    speed = written / seconds if written and seconds else None
    return {"station": run["station"], "port": run["port"] or "", "state": STATE_OF_OUTCOME.get(outcome, outcome),
            "serial": run["serial"] or "", "step": run["failed_step"] or "",
            "failed_step": run["failed_step"] or "" if outcome in (record.FAILED, record.INTERRUPTED) else "",
            "error": run["error"] or "" if outcome != record.OK else "",
            "bytes": written, "speed": round(speed, 1) if speed else None,
            "seconds": round(seconds, 3) if seconds is not None else None,
            "started": run["started"], "ended": run["ended"], "uuid": run["uuid"]}


def shift_yield(summary, target):
    """The shift's device first-pass yield by station, each against the target."""
    rows = []
    for row in summary["by_station"]:
        if row["kind"] != "device":
            continue
        fpy = row["first_pass_yield"]
        rows.append({"station": row["station"], "units": row["units"], "runs": row["runs"],
                     "first_pass_yield": fpy, "target": target,
                     "below_target": fpy is not None and target is not None and fpy < target})
    return rows


def pareto(summary):
    return [{"step": f["step"], "error": f["error"], "kind": f["kind"], "count": f["count"],
             "cumulative": f["cumulative"]} for f in summary["failures"]]


def unit_rows(runs):
    return [{"started": r["started"], "station": r["station"], "port": r["port"] or "", "kind": r["kind"],
             "state": STATE_OF_OUTCOME.get(r["outcome"], r["outcome"]), "failed_step": r["failed_step"] or "",
             "error": r["error"] or "" if r["outcome"] != record.OK else "", "seconds": r["seconds"]}
            for r in runs]


class LocalSource(object):
    """The station's own SQLite record, read-only."""

    def __init__(self, path, silent_after):
        self.path = path
        self.silent_after = silent_after
        self.here = socket.gethostname()
        self.where = "station record %s" % path
        self._conn = self._open()
        self._version = None

    def _open(self):
        try:
            return record.connect(self.path, create=False)
        except (record.RecordError, sqlite3.Error) as e:
            raise UserError("cannot read the station record %s (%s)" % (self.path, e),
                            "give the record the station writes with --record PATH")

    def wait(self, timeout):
        """Whether the record changed within `timeout` seconds (another process
        committed: its data_version moved)."""
        deadline = time.time() + timeout
        while True:
            version = self._conn.execute("PRAGMA data_version").fetchone()[0]
            if version != self._version:
                self._version = version
                return True
            left = deadline - time.time()
            if left <= 0:
                return False
            time.sleep(min(POLL_SECONDS, left))

    def tiles(self, now, since):
        conn = self._conn
        beats = report._heartbeats(conn)
        stations = {}
        for host, pid, name, seen, ended in conn.execute(
                "SELECT host, pid, station, seen, ended FROM stations ORDER BY seen"):
            stations[name] = (record.parse_iso(seen), record.parse_iso(ended) if ended else None)
        cur = conn.execute(
            "SELECT r.* FROM runs r JOIN (SELECT max(id) AS id FROM runs WHERE started >= ? "
            "GROUP BY station, port) latest ON latest.id = r.id", (record.utc_iso(since),))
        names = [d[0] for d in cur.description]
        ports = []
        for row in cur.fetchall():
            run = dict(zip(names, row))
            run["host"] = run["host"] or run["station"]
            outcome = run["outcome"]
            if outcome == record.RUNNING and not report.still_running(run, self.here, beats, now):
                outcome = record.INTERRUPTED
            ports.append(port_tile(run, outcome))
            stations.setdefault(run["station"], (None, None))
        return {"stations": [{"station": name, "seen": record.utc_iso(seen) if seen else None,
                              "state": station_state(seen, ended, now, self.silent_after)}
                             for name, (seen, ended) in sorted(stations.items())],
                "ports": sorted(ports, key=lambda p: (p["station"], p["port"]))}

    def figures(self, now, since, target):
        runs = report.read_runs([self.path], since=min(since, now - PARETO_SECONDS), now=now)
        shift = report.summarize([r for r in runs if r["start_time"] >= since], now)
        hour = report.summarize([r for r in runs if r["start_time"] >= now - PARETO_SECONDS], now)
        return {"yield": shift_yield(shift, target), "pareto": pareto(hour)}

    def unit(self, serial):
        return unit_rows(report.read_runs([self.path], serial=serial))

    def close(self):
        self._conn.close()


class Hub(object):
    """The latest snapshot, made by one watcher thread, and the pages waiting for
    the next one."""

    def __init__(self, source, shift, target, clock=time.time, warn=None):
        self.source = source
        self.shift = shift
        self.target = target
        self.clock = clock
        self._cond = threading.Condition()
        self._serial = 0
        self._tiles = None
        self._tiles_seen = None
        self._figures = None
        self._figures_at = 0.0
        self._stop = threading.Event()
        self._thread = None
        self.error = None
        self.warn = warn

    def since(self, now):
        return report.parse_when(self.shift, now, "--shift")

    def refresh(self, changed=True):
        now = self.clock()
        since = self.since(now)
        tiles = self.source.tiles(now, since)
        tiles["where"] = self.source.where
        tiles_text = json.dumps(tiles, sort_keys=True)
        figures = None
        if self._figures is None or (changed and now - self._figures_at >= FIGURES_SECONDS) \
                or now - self._figures_at >= 5 * FIGURES_SECONDS:
            figures = self.source.figures(now, since, self.target)
            figures["shift"] = self.shift
            figures["since"] = record.utc_iso(since)
        figures_text = json.dumps(figures, sort_keys=True) if figures is not None else None
        with self._cond:
            if figures is not None:
                self._figures_at = now
            if tiles_text == self._tiles_seen and figures_text in (None, self._figures):
                return
            self._serial += 1
            self._tiles_seen = tiles_text
            tiles["now"] = record.utc_iso(now)
            self._tiles = json.dumps(tiles, sort_keys=True)
            if figures_text is not None:
                self._figures = figures_text
            self._cond.notify_all()

    def start(self):
        self.refresh()
        self._thread = threading.Thread(target=self._watch, name="serve-watcher")
        self._thread.daemon = True
        self._thread.start()

    def _watch(self):
        while not self._stop.is_set():
            try:
                changed = self.source.wait(TICK_SECONDS)
                if self._stop.is_set():
                    break
                self.refresh(changed)
                if self.error is not None and self.warn:
                    self.warn("%s read again" % self.source.where)
                self.error = None
            except Exception as e:   # a source gone away for a moment: the pages keep the last snapshot
                error = str(e).strip() or type(e).__name__
                if error != self.error and self.warn:
                    self.warn("cannot read %s (%s): the page shows what it had, and is retried"
                              % (self.source.where, error))
                self.error = error
                self._stop.wait(TICK_SECONDS)

    def stop(self):
        self._stop.set()
        with self._cond:
            self._cond.notify_all()
        if self._thread is not None:
            self._thread.join(TICK_SECONDS + 5)

    def latest(self):
        with self._cond:
            return self._serial, self._tiles, self._figures

    def next_after(self, serial, timeout):
        """The first snapshot later than `serial` (or the same one after `timeout`)."""
        deadline = time.time() + timeout
        with self._cond:
            while self._serial == serial and not self._stop.is_set():
                left = deadline - time.time()
                if left <= 0:
                    break
                self._cond.wait(left)
            return self._serial, self._tiles, self._figures

    @property
    def stopped(self):
        return self._stop.is_set()


def handler_class(hub, static=WEB):
    _, Base = http_server()

    class Handler(Base):
        server_version = "fwtool"
        sys_version = ""
        protocol_version = "HTTP/1.1"

        def log_message(self, format, *args):   # noqa: A002 - the base class's name
            pass

        def _head(self, status, kind, length=None):
            self.send_response(status)
            self.send_header("Content-Type", kind)
            for name, value in HEADERS:
                self.send_header(name, value)
            if length is not None:
                self.send_header("Content-Length", str(length))
            self.end_headers()

        def _send(self, status, kind, body):
            self._head(status, kind, len(body))
            if self.command != "HEAD":
                self.wfile.write(body)

        def _json(self, value):
            self._send(200, "application/json; charset=utf-8", value.encode("utf-8"))

        def do_HEAD(self):   # noqa: N802 - the base class's name
            self.do_GET()

        def do_GET(self):   # noqa: N802
            path, query = query_of(self.path)
            try:
                if path in FILES:
                    name, kind = FILES[path]
                    with open(os.path.join(static, name), "rb") as f:
                        self._send(200, kind, f.read())
                elif path == "/events":
                    self._events()
                elif path == "/api/tiles":
                    self._json(hub.latest()[1])
                elif path == "/api/figures":
                    self._json(hub.latest()[2])
                elif path == "/api/unit":
                    serial = (query.get("serial") or [""])[0].strip()
                    rows = hub.source.unit(serial) if serial else []
                    self._json(json.dumps({"serial": serial, "runs": rows}, sort_keys=True))
                else:
                    self._send(404, "text/plain; charset=utf-8", b"not found\n")
            except (IOError, OSError) as e:
                if e.errno not in (errno.EPIPE, errno.ECONNRESET):
                    raise

        def _refuse(self):
            self.send_response(405)
            self.send_header("Allow", "GET, HEAD")
            self.send_header("Content-Length", "0")
            for name, value in HEADERS:
                self.send_header(name, value)
            self.end_headers()

        do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = _refuse   # noqa: N815 - read-only

        def _events(self):
            """Server-sent events: the tiles (and the figures when they change) at
            once, then after each change, with a comment every TICK_SECONDS so a
            proxy keeps the stream open."""
            self.close_connection = True
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream; charset=utf-8")
            for name, value in HEADERS:
                self.send_header(name, value)
            self.end_headers()
            if self.command == "HEAD":
                return
            serial, tiles, figures = hub.latest()
            self.wfile.write(("retry: %d\n\n" % RETRY_MS).encode("ascii"))
            sent, sent_figures = None, None
            while not hub.stopped:
                if serial != sent:
                    chunks = ["id: %d\nevent: tiles\ndata: %s\n\n" % (serial, tiles)]
                    if figures is not sent_figures:
                        chunks.append("event: figures\ndata: %s\n\n" % figures)
                        sent_figures = figures
                    self.wfile.write("".join(chunks).encode("utf-8"))
                    sent = serial
                else:
                    self.wfile.write(b": still here\n\n")
                self.wfile.flush()
                serial, tiles, figures = hub.next_after(serial, KEEPALIVE_SECONDS)
    return Handler


def make_server(hub, address, port):
    Server, _ = http_server()
    Server.daemon_threads = True
    Server.allow_reuse_address = True
    try:
        return Server((address, port), handler_class(hub))
    except (socket.error, OSError) as e:
        raise UserError("cannot listen on %s:%d (%s)" % (address, port, e.strerror or e),
                        "give another --web-port, or stop what listens there")


def source_of(args):
    silent_after = args.silent_after
    if args.line:
        from .line import live
        return live.LineSource(args.line, silent_after)
    return LocalSource(args.record or record.default_path(), silent_after)


def run(args, con, out):
    if args.yield_target is not None and not 0 <= args.yield_target <= 100:
        raise UserError("bad --yield-target %r" % args.yield_target, "give a percentage from 0 to 100")
    report.parse_when(args.shift, time.time(), "--shift")
    if args.line:
        from .line import refuse_password_on_command_line, require_python3
        require_python3("fwtool serve --line")
        refuse_password_on_command_line(args)
    source = source_of(args)
    def warn(text):
        out.write("fwtool serve: %s\n" % text)
        out.flush()
    hub = Hub(source, args.shift, args.yield_target, warn=warn)
    hub.start()
    server = make_server(hub, args.address, args.web_port)
    host, port = server.server_address[:2]
    out.write("fwtool serve: %s on http://%s:%d/ (Ctrl-C ends)\n" % (source.where, host, port))
    out.flush()
    try:
        server.serve_forever(poll_interval=0.25)
    except KeyboardInterrupt:
        pass
    finally:
        hub.stop()
        server.server_close()
        source.close()
    return 0
