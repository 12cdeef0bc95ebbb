"""fwtool card PACKAGE --disk PATH [--size SIZE] [--yes]: a boot card made by Tolvane.

The disk library is pointed at the card (an image file, created sparse when
missing, or a block device after confirmation) and at the package; Tolvane makes
the card. Afterwards fwtool shows where each piece landed, reads the card back and
compares it with what the package holds, and lets fsck.fat -n judge the volume.
"""
import errno
import os
import re
import signal
import subprocess

from . import card_layout, card_workers, engine, lint, package, pinned
from . import console as console_mod
from . import record as record_mod
from .card_layout import SECTOR
from .card_target import human, prepare_target
from .compat import native, on_sigint, which
from .errors import UserError

# Hints for the card maker's result codes.
HINTS = {
    -19: "the card did not open; check the path and that you may write it",
    # fwtool refuses a size out of range before the run, so here a write of the
    # boot sector, a table or the root directory failed (the first line says which).
    -116: "the volume could not be laid out: a write to the card failed; check the card or image and that "
          "it holds from 70 MiB (143360 sectors) to 32 GiB",
    -115: "a boot record or the payload could not be written; check the package with 'fwtool inspect PACKAGE --check'",
    -99: "the card run failed; run again with -v to see the engine's trace",
}

# Each write of a card that --fail N:slow names waits this long (a test aid: a
# slow card, so that a run can be interrupted while it is under way).
SLOW_WRITE_MS = 300
# Below this many clusters FAT32 volumes are irregular (fsck.fat warns, mcopy fails).
FAT32_MIN_CLUSTERS = 65525


# --- the run ---

# The disk library's journal kind of Py_CloseDisk (a fault event names it in `a`).
_CLOSE_KIND = 5
CLOSE_STEP = record_mod.card_step("Close disk")
# The card maker checks a piece before it shows the piece's status, so the step
# that failed is the one of the method that reported it, which the position
# suffix of its error text names ('... in WriteCardMbrec(card_records.cpp, ...').
METHOD_STEPS = {"InitMaker": "preparation", "BuildDisk": record_mod.card_step("Check Disk"),
                "WriteCardMbrec": record_mod.card_step("Write MBREC"),
                "WriteCardBrec": record_mod.card_step("Writing BREC"),
                "WriteFile": record_mod.card_step("Writing wfile")}
_REPORTED_IN = re.compile(r'" in (\w+)\(')


