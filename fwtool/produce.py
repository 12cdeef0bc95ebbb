"""fwtool produce: simulated devices, each produced by Production on a worker of its own.

The simulated host library plays the factory bench: fwtool attaches the devices
through its control functions, hands it the package, and calls
Production.Production(script_dll, product_dll, tid, app_type, fw) once per device
on a thread of its own, as the host tool does. Status and progress arrive through
the library's callback, on those threads, while the devices run.
"""
import json
import os
import struct
import threading
import time

from . import engine, lint, package, pinned
from . import record as record_mod
from .errors import UserError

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
                 label=None):
        self.flash = flash
        self.chip_id = chip_id
        self.usb_disk = usb_disk
        self.upgrade = upgrade
        self.rate = rate              # bytes per second, 0 instant
        self.fail_step = fail_step
        self.label = label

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
    chip = package.with_config(pkg_path, first_nor_chip)
    if chip is None:
        raise UserError("the package has no NOR flash table to take a chip from",
                        "give the chip identifier: --flash nor:ID (ID in hex)")
    return name, chip


def parse_faults(values, count):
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
        faults[index] = step
    return faults


class Bench(object):
    """The simulated host library with its devices, for one run of several devices."""

    def __init__(self, console, package_path, trace=None):
        self.console = console
        self.trace = trace
        self.package_path = os.path.abspath(package_path)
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

    def run(self, setups):
        """Produces every device at once; answers one record per device."""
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
        index = dict((d.tid, i) for i, d in enumerate(devices))
        labels = [setup.label or "device %d [%X]" % (i + 1, d.tid) for i, (setup, d) in enumerate(zip(setups, devices))]
        board = self.console.start_board(labels)
        run_ids = [None] * len(setups)
        clocks = [record_mod.StepClock(record_mod.device_step,
                                       lambda name, i=i: self.record.step(run_ids[i], name))
                  for i in range(len(setups))]

        def report(tid, kind, value, text):
            i = index.get(tid)
            if i is None:
                return
            if kind == "status":
                clocks[i].status(text)
                board.status(i, text)
            elif kind == "progress":
                board.progress(i, value)

        results = [None] * len(setups)

        def work(i):
            setup, dev = setups[i], devices[i]
            started = time.time()
            run_ids[i] = self.record.start("device", self.package_path, self.package_info, device=i + 1,
                                           device_id="%X" % dev.tid, app_type=setup.app_type, started=started)
            error = None
            try:
                result = self.production.Production(self.script, self.host, dev.tid, setup.app_type,
                                                    self.package_path)
            except Exception as e:  # Production answers codes; this is a fault of the engine
                result, error = None, "Production raised %s: %s" % (type(e).__name__, e)
            ended = time.time()
            results[i] = (result, error, started, ended - started)
            self._finish_row(run_ids[i], dev, result, error, clocks[i], ended)
            ok = result == 0
            board.finish(i, "done" if ok else "FAILED (%s)" % result, 100 if ok else None)

        self.sim.on_report(report)
        try:
            threads = [threading.Thread(target=work, args=(i,), name="device-%d" % (i + 1)) for i in range(len(setups))]
            for t in threads:
                t.start()
            for t in threads:
                while t.is_alive():
                    t.join(0.2)
        finally:
            self.sim.on_report(None)
            self.console.end_board()
            # Rows of devices cut off before their end (Ctrl-C) say so, with the steps they had.
            for i, run_id in enumerate(run_ids):
                if run_id is not None and results[i] is None:
                    self.record.finish(run_id, False, failed_step=clocks[i].last(), error="interrupted",
                                       steps=clocks[i].durations(), outcome=record_mod.INTERRUPTED)
        return [self._record(i, setup, dev, results[i]) for i, (setup, dev) in enumerate(zip(setups, devices))]

    def _finish_row(self, run_id, dev, result, error, clock, ended):
        """Completes a device's row in the station record as the device ends."""
        if run_id is None:
            return
        ok = result == 0
        if not ok and error is None:
            shown = [text for kind, text in dev.messages() if kind == 2]
            error = shown[0] if shown else self._traced_failure(dev.tid) or "Production answered %s" % result
        written = sum(t.length for t in dev.transactions()
                      if t.function == "send" and t.has_data and t.result == 0)
        flash_type, chip_id = self._scanned(dev.tid)
        self.record.finish(run_id, ok, result=result, failed_step=None if ok else clock.last(), error=error,
                           steps=clock.durations(ended), bytes_written=written, ended=ended,
                           flash_type=flash_type, chip_id=chip_id)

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

    def _record(self, i, setup, dev, outcome):
        result, error, started, seconds = outcome
        shown = [text for kind, text in dev.messages() if kind == 2]
        messages = [text for kind, text in dev.messages()]
        if error is None and result != 0:
            error = shown[0] if shown else self._traced_failure(dev.tid) or "Production answered %s" % result
        progress = dev.progress()
        storage = {}
        for name, region in (("mbr", self.hostsim.REGION_MBR), ("brec", self.hostsim.REGION_BREC),
                             ("payload", self.hostsim.REGION_PAYLOAD)):
            size = dev.size(region)
            if size is not None:
                storage[name] = size
        return {
            "device": i + 1, "tid": dev.tid, "tid_hex": "%X" % dev.tid,
            "flash": setup.flash, "flash_type": setup.flash_type, "chip_id": setup.chip_id,
            "usb_disk": setup.usb_disk, "upgrade": setup.upgrade, "app_type": setup.app_type,
            "result": result, "ok": result == 0, "error": error or "",
            "messages": messages, "exit_code": dev.exit_code, "statuses": dev.statuses(),
            "last_progress": progress[-1] if progress else None,
            "started": round(started, 3), "seconds": round(seconds, 3), "storage": storage,
        }

    def _traced_failure(self, tid):
        """The text of the trace line in which Production reported the device's failure."""
        head = "[%X]: unknown exception, " % tid
        for line in reversed(self.trace.lines if self.trace else []):
            if line.startswith(head):
                return line[len(head):]
        return None

    def dump(self, records, out_dir):
        """Writes each device's storage into out_dir; answers the paths written."""
        try:
            if not os.path.isdir(out_dir):
                os.makedirs(out_dir)
        except OSError as e:
            raise UserError("cannot create %s (%s)" % (out_dir, e.strerror), "give --out a writable folder")
        written = []
        for rec in records:
            dev = self.sim.device(rec["tid"])
            for name, data in (("mbr", dev.mbr()), ("brec", dev.brec()), ("payload", dev.payload(0))):
                if data is None:
                    continue
                path = os.path.join(out_dir, "device%d-%s.%s" % (rec["device"], rec["tid_hex"], name))
                with open(path, "wb") as f:
                    f.write(data)
                written.append(path)
        return written


