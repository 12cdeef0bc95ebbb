"""fwtool produce: simulated devices, each produced by Production on a worker of its own.

The simulated host library plays the factory bench: fwtool attaches the devices
through its control functions, hands it the package, and calls
Production.Production(script_dll, product_dll, tid, app_type, fw) once per device
on a thread of its own, as the host tool does. Status and progress arrive through
the library's callback, on those threads, while the devices run.
"""
import os
import re
import struct
import threading
import time

from . import console as console_mod
from . import engine, identity, lint, output, package, pinned, portlock
from . import record as record_mod
from .compat import on_sigint
from .line import station as line
from .errors import Interrupted, UserError

TROV_PRODUCTION, TROV_UPGRADE, UDISK_PRODUCTION, UDISK_UPGRADE = 1, 2, 3, 4
FLASH_TYPES = {"c000": 0xC000, "nor": 0xD000, "other": 0}
MAX_DEVICES = 64
# The step names of the simulated device's fault rules.
FAULT_STEPS = ("open", "switch_to_trov", "trovs", "switch", "hwsc", "call_hwsc", "get_hwsc", "fwsc",
               "call_fwsc", "get_fwsc", "mbrec", "brec", "wfile", "over")


def app_type(usb_disk, upgrade):
    if usb_disk:
        return UDISK_UPGRADE if upgrade else UDISK_PRODUCTION
    return TROV_UPGRADE if upgrade else TROV_PRODUCTION


class DeviceSetup(object):
    """What one simulated device is and how it is produced."""

    def __init__(self, flash="c000", chip_id=None, usb_disk=False, upgrade=False, rate=0, fail_step=None,
                 label=None, port=None, serial=None):
        self.flash = flash
        self.chip_id = chip_id
        self.usb_disk = usb_disk
        self.upgrade = upgrade
        self.rate = rate              # bytes per second, 0 instant
        self.fail_step = fail_step
        self.label = label
        self.port = port
        self.serial = serial

    @property
    def flash_type(self):
        return FLASH_TYPES[self.flash]

    @property
    def app_type(self):
        return app_type(self.usb_disk, self.upgrade)

    def mode(self):
        return ("udisk" if self.usb_disk else "trov") + (" upgrade" if self.upgrade else "")


def first_nor_chip(pkg, db):
    """The chip identifier of the first entry of the package's NOR flash table, or None."""
    name = package.find_table(db, "NAND_ID")
    rows = package.rows_by_key(db, name) if name else []
    data = pkg.read(rows[0][0]) if rows and rows[0][0] is not None else None
    if not data or len(data) < 4:
        return None
    return struct.unpack("<I", data[:4])[0]


def parse_flash(text, pkg_path):
    """(flash name, chip id) from c000, other, nor or nor:ID."""
    name, _, ident = text.lower().partition(":")
    if name not in FLASH_TYPES or (ident and name != "nor"):
        raise UserError("unknown flash %r" % text, "give --flash c000, nor:ID (ID in hex) or other")
    if name != "nor":
        return name, None
    if ident:
        try:
            chip = int(ident, 16)
        except ValueError:
            chip = -1
        if not 0 <= chip <= 0xFFFFFFFF:
            raise UserError("bad chip identifier %r" % ident, "give it in hexadecimal, for example --flash nor:1740EF")
        return name, chip
    if not pkg_path:
        raise UserError("--flash nor takes its chip from a package's NOR flash table",
                        "give the package, or the chip identifier: --flash nor:ID (ID in hex)")
    chip = package.with_config(pkg_path, first_nor_chip)
    if chip is None:
        raise UserError("the package has no NOR flash table to take a chip from",
                        "give the chip identifier: --flash nor:ID (ID in hex)")
    return name, chip


def parse_faults(values, count, usb_disk=True):
    faults = {}
    for value in values:
        number, _, step = value.partition(":")
        try:
            index = int(number)
        except ValueError:
            index = 0
        if not 1 <= index <= count or step not in FAULT_STEPS:
            raise UserError("bad --fail %r" % value,
                            "give N:STEP with N from 1 to %d and STEP one of %s" % (count, ", ".join(FAULT_STEPS)))
        if step == "switch_to_trov" and not usb_disk:
            raise UserError("--fail %s never happens: only a device in USB-disk mode is switched" % value,
                            "add --udisk, or choose another step")
        faults[index] = step
    return faults


