"""Many runs in one process leave it as they found it: device runs, card runs and
failed package opens, each repeated after a warm-up, must not grow the resident
memory by more than 1 MiB nor leave a descriptor open. Runs on Python 2.7 and 3.

The device runs go sixteen at a time on worker threads that live through the
whole test, as the host's workers do.
"""
import ctypes
import gc
import os
import shutil
import sqlite3
import sys
import tempfile
import threading
import unittest

import carddisk
import enginetest
import hostsim

import Halvick
import Production
import Tolvane

SCRIPT = enginetest.SCRIPT_LIBRARY
PACKAGE = enginetest.SAMPLE_PACKAGE
BOUND_KB = 1024
# Under a sanitizer runtime (make test-asan, make test-tsan) freed memory is held
# in quarantine and shadow memory grows with use, so the resident size says
# nothing of our leaks; LeakSanitizer judges those there. Descriptors still count.
UNDER_SANITIZER = enginetest.UNDER_SANITIZER
WORKERS = 16

# One allocator arena for every thread (glibc): with one per thread, memory freed
# on one worker and asked for on another settles only after thousands of runs, a
# growth that stops by itself; a leak grows one arena as much as many.
M_ARENA_MAX = -8
try:
    _libc = ctypes.CDLL(None)
    _libc.mallopt(M_ARENA_MAX, 1)
except AttributeError:
    _libc = None


def settle():
    """Collects Python's garbage and has the allocator give back the pages it holds
    free (glibc's malloc_trim), so the resident size counts what is in use."""
    gc.collect()
    if _libc is not None and hasattr(_libc, "malloc_trim"):
        _libc.malloc_trim(0)


def resident_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS in /proc/self/status")


def descriptors():
    return len(os.listdir("/proc/self/fd"))


class Sink(object):
    """Standard output while the runs go: where the engine's trace lines end when
    a worker has put it back."""

    def write(self, text):
        pass

    def flush(self):
        pass


class Growth(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="fwgrowth_")
        cls._real_stdout = sys.stdout
        cls._stdout = Sink()

    @classmethod
    def tearDownClass(cls):
        sys.stdout = cls._real_stdout
        shutil.rmtree(cls.dir, ignore_errors=True)

    def measure(self, label, work, warm_up, count):
        """Runs work(warm_up), then work(count) between two readings."""
        work(warm_up)
        settle()
        rss, fds = resident_kb(), descriptors()
        work(count)
        settle()
        grown, fds_after = resident_kb() - rss, descriptors()
        sys.stderr.write("%s: %d more runs grew the resident memory by %d KiB; descriptors %d -> %d\n"
                         % (label, count, grown, fds, fds_after))
        if not UNDER_SANITIZER:
            self.assertLessEqual(grown, BOUND_KB, label)
        self.assertEqual(fds_after, fds, label)

    def test_device_runs(self):
        sim = hostsim.HostSim()
        sim.set_package(PACKAGE)
        jobs = []
        done = threading.Semaphore(0)
        failures = []
        lock = threading.Condition()

        def worker(tid):
            while True:
                with lock:
                    while not jobs:
                        lock.wait()
                    job = jobs.pop()
                if job is None:
                    return
                sim.attach(tid, usb_disk=job >= 3)  # replaces the device and records of the last run
                result = Production.Production(SCRIPT, enginetest.HOST_LIBRARY, tid, job, "")
                if result != 0:
                    failures.append(result)
                # Each operation object installs its own standard output redirect,
                # which keeps the one before it; put back one of ours, so the chain
                # of redirects stays as short as the workers.
                sys.stdout = self._stdout
                done.release()

        threads = [threading.Thread(target=worker, args=(0x700 + i,)) for i in range(WORKERS)]
        for t in threads:
            t.start()

        def runs(n):
            with lock:
                jobs.extend(1 + i % 4 for i in range(n))  # each application type in turn
                lock.notify_all()
            for _ in range(n):
                done.acquire()

        try:
            self.measure("device runs", runs, 1000, 1000)
        finally:
            with lock:
                jobs.extend([None] * WORKERS)
                lock.notify_all()
            for t in threads:
                t.join()
        self.assertEqual(failures, [])

    def test_card_runs(self):
        disk = carddisk.CardDisk()
        disk.set_package(PACKAGE)
        image = disk.image(os.path.join(self.dir, "card.img"), 143360)
        failures = []

        def runs(n):
            for _ in range(n):
                disk.reset()  # the journal of the last run
                try:
                    result = Tolvane.Tolvane(SCRIPT, enginetest.DISK_LIBRARY, 0, "")
                finally:
                    sys.stdout = self._stdout
                if result != 0:
                    failures.append(result)

        try:
            self.measure("card runs", runs, 400, 200)
        finally:
            disk.reset()
            disk.set_target(None)
            disk.set_package(None)
            os.remove(image)
        self.assertEqual(failures, [])

    def test_failed_package_opens(self):
        garbage = os.path.join(self.dir, "garbage.fw")
        with open(garbage, "wb") as f:
            f.write(b"not a package " * 100)
        empty = os.path.join(self.dir, "empty.fw")
        open(empty, "wb").close()
        # A package whose every page but the first (the schema) is rubbish: it opens
        # as a database, and the first query of the archive fails.
        damaged = os.path.join(self.dir, "damaged.fw")
        shutil.copy(PACKAGE, damaged)
        con = sqlite3.connect(damaged)
        page_size = con.execute("PRAGMA page_size").fetchone()[0]
        con.close()
        with open(damaged, "r+b") as f:
            f.seek(page_size)
            f.write(b"\x5A" * (os.path.getsize(damaged) - page_size))
        # A configuration member that is no database: the package opens, the copy fails.
        badconfig = enginetest.build_package(os.path.join(self.dir, "badconfig.fw"),
                                             b"SQLite format 3\x00" + b"\xFF" * 4080, {})
        packages = [garbage, empty, damaged, badconfig, os.path.join(self.dir, "absent.fw")]
        unexpected = []

        def opens(n):
            for i in range(n):
                fs = Halvick.FirmwareScript()
                try:
                    if fs.Load(packages[i % len(packages)], SCRIPT) is True:
                        unexpected.append(packages[i % len(packages)])
                except Exception:
                    pass
                fs.Close()

        self.measure("failed package opens", opens, 200, 1000)
        self.assertEqual(unexpected, [])


if __name__ == "__main__":
    unittest.main()
