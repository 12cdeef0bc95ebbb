"""fwtool card PACKAGE --disk PATH [--size SIZE] [--yes]: a boot card made by Tolvane.

The disk library is pointed at the card (an image file, created sparse when
missing, or a block device after confirmation) and at the package; Tolvane makes
the card. Afterwards fwtool shows where each piece landed, reads the card back and
compares it with what the package holds, and lets fsck.fat -n judge the volume.
"""
import errno
import os
import re
import stat
import subprocess
import sys

from . import card_layout, engine, lint, package, pinned
from . import console as console_mod
from . import record as record_mod
from .card_layout import SECTOR
from .compat import native, which
from .errors import UserError

_SIZE = re.compile(r"^\s*(\d+)\s*([kmgt]?)(i?b)?\s*$", re.I)
_UNITS = {"": 1, "k": 1024, "m": 1024 ** 2, "g": 1024 ** 3, "t": 1024 ** 4}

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


# A card's capacity: the volume after the 12288 reserved sectors must have from
# 64 MiB up to (not including) 32 GiB of sectors, the card maker's own limits.
MIN_SECTORS = card_layout.MIN_VOLUME + card_layout.RESERVED            # 143360: 70 MiB
MAX_SECTORS = card_layout.MAX_VOLUME + card_layout.RESERVED - 1        # 67121151
# Below this many clusters FAT32 volumes are irregular (fsck.fat warns, mcopy fails).
FAT32_MIN_CLUSTERS = 65525


def check_capacity(nbytes, what):
    """Refuses a card size the card maker cannot lay out, before anything is made."""
    sectors = nbytes // SECTOR
    if not MIN_SECTORS <= sectors <= MAX_SECTORS:
        raise UserError("%s is %s (%d sectors), %s" % (what, human(nbytes), sectors,
                                                        "too small" if sectors < MIN_SECTORS else "too large"),
                        "a card must hold from 70 MiB (%d sectors) to 32 GiB (%d sectors)"
                        % (MIN_SECTORS, MAX_SECTORS))


def parse_size(text):
    m = _SIZE.match(text or "")
    if not m:
        raise UserError("bad size %r" % text, "give bytes or a number with K, M or G, for example --size 256M")
    size = int(m.group(1)) * _UNITS[m.group(2).lower()]
    if size <= 0 or size % SECTOR:
        raise UserError("size %d is not a whole number of 512-byte sectors" % size, "give a multiple of 512 bytes")
    return size


def human(nbytes):
    for unit, scale in (("GiB", 1024 ** 3), ("MiB", 1024 ** 2), ("KiB", 1024)):
        if nbytes >= scale:
            return "%.1f %s" % (float(nbytes) / scale, unit)
    return "%d bytes" % nbytes


# --- the target ---

def _block_ids(path):
    """'major:minor' of a block device and of each of its partitions."""
    rdev = os.stat(path).st_rdev
    own = "%d:%d" % (os.major(rdev), os.minor(rdev))
    ids = set([own])
    sys_dir = os.path.realpath("/sys/dev/block/%s" % own)
    try:
        for entry in os.listdir(sys_dir):
            dev_file = os.path.join(sys_dir, entry, "dev")
            if os.path.exists(os.path.join(sys_dir, entry, "partition")) and os.path.exists(dev_file):
                with open(dev_file) as f:
                    ids.add(f.read().strip())
    except OSError:
        pass
    return ids


def mounted_users(path):
    """Mount points (and swap areas) on the block device or its partitions."""
    ids = _block_ids(path)
    users = []
    for table, source_col, where_col in (("/proc/mounts", 0, 1), ("/proc/swaps", 0, 0)):
        try:
            with open(table) as f:
                lines = f.read().splitlines()
        except IOError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) <= max(source_col, where_col) or not fields[source_col].startswith("/dev/"):
                continue
            try:
                rdev = os.stat(fields[source_col]).st_rdev
            except OSError:
                continue
            if "%d:%d" % (os.major(rdev), os.minor(rdev)) in ids:
                users.append(fields[where_col].replace("\\040", " "))
    return users