class Bench(object):
    """The simulated host library with its devices, for one run of several devices."""

    def __init__(self, console, package_path, trace=None):
        self.console = console
        self.trace = trace
        self.package_path = os.path.abspath(package_path) if package_path else ""
        self.production = engine.load("Production")
        self.script = engine.script_library()
        self.host = engine.host_library()
        hostsim = engine.load("hostsim")
        self.sim = hostsim.HostSim(self.host)
        self.hostsim = hostsim
        # The station record every device run goes into, and the package's
        # (size, SHA-256) recorded with each.
        self.record = record_mod.NoRecord()
        self.package_info = None
        self.interrupted = False

    def attach(self, setups):
        """Forgets earlier devices and attaches one per setup; answers their Devices."""
        self.sim.reset()
        self.sim.set_package(self.package_path)
        devices = []
        for setup in setups:
            profile = {"flash": setup.flash, "usb_disk": setup.usb_disk, "rate": int(setup.rate)}
            if setup.chip_id is not None:
                profile["chip_id"] = setup.chip_id
            if setup.fail_step:
                profile["fail_step"] = setup.fail_step
            devices.append(self.sim.attach(0, **profile))
        return devices

    def stop(self):
        """Ctrl-C: no device starts anything new; each ends its current transaction."""
        if not self.interrupted:
            self.interrupted = True
            self.sim.stop()
            self.console.say("fwtool: interrupted: each device ends its current transaction, then the "
                             "results are written (Ctrl-C again to quit at once)")
        else:
            raise KeyboardInterrupt

    def run(self, setups):
        """Produces every device at once; answers one record per device. Ctrl-C
        (SIGINT) stops the devices through the host library and the run still
        answers a record of each; self.interrupted tells."""
        devices = self.attach(setups)
        index = dict((d.tid, i) for i, d in enumerate(devices))
        labels = [setup.label or "device %d [%X]" % (i + 1, d.tid) for i, (setup, d) in enumerate(zip(setups, devices))]
        board = self.console.start_board(labels)
        run_ids = [None] * len(setups)
        clocks = [record_mod.StepClock(record_mod.device_step,
                                       lambda name, i=i: self.record.step(run_ids[i], name))
                  for i in range(len(setups))]
        meters = [ByteMeter() for _ in devices]

        def report(tid, kind, value, text):
            i = index.get(tid)
            if i is None:
                return
            if kind == "status":
                clocks[i].status(text)
                meters[i].reset()
                board.status(i, text)
            elif kind == "progress":
                board.progress(i, value)

        results = [None] * len(setups)
        uuids = [record_mod.new_run_uuid() for _ in setups]

        def work(i):
            setup, dev = setups[i], devices[i]
            started = time.time()
            run_ids[i] = self.record.start("device", self.package_path, self.package_info, device=i + 1,
                                           device_id="%X" % dev.tid, app_type=setup.app_type, started=started,
                                           run_uuid=uuids[i], port=setup.port or str(i + 1), serial=setup.serial)
            result, error, ended = self.produce_one(dev, setup)
            results[i] = (result, error, started, ended - started)
            step = self._finish_row(run_ids[i], dev, result, error, clocks[i], ended)
            ok = result == 0
            board.finish(i, "done" if ok else "FAILED at %s (%s)" % (step, result) if step else
                         "FAILED (%s)" % result, 100 if ok else None)

        self.sim.on_report(report)
        previous = on_sigint(lambda *_: self.stop())
        try:
            # Daemon workers: a second Ctrl-C leaves at once instead of waiting for them.
            threads = [threading.Thread(target=work, args=(i,), name="device-%d" % (i + 1)) for i in range(len(setups))]
            for t in threads:
                t.daemon = True
                t.start()
            for i, t in enumerate(threads):
                while t.is_alive():
                    t.join(0.2)
                    for j, dev in enumerate(devices):
                        if results[j] is None:
                            meters[j].show(board, j, dev)
        finally:
            # Once a Ctrl-C has been taken, the next one quits at once, also while the
            # results are being written (the devices are done by then).
            on_sigint(quit_at_once if self.interrupted else previous)
            self.sim.on_report(None)
            self.console.end_board()
            # Rows of devices cut off before their end (Ctrl-C) say so, with the steps they had.
            for i, run_id in enumerate(run_ids):
                if run_id is not None and results[i] is None:
                    self.record.finish(run_id, False, failed_step=clocks[i].last(), error="interrupted",
                                       steps=clocks[i].durations(), outcome=record_mod.INTERRUPTED)
        return [self._record(i, setup, dev, results[i], uuids[i]) for i, (setup, dev) in enumerate(zip(setups, devices))]

    def produce_one(self, dev, setup):
        """Production on one device, on the calling thread; answers (result, the
        text of a fault of the engine or None, the end time)."""
        error = None
        try:
            with engine.Inside():
                result = self.production.Production(self.script, self.host, dev.tid, setup.app_type,
                                                    self.package_path)
        except Exception as e:  # Production answers codes; this is a fault of the engine
            result, error = None, "Production raised %s: %s" % (type(e).__name__, e)
        return result, error, time.time()

    def _finish_row(self, run_id, dev, result, error, clock, ended):
        """Completes a device's row in the station record as the device ends;
        answers the step that failed (None for a device that succeeded)."""
        ok = result == 0
        if not ok and error is None:
            shown = [text for kind, text in dev.messages() if kind == 2]
            error = shown[0] if shown else self._traced_failure(dev.tid) or "Production answered %s" % result
        written = sum(t.length for t in dev.transactions()
                      if t.function == "send" and t.has_data and t.result == 0)
        flash_type, chip_id = self._scanned(dev.tid)
        # A device that Ctrl-C stopped did not fail: its run was cut off.
        cut = not ok and self.interrupted
        step, code = (None, None) if ok or cut else self._failed_step(dev, error)
        failed_step = None if ok else step or clock.last()
        self.record.finish(run_id, ok, result=result, failed_step=failed_step,
                           failed_code=code, error="interrupted" if cut else error, steps=clock.durations(ended),
                           bytes_written=written, ended=ended, flash_type=flash_type, chip_id=chip_id,
                           outcome=record_mod.INTERRUPTED if cut else None)
        return failed_step

    def _scanned(self, tid):
        """(flash type, chip identifier) the engine's scan found for the device, from
        its trace lines "[TID]: FLASH_TYPE: 0xd000" and "[TID]: FLASH_ID: WORD0-CHIP";
        None for what it did not find (a device that failed before its scan)."""
        found = {}
        for line in list(self.trace.lines if self.trace else []):
            for key in ("FLASH_TYPE", "FLASH_ID"):
                head = "[%X]: %s: " % (tid, key)
                if line.startswith(head):
                    found[key] = line[len(head):].strip()

        def number(text):
            try:
                return int(text, 16)
            except (TypeError, ValueError):
                return None
        chip = found.get("FLASH_ID", "").rpartition("-")[2] or None
        return number(found.get("FLASH_TYPE")), number(chip)

    def _record(self, i, setup, dev, outcome, run_uuid=None):
        result, error, started, seconds = outcome
        shown = [text for kind, text in dev.messages() if kind == 2]
        messages = [text for kind, text in dev.messages()]
        if error is None and result != 0:
            error = (shown[0] if shown else None) or self._traced_failure(dev.tid) or \
                "Production answered %s (the engine gave no reason)" % result
        step, code = (None, None) if result == 0 else self._failed_step(dev, error)
        progress = dev.progress()
        storage = {}
        for name, region in (("mbr", self.hostsim.REGION_MBR), ("brec", self.hostsim.REGION_BREC),
                             ("payload", self.hostsim.REGION_PAYLOAD)):
            size = dev.size(region)
            if size is not None:
                storage[name] = size
        return {
            "device": i + 1, "port": setup.port or str(i + 1), "serial": setup.serial, "uuid": run_uuid,
            "station": self.record.station, "tid": dev.tid, "tid_hex": "%X" % dev.tid,
            "flash": setup.flash, "flash_type": setup.flash_type, "chip_id": setup.chip_id,
            "usb_disk": setup.usb_disk, "upgrade": setup.upgrade, "app_type": setup.app_type,
            "result": result, "ok": result == 0, "error": error or "",
            "failed_step": step, "failed_code": code,
            "failed_code_name": self.hostsim.RESULT_NAMES.get(code) if code is not None else None,
            "stopped": code == self.hostsim.E_STOPPED,
            "messages": messages, "exit_code": dev.exit_code, "statuses": dev.statuses(),
            "last_progress": progress[-1] if progress else None,
            "started": round(started, 3), "seconds": round(seconds, 3), "storage": storage,
        }

    def _failed_step(self, dev, error):
        """(step, code) of the failure: the device's first refused call as the host
        library logged it (what the engine met first; later refusals follow from
        it); else the stage the engine's text names, with the code of its last
        'ret = N' trace line."""
        for e in dev.events():
            if e.kind in ("send", "recv") and e.value != 0:
                return e.text, e.value
            if e.kind in ("open", "switch_to_trov") and e.value != 0:
                return e.kind, e.value
        step = step_of_error(error)
        code = None
        head = "[%X]: " % dev.tid
        for line in reversed(self.trace.lines if self.trace else []):
            m = _TRACED_RET.search(line)
            if line.startswith(head) and m:
                code = int(m.group(1))
                break
        return step, code

    def _traced_failure(self, tid):
        """The text of the trace line in which Production reported the device's failure."""
        head = "[%X]: unknown exception, " % tid
        for line in reversed(self.trace.lines if self.trace else []):
            if line.startswith(head):
                return line[len(head):]
        return None

    def dump(self, records, out_dir):
        """Writes each device's storage into out_dir, each file whole or not at all;
        answers the paths written. Raises ResultsNotSaved."""
        try:
            if not os.path.isdir(out_dir):
                os.makedirs(out_dir)
        except OSError as e:
            raise output.ResultsNotSaved(RAN, out_dir, e, "--out")
        written = []
        for rec in records:
            dev = self.sim.device(rec["tid"])
            for name, data in (("mbr", dev.mbr()), ("brec", dev.brec()), ("payload", dev.payload(0))):
                if data is None:
                    continue
                path = os.path.join(out_dir, "device%d-%s.%s" % (rec["device"], rec["tid_hex"], name))
                try:
                    output.replace_file(path, data)
                except (IOError, OSError) as e:
                    raise output.ResultsNotSaved(RAN, path, e, "--out")
                written.append(path)
        return written


