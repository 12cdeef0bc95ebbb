"""The station record: every device and card run that produce and card make, kept in
an SQLite database so that a shift can be looked back on (fwtool report).

One row per run. The row is written when the run starts (ended NULL) and completed
when it ends, so a run cut off by Ctrl-C, a kill or a power cut stays in the
record and shows as interrupted. The record is written by one connection per
process, shared by the device workers under a lock; WAL and a busy timeout let
several fwtool processes (several card workers, two benches on one record) write
at once. The record must never stop production: when it cannot be opened or
written (full disk, read-only folder ...) fwtool prints one warning line, and the
runs wait in memory (bounded) to be written when it can take them again.

Every run is named by a UUID made when it starts, so that the records of several
stations (or copies of one) can be read together without counting a run twice;
it carries the station's name (--station, default the host name), the host it
ran on, the fixture port and the unit's serial number when known. While a
process writes the record it keeps a heartbeat row in `stations`, renewed every
HEARTBEAT_SECONDS: a reader on another host tells a running run from one cut off
by it.

The schema carries its version in PRAGMA user_version; MIGRATIONS takes a record
of any earlier version forward, and a record made by a newer fwtool is left alone.
"""
import collections
import datetime
import hashlib
import itertools
import os
import socket
import sqlite3
import sys
import threading
import time
import uuid

from .compat import PY3, native

EPOCH = datetime.datetime(1970, 1, 1)
BUSY_TIMEOUT = 15.0   # seconds a writer waits for another process's write
HEARTBEAT_SECONDS = 5.0   # how often a writing process renews its heartbeat row
# A running run of another host whose process has given no sign of life for this
# long counts as interrupted.
SILENT_AFTER = 30.0
# Names the runs of records made before runs had UUIDs (see earlier_uuid).
EARLIER_RUNS = uuid.UUID("5b0c7f36-6d0e-4d2b-9a63-0f3c2f1a7e41")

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
    # 3: identity. Each run's UUID (earlier runs get one made from what names them
    # in their record, the same in every copy of it), the host it ran on (the
    # station's name was the host's until now), the fixture port and the unit's
    # serial; the heartbeat rows of the processes that write the record.
    [
        "ALTER TABLE runs ADD COLUMN uuid TEXT",
        "ALTER TABLE runs ADD COLUMN host TEXT",
        "ALTER TABLE runs ADD COLUMN port TEXT",
        "ALTER TABLE runs ADD COLUMN serial TEXT",
        "UPDATE runs SET host = station, uuid = fwtool_earlier_uuid(station, pid, started, id) WHERE uuid IS NULL",
        "CREATE UNIQUE INDEX runs_uuid ON runs (uuid)",
        "CREATE INDEX runs_serial ON runs (serial)",
        """CREATE TABLE stations (
            host TEXT NOT NULL,
            pid INTEGER NOT NULL,
            station TEXT NOT NULL,
            started TEXT NOT NULL,            -- when the process opened the record
            seen TEXT NOT NULL,               -- its last heartbeat
            ended TEXT,                       -- set when it closed the record
            PRIMARY KEY (host, pid)
        )""",
    ],
    # 4: forwarding to a line server. Each run counts its changes (revision, kept by
    # a trigger, so every writer keeps it without knowing); line_sent says which
    # revision of a run a line server (named by its line_id) has committed, or why
    # it refused it; line_status keeps the forwarder's last success and error.
    [
        "ALTER TABLE runs ADD COLUMN revision INTEGER NOT NULL DEFAULT 1",
        """CREATE TRIGGER runs_revision AFTER UPDATE ON runs WHEN NEW.revision = OLD.revision
           BEGIN UPDATE runs SET revision = OLD.revision + 1 WHERE id = NEW.id; END""",
        """CREATE TABLE line_sent (
            line_id TEXT NOT NULL,            -- the line server's own identity
            run_id INTEGER NOT NULL REFERENCES runs (id),
            revision INTEGER NOT NULL,        -- the run's revision the server has (or refused)
            sent TEXT NOT NULL,               -- UTC, when the server committed it (or refused it)
            refused TEXT,                     -- the server's reason when it refused the row
            PRIMARY KEY (line_id, run_id)
        )""",
        """CREATE TABLE line_status (
            line_id TEXT PRIMARY KEY,
            server TEXT NOT NULL,             -- the server as shown (never a password)
            last_success TEXT,
            last_error TEXT,
            last_error_at TEXT
        )""",
    ],
    # 5: each step row carries its run's kind, so that the report finds a step's
    # median and 95th percentile by walking this index instead of sorting every
    # step row of the record.
    ["ALTER TABLE steps ADD COLUMN kind TEXT",
     "UPDATE steps SET kind = (SELECT kind FROM runs WHERE runs.id = steps.run_id)",
     "CREATE INDEX steps_by_duration ON steps (kind, step, seconds)"],
    # 6: what the report counts, in indexes it reads without the rows: the runs by
    # outcome, kind, station, port and serial (the counts by station and port, in
    # the order they are grouped; the failures and the running rows, sought), and
    # the runs by start with their end, kind and outcome (the span, the production
    # time and the yield over time), which takes the place of the index of starts.
    ["CREATE INDEX runs_by_outcome ON runs (outcome, kind, station, port, serial)",
     "CREATE INDEX runs_by_start ON runs (started, ended, kind, outcome)",
     "DROP INDEX runs_started"],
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


