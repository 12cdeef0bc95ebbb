"""FirmwareScript: Count, ParamKey, ParamParam, QueryAll and FileSize."""
import unittest

import Halvick
from halvick_fixtures import TEXT, PackageCase, printed, type_text

CONFIG = u"""
CREATE TABLE MBREC(File TEXT, Address INTEGER, Note TEXT, FlashType INTEGER);
INSERT INTO MBREC VALUES ('m_c000.bin', 0, 'second', 49152), ('m_0.bin', 0, 'first', 0),
                         ('m_nor.bin', 0, 'third', 53248);
CREATE TABLE TEXTTYPE(File TEXT, Address TEXT, Note TEXT, FlashType TEXT);
INSERT INTO TEXTTYPE VALUES ('t.bin', '4096', '', '49152');
CREATE TABLE EMPTY(File TEXT, Address INTEGER, Note TEXT, FlashType INTEGER);
CREATE TABLE NARROW(File TEXT, Address INTEGER, Note TEXT);
INSERT INTO NARROW VALUES ('n.bin', 1, 'x');
CREATE TABLE NARROW_EMPTY(File TEXT, Address INTEGER, Note TEXT);
CREATE TABLE KINDS(Key INTEGER, I INTEGER, R REAL, T TEXT, B BLOB, N);
INSERT INTO KINDS VALUES (1, 7, 1.5, 'gr\u00fc\u00dfe', X'00FF', NULL);
CREATE TABLE FileTable(FileGroup TEXT, FileName TEXT, FileLength INTEGER, Note TEXT);
INSERT INTO FileTable VALUES ('FW', 'one.bin', 1, ''), ('FW', 'sector.bin', 512, ''), ('FW', 'odd.bin', 513, '');
"""

HOSTILE = ["MBREC; DROP TABLE MBREC", 'MBREC"', "MBREC' --", "MBREC--", '"MBREC"', "[MBREC]", "MBREC ",
           "MBREC WHERE 1=1", "sqlite_master", "", u"MBR\u00c9C", "main.MBREC"]


