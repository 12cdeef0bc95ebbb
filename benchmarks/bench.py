"""make bench: every speed case in one process run, one table.

Each case is timed against a reference measured in the same run, so that the
ratio holds on a machine that other work keeps busy; every figure is the median
of several repeats (the lock and the card run take the minimum, see below).
Beside each wall time stands the engine's own CPU per run: the CPU time of the
threads that ran it (user and system, getrusage of each thread) less the CPU
time they spent inside our stand-in libraries (host, script and disk library
count their own), and the system part of that thread time. Peak memory is the
growth of the resident peak over one run of the case in a fresh process of its
own (python3 bench.py --peak CASE), with malloc as a station has it.

    FW_BUILD_DIR=build PYTHONPATH=build/modules python3 benchmarks/bench.py [--json FILE|-] [--quick]

Cases:
  run         one production run on an instant lean simulated device (it keeps
              nothing of the payload but its extent, checked after the run),
              8 MiB payload: the engine's own time (the run's wall time less the
              time spent inside the host and the script library and less the
              run's 0.1 s pause after the boot-stage server starts) against the
              floor, the same payload read once through the script library into
              memory that is already resident.
  open        FirmwareScript.Open + Count + Close of an ~800 KB configuration
              database (9000 rows, one index) against one device run at 40 MB/s
              with an 8 MiB payload (what a station feels: the open is part of
              every run), and the time the open holds the interpreter lock (its
              time less the modules' time in native calls with the lock released).
              Informing only: the first open of a package in a process, which
              copies the database row by row (later opens of the same bytes are
              made from the kept copy).
  devices N   N runs at once, one worker thread each, at a modelled 40 MB/s and an
              8 MiB payload, on lean devices: wall time against one device's. The
              lock row: the time one run (the 1-device round) holds the
              interpreter lock, its wall time less the time the engine spent in
              native calls with the lock released, each stretch counted until the
              lock is back (each module counts that time for its thread).
              Then what the interpreter and the machine allow: one more run keeps
              the timeline of its stretches without the lock, and N threads at
              once replay it, giving the lock up and taking it back as often and
              when the run does: with no work in between ("hand-offs alone"), and
              holding the lock as long as the run did ("lock held as long"),
              each against one thread's replay.
  card        a card run on a 32 GiB sparse image file against its floor: the
              card's non-zero extents (as the run left them) written to a fresh
              sparse image and synced; the image's allocated bytes against what
              the card holds.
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
import struct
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


def thread_cpu():
    """(CPU, system) seconds of the calling thread so far."""
    r = resource.getrusage(resource.RUSAGE_THREAD)
    return r.ru_utime + r.ru_stime, r.ru_stime


class StandIns(object):
    """The time our stand-in libraries (host, script, disk) have spent inside the
    functions the engine calls, over all threads: wall and thread CPU seconds."""

    def __init__(self):
        self.counters = []
        for path, prefix in ((enginetest.HOST_LIBRARY, "fwhost"), (enginetest.SCRIPT_LIBRARY, "fwscript"),
                             (enginetest.DISK_LIBRARY, "fwdisk")):
            lib = ctypes.CDLL(path)
            pair = []
            for name in ("_busy_nanoseconds", "_busy_cpu_nanoseconds"):
                f = getattr(lib, prefix + name)
                f.restype = ctypes.c_int64
                f.argtypes = []
                pair.append(f)
            self.counters.append(pair)

    def now(self):
        """(wall, cpu) seconds so far."""
        return (sum(w() for w, _ in self.counters) * 1e-9, sum(c() for _, c in self.counters) * 1e-9)


class Cost(object):
    """What a block costs the calling thread: `wall`, `cpu` and `sys` seconds, the
    stand-ins' `busy` wall and `busy_cpu` seconds over it (all threads), and the
    engine's own CPU (`engine_cpu`: the thread's less the stand-ins')."""

    def __init__(self, standins):
        self.standins = standins

    def __enter__(self):
        self.busy0 = self.standins.now()
        self.cpu0 = thread_cpu()
        self.start = time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.wall = time.perf_counter() - self.start
        cpu = thread_cpu()
        busy = self.standins.now()
        self.cpu, self.sys = cpu[0] - self.cpu0[0], cpu[1] - self.cpu0[1]
        self.busy, self.busy_cpu = busy[0] - self.busy0[0], busy[1] - self.busy0[1]
        self.engine_cpu = self.cpu - self.busy_cpu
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


