"""FirmwareScript: Load, Open, Close and release on destruction."""
import ctypes
import gc
import os
import threading
import time
import unittest

import enginetest
import Halvick
from halvick_fixtures import (TEXT, PackageCase, byte_array, handle_with_marker, printed, random_bytes,
                              type_text)

CONFIG = ("CREATE TABLE FWSC(File TEXT, Address INTEGER, Note TEXT, FlashType INTEGER);"
          "INSERT INTO FWSC VALUES ('scan.bin', 4096, 'std', 0), ('nor.bin', 4096, 'nor', 53248);"
          "CREATE TABLE Log(v TEXT);"
          "CREATE TRIGGER on_scan AFTER INSERT ON FWSC BEGIN INSERT INTO Log VALUES (new.File); END;"
          "CREATE VIEW all_scans AS SELECT * FROM FWSC;")
FILES = {"scan.bin": b"S" * 1000}


def corrupt_database():
    """A database whose table pages are damaged past its first page."""
    db = bytearray(enginetest.config_database(
        "CREATE TABLE T(v TEXT);" + "".join("INSERT INTO T VALUES ('%s');" % ("r%04d" % i * 60) for i in range(100))))
    for i in range(4096 * 2, min(len(db), 4096 * 3)):
        db[i] = 0x5A
    return bytes(db)


