"""Fixtures of brix's tests: a fresh simulated host per test, the debug output
captured, the process's standard output put back afterwards."""
import ctypes
import sys
import unittest

import enginetest
import hostsim

import brix


# brix's table of failures (brix/failures.h): entry name -> (code, text).
FAILURES = brix._FAILURES


def code(name):
    return FAILURES[name][0]


def text_of(name):
    return FAILURES[name][1]


Console = enginetest.Written  # a standard output that keeps what is written to it


class OperationTest(unittest.TestCase):
    def setUp(self):
        self.saved_stdout = sys.stdout
        self.console = sys.stdout = Console()  # what debug-mode objects echo to
        self.sim = hostsim.HostSim()
        self.capture = enginetest.DebugCapture()
        self.capture.__enter__()

    def tearDown(self):
        self.capture.__exit__(None, None, None)
        sys.stdout = self.saved_stdout

    def host_library(self):
        return ctypes.CDLL(enginetest.HOST_LIBRARY)

    def make_op(self, tid=0x21, fw="unused.fw", product=True, cls=None):
        """An operation object; with `product` its host library is the simulator's,
        as InitProduction would leave it."""
        op = (cls or brix.BaseFirmwareOP)(tid, fw)
        if product:
            op.product = self.host_library()
        return op

    def trace(self):
        """Every string that reached the debug output so far."""
        return self.capture.lines

    def assertFails(self, op, code, call, *args):
        """Calls call(*args), expects the interpreter's Exception with `code` left in
        op.err_code, and answers the exception's text."""
        with self.assertRaises(Exception) as ctx:
            call(*args)
        self.assertIs(type(ctx.exception), Exception)
        self.assertEqual(op.err_code, code)
        return str(ctx.exception)


def suffix(method, filename, line):
    """The position suffix a reporter appends inside a failure handler."""
    return '("None" in %s(%s, line %d))' % (method, filename, line)


def suffix_pattern(method, filename):
    """The suffix with any line number, as a regular expression."""
    return r'\("None" in %s\(%s, line \d+\)\)' % (method, filename.replace(".", r"\."))
