"""fwtool demo: the whole job on the sample package, one explained step at a time.

1. packs the sample package from the files the build made from sample_package/;
2. checks it as the engine will use it;
3. produces five simulated devices at once: flash type 0xC000, NOR, an upgrade,
   one that starts as a USB disk, and one made to fail at its master boot record
   (as a bad device would); then compares each good device's storage with the
   package;
4. makes a card image, reads it back and lets fsck.fat judge it;
5. runs a short shift on a fixture of three ports (A1-A3): two units plugged in
   one after another on each, one failing at its boot record and retested on
   the same port, and the shift's first-pass, retest and final yield by unit.
The package and the card image stay in the work folder (default <build>/demo); every
device and card run goes into a station record there (station.db; --record names
another), which 'fwtool report --record' reads, never into the station's own.
"""
import os

from . import card, engine, package_view, lint, package, produce, station
from . import record as record_mod
from .compat import native
from .errors import UserError
from .pack import pack

CARD_SIZE = 128 * 1024 * 1024
# The device the demo makes fail on purpose, and the step it fails at.
FAILING_DEVICE, FAILING_STEP = 5, "mbrec"


def storage_problems(bench, pkg, db, record):
    """What a produced device's storage lacks compared with the package."""
    dev = bench.sim.device(record["tid"])
    want = []
    mbrec = [r for r in package.rows_by_key(db, "MBREC") if r[3] == record["flash_type"]]
    if len(mbrec) == 1:
        want.append(("master boot record", mbrec[0][0], dev.mbr()))
    brec = package.rows_by_key(db, "BREC")
    if len(brec) == 1:
        want.append(("boot record", brec[0][0], dev.brec()))
    wfile = package.rows_by_key(db, "WFILE")
    if len(wfile) == 1:
        data = pkg.read(wfile[0][0])
        want.append(("payload at byte %d" % int(wfile[0][1]), wfile[0][0],
                     dev.payload(int(wfile[0][1]), len(data))))
    problems = []
    for what, member, got in want:
        if got != pkg.read(member):
            problems.append("%s is not %s" % (what, native(member)))
    return [w[1] for w in want], problems


def _plural(n, word):
    return "%d %s%s" % (n, word, "" if n == 1 else "s")


def step_pack(con, source, pkg_path):
    """Step 1: the sample package from the built sample files."""
    con.line("== 1. pack: the sample package from %s" % source)
    con.line("   (config.db made from sample_package/config.sql, and the files FileTable lists)")
    config_size, files = pack(source, pkg_path)
    con.line("   %s: configuration %d bytes, %d files" % (pkg_path, config_size, len(files)))


def step_check(con, pkg_path):
    """Step 2: inspect --check; answers the number of findings."""
    con.line("")
    con.line("== 2. inspect --check: the package as the engine and the card maker will use it")
    findings = package.with_config(pkg_path, lint.check)
    view, failure = package_view.engine_view(pkg_path)
    con.lines("   " + line for line in view)
    if failure:
        findings.insert(0, lint.Finding("package", None, failure, "rebuild the project"))
    con.line("   %s" % _plural(len(findings), "finding"))
    con.lines("   " + f.line() for f in findings)
    return len(findings)


def step_produce(con, trace, pkg_path, rec):
    """Step 3: five simulated devices at once (one made to fail), then each good
    one's storage against the package; answers the number of devices that failed
    unasked or mismatch."""
    con.line("")
    con.line("== 3. produce: five simulated devices at once, each by Production on its own worker thread")
    nor_chip = package.with_config(pkg_path, produce.first_nor_chip)
    setups = [
        produce.DeviceSetup("c000", label="flash 0xC000"),
        produce.DeviceSetup("nor", chip_id=nor_chip, label="NOR %X" % nor_chip),
        produce.DeviceSetup("c000", upgrade=True, label="upgrade 0xC000"),
        produce.DeviceSetup("c000", usb_disk=True, label="USB disk 0xC000"),
        produce.DeviceSetup("c000", fail_step=FAILING_STEP, label="made to fail"),
    ]
    con.line("   mass production of a 0xC000 device and of a NOR device (chip %X, the package's first"
             " NOR table entry), an upgrade, a device that is switched from USB-disk mode first, and"
             " one made to fail at its master boot record" % nor_chip)
    bench = produce.Bench(con, pkg_path, trace)
    bench.record = rec
    bench.package_info = record_mod.file_digest(pkg_path)
    records = bench.run(setups)
    con.lines(produce.table(records))
    failures = 0
    with package.Package(pkg_path) as pkg:
        db = pkg.config()
        try:
            for r in records:
                if r["device"] == FAILING_DEVICE:
                    if r["ok"]:
                        con.line("   device %d was made to fail but did not" % r["device"])
                        failures += 1
                    else:
                        con.line("   device %d failed as it was made to: %s" % (r["device"], r["error"]))
                    continue
                if not r["ok"]:
                    con.line("   device %d FAILED: %s" % (r["device"], r["error"]))
                    failures += 1
                    continue
                members, problems = storage_problems(bench, pkg, db, r)
                if problems:
                    con.line("   device %d storage: %s" % (r["device"], "; ".join(problems)))
                    failures += 1
                else:
                    con.line("   device %d storage holds %s, byte for byte" % (
                        r["device"], ", ".join(native(m) for m in members)))
        finally:
            db.close()
    return failures


