"""A station record with known figures, for the report's tests and the browser test.

Fourteen runs, one a minute from 2026-12-23T06:00:00Z, each lasting 30 s, on
ports A1-A4 in turn: devices 1-8 succeed (steps trovs 1 s and wfile 1..8 s);
devices 9 and 10 fail at mbrec, 11 at wfile (after 0.5 s of it), 12 is cut off in
wfile (after 2 s); card 1 is made, card 2 fails at its disk check. Devices 1-9
are units SN00-SN08; device 10 is SN08 again (a retest that fails too); devices
11 and 12 have no serial. So: devices 8 ok, 3 failed, 1 interrupted, pass rate of
runs 8/11 = 72.7 %; 9 units, first-pass yield 8/9 = 88.9 %, one retested in one
run without passing, final yield 8/9; cards 1/2 of runs; failures mbrec 2, then
one each, the cut-off run apart; wfile median 3.5 s and 95th percentile 8 s; 8
good devices in 360 s of production time = 80.0 devices per hour.
"""
import os

import clitest  # noqa: F401 - puts fwtool on sys.path
import enginetest

from fwtool import record

T0 = 1798005600.0   # 2026-12-23T06:00:00Z
PACKAGE = "/line/released/sample.fw"
DIGEST = "ab" * 32
MBREC_TEXT = "DOWNLOAD_MBREC_FAILED"
WFILE_TEXT = "DOWNLOAD_FILE_FAILED"
CARD_TEXT = "card not made (-116): Disk capacity too small"

RUNS = 14
FIRST_PASS_YIELD = 88.89     # device units
PASS_RATE = 72.73            # device runs
DEVICES_PER_HOUR = 80.0
WFILE_MEDIAN, WFILE_P95 = 3.5, 8.0
# (kind, step, text, count, cumulative share), most frequent first.
PARETO = [("device", "mbrec", MBREC_TEXT, 2, 50.0), ("card", "check disk", CARD_TEXT, 1, 75.0),
          ("device", "wfile", WFILE_TEXT, 1, 100.0)]


def serial_of(i):
    return None if i >= 10 else "SN%02d" % min(i, 8)


def make(path, warn=None, station=None):
    """Writes the known record at `path`; answers the Record (closed)."""
    rec = record.Record(path, warn or (lambda text: None))
    if station:
        rec.station = station
    info = (329728, DIGEST)
    good = [("trovs", 1.0), ("hwsc", 0.1), ("mbrec", 0.1)]
    for i in range(12):
        t = T0 + 60 * i
        run = rec.start("device", PACKAGE, info, device=i + 1, device_id="%X" % (0x100 + i), flash_type=0xC000,
                        app_type=1, started=t, port="A%d" % (i % 4 + 1), serial=serial_of(i))
        if i < 8:
            rec.finish(run, True, result=0, steps=good + [("wfile", float(i + 1))], bytes_written=318464,
                       ended=t + 30)
        elif i < 10:
            rec.finish(run, False, result=-1001, failed_step="mbrec", error=MBREC_TEXT, steps=good, ended=t + 30)
        elif i == 10:
            rec.finish(run, False, result=-1001, failed_step="wfile", error=WFILE_TEXT,
                       steps=good + [("wfile", 0.5)], ended=t + 30)
        else:
            rec.finish(run, False, steps=good + [("wfile", 2.0)], error="interrupted",
                       outcome=record.INTERRUPTED, ended=t + 30)
    for i in range(2):
        t = T0 + 60 * (12 + i)
        run = rec.start("card", PACKAGE, info, device=i + 1, device_id="/cards/%d.img" % (i + 1), started=t)
        if i == 0:
            rec.finish(run, True, result=0, steps=[("opening disk", 0.1), ("check disk", 0.2)], ended=t + 30)
        else:
            rec.finish(run, False, result=-116, failed_step="check disk", error=CARD_TEXT,
                       steps=[("opening disk", 0.1), ("check disk", 0.3)], ended=t + 30)
    rec.close()
    return rec


class KnownRecord(object):
    """Test case mix-in: the known record above at self.path, made once per class."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = enginetest.temporary_directory()
        cls.dir = cls.tmp.__enter__()
        cls.path = os.path.join(cls.dir, "known.db")
        make(cls.path)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.__exit__(None, None, None)


class FreshRecord(object):
    """Test case mix-in: a scratch folder self.dir per test, the record at self.record."""

    def setUp(self):
        self.tmp = enginetest.temporary_directory()
        self.dir = self.tmp.__enter__()
        self.record = os.path.join(self.dir, "station.db")

    def tearDown(self):
        self.tmp.__exit__(None, None, None)