class LoadTest(PackageCase):

    def test_load_opens_the_package_and_copies_its_database(self):
        fs = Halvick.FirmwareScript()
        self.assertEqual((fs.lib, fs.sql_conn, fs.tmp_dir, fs.IsLoad), (None, None, "", False))
        self.assertEqual(len(fs.image), 520)
        self.assertEqual(bytes(bytearray(fs.image)), b"\0" * 520)
        with printed() as out:
            self.assertIs(fs.Load(enginetest.SAMPLE_PACKAGE, enginetest.SCRIPT_LIBRARY), True)
        self.addCleanup(fs.Close)
        self.assertEqual(out.text(), "LoadFW: %s\n" % enginetest.SAMPLE_PACKAGE)
        self.assertIs(fs.IsLoad, True)
        self.assertIsInstance(fs.lib, ctypes.CDLL)
        temp = fs.lib.Py_GetTempPath
        temp.restype = ctypes.c_char_p
        self.assertEqual(fs.tmp_dir, temp().decode("utf-8"))
        self.assertEqual(bytes(bytearray(fs.image)).split(b"\0")[0], enginetest.SAMPLE_PACKAGE.encode("utf-8"))
        self.assertEqual(fs.Count("FWSC"), 3)

    def test_failures_before_the_copy_raise_their_texts(self):
        pkg = self.package("good.fw", CONFIG, FILES)
        text = self.write_file("notes.txt", b"plain text, neither library nor package")
        missing_lib, missing_fw = self.path("absent.so"), self.path("absent.fw")
        big = self.package("big.fw", b"SQLite format 3\x00" + random_bytes(1048577 - 16, 1), compress=False)
        noconf = self.path("noconf.fw")
        enginetest.build_package(noconf, enginetest.config_database("CREATE TABLE T(a)"), {})
        import sqlite3
        con = sqlite3.connect(noconf)
        con.execute("DELETE FROM sqlar WHERE name = 'config.db'")
        con.commit()
        con.close()
        cases = [
            (missing_fw, missing_lib, "%s not exsit!" % missing_lib),
            (pkg, self.dir, "%s not exsit!" % self.dir),
            (missing_fw, enginetest.SCRIPT_LIBRARY, "Firmware (%s) not exsit!" % missing_fw),
            (text, enginetest.SCRIPT_LIBRARY, "Read firmware %s failed!" % text),
            (big, enginetest.SCRIPT_LIBRARY, "Read firmware %s failed!" % big),
            (noconf, enginetest.SCRIPT_LIBRARY, "Read firmware %s failed!" % noconf),
        ]
        for fw, lib, message in cases:
            fs = Halvick.FirmwareScript()
            self.assertRaisesText(Exception, message, fs.Load, fw, lib)
            self.assertEqual((fs.IsLoad, fs.sql_conn), (False, None), message)

    def test_a_library_that_does_not_load_is_reported_with_the_loaders_text(self):
        pkg = self.package("good.fw", CONFIG, FILES)
        not_a_library = self.write_file("fake.so", b"\x7fELF but not really")
        import _ctypes  # loads, but has no Py_OpenFirmware
        for lib, exc_type, part in ((not_a_library, OSError, "fake.so"),
                                    (_ctypes.__file__, AttributeError, "Py_OpenFirmware")):
            fs = Halvick.FirmwareScript()
            try:
                fs.Load(pkg, lib)
            except Exception as e:
                message = str(e)
            prefix = "Exception occurred in FirmwareScript.Load: %s(" % type_text(exc_type)
            self.assertTrue(message.startswith(prefix), message)
            self.assertIn(part, message)
            self.assertFalse(fs.IsLoad)

    def test_a_library_path_loads_once_and_a_failure_is_never_kept(self):
        pkg = self.package("good.fw", CONFIG, FILES)
        first, second = Halvick.FirmwareScript(), Halvick.FirmwareScript()
        first.Load(pkg, enginetest.SCRIPT_LIBRARY)
        second.Load(pkg, enginetest.SCRIPT_LIBRARY)
        self.assertIs(first.lib, second.lib)  # the handle object of the path's first load
        first.Close()
        second.Close()
        later = self.write_file("later.so", b"\x7fELF but not yet")
        messages = []
        for _ in range(2):
            fs = Halvick.FirmwareScript()
            with self.assertRaises(Exception) as raised:
                fs.Load(pkg, later)
            messages.append(str(raised.exception))
        self.assertEqual(messages[0], messages[1])
        self.assertIn("later.so", messages[0])
        with open(enginetest.SCRIPT_LIBRARY, "rb") as real:
            self.write_file("later.so", real.read())  # now a library at that path: it loads
        fs = Halvick.FirmwareScript()
        self.assertTrue(fs.Load(pkg, later))
        fs.Close()

    def test_a_bad_configuration_fails_the_copy_and_leaves_no_database(self):
        garbage = self.package("garbage.fw", b"SQLite format 3\x00" + b"\xff" * 5000)
        corrupt = self.package("corrupt.fw", corrupt_database())
        temp = self.path("tmp")
        os.mkdir(temp)
        for pkg, reason in ((garbage, "file is not a database"), (corrupt, "database disk image is malformed")):
            self.probe.reset()
            self.probe.temp_path(temp)
            fs = Halvick.FirmwareScript()
            with printed():
                self.assertRaisesText(Exception, "Exception occurred when connect database 87: %s" % reason,
                                      fs.Load, pkg, self.probe.path)
            self.assertEqual((fs.sql_conn, fs.IsLoad, fs.tmp_dir), (None, True, temp))
            self.assertEqual(os.listdir(temp), [], "no temporary file remains")
            fs.Close()
            self.assertEqual(self.probe.calls("Py_CloseFirmware"), 1, "the package is still closed")

    def test_the_copy_holds_tables_and_indexes_only(self):
        fs = self.loaded(self.package("good.fw", CONFIG + "CREATE INDEX fwsc_type ON FWSC(FlashType);", FILES))
        self.assertEqual(sorted(fs.sql_conn.schema()),
                         [("index", "fwsc_type"), ("table", "FWSC"), ("table", "Log")])
        with printed():
            self.assertIsNone(fs.QueryAll("all_scans"))

    def test_a_database_without_tables_loads(self):
        fs = self.loaded(self.package("empty.fw", "PRAGMA user_version = 1;"))
        self.assertIsNotNone(fs.sql_conn)
        self.assertRaisesText(Halvick.OperationalError, "no such table: FWSC", fs.Count, "FWSC")

    def test_close_after_load_closes_the_package_once(self):
        pkg = self.package("good.fw", CONFIG, FILES)
        fs = Halvick.FirmwareScript()
        with printed():
            fs.Load(pkg, self.probe.path)
        conn = fs.sql_conn
        self.assertIsNone(fs.Close())
        self.assertEqual((fs.sql_conn, fs.IsLoad, conn.closed), (None, False, True))
        fs.Close()
        del fs
        gc.collect()
        self.assertEqual(self.probe.calls("Py_CloseFirmware"), 1)

    def test_destruction_closes_a_loaded_package(self):
        pkg = self.package("good.fw", CONFIG, FILES)
        fs = Halvick.FirmwareScript()
        with printed():
            fs.Load(pkg, self.probe.path)
        conn = fs.sql_conn
        del fs
        gc.collect()
        self.assertEqual(self.probe.calls("Py_CloseFirmware"), 1)
        self.assertTrue(conn.closed)
        # Also when the object is only reachable through a cycle.
        fs = Halvick.FirmwareScript()
        with printed():
            fs.Load(pkg, self.probe.path)
        fs.myself = fs
        del fs
        gc.collect()
        self.assertEqual(self.probe.calls("Py_CloseFirmware"), 2)

    def test_a_release_that_fails_at_destruction_is_reported_not_raised(self):
        import sys
        from halvick_fixtures import Printed
        fs = Halvick.FirmwareScript()
        fs.lib, fs.IsLoad, fs.image = ctypes.CDLL(enginetest.SCRIPT_LIBRARY), True, byte_array(16)
        err, saved = Printed(), sys.stderr
        sys.stderr = err
        try:
            del fs
            gc.collect()
        finally:
            sys.stderr = saved
        self.assertIn("the package handle has 16 bytes, it needs 520", err.text())

    def test_a_failed_open_leaves_is_load_false(self):
        self.probe.force_open_result(0)
        fs = Halvick.FirmwareScript()
        pkg = self.package("good.fw", CONFIG, FILES)
        self.assertRaisesText(Exception, "Read firmware %s failed!" % pkg, fs.Load, pkg, self.probe.path)
        fs.Close()
        self.assertEqual(self.probe.calls("Py_CloseFirmware"), 0)
        # A length that cannot lie inside the database buffer is no database either.
        for bogus in (-5, 1048577):
            self.probe.force_open_result(bogus)
            self.assertRaisesText(Exception, "Read firmware %s failed!" % pkg, fs.Load, pkg, self.probe.path)

    def test_load_lets_other_threads_run_while_the_library_works(self):
        pkg = self.package("good.fw", CONFIG, FILES)
        self.probe.delay(300)
        ticks = []
        done = threading.Event()

        def tick():
            while not done.is_set():
                ticks.append(1)
                time.sleep(0.01)
        t = threading.Thread(target=tick)
        fs = Halvick.FirmwareScript()
        t.start()
        try:
            with printed():
                fs.Load(pkg, self.probe.path)
            before = len(ticks)
            fs.FileRead("scan.bin", 0, 512, byte_array(2048))
            during_read = len(ticks) - before
        finally:
            done.set()
            t.join()
            fs.Close()
        self.assertGreater(before, 10)
        self.assertGreater(during_read, 10)