class CardRun(object):
    def __init__(self, con, trace, package_path, disk_path, faults=(), worker=False):
        self.con = con
        self.trace = trace
        self.package_path = os.path.abspath(package_path)
        self.disk_path = os.path.abspath(disk_path)
        self.errors = []
        self.notes = []
        self.clock = record_mod.StepClock(record_mod.card_step, lambda name: self.rec.step(self.run_id, name))
        self.rec, self.run_id = record_mod.NoRecord(), None
        self.preparation = ""
        self.faults = set(faults)    # the test aids --fail N:STEP asks for this card
        self.error_step = None       # the step under way when the first error was shown
        self.work_step = None        # the last step before the card is closed
        self.close_failure = None    # why the card could not be closed (its flush failed)
        self.interrupted = False
        self.result = None           # Tolvane's answer
        self.worker = worker         # one card of several (card_workers)

    def make(self):
        """Runs Tolvane; answers its result (None when its preparation failed)."""
        tolvane = engine.load("Tolvane")
        script = engine.script_library()
        maker = engine.disk_library()
        carddisk = engine.load("carddisk")
        disk = carddisk.CardDisk(maker)
        disk.set_target(self.disk_path)
        disk.set_package(self.package_path)
        if "write" in self.faults:
            disk.fail_write(nth=1, written=0)
        if "flush" in self.faults:
            disk.fail_sync(errno.EIO)
        if "slow" in self.faults:
            disk.set_write_delay(SLOW_WRITE_MS)
        self.disk = disk
        board = self.con.start_board(["card %s" % os.path.basename(self.disk_path)])

        def event(e):
            if e.kind == "message" and e.a == carddisk.MSG_STATUS:
                self.clock.status(e.text)
                if self.clock.last() != CLOSE_STEP:
                    self.work_step = self.clock.last()
                board.status(0, e.text)
            elif e.kind == "message" and e.a == carddisk.MSG_ERROR:
                if not self.errors:
                    self.error_step = self.clock.last()
                self.errors.append(e.text)
            elif e.kind == "progress":
                board.progress(0, e.a)
            elif e.kind == "note":
                self.notes.append(e.text)
            elif (e.kind == "close" or (e.kind == "fault" and e.a == _CLOSE_KIND)) and e.c != 0:
                # The card maker does not look at this answer; the host must: the
                # card's writes may not have reached it.
                self.close_failure = self.notes[-1] if self.notes else "Py_CloseDisk answered %d" % e.c

        def stop(*_):
            # Ctrl-C: the card maker ends at its next transfer (the disk library
            # fails it) and closes the card, as after any failure.
            self.interrupted = True
            disk.stop()

        disk.on_event(event)
        result = None
        previous = on_sigint(stop)
        try:
            try:
                result = tolvane.Tolvane(script, maker, 0, self.package_path)
            except Exception as e:
                self.preparation = str(e)
            board.finish(0, "done" if self.made(result) else "interrupted" if self.interrupted else "FAILED (%s)" % (
                "preparation" if result is None else "close disk" if result == 0 else result))
        finally:
            # A worker whose card is made ignores Ctrl-C from here on: its check
            # and its exit take moments, and a made card is not thrown away.
            on_sigint(signal.SIG_IGN if self.worker and self.made(result) else previous)
            disk.on_event(None)
            self.con.end_board()
        self.events = disk.events()
        self.result = result
        if self.interrupted and not self.made(result):
            raise KeyboardInterrupt
        return result

    def made(self, result):
        """Whether the card maker made the card and its data reached the card."""
        return result == 0 and self.close_failure is None

    def failed_step(self, result):
        """The step that failed: the closing when only the close failed, else the
        step of the method that reported the failure, else the step under way when
        the first error was shown, else the last one before the card was closed."""
        if result == 0 and self.close_failure is not None:
            return CLOSE_STEP
        for text in self.errors:
            m = _REPORTED_IN.search(text)
            if m and m.group(1) in METHOD_STEPS:
                return METHOD_STEPS[m.group(1)]
        return self.error_step or self.work_step or "preparation"

    def bytes_written(self):
        return sum(e.c for e in getattr(self, "events", ()) if e.kind == "write") * SECTOR

    def capacity(self):
        for e in self.events:
            if e.kind == "open":
                return e.a
        return 0

    def failure(self, result):
        if result is None:
            first = (self.errors[0] if self.errors else self.preparation) or "the engine gave no reason"
            return UserError("the card maker could not start: %s" % first,
                             "check the package with 'fwtool inspect %s --check'" % self.package_path, status=1)
        if result == 0:
            return UserError("card not made: closing the card failed, so what was written may not have reached "
                             "it (%s)" % self.close_failure,
                             "check the card (or the disk that holds the image) and make it again", status=1)
        first = (self.errors[0] if self.errors else "") or "code %d, the engine gave no reason" % result
        notes = " (%s)" % "; ".join(self.notes) if self.notes else ""
        hint = HINTS.get(result, "run again with -v to see the engine's trace").replace("PACKAGE", self.package_path)
        return UserError("card not made (%d): %s%s" % (result, first, notes), hint, status=1)


def card_map(geometry, pieces_):
    g = geometry
    entries = [(0, 1, "boot sector (FAT32, %d sectors per cluster)" % g.cluster)]
    for i, p in enumerate(pieces_):
        covered = [q.name for q in pieces_[i + 1:] if q.first < p.first + p.sectors and p.first < q.first + q.sectors]
        entries.append((p.first, p.sectors, "%s %s%s" % (p.name, native(p.member),
                                                         " (partly overwritten by %s)" % ", ".join(covered)
                                                         if covered else "")))
    entries += [(g.fat1, g.fat_size, "first allocation table"),
                (g.fat2, g.fat_size, "second allocation table"),
                (g.root, card_layout.ROOT_SECTORS, "root directory (cluster 2), written empty"),
                (g.root + card_layout.ROOT_SECTORS, g.total - g.root - card_layout.ROOT_SECTORS,
                 "rest of the data area"),
                (g.total, g.capacity - g.total, "after the volume, unused")]
    lines = ["card map (%d sectors, %s):" % (g.capacity, human(g.capacity * SECTOR))]
    for first, count, what in sorted(entries):
        span = "sector %d" % first if count == 1 else "sectors %d-%d" % (first, first + count - 1)
        lines.append("  %-22s %s" % (span, what))
    lines.append("volume: %d sectors from sector 0, %d reserved, 2 tables of %d sectors, %d clusters of %d bytes"
                 % (g.total, card_layout.RESERVED, g.fat_size, g.clusters, g.cluster * SECTOR))
    return lines


