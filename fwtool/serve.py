"""fwtool serve: the line as a web page that updates itself. Every station and
port as it works (state, unit serial, step, bytes and speed, result with the
failed step and its text), stations that have gone silent, the shift's
first-pass yield by station against its target, the last hour's failure Pareto
and a unit's history.

It reads the line server (--line URL; see line/live.py) or, without one, the
station's own record. The page (fwtool/web/) is static: a script of ours reads
/api/... for the figures and /events, a stream of server-sent events, for the
tiles. One watcher thread waits for the data to change (the record's
data_version, or the line server's notifications) and reads the tiles; each
open page is sent the whole once, then only the tiles that changed (all the
changes since its last event in one, when it falls behind). A page that asks
again after a restart gets the whole at once, so EventSource's own reconnect is
all a page needs.

The server is read-only: it answers GET and HEAD only, serves its own files by
name from a fixed list, sends every value as JSON that the page puts in as text,
and forbids the page every script, style or connection not its own.
"""
import collections
import errno
import json
import os
import random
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
LOG_CHANGES = 600       # the changes kept for a page that reconnects (a minute or more)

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
        stations = {}
        for host, pid, name, seen, ended in conn.execute(
                "SELECT host, pid, station, seen, ended FROM stations ORDER BY seen"):
            stations[name] = (record.parse_iso(seen), record.parse_iso(ended) if ended else None)
        # Each port's latest run of the shift, with its outcome as it stands now (a
        # row left running whose process is gone reads as interrupted).
        sel = report.Selection(conn, since=since, now=now, here=self.here)
        cur = sel.query("SELECT r.*, {outcome} AS outcome_now FROM runs r WHERE r.id IN "
                        "(SELECT max(r.id) FROM runs r WHERE {where} GROUP BY r.station, r.port)")
        names = [d[0] for d in cur.description]
        ports = []
        for row in cur.fetchall():
            run = dict(zip(names, row))
            run["host"] = run["host"] or run["station"]
            ports.append(port_tile(run, run.pop("outcome_now")))
            stations.setdefault(run["station"], (None, None))
        return {"stations": [{"station": name, "seen": record.utc_iso(seen) if seen else None,
                              "state": station_state(seen, ended, now, self.silent_after)}
                             for name, (seen, ended) in sorted(stations.items())],
                "ports": sorted(ports, key=lambda p: (p["station"], p["port"]))}

    def figures(self, now, since, target):
        # The figures thread reads through a connection of its own.
        reader = report.open_reader(self.path)
        try:
            shift = report.summarize(report.Selection(reader.conn, since=since, now=now, here=self.here), now)
            hour = report.summarize(report.Selection(reader.conn, since=now - PARETO_SECONDS, now=now,
                                                     here=self.here), now)
        finally:
            reader.close()
        return {"yield": shift_yield(shift, target), "pareto": pareto(hour)}

    def unit(self, serial):
        reader = report.open_reader(self.path)
        try:
            return unit_rows(report.Selection(reader.conn, serial=serial, here=self.here).runs())
        finally:
            reader.close()

    def close(self):
        self._conn.close()


def port_key(tile):
    return tile["station"] + "\0" + tile["port"]