class OpenTest(PackageCase):

    def setUp(self):
        PackageCase.setUp(self)
        self.db = enginetest.config_database(CONFIG)

    def test_open_attaches_to_a_transfer_buffer_or_exact_bytes(self):
        transfer = byte_array(enginetest.CN_PAKET_SIZE)
        ctypes.memmove(transfer, self.db, len(self.db))
        handle = handle_with_marker()
        results = []
        for fw_bin in (transfer, self.db, bytearray(self.db)):
            fs = Halvick.FirmwareScript()
            self.assertIs(fs.Open(fw_bin, handle, enginetest.SCRIPT_LIBRARY), True)
            self.assertIs(fs.image, handle)
            self.assertIs(fs.IsLoad, False)
            self.assertNotEqual(fs.tmp_dir, "")
            results.append(fs.QueryAll("FWSC"))
            fs.Close()
        self.assertEqual(results[0], results[1])
        self.assertEqual(results[0], results[2])
        self.assertEqual(results[0], [(u"scan.bin", 4096, u"std", 0), (u"nor.bin", 4096, u"nor", 53248)])

    def test_open_failure_texts(self):
        missing = self.path("absent.so")
        fake = self.write_file("fake.so", b"not a library")
        cases = [
            (self.db, missing, Exception, "%s not exsit!" % missing),
            (None, enginetest.SCRIPT_LIBRARY, Exception, "Open got no package database: fwBin is None"),
            (b"garbage" * 100, enginetest.SCRIPT_LIBRARY, Exception,
             "Exception occurred when connect database 136: file is not a database"),
            (corrupt_database(), enginetest.SCRIPT_LIBRARY, Exception,
             "Exception occurred when connect database 136: database disk image is malformed"),
        ]
        for fw_bin, lib, exc_type, message in cases:
            fs = Halvick.FirmwareScript()
            self.assertRaisesText(exc_type, message, fs.Open, fw_bin, handle_with_marker(), lib)
            self.assertIsNone(fs.sql_conn)
        fs = Halvick.FirmwareScript()
        try:
            fs.Open(None, handle_with_marker(), fake)
        except Exception as e:
            self.assertEqual(str(e), "Open got no package database: fwBin is None", "checked before loading")
        try:
            fs.Open(self.db, handle_with_marker(), fake)
        except Exception as e:
            self.assertTrue(str(e).startswith("Exception occurred in FirmwareScript.Open: %s(" % type_text(OSError)))
        self.assertIsNone(fs.lib)

    def test_open_and_load_take_and_refuse_the_same_database_bytes(self):
        import struct
        pages = struct.unpack(">I", self.db[28:32])[0]
        counter = self.db[24:28]

        def header(db, at, value):
            return db[:at] + value + db[at + 4:]
        cases = [
            ("a size older writers leave invalid", header(self.db, 92, struct.pack(">I", struct.unpack(
                ">I", counter)[0] + 1)), None),
            ("a page count of 0", header(self.db, 28, b"\0" * 4), None),
            # Pages counted past the end are zero pages, as the transfer buffer's
            # zeros after the database give them to Open.
            ("one page more than there are", header(self.db, 28, struct.pack(">I", pages + 1)), None),
            ("more pages than a transfer buffer holds", header(self.db, 28, struct.pack(">I", 1 << 20)),
             "database disk image is malformed"),
        ]
        for what, db, refusal in cases:
            pkg = self.package("case.fw", db)
            transfer = byte_array(enginetest.CN_PAKET_SIZE)
            ctypes.memmove(transfer, db, len(db))
            loading, opening = Halvick.FirmwareScript(), Halvick.FirmwareScript()
            self.addCleanup(loading.Close)
            self.addCleanup(opening.Close)
            if refusal is None:
                with printed():
                    self.assertIs(loading.Load(pkg, enginetest.SCRIPT_LIBRARY), True, what)
                self.assertIs(opening.Open(transfer, handle_with_marker(), enginetest.SCRIPT_LIBRARY), True, what)
                self.assertEqual(opening.QueryAll("FWSC"), loading.QueryAll("FWSC"), what)
                self.assertEqual(opening.QueryAll("FWSC"), [(u"scan.bin", 4096, u"std", 0),
                                                            (u"nor.bin", 4096, u"nor", 53248)], what)
            else:
                with printed():
                    self.assertRaisesText(Exception, "Exception occurred when connect database 87: %s" % refusal,
                                          loading.Load, pkg, enginetest.SCRIPT_LIBRARY)
                self.assertRaisesText(Exception, "Exception occurred when connect database 136: %s" % refusal,
                                      opening.Open, transfer, handle_with_marker(), enginetest.SCRIPT_LIBRARY)

    def test_sqlites_text_that_is_not_utf8_is_raised_readable(self):
        db = bytearray(enginetest.config_database("CREATE TABLE T(a); CREATE TABLE U(b);"))
        at = db.index(b"CREATE TABLE U(b)")
        db[at:at + 17] = b"CREATE TABLE U b\xff"   # SQLite's syntax error quotes a byte that is no UTF-8
        db = bytes(db)
        fs = Halvick.FirmwareScript()
        try:
            fs.Open(db, handle_with_marker(), enginetest.SCRIPT_LIBRARY)
        except Exception as e:
            raised = e
        self.assertIs(type(raised), Exception)
        text = str(raised)
        if not isinstance(text, type(u"")):
            text = text.decode("utf-8")
        self.assertEqual(text, u"Exception occurred when connect database 136: "
                               u"malformed database schema (U) - near \"b\ufffd\": syntax error")
        self.assertIsNone(fs.sql_conn)

    def test_close_after_open_never_closes_the_package(self):
        fs = Halvick.FirmwareScript()
        pkg = self.package("good.fw", CONFIG, FILES)
        with printed():
            fs.Load(pkg, self.probe.path)
        # Open on an object that Load had opened: that package is no longer closed here.
        fs.Open(self.db, handle_with_marker(), self.probe.path)
        self.assertIs(fs.IsLoad, False)
        fs.Close()
        fs.Close()
        del fs
        gc.collect()
        self.assertEqual(self.probe.calls("Py_OpenFirmware"), 1)
        self.assertEqual(self.probe.calls("Py_CloseFirmware"), 0)
        self.assertEqual(self.probe.calls("Py_GetTempPath"), 2)

    def test_attributes_are_read_as_they_stand(self):
        fs = Halvick.FirmwareScript()
        fs.Open(self.db, handle_with_marker(), enginetest.SCRIPT_LIBRARY)
        fs.note = "callers may add their own"
        conn = fs.sql_conn
        fs.sql_conn = None
        self.assertEqual(fs.Count("FWSC"), 0)
        fs.sql_conn = conn
        self.assertEqual(fs.Count("FWSC"), 2)
        fs.sql_conn = "not a connection"
        self.assertRaises(TypeError, fs.Count, "FWSC")
        fs.sql_conn = conn
        fs.lib = None
        self.assertEqual(fs.FileRead("scan.bin", 0, 512, byte_array(64)), 0)
        fs.Close()
        self.assertIsNone(fs.sql_conn)