# What a failure to save the results after a run says first.
RAN = "devices ran"


# The engine's failure texts name their stage: DOWNLOAD_MBREC_FAILED, TRANSFER_OVER_FAILED ...
_STAGE_STEPS = (("DOWNLOAD_TROVS", "trovs"), ("DOWNLOAD_HWSC", "hwsc"), ("DOWNLOAD_FWSC", "fwsc"),
                ("DOWNLOAD_MBREC", "mbrec"), ("DOWNLOAD_BREC", "brec"), ("DOWNLOAD_FILE", "wfile"),
                ("TRANSFER_OVER", "over"), ("TROV_SWITCH", "switch_to_trov"), ("FWSC", "fwsc"),
                ("MBREC", "mbrec"), ("HWSC", "hwsc"), ("TROVS", "trovs"), ("BREC", "brec"), ("WFILE", "wfile"))
_TRACED_RET = re.compile(r"ret = (-?\d+)\s*$")


def step_of_error(text):
    """The device step an engine failure text names, or None."""
    for head, step in _STAGE_STEPS:
        if (text or "").startswith(head):
            return step
    return None


def quit_at_once(*_):
    """Ctrl-C after the devices were stopped and have ended: leave with 130 now.
    Written straight to the descriptor, as a signal handler may run in the middle
    of a write to the same stream."""
    os.write(2, b"\nfwtool: interrupted\n")
    os._exit(130)


