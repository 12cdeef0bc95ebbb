"""fwtool serve --line: the live page's data from the line server. The forwarder
notifies CHANNEL in each transaction that brings runs or heartbeats, so the
watcher LISTENs and wakes as soon as a batch is committed; the tiles are each
station and port's latest run of the shift, a running run counted interrupted
once its process has closed or gone silent (on the server's clock, as the line
report judges it)."""
import select
import time

from .. import record
from .. import serve
from ..errors import UserError
from . import CHANNEL, LineAway, connect, report, schema, shown

LATEST = """
SELECT DISTINCT ON (r.station, r.port) r.uuid::text, r.station, r.port, r.serial, r.failed_step, r.error,
       r.bytes_written, {started}, {ended}, {judged}
FROM fwtool.runs r WHERE r.started >= to_timestamp(%s)
ORDER BY r.station, r.port, r.started DESC, r.uuid""".format(started=report.ISO % "r.started",
                                                           ended=report.ISO % "r.ended",
                                                           judged=report.JUDGED.format(silent="%s"))

STATIONS = """
SELECT DISTINCT ON (station) station, extract(epoch FROM clock_timestamp() - seen_server), ended IS NOT NULL
FROM fwtool.stations ORDER BY station, seen_server DESC"""


class LineSource(object):
    def __init__(self, url, silent_after):
        self.url = url
        self.silent_after = silent_after
        self.where = "line server %s" % shown(url)
        self._conn = None
        self._listener = None
        self._got = False
        self._connect()

    def _connect(self):
        try:
            conn = connect(self.url)
        except LineAway as e:
            raise UserError("cannot reach the line server %s (%s)" % (shown(self.url), e),
                            "start it, or check the string")
        schema.check(conn, shown(self.url))
        conn.autocommit = True
        self._conn = conn

    def _listen(self):
        if self._listener is None:
            conn = connect(self.url)
            conn.autocommit = True
            conn.add_notify_handler(self._notified)
            conn.execute("LISTEN %s" % CHANNEL)
            self._listener = conn
        return self._listener

    def _notified(self, notify):
        self._got = True

    def wait(self, timeout):
        """Whether a notification came within `timeout` seconds; the ones that
        came meanwhile are taken together. The client hands notifications to
        its handler while it reads an answer, so a readable socket is answered
        with a query that costs nothing."""
        try:
            conn = self._listen()
            deadline = time.time() + timeout
            while not self._got:
                left = deadline - time.time()
                if left <= 0:
                    break
                if select.select([conn.fileno()], [], [], left)[0]:
                    conn.execute("SELECT 1")
            got, self._got = self._got, False
            return got
        except Exception:
            self._drop()
            raise

    def _drop(self):
        for conn in (self._listener, self._conn):
            if conn is not None:
                try:
                    conn.close()
                except Exception:
                    pass
        self._listener = self._conn = None

    def _query(self, sql, params=()):
        if self._conn is None or self._conn.closed:
            self._connect()
        try:
            return self._conn.execute(sql, params).fetchall()
        except Exception:
            self._drop()
            raise

    def tiles(self, now, since):
        stations = {}
        for name, age, ended in self._query(STATIONS):
            seen = now - float(age)
            stations[name] = {"station": name, "seen": record.utc_iso(seen),
                              "state": serve.station_state(seen, now if ended else None, now, self.silent_after)}
        ports = []
        for uuid, station, port, serial, step, error, written, started, ended, outcome in \
                self._query(LATEST, (self.silent_after, since)):
            run = {"uuid": uuid, "station": station, "port": port, "serial": serial, "failed_step": step,
                   "error": error, "bytes_written": written, "started": started, "ended": ended}
            ports.append(serve.port_tile(run, outcome))
            stations.setdefault(station, {"station": station, "seen": None, "state": "silent"})
        return {"stations": [stations[k] for k in sorted(stations)],
                "ports": sorted(ports, key=lambda p: (p["station"], p["port"]))}

    def figures(self, now, since, target):
        shift, _ = report.read(self.url, since=since, now=now)
        hour, _ = report.read(self.url, since=now - serve.PARETO_SECONDS, now=now)
        return {"yield": serve.shift_yield(shift, target), "pareto": serve.pareto(hour)}

    def unit(self, serial):
        _, runs = report.read(self.url, serial=serial, with_runs=True)
        return serve.unit_rows(runs)

    def close(self):
        self._drop()