def step_card(con, trace, pkg_path, image, rec):
    """Step 4: a card image made, read back and checked; answers 1 when it failed."""
    con.line("")
    con.line("== 4. card: a boot card on an image file, read back and checked")
    if os.path.exists(image):
        os.remove(image)
    card.prepare_target(con, image, str(CARD_SIZE), True)
    try:
        card.make_card(con, trace, pkg_path, image, rec, record_mod.file_digest(pkg_path))
    except UserError as e:
        con.line("   card FAILED: %s" % e.line())
        return 1
    return 0


def default_workdir():
    """<build>/demo from a source clone; an installed tree is not the place for the
    demo's files, so there the user's cache folder is."""
    if not engine.installed():
        return os.path.join(engine.build_dir(), "demo")
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "fwtool", "demo")


# The short shift: (port, serial) in the order the units come; A2's first unit
# fails at its boot record and is retested as A2's second.
SHIFT_PORTS = ("A1", "A2", "A3")
SHIFT_UNITS = [("A1", "DEMO-0001"), ("A2", "DEMO-0002"), ("A3", "DEMO-0003"),
               ("A1", "DEMO-0004"), ("A2", "DEMO-0002"), ("A3", "DEMO-0005")]
SHIFT_FAULT = ("A2", 1, "brec")


def step_shift(con, trace, pkg_path, rec):
    """Step 5: a short shift; answers 1 when its figures are not the planned ones."""
    con.line("")
    con.line("== 5. station: a short shift on ports %s, two units each, plugged in one after another"
             % ", ".join(SHIFT_PORTS))
    con.line("   (fwtool station PACKAGE --ports A1,A2,A3 --scan runs such a shift until Ctrl-C; here the"
             " serials are listed and port A2's first unit fails at its boot record, then passes its retest)")
    bench = produce.Bench(con, pkg_path, trace)
    bench.record = rec
    bench.package_info = record_mod.file_digest(pkg_path)
    setups = [produce.DeviceSetup("c000", port=p) for p in SHIFT_PORTS]
    plans = dict((p, (0.1, 2)) for p in SHIFT_PORTS)
    shift = station.Station(con, bench, setups, plans, [SHIFT_FAULT], station.SerialSource(listed=SHIFT_UNITS))
    figures = shift.run()
    con.line("   shift: %s; final yield %s" % (shift.shift.line(), "%.1f %%" % figures["final_yield"]
                                                if figures["final_yield"] is not None else "-"))
    if (figures["first_pass"], figures["retest_passed"], figures["final"]) != (4, 1, 5):
        con.line("   the shift did not go as planned")
        return 1
    return 0


def run(args, con, trace):
    work = os.path.abspath(args.workdir or default_workdir())
    source = os.path.join(engine.build_dir(), "sample", "files")
    if not os.path.isdir(source):
        raise UserError("the sample files are not built (%s missing)" % source,
                        "build the project first ('make', or set FW_BUILD_DIR to your build folder)")
    try:
        if not os.path.isdir(work):
            os.makedirs(work)
    except OSError as e:
        raise UserError("cannot create the work folder %s (%s)" % (work, e.strerror or e),
                        "give --workdir a folder that can be made or written")
    produce.check_output_paths(out_dir=work)
    pkg_path = os.path.join(work, "sample.fw")
    image = os.path.join(work, "card.img")

    # The demo's runs (one a deliberate failure) stay out of the station's own
    # record: they go into the work folder unless --record names a record.
    if not args.record:
        args.record = os.path.join(work, "station.db")
    rec = record_mod.open_record(args)
    try:
        step_pack(con, source, pkg_path)
        failures = step_check(con, pkg_path)
        failures += step_produce(con, trace, pkg_path, rec)
        failures += step_card(con, trace, pkg_path, image, rec)
        failures += step_shift(con, trace, pkg_path, rec)
        recorded = rec.active
    finally:
        rec.close()

    con.line("")
    if failures:
        raise UserError("the demo met %s (above)" % _plural(failures, "problem"),
                        "run it again with -v to see the engine's trace", status=1)
    if recorded:
        con.line("station record: %s (see it with 'fwtool report --record %s', or --html FILE for a page)"
                 % (rec.path, rec.path))
    con.line("demo done: package %s, card image %s" % (pkg_path, image))
    return 0