class Hub(object):
    """The line's current tiles, kept by one watcher thread, and the changes that
    made them, numbered, so each page is sent only what changed since the last it
    had. The figures are made by a thread of their own: a slow yield or Pareto
    query never holds up a port's change.

    An event's id is the hub's epoch and the number of its change: a page that
    reconnects with the id of its last event (EventSource's Last-Event-ID) is sent
    the changes since, or the whole when that id is of another process or too old."""

    def __init__(self, source, shift, target, clock=time.time, warn=None, log_length=LOG_CHANGES):
        self.source = source
        self.shift = shift
        self.target = target
        self.clock = clock
        self.epoch = "%x" % random.getrandbits(48)
        self._cond = threading.Condition()
        self._serial = 0
        self._where = source.where
        self._now = None
        self._ports = {}        # station NUL port -> its tile
        self._stations = {}     # name -> its state
        self._log = collections.deque(maxlen=log_length)   # (serial, port keys, station names) changed
        self._texts = {}        # (from serial, to serial) -> the event's JSON, for the current serial only
        self._figures = None
        self._figures_due = threading.Event()
        self._stop = threading.Event()
        self._threads = []
        self.error = None
        self.figures_error = None
        self.warn = warn

    def since(self, now):
        return report.parse_when(self.shift, now, "--shift")

    def refresh(self, changed=True):
        """Reads the tiles and records what differs from the last; a change also
        makes the figures due."""
        now = self.clock()
        tiles = self.source.tiles(now, self.since(now))
        ports = dict((port_key(p), p) for p in tiles["ports"])
        stations = dict((s["station"], s) for s in tiles["stations"])
        with self._cond:
            keys = set(k for k, p in ports.items() if self._ports.get(k) != p)
            keys.update(k for k in self._ports if k not in ports)
            names = set(k for k, s in stations.items() if self._stations.get(k) != s)
            names.update(k for k in self._stations if k not in stations)
            if self._serial and not keys and not names:
                return
            self._serial += 1
            self._ports, self._stations = ports, stations
            self._now = record.utc_iso(now)
            self._log.append((self._serial, keys, names))
            self._texts = {}
            self._cond.notify_all()
        if changed:
            self._figures_due.set()

    def refresh_figures(self):
        now = self.clock()
        since = self.since(now)
        figures = self.source.figures(now, since, self.target)
        figures["shift"] = self.shift
        figures["since"] = record.utc_iso(since)
        text = json.dumps(figures, sort_keys=True)
        with self._cond:
            if text != self._figures:
                self._figures = text
                self._cond.notify_all()

    def start(self):
        self.refresh()
        self.refresh_figures()
        self._figures_due.clear()
        for name, loop in (("serve-watcher", self._watch), ("serve-figures", self._watch_figures)):
            thread = threading.Thread(target=loop, name=name)
            thread.daemon = True
            thread.start()
            self._threads.append(thread)

    def _failed(self, what, e, previous):
        """The error text; warned of once while it lasts."""
        error = str(e).strip() or type(e).__name__
        if error != previous and self.warn:
            self.warn("cannot read %s%s (%s): the page shows what it had, and is retried"
                      % (what, self.source.where, error))
        return error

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
                self.error = self._failed("", e, self.error)
                self._stop.wait(TICK_SECONDS)

    def _watch_figures(self):
        """The figures after a change, at most every FIGURES_SECONDS, and at least
        every 5 * FIGURES_SECONDS (the last hour moves on by itself)."""
        while not self._stop.is_set():
            self._figures_due.wait(5 * FIGURES_SECONDS)
            if self._stop.is_set():
                break
            self._figures_due.clear()
            try:
                self.refresh_figures()
                self.figures_error = None
            except Exception as e:
                self.figures_error = self._failed("the figures of ", e, self.figures_error)
            self._stop.wait(FIGURES_SECONDS)

    def stop(self):
        self._stop.set()
        self._figures_due.set()
        with self._cond:
            self._cond.notify_all()
        for thread in self._threads:
            thread.join(TICK_SECONDS + 5)

    def event_id(self, serial):
        return "%s-%d" % (self.epoch, serial)

    def serial_of(self, event_id):
        """The change a page's last event id names, or None when it is not this
        hub's (another process's, or nothing)."""
        epoch, _, serial = (event_id or "").strip().partition("-")
        if epoch != self.epoch or not serial.isdigit():
            return None
        return int(serial)

    def _whole(self):
        return {"where": self._where, "now": self._now,
                "stations": [self._stations[k] for k in sorted(self._stations)],
                "ports": [self._ports[k] for k in sorted(self._ports)]}

    def _text(self, base):
        """(event name, JSON) that takes a page from change `base` (None: from
        nothing) to the current one. Called with the lock held."""
        cached = self._texts.get(base)
        if cached is not None:
            return cached
        first = self._log[0][0] if self._log else None
        if base is None or first is None or not first - 1 <= base < self._serial:
            event = ("tiles", json.dumps(self._whole(), sort_keys=True))
        else:
            keys, names = set(), set()
            for serial, k, n in self._log:
                if serial > base:
                    keys.update(k)
                    names.update(n)
            event = ("changes", json.dumps({
                "where": self._where, "now": self._now,
                "stations": [self._stations[k] for k in sorted(names) if k in self._stations],
                "stations_gone": sorted(k for k in names if k not in self._stations),
                "ports": [self._ports[k] for k in sorted(keys) if k in self._ports],
                "ports_gone": [k.split("\0", 1) for k in sorted(keys) if k not in self._ports]},
                sort_keys=True))
        self._texts[base] = event
        return event

    def tiles_text(self):
        with self._cond:
            return self._text(None)[1]

    def figures_text(self):
        with self._cond:
            return self._figures

    def next_after(self, serial, figures, timeout):
        """Waits up to `timeout` for a change later than `serial` or other figures
        than `figures`; answers (serial, event or None, figures). The event takes
        a page from `serial` (None: from nothing) to the new serial in one, however
        many changes came between."""
        deadline = time.time() + timeout
        with self._cond:
            while self._serial == serial and self._figures is figures and not self._stop.is_set():
                left = deadline - time.time()
                if left <= 0:
                    break
                self._cond.wait(left)
            event = self._text(serial) if self._serial != serial else None
            return self._serial, event, self._figures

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
                    self._json(hub.tiles_text())
                elif path == "/api/figures":
                    self._json(hub.figures_text())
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
            """Server-sent events: the whole of the tiles at once (or, to a page
            that reconnects with its last event's id, what changed since), then
            what changed, however many changes came while the last was sent; the
            figures when they change; a comment every KEEPALIVE_SECONDS so nothing
            between closes a quiet stream."""
            self.close_connection = True
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream; charset=utf-8")
            for name, value in HEADERS:
                self.send_header(name, value)
            self.end_headers()
            if self.command == "HEAD":
                return
            self.wfile.write(("retry: %d\n\n" % RETRY_MS).encode("ascii"))
            sent = hub.serial_of(self.headers.get("Last-Event-ID"))
            sent_figures = None
            serial, event, figures = hub.next_after(sent, sent_figures, 0)
            while not hub.stopped:
                chunks = []
                if event is not None:
                    chunks.append("id: %s\nevent: %s\ndata: %s\n\n" % (hub.event_id(serial), event[0], event[1]))
                    sent = serial
                if figures is not sent_figures:
                    chunks.append("event: figures\ndata: %s\n\n" % figures)
                    sent_figures = figures
                self.wfile.write("".join(chunks).encode("utf-8") if chunks else b": still here\n\n")
                self.wfile.flush()
                serial, event, figures = hub.next_after(sent, sent_figures, KEEPALIVE_SECONDS)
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
    return LocalSource(record.path_of(args), silent_after)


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
