"""Where the build put the modules and our native libraries, loading them, and the
trace lines the engine writes.

The build folder is $FW_BUILD_DIR, else <source>/build; in an installed tree (make
install, the Debian package) the build's pieces sit beside fwtool's code, and the
tree itself is the build folder. Modules load from <build>/modules, the native
libraries from <build>/native.
"""
import importlib
import os
import sys
import threading
import time

from . import output
from .errors import UserError

SOURCE_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def installed():
    """True when fwtool runs from an installed tree, not from a source clone."""
    return os.path.isdir(os.path.join(SOURCE_DIR, "modules"))


def build_dir():
    return os.environ.get("FW_BUILD_DIR") or (SOURCE_DIR if installed() else os.path.join(SOURCE_DIR, "build"))


def module_dir():
    return os.path.join(build_dir(), "modules")


def native_dir():
    return os.path.join(build_dir(), "native")


def script_library():
    return _library("libfwscript.so", "script library")


def host_library():
    return _library("libfwhost.so", "simulated host library")


def disk_library():
    return _library("libfwdisk.so", "disk library")


def sample_source():
    return os.path.join(SOURCE_DIR, "sample_package")


def _library(name, what):
    path = os.path.join(native_dir(), name)
    if not os.path.isfile(path):
        raise UserError("the %s is not built (%s missing)" % (what, path),
                        "build the project first ('make', or set FW_BUILD_DIR to your build folder)")
    return path


def setup_paths():
    """Makes the modules and the control wrappers of our native libraries importable."""
    for path in (module_dir(), os.path.join(SOURCE_DIR, "native", "python")):
        if path not in sys.path:
            sys.path.insert(0, path)


def load(name):
    """Imports a module of the engine (or a wrapper), with a clear failure."""
    setup_paths()
    try:
        return importlib.import_module(name)
    except ImportError as e:
        raise UserError("cannot load %s (%s)" % (name, e),
                        "build the project first ('make', or set FW_BUILD_DIR to your build folder)")


_inside_lock = threading.Lock()
_inside = [0]


class Inside(object):
    """Counts the threads inside a call of the engine while the block runs (see
    threads_inside)."""

    def __enter__(self):
        with _inside_lock:
            _inside[0] += 1
        return self

    def __exit__(self, *exc):
        with _inside_lock:
            _inside[0] -= 1
        return False


def threads_inside():
    """How many threads are inside an engine call made in an Inside block."""
    with _inside_lock:
        return _inside[0]


def has(module, *names):
    return all(hasattr(module, n) for n in names)


class Trace(object):
    """Collects the engine's trace lines (the debug output) into whole lines.

    Every write to the debug output is one message, like a debugger shows it; a
    trace line often arrives as its text and then its line end, in two writes, from
    any of the device workers at once. Each thread's pieces are joined per thread,
    so the lines of different devices never mix; empty lines are dropped. Whole
    lines go to the log file and, with -v, to `show`.

    In the log every line starts with its local time (to the millisecond), and a
    run begins with a header line and ends with a line of its exit status, so the
    runs appended to one log can be told apart.
    """

    def __init__(self, log_path=None, show=None, header=None):
        self._lock = threading.Lock()
        self._partial = {}
        self._log = None
        self.show = show
        self.lines = []
        if log_path:
            try:
                self._log = open(log_path, "a")
            except (IOError, OSError) as e:
                raise UserError("cannot write the log %s (%s)" % (log_path, e.strerror),
                                "give --log a path in a writable folder")
            self._log.write("%s ==== run start: %s\n" % (stamp(), header or "fwtool"))

    def write(self, text):
        if not isinstance(text, str):
            text = text.decode("utf-8", "replace") if isinstance(text, bytes) else text.encode("utf-8")
        key = threading.current_thread().ident
        with self._lock:
            pending = self._partial.pop(key, "")
            if text == "\n":
                self._emit(pending)
                return
            # Each write to the debug output is one message: one left without its
            # line end is complete when the thread writes the next one.
            if pending:
                self._emit(pending)
            parts = text.split("\n")
            self._partial[key] = parts.pop()
            for line in parts:
                self._emit(line)

    def flush(self):
        with self._lock:
            for key in list(self._partial):
                line = self._partial.pop(key)
                if line:
                    self._emit(line)
            if self._log:
                self._log.flush()

    def _emit(self, line):
        if not line:
            return
        self.lines.append(line)
        if self._log:   # one line each, whatever the engine was given to print
            self._log.write("%s %s\n" % (stamp(), output.shown(line)))
        if self.show:
            self.show(line)

    def close(self, status=None):
        self.flush()
        if self._log:
            if status is not None:
                self._log.write("%s ==== run end: exit status %s\n" % (stamp(), status))
            self._log.close()
            self._log = None


def stamp(now=None):
    """Local time as the log writes it: 2024-05-01 14:03:07.250."""
    now = time.time() if now is None else now
    return "%s.%03d" % (time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now)), int(now * 1000) % 1000)


class TraceStream(object):
    """A stand-in for sys.stdout: what the engine prints becomes trace text."""

    def __init__(self, trace):
        self._trace = trace

    def write(self, text):
        self._trace.write(text)

    def flush(self):
        pass


def install_trace(trace):
    """Routes the debug output and sys.stdout into `trace` (Halvick when built)."""
    sys.stdout = TraceStream(trace)
    setup_paths()
    try:
        halvick = importlib.import_module("Halvick")
    except ImportError:
        return
    if hasattr(halvick, "set_debug_output"):
        halvick.set_debug_output(trace.write)


def remove_trace():
    halvick = sys.modules.get("Halvick")
    if halvick is not None and hasattr(halvick, "set_debug_output"):
        halvick.set_debug_output(None)