def block_capacity(path):
    try:
        with open(path, "rb") as f:
            f.seek(0, 2)
            return f.tell()
    except (IOError, OSError) as e:
        raise UserError("cannot open %s (%s)" % (path, e.strerror),
                        "run as root, or as a member of the group that owns the device")


def _sys_block(path, sys_root):
    """The /sys folder of a block device, or None."""
    rdev = os.stat(path).st_rdev
    folder = os.path.realpath(os.path.join(sys_root, "dev", "block", "%d:%d" % (os.major(rdev), os.minor(rdev))))
    return folder if os.path.isdir(folder) else None


def block_traits(path, sys_root="/sys"):
    """(model, removable) of a block device: model text ("" when unknown) and True,
    False or None (unknown). A partition takes its disk's."""
    model, removable = "", None
    try:
        folder = _sys_block(path, sys_root)
    except OSError:
        folder = None
    for where in ([folder, os.path.dirname(folder)] if folder else []):
        try:
            if not model:
                parts = []
                for name in ("vendor", "model"):
                    f = os.path.join(where, "device", name)
                    if os.path.exists(f):
                        with open(f) as fh:
                            parts.append(fh.read().strip())
                model = " ".join(p for p in parts if p)
            f = os.path.join(where, "removable")
            if removable is None and os.path.exists(f):
                with open(f) as fh:
                    removable = fh.read().strip() == "1"
        except (IOError, OSError):
            continue
    return model, removable