def verify(path, geometry, pieces_):
    """Reads the card back; answers (lines, problems)."""
    g = geometry
    problems, lines = [], []
    with open(path, "rb") as f:
        def read(first, count):
            f.seek(first * SECTOR)
            return f.read(count * SECTOR)

        if read(0, 1) == g.boot_sector():
            lines.append("boot sector matches the volume's geometry")
        else:
            problems.append("the boot sector differs from the one this card's volume needs")
        tables_ok = read(g.fat1, 1) == g.table_sector() and read(g.fat2, 1) == g.table_sector()
        root_ok = read(g.root, card_layout.ROOT_SECTORS) == b"\0" * (card_layout.ROOT_SECTORS * SECTOR)
        if tables_ok and root_ok:
            lines.append("allocation tables and empty root directory in place")
        else:
            problems.append("the allocation tables or the root directory are not as laid out")
        want = card_layout.expected_sectors(pieces_)
        owner = {}
        for p in pieces_:
            for i in range(p.sectors):
                owner[p.first + i] = p
        bad = {}
        for sector in sorted(want):
            if read(sector, 1) != want[sector]:
                bad.setdefault(owner[sector].name, []).append(sector)
        for p in pieces_:
            if p.name in bad:
                problems.append("%s differs from %s at sector %d" % (p.name, native(p.member), bad[p.name][0]))
            else:
                held = native(p.member)
                if p.name == "MBREC":
                    held = "%s with its checksum %02X %02X written into bytes 0-1" % (
                        (held,) + tuple(bytearray(p.data[:2])))
                lines.append("%s %s %s, %d sector%s from sector %d" % (
                    p.name, "holds" if p.name == "MBREC" else "matches", held, p.sectors, "" if p.sectors == 1 else "s", p.first))
    return lines, problems


# fsck.fat's lines about what this layout leaves out on purpose (no backup boot
# sector, no information sector, an empty label, and on small cards fewer clusters
# than FAT32 usually has), and its usual header and summary.
FSCK_ACCEPTED = [re.compile(p) for p in (
    r"^fsck\.fat \S+", r"^Leaving filesystem unchanged\.$", r"^\S.*: \d+ files?, \d+/\d+ clusters$",
    r"^There is no backup boot sector\.$", r"^\s+Auto-creating backup boot block\.$",
    r"^Created backup of boot sector in sector \d+$",
    r"^No FSINFO sector$", r"^\s+Not automatically creating it\.$",
    r"^Label '.*' stored in boot sector is not valid\.$", r"^\s+Auto-removing label from boot sector\.$",
    r"^Warning: Filesystem is FAT32 according to fat_length and fat32_length fields,$",
    r"^\s+but has only \d+ clusters, less than the required minimum of 65525\.$",
    r"^\s+This may lead to problems on some systems\.$",
)]


def judge_fsck(output):
    """The lines of fsck.fat's output that are more than this layout's traits."""
    return [line for line in output.splitlines()
            if line.strip() and not any(p.match(line) for p in FSCK_ACCEPTED)]


