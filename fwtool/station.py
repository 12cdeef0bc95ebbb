"""fwtool station: a shift on a fixture of ports, until it is stopped.

Each port waits for a device to be plugged in, takes its unit's serial (--scan:
from standard input, as a barcode scanner types it; --serials FILE: the file's
next one for that port), programs it with Production on the port's own thread,
records the run, and waits for the next. The simulated host library plugs the
devices in on a schedule (--arrive), with produce's fault injection per port
(--fail PORT:N:STEP), so a whole shift runs here.

The live board has a line per port (waiting, the serial with its step and
bytes, passed, failed with its step) and the shift's counters with the
first-pass yield so far. Ctrl-C ends the shift once the running devices have
finished (no new device starts); a second Ctrl-C stops them as produce does; a
third quits at once. The shift also ends when every port's planned devices have
come, or when the scanned input ends.
"""
import collections
import re
import threading
import time

from . import identity, lint, pinned, portlock, produce, report
from . import record as record_mod
from .compat import on_sigint
from .errors import UserError
from .line import station as line

DEFAULT_DELAY = 1.0   # seconds between taking a device out and plugging the next one in
POLL = 0.25           # seconds a port waits for a device before it looks whether the shift ends

_ARRIVE = re.compile(r"^(?:([^:]+):)?(\d+(?:\.\d+)?)(?:x(\d+))?$")


def parse_arrivals(values, ports):
    """{port: (delay seconds, count)} of --arrive [PORT:]SECONDS[xCOUNT] (count 0:
    no end); a value without a port sets every port's plan."""
    plans = dict((p, (DEFAULT_DELAY, 0)) for p in ports)
    for value in values:
        m = _ARRIVE.match(value.strip())
        if not m or (m.group(1) is not None and m.group(1) not in ports):
            raise UserError("bad --arrive %r" % value,
                            "give [PORT:]SECONDS[xCOUNT], e.g. --arrive 2 or --arrive A1:0.5x3, with PORT one of %s"
                            % ", ".join(ports))
        plan = (float(m.group(2)), int(m.group(3) or 0))
        for port in ([m.group(1)] if m.group(1) else ports):
            plans[port] = plan
    return plans


def parse_port_faults(values, ports, usb_disk):
    """[(port, n, step)] of --fail PORT:N:STEP: the port's n-th device fails at STEP."""
    faults = []
    for value in values:
        parts = value.split(":")
        try:
            port, n, step = parts[0], int(parts[1]), parts[2]
        except (IndexError, ValueError):
            port, n, step = None, 0, None
        if len(parts) != 3 or port not in ports or n < 1 or step not in produce.FAULT_STEPS:
            raise UserError("bad --fail %r" % value,
                            "give PORT:N:STEP (the port's N-th device fails at STEP), PORT one of %s, STEP one of %s"
                            % (", ".join(ports), ", ".join(produce.FAULT_STEPS)))
        if step == "switch_to_trov" and not usb_disk:
            raise UserError("--fail %s never happens: only a device in USB-disk mode is switched" % value,
                            "add --udisk, or choose another step")
        faults.append((port, n, step))
    return faults


class Shift(object):
    """The runs of this shift so far, and the counters the board shows."""

    def __init__(self):
        self._lock = threading.Lock()
        self.runs = []

    def add(self, serial, outcome):
        with self._lock:
            self.runs.append({"serial": serial, "outcome": outcome})

    def figures(self):
        with self._lock:
            runs = list(self.runs)
        counts = dict((o, sum(1 for r in runs if r["outcome"] == o))
                      for o in (record_mod.OK, record_mod.FAILED, record_mod.INTERRUPTED))
        counts["runs"] = len(runs)
        counts.update(report.unit_figures(runs))
        return counts

    def line(self):
        f = self.figures()
        units = ""
        if f["units"]:
            units = "; %d units, first-pass yield %s, %d retested (%d passed)" % (
                f["units"], "-" if f["first_pass_yield"] is None else "%.1f %%" % f["first_pass_yield"],
                f["retested"], f["retest_passed"])
        return "%d runs: %d passed, %d failed, %d stopped%s" % (
            f["runs"], f[record_mod.OK], f[record_mod.FAILED], f[record_mod.INTERRUPTED], units)


