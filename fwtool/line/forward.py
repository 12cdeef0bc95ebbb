"""The forwarder: sends the runs and steps of a station record that the line
server does not have yet, in batches, and marks each one sent (in the record's
line_sent) only once the server has committed it.

Sending is idempotent. A run is keyed by its UUID and carries its revision (the
record's count of its changes); the server takes a sent state only when it is
later than the one it holds: a finished run over a running one, else a higher
revision, never the reverse. A batch sent twice (the forwarder killed between the
server's commit and the record's mark) changes nothing. A row the server refuses
(a constraint, a value it cannot hold) is marked refused with the reason, the rest
of its batch still sent; it is tried again once the run changes.

Every value goes to the server as a bound parameter: one array per column,
unnested on the server, so a batch is one statement however many runs it holds.
"""
import sqlite3
import threading
import time

from .. import record
from . import CHANNEL, LineAway, clean, client, connect, schema

BATCH = 500              # runs per transaction on the server
RETRY_FIRST = 1.0        # seconds before the first retry while the server is away
RETRY_MOST = 30.0        # the longest wait between retries
EVERY = 1.0              # how often a station's forwarder looks for new runs

# The columns of a run as sent, with their type on the server.
RUN_COLUMNS = (("uuid", "uuid"), ("revision", "integer"), ("kind", "text"), ("started", "timestamptz"),
               ("ended", "timestamptz"), ("outcome", "text"), ("station", "text"), ("host", "text"),
               ("pid", "integer"), ("port", "text"), ("serial", "text"), ("device", "integer"),
               ("device_id", "text"), ("flash_type", "integer"), ("chip_id", "bigint"), ("package_path", "text"),
               ("package_size", "bigint"), ("package_sha256", "text"), ("app_type", "integer"),
               ("result", "integer"), ("failed_step", "text"), ("failed_code", "bigint"), ("error", "text"),
               ("bytes_written", "bigint"), ("fwtool_version", "text"))
_NAMES = [n for n, _ in RUN_COLUMNS]

UPSERT_RUNS = (
    "INSERT INTO fwtool.runs AS r (%s, received, updated) SELECT %s, clock_timestamp(), clock_timestamp() "
    "FROM unnest(%s) AS u(%s) "
    "ON CONFLICT (uuid) DO UPDATE SET (%s, updated) = (%s, clock_timestamp()) "
    # a later state only: a finished run over a running one, else a higher revision
    "WHERE (r.outcome = 'running' AND EXCLUDED.outcome <> 'running') "
    "OR ((r.outcome = 'running') = (EXCLUDED.outcome = 'running') AND r.revision < EXCLUDED.revision) "
    "RETURNING uuid::text") % (
        ", ".join(_NAMES),
        ", ".join("u.%s::%s" % (n, t) for n, t in RUN_COLUMNS),
        ", ".join(["%s::text[]"] * len(RUN_COLUMNS)),
        ", ".join(_NAMES),
        ", ".join(_NAMES[1:]),
        ", ".join("EXCLUDED.%s" % n for n in _NAMES[1:]))

NOTIFY = "SELECT pg_notify(%s, '')"   # sent when the transaction commits
DELETE_STEPS = "DELETE FROM fwtool.steps WHERE run_uuid = ANY(%s::uuid[])"
INSERT_STEPS = ("INSERT INTO fwtool.steps (run_uuid, position, step, seconds) "
                "SELECT u.r::uuid, u.p, u.s, u.t FROM unnest(%s::text[], %s::integer[], %s::text[], "
                "%s::double precision[]) AS u(r, p, s, t)")
UPSERT_STATIONS = (
    "INSERT INTO fwtool.stations AS s (host, pid, started, station, seen, ended, seen_server) "
    "SELECT u.h, u.p, u.st::timestamptz, u.n, u.se::timestamptz, u.e::timestamptz, "
    "clock_timestamp() - (%s::timestamptz - u.se::timestamptz) "
    "FROM unnest(%s::text[], %s::integer[], %s::text[], %s::text[], %s::text[], %s::text[]) AS u(h, p, st, n, se, e) "
    "ON CONFLICT (host, pid, started) DO UPDATE SET seen = EXCLUDED.seen, ended = coalesce(EXCLUDED.ended, s.ended), "
    "station = EXCLUDED.station, seen_server = greatest(s.seen_server, EXCLUDED.seen_server) "
    "WHERE EXCLUDED.seen > s.seen OR (EXCLUDED.ended IS NOT NULL AND s.ended IS NULL)")

PENDING = ("SELECT r.* FROM runs r LEFT JOIN line_sent s ON s.line_id = ? AND s.run_id = r.id "
           "WHERE s.run_id IS NULL OR s.revision < r.revision ORDER BY r.id LIMIT ?")
COUNT_PENDING = ("SELECT count(*) FROM runs r LEFT JOIN line_sent s ON s.line_id = ? AND s.run_id = r.id "
                 "WHERE s.run_id IS NULL OR s.revision < r.revision")


def _text(value):
    return None if value is None else u"%s" % (value,)


def _iso_now():
    return record.utc_iso(time.time())


