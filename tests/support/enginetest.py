"""Shared helpers of the Python tests: where the build put things, packages made on
the fly, and capturing the debug output. Runs on Python 2.7 and 3.

CTest sets FW_BUILD_DIR and FW_SOURCE_DIR; run by hand, the defaults below find a
build in ./build of the source tree.
"""
import contextlib
import os
import sqlite3
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("FW_SOURCE_DIR") or os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD_DIR = os.environ.get("FW_BUILD_DIR") or os.path.join(SOURCE_DIR, "build")
MODULE_DIR = os.path.join(BUILD_DIR, "modules")
NATIVE_DIR = os.path.join(BUILD_DIR, "native")

# Our native libraries in place of the host tool's.
SCRIPT_LIBRARY = os.path.join(NATIVE_DIR, "libfwscript.so")   # package container
HOST_LIBRARY = os.path.join(NATIVE_DIR, "libfwhost.so")       # simulated devices
DISK_LIBRARY = os.path.join(NATIVE_DIR, "libfwdisk.so")       # cards on images / block devices

# A script library for tests: forwards to ours, counts and steers the calls
# (Probe_Calls, Probe_SetDelay, Probe_ForceOpenResult, Probe_SetTempPath, ...).
SCRIPT_PROBE_LIBRARY = os.path.join(BUILD_DIR, "test_libraries", "libfwscript_probe.so")
# A disk library callback that holds each disk call until the test lets it go.
HELD_CALLS_LIBRARY = os.path.join(BUILD_DIR, "test_libraries", "libheld_calls.so")

# The buffer marker: the two words that precede every script-library read and open.
BUFFER_MARKER = b"FWPK" + b"\x3c\xc3\xa5\x5a"   # 0x4B505746, 0x5AA5C33C little-endian

# The sample package the build makes from sample_package/.
SAMPLE_PACKAGE = os.path.join(BUILD_DIR, "sample", "sample.fw")

CONFIG_MEMBER = "config.db"   # the package member holding the configuration database
CN_PAKET_SIZE = 10485760


def database_file_bytes(work, start=b""):
    """The bytes of the SQLite database file that work(connection) leaves, on a
    file that first holds `start` (empty: a new database); committed after work."""
    fd, path = tempfile.mkstemp(suffix=".db")
    try:
        try:
            os.write(fd, start)
        finally:
            os.close(fd)
        con = sqlite3.connect(path)
        try:
            work(con)
            con.commit()
        finally:
            con.close()
        with open(path, "rb") as f:
            return f.read()
    finally:
        os.remove(path)


def config_database(sql):
    """The bytes of an SQLite database file made by running `sql`."""
    return database_file_bytes(lambda con: con.executescript(sql))


def build_package(path, config, files, compress=True):
    """Writes a package (an SQLite Archive) at `path`.

    `config` is SQL text (run into a fresh database) or the bytes of a database;
    `files` maps member names to their bytes. Members are zlib-compressed when that
    is smaller and `compress` is true, stored as they are otherwise, as `sqlite3 -A`
    does. Answers `path`.
    """
    if not isinstance(config, bytes) or config[:16] != b"SQLite format 3\x00":
        config = config_database(config)
    if os.path.exists(path):
        os.remove(path)
    members = dict(files)
    members[CONFIG_MEMBER] = config
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE sqlar(name TEXT PRIMARY KEY, mode INT, mtime INT, sz INT, data BLOB)")
    for name, data in sorted(members.items()):
        data = bytes(data)
        packed = zlib.compress(data) if compress else data
        stored = packed if len(packed) < len(data) else data
        con.execute("INSERT INTO sqlar VALUES (?, ?, ?, ?, ?)",
                    (name, 0o100644, 0, len(data), sqlite3.Binary(stored)))
    con.commit()
    con.close()
    return path


def read_member(path, name):
    """The bytes of one member of a package, as the package holds them uncompressed."""
    con = sqlite3.connect(path)
    try:
        row = con.execute("SELECT sz, data FROM sqlar WHERE name = ?", (name,)).fetchone()
    finally:
        con.close()
    if row is None:
        raise KeyError(name)
    size, data = row[0], bytes(row[1])
    return data if len(data) == size else zlib.decompress(data)


def file_table_sql(files, group="FW"):
    """CREATE and INSERT statements of a FileTable listing `files` (name -> bytes)."""
    rows = ["CREATE TABLE FileTable(FileGroup TEXT, FileName TEXT, FileLength INTEGER, Note TEXT);"]
    for name, data in sorted(files.items()):
        rows.append("INSERT INTO FileTable VALUES ('%s', '%s', %d, '');"
                    % (group, name.replace("'", "''"), len(data)))
    return "\n".join(rows)


class DebugCapture(object):
    """Collects every string sent to the debug output while it is active."""

    def __init__(self):
        self.lines = []

    def __enter__(self):
        import Halvick
        Halvick.set_debug_output(self.lines.append)
        return self

    def __exit__(self, *exc):
        import Halvick
        Halvick.set_debug_output(None)
        return False

    def text(self):
        return "".join(self.lines)


class Written(object):
    """A stand-in for a standard stream that keeps what is written to it."""

    def __init__(self):
        self.parts = []

    def write(self, text):
        self.parts.append(text)

    def flush(self):
        pass

    def text(self):
        return "".join(self.parts)


class RaisingStream(object):
    """A standard output whose every write fails, as a closed pipe's does."""

    def write(self, text):
        import errno
        raise IOError(errno.EPIPE, "Broken pipe")

    def flush(self):
        pass


class StdoutBreaks(DebugCapture):
    """Collects the debug output like DebugCapture; once a trace line that
    contains `marker` has been written, sys.stdout raises, so every later trace
    line fails. sys.stdout is put back on exit."""

    def __init__(self, marker):
        DebugCapture.__init__(self)
        self.marker = marker
        self.broke = False

    def _line(self, text):
        import sys
        self.lines.append(text)
        if not self.broke and self.marker in text:
            self.broke = True
            sys.stdout = RaisingStream()

    def __enter__(self):
        import sys
        import Halvick
        self._stdout = sys.stdout
        Halvick.set_debug_output(self._line)
        return self

    def __exit__(self, *exc):
        import sys
        DebugCapture.__exit__(self, *exc)
        sys.stdout = self._stdout
        return False


# Under make test-asan or test-tsan: the sanitizer runtime keeps freed memory and
# shadows it, so resident-memory bounds hold for the plain build only.
UNDER_SANITIZER = any(name in os.environ.get("LD_PRELOAD", "") for name in ("libasan", "libtsan"))


def foreign_program_environment():
    """The environment for a program that is not ours (a database server, a
    browser): without the sanitizer runtime that a sanitizer build's test run
    preloads for our modules. Under it, PostgreSQL's initdb hangs."""
    return dict((k, v) for k, v in os.environ.items()
                if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
                             "PYTHONMALLOC"))


@contextlib.contextmanager
def temporary_directory():
    path = tempfile.mkdtemp(prefix="fwtest_")
    try:
        yield path
    finally:
        import shutil
        shutil.rmtree(path, ignore_errors=True)