class Station(object):
    """One shift of the ports, on a Bench (the host library, the engine, the record)."""

    def __init__(self, console, bench, setups, plans, faults, serial_source):
        self.console = console
        self.bench = bench
        self.setups = setups                  # one DeviceSetup per port, in port order
        self.ports = [s.port for s in setups]
        self.plans = plans
        self.faults = faults
        self.serials = serial_source          # port -> serial, SKIP or END (see serial_for)
        self.shift = Shift()
        self.stopping = False                 # no device starts any more
        self.stopped = False                  # the running devices were stopped too
        self._lock = threading.Lock()
        self._running = [None] * len(setups)  # per port: the device running now
        self._tids = {}
        self._sequence = [0]
        self._scanning = [False] * len(setups)   # per port: waiting for its unit's serial
        self.forwarder = None                 # the line forwarder (--line), told of each run that ends

    def plan(self):
        sim = self.bench.sim
        sim.reset()
        sim.set_package(self.bench.package_path)
        for i, setup in enumerate(self.setups):
            delay, count = self.plans[setup.port]
            profile = {"flash": setup.flash, "usb_disk": setup.usb_disk, "rate": int(setup.rate)}
            if setup.chip_id is not None:
                profile["chip_id"] = setup.chip_id
            sim.plan_port(i + 1, count=count, delay=delay, **profile)
        for port, n, step in self.faults:
            sim.port_fault(self.ports.index(port) + 1, n, step)

    def stop(self):
        """Ctrl-C: the first ends the shift after the running devices; the second
        stops them; the third quits at once."""
        if not self.stopping:
            self.end_shift("fwtool: ending the shift: the running devices finish, no new one starts "
                           "(Ctrl-C again stops them)")
        elif not self.stopped:
            self.stopped = True
            self.bench.interrupted = True
            self.bench.sim.stop()
            self.console.say("fwtool: stopping the running devices after their current transaction "
                             "(Ctrl-C again to quit at once)")
        else:
            produce.quit_at_once()

    def end_shift(self, text):
        with self._lock:
            if self.stopping:
                return
            self.stopping = True
        self.bench.sim.end_arrivals()
        self.console.say(text)

    def run(self):
        """Runs the shift; answers the shift's figures."""
        self.plan()
        labels = ["port %s" % p for p in self.ports] + ["shift"]
        self.board = board = self.console.start_board(labels)
        board.text(len(self.ports), self._shift_line())
        meters = [produce.ByteMeter() for _ in self.ports]
        self.bench.sim.on_report(self._report)
        previous = on_sigint(lambda *_: self.stop())
        shown_line = None
        threads = [threading.Thread(target=self._port, args=(i,), name="port-%s" % p)
                   for i, p in enumerate(self.ports)]
        try:
            for t in threads:
                t.daemon = True   # one waiting for a scan on standard input does not hold the end up
                t.start()
            while any(t.is_alive() for t in threads):
                if self.stopping and not any(self._running) and not any(
                        t.is_alive() and not self._waiting_for_serial(i) for i, t in enumerate(threads)):
                    break
                time.sleep(0.1)
                if self.forwarder is not None:
                    shown = self._shift_line()
                    if shown != shown_line:
                        board.text(len(self.ports), shown)
                        shown_line = shown
                for i, dev in enumerate(list(self._running)):
                    if dev is not None:
                        meters[i].show(board, i, dev)
        finally:
            on_sigint(produce.quit_at_once if self.stopped else previous)
            self.bench.sim.on_report(None)
            self.console.end_board()
        return self.shift.figures()

    def _shift_line(self):
        if self.forwarder is None:
            return self.shift.line()
        return "%s; %s" % (self.shift.line(), self.forwarder.state())

    def _waiting_for_serial(self, i):
        return self._scanning[i]

    def _report(self, tid, kind, value, text):
        i, serial, clock = self._tids.get(tid, (None, None, None))
        if i is None:
            return
        if kind == "status":
            clock.status(text)
            self.board.status(i, "%s  %s" % (serial or "-", text))
        elif kind == "progress":
            self.board.progress(i, value)

    def _port(self, i):
        setup, sim, board = self.setups[i], self.bench.sim, self.board
        board.reset(i, "waiting for a unit")
        while True:
            kind, dev = sim.next_arrival(i + 1, POLL)
            if kind == "timeout":
                continue
            if kind != "device":
                board.reset(i, "done" if kind == "done" else "shift ended")
                return
            self._scanning[i] = True
            board.reset(i, "unit plugged in: waiting for its serial")
            serial = self.serials(setup.port)
            self._scanning[i] = False
            if serial == identity.Scanner.END:
                sim.unplug(i + 1)
                self.end_shift("fwtool: no more serials: ending the shift once the running devices finish")
                board.reset(i, "shift ended")
                return
            if self.stopping:
                self._release(serial)
                sim.unplug(i + 1)
                board.reset(i, "shift ended")
                return
            if serial == identity.Scanner.SKIP:
                sim.unplug(i + 1)
                board.reset(i, "unit left out (no serial); waiting for a unit")
                continue
            outcome = self._program(i, setup, dev, serial)
            sim.unplug(i + 1)
            board.reset(i, "waiting for a unit (last: %s)" % outcome)

    def _release(self, serial):
        units = getattr(self.serials, "units", None)
        if units is not None and serial not in (identity.Scanner.SKIP, identity.Scanner.END, None):
            units.release(serial)

    def _program(self, i, setup, dev, serial):
        """One device in port i: its run, recorded; answers what the board keeps."""
        bench = self.bench
        with self._lock:
            self._sequence[0] += 1
            number = self._sequence[0]
        clock = record_mod.StepClock(record_mod.device_step, lambda name: bench.record.step(run_id[0], name))
        run_id = [None]
        self._tids[dev.tid] = (i, serial, clock)
        started = time.time()
        run_id[0] = bench.record.start("device", bench.package_path, bench.package_info, device=number,
                                       device_id="%X" % dev.tid, app_type=setup.app_type, started=started,
                                       port=setup.port, serial=serial)
        self._running[i] = dev
        self.board.status(i, "%s  starting" % (serial or "-"))
        result, error, ended = bench.produce_one(dev, setup)
        self._running[i] = None
        failed_step = bench._finish_row(run_id[0], dev, result, error, clock, ended)
        ok = result == 0
        cut = not ok and self.stopped
        outcome = record_mod.OK if ok else (record_mod.INTERRUPTED if cut else record_mod.FAILED)
        self.shift.add(serial, outcome)
        units = getattr(self.serials, "units", None)
        if units is not None and serial:
            units.done(serial, ok)
        if ok:
            text = "passed %s (%.1f s)" % (serial or "unit", ended - started)
            self.board.finish(i, text, 100)
        elif cut:
            text = "stopped %s" % (serial or "unit")
            self.board.finish(i, text)
        else:
            text = "FAILED %s at %s" % (serial or "unit", failed_step or "?")
            self.board.finish(i, text)
        self.board.text(len(self.ports), self._shift_line())
        del self._tids[dev.tid]
        if self.forwarder is not None:
            self.forwarder.poke()
        return text