def resident_buffer(size):
    """A zero-filled ctypes array whose every page is already resident."""
    buf = fresh_buffer(size)
    ctypes.memset(buf, 1, size)
    ctypes.memset(buf, 0, size)
    return buf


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


def production_run(sim, tid, rate=0):
    """One production run of `tid` on a lean device; answers the Cost of the run.
    The device is checked after the run: the whole payload arrived."""
    out = sys.stdout
    sim.attach(tid, flash="c000", rate=rate, lean=True)
    standins = StandIns()
    time.sleep(IDLE)
    with Cost(standins) as cost:
        result = Production.Production(enginetest.SCRIPT_LIBRARY, enginetest.HOST_LIBRARY, tid, 1, "")
    sys.stdout = out
    if result != 0:
        raise SystemExit("bench: production run answered %r" % result)
    got = sim.device(tid).size(hostsim.REGION_PAYLOAD)  # the payload's end on the device
    if got is None or got < PAYLOAD:
        raise SystemExit("bench: %r payload bytes arrived" % got)
    sim.detach(tid)
    return cost


def case_run(work, repeats):
    package = payload_package(os.path.join(work, "run.fw"), PAYLOAD)
    sim = hostsim.HostSim()
    sim.set_package(package)
    standins = StandIns()

    script = ctypes.CDLL(enginetest.SCRIPT_LIBRARY)
    handle = (ctypes.c_ubyte * 520)()
    db = fresh_buffer(1 << 20)
    ctypes.memmove(db, enginetest.BUFFER_MARKER, 8)
    ctypes.memmove(handle, enginetest.BUFFER_MARKER, 8)
    if script.Py_OpenFirmware(package.encode(), db, handle) <= 0:
        raise SystemExit("bench: the payload package does not open")
    # The floor reads into memory that is resident already: the one read of the
    # payload that any run needs, and nothing of the memory's first touch.
    buf = resident_buffer(enginetest.CN_PAKET_SIZE)

    def floor():
        time.sleep(IDLE)
        ctypes.memmove(buf, enginetest.BUFFER_MARKER, 8)
        with Cost(standins) as cost:
            n = script.Py_ReadFileInFW(handle, b"payload.bin", 0, enginetest.CN_PAKET_SIZE, buf, 64)
        if n != PAYLOAD:
            raise SystemExit("bench: payload read %d bytes" % n)
        return cost

    engine, floors, locks, cpus, syss = [], [], [], [], []
    for i in range(repeats):
        floors.append(floor().wall)
        free0 = lock_free_seconds()
        cost = production_run(sim, 0x400 + i)
        free = lock_free_seconds() - free0
        engine.append(cost.wall - cost.busy - IDLE)
        locks.append(cost.wall - free)
        cpus.append(cost.engine_cpu)
        syss.append(cost.sys)
    # The system part of a thread's time is sampled by the clock tick: its mean over
    # the repeats holds, a single run's does not.
    return [dict(case="run: engine time, 8 MiB payload", time=median(engine), cpu=median(cpus),
                 sys=statistics.mean(syss),
                 reference="payload read once", ref_time=median(floors), ratio=median(engine) / median(floors),
                 target=1.5, memory=fresh_peak("run", work), memory_target=11 * MiB),
            dict(case="run: interpreter lock held", time=min(locks), limit=0.0005)]


