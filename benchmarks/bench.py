"""make bench: every speed case in one process run, one table.

Each case is timed against a reference measured in the same run, so that the
ratio holds on a machine that other work keeps busy; every figure is the median
of several repeats (the lock and the card run take the minimum, see below).
Peak memory is the growth of the process's resident peak during the case
(Linux resets that peak through /proc/self/clear_refs), in the steady state of a
station (see steady_heap): the median of the runs, and for devices at once the
least of the rounds. The simulated devices keep their storage in the process
(8 MiB of payload each); after the first round it re-uses what the previous
round's devices freed, so the steady figure is the engine's own.

    FW_BUILD_DIR=build PYTHONPATH=build/modules python3 benchmarks/bench.py [--json FILE|-] [--quick]

Cases:
  run         one production run on an instant simulated device, 8 MiB payload:
              the engine's own time (the run's wall time less the time spent
              inside the simulated host library and less the run's 0.1 s pause
              after the boot-stage server starts) against the floor, the same
              payload read once through the script library into a fresh buffer
              after the same 0.1 s idle (timed with the idle, less 0.1 s, so that
              both carry the same oversleep).
  open        FirmwareScript.Open + Count + Close of an ~800 KB configuration
              database (9000 rows, one index) against one device run at 40 MB/s
              with an 8 MiB payload (what a station feels: the open is part of
              every run), and the time the open holds the interpreter lock (its
              time less the modules' time in native calls with the lock released).
  devices N   N runs at once, one worker thread each, at a modelled 40 MB/s and an
              8 MiB payload: wall time against one device's. The lock row: the
              time one run (the 1-device round) holds the interpreter lock, its
              wall time less the time the engine spent in native calls with the
              lock released (each module counts that time for its thread).
              Then what the interpreter and the machine allow: one more run keeps
              the timeline of its stretches without the lock, and N threads at
              once replay it, giving the lock up and taking it back as often and
              when the run does: with no work in between ("hand-offs alone"), and
              holding the lock as long as the run did ("lock held as long"),
              each against one thread's replay.
  card        a card run on a 32 GiB sparse image file against dd writing the same
              bytes (the range the maker hands to the disk library) with fsync; the
              image's allocated bytes against what the card holds.
  report      fwtool report over a station record of 1 M runs (7 steps each, one
              run in 97 failed and its unit retested, one in 50 a card, each with
              a serial on one of 16 ports; the figures by unit, station and port
              included): the text report in at most 5 s,
              text, CSV and JSON each in at most 200 MiB resident (the peak of the
              fwtool process); CSV and JSON are streamed, so theirs stays flat.
"""
from __future__ import print_function

import argparse
import ctypes
import json
import mmap
import os
import random
import resource
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "native", "python"), os.path.join(HERE, "..", "tests", "support")]

import enginetest  # noqa: E402
import hostsim  # noqa: E402
import carddisk  # noqa: E402

import Halvick  # noqa: E402
import brix  # noqa: E402
import Production  # noqa: E402
import Tolvane  # noqa: E402

MiB = 1 << 20
PAYLOAD = 8 * MiB
CARD_PAYLOAD = 4 * MiB  # what fits between sector 2048 and the tables of the card
IDLE = 0.1
RATE = 40 * 1000 * 1000
CARD_SECTORS = 32 * (1 << 30) // 512
ENGINE_MODULES = (Halvick, brix, Production, Tolvane)


# --- measuring ---

def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Peak(object):
    """The growth of the resident peak over the block, in bytes."""

    def __enter__(self):
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
        except (IOError, OSError):
            pass
        self.before = rss_kib("VmRSS")
        return self

    def __exit__(self, *exc):
        self.grown = max(0, rss_kib("VmHWM") - self.before) * 1024
        return False


def lock_free_seconds():
    """The time this thread has spent in the engine's native calls with the
    interpreter lock released, summed over the modules."""
    return sum(m._lock_free_seconds() for m in ENGINE_MODULES)