class ByteMeter(object):
    """Bytes, speed and time left of a device's data phase, from the host library's
    count of bytes received. Shown once a phase has run for a while; a host
    library that cannot count bytes leaves the stage's own line alone."""

    SETTLE = 0.5        # seconds before a speed means anything
    PLAIN_EVERY = 5.0   # seconds between plain byte lines of one device

    def __init__(self):
        self.reset()
        self.length = 0
        self.last_plain = 0

    def reset(self):
        self.start = None

    def show(self, board, index, dev):
        try:
            t = dev.transfer()
        except AttributeError:
            return
        now = time.time()
        if t is None or t.length <= 0:
            self.start = None
            board.detail(index, "")
            return
        if self.start is None or t.done < self.start[1] or t.length != self.length:
            self.start, self.length = (now, t.done), t.length
            return
        elapsed = now - self.start[0]
        if elapsed < self.SETTLE or t.done <= self.start[1]:
            return
        speed = (t.done - self.start[1]) / elapsed
        left = (t.length - t.done) / speed
        text = "%s of %s  %s/s  ETA %s" % (console_mod.amount(t.done), console_mod.amount(t.length),
                                          console_mod.amount(speed), console_mod.duration(left))
        short = "%s/s ETA %s" % (console_mod.amount(speed), console_mod.duration(left))
        plain = now - self.last_plain >= self.PLAIN_EVERY
        if plain:
            self.last_plain = now
        board.detail(index, text, plain_line=plain, short=short)


