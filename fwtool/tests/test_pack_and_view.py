"""pack then inspect, end to end, and their clear errors."""
import json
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

    def sample_copy(self, name):
        path = os.path.join(self.dir, name)
        shutil.copyfile(enginetest.SAMPLE_PACKAGE, path)
        return path

    def source(self, sql=None):
        """A copy of the sample's source folder (config.sql, not config.db)."""
        src = os.path.join(self.dir, "src")
        shutil.copytree(clitest.SAMPLE_FILES, src)
        os.remove(os.path.join(src, "config.db"))
        with open(os.path.join(src, "config.sql"), "w") as f:
            f.write(clitest.sample_sql() if sql is None else sql)
        return src

    def test_pack_writes_only_a_regular_file_and_leaves_nothing_behind(self):
        src = self.source()
        folder = os.path.join(self.dir, "folder")
        os.makedirs(folder)
        to_folder = os.path.join(self.dir, "to_folder")
        os.symlink(folder, to_folder)
        to_null = os.path.join(self.dir, "to_null")
        os.symlink(os.devnull, to_null)
        dangling = os.path.join(self.dir, "dangling")
        os.symlink(os.path.join(self.dir, "nowhere"), dangling)
        cases = [(folder, "is a folder"), (to_folder, "is a folder (a link to %s)" % folder),
                 (to_null, "is not a regular file (a link to %s)" % os.devnull), (os.devnull, "not a regular file"),
                 (dangling, "is a link to nothing")]
        for path, fragment in cases:
            self.assertUserError(clitest.run("pack", src, "-o", path), fragment, "give -o the path" if
                                 "nothing" not in fragment else "remove the link")
        self.assertTrue(os.path.islink(to_null) and os.path.islink(dangling))
        self.assertEqual(os.listdir(folder), [])
        # A link to a regular file: the file is replaced, the link stays.
        real = os.path.join(self.dir, "real.fw")
        with open(real, "w") as f:
            f.write("old")
        link = os.path.join(self.dir, "link.fw")
        os.symlink(real, link)
        self.assertOk(clitest.run("pack", src, "-o", link))
        self.assertTrue(os.path.islink(link))
        self.assertOk(clitest.run("inspect", real))
        self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".tmp")], [])

    def test_pack_never_embeds_its_own_output_and_warns_of_unnamed_files(self):
        src = self.source()
        with open(os.path.join(src, "notes.txt"), "w") as f:
            f.write("ideas\n")
        out = os.path.join(src, "out.fw")
        for _ in range(2):   # the second run finds the first one's package in the folder
            r = clitest.run("pack", src, "-o", out)
            self.assertOk(r)
        self.assertIn("warning: 1 file no table names, so no device gets it: notes.txt", r.err)
        self.assertNotIn("out.fw ", r.err)
        from fwtool import package
        with package.Package(out) as pkg:
            self.assertEqual(sorted(m.name for m in pkg.files), sorted(list(clitest.sample_files()) + ["notes.txt"]))

    def test_a_configuration_no_device_can_load_is_refused_unless_forced(self):
        src = self.source(clitest.sample_sql() + "CREATE TABLE padding(x BLOB);"
                          "INSERT INTO padding VALUES (zeroblob(1100000));")
        out = os.path.join(self.dir, "big.fw")
        r = clitest.run("pack", src, "-o", out)
        self.assertEqual(r.status, 1, r)
        self.assertIn("more than the engine's 1 MiB (1048576): no device can load the package: drop unused tables "
                      "and rows and pack again (--force writes it anyway)", r.err)
        self.assertFalse(os.path.exists(out))
        r = clitest.run("pack", src, "-o", out, "--force")
        self.assertOk(r)
        self.assertIn("(written as --force asks)", r.err)
        self.assertTrue(os.path.isfile(out))

    def members(self, path):
        from fwtool import package
        with package.Package(path) as pkg:
            return dict((m.name, pkg.read(m.name)) for m in pkg.files)

    def test_links_that_lead_out_of_the_folder_are_refused_unless_asked_for(self):
        src = self.source()
        secret = os.path.join(self.dir, "secret.txt")
        with open(secret, "wb") as f:
            f.write(b"the packer's own file")
        os.symlink(secret, os.path.join(src, "notes.bin"))
        os.symlink("payload.bin", os.path.join(src, "same_payload.bin"))   # stays inside: packed
        out = os.path.join(self.dir, "p.fw")
        self.assertUserError(clitest.run("pack", src, "-o", out),
                             "notes.bin is a link to %s, outside the folder" % secret, "--outside-links")
        self.assertFalse(os.path.exists(out))
        self.assertOk(clitest.run("pack", src, "-o", out, "--outside-links"))
        members = self.members(out)
        self.assertEqual(members["notes.bin"], b"the packer's own file")
        self.assertEqual(members["same_payload.bin"], members["payload.bin"])
        # The configuration is taken from the folder under the same rule.
        os.remove(os.path.join(src, "notes.bin"))
        os.rename(os.path.join(src, "config.sql"), os.path.join(self.dir, "config.sql"))
        os.symlink(os.path.join(self.dir, "config.sql"), os.path.join(src, "config.sql"))
        self.assertUserError(clitest.run("pack", src, "-o", out), "config.sql is a link to ", "outside the folder")

    def test_an_entry_that_is_not_a_regular_file_is_named_as_such(self):
        cases = [("fifo.bin", lambda p: os.mkfifo(p), "fifo.bin is a FIFO (named pipe), not a regular file"),
                 ("zero.bin", lambda p: os.symlink("/dev/zero", p),
                  "zero.bin is a character device, not a regular file (a link to /dev/zero)"),
                 ("gone.bin", lambda p: os.symlink("missing.bin", p), "gone.bin is a link to nothing (missing.bin)")]
        for name, make, text in cases:
            src = self.source()
            make(os.path.join(src, name))
            out = os.path.join(self.dir, "p.fw")
            self.assertUserError(clitest.run("pack", src, "-o", out, "--outside-links"), text)
            self.assertFalse(os.path.exists(out))
            shutil.rmtree(src)

    def test_member_sizes_are_checked_before_anything_is_read(self):
        src = self.source()
        out = os.path.join(self.dir, "p.fw")
        # Sparse: stat gives the size, reading them would take long and fill memory.
        with open(os.path.join(src, "huge.bin"), "wb") as f:
            f.truncate(2 << 30)
        r = clitest.run("pack", src, "-o", out, "--force")
        self.assertUserError(r, "huge.bin is 2147483648 bytes, more than SQLite stores in one package member")
        os.remove(os.path.join(src, "huge.bin"))
        over = os.path.join(src, "over.bin")
        with open(over, "wb") as f:
            f.truncate(10485761)
        r = clitest.run("pack", src, "-o", out)
        self.assertEqual(r.status, 1, r)
        self.assertIn("over.bin is 10485761 bytes, more than the engine's 10485760-byte transfer buffer: no device "
                      "can take it: shrink or split the file and pack again (--force writes it anyway)", r.err)
        self.assertFalse(os.path.exists(out))

    def test_members_are_streamed_whole_and_in_little_memory(self):
        src = self.source()
        random_data = os.urandom(3 << 20)   # stored as it is, in several pieces
        with open(os.path.join(src, "random.bin"), "wb") as f:
            f.write(random_data)
        pattern = bytes(bytearray(i % 251 for i in range(4093))) * 1300   # 5.3 MB
        with open(os.path.join(src, "pattern.bin"), "wb") as f:   # stored compressed
            f.write(pattern)
        with open(os.path.join(src, "empty.bin"), "wb"):
            pass
        out = os.path.join(self.dir, "p.fw")
        self.assertOk(clitest.run("pack", src, "-o", out))
        members = self.members(out)
        self.assertEqual((members["random.bin"], members["pattern.bin"], members["empty.bin"]),
                         (random_data, pattern, b""))
        for name, data in clitest.sample_files().items():
            self.assertEqual(members[name], data, name)
        # A 300 MiB member (sparse, so quick to read): the packing process stays
        # far below its size.
        for name in ("random.bin", "pattern.bin"):
            os.remove(os.path.join(src, name))
        with open(os.path.join(src, "big.bin"), "wb") as f:
            f.truncate(300 << 20)
        measure = ("import resource, subprocess, sys\n"
                   "status = subprocess.call(sys.argv[1:])\n"
                   "print('%d %d' % (status, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))\n")
        import subprocess
        import sys
        with open(os.devnull, "w") as null:
            line = subprocess.check_output([sys.executable, "-c", measure, sys.executable, clitest.BIN, "pack", src,
                                            "-o", out, "--force"], env=clitest.environment(), stderr=null)
        status, peak_kib = [int(x) for x in line.split()]
        self.assertEqual(status, 0)
        if not enginetest.UNDER_SANITIZER:
            self.assertLess(peak_kib, 80 << 10)
        con = sqlite3.connect(out)
        try:
            self.assertEqual(con.execute("SELECT sz FROM sqlar WHERE name = 'big.bin'").fetchone(), (300 << 20,))
        finally:
            con.close()

    def test_inspect_json(self):
        r = clitest.run("inspect", enginetest.SAMPLE_PACKAGE, "--check", "--json", "-")
        self.assertOk(r)
        data = json.loads(r.out)
        self.assertEqual(data["findings"], [])
        self.assertEqual(data["tables"]["MBREC"]["columns"], ["File", "Address", "Note", "FlashType"])
        self.assertEqual(len(data["tables"]["MBREC"]["rows"]), 3)
        self.assertIn({"name": "payload.bin", "size": len(clitest.sample_files()["payload.bin"]),
                       "stored": data["files"][-2]["stored"]}, data["files"])
        self.assertIn("check: no findings", r.err)   # the listing moved aside for the JSON

    def test_bad_input_gives_one_clear_line(self):
        src = os.path.join(self.dir, "src")
        os.makedirs(src)
        text = os.path.join(self.dir, "notes.txt")
        with open(text, "w") as f:
            f.write("not a package\n")
        plain_db = os.path.join(self.dir, "plain.db")
        sqlite3.connect(plain_db).execute("CREATE TABLE t(x)").connection.close()
        out = os.path.join(self.dir, "o.fw")
        damaged = self.sample_copy("damaged.fw")
        with open(damaged, "r+b") as f:   # the archive table's root page, the second
            f.seek(16)
            size = bytearray(f.read(2))
            size = (size[0] << 8 | size[1]) or 1
            f.seek(65536 if size == 1 else size)
            f.write(b"\xee" * 64)
        nameless = self.sample_copy("nameless.fw")
        con = sqlite3.connect(nameless)
        con.execute("UPDATE sqlar SET name = NULL WHERE name = 'payload.bin'")
        con.commit()
        con.close()
        cases = [
            (("pack", os.path.join(self.dir, "nope"), "-o", out), "source folder"),
            (("pack", src, "-o", out), "holds no configuration"),
            (("inspect", os.path.join(self.dir, "missing.fw")), "not found"),
            (("inspect", text), "is not a package"),
            (("inspect", plain_db), "no sqlar table"),
            (("inspect", damaged), "is a damaged package (its archive table cannot be read"),
            (("inspect", nameless), "is a damaged package (a member without a name"),
        ]
        for args, fragment in cases:
            self.assertUserError(clitest.run(*args), fragment)
        with open(os.path.join(src, "config.sql"), "w") as f:
            f.write("CREATE TABLE broken(;\n")
        self.assertUserError(clitest.run("pack", src, "-o", out), "does not run: line 1:", "correct the SQL")
        with open(os.path.join(src, "config.sql"), "w") as f:
            f.write("-- tables\nCREATE TABLE a(x);\n\nINSERT INTO a\n  VALUES (1);\nINSERT INTO\n  b VALUES (2);\n")
        self.assertUserError(clitest.run("pack", src, "-o", out), "config.sql does not run: line 6: no such table: b")
        shutil.copyfile(plain_db, os.path.join(src, "config.db"))
        self.assertUserError(clitest.run("pack", src, "-o", out), "both config.sql and config.db")
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
