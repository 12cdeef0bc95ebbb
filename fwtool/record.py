"""The station record: every device and card run that produce and card make, kept in
an SQLite database so that a shift can be looked back on (fwtool report).

One row per run. The row is written when the run starts (ended NULL) and completed
when it ends, so a run cut off by Ctrl-C, a kill or a power cut stays in the
record and shows as interrupted. The record is written by one connection per
process, shared by the device workers under a lock; WAL and a busy timeout let
several fwtool processes (several card workers, two benches on one record) write
at once. The record must never stop production: when it cannot be opened or
written (full disk, read-only folder ...) fwtool prints one warning line and the
runs go on unrecorded.

The schema carries its version in PRAGMA user_version; MIGRATIONS takes a record
of any earlier version forward, and a record made by a newer fwtool is left alone.
"""
import datetime
import hashlib
import os
import socket
import sqlite3
import sys
import threading
import time

from .compat import native

EPOCH = datetime.datetime(1970, 1, 1)
BUSY_TIMEOUT = 15.0   # seconds a writer waits for another process's write

# Outcomes of a run. A row whose outcome is still "running" after its process has
# ended is an interrupted run too (a kill or a power cut leaves no chance to say so).
RUNNING, OK, FAILED, INTERRUPTED = "running", "ok", "failed", "interrupted"

APP_TYPES = {1: "production", 2: "upgrade", 3: "USB-disk switch, production", 4: "USB-disk switch, upgrade"}

# Each entry (a list of statements) takes the record from the version before it to
# its own; the schema's version is the number of entries.
MIGRATIONS = [
    [
        """CREATE TABLE runs (
            id INTEGER PRIMARY KEY,
            kind TEXT NOT NULL,               -- 'device' or 'card'
            started TEXT NOT NULL,            -- UTC, ISO 8601, e.g. 2026-12-23T20:44:33.125Z
            ended TEXT,                       -- NULL while running (or when cut off)
            outcome TEXT NOT NULL,            -- running, ok, failed, interrupted
            station TEXT NOT NULL,            -- host name
            pid INTEGER NOT NULL,             -- the fwtool process that made the run
            device INTEGER,                   -- device number in its command (1, 2 ...), card: target number
            device_id TEXT,                   -- device identifier (hex), card: the target's path
            flash_type INTEGER,
            chip_id INTEGER,
            package_path TEXT NOT NULL,
            package_size INTEGER,
            package_sha256 TEXT,
            app_type INTEGER,                 -- 1 production, 2 upgrade, 3/4 the same after a USB-disk switch
            result INTEGER,                   -- what Production or Tolvane answered
            failed_step TEXT,
            error TEXT,
            bytes_written INTEGER,
            fwtool_version TEXT
        )""",
        "CREATE INDEX runs_started ON runs (started)",
        """CREATE TABLE steps (
            run_id INTEGER NOT NULL REFERENCES runs (id),
            position INTEGER NOT NULL,
            step TEXT NOT NULL,
            seconds REAL NOT NULL,
            PRIMARY KEY (run_id, position)
        )""",
    ],
    # 2: the code the failing step answered (the host library's refusal, or the
    # engine's traced 'ret = N'), beside Production's result.
    ["ALTER TABLE runs ADD COLUMN failed_code INTEGER"],
    # 3: each step row carries its run's kind, so that the report finds a step's
    # median and 95th percentile by walking this index instead of sorting every
    # step row of the record.
    ["ALTER TABLE steps ADD COLUMN kind TEXT",
     "UPDATE steps SET kind = (SELECT kind FROM runs WHERE runs.id = steps.run_id)",
     "CREATE INDEX steps_by_duration ON steps (kind, step, seconds)"],
]
SCHEMA_VERSION = len(MIGRATIONS)


def default_path():
    """$XDG_DATA_HOME/fwtool/station.db, else ~/.local/share/fwtool/station.db."""
    base = os.environ.get("XDG_DATA_HOME")
    if not base or not os.path.isabs(base):   # the XDG rule: a relative value is ignored
        base = os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "fwtool", "station.db")


