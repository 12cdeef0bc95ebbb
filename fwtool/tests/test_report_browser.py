"""fwtool report --html in a real browser: headless chromium (installed by
tools/bootstrap.sh) opens the page of a known record with nothing from the network,
shows its figures and charts without an error, and its screenshot is not blank.

The page is driven through the browser's DevTools protocol over a pipe
(--remote-debugging-pipe: JSON messages ended by a NUL byte, the browser reading
file descriptor 3 and writing 4), which the standard library can speak.
"""
import base64
import fcntl
import io
import json
import os
import select
import struct
import subprocess
import sys
import time
import unittest
import zlib

import clitest
import enginetest
import recordtest

from fwtool.compat import which

TIMEOUT = 60.0
WINDOW = (900, 1400)


def chromium():
    return which("chromium") or which("chromium-browser")


def browser_command(profile, *extra):
    """The browser, headless and quiet: nothing of its own fetched, a fresh profile;
    no sandbox only as root (as CI runs), where chromium refuses to start with one."""
    cmd = [chromium(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--user-data-dir=%s" % profile, "--window-size=%d,%d" % WINDOW]
    if os.geteuid() == 0:
        cmd.append("--no-sandbox")
    return cmd + list(extra)


def browser_environment():
    """The browser runs without the sanitizer runtime that a sanitizer build's test
    run preloads for our modules: no code of ours runs in it."""
    return dict((k, v) for k, v in os.environ.items() if k != "LD_PRELOAD")


class DevTools(object):
    """One browser driven through --remote-debugging-pipe."""

    def __init__(self, profile):
        to_browser = os.pipe()
        from_browser = os.pipe()
        # Above 4, so that placing them at 3 and 4 in the child cannot clobber them.
        high = [fcntl.fcntl(fd, fcntl.F_DUPFD, 10) for fd in (to_browser[0], from_browser[1])]

        def place():
            os.dup2(high[0], 3)
            os.dup2(high[1], 4)

        kwargs = {"pass_fds": (3, 4)} if sys.version_info[0] >= 3 else {"close_fds": False}
        with open(os.devnull, "r+b") as null:
            self.proc = subprocess.Popen(browser_command(profile, "--remote-debugging-pipe", "about:blank"),
                                         stdin=null, stdout=null, stderr=null, preexec_fn=place,
                                         env=browser_environment(), **kwargs)
        for fd in high + [to_browser[0], from_browser[1]]:
            os.close(fd)
        self.out, self.inp = to_browser[1], from_browser[0]
        self.buffer = b""
        self.events = []
        self.next_id = 0

    def _message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.time()
            if left <= 0 or not select.select([self.inp], [], [], left)[0]:
                raise AssertionError("the browser did not answer in %d s" % TIMEOUT)
            chunk = os.read(self.inp, 65536)
            if not chunk:
                raise AssertionError("the browser closed its pipe (exit %s)" % self.proc.poll())
            self.buffer += chunk
        raw, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(raw.decode("utf-8"))

    def call(self, method, session=None, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self.out, json.dumps(message).encode("utf-8") + b"\0")
        deadline = time.time() + TIMEOUT
        while True:
            answer = self._message(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise AssertionError("%s: %s" % (method, answer["error"]))
                return answer["result"]
            self.events.append(answer)

    def wait_for(self, method):
        deadline = time.time() + TIMEOUT
        while not any(e.get("method") == method for e in self.events):
            self.events.append(self._message(deadline))

    def close(self):
        try:
            self.call("Browser.close")
        except AssertionError:
            pass
        os.close(self.out)
        os.close(self.inp)
        try:
            self.proc.wait()
        except KeyboardInterrupt:
            self.proc.kill()
            raise


def png_pixels(data):
    """(width, height, rows of RGB(A) bytes) of an 8-bit RGB or RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        pos += 12 + length
    width, height, depth, colour = header[:4]
    assert depth == 8 and colour in (2, 6), "PNG of depth %d, colour type %d" % (depth, colour)
    bpp = 3 if colour == 2 else 4
    raw = bytearray(zlib.decompress(b"".join(idat)))
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        if kind == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 0xFF
        elif kind == 2:
            line = bytearray((a + b) & 0xFF for a, b in zip(line, prev))
        elif kind == 3:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b, c = prev[i], prev[i - bpp] if i >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else (b if pb <= pc else c))) & 0xFF
        rows.append(line)
        prev = line
    return width, height, bpp, rows


# What the page shows, read from its DOM: the figures, the failure rows in order,
# and each chart's drawn size and bars.
FIGURES = """JSON.stringify({
  runs: document.getElementById('runs').textContent,
  yield: document.getElementById('yield').textContent,
  perHour: document.getElementById('devices-per-hour').textContent,
  failures: Array.prototype.map.call(document.querySelectorAll('#failures tr[data-step]'),
                                     function (r) { return [r.dataset.step, r.cells[0].textContent]; }),
  charts: ['chart-yield', 'chart-pareto', 'chart-steps'].map(function (id) {
    var e = document.getElementById(id), box = e.getBoundingClientRect();
    return [id, Math.round(box.width), Math.round(box.height), e.querySelectorAll('rect, line').length];
  })
})"""


@unittest.skipUnless(sys.platform.startswith("linux"), "the browser test runs on Linux")
class ReportInBrowser(clitest.CliCase):
    @classmethod
    def setUpClass(cls):
        if chromium() is None:
            raise AssertionError("chromium is not installed: run tools/bootstrap.sh as root (it installs "
                                 "chromium and chromium-driver)")
        cls.tmp = enginetest.temporary_directory()
        cls.dir = cls.tmp.__enter__()
        db = os.path.join(cls.dir, "known.db")
        recordtest.make(db)
        cls.page = os.path.join(cls.dir, "report.html")
        r = clitest.run("report", "--record", db, "--html", cls.page)
        assert r.status == 0, r
        cls.url = "file://" + cls.page

    @classmethod
    def tearDownClass(cls):
        cls.tmp.__exit__(None, None, None)

    def test_page_loads_without_errors_and_shows_the_figures(self):
        tools = DevTools(os.path.join(self.dir, "profile-devtools"))
        try:
            target = tools.call("Target.createTarget", url="about:blank")["targetId"]
            session = tools.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
            for domain in ("Runtime", "Log", "Network", "Page"):
                tools.call(domain + ".enable", session)
            tools.call("Page.navigate", session, url=self.url)
            tools.wait_for("Page.loadEventFired")
            shown = json.loads(tools.call("Runtime.evaluate", session, expression=FIGURES,
                                          returnByValue=True)["result"]["value"])
        finally:
            tools.close()
        problems = [e for e in tools.events
                    if e.get("method") in ("Runtime.exceptionThrown", "Network.loadingFailed")
                    or (e.get("method") == "Log.entryAdded" and e["params"]["entry"]["level"] == "error")
                    or (e.get("method") == "Runtime.consoleAPICalled" and e["params"]["type"] == "error")]
        self.assertEqual(problems, [])
        requested = [e["params"]["request"]["url"] for e in tools.events
                     if e.get("method") == "Network.requestWillBeSent"]
        self.assertEqual(requested, [self.url])   # the page alone: nothing from the network or beside it
        self.assertEqual((shown["runs"], shown["yield"], shown["perHour"]),
                         (str(recordtest.RUNS), "%.1f %%" % recordtest.FIRST_PASS_YIELD,
                          "%.1f" % recordtest.DEVICES_PER_HOUR))
        self.assertEqual([tuple(f) for f in shown["failures"]],
                         [(step, str(count)) for kind, step, text, count, cum in recordtest.PARETO])
        for name, width, height, marks in shown["charts"]:
            self.assertTrue(width >= 300 and height >= 50 and marks >= 3, (name, width, height, marks))

    def test_screenshot_is_not_blank(self):
        shot = os.path.join(self.dir, "report.png")
        with open(os.devnull, "wb") as null:
            status = subprocess.call(browser_command(os.path.join(self.dir, "profile-shot"),
                                                     "--screenshot=%s" % shot, "--hide-scrollbars", self.url),
                                     stdout=null, stderr=null, env=browser_environment())
        self.assertEqual(status, 0)
        with open(shot, "rb") as f:
            width, height, bpp, rows = png_pixels(f.read())
        self.assertEqual((width, height), WINDOW)
        background = rows[-1][:3]
        colours, marked = set(), 0
        for line in rows[::4]:
            for x in range(0, width * bpp, bpp * 2):
                pixel = bytes(line[x:x + 3])
                colours.add(pixel)
                if pixel != bytes(background):
                    marked += 1
        sampled = len(rows[::4]) * len(range(0, width * bpp, bpp * 2))
        # Text, tables and the red, green and blue bars of the charts: many colours, and
        # well over a hundredth of the page drawn on.
        self.assertTrue(len(colours) >= 16, len(colours))
        self.assertTrue(marked * 100 > sampled, (marked, sampled))
        reds = [c for c in colours if bytearray(c)[0] > 150 and bytearray(c)[1] < 80 and bytearray(c)[2] < 80]
        self.assertTrue(reds, "no red failure bar in the screenshot")


if __name__ == "__main__":
    unittest.main()