def table(records):
    lines = ["%-6s %-5s %-12s %-13s %7s %8s  %s" % ("device", "tid", "flash", "mode", "result", "time", "error")]
    for r in records:
        flash = r["flash"] + (":%X" % r["chip_id"] if r["chip_id"] is not None else "")
        mode = ("udisk" if r["usb_disk"] else "trov") + (" upgrade" if r["upgrade"] else "")
        lines.append("%-6d %-5s %-12s %-13s %7s %7.2fs  %s" % (r["device"], r["tid_hex"], flash, mode, r["result"],
                                                              r["seconds"], r["error"]))
    return lines


def write_json(console, records, path):
    text = json.dumps(records, indent=2, sort_keys=True)
    if path == "-":
        console.line(text)
        return
    try:
        with open(path, "w") as f:
            f.write(text + "\n")
    except (IOError, OSError) as e:
        raise UserError("cannot write %s (%s)" % (path, e.strerror), "give --json a writable path")


def report(console, records, package_path):
    """Prints the table and the verdict; answers the exit status."""
    console.line("")
    console.lines(table(records))
    failed = [r for r in records if not r["ok"]]
    console.line("")
    if not failed:
        console.line("%d of %d devices produced" % (len(records), len(records)))
        return 0
    raise UserError("%d of %d devices failed" % (len(failed), len(records)),
                    "see each error in the table, run again with -v for the engine's trace, and check the "
                    "package with 'fwtool inspect %s --check'" % package_path, status=1)


def run(args, console, trace):
    lint.refuse_disagreeing_lengths(args.package)   # before any device is touched
    package_info = pinned.check(args.package, args.expect_sha256)
    if not 1 <= args.devices <= MAX_DEVICES:
        raise UserError("-n %d is out of range" % args.devices, "give from 1 to %d devices" % MAX_DEVICES)
    if args.rate < 0 or args.rate * 1e6 > 2 ** 31 - 1:
        raise UserError("--rate %s is out of range" % args.rate, "give a rate from 0 (instant) to 2000 MB/s")
    flash, chip = parse_flash(args.flash, args.package)
    faults = parse_faults(args.fail, args.devices)
    setups = [DeviceSetup(flash, chip, args.udisk, args.upgrade, args.rate * 1e6, faults.get(i + 1))
             for i in range(args.devices)]
    bench = Bench(console, args.package, trace)
    bench.package_info = package_info
    bench.record = record_mod.open_record(args)
    console.line("producing %d device%s from %s (%s)" % (len(setups), "" if len(setups) == 1 else "s",
                                                        args.package, setups[0].mode()))
    try:
        records = bench.run(setups)
    finally:
        bench.record.close()
    if args.out:
        paths = bench.dump(records, args.out)
        console.line("storage of the devices written to %s (%d files)" % (args.out, len(paths)))
    if args.json:
        write_json(console, records, args.json)
    return report(console, records, args.package)