def utc_iso(unix_time):
    """A Unix time as UTC ISO 8601 with milliseconds: 2026-12-23T20:44:33.125Z."""
    stamp = EPOCH + datetime.timedelta(seconds=unix_time)
    return stamp.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (stamp.microsecond // 1000)


def _days_from_civil(year, month, day):
    """Days from 1970-01-01 to a date of the proleptic Gregorian calendar."""
    year -= month <= 2
    era = year // 400
    of_era = year - era * 400
    of_year = (153 * (month + (-3 if month > 2 else 9)) + 2) // 5 + day - 1
    of_era_days = of_era * 365 + of_era // 4 - of_era // 100 + of_year
    return era * 146097 + of_era_days - 719468


def parse_iso(text):
    """A Unix time from utc_iso's form (or without fraction or Z). Sliced by hand:
    the report parses a time for every run, and strptime is slow."""
    text = text.rstrip("Z")
    head, _, frac = text.partition(".")
    try:
        if len(head) != 19 or head[4] != "-" or head[7] != "-" or head[10] not in "T " or head[13] != ":" \
                or head[16] != ":":
            raise ValueError
        month, day = int(head[5:7]), int(head[8:10])
        hour, minute, second = int(head[11:13]), int(head[14:16]), int(head[17:19])
        if not (1 <= month <= 12 and 1 <= day <= 31 and hour < 24 and minute < 60 and second < 61):
            raise ValueError
        days = _days_from_civil(int(head[:4]), month, day)
        fraction = float("0." + frac) if frac else 0.0
    except ValueError:
        raise ValueError("not a UTC time of the record: %r" % text)
    return days * 86400 + hour * 3600 + minute * 60 + second + fraction


def file_digest(path):
    """(size, SHA-256 in hex) of a file."""
    h = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                break
            size += len(block)
            h.update(block)
    return size, h.hexdigest()


def fwtool_version():
    import fwtool
    return getattr(fwtool, "__version__", None) or "unversioned"


class RecordError(Exception):
    pass


def migrate(conn):
    """Takes the database to SCHEMA_VERSION; refuses one made by a newer fwtool.

    The version is read and every step applied inside one write transaction, so
    two processes that open a new record at once cannot both create it, and a
    migration cut off halfway leaves the record as it was."""
    conn.execute("BEGIN IMMEDIATE")
    try:
        version = conn.execute("PRAGMA user_version").fetchone()[0]
        if version > SCHEMA_VERSION:
            raise RecordError("it has schema version %d, newer than this fwtool's %d"
                              % (version, SCHEMA_VERSION))
        for number in range(version, SCHEMA_VERSION):
            for statement in MIGRATIONS[number]:
                conn.execute(statement)
        if version != SCHEMA_VERSION:
            conn.execute("PRAGMA user_version = %d" % SCHEMA_VERSION)
        conn.execute("COMMIT")
    except Exception:
        conn.execute("ROLLBACK")
        raise


def _make_current(conn):
    if conn.execute("PRAGMA journal_mode").fetchone()[0].lower() != "wal":
        conn.execute("PRAGMA journal_mode = WAL")
    migrate(conn)


def _retry_while_locked(fn):
    """Runs fn, again while the database answers that it is locked. Turning a new
    record to WAL needs it alone, and SQLite answers at once, without waiting, when
    another process opens the same new record at that moment (several card workers
    starting together)."""
    deadline = time.time() + BUSY_TIMEOUT
    while True:
        try:
            return fn()
        except sqlite3.OperationalError as e:
            if "locked" not in str(e) or time.time() > deadline:
                raise
            time.sleep(0.02)


def connect(path, create=True):
    """An open record at `path`, made current when `create` (the writers); one to
    read (create false) is left at its version, which the report can read as
    long as it is not newer than this fwtool's. Raises RecordError or sqlite3.Error."""
    if not create and not os.path.isfile(path):
        raise RecordError("there is no record at %s" % path)
    folder = os.path.dirname(os.path.abspath(path))
    if create and not os.path.isdir(folder):
        try:
            os.makedirs(folder)
        except OSError as e:
            if not os.path.isdir(folder):   # another worker may have made it meanwhile
                raise RecordError("cannot create the folder %s (%s)" % (folder, e.strerror))
    conn = sqlite3.connect(path, timeout=BUSY_TIMEOUT, check_same_thread=False, isolation_level=None)
    try:
        conn.execute("PRAGMA busy_timeout = %d" % int(BUSY_TIMEOUT * 1000))
        if create:
            _retry_while_locked(lambda: _make_current(conn))
        else:
            version = conn.execute("PRAGMA user_version").fetchone()[0]
            if version > SCHEMA_VERSION:
                raise RecordError("it has schema version %d, newer than this fwtool's %d"
                                  % (version, SCHEMA_VERSION))
    except Exception:
        conn.close()
        raise
    return conn


class Record(object):
    """The record one fwtool process writes. Every method is safe from any thread
    and never raises: the first failure prints one warning line through `warn`
    and turns the record off for the rest of the process."""

    def __init__(self, path, warn):
        self.path = path
        self._warn = warn
        self._lock = threading.Lock()
        self._conn = None
        self._open_runs = set()
        self.station = socket.gethostname()
        self.version = fwtool_version()
        try:
            self._conn = connect(path)
        except (sqlite3.Error, RecordError, OSError, IOError) as e:
            self._fail(e)

    @property
    def active(self):
        return self._conn is not None

    def _fail(self, error):
        if self._conn is not None:
            try:
                self._conn.close()
            except sqlite3.Error:
                pass
        self._conn = None
        self._warn("station record %s not written (%s): production goes on without it"
                   % (self.path, native(str(error)) or type(error).__name__))

    def _write(self, fn):
        with self._lock:
            if self._conn is None:
                return None
            try:
                self._conn.execute("BEGIN IMMEDIATE")
                try:
                    answer = fn(self._conn)
                    self._conn.execute("COMMIT")
                    return answer
                except Exception:
                    try:
                        self._conn.execute("ROLLBACK")
                    except sqlite3.Error:
                        pass
                    raise
            except (sqlite3.Error, OSError, IOError) as e:
                self._fail(e)
                return None

    def start(self, kind, package_path, package_info, device=None, device_id=None, flash_type=None,
              chip_id=None, app_type=None, started=None):
        """Writes the row of a run that begins; answers its id (None when not recorded)."""
        size, digest = package_info or (None, None)

        def insert(conn):
            cur = conn.execute(
                "INSERT INTO runs (kind, started, outcome, station, pid, device, device_id, flash_type, chip_id, "
                "package_path, package_size, package_sha256, app_type, fwtool_version) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                (kind, utc_iso(started or time.time()), RUNNING, self.station, os.getpid(), device, device_id,
                 flash_type, chip_id, os.path.abspath(package_path), size, digest, app_type, self.version))
            return cur.lastrowid

        run_id = self._write(insert)
        if run_id is not None:
            with self._lock:
                self._open_runs.add(run_id)
        return run_id

    def finish(self, run_id, ok, result=None, failed_step=None, error=None, steps=(), bytes_written=None,
               ended=None, outcome=None, flash_type=None, chip_id=None, failed_code=None):
        """Completes a run's row: its outcome, result, failing step and text, step
        durations, and what the run found out (flash type, chip) when given."""
        if run_id is None:
            return

        def update(conn):
            conn.execute("UPDATE runs SET ended = ?, outcome = ?, result = ?, failed_step = ?, failed_code = ?, "
                         "error = ?, bytes_written = ?, flash_type = coalesce(?, flash_type), "
                         "chip_id = coalesce(?, chip_id) WHERE id = ?",
                         (utc_iso(ended or time.time()), outcome or (OK if ok else FAILED), result,
                          failed_step, failed_code, error or None, bytes_written, flash_type, chip_id, run_id))
            conn.execute("DELETE FROM steps WHERE run_id = ?", (run_id,))
            conn.executemany("INSERT INTO steps (run_id, position, step, seconds, kind) "
                             "VALUES (?, ?, ?, ?, (SELECT kind FROM runs WHERE id = ?))",
                             [(run_id, i, name, round(seconds, 6), run_id) for i, (name, seconds) in enumerate(steps)])
            return True

        self._write(update)
        with self._lock:
            self._open_runs.discard(run_id)

    def step(self, run_id, name):
        """Notes the step a running run has reached, so that a run cut off without a
        chance to say so (a kill, a power cut) still shows where it was."""
        if run_id is None:
            return
        self._write(lambda conn: conn.execute("UPDATE runs SET failed_step = ? WHERE id = ? AND ended IS NULL",
                                              (name, run_id)))

    def interrupt_open_runs(self):
        """Marks every run this process started and did not finish as interrupted,
        keeping the step each had reached."""
        with self._lock:
            open_runs = sorted(self._open_runs)
            self._open_runs.clear()
        if open_runs:
            ended = utc_iso(time.time())
            self._write(lambda conn: conn.executemany(
                "UPDATE runs SET ended = ?, outcome = ?, error = 'interrupted' WHERE id = ? AND ended IS NULL",
                [(ended, INTERRUPTED, run_id) for run_id in open_runs]))

    def close(self):
        self.interrupt_open_runs()
        with self._lock:
            if self._conn is not None:
                try:
                    self._conn.close()
                except sqlite3.Error:
                    pass
                self._conn = None