class SerialSource(object):
    """The serial of the next unit in a port: scanned, from a --serials file (its
    next line for that port; none left: no serial), or none."""

    def __init__(self, scanner=None, listed=None):
        self.scanner = scanner
        self.units = scanner.units if scanner else None
        self._listed = collections.defaultdict(collections.deque)
        self._lock = threading.Lock()
        for port, serial in listed or []:
            self._listed[port].append(serial)

    def __call__(self, port):
        if self.scanner is not None:
            return self.scanner.read(port)
        with self._lock:
            queue = self._listed.get(port)
            return queue.popleft() if queue else None


def run(args, console, trace):
    lint.refuse_disagreeing_lengths(args.package)   # before any device is touched
    package_info = pinned.check(args.package, args.expect_sha256)
    ports = identity.port_labels(args.ports, None if args.ports else 1)
    if args.scan and args.serials:
        raise UserError("--serials and --scan each give the serials", "give one of them")
    plans = parse_arrivals(args.arrive, ports)
    faults = parse_port_faults(args.fail, ports, args.udisk)
    rate = produce.parse_rate(args.rate)
    flash, chip = produce.parse_flash(args.flash, args.package)
    setups = [produce.DeviceSetup(flash, chip, args.udisk, args.upgrade, rate, port=p) for p in ports]
    listed = identity.serials_file(args.serials, ports) if args.serials else None
    line.check(args)
    forwarder = None
    with portlock.PortLocks(ports):
        scanner = None
        if args.scan:
            scanner = identity.Scanner(prompt=lambda text: console.say(text + ":"))
        bench = produce.Bench(console, args.package, trace)
        bench.package_info = package_info
        bench.record = record_mod.open_record(args)
        forwarder = line.background(args, bench.record)
        console.line("shift on %s from %s (%s); Ctrl-C ends it once the running devices finish"
                     % ("port " + ports[0] if len(ports) == 1 else "ports " + ", ".join(ports), args.package,
                        setups[0].mode()))
        station = Station(console, bench, setups, plans, faults, SerialSource(scanner, listed))
        station.forwarder = forwarder
        try:
            figures = station.run()
        finally:
            bench.record.close()
    line.finish(console, args, forwarder, bench.record)
    console.line("")
    console.line("shift ended: %s" % station.shift.line())
    if station.stopped:
        from .errors import Interrupted
        raise Interrupted("interrupted: the running devices were stopped", "the record has every run of the shift")
    if figures["final"] < figures["tested"] or any(
            r["outcome"] == record_mod.FAILED and not r["serial"] for r in station.shift.runs):
        return 1
    return 0
