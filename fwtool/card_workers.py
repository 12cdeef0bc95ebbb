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

The workers run in sessions of their own, so that a Ctrl-C at the terminal
reaches only this side, which hands it on to each worker once: whether the
terminal or only this process got the interrupt, each card ends as one Ctrl-C
ends it, and every card's outcome is still printed.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

from . import card_target
from .compat import on_sigint, own_session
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


def _worker_command(args, disk, number, faults, json_path):
    cmd = [sys.executable, BIN, "card", os.path.abspath(args.package), "--disk", disk, "--yes",
           "--worker", str(number)]
    if args.force:
        cmd.append("--force")
    if args.non_removable:
        cmd.append("--non-removable")
    for step in sorted(faults):
        cmd += ["--fail", "%d:%s" % (number, step)]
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
    if getattr(args, "station", None):
        cmd += ["--station", args.station]
    if args.log:
        cmd += ["--log", args.log]
    return cmd


def _same(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.abspath(a) == os.path.abspath(b)


def run(args, con, failing):
    """Makes a card on each --disk, each in a worker process; `failing` the test
    aids per card number (card.failing_cards)."""
    disks = args.disk
    for i, d in enumerate(disks):
        if any(_same(d, e) for e in disks[:i]):
            raise UserError("%s is given twice as --disk" % d, "name each card once")
    # Every target is checked (and a block device confirmed) before any image is created.
    force, non_removable = args.force, args.non_removable
    targets = []
    for d in disks:
        if os.path.lexists(d):
            targets.append(card_target.prepare_target(con, d, args.size, args.yes, force, non_removable))
        else:
            card_target.check_new(d, args.size)
            targets.append(None)
    try:
        for i, d in enumerate(disks):
            if targets[i] is None:
                targets[i] = card_target.prepare_target(con, d, args.size, True, force, non_removable)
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


class _Interrupts(object):
    """SIGINT on this side while workers run: each worker whose card run is still
    under way gets it once per Ctrl-C, as a terminal would give it; the run goes
    on to every outcome."""

    def __init__(self, con, procs, finished):
        self.con = con
        self.procs = procs
        self.finished = finished   # per card: its worker said the card run ended
        self.count = 0
        self.previous = None

    def __enter__(self):
        self.previous = on_sigint(self.handle)
        return self

    def __exit__(self, *exc):
        if self.previous is not None:
            signal.signal(signal.SIGINT, self.previous)

    def handle(self, *_):
        self.count += 1
        if self.count == 1:
            self.con.say("fwtool: interrupted: each card ends as Ctrl-C ends it, then every card's outcome "
                         "follows")
        self.forward()

    def forward(self):
        for i, proc in enumerate(self.procs):
            if proc.poll() is None and not self.finished[i]:
                try:
                    os.kill(proc.pid, signal.SIGINT)
                except OSError:   # it has just ended
                    pass


def _outcome(proc, errors):
    """(made, text) of one card's worker (None: it was never started)."""
    if proc is None:
        return False, "not started (interrupted)"
    if proc.returncode == 0:
        return True, "made and verified"
    if proc.returncode in (130, -signal.SIGINT):   # -SIGINT: cut off before it could take Ctrl-C
        return False, "INTERRUPTED: card not made"
    said = [line for line in errors if line.startswith("fwtool: error: ")]
    if said:
        why = said[-1][len("fwtool: error: "):]
    elif proc.returncode < 0:
        why = "the worker was ended by signal %d" % -proc.returncode
    else:
        why = errors[-1] if errors else "exit %d" % proc.returncode
    return False, "FAILED: %s" % why


def _run(args, con, disks, targets, failing, json_dir):
    labels = ["card %d %s" % (i + 1, os.path.basename(d)) for i, d in enumerate(disks)]
    con.line("making %d cards from %s, each on a worker of its own" % (len(disks), args.package))
    board = con.start_board(labels)
    procs, errors = [], [[] for _ in disks]
    finished = [False] * len(disks)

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
            elif "finish" in event:
                finished[i] = True   # the card maker is done; the worker checks the card

    def drain(i, proc):
        errors[i] = proc.stderr.read().decode("utf-8", "replace").splitlines()

    threads = []
    with _Interrupts(con, procs, finished) as interrupts:
        try:
            with open(os.devnull) as null:
                for i, d in enumerate(disks):
                    if interrupts.count:
                        break    # no card is started after a Ctrl-C
                    json_path = os.path.join(json_dir, "%d.json" % (i + 1)) if json_dir else None
                    proc = subprocess.Popen(_worker_command(args, d, i + 1, failing.get(i + 1, ()), json_path),
                                            stdin=null, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                            env=dict(os.environ), **own_session())
                    procs.append(proc)
                    if interrupts.count:
                        interrupts.forward()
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
                made, text = _outcome(proc, errors[i])
                board.finish(i, text if made else "interrupted" if text.startswith("INTERRUPTED")
                             else "FAILED (exit %d)" % proc.returncode, 100 if made else None)
        finally:
            con.end_board()
            for proc in procs:
                if proc.poll() is None:
                    proc.wait()   # each worker ends its card and its row
            # The images made here for cards that were not made go again, as for one card.
            for target, proc in zip(targets, procs + [None] * (len(targets) - len(procs))):
                if proc is None or proc.returncode != 0:
                    target.remove_if_created(con)
        # From here on a Ctrl-C changes nothing: every card has ended, and its
        # outcome is printed and saved whatever comes.
        outcomes = [_outcome(procs[i] if i < len(procs) else None, errors[i]) for i in range(len(disks))]
        con.line("")
        for i, lines in enumerate(errors):   # what the workers warned of (an unwritable record ...)
            for line in lines:
                if line.startswith("fwtool: warning: "):
                    sys.stderr.write("card %d: %s\n" % (i + 1, line))
        for i, (d, (made, text)) in enumerate(zip(disks, outcomes)):
            con.line("card %d %s: %s" % (i + 1, d, text))
        if json_dir:
            from .output import write_json
            results = []
            for i, d in enumerate(disks):
                try:
                    with open(os.path.join(json_dir, "%d.json" % (i + 1))) as f:
                        results.append(json.load(f))
                except (IOError, OSError, ValueError):
                    results.append({"disk": d, "ok": False, "error": outcomes[i][1]})
                results[-1]["exit_status"] = procs[i].returncode if i < len(procs) else None
            write_json(con, results, args.json, ran="the cards ran")
        interrupted = interrupts.count > 0 or any(text.startswith("INTERRUPTED") for made, text in outcomes)
    made = len([o for o in outcomes if o[0]])
    if interrupted:
        raise Interrupted("interrupted: %d of %d cards made" % (made, len(disks)))
    if made < len(disks):
        raise UserError("%d of %d cards failed" % (len(disks) - made, len(disks)), "see each card's line above",
                        status=1)
    con.line("%d of %d cards made and verified" % (len(disks), len(disks)))
    return 0