def describe_block(path, nbytes, sys_root="/sys"):
    model, removable = block_traits(path, sys_root)
    what = {True: "removable", False: "NOT removable", None: "removable: unknown"}[removable]
    return "%s, %d sectors, model %s, %s" % (human(nbytes), nbytes // SECTOR, model or "unknown", what)


def confirm(path, nbytes):
    question = "make a boot card on %s (%s)? everything on it is lost [y/N] " % (path, describe_block(path, nbytes))
    if not sys.stdin or not sys.stdin.isatty():
        raise UserError("%s is a block device (%s) and there is nobody to confirm" % (path, human(nbytes)),
                        "give --yes to make the card on it")
    sys.stderr.write(question)
    sys.stderr.flush()
    answer = sys.stdin.readline().strip().lower()
    if answer not in ("y", "yes"):
        raise UserError("card not made on %s" % path, "answer y to make it, or choose another --disk", status=1)


def _data_ranges(f, size):
    """(start, end) of the parts of a file that may hold data: holes of a sparse
    file are skipped where the system can say where they are."""
    seek_data, seek_hole = getattr(os, "SEEK_DATA", None), getattr(os, "SEEK_HOLE", None)
    if seek_data is None:
        yield 0, size
        return
    fd = f.fileno()
    at = 0
    while at < size:
        try:
            start = os.lseek(fd, at, seek_data)
        except OSError as e:
            if e.errno == errno.ENXIO:    # no data after `at`
                return
            yield at, size               # the system cannot tell: read it all
            return
        end = os.lseek(fd, start, seek_hole)
        yield start, end
        at = end


def image_contents(path, size):
    """'card' when the image already holds a card of this layout (its boot sector
    is the one its size gives), 'zeros' when it holds nothing but zeros, else None."""
    chunk = 1024 * 1024
    with open(path, "rb") as f:
        head = f.read(SECTOR)
        geometry = card_layout.Geometry(size // SECTOR)
        if geometry.valid and head == geometry.boot_sector():
            return "card"
        for start, end in _data_ranges(f, size):
            f.seek(start)
            while start < end:
                block = f.read(min(chunk, end - start))
                if not block:
                    break
                if block.count(b"\0") != len(block):
                    return None
                start += len(block)
    return "zeros"


class Target(object):
    """The card: its capacity, what it is, and whether this run created it."""

    def __init__(self, path, capacity, kind, created=False):
        self.path = path
        self.capacity = capacity
        self.kind = kind
        self.created = created

    def remove_if_created(self, con):
        if self.created and os.path.isfile(self.path):
            try:
                os.remove(self.path)
            except OSError:
                return
            con.say("removed %s, which this run had created" % self.path)


def prepare_target(con, path, size_text, yes, force=False):
    """Checks the card, or creates an image file for it; answers a Target. Every
    check comes before anything is created or written."""
    size = parse_size(size_text) if size_text else None
    if size is not None:
        check_capacity(size, "--size %s" % size_text)
    if not os.path.exists(path):
        if os.path.islink(path):
            raise UserError("%s is a link to nothing" % path, "remove the link, or choose another --disk")
        if size is None:
            raise UserError("%s does not exist" % path, "give --size to create an image file there, e.g. --size 256M")
        folder = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(folder):
            raise UserError("folder %s not found" % folder, "create it, or choose another --disk")
        try:
            with open(path, "wb") as f:
                f.truncate(size)
        except (IOError, OSError, OverflowError) as e:
            if os.path.exists(path):
                os.remove(path)
            raise UserError("cannot create %s (%s)" % (path, getattr(e, "strerror", None) or e),
                            "choose a writable --disk path with room for the image")
        con.line("created image %s (%s, sparse)" % (path, human(size)))
        return Target(path, size, "image", created=True)
    mode = os.stat(path).st_mode
    if stat.S_ISREG(mode):
        actual = os.path.getsize(path)
        if size is not None and size != actual:
            raise UserError("image %s already exists with %d bytes, not %d" % (path, actual, size),
                            "leave out --size to use it as it is, or remove the file")
        if not os.access(path, os.R_OK | os.W_OK):
            raise UserError("cannot read and write %s" % path, "check the file's permissions")
        if actual < SECTOR or actual % SECTOR:
            raise UserError("image %s holds %d bytes, not a whole number of 512-byte sectors" % (path, actual),
                            "remove it and give --size to create it anew")
        check_capacity(actual, "image %s" % path)
        if not force and image_contents(path, actual) is None:
            raise UserError("%s already holds data that is neither a card of this layout nor zeros" % path,
                            "give --force to overwrite it, or choose another --disk")
        return Target(path, actual, "image")
    if stat.S_ISBLK(mode):
        if size is not None:
            raise UserError("--size does not apply to the block device %s" % path, "leave out --size")
        users = mounted_users(path)
        if users:
            raise UserError("%s is in use (mounted at %s)" % (path, ", ".join(users)),
                            "unmount it (and its partitions) first")
        nbytes = block_capacity(path)
        check_capacity(nbytes, "block device %s" % path)
        con.line("block device %s: %s" % (path, describe_block(path, nbytes)))
        if not yes:
            confirm(path, nbytes)
        return Target(path, nbytes, "block device")
    raise UserError("%s is neither an image file nor a block device" % path,
                    "give an image file (made when missing, with --size) or a memory card's block device")


# --- the run ---

class CardRun(object):
    def __init__(self, con, trace, package_path, disk_path):
        self.con = con
        self.trace = trace
        self.package_path = os.path.abspath(package_path)
        self.disk_path = os.path.abspath(disk_path)
        self.errors = []
        self.notes = []
        self.clock = record_mod.StepClock(record_mod.card_step, lambda name: self.rec.step(self.run_id, name))
        self.rec, self.run_id = record_mod.NoRecord(), None
        self.preparation = ""
        self.fail_write = False

    def make(self):
        """Runs Tolvane; answers its result (None when its preparation failed)."""
        tolvane = engine.load("Tolvane")
        script = engine.script_library()
        maker = engine.disk_library()
        carddisk = engine.load("carddisk")
        disk = carddisk.CardDisk(maker)
        disk.set_target(self.disk_path)
        disk.set_package(self.package_path)
        if self.fail_write:
            disk.fail_write(nth=1, written=0)
        self.disk = disk
        board = self.con.start_board(["card %s" % os.path.basename(self.disk_path)])

        def event(e):
            if e.kind == "message" and e.a == carddisk.MSG_STATUS:
                self.clock.status(e.text)
                board.status(0, e.text)
            elif e.kind == "message" and e.a == carddisk.MSG_ERROR:
                self.errors.append(e.text)
            elif e.kind == "progress":
                board.progress(0, e.a)
            elif e.kind == "note":
                self.notes.append(e.text)

        disk.on_event(event)
        result = None
        try:
            try:
                result = tolvane.Tolvane(script, maker, 0, self.package_path)
            except Exception as e:
                self.preparation = str(e)
            board.finish(0, "done" if result == 0 else "FAILED (%s)" % ("preparation" if result is None else result))
        finally:
            disk.on_event(None)
            self.con.end_board()
        self.events = disk.events()
        return result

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
              fail_write=False):
    """Makes and checks the card, with its row in the station record `rec`; answers
    the exit status. `record` (a dict) is filled with what was made and found, for
    --json."""
    rec = rec or record_mod.NoRecord()
    record = {} if record is None else record
    record.update({"package": package_path, "disk": disk_path, "ok": False})
    run = CardRun(con, trace, package_path, disk_path)
    run.fail_write = fail_write
    run_id = rec.start("card", package_path, package_info, device=number, device_id=os.path.abspath(disk_path))
    run.rec, run.run_id = rec, run_id
    result = None
    try:
        result = run.make()
        record["result"] = result
        if result != 0:
            failure = run.failure(result)
            record["error"] = failure.text
            rec.finish(run_id, False, result=result, failed_step=run.clock.last() or "preparation",
                       error=failure.text, steps=run.clock.durations(), bytes_written=run.bytes_written())
            raise failure
        run.clock.status("verify")
        status = _check_card(con, package_path, disk_path, run, record)
    except UserError as e:
        if result == 0:
            record["error"] = e.text
            rec.finish(run_id, False, result=result, failed_step=run.clock.last(), error=e.text,
                       steps=run.clock.durations(), bytes_written=run.bytes_written())
        raise
    except BaseException:
        record["error"] = "interrupted"
        rec.finish(run_id, False, result=result, failed_step=run.clock.last(), error="interrupted",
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


def failing_cards(values, count):
    """The numbers of the cards --fail N:write names (a test aid)."""
    numbers = set()
    for value in values:
        number, _, step = value.partition(":")
        if not number.isdigit() or not 1 <= int(number) <= count or step != "write":
            raise UserError("bad --fail %r" % value, "give N:write with N from 1 to %d" % count)
        numbers.add(int(number))
    return numbers


def run(args, con, trace):
    from .output import check_writable_file, write_json
    lint.refuse_disagreeing_lengths(args.package)   # before any card is touched
    package_info = pinned.check(args.package, args.expect_sha256)
    json_path = getattr(args, "json", None)
    if json_path and json_path != "-":
        check_writable_file(json_path, "--json")
    worker = getattr(args, "worker", None)
    failing = failing_cards(args.fail, max(len(args.disk), worker or 1))
    if len(args.disk) > 1:
        from . import card_workers
        return card_workers.run(args, con, package_info)
    if worker:
        from . import card_workers
        con = card_workers.WorkerConsole(console_mod.machine_output())
    target = prepare_target(con, args.disk[0], args.size, args.yes, getattr(args, "force", False))
    record = {"created": target.created, "kind": target.kind}
    rec = record_mod.open_record(args)
    try:
        return make_card(con, trace, args.package, args.disk[0], rec, package_info, worker or 1, record,
                         (worker or 1) in failing)
    except BaseException:
        target.remove_if_created(con)
        record["removed"] = target.created
        raise
    finally:
        rec.close()
        if json_path:
            write_json(con, record, json_path, ran="the card run ended")
