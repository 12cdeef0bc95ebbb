"""The card a `card` run makes: an image file or a block device, checked before
anything is written to it.

Shared by the one-card run (card) and the several-card parent (card_workers),
which checks every target before any worker starts.
"""
import errno
import os
import re
import stat
import subprocess
import sys

from . import card_layout
from .card_layout import SECTOR
from .compat import native, which
from .errors import UserError

_SIZE = re.compile(r"^\s*(\d+)\s*([kmgt]?)(i?b)?\s*$", re.I)
_UNITS = {"": 1, "k": 1024, "m": 1024 ** 2, "g": 1024 ** 3, "t": 1024 ** 4}

# A card's capacity: the volume after the 12288 reserved sectors must have from
# 64 MiB up to (not including) 32 GiB of sectors, the card maker's own limits.
MIN_SECTORS = card_layout.MIN_VOLUME + card_layout.RESERVED            # 143360: 70 MiB
MAX_SECTORS = card_layout.MAX_VOLUME + card_layout.RESERVED - 1        # 67121151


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


def confirm(path, nbytes, holds=None):
    question = "make a boot card on %s (%s)? everything on it is lost%s [y/N] " % (
        path, describe_block(path, nbytes), " (it holds %s)" % holds if holds else "")
    if not sys.stdin or not sys.stdin.isatty():
        raise UserError("%s is a block device (%s) and there is nobody to confirm" % (path, human(nbytes)),
                        "give --yes to make the card on it")
    sys.stderr.write(question)
    sys.stderr.flush()
    answer = sys.stdin.readline().strip().lower()
    if answer not in ("y", "yes"):
        raise UserError("card not made on %s" % path, "answer y to make it, or choose another --disk", status=1)


# --- what a target holds ---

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


# A block device has no holes to skip, and reading a whole card takes minutes, so
# it is read where other contents keep what says what they are: its first 16 MiB
# (partition tables, boot sectors and the superblocks of every common file
# system), its last MiB (a GPT's backup header, RAID and volume-manager labels)
# and SAMPLE_COUNT pieces spread evenly between them.
HEAD_BYTES = 16 * 1024 * 1024
TAIL_BYTES = 1024 * 1024
SAMPLE_COUNT = 256
SAMPLE_BYTES = 64 * 1024


def _sampled_ranges(size):
    ranges = [(0, min(HEAD_BYTES, size))]
    middle = size - HEAD_BYTES - TAIL_BYTES
    if middle > 0:
        step = middle // SAMPLE_COUNT
        for i in range(SAMPLE_COUNT):
            start = HEAD_BYTES + i * step
            ranges.append((start, start + min(SAMPLE_BYTES, step)))
    if size > HEAD_BYTES:
        ranges.append((max(HEAD_BYTES, size - TAIL_BYTES), size))
    return ranges


def image_contents(path, size, sampled=False):
    """'card' when the target already holds a card of this layout (its boot sector
    is the one its size gives), 'zeros' when it holds nothing but zeros, else None.
    `sampled`: read only the parts that _sampled_ranges names (a block device)."""
    chunk = 1024 * 1024
    with open(path, "rb") as f:
        head = f.read(SECTOR)
        geometry = card_layout.Geometry(size // SECTOR)
        if geometry.valid and head == geometry.boot_sector():
            return "card"
        for start, end in (_sampled_ranges(size) if sampled else _data_ranges(f, size)):
            f.seek(start)
            while start < end:
                block = f.read(min(chunk, end - start))
                if not block:
                    break
                if block.count(b"\0") != len(block):
                    return None
                start += len(block)
    return "zeros"


def signature(path):
    """What blkid's low-level probe finds on `path` ("a file system (ext4)", "a
    partition table (dos)"), or None when it finds nothing or is not installed.
    It only names what the zero check above already refused."""
    exe = which("blkid")
    if exe is None:
        return None
    try:
        proc = subprocess.Popen([exe, "-p", "-o", "export", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out = native(proc.communicate()[0])
    except OSError:
        return None
    if proc.returncode != 0:
        return None
    found = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    if found.get("PTTYPE") and not found.get("TYPE"):
        return "a partition table (%s)" % found["PTTYPE"]
    kind = found.get("TYPE")
    if not kind:
        return None
    what = "a file system" if found.get("USAGE", "filesystem") == "filesystem" else "a signature"
    label = ", label %r" % found["LABEL"] if found.get("LABEL") else ""
    return "%s (%s%s)" % (what, kind, label)


# --- the target ---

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


def _foreign(path, nbytes, sampled):
    """None when the target holds a card of this layout or nothing but zeros; else
    what it holds: blkid's name for it, or "" when blkid knows none."""
    if image_contents(path, nbytes, sampled) is not None:
        return None
    return signature(path) or ""


def _refuse(path, holds):
    raise UserError("%s already holds data that is neither a card of this layout nor zeros%s"
                    % (path, " (%s)" % holds if holds else ""),
                    "give --force to overwrite it, or choose another --disk")


def check_new(path, size_text):
    """What creating an image at `path` needs, checked before any is created."""
    if size_text is None:
        raise UserError("%s does not exist" % path, "give --size to create an image file there, e.g. --size 256M")
    size = parse_size(size_text)
    check_capacity(size, "--size %s" % size_text)
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise UserError("folder %s not found" % folder, "create it, or choose another --disk")
    return size


def prepare_target(con, path, size_text, yes, force=False, non_removable=False):
    """Checks the card, or creates an image file for it; answers a Target. Every
    check comes before anything is created or written. An image file and a block
    device alike must hold a card of this layout or nothing but zeros unless
    `force`; a block device must be removable unless `non_removable`, and is made
    only after the user confirms (`yes` answers for them)."""
    if not os.path.exists(path):
        if os.path.islink(path):
            raise UserError("%s is a link to nothing" % path, "remove the link, or choose another --disk")
        size = check_new(path, size_text)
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
    size = parse_size(size_text) if size_text else None
    if size is not None:
        check_capacity(size, "--size %s" % size_text)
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
        if not force:
            holds = _foreign(path, actual, sampled=False)
            if holds is not None:
                _refuse(path, holds)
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
        removable = block_traits(path)[1]
        if removable is not True and not non_removable:
            raise UserError("%s is %s: it may be a disk of this computer, not a card"
                            % (path, "not removable" if removable is False else "not known to be removable"),
                            "give --non-removable as well if it is the card you mean (a built-in card slot may "
                            "show as not removable)")
        holds = _foreign(path, nbytes, sampled=True)
        if holds is not None and not force:
            _refuse(path, holds)
        con.line("block device %s: %s" % (path, describe_block(path, nbytes)))
        if not yes:
            confirm(path, nbytes, None if holds is None else holds or "data")
        return Target(path, nbytes, "block device")
    raise UserError("%s is neither an image file nor a block device" % path,
                    "give an image file (made when missing, with --size) or a memory card's block device")
