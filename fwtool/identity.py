"""Who and where each run is: the fixture's port labels and the units' serial
numbers, given on the command line (--serial PORT:SERIAL), in a file (--serials
FILE: a port and a serial per line) or read as a barcode scanner types them
(--scan: one line per unit on standard input).

A port label stays the same across runs (A1, A2 ... or 1..N) and names a lock
file, so it is kept to letters, digits and '.', '_', '-'. A serial is what the
scanner typed, without surrounding blanks; control characters are refused.
"""
import re
import sys
import threading

from .errors import UserError

_PORT = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,31}$")
MAX_SERIAL = 64


def port_labels(text, count=None):
    """The port labels of --ports A1,A2,... (or 1..count without it)."""
    if not text:
        return [str(n) for n in range(1, (count or 1) + 1)]
    labels = [label.strip() for label in text.split(",")]
    for label in labels:
        if not _PORT.match(label):
            raise UserError("bad port label %r" % label,
                            "give --ports labels of letters, digits, '.', '_' or '-' (up to 32), "
                            "separated by commas: --ports A1,A2,A3")
    if len(set(labels)) != len(labels):
        raise UserError("a port is named twice in --ports %s" % text, "give each port once")
    if count is not None and len(labels) != count:
        raise UserError("--ports names %d ports for %d devices" % (len(labels), count),
                        "give one port label per device, or leave -n out")
    return labels


def clean_serial(text):
    """A serial as typed (blanks around it dropped); None for an empty one. Raises
    ValueError for one that cannot be a serial."""
    serial = text.strip()
    if not serial:
        return None
    if len(serial) > MAX_SERIAL or any(ord(c) < 32 or ord(c) == 127 for c in serial):
        raise ValueError("a serial is up to %d printable characters" % MAX_SERIAL)
    return serial


def serial_options(values, ports):
    """{port: serial} of --serial PORT:SERIAL (repeatable)."""
    found = {}
    for value in values:
        port, sep, serial = value.partition(":")
        try:
            serial = clean_serial(serial) if sep else None
        except ValueError as e:
            raise UserError("bad --serial %r (%s)" % (value, e), "give --serial PORT:SERIAL")
        if port not in ports or serial is None:
            raise UserError("bad --serial %r" % value,
                            "give --serial PORT:SERIAL with PORT one of %s" % ", ".join(ports))
        if port in found:
            raise UserError("port %s has two serials" % port, "give one --serial per port")
        found[port] = serial
    return found


def serials_file(path, ports):
    """[(port, serial)] of a --serials file, in its order: one port and one serial
    per line, separated by blanks or a comma; blank lines and '#' comments are
    left out."""
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except (IOError, OSError) as e:
        raise UserError("cannot read %s (%s)" % (path, e.strerror or e), "give --serials a readable file")
    out = []
    for number, line in enumerate(lines, 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        parts = re.split(r"[\s,]+", line, 1)
        try:
            serial = clean_serial(parts[1]) if len(parts) == 2 else None
        except ValueError:
            serial = None
        if parts[0] not in ports or serial is None:
            raise UserError("%s line %d: %r is not a port and a serial" % (path, number, line),
                            "write one 'PORT SERIAL' per line, PORT one of %s" % ", ".join(ports))
        out.append((parts[0], serial))
    return out


class ShiftUnits(object):
    """The serials seen in this shift, so that a scan typed twice is caught: a
    serial that is being programmed or has passed is asked again; one whose last
    run failed is a retest and is taken."""

    def __init__(self):
        self._lock = threading.Lock()
        self._state = {}     # serial -> "running", "passed" or "failed"

    def claim(self, serial):
        with self._lock:
            if self._state.get(serial) in ("running", "passed"):
                return False
            self._state[serial] = "running"
            return True

    def done(self, serial, passed):
        if serial:
            with self._lock:
                self._state[serial] = "passed" if passed else "failed"

    def release(self, serial):
        """A claimed serial whose unit was not run after all."""
        with self._lock:
            if self._state.get(serial) == "running":
                del self._state[serial]


class Scanner(object):
    """Serials read from a stream one line per unit, as a barcode scanner types
    them. Several ports may wait for a scan at once; they are served one at a
    time, in the order they asked, each prompt naming its port."""

    SKIP, END = "skip", "end"

    def __init__(self, stream=None, prompt=None, units=None):
        self.stream = stream or sys.stdin
        self.prompt = prompt or (lambda text: None)
        self.units = units or ShiftUnits()
        self._turn = threading.Lock()
        self.ended = False

    def read(self, port):
        """The serial of the unit in `port`; SKIP for an empty line (the unit is
        left out), END at the end of the input."""
        with self._turn:
            ask = "scan the serial of the unit in port %s" % port
            while True:
                if self.ended:
                    return self.END
                self.prompt(ask)
                line = self.stream.readline()
                if not line:
                    self.ended = True
                    return self.END
                try:
                    serial = clean_serial(line)
                except ValueError as e:
                    ask = "port %s: %s; scan it again" % (port, e)
                    continue
                if serial is None:
                    return self.SKIP
                if not self.units.claim(serial):
                    ask = "port %s: %s was scanned already in this shift; scan this unit's serial" % (port, serial)
                    continue
                return serial