def fresh_buffer(size):
    """A zero-filled ctypes array in a fresh anonymous mapping, with large pages
    where they are to be had on request (as the engine's transfer buffers)."""
    m = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE)
    if size >= 4 * MiB and hasattr(m, "madvise") and hasattr(mmap, "MADV_HUGEPAGE"):
        m.madvise(mmap.MADV_HUGEPAGE)
    return (ctypes.c_ubyte * size).from_buffer(m)


# --- fixtures ---

def payload_package(path, payload_size):
    """The sample package with its payload replaced by `payload_size` random bytes."""
    con = sqlite3.connect(enginetest.SAMPLE_PACKAGE)
    names = [r[0] for r in con.execute("SELECT name FROM sqlar")]
    con.close()
    files = dict((n, enginetest.read_member(enginetest.SAMPLE_PACKAGE, n)) for n in names)
    config = files.pop(enginetest.CONFIG_MEMBER)
    files["payload.bin"] = os.urandom(payload_size)
    work = path + ".db"
    with open(work, "wb") as f:
        f.write(config)
    con = sqlite3.connect(work)
    con.execute("UPDATE FileTable SET FileLength = ? WHERE FileName = 'payload.bin'", (payload_size,))
    con.commit()
    con.close()
    with open(work, "rb") as f:
        config = f.read()
    os.remove(work)
    return enginetest.build_package(path, config, files)


def large_database():
    """An ~800 KB configuration database: 9000 rows and one index."""
    rng = random.Random(12)
    rows = ["CREATE TABLE TROVS(File TEXT, Address INTEGER, Note TEXT);",
            "CREATE TABLE Items(Id INTEGER, Name TEXT, Value INTEGER, Note TEXT);",
            "BEGIN;"]
    for i in range(9000):
        rows.append("INSERT INTO Items VALUES (%d, 'item_%06d', %d, '%s');"
                    % (i, rng.randrange(10 ** 6), rng.randrange(1 << 31), "n" * (30 + i % 20)))
    rows += ["COMMIT;", "CREATE INDEX ItemsByName ON Items(Name);"]
    return enginetest.config_database("\n".join(rows))


# --- cases ---

def median(xs):
    return statistics.median(xs)


def case_run(work, repeats):
    package = payload_package(os.path.join(work, "run.fw"), PAYLOAD)
    sim = hostsim.HostSim()
    sim.set_package(package)
    busy_ns = sim.lib.fwhost_busy_nanoseconds
    busy_ns.restype = ctypes.c_int64

    def host_busy():
        return busy_ns() * 1e-9

    script = ctypes.CDLL(enginetest.SCRIPT_LIBRARY)
    handle = (ctypes.c_ubyte * 520)()
    db = fresh_buffer(1 << 20)
    ctypes.memmove(db, enginetest.BUFFER_MARKER, 8)
    ctypes.memmove(handle, enginetest.BUFFER_MARKER, 8)
    if script.Py_OpenFirmware(package.encode(), db, handle) <= 0:
        raise SystemExit("bench: the payload package does not open")

    def floor():
        time.sleep(IDLE)
        start = time.perf_counter()
        time.sleep(IDLE)  # the run's own idle: the pause after the boot-stage server starts
        buf = fresh_buffer(enginetest.CN_PAKET_SIZE)
        ctypes.memmove(buf, enginetest.BUFFER_MARKER, 8)
        n = script.Py_ReadFileInFW(handle, b"payload.bin", 0, enginetest.CN_PAKET_SIZE, buf, 64)
        took = time.perf_counter() - start - IDLE
        if n != PAYLOAD:
            raise SystemExit("bench: payload read %d bytes" % n)
        del buf
        return took

    out = sys.stdout
    engine, floors, locks, peaks = [], [], [], []
    for i in range(repeats):
        floors.append(floor())
        tid = 0x400 + i
        sim.attach(tid, flash="c000")
        time.sleep(IDLE)
        with Peak() as peak:
            busy0, free0 = host_busy(), lock_free_seconds()
            start = time.perf_counter()
            result = Production.Production(enginetest.SCRIPT_LIBRARY, enginetest.HOST_LIBRARY, tid, 1, "")
            wall = time.perf_counter() - start
            busy, free = host_busy() - busy0, lock_free_seconds() - free0
        sys.stdout = out
        if result != 0:
            raise SystemExit("bench: production run answered %r" % result)
        if sim.device(tid).payload(0, 16) is None:
            raise SystemExit("bench: no payload arrived")
        sim.detach(tid)
        engine.append(wall - busy - IDLE)
        locks.append(wall - free)
        peaks.append(peak.grown)
    return [dict(case="run: engine time, 8 MiB payload", time=median(engine), reference="payload read once",
                 ref_time=median(floors), ratio=median(engine) / median(floors), target=1.5,
                 memory=median(peaks), memory_target=11 * MiB),
            dict(case="run: interpreter lock held", time=min(locks), limit=0.0005)]


