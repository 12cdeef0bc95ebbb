"""fwtool report --html in a real browser: headless chromium, driven by selenium
(see browser.py), opens the page of a known record with nothing from the network,
shows its figures and charts without an error, and its screenshot is not blank.
"""
import json
import os
import struct
import unittest
import zlib

import browser
import clitest
import enginetest
import recordtest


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


WINDOW = (900, 1400)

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


class ReportInBrowser(clitest.CliCase):
    @classmethod
    def setUpClass(cls):
        browser.require()
        cls.tmp = enginetest.temporary_directory()
        cls.dir = cls.tmp.__enter__()
        db = os.path.join(cls.dir, "known.db")
        recordtest.make(db)
        cls.page = os.path.join(cls.dir, "report.html")
        r = clitest.run("report", "--record", db, "--html", cls.page)
        assert r.status == 0, r
        cls.url = "file://" + cls.page
        cls.browser = browser.Browser(window=WINDOW, network_log=True)
        cls.browser.driver.get(cls.url)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.browser.close()
        finally:
            cls.tmp.__exit__(None, None, None)

    def test_page_loads_without_errors_and_shows_the_figures(self):
        shown = json.loads(self.browser.driver.execute_script("return " + FIGURES))
        self.assertEqual(self.browser.errors(), [])
        # the page alone: nothing from the network or beside it
        self.assertEqual(self.browser.requested(self.url), [self.url])
        self.assertEqual((shown["runs"], shown["yield"], shown["perHour"]),
                         (str(recordtest.RUNS), "%.1f %%" % recordtest.FIRST_PASS_YIELD,
                          "%.1f" % recordtest.DEVICES_PER_HOUR))
        self.assertEqual([tuple(f) for f in shown["failures"]],
                         [(step, str(count)) for kind, step, text, count, cum in recordtest.PARETO])
        for name, width, height, marks in shown["charts"]:
            self.assertTrue(width >= 300 and height >= 50 and marks >= 3, (name, width, height, marks))

    def test_screenshot_is_not_blank(self):
        shot = browser.artefact("report.png")
        self.assertTrue(self.browser.driver.save_screenshot(shot))
        with open(shot, "rb") as f:
            width, height, bpp, rows = png_pixels(f.read())
        self.assertTrue(width >= WINDOW[0] // 2 and height >= WINDOW[1] // 2, (width, height))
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
