"""Damaged packages through FirmwareScript.Load, Production on a simulated device
and the card maker: each run refuses, or puts exactly the package's bytes where
the package says they belong. Runs on Python 2.7 and 3.

FW_MUTANTS sets how many mutants one run makes (default 1000), FW_MUTANT_SEED the
seed (default 1); a mutant that fails a check is kept as
<build>/mutants/<seed>-<index>.fw. Device runs go on worker threads (each thread
hands over its own package: the host library's package of the calling thread),
card runs on the test's thread at the same time.
"""
import ctypes
import numbers
import os
import shutil
import struct
import sys
import tempfile
import threading
import unittest

import carddisk
import enginetest
import hostsim
import package_mutator as pm

import Halvick
import Production
import Tolvane

SCRIPT = enginetest.SCRIPT_LIBRARY
HOST = enginetest.HOST_LIBRARY
DISK = enginetest.DISK_LIBRARY
COUNT = int(os.environ.get("FW_MUTANTS", "1000"))
SEED = int(os.environ.get("FW_MUTANT_SEED", "1"))
WORKERS = 12
READ_BUFFER = 1048576

CARD_SECTORS = 143360   # the smallest card: 2 sectors per cluster, tables of 508 sectors
VOLUME_WRITES = [(0, 1), (12288, 508), (12796, 508), (13304, 16)]
TROV_PRODUCTION = 1


def refusal(reason):
    return ("refuse", reason)


def as_offset(value):
    """WFILE column 1 as the file stage converts it: an integer, a decimal text or
    a real number cut toward zero; anything else fails the stage."""
    if isinstance(value, bool) or value is None:
        raise pm.Unreadable("offset %r" % (value,))
    if isinstance(value, float):
        return int(value)
    try:
        return int(value)
    except (TypeError, ValueError):
        raise pm.Unreadable("offset %r" % (value,))


def expect_device(view):
    """What a 0xC000 device holds after a successful production run: a dict of
    mbr, brec (bytes or None) and payload ((offset, bytes) or None)."""
    for keyword in ("MBREC", "FWSC"):
        rows = view.matching(keyword, pm.SUBTYPE_C000, 3)
        if rows is None or len(rows) != 1:
            raise pm.Unreadable("not one %s row for the flash type" % keyword)
    out = {"mbr": None, "brec": None, "payload": None}
    brec_rows = view.rows("BREC")
    if len(brec_rows) == 1:
        mbr = view.member(view.file_of(view.matching("MBREC", pm.SUBTYPE_C000, 3)[0][0]))
        if len(mbr) not in (512, 1024):
            raise pm.Unreadable("an MBREC of %d bytes" % len(mbr))
        if brec_rows[0][0] is None:
            raise pm.Unreadable("no BREC name")
        brec = view.member(view.file_of(brec_rows[0][0]))
        if not brec:
            raise pm.Unreadable("an empty BREC")
        out["mbr"], out["brec"] = mbr, brec
    wfile = view.rows("WFILE")
    if len(wfile) == 1 and wfile[0][0] is not None:
        offset = as_offset(wfile[0][1]) % (1 << 32)
        data = view.member(view.file_of(wfile[0][0]))
        if not data:
            raise pm.Unreadable("an empty WFILE")
        out["payload"] = (offset, data)
    return out


def stamped(mbrec):
    """The MBREC as the card gets it: bytes 0 and 1 hold the checksum."""
    words = struct.unpack("<255H", mbrec[2:512])
    return struct.pack("<H", (sum(words) + 0x1234) & 0xFFFF) + mbrec[2:]