def failure_text(r):
    """The error of a record with the step and code that failed, for the table."""
    if r["ok"]:
        return ""
    text = r["error"]
    if r.get("failed_step"):
        code = r.get("failed_code")
        where = r["failed_step"] if code is None else "%s: %s%s" % (
            r["failed_step"], code, " %s" % r["failed_code_name"] if r.get("failed_code_name") else "")
        text = "%s (%s)" % (text, where)
    return text


def table(records):
    lines = ["%-6s %-5s %-12s %-13s %7s %8s  %s" % ("device", "tid", "flash", "mode", "result", "time", "error")]
    for r in records:
        flash = r["flash"] + (":%X" % r["chip_id"] if r["chip_id"] is not None else "")
        mode = ("udisk" if r["usb_disk"] else "trov") + (" upgrade" if r["upgrade"] else "")
        lines.append("%-6d %-5s %-12s %-13s %7s %7.2fs  %s" % (r["device"], r["tid_hex"], flash, mode, r["result"],
                                                              r["seconds"], output.cut(failure_text(r))))
    return lines


def check_output_paths(json_path=None, out_dir=None):
    """Refuses an output path that cannot be written, before any device is touched."""
    if json_path and json_path != "-":
        output.check_writable_file(json_path, "--json")
    if out_dir:
        output.check_writable_folder(out_dir, "--out")


def closing_hint(records, package_path):
    """What to do about the failed devices."""
    hint = "see each error in the table, run again with -v for the engine's trace"
    missing = sorted(set(r["flash"] for r in records if not r["ok"] and not r["stopped"]
                         and not package.with_config(package_path, flash_rows(r["flash_type"]))))
    if missing:
        return hint + ", and give the package MBREC and FWSC rows for flash %s (see 'fwtool inspect %s " \
            "--check --flash %s')" % (", ".join(missing), package_path, missing[0])
    return hint + ", and check the package with 'fwtool inspect %s --check'" % package_path


def flash_rows(flash_type):
    """A with_config work answering True when the package has an MBREC and an FWSC
    row for the flash type."""
    def work(pkg, db):
        for keyword in ("MBREC", "FWSC"):
            name = package.find_table(db, keyword)
            rows = package.rows_by_key(db, name) if name else []
            if not [r for r in rows if len(r) > 3 and r[3] == flash_type]:
                return False
        return True
    return work


def report(console, records, package_path, interrupted=False):
    """Prints the verdict after the table; answers the exit status."""
    failed = [r for r in records if not r["ok"]]
    if interrupted:
        raise Interrupted("interrupted: %d of %d devices produced, %d stopped or failed"
                          % (len(records) - len(failed), len(records), len(failed)),
                          "the table above (and --json, --out) say which")
    if not failed:
        console.line("%d of %d devices produced" % (len(records), len(records)))
        return 0
    raise UserError("%d of %d devices failed" % (len(failed), len(records)), closing_hint(records, package_path),
                    status=1)


def save_results(console, bench, records, json_path, out_dir):
    """--json and --out after the run, each tried even when the other fails; raises
    the first ResultsNotSaved."""
    failures = []
    if json_path:
        try:
            output.write_json(console, records, json_path, ran=RAN)
        except output.ResultsNotSaved as e:
            failures.append(e)
    if out_dir:
        try:
            paths = bench.dump(records, out_dir)
            console.line("storage of the devices written to %s (%d files)" % (out_dir, len(paths)))
        except output.ResultsNotSaved as e:
            failures.append(e)
    if failures:
        raise failures[0]


MIN_RATE = 1e-6    # MB/s: one byte per second, the slowest the simulated device runs


def parse_rate(rate):
    """Bytes per second of --rate MB/s (0 instant)."""
    if rate != rate or rate < 0 or rate * 1e6 > 2 ** 31 - 1:   # rate != rate: not a number
        raise UserError("--rate %s is out of range" % rate, "give a rate from 0 (instant) to 2000 MB/s")
    if 0 < rate < MIN_RATE:
        raise UserError("--rate %s is below one byte per second" % rate,
                        "give 0 (instant) or a rate from 0.000001 MB/s up")
    return int(round(rate * 1e6))


def setups_of(args):
    """The devices -n, --ports, --flash, --udisk, --upgrade, --rate and --fail describe."""
    ports_text = getattr(args, "ports", None)
    count = args.devices
    if count is None:
        count = len(ports_text.split(",")) if ports_text else 1
    if not 1 <= count <= MAX_DEVICES:
        raise UserError("-n %d is out of range" % count, "give from 1 to %d devices" % MAX_DEVICES)
    ports = identity.port_labels(ports_text, count)
    rate = parse_rate(getattr(args, "rate", 0))
    flash, chip = parse_flash(args.flash, args.package)
    faults = parse_faults(getattr(args, "fail", []), count, args.udisk)
    return [DeviceSetup(flash, chip, args.udisk, getattr(args, "upgrade", False), rate, faults.get(i + 1),
                        port=ports[i]) for i in range(count)]


