"""Running fwtool as a person does, for the tests: bin/fwtool under this Python."""
import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import enginetest

BIN = os.path.join(enginetest.SOURCE_DIR, "bin", "fwtool")
SAMPLE_FILES = os.path.join(enginetest.BUILD_DIR, "sample", "files")
SAMPLE_SQL = os.path.join(enginetest.SOURCE_DIR, "sample_package", "config.sql")

# fwtool's own modules, for the tests that call its parts directly.
if enginetest.SOURCE_DIR not in sys.path:
    sys.path.insert(0, enginetest.SOURCE_DIR)


class Result(object):
    def __init__(self, status, out, err):
        self.status = status
        self.out = out
        self.err = err

    def __repr__(self):
        return "exit %s\n--- stdout\n%s\n--- stderr\n%s" % (self.status, self.out, self.err)


# The runs of the tests go into a station record of their own, never the user's.
DATA_HOME = tempfile.mkdtemp(prefix="fwtool-test-data-")
atexit.register(shutil.rmtree, DATA_HOME, True)


def environment():
    # Port locks too stay among this test process's runs.
    env = dict(os.environ, FW_BUILD_DIR=enginetest.BUILD_DIR, XDG_DATA_HOME=DATA_HOME, XDG_RUNTIME_DIR=DATA_HOME)
    env.pop("FWTOOL_TRACEBACK", None)
    return env


def run(*args):
    env = environment()
    with open(os.devnull) as null:
        p = subprocess.Popen([sys.executable, BIN] + list(args), stdin=null, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env)
        out, err = p.communicate()
    return Result(p.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"))


def start(*args):
    """bin/fwtool running in the background, its output streams piped."""
    env = dict(os.environ, FW_BUILD_DIR=enginetest.BUILD_DIR, XDG_RUNTIME_DIR=DATA_HOME)
    env.pop("FWTOOL_TRACEBACK", None)
    return subprocess.Popen([sys.executable, BIN] + list(args), stdin=open(os.devnull), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)


def start_serve(*args):
    """fwtool serve on a free port: (its process, the port it says it listens on)."""
    p = start("serve", "--web-port", "0", *args)
    line = p.stdout.readline().decode("utf-8", "replace")
    m = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
    if not m:
        p.kill()
        raise AssertionError("fwtool serve did not start: %r %r" % (line, p.stderr.read()))
    return p, int(m.group(1))


def sample_files():
    """name -> bytes of every file the sample package embeds."""
    files = {}
    for name in os.listdir(SAMPLE_FILES):
        if name != "config.db":
            with open(os.path.join(SAMPLE_FILES, name), "rb") as f:
                files[name] = f.read()
    return files


def sample_sql():
    with open(SAMPLE_SQL) as f:
        return f.read()


class CliCase(unittest.TestCase):
    if not hasattr(unittest.TestCase, "assertRegex"):  # Python 2
        assertRegex = unittest.TestCase.assertRegexpMatches

    def assertUserError(self, result, *fragments):
        """Exit 2 and exactly one line on stderr, 'fwtool: error: what: fix'."""
        self.assertEqual(result.status, 2, result)
        self.assertNotIn("Traceback", result.err + result.out)
        lines = result.err.strip().splitlines()
        self.assertEqual(len(lines), 1, result)
        self.assertTrue(lines[0].startswith("fwtool: error: "), result)
        for fragment in fragments:
            self.assertIn(fragment, lines[0])

    def assertOk(self, result):
        self.assertEqual(result.status, 0, result)
        self.assertNotIn("Traceback", result.err + result.out)
