"""fwtool serve without a browser: what it answers over HTTP (read-only, its own
files only, the safety headers on every answer), the event stream a page
reconnects to, and the line server's side, whose notifications bring a
forwarded run to the stream within a second."""
import json
import os
import re
import signal
import socket
import time
import unittest

import clitest
import enginetest
import pgserver

from fwtool import record, serve
from fwtool.compat import PY3

LIVE = 1.0


start_serve = clitest.start_serve


def stop(p):
    if p.poll() is None:
        p.send_signal(signal.SIGINT)
        p.wait()
    p.stdout.close()
    p.stderr.close()


def ask(port, method, path):
    """(status, {header: value}, body) of one request."""
    s = socket.create_connection(("127.0.0.1", port), 10)
    try:
        s.sendall(("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % (method, path)).encode("ascii"))
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = dict((k.strip().lower(), v.strip()) for k, v in (l.split(":", 1) for l in lines[1:]))
    return int(lines[0].split()[1]), headers, body


class EventStream(object):
    """/events read as a page reads it: (event, data) pairs as they come, and the
    tiles as the page puts them together (the whole, then each change)."""

    def __init__(self, port, last_event_id=None, tiles=None):
        self.sock = socket.create_connection(("127.0.0.1", port), 10)
        resume = "Last-Event-ID: %s\r\n" % last_event_id if last_event_id else ""
        self.sock.sendall(("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n%s\r\n"
                           % resume).encode("ascii"))
        self.buffer = b""
        self.headers = self._until(b"\r\n\r\n")
        self.tiles = tiles
        self.last_id = last_event_id

    def _until(self, end, timeout=10):
        deadline = time.time() + timeout
        while end not in self.buffer:
            self.sock.settimeout(max(0.01, deadline - time.time()))
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("the stream ended")
            self.buffer += chunk
        part, self.buffer = self.buffer.split(end, 1)
        return part.decode("utf-8")

    def next(self, timeout=10):
        fields = {}
        for line in self._until(b"\n\n", timeout).split("\n"):
            if line.startswith(":"):
                continue
            name, _, value = line.partition(": ")
            fields[name] = value
        if "id" in fields:
            self.last_id = fields["id"]
        if fields.get("event") == "tiles":
            self.tiles = json.loads(fields["data"])
        elif fields.get("event") == "changes":
            self.tiles = apply_changes(self.tiles, json.loads(fields["data"]))
        return fields

    def until(self, what, timeout):
        """The tiles as they stand after the first event for which what(tiles)
        is true; (tiles, seconds)."""
        began = time.time()
        while True:
            left = timeout - (time.time() - began)
            if left <= 0:
                raise AssertionError("not seen in %.1f s" % timeout)
            try:
                fields = self.next(left)
            except socket.timeout:
                raise AssertionError("not seen in %.1f s" % timeout)
            if fields.get("event") in ("tiles", "changes") and what(self.tiles):
                return self.tiles, time.time() - began

    def close(self):
        self.sock.close()


def apply_changes(tiles, changes):
    """The tiles a page has after a changes event, put together as app.js does."""
    if tiles is None:
        raise AssertionError("changes came before the whole of the tiles")
    ports = dict(((p["station"], p["port"]), p) for p in tiles["ports"])
    stations = dict((s["station"], s) for s in tiles["stations"])
    ports.update(((p["station"], p["port"]), p) for p in changes["ports"])
    stations.update((s["station"], s) for s in changes["stations"])
    for station, port in changes["ports_gone"]:
        ports.pop((station, port), None)
    for station in changes["stations_gone"]:
        stations.pop(station, None)
        ports = dict((k, p) for k, p in ports.items() if k[0] != station)
    return {"where": changes["where"], "now": changes["now"],
            "stations": [stations[k] for k in sorted(stations)], "ports": [ports[k] for k in sorted(ports)]}


def port_of(tiles, station, port):
    found = [p for p in tiles["ports"] if p["station"] == station and p["port"] == port]
    return found[0] if found else None


class StationState(unittest.TestCase):
    def test_live_silent_and_stopped(self):
        now = 1000.0
        for seen, ended, state in ((999.0, None, "live"), (971.0, None, "live"), (969.0, None, "silent"),
                                   (None, None, "silent"), (999.0, 999.5, "stopped")):
            self.assertEqual(serve.station_state(seen, ended, now, 30.0), state, (seen, ended))


class ServesReadOnly(clitest.CliCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = enginetest.temporary_directory()
        cls.dir = cls.tmp.__enter__()
        cls.record = os.path.join(cls.dir, "r.db")
        rec = record.Record(cls.record, lambda text: None, station="st-1")
        run = rec.start("device", enginetest.SAMPLE_PACKAGE, None, port="A1", serial="U1")
        rec.finish(run, False, failed_step="hwsc", error="HWSC_FAILED", bytes_written=4096)
        rec.close()
        cls.serve, cls.port = start_serve("--record", cls.record)

    @classmethod
    def tearDownClass(cls):
        stop(cls.serve)
        cls.tmp.__exit__(None, None, None)

    def test_every_answer_carries_the_safety_headers(self):
        for method, path, status in (("GET", "/", 200), ("GET", "/app.js", 200), ("HEAD", "/style.css", 200),
                                     ("GET", "/api/tiles", 200), ("GET", "/api/unit?serial=U1", 200),
                                     ("GET", "/../serve.py", 404), ("GET", "/web/app.js", 404),
                                     ("GET", "/%2e%2e/serve.py", 404),
                                     ("POST", "/", 405), ("PUT", "/api/tiles", 405), ("DELETE", "/", 405)):
            got, headers, body = ask(self.port, method, path)
            self.assertEqual(got, status, (method, path))
            self.assertIn("script-src 'self'", headers.get("content-security-policy", ""), (method, path))
            self.assertNotIn("unsafe-inline", headers["content-security-policy"])
            self.assertEqual(headers.get("x-content-type-options"), "nosniff", (method, path))
            if status == 405:
                self.assertEqual(headers.get("allow"), "GET, HEAD")

    def test_the_page_has_no_inline_script_or_style(self):
        _, _, page = ask(self.port, "GET", "/")
        page = page.decode("utf-8")
        self.assertEqual(re.findall(r"<script(?![^>]*\bsrc=)[^>]*>", page), [])
        self.assertEqual(re.findall(r"<style|\sstyle=|\son[a-z]+=", page), [])

    def test_a_stream_starts_with_its_retry_and_the_tiles(self):
        stream = EventStream(self.port)
        try:
            self.assertIn("text/event-stream", stream.headers)
            self.assertEqual(stream.next(), {"retry": str(serve.RETRY_MS)})
            tiles, _ = stream.until(lambda t: port_of(t, "st-1", "A1"), 5)
        finally:
            stream.close()
        tile = port_of(tiles, "st-1", "A1")
        self.assertEqual((tile["state"], tile["serial"], tile["failed_step"], tile["error"], tile["bytes"]),
                         ("failed", "U1", "hwsc", "HWSC_FAILED", 4096))
        self.assertEqual([s["station"] for s in tiles["stations"]], ["st-1"])
        self.assertEqual(tiles["stations"][0]["state"], "stopped")


class FakeSource(object):
    """Tiles as a test sets them."""
    where = "a test's line"

    def __init__(self):
        self.stations, self.ports = [], []

    def tiles(self, now, since):
        return {"stations": [{"station": n, "state": st, "seen": None} for n, st in self.stations],
                "ports": [{"station": n, "port": p, "state": st, "serial": u} for n, p, st, u in self.ports]}

    def figures(self, now, since, target):
        return {"yield": [], "pareto": []}


# The line's tiles after each change: stations (name, state), ports (station, port, state, serial).
CHANGES = [
    ([("a", "live")], [("a", "1", "running", "U1"), ("a", "2", "passed", "U2")]),
    ([("a", "live")], [("a", "1", "passed", "U1"), ("a", "2", "passed", "U2")]),
    ([("a", "live"), ("b", "live")], [("a", "1", "passed", "U1"), ("a", "2", "passed", "U2"),
                                      ("b", "1", "running", "U3")]),
    ([("a", "silent"), ("b", "live")], [("a", "1", "passed", "U1"), ("b", "1", "failed", "U3")]),
    ([("a", "silent")], [("a", "1", "running", "U4")]),
]


class HubSendsWhatChanged(unittest.TestCase):
    def hub(self, log_length=serve.LOG_CHANGES):
        self.source = FakeSource()
        clock = iter(range(10 ** 6, 10 ** 7)).__next__ if PY3 else iter(range(10 ** 6, 10 ** 7)).next
        return serve.Hub(self.source, "8h", None, clock=lambda: float(clock()), log_length=log_length)

    def run_line(self, hub):
        """Each change of CHANGES made, and once more with nothing changed;
        answers [(serial, the whole of the tiles, the event from the change
        before)] after each."""
        seen = []
        for stations, ports in CHANGES + CHANGES[-1:]:
            self.source.stations, self.source.ports = stations, ports
            before = seen[-1][0] if seen else None
            hub.refresh()
            serial = hub.next_after(None, None, 0)[0]
            event = self.event_from(hub, before) if seen and serial != before else None
            seen.append((serial, json.loads(hub.tiles_text()), event))
        return seen

    def event_from(self, hub, serial):
        _, event, _ = hub.next_after(serial, hub.figures_text(), 0)
        return event[0], json.loads(event[1])

    def test_a_page_from_any_change_before_ends_on_the_whole(self):
        for log_length in (serve.LOG_CHANGES, 2):
            hub = self.hub(log_length)
            seen = self.run_line(hub)
            self.assertEqual(seen[-1][0], seen[-2][0], "nothing changed: no new event")
            serial, whole, _ = seen[-1]
            self.assertEqual(self.event_from(hub, None), ("tiles", whole))
            for base, tiles, _ in seen[:-2]:
                name, data = self.event_from(hub, base)
                if name == "changes":
                    data = apply_changes(tiles, data)
                self.assertEqual(data, whole, (log_length, base))
                self.assertEqual(name, "changes" if serial - base <= log_length else "tiles", (log_length, base))

    def test_changes_carry_only_the_tiles_that_changed(self):
        hub = self.hub()
        seen = self.run_line(hub)
        expected = [  # (stations, ports, stations gone, ports gone) from each change to the next
            ([], [("a", "1")], [], []),
            (["b"], [("b", "1")], [], []),
            (["a"], [("b", "1")], [], [["a", "2"]]),
            ([], [("a", "1")], ["b"], [["b", "1"]]),
        ]
        for (base, _, _), (_, _, (name, data)), (stations, ports, stations_gone, ports_gone) in \
                zip(seen, seen[1:], expected):
            self.assertEqual(name, "changes")
            self.assertEqual(([s["station"] for s in data["stations"]], [(p["station"], p["port"]) for p in data["ports"]],
                              data["stations_gone"], data["ports_gone"]),
                             (stations, ports, stations_gone, ports_gone), base)
        # From three changes back, the three in one: b's port came and went.
        _, data = self.event_from(hub, seen[1][0])
        self.assertEqual(([s["station"] for s in data["stations"]], [(p["station"], p["port"]) for p in data["ports"]],
                          data["stations_gone"], data["ports_gone"]),
                         (["a"], [("a", "1")], ["b"], [["a", "2"], ["b", "1"]]))

    def test_an_event_id_is_this_hubs_only(self):
        hub, other = self.hub(), self.hub()
        self.assertNotEqual(hub.epoch, other.epoch)
        self.assertEqual(hub.serial_of(hub.event_id(3)), 3)
        for foreign in (other.event_id(3), None, "", "3", hub.epoch + "-", hub.epoch + "-x", hub.epoch + "--1"):
            self.assertIsNone(hub.serial_of(foreign), foreign)


class ResumesAfterReconnect(clitest.CliCase):
    """A page that reconnects with its last event's id: only what changed since,
    or the whole when the id is not this server's."""

    def test_last_event_id(self):
        with enginetest.temporary_directory() as folder:
            path = os.path.join(folder, "r.db")
            rec = record.Record(path, lambda text: None, station="st-1")
            p = None
            try:
                rec.finish(rec.start("device", enginetest.SAMPLE_PACKAGE, None, port="A1", serial="U1"), True)
                p, port = start_serve("--record", path)
                stream = EventStream(port)
                stream.until(lambda t: port_of(t, "st-1", "A1"), 5)
                last = stream.last_id
                stream.close()
                rec.finish(rec.start("device", enginetest.SAMPLE_PACKAGE, None, port="A2", serial="U2"), False,
                           failed_step="hwsc", error="HWSC_FAILED")
                stream = EventStream(port, last, stream.tiles)
                try:
                    fields = stream.next()
                    while fields.get("event") not in ("tiles", "changes"):
                        fields = stream.next()
                    self.assertEqual(fields["event"], "changes")
                    changes = json.loads(fields["data"])
                    self.assertEqual([(t["station"], t["port"], t["state"]) for t in changes["ports"]],
                                     [("st-1", "A2", "failed")])
                    _, _, whole = ask(port, "GET", "/api/tiles")
                    whole = json.loads(whole.decode("utf-8"))
                    self.assertEqual((stream.tiles["stations"], stream.tiles["ports"]),
                                     (whole["stations"], whole["ports"]))
                finally:
                    stream.close()
                for foreign in ("0-%s" % last.split("-")[1], "nonsense"):
                    stream = EventStream(port, foreign)
                    try:
                        fields = stream.next()
                        while fields.get("event") not in ("tiles", "changes"):
                            fields = stream.next()
                        self.assertEqual(fields["event"], "tiles", foreign)
                        self.assertEqual([t["port"] for t in json.loads(fields["data"])["ports"]], ["A1", "A2"])
                    finally:
                        stream.close()
            finally:
                if p is not None:
                    stop(p)
                rec.close()


@unittest.skipIf(not PY3, "the line needs Python 3")
class LineServe(pgserver.ServerTest, clitest.CliCase):
    def test_a_forwarded_run_reaches_the_stream_within_a_second(self):
        from fwtool.line import forward
        url = self.server.new_database("serve_live")
        self.assertOk(clitest.run("line", "init", url))
        tmp = enginetest.temporary_directory()
        folder = tmp.__enter__()
        path = os.path.join(folder, "st.db")
        rec = record.Record(path, lambda text: None, station="line-1")
        f = forward.Forwarder(path, url)
        serve_p = None
        stream = None
        try:
            first = rec.start("device", enginetest.SAMPLE_PACKAGE, None, port="P1", serial="S1")
            f.sync()
            serve_p, port = start_serve("--line", url, "--silent-after", "30")
            stream = EventStream(port)
            tiles, _ = stream.until(lambda t: port_of(t, "line-1", "P1"), 10)
            self.assertEqual(port_of(tiles, "line-1", "P1")["state"], "running")
            self.assertEqual(tiles["stations"], [{"station": "line-1", "state": "live",
                                                  "seen": tiles["stations"][0]["seen"]}])
            rec.finish(first, False, failed_step="wfile", error="WFILE_FAILED", bytes_written=2048)
            for n in range(2, 5):   # quick changes after it: the stream ends on the last
                rec.finish(rec.start("device", enginetest.SAMPLE_PACKAGE, None, port="P1", serial="S%d" % n),
                           n != 4, failed_step="hwsc" if n == 4 else None)
            f.sync()
            tiles, lag = stream.until(lambda t: (port_of(t, "line-1", "P1") or {}).get("serial") == "S4", 5)
            self.assertLess(lag, LIVE)
            tile = port_of(tiles, "line-1", "P1")
            self.assertEqual((tile["state"], tile["failed_step"]), ("failed", "hwsc"))
            # Each of several changes apart, not only the one a periodic refresh may catch.
            for n in range(5, 10):
                time.sleep(0.3 * (n % 3))
                rec.finish(rec.start("device", enginetest.SAMPLE_PACKAGE, None, port="P2", serial="S%d" % n), True)
                f.sync()
                _, lag = stream.until(lambda t: (port_of(t, "line-1", "P2") or {}).get("serial") == "S%d" % n, 5)
                self.assertLess(lag, LIVE, "S%d" % n)
            _, _, body = ask(port, "GET", "/api/unit?serial=S1")
            runs = json.loads(body.decode("utf-8"))["runs"]
            self.assertEqual([(r["station"], r["port"], r["state"], r["failed_step"]) for r in runs],
                             [("line-1", "P1", "failed", "wfile")])
            rec.close()
            f.sync()
            tiles, lag = stream.until(lambda t: t["stations"][0]["state"] == "stopped", 5)
            self.assertLess(lag, LIVE)
        finally:
            if stream is not None:
                stream.close()
            if serve_p is not None:
                stop(serve_p)
            f.close()
            rec.close()
            tmp.__exit__(None, None, None)

    def test_the_line_needs_its_schema(self):
        url = self.server.new_database("serve_bare")
        r = clitest.run("serve", "--line", url, "--web-port", "0")
        self.assertUserError(r, "no line schema", "fwtool line init")


if __name__ == "__main__":
    unittest.main()
