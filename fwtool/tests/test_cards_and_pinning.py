"""Several cards made by one command, each on a worker of its own, and packages
pinned by their SHA-256 (refused before any device or card is touched)."""
import json
import os
import signal
import sqlite3
import subprocess
import sys
import time
import unittest

import clitest
import enginetest
import recordtest
from fwtool import card, card_layout, card_target, package, record

MiB = 1024 * 1024
WRONG = "0" * 64


def card_rows(path):
    conn = sqlite3.connect(path)
    try:
        return conn.execute("SELECT device, device_id, outcome, failed_step FROM runs WHERE kind = 'card' "
                            "ORDER BY device").fetchall()
    finally:
        conn.close()


class Cards(recordtest.FreshRecord, clitest.CliCase):
    def assertCardHoldsThePackage(self, image):
        geometry = card_layout.Geometry(os.path.getsize(image) // card_layout.SECTOR)
        pieces = package.with_config(enginetest.SAMPLE_PACKAGE, card_layout.pieces)
        lines, problems = card.verify(image, geometry, pieces)
        self.assertEqual(problems, [], image)

    def test_two_cards_in_one_command_both_verify(self):
        images = [os.path.join(self.dir, name) for name in ("a.img", "b.img")]
        r = clitest.run("card", enginetest.SAMPLE_PACKAGE, "--disk", images[0], "--disk", images[1],
                        "--size", "80M", "--record", self.record)
        self.assertOk(r)
        lines = r.err.splitlines()
        for i, image in enumerate(images):
            self.assertIn("card %d %s: made and verified" % (i + 1, image), lines)
            self.assertEqual(os.path.getsize(image), 80 * MiB)
            self.assertCardHoldsThePackage(image)
        self.assertIn("2 of 2 cards made and verified", lines)
        # A worker whose record could not be written says why on its warning line.
        self.assertEqual(card_rows(self.record), [(1, images[0], "ok", None), (2, images[1], "ok", None)], r)

    def test_a_failing_card_does_not_stop_the_others(self):
        # Card 2's first write falls short (the test aid --fail N:write), as a bad card's would.
        images = [os.path.join(self.dir, name) for name in ("a.img", "b.img", "c.img")]
        json_path = os.path.join(self.dir, "cards.json")
        args = ["card", enginetest.SAMPLE_PACKAGE, "--size", "72M", "--fail", "2:write", "--record", self.record,
                "--json", json_path]
        for image in images:
            args += ["--disk", image]
        r = clitest.run(*args)
        self.assertEqual(r.status, 1, r)
        results = [line for line in r.err.splitlines() if line.startswith("card ") and ": " in line
                   and "%" not in line and ("made and verified" in line or "FAILED" in line)]
        self.assertEqual(len(results), 3, r)
        self.assertEqual(results[0], "card 1 %s: made and verified" % images[0])
        self.assertTrue(results[1].startswith("card 2 %s: FAILED: card not made" % images[1]), results)
        self.assertEqual(results[2], "card 3 %s: made and verified" % images[2])
        self.assertEqual(r.err.strip().splitlines()[-1],
                         "fwtool: error: 1 of 3 cards failed: see each card's line above")
        for image in images[::2]:
            self.assertCardHoldsThePackage(image)
        self.assertFalse(os.path.exists(images[1]))   # the image made for it goes again
        # The step recorded is the one that failed: the volume's layout, not the closing after it.
        self.assertEqual([(row[0], row[2], row[3]) for row in card_rows(self.record)],
                         [(1, "ok", None), (2, "failed", "check disk"), (3, "ok", None)])
        with open(json_path) as f:
            self.assertEqual([(c["disk"], c["ok"], c["exit_status"]) for c in json.load(f)],
                             [(images[0], True, 0), (images[1], False, 1), (images[2], True, 0)])

    def test_a_card_the_layout_cannot_take_stops_the_command_before_any_card(self):
        small = os.path.join(self.dir, "small.img")
        with open(small, "wb") as f:
            f.truncate(10 * MiB)     # below the smallest card the layout takes
        images = [os.path.join(self.dir, "a.img"), small, os.path.join(self.dir, "c.img")]
        for image in images[::2]:
            with open(image, "wb") as f:
                f.truncate(72 * MiB)
        args = ["card", enginetest.SAMPLE_PACKAGE, "--record", self.record]
        for image in images:
            args += ["--disk", image]
        r = clitest.run(*args)
        self.assertUserError(r, "image %s is 10.0 MiB (20480 sectors), too small" % small)
        for image in images[::2]:   # untouched: still nothing but zeros
            self.assertEqual(card_target.image_contents(image, 72 * MiB), "zeros")
        self.assertFalse(os.path.exists(self.record) and card_rows(self.record))

    def test_a_card_named_twice_is_refused(self):
        image = os.path.join(self.dir, "a.img")
        r = clitest.run("card", enginetest.SAMPLE_PACKAGE, "--disk", image, "--disk", image, "--size", "80M")
        self.assertUserError(r, "given twice")
        self.assertFalse(os.path.exists(image))

    def test_ctrl_c_prints_every_cards_outcome_however_it_comes(self):
        # Cards 1 and 2 are slow (each write waits), card 3 is made at once. The
        # interrupt reaches only the parent, or the parent's whole process group as
        # a terminal's Ctrl-C does.
        for deliver in (os.kill, os.killpg):
            images = [os.path.join(self.dir, "%s-%d.img" % (deliver.__name__, i)) for i in (1, 2, 3)]
            args = [sys.executable, clitest.BIN, "card", enginetest.SAMPLE_PACKAGE, "--size", "80M", "--plain",
                    "--fail", "1:slow", "--fail", "2:slow", "--record", self.record]
            for image in images:
                args += ["--disk", image]
            with open(os.devnull) as null:
                proc = subprocess.Popen(args, stdin=null, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=clitest.environment(), preexec_fn=os.setsid)
            deadline = time.time() + 60
            while time.time() < deadline and not self._slow_cards_under_way(images):
                time.sleep(0.05)
            deliver(proc.pid, signal.SIGINT)
            out, err = proc.communicate()
            err = err.decode("utf-8", "replace")
            self.assertEqual(proc.returncode, 130, err)
            lines = err.splitlines()
            for i in (0, 1):
                self.assertIn("card %d %s: INTERRUPTED: card not made" % (i + 1, images[i]), lines)
                self.assertFalse(os.path.exists(images[i]))   # made by this run for a card not made
            self.assertIn("card 3 %s: made and verified" % images[2], lines)
            self.assertEqual(lines[-1], "fwtool: interrupted: 1 of 3 cards made")
            rows = dict((row[1], row[2:]) for row in card_rows(self.record))
            self.assertEqual(rows[images[2]], ("ok", None))
            for image in images[:2]:
                outcome, step = rows[image]
                self.assertEqual(outcome, "interrupted")
                self.assertIn(step, ("check disk", "write mbrec", "writing brec", "writing wfile"))

    def _slow_cards_under_way(self, images):
        """Card 3 is done and the slow cards have begun their layout."""
        if not os.path.exists(self.record):
            return False
        try:
            conn = sqlite3.connect(self.record)
            try:
                rows = conn.execute("SELECT device_id, outcome, failed_step FROM runs WHERE kind = 'card'").fetchall()
            finally:
                conn.close()
        except sqlite3.Error:
            return False
        state = dict((row[0], row[1:]) for row in rows)
        return state.get(images[2], (None,))[0] == "ok" and all(
            state.get(image) == ("running", "check disk") for image in images[:2])


class Pinning(recordtest.FreshRecord, clitest.CliCase):
    def setUp(self):
        super(Pinning, self).setUp()
        self.digest = record.file_digest(enginetest.SAMPLE_PACKAGE)[1]

    def test_a_wrong_digest_is_refused_with_nothing_written(self):
        out, image, json_path = (os.path.join(self.dir, n) for n in ("storage", "card.img", "r.json"))
        cases = [["produce", enginetest.SAMPLE_PACKAGE, "-n", "2", "--out", out, "--json", json_path],
                 ["card", enginetest.SAMPLE_PACKAGE, "--disk", image, "--size", "80M"],
                 ["card", enginetest.SAMPLE_PACKAGE, "--disk", image, "--disk", image + "2", "--size", "80M"]]
        for args in cases:
            r = clitest.run(*(args + ["--record", self.record, "--expect-sha256", WRONG.upper()]))
            self.assertUserError(r, "has SHA-256 %s, not the expected %s" % (self.digest, WRONG),
                                 "nothing was written")
            for path in (out, image, image + "2", json_path, self.record):
                self.assertFalse(os.path.exists(path), (args, path))

    def test_the_released_digest_is_taken_and_bad_ones_are_refused(self):
        r = clitest.run("produce", enginetest.SAMPLE_PACKAGE, "--expect-sha256", self.digest.upper(),
                        "--record", self.record)
        self.assertOk(r)
        image = os.path.join(self.dir, "card.img")
        r = clitest.run("card", enginetest.SAMPLE_PACKAGE, "--disk", image, "--size", "80M",
                        "--expect-sha256", self.digest, "--record", self.record)
        self.assertOk(r)
        for bad in ("abc", self.digest[:-1] + "g", self.digest + "0"):
            self.assertUserError(clitest.run("produce", enginetest.SAMPLE_PACKAGE, "--expect-sha256", bad),
                                 "bad --expect-sha256")

    def test_inspect_prints_the_digest(self):
        r = clitest.run("inspect", enginetest.SAMPLE_PACKAGE)
        self.assertOk(r)
        self.assertIn("sha256 %s (pin it with --expect-sha256 on produce and card)" % self.digest,
                      r.out.splitlines())
        r = clitest.run("inspect", enginetest.SAMPLE_PACKAGE, "--json", "-")
        self.assertOk(r)
        self.assertEqual(json.loads(r.out)["sha256"], self.digest)


if __name__ == "__main__":
    unittest.main()
