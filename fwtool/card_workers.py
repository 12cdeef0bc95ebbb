"""fwtool card --disk A --disk B ...: several cards at once, one process per card.

The disk library keeps one card target for its whole process, and the Tolvane
entry and its disk calls stay as they are; so each card is made by an fwtool
process of its own (the same `card` command, with the hidden --worker N), which
writes and verifies it and adds its row to the station record (WAL and a busy
timeout let the workers write the record at once). The worker reports what the
board needs as JSON lines on its standard output; its human output and its
error line go to its standard error, which this side keeps for the result.

Every target is checked (and a block device confirmed) here before any worker
starts; then one failing card does not stop the others, each gets one result
line, and the exit status is 0 only when every card was made and verified.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

from . import card
from .errors import Interrupted, UserError

BIN = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bin", "fwtool")


class _Board(object):
    """The board a worker's card run drives: each change one JSON line."""

    def __init__(self, emit):
        self._emit = emit

    def status(self, index, text):
        self._emit({"status": text})

    def progress(self, index, percent):
        self._emit({"progress": percent})

    def finish(self, index, text, percent=None):
        self._emit({"finish": text})


class WorkerConsole(object):
    """The console of a worker: board events as JSON lines on `out`, the human
    lines on standard error."""

    tty = False

    def __init__(self, out):
        self.out = out
        self.lock = threading.Lock()

    def _emit(self, event):
        with self.lock:
            self.out.write(json.dumps(event) + "\n")
            self.out.flush()

    quiet = False

    def line(self, text=""):
        sys.stderr.write(text + "\n")

    say = line

    def lines(self, texts):
        for t in texts:
            self.line(t)

    def start_board(self, labels):
        return _Board(self._emit)

    def end_board(self):
        pass


def _worker_command(args, disk, number, failing, json_path):
    cmd = [sys.executable, BIN, "card", os.path.abspath(args.package), "--disk", disk, "--yes",
           "--worker", str(number)]
    if getattr(args, "force", False):
        cmd.append("--force")
    if number in failing:
        cmd += ["--fail", "%d:write" % number]
    if json_path:
        cmd += ["--json", json_path]
    if args.expect_sha256:
        cmd += ["--expect-sha256", args.expect_sha256]
    if getattr(args, "require_record", False):
        cmd.append("--require-record")
    if args.no_record:
        cmd.append("--no-record")
    elif args.record:
        cmd += ["--record", os.path.abspath(args.record)]
    if args.log:
        cmd += ["--log", args.log]
    return cmd


def _check_new(path, size_text):
    """What creating an image at `path` needs, checked before any is created."""
    if size_text is None:
        raise UserError("%s does not exist" % path, "give --size to create an image file there, e.g. --size 256M")
    card.check_capacity(card.parse_size(size_text), "--size %s" % size_text)
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise UserError("folder %s not found" % folder, "create it, or choose another --disk")
    return None


def _same(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.abspath(a) == os.path.abspath(b)


def run(args, con, package_info):
    disks = args.disk
    failing = card.failing_cards(args.fail, len(disks))
    for i, d in enumerate(disks):
        if any(_same(d, e) for e in disks[:i]):
            raise UserError("%s is given twice as --disk" % d, "name each card once")
    # Every target is checked (and a block device confirmed) before any image is created.
    force = getattr(args, "force", False)
    targets = [card.prepare_target(con, d, args.size, args.yes, force) if os.path.lexists(d)
               else _check_new(d, args.size) for d in disks]
    try:
        for i, d in enumerate(disks):
            if targets[i] is None:
                targets[i] = card.prepare_target(con, d, args.size, True, force)
    except BaseException:
        for t in targets:
            if t is not None:
                t.remove_if_created(con)
        raise
    json_dir = tempfile.mkdtemp(prefix="fwtool-cards-") if getattr(args, "json", None) else None
    try:
        return _run(args, con, disks, targets, failing, json_dir)
    finally:
        if json_dir:
            shutil.rmtree(json_dir, True)


def _run(args, con, disks, targets, failing, json_dir):
    labels = ["card %d %s" % (i + 1, os.path.basename(d)) for i, d in enumerate(disks)]
    con.line("making %d cards from %s, each on a worker of its own" % (len(disks), args.package))
    board = con.start_board(labels)
    procs, errors = [], [[] for _ in disks]

    def watch(i, proc):
        for raw in iter(proc.stdout.readline, b""):
            try:
                event = json.loads(raw.decode("utf-8", "replace"))
            except ValueError:
                continue
            if "status" in event:
                board.status(i, event["status"])
            elif "progress" in event:
                board.progress(i, event["progress"])

    def drain(i, proc):
        errors[i] = proc.stderr.read().decode("utf-8", "replace").splitlines()

    threads = []
    try:
        with open(os.devnull) as null:
            for i, d in enumerate(disks):
                json_path = os.path.join(json_dir, "%d.json" % (i + 1)) if json_dir else None
                proc = subprocess.Popen(_worker_command(args, d, i + 1, failing, json_path), stdin=null,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ))
                procs.append(proc)
                for fn in (watch, drain):
                    t = threading.Thread(target=fn, args=(i, proc), name="card-%d" % (i + 1))
                    t.daemon = True
                    t.start()
                    threads.append(t)
        for i, proc in enumerate(procs):
            while proc.poll() is None:
                threads[2 * i].join(0.2)
            for t in threads[2 * i:2 * i + 2]:
                t.join()
            ok = proc.returncode == 0
            board.finish(i, "made and verified" if ok else "FAILED (exit %d)" % proc.returncode,
                         100 if ok else None)
    finally:
        con.end_board()
        for proc in procs:
            if proc.poll() is None:
                proc.wait()   # Ctrl-C reaches every worker too: each ends its card and its row
        # The images made here for cards that were not made go again, as for one card.
        for target, proc in zip(targets, procs + [None] * (len(targets) - len(procs))):
            if proc is None or proc.returncode != 0:
                target.remove_if_created(con)
    con.line("")
    for i, lines in enumerate(errors):   # what the workers warned of (an unwritable record ...)
        for line in lines:
            if line.startswith("fwtool: warning: "):
                sys.stderr.write("card %d: %s\n" % (i + 1, line))
    failed = 0
    for i, (d, proc) in enumerate(zip(disks, procs)):
        if proc.returncode == 0:
            con.line("card %d %s: made and verified" % (i + 1, d))
            continue
        failed += 1
        said = [line for line in errors[i] if line.startswith("fwtool: error: ")]
        why = said[-1][len("fwtool: error: "):] if said else (errors[i][-1] if errors[i] else "exit %d"
                                                                % proc.returncode)
        con.line("card %d %s: FAILED: %s" % (i + 1, d, why))
    if json_dir:
        from .output import write_json
        results = []
        for i, d in enumerate(disks):
            try:
                with open(os.path.join(json_dir, "%d.json" % (i + 1))) as f:
                    results.append(json.load(f))
            except (IOError, OSError, ValueError):
                results.append({"disk": d, "ok": False, "error": "the worker wrote no result"})
            results[-1]["exit_status"] = procs[i].returncode
        write_json(con, results, args.json, ran="the cards ran")
    if any(p.returncode == 130 for p in procs):
        raise Interrupted("interrupted: %d of %d cards made" % (len(disks) - failed, len(disks)))
    if failed:
        raise UserError("%d of %d cards failed" % (failed, len(disks)), "see each card's line above", status=1)
    con.line("%d of %d cards made and verified" % (len(disks), len(disks)))
    return 0