class NoRecord(object):
    """Stands in for Record with --no-record."""
    active = False
    path = None

    def start(self, *args, **kwargs):
        return None

    def step(self, *args, **kwargs):
        pass

    def finish(self, *args, **kwargs):
        pass

    def interrupt_open_runs(self, *args, **kwargs):
        pass

    def close(self):
        pass


class StepClock(object):
    """Times a run's steps from the status texts that arrive while it runs: each
    step lasts from its status until the next status or the end of the run."""

    def __init__(self, name_of, on_step=None, now=time.time):
        self._name_of = name_of
        self._on_step = on_step
        self._now = now
        self._lock = threading.Lock()
        self._steps = []          # [name, began]
        self.ended = None

    def status(self, text):
        name = self._name_of(text)
        if not name:
            return
        with self._lock:
            if self._steps and self._steps[-1][0] == name:
                return
            self._steps.append([name, self._now()])
        if self._on_step:
            self._on_step(name)

    def last(self):
        with self._lock:
            return self._steps[-1][0] if self._steps else None

    def durations(self, end=None):
        """[(step, seconds)] up to `end` (default now)."""
        with self._lock:
            steps = [list(s) for s in self._steps]
        end = end if end is not None else self._now()
        out = []
        for i, (name, began) in enumerate(steps):
            until = steps[i + 1][1] if i + 1 < len(steps) else end
            out.append((name, max(0.0, until - began)))
        return out


# Device status texts whose step has a name of its own (the names --fail takes).
DEVICE_STEPS = {"write file": "wfile", "transfer over": "over"}


def device_step(status):
    """The step a device status text names: "DOWNLOAD MBREC ..." -> "mbrec",
    "WRITE FILE ..." -> "wfile"; any other text, lower case."""
    text = status.strip().rstrip(".").strip().lower()
    if not text:
        return None
    if text.startswith("download "):
        return text[len("download "):].strip()
    return DEVICE_STEPS.get(text, text)


def card_step(status):
    """The step a card maker's status names, as it says it ("Check Disk" -> "check disk")."""
    text = status.strip().rstrip(".").strip()
    return text.lower() or None


def warn(text):
    """One warning line on standard error (the record's only way to speak)."""
    sys.stderr.write("fwtool: warning: %s\n" % text)
    sys.stderr.flush()


def open_record(args, warn=warn):
    """The record the command's options ask for: --no-record, --record PATH, or the default."""
    if getattr(args, "no_record", False):
        return NoRecord()
    return Record(getattr(args, "record", None) or default_path(), warn)