def assign_serials(args, setups, console, stream=None):
    """Gives each setup its unit's serial from --serial, --serials or --scan;
    answers the setups left to produce (a unit skipped at the scan is left out)."""
    ports = [s.port for s in setups]
    given = [bool(getattr(args, "serial", None)), bool(getattr(args, "serials", None)),
             bool(getattr(args, "scan", False))]
    if sum(given) > 1:
        raise UserError("--serial, --serials and --scan each give the serials", "give one of them")
    found = {}
    if given[0]:
        found = identity.serial_options(args.serial, ports)
    elif given[1]:
        for port, serial in identity.serials_file(args.serials, ports):
            if port in found:
                raise UserError("%s names port %s twice for one batch" % (args.serials, port),
                                "give one serial per port (fwtool station takes a unit after another)")
            found[port] = serial
    if len(set(found.values())) != len(found):
        raise UserError("a serial is given for two ports", "give each unit its own serial")
    if given[2]:
        scanner = identity.Scanner(stream, prompt=lambda text: console.say(text + ":"))
        kept = []
        for setup in setups:
            serial = scanner.read(setup.port)
            if serial == scanner.END:
                console.say("fwtool: no more serials: the units from port %s on are left out" % setup.port)
                break
            if serial == scanner.SKIP:
                console.say("port %s: no serial, the unit is left out" % setup.port)
                continue
            setup.serial = serial
            kept.append(setup)
        return kept
    for setup in setups:
        setup.serial = found.get(setup.port)
    return setups


def run(args, console, trace):
    lint.refuse_disagreeing_lengths(args.package)   # before any device is touched
    package_info = pinned.check(args.package, args.expect_sha256)
    setups = setups_of(args)
    check_output_paths(args.json, args.out)
    line.check(args)
    with portlock.PortLocks([s.port for s in setups]):
        setups = assign_serials(args, setups, console)
        if not setups:
            console.line("no unit to produce")
            return 0
        bench = Bench(console, args.package, trace)
        bench.package_info = package_info
        bench.record = record_mod.open_record(args)
        console.line("producing %d device%s from %s (%s)" % (len(setups), "" if len(setups) == 1 else "s",
                                                            args.package, setups[0].mode()))
        try:
            records = bench.run(setups)
        finally:
            bench.record.close()
    line.finish(console, args, record=bench.record)
    # The table first: whatever happens to the files, the results are on the screen.
    console.line("")
    console.lines(table(records))
    console.line("")
    save_results(console, bench, records, args.json, args.out)
    return report(console, records, args.package, bench.interrupted)


def list_devices(args, console):
    """fwtool devices: the devices the host library has attached, as a produce run
    with these options attaches them."""
    if args.package:
        package.Package(args.package).close()   # a clear failure for a missing or broken package
    setups = setups_of(args)
    bench = Bench(console, args.package or "", None)
    bench.attach(setups)
    rows = []
    for tid in bench.sim.tids():
        dev = bench.sim.device(tid)
        state, profile = dev.state(), dev.profile()
        if state is None or profile is None or not state.attached:
            continue
        flash = dict((v, k) for k, v in FLASH_TYPES.items()).get(profile.flash_type, "%X" % profile.flash_type)
        rows.append({"tid": tid, "tid_hex": "%X" % tid, "mode": "udisk" if state.usb_disk else "trov",
                     "flash": flash, "flash_type": profile.flash_type,
                     "chip_id": profile.chip_id if profile.flash_type == FLASH_TYPES["nor"] else None,
                     "rate": profile.rate})
    bench.sim.reset()
    if args.json:
        output.write_json(console, rows, args.json)
        return 0
    out = console_mod.machine_output()
    out.write("%-5s %-6s %-12s %s\n" % ("tid", "mode", "flash", "rate"))
    for r in rows:
        flash = r["flash"] + (":%X" % r["chip_id"] if r["chip_id"] is not None else "")
        out.write("%-5s %-6s %-12s %s\n" % (r["tid_hex"], r["mode"], flash,
                                            "%s/s" % console_mod.amount(r["rate"]) if r["rate"] else "instant"))
    out.flush()
    return 0
