"""The line server's schema, in a schema of its own (fwtool) of the database the
connection string names: runs and their steps keyed by run UUID, and the
stations with their last sign of life. Every time is the station's own (UTC),
with the server's receive time beside it. The version is kept in fwtool.meta;
MIGRATIONS takes a server of any earlier version forward, and one made by a
newer fwtool is left alone. Version 2 adds the report's summaries (summaries.py),
kept up to date by triggers as runs and steps arrive.
"""
import uuid

from ..errors import UserError
from . import summaries

LOCK_KEY = 0x66777431   # the advisory lock under which the schema is made or migrated

MIGRATIONS = [
    [
        "CREATE SCHEMA IF NOT EXISTS fwtool",
        "CREATE TABLE fwtool.meta (key text PRIMARY KEY, value text NOT NULL)",
        """CREATE TABLE fwtool.runs (
            uuid uuid PRIMARY KEY,
            revision integer NOT NULL,        -- the station record's count of the run's changes
            kind text NOT NULL CHECK (kind IN ('device', 'card')),
            started timestamptz NOT NULL,     -- the station's clock
            ended timestamptz,                -- the station's clock; NULL while running
            outcome text NOT NULL CHECK (outcome IN ('running', 'ok', 'failed', 'interrupted')),
            station text NOT NULL,
            host text NOT NULL,
            pid integer NOT NULL,
            port text,
            serial text,
            device integer,
            device_id text,
            flash_type integer,
            chip_id bigint,
            package_path text NOT NULL,
            package_size bigint,
            package_sha256 text,
            app_type integer,
            result integer,
            failed_step text,
            failed_code bigint,
            error text,
            bytes_written bigint,
            fwtool_version text,
            received timestamptz NOT NULL DEFAULT now(),   -- the server's clock: first arrival
            updated timestamptz NOT NULL DEFAULT now()     -- the server's clock: this state's arrival
        )""",
        "CREATE INDEX runs_started ON fwtool.runs (started)",
        "CREATE INDEX runs_serial ON fwtool.runs (serial)",
        "CREATE INDEX runs_station ON fwtool.runs (station, port)",
        """CREATE TABLE fwtool.steps (
            run_uuid uuid NOT NULL REFERENCES fwtool.runs (uuid) ON DELETE CASCADE,
            position integer NOT NULL,
            step text NOT NULL,
            seconds double precision NOT NULL,
            PRIMARY KEY (run_uuid, position)
        )""",
        """CREATE TABLE fwtool.stations (
            host text NOT NULL,
            pid integer NOT NULL,
            started timestamptz NOT NULL,     -- when the process opened its record (station clock)
            station text NOT NULL,
            seen timestamptz NOT NULL,        -- its last heartbeat (station clock)
            ended timestamptz,                -- when it closed its record (station clock)
            -- The last heartbeat on the server's clock: its arrival less how old it was
            -- when sent, so that neither a station's clock being off nor a late send
            -- makes a process that has gone look alive.
            seen_server timestamptz NOT NULL,
            PRIMARY KEY (host, pid, started)
        )""",
    ],
    summaries.MIGRATION,
]
SCHEMA_VERSION = len(MIGRATIONS)


def version_of(conn):
    """The server's schema version (0: no fwtool schema there yet)."""
    cur = conn.execute("SELECT to_regclass('fwtool.meta') IS NOT NULL")
    if not cur.fetchone()[0]:
        return 0
    row = conn.execute("SELECT value FROM fwtool.meta WHERE key = 'version'").fetchone()
    return int(row[0]) if row else 0


def line_id(conn):
    row = conn.execute("SELECT value FROM fwtool.meta WHERE key = 'line_id'").fetchone()
    return row[0] if row else None


def init(conn):
    """Creates the schema or takes it forward; answers (version before, version
    now). A server of a newer version is refused and left as it is."""
    with conn.transaction():
        conn.execute("SELECT pg_advisory_xact_lock(%s)", (LOCK_KEY,))
        before = version_of(conn)
        if before > SCHEMA_VERSION:
            raise UserError("the line server has schema version %d, newer than this fwtool's %d: left alone"
                            % (before, SCHEMA_VERSION), "use the fwtool that made it, or a newer one")
        for number in range(before, SCHEMA_VERSION):
            for statement in MIGRATIONS[number]:
                conn.execute(statement)
        conn.execute("INSERT INTO fwtool.meta (key, value) VALUES ('version', %s) "
                     "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value", (str(SCHEMA_VERSION),))
        conn.execute("INSERT INTO fwtool.meta (key, value) VALUES ('line_id', %s) ON CONFLICT (key) DO NOTHING",
                     (str(uuid.uuid4()),))
    return before, SCHEMA_VERSION


def check(conn, shown_url):
    """The line's identity, once its schema is this fwtool's; UserError otherwise."""
    version = version_of(conn)
    conn.rollback()
    if version == SCHEMA_VERSION:
        with conn.transaction():
            return line_id(conn)
    if version == 0:
        raise UserError("%s has no line schema" % shown_url, "create it with fwtool line init URL")
    if version > SCHEMA_VERSION:
        raise UserError("the line server has schema version %d, newer than this fwtool's %d: left alone"
                        % (version, SCHEMA_VERSION), "use a newer fwtool on this station")
    raise UserError("the line server has schema version %d, older than this fwtool's %d" % (version, SCHEMA_VERSION),
                    "take it forward with fwtool line init URL")