def case_open(work, repeats):
    database = large_database()
    buf = fresh_buffer(enginetest.CN_PAKET_SIZE)
    ctypes.memmove(buf, database, len(database))
    handle = (ctypes.c_ubyte * 520)()
    fws = Halvick.FirmwareScript()

    standins = StandIns()

    def engine_open():
        free0 = lock_free_seconds()
        with Cost(standins) as cost:
            fws.Open(buf, handle, enginetest.SCRIPT_LIBRARY)
            n = fws.Count("Items")
            fws.Close()
        if n != 9000:
            raise SystemExit("bench: Count answered %r" % n)
        cpus.append(cost.engine_cpu)
        syss.append(cost.sys)
        return cost.wall, cost.wall - (lock_free_seconds() - free0)

    # The reference: one device run at 40 MB/s, as the devices case's 1-device
    # round runs it, on this case's own package.
    package = payload_package(os.path.join(work, "open.fw"), PAYLOAD)
    sim = hostsim.HostSim()
    sim.set_package(package)
    out = sys.stdout
    runs = []
    for i in range(max(3, repeats // 2)):
        wall, _, _, _ = devices_round(sim, 1, 0x800 + i)
        sys.stdout = out
        runs.append(wall)

    cpus, syss = [], []
    engine_open()  # first touches
    del cpus[:], syss[:]
    times, locks = [], []
    with Peak() as peak:
        for _ in range(repeats * 6):
            took, held = engine_open()
            times.append(took)
            locks.append(held)
    run = median(runs)
    hit_cpus, hit_syss = cpus[:], syss[:]
    # The first open of a package in a process copies the database row by row;
    # later opens of the same bytes are made from the kept copy. A user_version
    # (header bytes 60-63) of its own for each open makes each one a first.
    del cpus[:], syss[:]
    firsts = []
    for i in range(repeats * 2):
        ctypes.memmove(ctypes.addressof(buf) + 60, struct.pack(">I", 1000 + i), 4)
        firsts.append(engine_open()[0])
    ctypes.memmove(ctypes.addressof(buf) + 60, database[60:64], 4)
    return [dict(case="open: %d KB database, 9000 rows" % (len(database) // 1000), time=median(times),
                 cpu=median(hit_cpus), sys=median(hit_syss),
                 reference="1 device run, 40 MB/s", ref_time=run, ratio=median(times) / run,
                 target=0.02, memory=peak.grown),
            # Informs only: once per package and process.
            dict(case="open: the package's first", time=median(firsts), cpu=median(cpus), sys=median(syss),
                 reference="1 device run, 40 MB/s", ref_time=run, ratio=median(firsts) / run, percent=True),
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


def devices_round(sim, count, base):
    """`count` lean devices at 40 MB/s at once, one worker thread each. Answers the
    wall time, the engine's own CPU and system seconds per run, and each run's time
    with the lock held."""
    tids = [base + i for i in range(count)]
    for tid in tids:
        sim.attach(tid, flash="c000", rate=RATE, lean=True)
    results, locks, cpus = {}, {}, {}
    standins = StandIns()

    def worker(tid):
        free0 = lock_free_seconds()
        cpu0 = thread_cpu()
        start = time.perf_counter()
        results[tid] = Production.Production(enginetest.SCRIPT_LIBRARY, enginetest.HOST_LIBRARY, tid, 1, "")
        locks[tid] = time.perf_counter() - start - (lock_free_seconds() - free0)
        cpu = thread_cpu()
        cpus[tid] = (cpu[0] - cpu0[0], cpu[1] - cpu0[1])

    threads = [threading.Thread(target=worker, args=(tid,)) for tid in tids]
    time.sleep(IDLE)
    busy0 = standins.now()
    wall = at_once(threads)
    busy_cpu = standins.now()[1] - busy0[1]
    failed = [tid for tid in tids if results.get(tid) != 0 or (sim.device(tid).size(hostsim.REGION_PAYLOAD) or 0) < PAYLOAD]
    for tid in tids:
        sim.detach(tid)
    if failed:
        raise SystemExit("bench: devices failed: %s" % failed)
    engine_cpu = (sum(c for c, _ in cpus.values()) - busy_cpu) / count
    sys_cpu = sum(x for _, x in cpus.values()) / count
    return wall, engine_cpu, sys_cpu, locks


def lock_structure(sim, tid):
    """One device run at 40 MB/s with its stretches without the interpreter lock
    kept: [(held, free)], the seconds it held the lock before each stretch and the
    stretch's own, the last with no stretch after it."""
    sim.attach(tid, flash="c000", rate=RATE, lean=True)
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


def lock_by_step(sim, base, repeats):
    """Where a 40 MB/s run holds the interpreter lock: the steps of DoTROV called
    one by one on a fresh thread (as each device's worker is), each one's time with
    the lock held, median over the repeats: [(step, seconds)]."""
    out = sys.stdout
    held = {}
    order = []

    def timed(step, f, *args):
        free0 = lock_free_seconds()
        start = time.perf_counter()
        f(*args)
        took = time.perf_counter() - start - (lock_free_seconds() - free0)
        if step not in held:
            order.append(step)
        held.setdefault(step, []).append(took)

    def worker(tid):
        op = [None]
        timed("construct", lambda: op.__setitem__(0, Production.ClassProduction(tid, "")))
        timed("InitProduction", op[0].InitProduction, enginetest.SCRIPT_LIBRARY, enginetest.HOST_LIBRARY)
        op[0].product.Py_OpenDevice(tid)  # as DoTROV does; a ctypes call, not the engine's
        for step in ("TROVS", "HWSC"):
            timed(step, getattr(op[0], step))
        # The same stage again at once, with the caches still warm from the first:
        # the first came right after the 0.1 s pause, as every stage of a run comes
        # after a wait for the device.
        timed("HWSC again at once", op[0].HWSC)
        timed("CHECK_EXIST x2", lambda: [op[0].CHECK_EXIST(k, op[0].flash_type, 3) for k in ("MBREC", "FWSC")])
        timed("FWSC", op[0].FWSC, 0)
        for step in ("MBREC", "BREC", "WRITE_FILE", "OVER"):
            timed(step, getattr(op[0], step))
        timed("SHOW", op[0].SHOW, "Writing", 90)
        timed("release", lambda: op.__setitem__(0, None))
        done.append(tid)

    done = []
    for i in range(repeats):
        tid = base + i
        sim.attach(tid, flash="c000", rate=RATE, lean=True)
        thread = threading.Thread(target=worker, args=(tid,))
        time.sleep(IDLE)
        thread.start()
        thread.join()
        sys.stdout = out
        sim.detach(tid)
    if len(done) != repeats:
        raise SystemExit("bench: a run of the steps one by one failed")
    return [(step, median(held[step])) for step in order]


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
    walls, cpus, syss, locks = {}, {}, {}, {}
    base = 0x1000
    for _ in range(repeats):
        for n in counts:
            wall, cpu, sys_cpu, lock = devices_round(sim, n, base)
            sys.stdout = out
            base += n
            walls.setdefault(n, []).append(wall)
            cpus.setdefault(n, []).append(cpu)
            syss.setdefault(n, []).append(sys_cpu)
            locks.setdefault(n, []).extend(lock.values())
    one = median(walls[1])
    rows = []
    targets = {32: 1.1, 128: 1.4}
    for n in counts:
        row = dict(case="devices: %d at once, 40 MB/s" % n, time=median(walls[n]), cpu=median(cpus[n]),
                   sys=median(syss[n]), reference="1 device", ref_time=one, ratio=median(walls[n]) / one)
        if n in targets:
            row["target"] = targets[n]
        if n in (1, 128):
            row["memory"] = fresh_peak("devices", work, count=n)
            row["memory_target"] = n * 11 * MiB
        rows.append(row)
    rows.append(dict(case="devices: lock held by one run, 40 MB/s", time=median(locks[1]), limit=0.0005))
    # Which steps hold it, each called alone on a fresh thread.
    steps = lock_by_step(sim, base, max(5, repeats))
    base += max(5, repeats)
    for step, took in steps:
        rows.append(dict(case="devices: lock held, %s" % step, time=took))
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


def nonzero_extents(path):
    """The image's non-zero content as [(offset, bytes)], in 4 KiB blocks joined
    where they touch, read through its data extents."""
    extents = []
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
            at = data
            while at < hole:
                chunk = f.read(min(hole - at, 4 * MiB))
                if not chunk:
                    break
                for i in range(0, len(chunk), 4096):
                    block = chunk[i:i + 4096]
                    if not block.strip(b"\0"):
                        continue
                    if extents and extents[-1][0] + len(extents[-1][1]) == at + i:
                        extents[-1][1].extend(block)
                    else:
                        extents.append((at + i, bytearray(block)))
                at += len(chunk)
            pos = hole
    return [(offset, bytes(b)) for offset, b in extents]


def card_run(disk, image):
    """One card run on a fresh 32 GiB sparse image; answers its Cost."""
    out = sys.stdout
    if os.path.exists(image):
        os.remove(image)
    disk.image(image, CARD_SECTORS)
    disk.set_target(image)
    disk.reset()
    standins = StandIns()
    time.sleep(IDLE)
    with Cost(standins) as cost:
        result = Tolvane.Tolvane(enginetest.SCRIPT_LIBRARY, enginetest.DISK_LIBRARY, 0, "")
    sys.stdout = out
    if result != 0:
        raise SystemExit("bench: card run answered %r: %s" % (result, disk.errors()))
    return cost


def case_card(work, repeats):
    package = payload_package(os.path.join(work, "card.fw"), CARD_PAYLOAD)
    disk = carddisk.CardDisk()
    disk.set_package(package)
    image = os.path.join(work, "card.img")
    times, cpus, syss, busy = [], [], [], []
    for _ in range(repeats):
        cost = card_run(disk, image)
        times.append(cost.wall)
        cpus.append(cost.engine_cpu)
        syss.append(cost.sys)
        busy.append(cost.busy)
    blocks = allocated(image)
    extents = nonzero_extents(image)
    holds = sum(len(b) for _, b in extents)
    # The floor: what the card must end up holding, written to a fresh sparse
    # image of the same size and synced; nothing else.
    copy = os.path.join(work, "floor.img")
    refs = []
    for _ in range(repeats):
        if os.path.exists(copy):
            os.remove(copy)
        with open(copy, "wb") as f:
            f.truncate(CARD_SECTORS * 512)
        time.sleep(IDLE)
        start = time.perf_counter()
        fd = os.open(copy, os.O_WRONLY)
        try:
            for offset, data in extents:
                os.pwrite(fd, data, offset)
            os.fsync(fd)
        finally:
            os.close(fd)
        refs.append(time.perf_counter() - start)
    os.remove(copy)
    return [dict(case="card: 32 GiB image, 4 MiB payload", time=min(times), cpu=median(cpus), sys=median(syss),
                 reference="%s in %d extents, fsync" % (mib(holds), len(extents)), ref_time=min(refs),
                 ratio=min(times) / min(refs), target=2.0, memory=fresh_peak("card", work), memory_target=12 * MiB),
            dict(case="card: of that, inside the disk and script libraries", time=min(busy),
                 reference="the floor", ref_time=min(refs), ratio=min(busy) / min(refs)),
            dict(case="card: image allocated bytes", size=blocks, held=holds, limit_size=holds + MiB)]


# --- peak memory, each case in a fresh process ---

def fresh_peak(case, work, count=1):
    """The growth of the resident peak over one run of `case`, in a fresh process."""
    out = subprocess.check_output([sys.executable, os.path.abspath(__file__), "--peak", case, "--work", work,
                                   "--count", str(count)])
    return json.loads(out.decode().strip().splitlines()[-1])["peak"]


def peak_main(case, work, count):
    """The child of fresh_peak: the fixtures are in `work` already. The resident
    size is taken once everything is imported and the fixtures are set up."""
    out = sys.stdout
    if case == "run" or case == "devices":
        sim = hostsim.HostSim()
        sim.set_package(os.path.join(work, "run.fw" if case == "run" else "devices.fw"))
        with Peak() as peak:
            if case == "run":
                production_run(sim, 0x400)
            else:
                devices_round(sim, count, 0x1000)
    elif case == "card":
        disk = carddisk.CardDisk()
        disk.set_package(os.path.join(work, "card.fw"))
        image = os.path.join(work, "peak.img")
        with Peak() as peak:
            card_run(disk, image)
        os.remove(image)
    else:
        raise SystemExit("bench: no peak for %r" % case)
    sys.stdout = out
    out.write(json.dumps(dict(peak=peak.grown)) + "\n")
    return 0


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
        "SELECT id, j, name, round(0.1 + ((id * 7919 + j * 104729) % 1000) / 1000.0, 6), kind FROM runs, p "
        "ORDER BY id, j")     # a run's steps together, in its order, as a run's end writes them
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
    head = ("case", "time", "engine CPU (sys)", "reference", "ref time", "ratio", "target", "peak memory", "met")
    lines = []
    for r in rows:
        cpu = "%s (%s)" % (seconds(r["cpu"]), seconds(r["sys"])) if "cpu" in r else ""
        if "figure" in r:   # a measured figure without a reference (the line case)
            cells = (r["case"], r["figure"], cpu, "", "", "", "", "", verdict(r))
        elif "size" in r:
            cells = (r["case"], mib(r["size"]), cpu, "card holds", mib(r["held"]), "", "<= held + 1 MiB", "",
                     verdict(r))
        elif "limit" in r or "reference" not in r:
            limit = "<= %s" % seconds(r["limit"]) if "limit" in r else ""
            memory = mib(r["memory"]) if "memory" in r else ""
            if "memory_target" in r:
                memory += " (<= %s)" % mib(r["memory_target"])
            cells = (r["case"], seconds(r["time"]), cpu, "", "", "", limit, memory, verdict(r))
        else:
            # A share of the reference (a target below 10 %) reads better in percent.
            percent = r.get("target", 1) < 0.1 or r.get("percent")
            share = "%.1f %%" if percent else "%.2fx"
            scale = 100 if percent else 1
            target = "<= " + share % (r["target"] * scale) if "target" in r else ""
            memory = mib(r["memory"]) if "memory" in r else ""
            if "memory_target" in r:
                memory += " (<= %s)" % mib(r["memory_target"])
            cells = (r["case"], seconds(r["time"]), cpu, r["reference"], seconds(r["ref_time"]),
                     share % (r["ratio"] * scale), target, memory, verdict(r))
        lines.append(cells)
    widths = [max(len(str(c[i])) for c in lines + [head]) for i in range(len(head))]
    fmt = "  ".join("%%-%ds" % w for w in widths)
    out = [fmt % head, fmt % tuple("-" * w for w in widths)]
    out += [fmt % tuple(c) for c in lines]
    return "\n".join(s.rstrip() for s in out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", metavar="FILE", help="also write the rows as JSON to FILE ('-': standard output)")
    parser.add_argument("--quick", action="store_true", help="fewer repeats and devices (a check that it runs)")
    parser.add_argument("--cases", default="run,open,devices,card,report,line,serve", help="comma-separated cases to run")
    parser.add_argument("--peak", metavar="CASE", help=argparse.SUPPRESS)
    parser.add_argument("--work", help=argparse.SUPPRESS)
    parser.add_argument("--count", type=int, default=1, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peak:
        return peak_main(args.peak, args.work, args.count)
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
        if "serve" in wanted:
            import serve_bench
            rows += serve_bench.case_serve(work, args.quick)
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