def new_run_uuid():
    """The UUID of a run that begins, as text."""
    return str(uuid.uuid4())


def earlier_uuid(station, pid, started, run_id):
    """The UUID of a run recorded before runs had one: made from its station,
    process, start and row number, so that every copy of the record names it
    alike and a report over two copies counts it once."""
    name = u"%s|%s|%s|%s" % (native(station), pid, native(started), run_id)
    return str(uuid.uuid5(EARLIER_RUNS, name if PY3 else name.encode("utf-8")))


def add_functions(conn):
    """The SQL functions of ours that the record's migrations and the report use."""
    conn.create_function("fwtool_earlier_uuid", 4, earlier_uuid)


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
    add_functions(conn)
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


# Operations held in memory while the record cannot take them (a few per run),
# and the seconds between tries to write them meanwhile.
MAX_WAITING = 20000
RETRY = 1.0
# Free space below which --require-record refuses the record before a run.
MIN_FREE = 1 << 20


class Record(object):
    """The record one fwtool process writes. Every method is safe from any thread
    and never raises.

    What the record cannot take (a full disk, a read-only or missing folder, a
    record locked too long) waits in memory, in order, and is written as soon as
    it can be: at the next write after RETRY seconds, and at close. The first
    failure prints one warning line through `warn`; close says what could not be
    written in the end. When a run's row cannot grow, its outcome is still written
    without its step times, so that a run that ended is never left 'running'."""

    def __init__(self, path, warn, station=None, heartbeat=HEARTBEAT_SECONDS):
        self.path = path
        self._warn = warn
        self._lock = threading.Lock()
        self._conn = None
        self._waiting = collections.deque()     # [kind, handle, fields]
        self._ids = {}                          # handle -> row id
        self._kinds = {}
        self._open_runs = set()                 # handles started and not finished
        self._handles = itertools.count(1)
        self._failure = None                    # the error of the current outage
        self._warned = False
        self._next_try = 0.0
        self._final = None                      # an error that no retry mends (a newer record)
        self.unwritten = 0                      # runs not (wholly) written when closed
        self.host = socket.gethostname()
        self.station = station or self.host
        self.version = fwtool_version()
        self._opened = utc_iso(time.time())
        self._stop_beating = threading.Event()
        self._beater = None
        with self._lock:
            self._connect()
        if heartbeat and self._final is None:
            # The heartbeat also writes what waits while no run comes to do it.
            self.beat()
            self._beater = threading.Thread(target=self._beat_until_closed, args=(heartbeat,),
                                            name="record-heartbeat")
            self._beater.daemon = True
            self._beater.start()

    def beat(self, ended=False):
        """Renews this process's heartbeat row (with `ended`: says it has closed)."""
        now = utc_iso(time.time())
        self._submit(("beat", None, (self.host, os.getpid(), self.station, self._opened, now,
                                     now if ended else None)))

    def _beat_until_closed(self, every):
        while not self._stop_beating.wait(every):
            self.beat()

    @property
    def active(self):
        """True while every run so far is written."""
        return self._conn is not None and not self._waiting and self._failure is None

    def _connect(self):
        try:
            self._conn = connect(self.path)
            return True
        except (sqlite3.Error, RecordError, OSError, IOError) as e:
            if isinstance(e, RecordError) and "newer" in str(e):
                self._final = e
            self._failed(e)
            return False

    def _failed(self, error):
        if self._failure is None:
            self._failure = error
        self._next_try = time.time() + RETRY
        if not self._warned:
            self._warned = True
            later = "" if self._final else "; its runs wait and are written when it can take them"
            self._warn("station record %s not written (%s): production goes on%s"
                       % (self.path, _text(error), later))

    # --- writing what waits ---

    def _apply(self, conn, op, light=False):
        """Writes one operation; answers False when it must wait for its run's row."""
        kind, handle, fields = op
        if kind == "start":
            cur = conn.execute(
                "INSERT INTO runs (kind, started, outcome, station, pid, device, device_id, flash_type, chip_id, "
                "package_path, package_size, package_sha256, app_type, fwtool_version, uuid, host, port, serial) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", fields)
            self._ids[handle] = cur.lastrowid
            return True
        if kind == "beat":
            conn.execute("INSERT OR REPLACE INTO stations (host, pid, station, started, seen, ended) "
                         "VALUES (?, ?, ?, ?, ?, ?)", fields)
            return True
        run_id = self._ids.get(handle)
        if run_id is None:
            return False
        if kind == "step":
            conn.execute("UPDATE runs SET failed_step = ? WHERE id = ? AND ended IS NULL", (fields, run_id))
            return True
        if kind == "interrupt":     # keeps the step the run had reached
            conn.execute("UPDATE runs SET ended = ?, outcome = ?, error = 'interrupted' WHERE id = ? AND ended IS NULL",
                         (fields, INTERRUPTED, run_id))
            return True
        row, steps = fields if kind == "finish" else (None, fields)
        if row is not None:
            conn.execute("UPDATE runs SET ended = ?, outcome = ?, result = ?, failed_step = ?, failed_code = ?, "
                         "error = ?, bytes_written = ?, flash_type = coalesce(?, flash_type), "
                         "chip_id = coalesce(?, chip_id) WHERE id = ?", row + (run_id,))
        if not light:
            conn.execute("DELETE FROM steps WHERE run_id = ?", (run_id,))
            conn.executemany("INSERT INTO steps (run_id, position, step, seconds, kind) VALUES (?, ?, ?, ?, ?)",
                             [(run_id, i, name, seconds, self._kinds.get(handle))
                              for i, (name, seconds) in enumerate(steps)])
        return True

    def _transaction(self, ops, light=False):
        """Writes `ops` in one transaction; answers the ops that wait for their row."""
        conn = self._conn
        conn.execute("BEGIN IMMEDIATE")
        ids = dict(self._ids)
        try:
            left = [op for op in ops if not self._apply(conn, op, light)]
            conn.execute("COMMIT")
            return left
        except BaseException:
            self._ids = ids
            try:
                conn.execute("ROLLBACK")
            except sqlite3.Error:
                pass
            raise

    def _flush(self, force=False):
        """Writes what waits, as far as the record takes it (lock held)."""
        if not self._waiting or self._final is not None:
            return
        if not force and self._failure is not None and time.time() < self._next_try:
            return
        if self._conn is None and not self._connect():
            return
        ops = list(self._waiting)
        try:
            left = self._transaction(ops)
            self._waiting = collections.deque(left)
            self._failure = None
            return
        except (sqlite3.Error, OSError, IOError) as e:
            error = e
        # One at a time: what fits goes in; a run's row that cannot be made keeps
        # its later operations waiting; an outcome goes in without its step times
        # when only that fits.
        left, blocked = [], set()
        for op in ops:
            if op[1] in blocked:
                left.append(op)
                continue
            try:
                if self._transaction([op]):
                    left.append(op)
                continue
            except (sqlite3.Error, OSError, IOError) as e:
                error = e
            if op[0] in ("finish", "interrupt") and op[1] in self._ids:
                try:
                    self._transaction([op], light=True)
                    if op[0] == "finish" and op[2][1]:
                        left.append(("steps", op[1], op[2][1]))   # the step times, when there is room
                    continue
                except (sqlite3.Error, OSError, IOError) as e:
                    error = e
            left.append(op)
            blocked.add(op[1])
        self._waiting = collections.deque(left)
        if left:
            self._failed(error)
        else:
            self._failure = None

    def _submit(self, op):
        with self._lock:
            if self._final is not None:
                return
            if op[0] == "step" and self._waiting and self._waiting[-1][:2] == ("step", op[1]):
                self._waiting[-1] = op     # only the step reached last matters
            elif op[0] == "beat":          # only the last sign of life matters
                self._waiting = collections.deque(w for w in self._waiting if w[0] != "beat")
                self._waiting.append(op)
            else:
                self._waiting.append(op)
            if len(self._waiting) > MAX_WAITING:
                self._make_room()
            self._flush()

    def _make_room(self):
        """Drops the step notes and heartbeats that wait, then the oldest waiting
        run (lock held)."""
        kept = collections.deque(op for op in self._waiting if op[0] not in ("step", "beat"))
        if len(kept) > MAX_WAITING // 2:
            oldest = kept[0][1]
            kept = collections.deque(op for op in kept if op[1] != oldest)
            self.unwritten += 1
        self._waiting = kept

    # --- the runs ---

    def start(self, kind, package_path, package_info, device=None, device_id=None, flash_type=None,
              chip_id=None, app_type=None, started=None, run_uuid=None, port=None, serial=None):
        """Writes the row of a run that begins (named by `run_uuid`, a new UUID when
        not given); answers its handle for step and finish."""
        size, digest = package_info or (None, None)
        handle = next(self._handles)
        with self._lock:
            self._open_runs.add(handle)
            self._kinds[handle] = kind
        self._submit(("start", handle, (kind, utc_iso(started or time.time()), RUNNING, self.station, os.getpid(),
                                        device, device_id, flash_type, chip_id, os.path.abspath(package_path), size,
                                        digest, app_type, self.version, run_uuid or new_run_uuid(), self.host,
                                        port, serial)))
        return handle

    def finish(self, run_id, ok, result=None, failed_step=None, error=None, steps=(), bytes_written=None,
               ended=None, outcome=None, flash_type=None, chip_id=None, failed_code=None):
        """Completes a run's row: its outcome, result, failing step and text, step
        durations, and what the run found out (flash type, chip) when given."""
        if run_id is None:
            return
        with self._lock:
            self._open_runs.discard(run_id)
        row = (utc_iso(ended or time.time()), outcome or (OK if ok else FAILED), result, failed_step, failed_code,
               error or None, bytes_written, flash_type, chip_id)
        self._submit(("finish", run_id, (row, [(name, round(seconds, 6)) for name, seconds in steps])))

    def step(self, run_id, name):
        """Notes the step a running run has reached, so that a run cut off without a
        chance to say so (a kill, a power cut) still shows where it was."""
        if run_id is None:
            return
        self._submit(("step", run_id, name))

    def interrupt_open_runs(self):
        """Marks every run this process started and did not finish as interrupted,
        keeping the step each had reached."""
        with self._lock:
            open_runs = sorted(self._open_runs)
            self._open_runs.clear()
        ended = utc_iso(time.time())
        for handle in open_runs:
            self._submit(("interrupt", handle, ended))

    def close(self):
        """Writes what waits, a last time, and says what could not be written."""
        self.interrupt_open_runs()
        self._stop_beating.set()
        if self._beater is not None:
            self._beater.join()
            self._beater = None
            self.beat(ended=True)
        with self._lock:
            self._flush(force=True)
            waiting = set(op[1] for op in self._waiting if op[0] not in ("steps", "beat"))
            self.unwritten += len(waiting)
            if self.unwritten:
                self._warn("station record %s: %d run%s not written (%s)"
                           % (self.path, self.unwritten, "" if self.unwritten == 1 else "s",
                              _text(self._failure or self._final)))
                _UNWRITTEN.append((self.path, self.unwritten, _text(self._failure or self._final)))
            self._waiting.clear()
            if self._conn is not None:
                try:
                    self._conn.close()
                except sqlite3.Error:
                    pass
                self._conn = None