class Outcome(object):
    """What one sync did."""

    def __init__(self):
        self.sent = 0
        self.refused = []     # [(uuid, reason)]
        self.batches = 0

    def __repr__(self):
        return "sent %d, refused %d in %d batches" % (self.sent, len(self.refused), self.batches)


class Forwarder(object):
    """Forwards one station record to one line server. Not thread-safe: one
    thread (a station's forwarder, or fwtool line sync) uses it."""

    def __init__(self, record_path, url, batch=BATCH):
        self.record_path = record_path
        self.url = url
        self.batch = batch
        self._local = None
        self._server = None
        self.line_id = None
        self._stations_sent = {}

    # -- the station record
    def local(self):
        if self._local is None:
            self._local = record.connect(self.record_path)
        return self._local

    def waiting(self, line_id=None):
        """How many runs of the record the line server does not have in their last
        state (the refused ones not counted: they wait for a change)."""
        line_id = line_id or self.line_id or self.known_line_id()
        if line_id is None:
            return self.local().execute("SELECT count(*) FROM runs").fetchone()[0]
        return self.local().execute(COUNT_PENDING, (line_id,)).fetchone()[0]

    def known_line_id(self):
        """The line this record was last forwarded to (None: never)."""
        row = self.local().execute("SELECT line_id FROM line_status ORDER BY coalesce(last_success, '') DESC "
                                   "LIMIT 1").fetchone()
        return row[0] if row else None

    def _read_batch(self):
        conn = self.local()
        conn.execute("BEGIN")   # one snapshot: each run with the steps of that state
        try:
            cur = conn.execute(PENDING, (self.line_id, self.batch))
            names = [d[0] for d in cur.description]
            runs = [dict(zip(names, row)) for row in cur.fetchall()]
            steps = {}
            if runs:
                ids = [r["id"] for r in runs]
                marks = ",".join("?" * len(ids))
                for run_id, position, step, seconds in conn.execute(
                        "SELECT run_id, position, step, seconds FROM steps WHERE run_id IN (%s) "
                        "ORDER BY run_id, position" % marks, ids):
                    steps.setdefault(run_id, []).append((position, step, seconds))
            beats = conn.execute("SELECT host, pid, station, started, seen, ended FROM stations").fetchall()
        finally:
            conn.execute("COMMIT")
        for r in runs:
            r["steps"] = steps.get(r["id"], [])
        return runs, beats

    def _mark(self, runs, refused):
        """Notes in the record what the server has committed (or refused)."""
        now = _iso_now()
        rows = [(self.line_id, r["id"], r["revision"], now, refused.get(r["uuid"])) for r in runs]
        conn = self.local()
        conn.execute("BEGIN IMMEDIATE")
        try:
            conn.executemany("INSERT OR REPLACE INTO line_sent (line_id, run_id, revision, sent, refused) "
                             "VALUES (?, ?, ?, ?, ?)", rows)
            conn.execute("COMMIT")
        except Exception:
            conn.execute("ROLLBACK")
            raise

    def note(self, error=None):
        """Keeps the last success or error in the record (fwtool line status)."""
        if self.line_id is None:
            return
        from . import shown
        now = _iso_now()
        conn = self.local()
        conn.execute("BEGIN IMMEDIATE")
        try:
            conn.execute("INSERT OR IGNORE INTO line_status (line_id, server) VALUES (?, ?)",
                         (self.line_id, shown(self.url)))
            if error is None:
                conn.execute("UPDATE line_status SET server = ?, last_success = ? WHERE line_id = ?",
                             (shown(self.url), now, self.line_id))
            else:
                conn.execute("UPDATE line_status SET server = ?, last_error = ?, last_error_at = ? "
                             "WHERE line_id = ?", (shown(self.url), error, now, self.line_id))
            conn.execute("COMMIT")
        except Exception:
            conn.execute("ROLLBACK")
            raise

    # -- the server
    def server(self):
        if self._server is None:
            from . import shown
            conn = connect(self.url)
            try:
                self.line_id = schema.check(conn, shown(self.url))
            except Exception:
                conn.close()
                raise
            self._server = conn
        return self._server

    def drop_server(self):
        if self._server is not None:
            try:
                self._server.close()
            except Exception:
                pass
            self._server = None

    def close(self):
        self.drop_server()
        if self._local is not None:
            self._local.close()
            self._local = None

    def _send(self, conn, runs):
        """One transaction's statements for `runs` (committed by the caller)."""
        columns = [[_text(r[n]) for r in runs] for n in _NAMES]
        taken = set(row[0] for row in conn.execute(UPSERT_RUNS, columns).fetchall())
        if taken:
            conn.execute(NOTIFY, (CHANNEL,))
        with_steps = [r for r in runs if r["uuid"] in taken]
        if with_steps:
            conn.execute(DELETE_STEPS, ([r["uuid"] for r in with_steps],))
            rows = [(r["uuid"], p, s, t) for r in with_steps for p, s, t in r["steps"]]
            if rows:
                conn.execute(INSERT_STEPS, [list(c) for c in zip(*rows)])

    def _send_stations(self, conn, beats):
        fresh = [b for b in beats if self._stations_sent.get((b[0], b[1], b[3])) != (b[4], b[5])]
        if not fresh:
            return []
        host, pid, station, started, seen, ended = [list(c) for c in zip(*fresh)]
        conn.execute(UPSERT_STATIONS, (_iso_now(), host, pid, started, station, seen, ended))
        conn.execute(NOTIFY, (CHANNEL,))
        return fresh

    def sync(self):
        """Sends what waits, batch after batch, until nothing does; answers an Outcome. Raises LineAway when the server goes away
        (what was committed before stays marked)."""
        psycopg = client()
        done = Outcome()
        try:
            conn = self.server()
            while True:
                runs, beats = self._read_batch()
                fresh = []
                refused = {}
                try:
                    with conn.transaction():
                        fresh = self._send_stations(conn, beats)
                        if runs:
                            self._send(conn, runs)
                except (psycopg.errors.IntegrityError, psycopg.errors.DataError):
                    refused = self._one_by_one(conn, runs)
                    fresh = []
                for b in fresh:
                    self._stations_sent[(b[0], b[1], b[3])] = (b[4], b[5])
                if not runs:
                    break
                self._mark(runs, refused)
                done.batches += 1
                done.sent += len(runs) - len(refused)
                done.refused += sorted(refused.items())
                if len(runs) < self.batch:
                    break
        except psycopg.Error as e:
            self.drop_server()
            error = clean(str(e), self.url) or type(e).__name__
            self._note_quietly(error)
            raise LineAway(error)
        except LineAway as e:
            self.drop_server()
            self._note_quietly(str(e))
            raise
        self._note_quietly(None)
        return done

    def _note_quietly(self, error):
        try:
            self.note(error)
        except sqlite3.Error:
            pass

    def _one_by_one(self, conn, runs):
        """After a refused batch: each run in a transaction of its own; answers
        {uuid: reason} of those the server refuses."""
        psycopg = client()
        refused = {}
        for r in runs:
            try:
                with conn.transaction():
                    self._send(conn, [r])
            except (psycopg.errors.IntegrityError, psycopg.errors.DataError) as e:
                refused[r["uuid"]] = clean(str(e).splitlines()[0], self.url) or type(e).__name__
        return refused