def case_open(work, repeats):
    database = large_database()
    buf = fresh_buffer(enginetest.CN_PAKET_SIZE)
    ctypes.memmove(buf, database, len(database))
    handle = (ctypes.c_ubyte * 520)()
    fws = Halvick.FirmwareScript()

    def engine_open():
        free0 = lock_free_seconds()
        start = time.perf_counter()
        fws.Open(buf, handle, enginetest.SCRIPT_LIBRARY)
        n = fws.Count("Items")
        fws.Close()
        took = time.perf_counter() - start
        if n != 9000:
            raise SystemExit("bench: Count answered %r" % n)
        return took, took - (lock_free_seconds() - free0)

    # The reference: one device run at 40 MB/s, as the devices case's 1-device
    # round runs it, on this case's own package.
    package = payload_package(os.path.join(work, "open.fw"), PAYLOAD)
    sim = hostsim.HostSim()
    sim.set_package(package)
    out = sys.stdout
    runs = []
    for i in range(max(3, repeats // 2)):
        wall, _, _ = devices_round(sim, package, 1, 0x800 + i)
        sys.stdout = out
        runs.append(wall)

    engine_open()  # first touches
    times, locks = [], []
    with Peak() as peak:
        for _ in range(repeats * 6):
            took, held = engine_open()
            times.append(took)
            locks.append(held)
    run = median(runs)
    return [dict(case="open: %d KB database, 9000 rows" % (len(database) // 1000), time=median(times),
                 reference="1 device run, 40 MB/s", ref_time=run, ratio=median(times) / run,
                 target=0.02, memory=peak.grown),
            # An open is part of every run: it may hold the lock no longer than a
            # whole run may (the run rows' limit).
            dict(case="open: interpreter lock held", time=median(locks), limit=0.0005)]


def at_once(threads):
    """Starts the threads one after the other, as a host starts a worker for each
    device, and answers the seconds until the last has ended."""
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - start


def devices_round(sim, package, count, base):
    tids = [base + i for i in range(count)]
    for tid in tids:
        sim.attach(tid, flash="c000", rate=RATE)
    results, locks = {}, {}

    def worker(tid):
        free0 = lock_free_seconds()
        start = time.perf_counter()
        results[tid] = Production.Production(enginetest.SCRIPT_LIBRARY, enginetest.HOST_LIBRARY, tid, 1, "")
        locks[tid] = time.perf_counter() - start - (lock_free_seconds() - free0)

    threads = [threading.Thread(target=worker, args=(tid,)) for tid in tids]
    time.sleep(IDLE)
    with Peak() as peak:
        wall = at_once(threads)
    failed = [tid for tid in tids if results.get(tid) != 0]
    for tid in tids:
        sim.detach(tid)
    if failed:
        raise SystemExit("bench: devices failed: %s" % failed)
    return wall, peak.grown, locks


def lock_structure(sim, tid):
    """One device run at 40 MB/s with its stretches without the interpreter lock
    kept: [(held, free)], the seconds it held the lock before each stretch and the
    stretch's own, the last with no stretch after it."""
    sim.attach(tid, flash="c000", rate=RATE)
    kept = {}

    def worker():
        for m in ENGINE_MODULES:
            m._lock_timeline(True)
        kept["start"] = time.monotonic_ns()
        kept["result"] = Production.Production(enginetest.SCRIPT_LIBRARY, enginetest.HOST_LIBRARY, tid, 1, "")
        kept["end"] = time.monotonic_ns()
        kept["stretches"] = sorted(s for m in ENGINE_MODULES for s in m._lock_timeline(False))

    thread = threading.Thread(target=worker)
    time.sleep(IDLE)
    thread.start()
    thread.join()
    sim.detach(tid)
    if kept["result"] != 0:
        raise SystemExit("bench: production run answered %r" % kept["result"])
    segments, last = [], kept["start"]
    for begin, end in kept["stretches"]:
        segments.append(((begin - last) * 1e-9, (end - begin) * 1e-9))
        last = end
    segments.append(((kept["end"] - last) * 1e-9, 0.0))
    return segments


def replay_round(segments, count, held=False):
    """`count` threads at once, each giving up and taking back the interpreter lock
    as often and when a run does, without its work: a stretch of 0.2 ms or more
    sleeps as long, a shorter one gives the lock up and takes it back at once. The
    wall time, started and joined as the devices rounds are."""
    clock = time.perf_counter

    def worker():
        for hold, free in segments:
            if held:
                end = clock() + hold
                while clock() < end:
                    pass
            time.sleep(free if free >= 0.0002 else 0)

    threads = [threading.Thread(target=worker) for _ in range(count)]
    time.sleep(IDLE)
    return at_once(threads)


def case_devices(work, repeats, counts):
    package = payload_package(os.path.join(work, "devices.fw"), PAYLOAD)
    sim = hostsim.HostSim()
    sim.set_package(package)
    out = sys.stdout
    walls, peaks, locks = {}, {}, {}
    base = 0x1000
    for _ in range(repeats):
        for n in counts:
            wall, grown, lock = devices_round(sim, package, n, base)
            sys.stdout = out
            base += n
            walls.setdefault(n, []).append(wall)
            peaks.setdefault(n, []).append(grown)
            locks.setdefault(n, []).extend(lock.values())
    one = median(walls[1])
    rows = []
    targets = {32: 1.05, 128: 1.3}
    for n in counts:
        row = dict(case="devices: %d at once, 40 MB/s" % n, time=median(walls[n]), reference="1 device",
                   ref_time=one, ratio=median(walls[n]) / one, memory=min(peaks[n]))
        if n in targets:
            row["target"] = targets[n]
        if n in (1, 128):
            row["memory_target"] = n * 11 * MiB
        rows.append(row)
    rows.append(dict(case="devices: lock held by one run, 40 MB/s", time=median(locks[1]), limit=0.0005))
    # What the interpreter and the machine allow: the same hand-offs of the lock
    # with no work in between.
    segments = lock_structure(sim, base)
    bare, held = {}, {}
    for _ in range(repeats):
        for n in counts:
            bare.setdefault(n, []).append(replay_round(segments, n))
            held.setdefault(n, []).append(replay_round(segments, n, held=True))
    for n in counts[1:]:
        for walls, case in ((bare, "the %d lock hand-offs alone" % (len(segments) - 1)),
                            (held, "hand-offs, lock held as long")):
            rows.append(dict(case="devices: %d at once, %s" % (n, case), time=median(walls[n]),
                             reference="1 device, same", ref_time=median(walls[1]),
                             ratio=median(walls[n]) / median(walls[1])))
    return rows


def allocated(path):
    return os.stat(path).st_blocks * 512


def held_bytes(path):
    """The bytes of the image that are not zero, in 4 KiB blocks, read through its
    data extents."""
    total = 0
    with open(path, "rb") as f:
        fd = f.fileno()
        end = os.fstat(fd).st_size
        pos = 0
        while pos < end:
            try:
                data = os.lseek(fd, pos, os.SEEK_DATA)
            except OSError:
                break
            hole = os.lseek(fd, data, os.SEEK_HOLE)
            f.seek(data)
            left = hole - data
            while left > 0:
                chunk = f.read(min(left, 4 * MiB))
                if not chunk:
                    break
                for i in range(0, len(chunk), 4096):
                    if chunk[i:i + 4096].strip(b"\0"):
                        total += 4096
                left -= len(chunk)
            pos = hole
    return total


def case_card(work, repeats):
    package = payload_package(os.path.join(work, "card.fw"), CARD_PAYLOAD)
    disk = carddisk.CardDisk()
    disk.set_package(package)
    image = os.path.join(work, "card.img")
    out = sys.stdout
    times, peaks, spans = [], [], []
    for _ in range(repeats):
        if os.path.exists(image):
            os.remove(image)
        disk.image(image, CARD_SECTORS)
        disk.set_target(image)
        disk.reset()
        time.sleep(IDLE)
        with Peak() as peak:
            start = time.perf_counter()
            result = Tolvane.Tolvane(enginetest.SCRIPT_LIBRARY, enginetest.DISK_LIBRARY, 0, "")
            times.append(time.perf_counter() - start)
        sys.stdout = out
        if result != 0:
            raise SystemExit("bench: card run answered %r: %s" % (result, disk.errors()))
        peaks.append(peak.grown)
        writes = disk.writes()
        spans.append(max(first + count for first, count, _ in writes) * 512)
    blocks = allocated(image)
    holds = held_bytes(image)
    span = max(spans)
    copy = os.path.join(work, "dd.img")
    refs = []
    for _ in range(repeats):
        if os.path.exists(copy):
            os.remove(copy)
        with open(copy, "wb") as f:
            f.truncate(CARD_SECTORS * 512)
        time.sleep(IDLE)
        start = time.perf_counter()
        subprocess.check_call(["dd", "if=" + image, "of=" + copy, "bs=1M", "count=%d" % ((span + MiB - 1) // MiB),
                               "conv=notrunc,fsync", "status=none"])
        refs.append(time.perf_counter() - start)
    os.remove(copy)
    return [dict(case="card: 32 GiB image, 4 MiB payload", time=min(times), reference="dd of %d MiB, fsync"
                 % ((span + MiB - 1) // MiB), ref_time=min(refs), ratio=min(times) / min(refs), target=0.5,
                 memory=median(peaks), memory_target=12 * MiB),
            dict(case="card: image allocated bytes", size=blocks, held=holds, limit_size=holds + MiB)]


def station_record(path, runs):
    """A station record of `runs` runs as fwtool writes it (its schema made by
    fwtool itself), filled in bulk: 7 steps a run, one run in 97 failed at mbrec
    and its unit retested (and passed) on the next run, one in 50 a card, one
    started every 2 s on 16 ports, each run with its UUID and unit serial."""
    sys.path.insert(0, os.path.join(HERE, ".."))
    from fwtool import record
    record.Record(path, lambda text: None).close()
    conn = sqlite3.connect(path)
    conn.execute("PRAGMA journal_mode = DELETE")
    conn.execute("PRAGMA synchronous = OFF")
    conn.execute("DROP INDEX steps_by_duration")    # made again once, after the rows
    conn.execute("BEGIN")
    conn.execute(
        "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < ?) "
        "INSERT INTO runs (id, kind, started, ended, outcome, station, pid, device, device_id, flash_type, "
        "package_path, package_size, package_sha256, app_type, result, failed_step, failed_code, error, "
        "bytes_written, fwtool_version, uuid, host, port, serial) "
        "SELECT i + 1, CASE WHEN i % 50 = 49 THEN 'card' ELSE 'device' END, "
        "strftime('%Y-%m-%dT%H:%M:%f', 1798005600 + i * 2, 'unixepoch') || 'Z', "
        "strftime('%Y-%m-%dT%H:%M:%f', 1798005600 + i * 2 + 1.5 + (i % 7) * 0.1, 'unixepoch') || 'Z', "
        "CASE WHEN i % 97 = 0 THEN 'failed' ELSE 'ok' END, 'bench', 1, i % 16 + 1, printf('%X', 256 + i % 16), "
        "49152, '/line/released/sample.fw', 329728, 'ab', 1, CASE WHEN i % 97 = 0 THEN -1001 ELSE 0 END, "
        "CASE WHEN i % 97 = 0 THEN 'mbrec' END, CASE WHEN i % 97 = 0 THEN 11 END, "
        "CASE WHEN i % 97 = 0 THEN 'DOWNLOAD_MBREC_FAILED' END, 318464, 'bench', "
        "printf('%08x-0000-4000-8000-%012x', i, i), 'bench', printf('P%d', i % 16 + 1), "
        "printf('SN%08d', i - (i % 97 = 1)) FROM k", (runs,))
    conn.execute(
        "WITH p(j, name) AS (VALUES (0, 'trovs'), (1, 'hwsc'), (2, 'fwsc'), (3, 'mbrec'), (4, 'brec'), "
        "(5, 'wfile'), (6, 'over')) "
        "INSERT INTO steps (run_id, position, step, seconds, kind) "
        "SELECT id, j, name, round(0.1 + ((id * 7919 + j * 104729) % 1000) / 1000.0, 6), kind FROM runs, p")
    conn.execute("COMMIT")
    conn.execute("CREATE INDEX steps_by_duration ON steps (kind, step, seconds)")
    conn.execute("PRAGMA journal_mode = WAL")
    conn.close()


def timed_child(cmd):
    """(wall seconds, peak resident bytes) of a command, its output dropped."""
    with open(os.devnull, "w") as null:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, stdout=null, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(proc.pid, 0)
        took = time.perf_counter() - start
        err = proc.stderr.read().decode("utf-8", "replace")
        proc.stderr.close()
    if status != 0:
        raise SystemExit("bench: %s failed: %s" % (" ".join(cmd), err))
    return took, usage.ru_maxrss * 1024


def case_report(work, runs):
    path = os.path.join(work, "station.db")
    station_record(path, runs)
    fwtool = [sys.executable, os.path.join(HERE, "..", "bin", "fwtool"), "report", "--record", path]
    label = "%d M" % (runs // 1000000) if runs >= 1000000 else "%d k" % (runs // 1000)
    rows = []
    for form, limit in (("text", 5.0), ("CSV", None), ("JSON", None)):
        took, peak = timed_child(fwtool + ([] if form == "text" else ["--" + form.lower()]))
        row = dict(case="report: %s runs, %s%s" % (label, form, "" if form == "text" else ", streamed"),
                   time=took, memory=peak, memory_target=200 * MiB)
        if limit is not None:
            row["limit"] = limit
        rows.append(row)
    return rows


# --- the table ---

def seconds(t):
    return "%.3f s" % t if t >= 1 else "%.2f ms" % (t * 1e3)


def mib(n):
    return "%.1f MiB" % (n / float(MiB))


def judge(row):
    """Sets and answers row["met"]: None for a row without a target, which only informs."""
    if "figure" in row:
        row.setdefault("met", None)   # a figure with a target says whether it met it itself
        return row["met"]
    if not any(k in row for k in ("target", "memory_target", "limit", "limit_size")):
        row["met"] = None
        return None
    ok = True
    if "target" in row:
        ok = ok and row["ratio"] <= row["target"]
    if "memory_target" in row:
        ok = ok and row["memory"] <= row["memory_target"]
    if "limit" in row:
        ok = ok and row["time"] <= row["limit"]
    if "limit_size" in row:
        ok = ok and row["size"] <= row["limit_size"]
    row["met"] = ok
    return ok


def verdict(row):
    return "" if row["met"] is None else "yes" if row["met"] else "NO"


def table(rows):
    head = ("case", "time", "reference", "ref time", "ratio", "target", "peak memory", "met")
    lines = []
    for r in rows:
        if "figure" in r:   # a measured figure without a reference (the line case)
            cells = (r["case"], r["figure"], "", "", "", "", "", verdict(r))
        elif "size" in r:
            cells = (r["case"], mib(r["size"]), "card holds", mib(r["held"]), "", "<= held + 1 MiB", "",
                     verdict(r))
        elif "limit" in r or "reference" not in r:
            memory = mib(r["memory"]) if "memory" in r else ""
            if "memory_target" in r:
                memory += " (<= %s)" % mib(r["memory_target"])
            cells = (r["case"], seconds(r["time"]), "", "", "", "<= %s" % seconds(r["limit"]) if "limit" in r
                     else "", memory, verdict(r))
        else:
            # A share of the reference (a target below 10 %) reads better in percent.
            share = "%.1f %%" if r.get("target", 1) < 0.1 else "%.2fx"
            scale = 100 if r.get("target", 1) < 0.1 else 1
            target = "<= " + share % (r["target"] * scale) if "target" in r else ""
            memory = mib(r["memory"]) if "memory" in r else ""
            if "memory_target" in r:
                memory += " (<= %s)" % mib(r["memory_target"])
            cells = (r["case"], seconds(r["time"]), r["reference"], seconds(r["ref_time"]), share % (r["ratio"] * scale),
                     target, memory, verdict(r))
        lines.append(cells)
    widths = [max(len(str(c[i])) for c in lines + [head]) for i in range(len(head))]
    fmt = "  ".join("%%-%ds" % w for w in widths)
    out = [fmt % head, fmt % tuple("-" * w for w in widths)]
    out += [fmt % tuple(c) for c in lines]
    return "\n".join(s.rstrip() for s in out)


def steady_heap():
    """glibc's malloc as a long-running station process settles: blocks of up to
    32 MiB come from the heap and what is freed is kept for re-use, instead of a
    fresh mapping for each block above a threshold that moves as blocks come and
    go. The simulated devices' storage then re-uses what the previous round's
    devices freed, and the memory figures are the engine's own, the same from run
    to run. The engine's transfer buffers are mappings of their own either way."""
    try:
        libc = ctypes.CDLL(None)
        libc.mallopt(-3, 32 * MiB)   # M_MMAP_THRESHOLD
        libc.mallopt(-1, 1 << 30)    # M_TRIM_THRESHOLD
    except (OSError, AttributeError):
        pass


def main():
    steady_heap()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", metavar="FILE", help="also write the rows as JSON to FILE ('-': standard output)")
    parser.add_argument("--quick", action="store_true", help="fewer repeats and devices (a check that it runs)")
    parser.add_argument("--cases", default="run,open,devices,card,report,line", help="comma-separated cases to run")
    args = parser.parse_args()
    repeats = 3 if args.quick else 7
    counts = (1, 8) if args.quick else (1, 8, 32, 128)
    out = sys.stdout  # every operation object replaces sys.stdout with its redirect
    work = tempfile.mkdtemp(prefix="fwbench_")
    rows = []
    try:
        wanted = args.cases.split(",")
        if "run" in wanted:
            rows += case_run(work, repeats)
        if "open" in wanted:
            rows += case_open(work, repeats)
        if "devices" in wanted:
            rows += case_devices(work, max(3, repeats // 2), counts)
        if "card" in wanted:
            rows += case_card(work, max(3, repeats // 2))
        if "report" in wanted:
            rows += case_report(work, 100000 if args.quick else 1000000)
        if "line" in wanted:
            import line_bench
            rows += line_bench.case_line(work, args.quick)
    finally:
        sys.stdout = out
        shutil.rmtree(work, ignore_errors=True)
    met = [m for m in (judge(r) for r in rows) if m is not None]
    if args.json == "-":
        json.dump(rows, out, indent=1)
        out.write("\n")
    else:
        out.write(table(rows) + "\n")
        if args.json:
            with open(args.json, "w") as f:
                json.dump(rows, f, indent=1)
    summary = out if args.json != "-" else sys.stderr  # standard output holds only the JSON then
    summary.write("%s\n" % ("every target met" if all(met) else "%d of %d rows with a target missed it"
                                                  % (met.count(False), len(met))))
    return 0 if all(met) else 1


if __name__ == "__main__":
    sys.exit(main())
