"""demo end to end, and the line it gives without a build."""
import os
import subprocess
import sys
import unittest

import clitest
import enginetest


class Demo(clitest.CliCase):
    def test_demo_runs_to_its_end(self):
        with enginetest.temporary_directory() as work, enginetest.temporary_directory() as data:
            env = dict(clitest.environment(), XDG_DATA_HOME=data)
            p = subprocess.Popen([sys.executable, clitest.BIN, "demo", "--workdir", work], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=env)
            out, err = p.communicate()
            r = clitest.Result(p.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"))
            self.assertOk(r)
            self.assertEqual(r.out, "")
            lines = r.err.splitlines()
            for step in ("== 1. pack", "== 2. inspect --check", "== 3. produce", "== 4. card", "== 5. station"):
                self.assertEqual(len([l for l in lines if l.startswith(step)]), 1, step)
            self.assertIn("   0 findings", lines)
            held = [l for l in lines if l.endswith(", byte for byte")]
            self.assertEqual(len(held), 4, r.err)
            self.assertIn("   device 2 storage holds mbrec_nor.bin, brec.bin, payload.bin, byte for byte", lines)
            self.assertIn("card made and verified: %s" % os.path.join(work, "card.img"), lines)
            self.assertIn("   shift: 6 runs: 5 passed, 1 failed, 0 stopped; 5 units, first-pass yield 80.0 %, "
                          "1 retested (1 passed); final yield 100.0 %", lines)
            self.assertTrue(os.path.isfile(os.path.join(work, "sample.fw")))
            self.assertEqual(lines[-1], "demo done: package %s, card image %s"
                             % (os.path.join(work, "sample.fw"), os.path.join(work, "card.img")))
            # Its runs went into its own record, not the station's.
            self.assertTrue(os.path.isfile(os.path.join(work, "station.db")))
            self.assertEqual(os.listdir(data), [])

    def test_a_work_folder_that_cannot_be_made_is_a_user_error(self):
        with enginetest.temporary_directory() as tmp:
            blocker = os.path.join(tmp, "file")
            with open(blocker, "w") as f:
                f.write("x")
            self.assertUserError(clitest.run("demo", "--workdir", os.path.join(blocker, "sub")),
                                 "cannot create the work folder", "give --workdir")

    def test_without_a_build_it_says_to_build(self):
        with enginetest.temporary_directory() as empty:
            env = dict(os.environ, FW_BUILD_DIR=empty)
            p = subprocess.Popen([sys.executable, clitest.BIN, "demo"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=env)
            out, err = p.communicate()
            self.assertUserError(clitest.Result(p.returncode, out.decode(), err.decode()),
                                 "the sample files are not built", "build the project first")


if __name__ == "__main__":
    unittest.main()