def file_database(db):
    """A connection (Python's own sqlite3) to a temporary file holding `db`; the file
    goes when the connection's `remove` is called."""
    import sqlite3
    import tempfile
    fd, path = tempfile.mkstemp(suffix=".db")
    os.write(fd, db)
    os.close(fd)
    return sqlite3.connect(path), path


def replayed(db):
    """The database that the statements remaking `db` give, run one by one into a
    fresh database: each table's statement and an INSERT of each of its rows, then
    each index's statement (Python's own sqlite3)."""
    import sqlite3
    source, path = file_database(db)
    try:
        copy = sqlite3.connect(":memory:")
        entries = source.execute("SELECT type, name, CAST(sql AS TEXT) FROM sqlite_master WHERE sql IS NOT NULL "
                                 "AND name NOT LIKE 'sqlite_%' ORDER BY type = 'index', rowid").fetchall()
        for kind, name, sql in entries:
            copy.execute(sql)
            if kind == "table":
                for row in source.execute('SELECT * FROM "%s"' % name):
                    copy.execute('INSERT INTO "%s" VALUES (%s)' % (name, ", ".join("?" * len(row))), row)
        return copy
    finally:
        source.close()
        os.remove(path)


def answers(fs, tables):
    """What the package object answers of each table: its count, its rows, the first
    row by its first column, and the rows whose first column is that row's."""
    out = []
    for t in tables:
        first = tuple(fs.ParamKey(t, i) for i in range(len(fs.QueryAll(t)[0])))
        out.append((t, fs.Count(t), fs.QueryAll(t), first, fs.ParamParam(t, first[0], 0)))
    return out


