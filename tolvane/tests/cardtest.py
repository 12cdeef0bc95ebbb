"""Helpers of the card maker's tests: packages with the card's keyword tables, sparse
card images, and one call of Tolvane with its trace lines and the disk library's
journal. Runs on Python 2.7 and 3."""
import os
import shutil
import sys
import tempfile
import unittest

import carddisk
import enginetest

import Tolvane

# The card maker's table of failures (tolvane/failures.h): entry name -> (code, text).
FAILURES = Tolvane._FAILURES


def code(name):
    return FAILURES[name][0]


def text_of(name):
    return FAILURES[name][1]


SUBTYPE = 0xC000        # the card's row in the MBREC table
SMALLEST = 143360       # the smallest card the layout accepts: s = 2, F = 508
SECTOR = 512


def piece(size, seed=1):
    """`size` bytes of a recognisable, non-zero pattern."""
    return bytes(bytearray((seed + i * 7 + i // 512) % 251 + 1 for i in range(size)))


def card_sql(mbrec=("mbrec.bin",), brec=("brec.bin",), wfile=(("payload.bin", 1048576),),
             mbrec_subtype=SUBTYPE, files=None):
    """The configuration of a card package. `mbrec` and `brec` list file names (one
    row each), `wfile` (name, offset) rows; None leaves a table out."""
    sql = []
    if mbrec is not None:
        sql.append("CREATE TABLE MBREC(FileName TEXT, Addr INTEGER, Size INTEGER, SubType INTEGER);")
        for i, name in enumerate(mbrec):
            sql.append("INSERT INTO MBREC VALUES ('%s', %d, 0, %d);" % (name, i, mbrec_subtype))
    if brec is not None:
        sql.append("CREATE TABLE BREC(FileName TEXT, Addr INTEGER, Size INTEGER, FlashType INTEGER);")
        for name in brec:
            sql.append("INSERT INTO BREC VALUES ('%s', 0, 0, %d);" % (name, SUBTYPE))
    if wfile is not None:
        sql.append("CREATE TABLE WFILE(FileName TEXT, Offset);")
        for name, offset in wfile:
            value = ("'%s'" % offset) if isinstance(offset, str) else str(offset)
            sql.append("INSERT INTO WFILE VALUES ('%s', %s);" % (name, value))
    sql.append(enginetest.file_table_sql(files or {}))
    return "\n".join(sql)


class _Case(object):
    """subTest for Python 2.7: a failing case names its parameters."""

    def __init__(self, params):
        self.params = params

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        if kind is not None and issubclass(kind, AssertionError):
            raise AssertionError("%r: %s" % (self.params, value))
        return False


class CardCase(unittest.TestCase):
    """A temporary folder, a reset disk library, and the standard output put back
    after each test (every maker object installs its redirect)."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="fwcard_")
        self.disk = carddisk.CardDisk()
        self.disk.set_target(None)
        self.disk.set_package(None)
        self._stdout = sys.stdout

    def tearDown(self):
        sys.stdout = self._stdout
        self.disk.reset()
        self.disk.on_event(None)
        shutil.rmtree(self.dir, ignore_errors=True)

    def case(self, **params):
        """One case of a table: subTest where the interpreter has it."""
        if hasattr(self, "subTest"):
            return self.subTest(**params)
        return _Case(params)

    def path(self, name):
        return os.path.join(self.dir, name)

    def package(self, files=None, sql=None, **tables):
        """A package of `files` (name -> bytes) with the card tables, handed over
        by the disk library."""
        if files is None:
            files = {"mbrec.bin": piece(512), "brec.bin": piece(1024, 2), "payload.bin": piece(4096, 3)}
        if sql is None:
            sql = card_sql(files=files, **tables)
        path = enginetest.build_package(self.path("card.fw"), sql, files)
        self.disk.set_package(path)
        return path

    def card(self, sectors=SMALLEST):
        return self.disk.image(self.path("card.img"), sectors)

    def run_tolvane(self, disk=0, fw=""):
        """Tolvane(...) on our libraries; answers (result, trace text). A failure
        is raised as it comes."""
        import Tolvane
        with enginetest.DebugCapture() as capture:
            try:
                result = Tolvane.Tolvane(enginetest.SCRIPT_LIBRARY, enginetest.DISK_LIBRARY, disk, fw)
            finally:
                sys.stdout = self._stdout
        self.trace = capture.text()
        return result

    def sectors(self, first, count=1):
        return carddisk.read_sectors(self.path("card.img"), first, count)
