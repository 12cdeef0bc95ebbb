"""make bench's live page case: `fwtool serve --line` over a PostgreSQL server of
the case's own, with STATIONS x PORTS simulated ports sending changes as the
forwarder does (a batch per station every second, notified), and a headless
browser on the page. Figures: the serve process's CPU, and the lag from a
probe run committed on the server to its tile on the page (p50, p95). Its rows
say "skipped" where PostgreSQL or the browser is not installed."""
import os
import re
import signal
import subprocess
import sys
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..")
sys.path.insert(0, SOURCE)
sys.path.insert(0, os.path.join(HERE, "..", "fwtool", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

from fwtool import record  # noqa: E402
from line_bench import _percentile  # noqa: E402

STATIONS, PORTS = 50, 16
LAG_TARGET = 1.0   # seconds from the server's commit to the page

PROBE_SHOWN = """
var found = Array.prototype.filter.call(document.querySelectorAll('.port'), function (t) {
  return t.dataset.station === 'probe';
});
return found.length ? found[0].querySelector('.serial').textContent : null;"""
TILES = "return document.querySelectorAll('.port').length;"


def _run(station, port, serial, outcome, now):
    started = record.utc_iso(now - 0.5)
    return {"uuid": str(uuid.uuid4()), "revision": 2, "kind": "device", "started": started,
            "ended": None if outcome == "running" else record.utc_iso(now), "outcome": outcome,
            "station": station, "host": "bench-" + station, "pid": 1, "port": port, "serial": serial,
            "device": None, "device_id": None, "flash_type": None, "chip_id": None, "package_path": "/line/sample.fw",
            "package_size": 1000, "package_sha256": None, "app_type": 1, "result": 0 if outcome == "ok" else -1001,
            "failed_step": None if outcome == "ok" else "wfile", "failed_code": None,
            "error": None if outcome == "ok" else "WFILE_FAILED", "bytes_written": 1 << 20, "fwtool_version": "bench",
            "steps": [(0, "wfile", 0.4)]}


def _cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / float(os.sysconf("SC_CLK_TCK"))


def case_serve(work, quick):
    name = "serve: %d stations x %d ports sending changes" % (STATIONS, PORTS)
    import browser
    import pgserver
    reason = pgserver.skip_reason()
    if reason is None:
        reason = browser.missing()
    if reason is None and not (browser.chromium() and browser.chromedriver()):
        reason = "no browser installed (chromium, chromium-driver: tools/bootstrap.sh)"
    if reason is None:
        try:
            browser.selenium_webdriver()
        except ImportError:
            reason = "python3-selenium is not installed (tools/bootstrap.sh)"
    if reason:
        return [dict(case=name, figure="skipped: %s" % reason)]
    seconds = 6.0 if quick else 20.0
    server = pgserver.Server()
    serve = page = None
    stop = threading.Event()
    try:
        from fwtool.line import forward
        url = server.new_database("bench_serve")
        from fwtool.line import connect, schema
        conn = connect(url)
        schema.init(conn)
        conn.close()
        env = dict(os.environ, FW_SOURCE_DIR=SOURCE)
        serve = subprocess.Popen([sys.executable, os.path.join(SOURCE, "bin", "fwtool"), "serve", "--line", url,
                                  "--web-port", "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        m = re.search(r"http://127\.0\.0\.1:(\d+)/", serve.stdout.readline().decode("utf-8", "replace"))
        if not m:
            return [dict(case=name, figure="failed: fwtool serve did not start (%s)"
                         % serve.stderr.read().decode("utf-8", "replace").strip())]
        page = browser.Browser()
        page.driver.get("http://127.0.0.1:%s/" % m.group(1))

        def station(n):
            """One station's forwarder: its ports' runs, a batch a second."""
            f = forward.Forwarder(os.path.join(work, "unused.db"), url)
            c = connect(url)
            c.autocommit = False
            i = 0
            while not stop.is_set():
                began = time.time()
                runs = [_run("st%02d" % n, "P%02d" % p, "S%02d-%02d-%06d" % (n, p, i),
                             ("running", "ok", "ok", "failed")[(i + p) % 4], began) for p in range(PORTS)]
                with c.transaction():
                    f._send(c, runs)
                i += 1
                stop.wait(max(0.0, 1.0 - (time.time() - began)))
            c.close()
        threads = [threading.Thread(target=station, args=(n,)) for n in range(STATIONS)]
        for t in threads:
            t.start()
        deadline = time.time() + 60
        while page.driver.execute_script(TILES) < STATIONS * PORTS and time.time() < deadline:
            time.sleep(0.1)
        tiles = page.driver.execute_script(TILES)
        probe_f = forward.Forwarder(os.path.join(work, "unused.db"), url)
        probe = connect(url)
        probe.autocommit = False
        lags = []
        cpu_before, wall_before = _cpu_seconds(serve.pid), time.time()
        end = time.time() + seconds
        n = 0
        while time.time() < end:
            n += 1
            serial = "LAG-%d" % n
            with probe.transaction():
                probe_f._send(probe, [_run("probe", "P", serial, "ok", time.time())])
            committed = time.time()
            while page.driver.execute_script(PROBE_SHOWN) != "Unit " + serial:
                if time.time() - committed > 10:
                    break
                time.sleep(0.01)
            lags.append(time.time() - committed)
            time.sleep(0.3)
        cpu = (_cpu_seconds(serve.pid) - cpu_before) / (time.time() - wall_before)
        probe.close()
        stop.set()
        for t in threads:
            t.join()
        p50, p95 = _percentile(lags, 0.5), _percentile(lags, 0.95)
        return [
            dict(case=name + ", tiles on the page", figure="%d of %d" % (tiles, STATIONS * PORTS),
                 met=tiles == STATIONS * PORTS),
            dict(case=name + ", serve CPU", figure="%.0f %% of one core (%d changes/s)"
                 % (100 * cpu, STATIONS * PORTS)),
            dict(case=name + ", lag to the page p50", figure="%.3f s" % p50),
            dict(case=name + ", lag to the page p95", figure="%.3f s (%d probes; target %.1f s)"
                 % (p95, len(lags), LAG_TARGET), met=p95 <= LAG_TARGET),
        ]
    finally:
        stop.set()
        if page is not None:
            page.close()
        if serve is not None:
            serve.send_signal(signal.SIGINT)
            serve.wait()
        server.close()
