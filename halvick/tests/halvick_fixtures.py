"""Fixtures shared by Halvick's tests: packages made on the fly, the probe script
library, and capturing what the module prints. Runs on Python 2.7 and 3."""
import contextlib
import ctypes
import os
import random
import shutil
import sys
import tempfile
import unittest

import enginetest
import Halvick

TEXT = type(u"")
HANDLE_SIZE = 520


def type_text(exc_type):
    """str(type(e)) for an exception of that type, as the failure texts show it."""
    return str(exc_type)


def random_bytes(n, seed):
    rnd = random.Random(seed)
    return bytes(bytearray(rnd.randrange(256) for _ in range(n)))


def byte_array(size, fill=0):
    buf = (ctypes.c_ubyte * size)()
    if fill:
        ctypes.memset(buf, fill, size)
    return buf


def handle_with_marker():
    h = byte_array(HANDLE_SIZE)
    h[0:8] = bytearray(enginetest.BUFFER_MARKER)
    return h


class Probe(object):
    """The probe script library: counts and steers the calls that reach ours."""

    def __init__(self):
        self.path = enginetest.SCRIPT_PROBE_LIBRARY
        self.lib = ctypes.CDLL(self.path)
        self.lib.Probe_Calls.argtypes = [ctypes.c_char_p]
        self.lib.Probe_SetTempPath.argtypes = [ctypes.c_char_p]
        self.reset()

    def reset(self):
        self.lib.Probe_Reset()

    def calls(self, name):
        return self.lib.Probe_Calls(name.encode("ascii"))

    def last_align(self):
        return self.lib.Probe_LastAlign()

    def delay(self, ms):
        self.lib.Probe_SetDelay(ms)

    def force_open_result(self, value):
        self.lib.Probe_ForceOpenResult(value)

    def temp_path(self, path):
        self.lib.Probe_SetTempPath(path.encode("utf-8"))


# Replaces sys.stdout or sys.stderr and keeps what is written.
Printed = enginetest.Written


@contextlib.contextmanager
def printed():
    out, saved = Printed(), sys.stdout
    sys.stdout = out
    try:
        yield out
    finally:
        sys.stdout = saved


class PackageCase(unittest.TestCase):
    """A test case with a folder of its own for packages."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="halvick_")
        self.probe = Probe()

    def tearDown(self):
        self.probe.reset()
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def package(self, name, config, files=None, compress=True):
        return enginetest.build_package(self.path(name), config, files or {}, compress=compress)

    def write_file(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def loaded(self, package, lib=None):
        fs = Halvick.FirmwareScript()
        with printed():
            self.assertTrue(fs.Load(package, lib or enginetest.SCRIPT_LIBRARY))
        self.addCleanup(fs.Close)
        return fs

    def assertRaisesText(self, exc_type, text, fn, *args):
        try:
            fn(*args)
        except exc_type as e:
            self.assertEqual(TEXT(e), text)
            return e
        self.fail("%s not raised" % exc_type.__name__)