class Background(object):
    """A station's forwarder: a thread that forwards what the record gets, soon
    after each run ends (poke) and every EVERY seconds, retrying with backoff while
    the server is away. Production never waits for it; `state()` is the board's
    line."""

    def __init__(self, record_path, url, every=EVERY, retry_first=RETRY_FIRST, retry_most=RETRY_MOST,
                 batch=BATCH):
        self.forwarder = Forwarder(record_path, url, batch=batch)
        self.every = every
        self.retry_first = retry_first
        self.retry_most = retry_most
        self._wake = threading.Event()
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self.waiting = None
        self.error = None
        self.last_success = None
        self._thread = threading.Thread(target=self._loop, name="line-forwarder")
        self._thread.daemon = True

    def start(self):
        self._thread.start()
        return self

    def poke(self):
        """A run has ended: forward it soon."""
        self._wake.set()

    def state(self):
        with self._lock:
            if self.error is not None:
                return "line: %s run%s waiting (server away: %s; retrying)" % (
                    "?" if self.waiting is None else self.waiting, "" if self.waiting == 1 else "s", self.error)
            if self.waiting:
                return "line: %d run%s waiting" % (self.waiting, "" if self.waiting == 1 else "s")
            return "line: up to date" if self.last_success else "line: connecting"

    def _loop(self):
        delay = self.retry_first
        while not self._stop.is_set():
            wait = self.every
            try:
                self.forwarder.sync()
                with self._lock:
                    self.error = None
                    self.last_success = time.time()
                    self.waiting = self.forwarder.waiting()
                delay = self.retry_first
            except LineAway as e:
                with self._lock:
                    self.error = e.first_line()
                    try:
                        self.waiting = self.forwarder.waiting()
                    except sqlite3.Error:
                        pass
                wait = delay
                delay = min(delay * 2, self.retry_most)
            except (sqlite3.Error, record.RecordError) as e:
                with self._lock:
                    self.error = "the station record: %s" % e
                wait = delay
                delay = min(delay * 2, self.retry_most)
            except Exception as e:   # the forwarder must never take the station down
                with self._lock:
                    self.error = "%s: %s" % (type(e).__name__, e)
                wait = delay
                delay = min(delay * 2, self.retry_most)
            self._wake.wait(wait)
            self._wake.clear()

    def stop(self):
        """Ends the thread, with one more sync so that the last runs go (answers
        the runs still waiting, None when unknown)."""
        self._stop.set()
        self._wake.set()
        self._thread.join()
        waiting = None
        try:
            try:
                self.forwarder.sync()
                self.error = None
            except LineAway as e:
                self.error = e.first_line()
            waiting = self.forwarder.waiting()
        except (sqlite3.Error, record.RecordError):
            pass
        finally:
            self.forwarder.close()
        self.waiting = waiting
        return waiting