def expect_card(view):
    """The pieces a successful card run writes after the volume: (first sector, bytes)."""
    rows = view.matching("MBREC", pm.SUBTYPE_C000, 3)
    if rows is None or len(rows) != 1:
        raise pm.Unreadable("not one MBREC row for the card")
    pieces = []
    for keyword, first in (("MBREC", 8), ("BREC", 9), ("WFILE", None)):
        if keyword == "MBREC":
            row = rows[0]
        else:
            table = view.rows(keyword)
            if len(table) != 1:
                continue
            row = table[0]
        if row[0] is None:
            raise pm.Unreadable("no %s name" % keyword)
        data = view.member(view.file_of(row[0]))
        if len(data) < 512:
            raise pm.Unreadable("a %s under 512 bytes" % keyword)
        data = data[:len(data) // 512 * 512]
        if keyword == "MBREC":
            data = stamped(data)
        if first is None:
            offset = row[1]
            if not isinstance(offset, numbers.Integral) or isinstance(offset, bool) or offset < 0:
                raise pm.Unreadable("card offset %r" % (offset,))
            first = offset // 512
        if first + len(data) // 512 > CARD_SECTORS:
            raise pm.Unreadable("a %s past the card" % keyword)
        pieces.append((first, data))
    return pieces


class Sink(object):
    """Standard output for the runs: device threads print trace lines while the
    card runs put the standard output back."""

    def write(self, text):
        pass

    def flush(self):
        pass


class Outcomes(object):
    """Tallies what each entry made of the mutants."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.problems = []
        self.failed = set()

    def count(self, entry, outcome):
        with self.lock:
            self.counts[(entry, outcome)] = self.counts.get((entry, outcome), 0) + 1

    def problem(self, index, label, entry, text):
        with self.lock:
            self.problems.append("%s: %s: %s" % (label, entry, text))
            self.failed.add(index)

    def summary(self):
        entries = sorted(set(e for e, _ in self.counts))
        return "; ".join("%s %s" % (e, ", ".join("%d %s" % (self.counts[(e, o)], o)
                                                 for o in sorted(o for f, o in self.counts if f == e)))
                         for e in entries)


class Mutants(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="fwmutants_")
        with open(enginetest.SAMPLE_PACKAGE, "rb") as f:
            cls.mutator = pm.Mutator(f.read())
        cls._real_stdout = sys.stdout
        cls._stdout = Sink()

    @classmethod
    def tearDownClass(cls):
        sys.stdout = cls._real_stdout
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.sim = hostsim.HostSim()
        self.disk = carddisk.CardDisk()
        self.image = os.path.join(self.dir, "card.img")
        self.disk.on_event(lambda event: None)  # the library's notes on refused hand-overs stay quiet
        sys.stdout = self._stdout

    def tearDown(self):
        self.disk.on_event(None)
        self.disk.reset()
        self.disk.set_target(None)
        self.disk.set_package(None)

    # --- one entry each ---
    def load(self, path, view, out, index, label, buf):
        """FirmwareScript.Load: answers whether it took the package."""
        fs = Halvick.FirmwareScript()
        try:
            try:
                taken = fs.Load(path, SCRIPT) is True
            except Exception:
                taken = False
            out.count("Load", "took" if taken else "refused")
            if taken:
                self.names_with_nul_are_refused(fs, view, out, index, label, buf)
                try:
                    wanted = expect_device(view)
                except pm.Unreadable:
                    return True
                for name, data in (("mbr", wanted["mbr"]), ("brec", wanted["brec"]),
                                   ("payload", wanted["payload"] and wanted["payload"][1])):
                    if data is None:
                        continue
                    member = self.member_name(view, name)
                    n = fs.FileRead(member, 0, 512, buf)
                    if bytes(buf[:n]) != data[:READ_BUFFER]:
                        out.problem(index, label, "Load", "FileRead(%r) gave %d other bytes" % (member, n))
            return taken
        finally:
            fs.Close()

    @staticmethod
    def names_with_nul_are_refused(fs, view, out, index, label, buf):
        """A file name with a NUL in a table is refused by FileRead, not cut."""
        for keyword in ("MBREC", "BREC", "WFILE", "FWSC"):
            try:
                rows = view.rows(keyword)
            except pm.Unreadable:
                continue
            for row in rows:
                if isinstance(row[0], pm.text_type) and "\0" in row[0]:
                    try:
                        n = fs.FileRead(row[0], 0, 512, buf)
                    except Exception:
                        continue
                    out.problem(index, label, "Load", "FileRead(%r) answered %d" % (row[0], n))

    @staticmethod
    def member_name(view, which):
        if which == "mbr":
            return view.file_of(view.matching("MBREC", pm.SUBTYPE_C000, 3)[0][0])
        table = view.rows("BREC" if which == "brec" else "WFILE")
        return view.file_of(table[0][0])

    def device(self, path, view, out, index, label):
        """Production on a 0xC000 device: answers whether the package was opened."""
        tid = self.sim.lib.StartupDbg(path.encode("utf-8"))
        try:
            result = Production.Production(SCRIPT, HOST, tid, TROV_PRODUCTION, "")
            dev = self.sim.device(tid)
            opened = "open" in dev.kinds()
            out.count("Production", "made" if result == 0 else "refused")
            if result == 0:
                try:
                    wanted = expect_device(view)
                except pm.Unreadable as e:
                    out.problem(index, label, "Production", "answered 0 though %s" % e)
                    return opened
                size = dev.size(hostsim.REGION_PAYLOAD)
                if wanted["payload"] is None:
                    payload_ok = size is None
                else:
                    offset, data = wanted["payload"]
                    payload_ok = size == offset + len(data) and dev.payload(offset, len(data)) == data
                for what, ok in (("mbr", dev.mbr() == wanted["mbr"]), ("brec", dev.brec() == wanted["brec"]),
                                 ("payload", payload_ok)):
                    if not ok:
                        out.problem(index, label, "Production", "the device's %s is not the package's" % what)
            return opened
        finally:
            self.sim.lib.TerminateDbg(tid)
            self.sim.detach(tid)

    def card(self, path, view, out, index, label, volume):
        """Tolvane on a fresh card: answers whether the maker opened the package."""
        self.disk.reset()
        self.disk.set_package(path)
        with open(self.image, "wb") as f:
            f.truncate(CARD_SECTORS * 512)
        self.disk.set_target(self.image)
        try:
            result = Tolvane.Tolvane(SCRIPT, DISK, 0, "")
        except Exception:
            out.count("Tolvane", "refused")
            return False
        finally:
            sys.stdout = self._stdout
        out.count("Tolvane", "made" if result == 0 else "refused")
        if result != 0:
            return True
        try:
            pieces = expect_card(view)
        except pm.Unreadable as e:
            out.problem(index, label, "Tolvane", "answered 0 though %s" % e)
            return True
        writes = [(first, count) for first, count, _ in self.disk.writes()]
        if writes != VOLUME_WRITES + [(first, len(data) // 512) for first, data in pieces]:
            out.problem(index, label, "Tolvane", "writes %r" % writes)
            return True
        # Each written range holds the volume's bytes with the pieces over them,
        # later pieces over earlier ones where they overlap.
        with open(self.image, "rb") as f:
            for start, count in VOLUME_WRITES + [(first, len(data) // 512) for first, data in pieces]:
                wanted = bytearray(volume[start * 512:(start + count) * 512])
                wanted += bytearray(count * 512 - len(wanted))
                for first, data in pieces:
                    lo, hi = max(start, first), min(start + count, first + len(data) // 512)
                    if lo < hi:
                        wanted[(lo - start) * 512:(hi - start) * 512] = data[(lo - first) * 512:(hi - first) * 512]
                f.seek(start * 512)
                if f.read(count * 512) != bytes(wanted):
                    out.problem(index, label, "Tolvane", "sectors %d-%d are not the package's pieces over the "
                                "volume" % (start, start + count - 1))
                    break
        return True

    def clean_volume(self):
        """The first 13320 sectors of a card that holds only the volume."""
        self.disk.reset()
        self.disk.set_package(enginetest.SAMPLE_PACKAGE)
        self.disk.image(self.image, CARD_SECTORS)
        try:
            self.assertEqual(Tolvane.Tolvane(SCRIPT, DISK, 0, ""), 0)
        finally:
            sys.stdout = self._stdout
        with open(self.image, "rb") as f:
            volume = bytearray(f.read(13320 * 512))
        volume[512:12288 * 512] = bytearray(12287 * 512)
        return bytes(volume)

    def test_damaged_packages_are_refused_or_reach_their_places_whole(self):
        volume = self.clean_volume()
        out = Outcomes()
        verdicts = {}   # index -> [Load took, Production opened, card opened]
        paths = {}
        pending = list(range(COUNT))
        card_queue = []
        lock = threading.Condition()

        def worker():
            buf = (ctypes.c_char * READ_BUFFER)()
            while True:
                with lock:
                    if not pending:
                        lock.notify_all()
                        return
                    index = pending.pop(0)
                path = os.path.join(self.dir, "%d.fw" % index)
                label = "%d/%d" % (SEED, index)
                try:
                    mutant = self.mutator.mutant(SEED, index)
                    label = mutant.label
                    with open(path, "wb") as f:
                        f.write(mutant.data)
                    view = pm.PackageView(path)
                    try:
                        took = self.load(path, view, out, index, mutant.label, buf)
                        opened = self.device(path, view, out, index, mutant.label)
                    finally:
                        view.close()
                except Exception as e:  # a broken check: report it with the mutant
                    out.problem(index, label, "runner", repr(e))
                    took = opened = None
                with lock:
                    verdicts[index] = [took, opened]
                    paths[index] = (path, label)
                    card_queue.append(index)
                    lock.notify_all()

        threads = [threading.Thread(target=worker) for _ in range(WORKERS)]
        for t in threads:
            t.start()
        done = 0
        while done < COUNT:
            with lock:
                while not card_queue:
                    lock.wait()
                index = card_queue.pop(0)
            path, label = paths[index]
            try:
                if verdicts[index] == [None, None]:
                    raise RuntimeError("no mutant to run")
                view = pm.PackageView(path)
                try:
                    opened = self.card(path, view, out, index, label, volume)
                finally:
                    view.close()
            except Exception as e:
                out.problem(index, label, "runner", repr(e))
                opened = None
            took, device_opened = verdicts[index]
            if None not in (took, device_opened, opened) and not (took == device_opened == opened):
                out.problem(index, label, "Open/Load", "Load took it: %s, Production opened it: %s, "
                            "the card maker opened it: %s" % (took, device_opened, opened))
            if index not in out.failed and os.path.exists(path):
                os.remove(path)
            done += 1
        for t in threads:
            t.join()

        sys.stderr.write("%d mutants (seed %d): %s\n" % (COUNT, SEED, out.summary()))
        if out.failed:
            keep = os.path.join(enginetest.BUILD_DIR, "mutants")
            if not os.path.isdir(keep):
                os.makedirs(keep)
            for index in sorted(out.failed):
                if os.path.exists(paths[index][0]):
                    shutil.copy(paths[index][0], os.path.join(keep, "%d-%d.fw" % (SEED, index)))
        self.assertEqual(out.problems, [])


if __name__ == "__main__":
    unittest.main()