def run_fsck(path):
    """(verdict line, problems) of fsck.fat -n, or None when it is not installed."""
    exe = which("fsck.fat")
    if exe is None:
        return None
    proc = subprocess.Popen([exe, "-n", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = native(proc.communicate()[0])
    problems = judge_fsck(output)
    if problems:
        return "fsck.fat -n reports problems:", problems
    return "fsck.fat -n: nothing beyond this layout's traits (no backup boot sector, no information " \
           "sector, empty label)", []


def trait_notes(geometry):
    """What standard tools say of this card, where it would puzzle a user."""
    notes = []
    if geometry.clusters < FAT32_MIN_CLUSTERS:
        notes.append("this card has %d clusters, fewer than FAT32's minimum of %d: fsck.fat warns, and mcopy may "
                     "fail with \"No directory slots\" (cards from 77 MiB have enough)"
                     % (geometry.clusters, FAT32_MIN_CLUSTERS))
    notes.append("fsck.fat -n exits 1 on this layout; mtools needs MTOOLS_SKIP_CHECK=1; fdisk shows an empty "
                 "partition from the 0xFFFF mark at bytes 446-447 (see the README's card traits)")
    return notes


def make_card(con, trace, package_path, disk_path, rec=None, package_info=None, number=1, record=None,
              faults=(), worker=False):
    """Makes and checks the card, with its row in the station record `rec`; answers
    the exit status. `record` (a dict) is filled with what was made and found, for
    --json; `faults` are the test aids --fail asks for this card; `worker`: one
    card of several, made by a worker process (card_workers)."""
    rec = rec or record_mod.NoRecord()
    record = {} if record is None else record
    record.update({"package": package_path, "disk": disk_path, "ok": False})
    run = CardRun(con, trace, package_path, disk_path, faults, worker)
    run_id = rec.start("card", package_path, package_info, device=number, device_id=os.path.abspath(disk_path))
    run.rec, run.run_id = rec, run_id
    result = None
    made = False
    try:
        result = run.make()
        record["result"] = result
        if not run.made(result):
            failure = run.failure(result)
            record["error"] = failure.text
            record["failed_step"] = run.failed_step(result)
            rec.finish(run_id, False, result=result, failed_step=record["failed_step"],
                       error=failure.text, steps=run.clock.durations(), bytes_written=run.bytes_written())
            raise failure
        made = True
        run.clock.status("verify")
        status = _check_card(con, package_path, disk_path, run, record)
    except UserError as e:
        if made:   # the card was made; its check found it wrong
            record["error"] = e.text
            record["failed_step"] = run.clock.last()
            rec.finish(run_id, False, result=result, failed_step=run.clock.last(), error=e.text,
                       steps=run.clock.durations(), bytes_written=run.bytes_written())
        raise
    except BaseException:
        result = run.result
        record["error"] = "interrupted"
        record["failed_step"] = run.clock.last() if made else run.failed_step(result)
        rec.finish(run_id, False, result=result, failed_step=record["failed_step"], error="interrupted",
                   steps=run.clock.durations(), bytes_written=run.bytes_written(),
                   outcome=record_mod.INTERRUPTED)
        raise
    rec.finish(run_id, True, result=result, steps=run.clock.durations(), bytes_written=run.bytes_written())
    return status


def _check_card(con, package_path, disk_path, run, record):
    geometry = card_layout.Geometry(run.capacity())
    pieces_ = package.with_config(package_path, card_layout.pieces)
    record.update({"sectors": geometry.capacity, "bytes": geometry.capacity * SECTOR,
                   "cluster_sectors": geometry.cluster, "clusters": geometry.clusters,
                   "pieces": [{"name": p.name, "member": native(p.member), "first_sector": p.first,
                               "sectors": p.sectors} for p in pieces_]})
    con.line("")
    con.lines(card_map(geometry, pieces_))
    con.line("")
    lines, problems = verify(disk_path, geometry, pieces_)
    con.line("verify: read back from the card")
    con.lines("  " + line for line in lines)
    record["verify"] = lines
    run.clock.status("fsck")
    fsck = run_fsck(disk_path)
    if fsck is None:
        con.line("fsck.fat is not installed: the volume was not checked (install dosfstools)")
        record["fsck"] = None
    else:
        con.line(fsck[0])
        con.lines("  " + line for line in fsck[1])
        problems += ["fsck.fat: " + line for line in fsck[1]]
        record["fsck"] = fsck[1]
    record["problems"] = problems
    if problems:
        con.lines("  PROBLEM: " + p for p in problems)
        raise UserError("the card does not hold what the package gives (%d problem%s above)"
                        % (len(problems), "" if len(problems) == 1 else "s"),
                        "make it again, or try another card", status=1)
    record["notes"] = trait_notes(geometry)
    con.lines("note: " + n for n in record["notes"])
    record["ok"] = True
    con.line("card made and verified: %s" % disk_path)
    return 0


# The test aids --fail N:STEP takes for cards: the first write falls short, the
# flush at the close fails (EIO), or every write is slow.
CARD_FAULTS = ("write", "flush", "slow")


def failing_cards(values, count):
    """{card number: set of test aids} that --fail N:STEP names."""
    faults = {}
    for value in values:
        number, _, step = value.partition(":")
        if not number.isdigit() or not 1 <= int(number) <= count or step not in CARD_FAULTS:
            raise UserError("bad --fail %r" % value, "give N:STEP with N from 1 to %d and STEP one of %s"
                            % (count, ", ".join(CARD_FAULTS)))
        faults.setdefault(int(number), set()).add(step)
    return faults


def run(args, con, trace):
    from .output import check_writable_file, write_json
    lint.refuse_for_card(args.package)   # before any card is touched
    package_info = pinned.check(args.package, args.expect_sha256)
    json_path = getattr(args, "json", None)
    if json_path and json_path != "-":
        check_writable_file(json_path, "--json")
    worker = getattr(args, "worker", None)
    failing = failing_cards(args.fail, max(len(args.disk), worker or 1))
    if len(args.disk) > 1:
        return card_workers.run(args, con, failing)
    if worker:
        con = card_workers.WorkerConsole(console_mod.machine_output())
    target = prepare_target(con, args.disk[0], args.size, args.yes, args.force, args.non_removable)
    record = {"created": target.created, "kind": target.kind}
    rec = record_mod.open_record(args)
    try:
        return make_card(con, trace, args.package, args.disk[0], rec, package_info, worker or 1, record,
                         failing.get(worker or 1, ()), bool(worker))
    except BaseException:
        target.remove_if_created(con)
        record["removed"] = target.created
        raise
    finally:
        rec.close()
        if json_path:
            write_json(con, record, json_path, ran="the card run ended")