def replayed_answers(db, tables):
    """The same questions asked of the replayed database."""
    con = replayed(db)
    con.text_factory = TEXT

    def rows(sql):  # blobs as byte strings (2.7's sqlite3 gives buffers)
        return [tuple(bytes(v) if type(v).__name__ in ("buffer", "memoryview") else v for v in r)
                for r in con.execute(sql)]
    out = []
    for t in tables:
        ordered = rows('SELECT * FROM "%s" ORDER BY 1' % t)
        out.append((t, con.execute('SELECT count(*) FROM "%s"' % t).fetchone()[0],
                    rows('SELECT * FROM "%s"' % t), ordered[0],
                    [r for r in ordered if r[0] == ordered[0][0]]))
    con.close()
    return out


FILE_TABLE = enginetest.file_table_sql({"scan.bin": b"S" * 1000})


def with_schema_edit(sql, edit):
    """A database made by `sql`, then `edit` run on its schema table."""
    return enginetest.config_database(sql + "PRAGMA writable_schema = ON;" + edit + "PRAGMA writable_schema = OFF;")


def descending_in_format_1():
    """An index whose statement says DESC in a database of schema format 1, which
    SQLite reads as ascending; ties in its first column."""
    db = bytearray(with_schema_edit(
        FILE_TABLE + "CREATE TABLE K(a INTEGER, b TEXT); INSERT INTO K VALUES (2, 'z'), (1, 'x'), (1, 'y'), (1, 'w');"
        "CREATE INDEX Ka ON K(a);", "UPDATE sqlite_master SET sql = 'CREATE INDEX Ka ON K(a DESC)' WHERE name = 'Ka';"))
    db[44:48] = b"\0\0\0\x01"  # the schema format
    return bytes(db)