class QueryTest(PackageCase):

    def setUp(self):
        PackageCase.setUp(self)
        self.fs = self.loaded(self.package("q.fw", CONFIG))

    def test_count(self):
        for keyword, count in (("MBREC", 3), ("mbrec", 3), ("Empty", 0), ("FileTable", 3)):
            self.assertEqual(self.fs.Count(keyword), count, keyword)

    def test_param_key_reads_the_row_with_the_smallest_first_column(self):
        self.assertEqual(self.fs.ParamKey("MBREC", 0), u"m_0.bin")
        self.assertEqual(self.fs.ParamKey("MBREC", 2), u"first")
        self.assertEqual(self.fs.ParamKey("mbrec", -1), 0, "positions count as in a tuple")
        self.assertIsNone(self.fs.ParamKey("EMPTY", 0))
        self.assertRaises(IndexError, self.fs.ParamKey, "MBREC", 4)

    def test_param_param(self):
        cases = [
            (("MBREC", 49152, 3), [(u"m_c000.bin", 0, u"second", 49152)]),
            (("MBREC", 0, 1), [(u"m_0.bin", 0, u"first", 0), (u"m_c000.bin", 0, u"second", 49152),
                               (u"m_nor.bin", 0, u"third", 53248)]),
            (("MBREC", 12345, 3), []),
            (("TEXTTYPE", 49152, 3), []),              # an integer never equals a text
            (("TEXTTYPE", u"49152", 3), [(u"t.bin", u"4096", u"", u"49152")]),
            (("NARROW", 0, 3), None),                  # no column at that position
            (("NARROW_EMPTY", 0, 3), []),
            (("EMPTY", 0, 3), []),
            (("MBREC", 0, -1), None),
        ]
        for args, expected in cases:
            self.assertEqual(self.fs.ParamParam(*args), expected, args)

    def test_query_all_keeps_the_stored_order_and_reports_failures(self):
        self.assertEqual([r[0] for r in self.fs.QueryAll("MBREC")], [u"m_c000.bin", u"m_0.bin", u"m_nor.bin"])
        self.assertEqual(self.fs.QueryAll("EMPTY"), [])
        with printed() as out:
            self.assertIsNone(self.fs.QueryAll("NOPE"))
        self.assertEqual(out.text(), "Exception occurred in QueryAll(NOPE): %s(no such table: NOPE)\n"
                         % type_text(Halvick.OperationalError))

    def test_values_keep_their_database_types(self):
        row = self.fs.QueryAll("KINDS")[0]
        self.assertEqual(row, (1, 7, 1.5, u"gr\u00fc\u00dfe", b"\x00\xff", None))
        self.assertEqual([type(v) for v in row[2:]], [float, TEXT, bytes, type(None)])
        self.assertIsInstance(self.fs.ParamKey("KINDS", 1), int)
        self.assertIsInstance(self.fs.Count("KINDS"), int)

    def test_file_size(self):
        cases = [(("odd.bin", 512), 513), (("odd.bin",), 513), (("absent.bin", 512), 0), ((None, 512), 2048),
                 ((None,), 1026), ((None, 1), 1026)]
        for args, expected in cases:
            self.assertEqual(self.fs.FileSize(*args), expected, args)
        self.assertEqual(self.fs.FileSize(fname=None, align=4096), 3 * 4096)
        self.assertRaises(ZeroDivisionError, self.fs.FileSize, None, 0)

    def test_missing_tables_fail_with_sqlites_text(self):
        for call in (lambda: self.fs.Count("NOPE"), lambda: self.fs.ParamKey("NOPE", 0),
                     lambda: self.fs.ParamParam("NOPE", 0, 3)):
            self.assertRaisesText(Halvick.OperationalError, "no such table: NOPE", call)
        self.assertTrue(issubclass(Halvick.OperationalError, Halvick.DatabaseError))
        bare = self.loaded(self.package("bare.fw", "CREATE TABLE T(a);"))
        self.assertRaisesText(Halvick.OperationalError, "no such table: FileTable", bare.FileSize, None, 512)

    def test_hostile_keywords_never_reach_the_database_as_statements(self):
        for keyword in HOSTILE:
            self.assertRaisesText(Halvick.OperationalError, u"no such table: " + keyword, self.fs.Count, keyword)
            self.assertRaises(Halvick.OperationalError, self.fs.ParamKey, keyword, 0)
            self.assertRaises(Halvick.OperationalError, self.fs.ParamParam, keyword, 0, 3)
            with printed():
                self.assertIsNone(self.fs.QueryAll(keyword))
        self.assertEqual(self.fs.Count("MBREC"), 3)
        self.assertEqual(self.fs.FileSize("one.bin' OR '1'='1"), 0, "file names are bound values")

    def test_table_names_go_with_the_connection_in_sql_conn(self):
        other = self.loaded(self.package("other.fw", "CREATE TABLE ONLY_HERE(a); INSERT INTO ONLY_HERE VALUES (1);"))
        self.assertEqual(self.fs.Count("MBREC"), 3)  # the names of this package's tables are known now
        mine = self.fs.sql_conn
        self.fs.sql_conn = other.sql_conn  # a caller swaps the connection: its tables count
        self.assertEqual(self.fs.Count("only_here"), 1)
        self.assertRaisesText(Halvick.OperationalError, "no such table: MBREC", self.fs.Count, "MBREC")
        self.fs.sql_conn = mine
        self.assertEqual(self.fs.Count("MBREC"), 3)
        self.assertRaisesText(Halvick.OperationalError, "no such table: only_here", self.fs.Count, "only_here")

    def test_nothing_loaded_gives_neutral_results(self):
        fs = Halvick.FirmwareScript()
        self.assertEqual((fs.Count("MBREC"), fs.ParamKey("MBREC", 0), fs.ParamParam("MBREC", 0, 3),
                          fs.QueryAll("MBREC"), fs.FileSize(None, 512)), (0, None, None, None, 0))
        self.fs.Close()
        self.assertEqual(self.fs.Count("MBREC"), 0)


if __name__ == "__main__":
    unittest.main()