def _text(error):
    return native(str(error)) or type(error).__name__ if error is not None else "unknown"


# (path, runs, why) of each record closed with runs it could not write.
_UNWRITTEN = []


def unwritten():
    """What the records of this process could not write: [(path, runs, why)]."""
    return list(_UNWRITTEN)


def check_writable(path):
    """Refuses (RecordError) a record that cannot be written now: one that cannot
    be opened and made current, or on a file system with less than MIN_FREE left."""
    try:
        connect(path).close()
    except (sqlite3.Error, OSError, IOError) as e:
        raise RecordError(_text(e))
    try:
        fs = os.statvfs(os.path.dirname(os.path.abspath(path)))
    except OSError:
        return
    if fs.f_bavail * fs.f_frsize < MIN_FREE:
        raise RecordError("its file system has %d bytes left" % (fs.f_bavail * fs.f_frsize))


class NoRecord(object):
    """Stands in for Record with --no-record."""
    active = False
    path = None

    def __init__(self, station=None):
        self.host = socket.gethostname()
        self.station = station or self.host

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
    from .output import shown
    sys.stderr.write("fwtool: warning: %s\n" % shown(text))
    sys.stderr.flush()


def path_of(args):
    return getattr(args, "record", None) or default_path()


def open_record(args, warn=warn):
    """The record the command's options ask for: --no-record, --record PATH, or the
    default; its runs are named by --station (default the host name)."""
    if getattr(args, "no_record", False):
        return NoRecord(getattr(args, "station", None))
    return Record(path_of(args), warn, station=getattr(args, "station", None))
