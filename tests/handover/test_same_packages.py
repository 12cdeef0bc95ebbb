"""Production (through the host library) and the card maker (through the disk
library) take and refuse the same packages: both hand-overs put a configuration
database of 1 to 1048576 bytes into the transfer buffer, and a refused one reaches
the host as Open's copy message (Production answers -9998 and reports it, the card
maker raises it). Runs on Python 2.7 and 3."""
import os
import sqlite3
import sys
import unittest

import carddisk
import enginetest
import hostsim

import Production
import Tolvane

SCRIPT = enginetest.SCRIPT_LIBRARY
REFUSED = "Exception occurred when connect database 136: file is not a database"
CARD_SECTORS = 143360   # the smallest card the layout takes


def sample_files():
    """name -> bytes of every member of the sample package but its configuration."""
    con = sqlite3.connect(enginetest.SAMPLE_PACKAGE)
    names = [r[0] for r in con.execute("SELECT name FROM sqlar WHERE name <> ?", (enginetest.CONFIG_MEMBER,))]
    con.close()
    return dict((n, enginetest.read_member(enginetest.SAMPLE_PACKAGE, n)) for n in names)


class SamePackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = enginetest.temporary_directory()
        cls.dir = cls.tmp.__enter__()
        cls.files = sample_files()
        cls.config = enginetest.read_member(enginetest.SAMPLE_PACKAGE, enginetest.CONFIG_MEMBER)
        cls._stdout = sys.stdout

    @classmethod
    def tearDownClass(cls):
        sys.stdout = cls._stdout
        cls.tmp.__exit__(None, None, None)

    def package(self, name, config, stated_size=None):
        path = enginetest.build_package(os.path.join(self.dir, name), config, self.files)
        if stated_size is not None:
            con = sqlite3.connect(path)
            con.execute("UPDATE sqlar SET sz = ? WHERE name = ?", (stated_size, enginetest.CONFIG_MEMBER))
            con.commit()
            con.close()
        return path

    def produce(self, path):
        sim = hostsim.HostSim()
        sim.set_package(path)
        sim.attach(0x600)
        with enginetest.DebugCapture() as trace:
            try:
                result = Production.Production(SCRIPT, enginetest.HOST_LIBRARY, 0x600, 1, "")
            finally:
                sys.stdout = self._stdout
        return result, trace.text()

    def make_card(self, path):
        disk = carddisk.CardDisk()
        disk.set_package(path)
        image = disk.image(os.path.join(self.dir, "card.img"), CARD_SECTORS)
        try:
            try:
                result = Tolvane.Tolvane(SCRIPT, enginetest.DISK_LIBRARY, 0, "")
                raised = None
            except Exception as e:  # the card maker raises what stopped it
                result, raised = None, str(e)
            finally:
                sys.stdout = self._stdout
        finally:
            disk.reset()
            disk.set_target(None)
            disk.set_package(None)
            os.remove(image)
        return result, raised

    def ending_in_zero_pages(self, sql):
        """The sample's configuration after `sql`, its last page all zeros."""
        config = enginetest.database_file_bytes(lambda con: con.executescript(sql), self.config)
        self.assertEqual(config[-4096:], b"\0" * 4096)
        return config

    def test_both_take_and_refuse_the_same_configurations(self):
        over = enginetest.config_database("CREATE TABLE Padding(x); INSERT INTO Padding VALUES (zeroblob(1100000));")
        zeroblob = self.ending_in_zero_pages("CREATE TABLE Padding(x); INSERT INTO Padding VALUES (zeroblob(30000));")
        deleted = self.ending_in_zero_pages("PRAGMA secure_delete = ON; CREATE TABLE Padding(x);"
                                            "INSERT INTO Padding VALUES (randomblob(30000)); DELETE FROM Padding;")
        cases = [
            ("the sample's configuration", self.package("sample.fw", self.config), True),
            ("a configuration ending in a zeroblob", self.package("zeroblob.fw", zeroblob), True),
            ("a configuration with rows deleted under secure_delete", self.package("deleted.fw", deleted), True),
            ("a valid database of more than 1048576 bytes", self.package("over.fw", over), False),
            ("an empty configuration member", self.package("empty.fw", ""), False),
            ("a member that states 1 TiB", self.package("tib.fw", self.config, 1 << 40), False),
        ]
        self.assertGreater(len(over), 1048576)
        for what, path, taken in cases:
            produced, produce_trace = self.produce(path)
            made, raised = self.make_card(path)
            if taken:
                self.assertEqual((produced, made, raised), (0, 0, None), what)
            else:
                self.assertEqual(produced, -9998, what)
                self.assertIn(REFUSED, produce_trace, what)
                self.assertTrue(raised and raised.startswith(REFUSED), "%s: %r" % (what, raised))


if __name__ == "__main__":
    unittest.main()
