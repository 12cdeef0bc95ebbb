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


def start_serve(*args):
    p = clitest.start("serve", "--web-port", "0", *args)
    line = p.stdout.readline().decode("utf-8", "replace")
    m = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
    if not m:
        p.kill()
        raise AssertionError("fwtool serve did not start: %r %r" % (line, p.stderr.read()))
    return p, int(m.group(1))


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
    """/events read as a page reads it: (event, data) pairs as they come."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), 10)
        self.sock.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
        self.buffer = b""
        self.headers = self._until(b"\r\n\r\n")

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
        return fields

    def until(self, what, timeout):
        """The first tiles event for which what(tiles) is true; (tiles, seconds)."""
        began = time.time()
        while True:
            left = timeout - (time.time() - began)
            if left <= 0:
                raise AssertionError("not seen in %.1f s" % timeout)
            try:
                fields = self.next(left)
            except socket.timeout:
                raise AssertionError("not seen in %.1f s" % timeout)
            if fields.get("event") == "tiles":
                tiles = json.loads(fields["data"])
                if what(tiles):
                    return tiles, time.time() - began

    def close(self):
        self.sock.close()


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