def touching_free_blocks():
    """FileTable's rows on one page (page 2) with two free blocks that touch: SQLite
    reads the rows, while its integrity check, and a write to the page, report the
    free space."""
    files = dict(("file%02d.bin" % i, b"F" * (100 + i)) for i in range(10))
    db = bytearray(enginetest.config_database(
        enginetest.file_table_sql(files) + "DELETE FROM FileTable WHERE FileName IN ('file04.bin', 'file05.bin');"
        "CREATE TABLE K(a INTEGER, b TEXT); INSERT INTO K VALUES (1, 'x');"))
    page = 4096
    first = db[page + 1] << 8 | db[page + 2]
    assert first and db[page + first] == db[page + first + 1] == 0, "one free block of the two rows"
    size = db[page + first + 2] << 8 | db[page + first + 3]
    half = size // 2
    second = first + half
    db[page + first:page + first + 4] = bytearray([second >> 8, second & 0xFF, half >> 8, half & 0xFF])
    db[page + second:page + second + 4] = bytearray([0, 0, (size - half) >> 8, (size - half) & 0xFF])
    return bytes(db)


def ending_in_zero_pages(secure_delete):
    """A valid database whose last pages are all zeros: a zeroblob row, or rows
    deleted under secure_delete."""
    if secure_delete:
        sql = (FILE_TABLE + "PRAGMA secure_delete = ON; CREATE TABLE K(a INTEGER, b BLOB);"
               "INSERT INTO K VALUES (1, 'x'), (2, randomblob(30000)); DELETE FROM K WHERE a = 2;")
    else:
        sql = FILE_TABLE + "CREATE TABLE K(a INTEGER, b BLOB); INSERT INTO K VALUES (1, zeroblob(30000));"
    db = enginetest.config_database(sql)
    assert db[-4096:] == b"\0" * 4096, "the last page is zeros"
    return db


class UnusualDatabasesTest(PackageCase):
    """Databases that SQLite reads as they are: Load and Open take them alike, and
    answer as the database that replaying their statements gives."""

    def test_load_and_open_answer_as_the_replayed_statements(self):
        cases = [
            ("an index DESC in schema format 1", descending_in_format_1()),
            ("a schema statement stored as a blob", with_schema_edit(
                FILE_TABLE + "CREATE TABLE K(a INTEGER, b TEXT); INSERT INTO K VALUES (1, 'x');",
                "UPDATE sqlite_master SET sql = CAST(sql AS BLOB) WHERE name = 'K';")),
            ("free blocks that touch", touching_free_blocks()),
            ("a zeroblob at the end", ending_in_zero_pages(False)),
            ("rows deleted under secure_delete", ending_in_zero_pages(True)),
        ]
        source, path = file_database(cases[2][1])
        self.assertNotEqual(source.execute("PRAGMA integrity_check").fetchone()[0], "ok", "the blocks touch")
        source.close()
        os.remove(path)
        for what, db in cases:
            expected = replayed_answers(db, ["K", "FileTable"])
            transfer = byte_array(enginetest.CN_PAKET_SIZE)
            ctypes.memmove(transfer, db, len(db))
            opened = Halvick.FirmwareScript()
            self.addCleanup(opened.Close)
            self.assertIs(opened.Open(transfer, handle_with_marker(), enginetest.SCRIPT_LIBRARY), True, what)
            loaded = self.loaded(self.package("case.fw", db))
            for fs in (opened, loaded):
                self.assertEqual(answers(fs, ["K", "FileTable"]), expected, what)
                self.assertEqual([type(s[1]) for s in fs.sql_conn.schema()], [TEXT] * len(fs.sql_conn.schema()))
            # The copy takes writes.
            self.assertEqual(loaded.FileWrite("new.bin", b"abc", 3), 0, what)
            self.assertEqual(loaded.FileSize("new.bin"), 3, what)


class ThreadsTest(PackageCase):

    def test_objects_on_many_threads_at_once(self):
        expected = {}
        fs = self.loaded(enginetest.SAMPLE_PACKAGE)
        for name, length in [(r[1], r[2]) for r in fs.QueryAll("FileTable")]:
            buf = byte_array(length + 64)
            self.assertEqual(fs.FileRead(name, 0, 512, buf), length)
            expected[name] = bytes(bytearray(buf[:length]))
        failures = []

        def work():
            try:
                mine = Halvick.FirmwareScript()
                mine.Load(enginetest.SAMPLE_PACKAGE, enginetest.SCRIPT_LIBRARY)
                for name, data in sorted(expected.items()):
                    buf = byte_array(len(data) + 64)
                    n = mine.FileRead(name, 0, 512, buf)
                    if n != len(data) or bytes(bytearray(buf[:n])) != data:
                        failures.append(name)
                mine.Close()
            except Exception as e:  # reported below
                failures.append(repr(e))
        with printed():
            threads = [threading.Thread(target=work) for _ in range(6)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        self.assertEqual(failures, [])


if __name__ == "__main__":
    unittest.main()
