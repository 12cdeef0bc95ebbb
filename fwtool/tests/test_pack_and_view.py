"""pack then inspect, end to end, and their clear errors."""
import os
import shutil
import sqlite3
import unittest

import clitest
import enginetest


class PackInspect(clitest.CliCase):
    def setUp(self):
        self.tmp = enginetest.temporary_directory()
        self.dir = self.tmp.__enter__()

    def tearDown(self):
        self.tmp.__exit__(None, None, None)

    def test_sample_packs_and_checks_clean(self):
        out = os.path.join(self.dir, "sample.fw")
        self.assertOk(clitest.run("pack", clitest.SAMPLE_FILES, "-o", out))
        r = clitest.run("inspect", out, "--check")
        self.assertOk(r)
        self.assertIn("check: no findings", r.out)
        self.assertIn("engine view (FirmwareScript.Load): loaded", r.out)
        for name, data in clitest.sample_files().items():
            self.assertRegex(r.out, r"\n  %s +%d bytes" % (name.replace(".", r"\."), len(data)))
        self.assertIn("keyword table MBREC (File, Address, Note, FlashType): 3 rows", r.out)
        # The members are the source files byte for byte.
        from fwtool import package
        with package.Package(out) as pkg:
            files = clitest.sample_files()
            self.assertEqual(sorted(m.name for m in pkg.files), sorted(files))
            for name, data in files.items():
                self.assertEqual(pkg.read(name), data, name)

    def test_file_table_is_filled_from_the_files(self):
        src = os.path.join(self.dir, "src")
        os.makedirs(os.path.join(src, "boot"))
        for name, data in (("boot/a.bin", b"A" * 700), ("b.bin", b"B" * 10), (".hidden", b"x")):
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)
        with open(os.path.join(src, "config.sql"), "w") as f:
            f.write("CREATE TABLE FileTable(G TEXT, FileName TEXT, FileLength INTEGER, N TEXT);\n"
                    "INSERT INTO FileTable VALUES ('MINE', 'boot/a.bin', 1, 'kept note');\n"
                    "INSERT INTO FileTable VALUES ('OLD', 'gone.bin', 5, '');\n")
        out = os.path.join(self.dir, "p.fw")
        self.assertOk(clitest.run("pack", src, "-o", out))
        r = clitest.run("inspect", out)
        self.assertOk(r)
        self.assertIn("table FileTable (G, FileName, FileLength, N): 2 rows", r.out)
        self.assertIn("MINE  boot/a.bin  700  'kept note'", r.out)
        self.assertIn("FW  b.bin  10  ''", r.out)
        self.assertNotIn("hidden", r.out)
        self.assertNotIn("gone.bin", r.out)

    def test_bad_input_gives_one_clear_line(self):
        src = os.path.join(self.dir, "src")
        os.makedirs(src)
        text = os.path.join(self.dir, "notes.txt")
        with open(text, "w") as f:
            f.write("not a package\n")
        plain_db = os.path.join(self.dir, "plain.db")
        sqlite3.connect(plain_db).execute("CREATE TABLE t(x)").connection.close()
        out = os.path.join(self.dir, "o.fw")
        cases = [
            (("pack", os.path.join(self.dir, "nope"), "-o", out), "source folder"),
            (("pack", src, "-o", out), "holds no configuration"),
            (("inspect", os.path.join(self.dir, "missing.fw")), "not found"),
            (("inspect", text), "is not a package"),
            (("inspect", plain_db), "no sqlar table"),
        ]
        for args, fragment in cases:
            self.assertUserError(clitest.run(*args), fragment)
        with open(os.path.join(src, "config.sql"), "w") as f:
            f.write("CREATE TABLE broken(;\n")
        self.assertUserError(clitest.run("pack", src, "-o", out), "does not run", "correct the SQL")
        shutil.copyfile(plain_db, os.path.join(src, "config.db"))
        self.assertUserError(clitest.run("pack", src, "-o", out), "both config.sql and config.db")
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
