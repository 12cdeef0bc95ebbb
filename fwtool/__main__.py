"""fwtool: produce devices, make boot cards, build and check firmware packages.

Run as bin/fwtool (or python -m fwtool with the build's modules folder on sys.path).
Progress, tables and messages go to standard error; standard output carries only
what is asked for there (--json -, the listings of inspect and devices).
"""
import argparse
import os
import sys
import traceback

# The engine's operation and maker objects replace sys.stdout and never put it
# back: fwtool's own output goes to the streams it started with.
REAL_STDOUT = sys.stdout
REAL_STDERR = sys.stderr

from . import __version__  # noqa: E402
from . import console as console_mod  # noqa: E402
from . import engine  # noqa: E402
from .errors import Interrupted, UserError  # noqa: E402
from .output import shown  # noqa: E402

EXIT_CODES = """\
exit status:
  0    success
  1    a device or the card failed, the check found faults, or the card was not confirmed
  2    bad input: usage, a missing or broken package, an unusable path or disk
  3    internal error (a fault of fwtool: set FWTOOL_TRACEBACK=1 and report it)
  130  interrupted (Ctrl-C); produce still prints the table and writes --json and --out
"""


def _common():
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--log", metavar="FILE", help="append the engine's trace lines to FILE")
    p.add_argument("-v", "--verbose", action="store_true", help="show the engine's trace lines")
    p.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors")
    p.add_argument("--plain", action="store_true",
                   help="plain progress lines, also on a terminal (no live board)")
    p.add_argument("--config", metavar="FILE",
                   help="the station file, settings in its [station] section (default "
                        "$XDG_CONFIG_HOME/fwtool/station.ini when there); the command line wins")
    return p


def cmd_pack(args, con, trace):
    from . import pack_command
    return pack_command.run(args, con)


def cmd_inspect(args, con, trace):
    from . import package_view
    return package_view.inspect(con, args.package, check=args.check, flash=args.flash, json_path=args.json)


def cmd_devices(args, con, trace):
    from . import produce
    return produce.list_devices(args, con)


def cmd_produce(args, con, trace):
    from . import produce
    return produce.run(args, con, trace)


def cmd_card(args, con, trace):
    from . import card
    return card.run(args, con, trace)


def cmd_station(args, con, trace):
    from . import station
    return station.run(args, con, trace)


def cmd_config(args, con, trace):
    from . import settings
    command = args.show_command or "station"
    p = parser()
    settings.for_display(p, command)
    rest = list(args.rest)
    if args.config:
        rest = ["--config", args.config] + rest
    _, sources = settings.resolve(p, [command] + rest)
    out = console_mod.machine_output()
    config = args.config or settings.default_path()
    out.write("# fwtool %s: station file %s%s\n" % (command, config, "" if os.path.isfile(config) else
                                                     " (not there: defaults)"))
    settings.show(sources, out)
    return 0


def cmd_report(args, con, trace):
    from . import report
    return report.run(args, con, REAL_STDOUT)


def cmd_line(args, con, trace):
    from .line import command
    return command.run(args, con, REAL_STDOUT)


def cmd_serve(args, con, trace):
    from . import serve
    return serve.run(args, con, REAL_STDOUT)


def cmd_demo(args, con, trace):
    from . import demo
    return demo.run(args, con, trace)


PRODUCE_EPILOG = """\
Devices are simulated by our host library; each one runs Production on a worker
thread of its own. Each device sits in a port (--ports, default 1..N), locked for
this process while it runs: a second fwtool on a port exits 2, naming the process
that holds it. --json FILE writes a list with one record per device:
  {"device": 1, "port": "1", "serial": "SN0001", "uuid": "...", "station": "bench-3",
   "tid": 256, "tid_hex": "100", "flash": "c000", "flash_type": 49152,
   "chip_id": null, "usb_disk": false, "upgrade": false, "app_type": 1,
   "result": 0, "ok": true, "error": "", "failed_step": null, "failed_code": null,
   "failed_code_name": null, "stopped": false, "messages": ["..."], "exit_code": 0,
   "statuses": ["DOWNLOAD TROVS ...", ...], "last_progress": 90,
   "started": 1700000000.25, "seconds": 0.42,
   "storage": {"mbr": 512, "brec": 4096, "payload": 1052672}}
result is what Production answered (0 success; -1001 a stage failed, -9998 a
failure outside the stages such as the USB-disk switch, whose exit report then
says -2), exit_code the code of the worker's exit report, error the first error
text shown for the device ("" on success), failed_step the device step that
failed (trovs, hwsc, call_hwsc, fwsc, mbrec, brec, wfile, over, switch_to_trov,
open ...) with failed_code the host library's answer to it and failed_code_name
its meaning (null when unknown), stopped true for a device stopped by Ctrl-C,
started a Unix time, storage the byte counts found on the device.
--out DIR writes each device's storage as device<N>-<tid>.mbr, .brec and .payload
(the payload from byte 0 of the device's storage). Both paths are checked before
any device is touched. Ctrl-C stops every device after its current transaction;
the table, --json and --out still come, and the exit status is 130.
On a terminal each device has a live line: its stage, a bar, and in the long
stages the bytes, the speed and the time left (--plain: plain lines instead).
""" + EXIT_CODES

CARD_EPILOG = """\
SIZE takes a suffix K, M or G (powers of 1024) and must be a whole number of
512-byte sectors; an image file that does not exist is created sparse at SIZE.
A block device is named with its size and made only after you confirm (or with
--yes, which only answers that question); a mounted one, or one holding a
mounted partition, is refused, and one that is not removable needs
--non-removable as well. An existing image file or block device is used only
when it already holds a card of this layout or only zeros (--force: whatever it
holds; a partition table, a file system or other data is named). A block device
is read at its start, its end and at 256 places between.
After the card is made it is read back and compared with the package, and
fsck.fat -n checks the volume when it is installed. SIZE must be from 70 MiB
to 32 GiB; an image that fails is removed when this run created it. A card
counts as made only when the disk library could flush and close it.
Ctrl-C while several cards are made stops each card, and every card's outcome
is still printed. --json FILE writes what was made and found.
""" + EXIT_CODES


def _recorded():
    """The options of the commands that keep a row per run in the station record."""
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--record", metavar="PATH",
                   help="the station record to add the runs to (default $XDG_DATA_HOME/fwtool/station.db, "
                        "else ~/.local/share/fwtool/station.db)")
    p.add_argument("--no-record", action="store_true", help="keep no record of these runs")
    p.add_argument("--station", metavar="NAME",
                   help="the station's name in the record (default the host name): cloned station PCs are told "
                        "apart by it")
    p.add_argument("--require-record", action="store_true",
                   help="refuse to start when the station record cannot be written, and end with exit 1 when runs "
                        "could not be written to it")
    return p


def _units():
    """The options that name the ports and the units on them."""
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--ports", metavar="A1,A2,...",
                   help="the fixture's port labels, one per device position, the same in every run "
                        "(default 1..N)")
    p.add_argument("--serials", metavar="FILE",
                   help="the units' serials: a port and a serial per line, in the order the units come")
    p.add_argument("--scan", action="store_true",
                   help="read each unit's serial from standard input before it starts, one line each, as a "
                        "barcode scanner types it (an empty line skips the unit)")
    return p


def _line():
    """The line server the runs are forwarded to."""
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--line", metavar="URL",
                   help="forward the runs to this line server (a PostgreSQL connection string, no password in "
                        "it: ~/.pgpass, PGPASSFILE or passfile=FILE give it); the record stays the station's store")
    return p


def _pinned():
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--expect-sha256", metavar="HEX",
                   help="refuse the package, before any device or card is touched, unless its SHA-256 is HEX "
                        "(fwtool inspect prints it)")
    return p


STATION_EPILOG = """\
Each port waits for a device, takes its unit's serial (--scan: a line of standard
input, as a barcode scanner types it, an empty line leaving the unit out and a
serial already passed or running in this shift asked again; --serials FILE: the
file's next line for that port), programs it, records the run and waits for the
next. The board shows each port and the shift's counters with the first-pass
yield so far. The simulated host library plugs a device into each port SECONDS
after the one before was taken out (--arrive [PORT:]SECONDS[xCOUNT], default 1 s
without end); --fail PORT:N:STEP makes the port's N-th device fail at STEP.
Ctrl-C ends the shift once the running devices have finished; a second Ctrl-C
stops them (exit 130). The shift also ends when every port's devices have come
or the scanned input ends. Exit status 1 when a unit of the shift is not good
in the end (its last run failed).
""" + EXIT_CODES


REPORT_EPILOG = """\
--since and --until take a time back from now (30m, 8h, 2d, 1w) or a UTC date and
time (2026-12-23, 2026-12-23T06:00). --package matches the package's path, file
name or the start of its SHA-256 (8 hex digits or more). A run whose row was
started and never completed counts as interrupted once its process is gone (on
this host) or its station has given no sign of life for 30 s; until then it is
running. Yield counts units by serial: first-pass yield is the share of units
whose first run passed, final yield of those whose last run passed; runs stopped
by the operator are shown apart from failures; runs without a serial count as
runs only. Devices per hour: good devices per hour of production time.
--csv prints one row per run; --json the figures and every run; --html FILE writes
one self-contained page (charts as inline SVG, nothing fetched from anywhere).
"""


LINE_EPILOG = """\
init URL creates the line server's schema (or takes it forward; a server made by a
newer fwtool is left alone). sync sends the record's runs the server does not have
in their last state, in batches, each marked sent once the server has committed it
(exit 1 when the server is away or refused a row); status shows the queue from the
record: runs waiting, refused, the last success and error. The line commands need
Python 3 and Debian's python3-psycopg. Give no password in URL: ~/.pgpass,
PGPASSFILE, passfile=FILE in the string, or the station file hold it.
"""


SERVE_EPILOG = """\
Serves one page that shows every station and port as it works: state, unit
serial, step, bytes and speed, the result with its failed step and text; the
stations that have gone silent; the shift's first-pass yield by station against
--yield-target; the failures of the last hour; a unit's history. The page
updates itself as runs change (within a second), and reconnects when the server
comes back. It is read-only: nothing on it controls the line. Without --line it
shows this station's record; the line server needs Python 3.
"""


def parser():
    common = _common()
    recorded = _recorded()
    pinned = _pinned()
    p = argparse.ArgumentParser(prog="fwtool", description=__doc__.splitlines()[0], epilog=EXIT_CODES,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--version", action="version", version="fwtool %s" % __version__)
    sub = p.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    units = _units()
    line = _line()
    s = sub.add_parser("produce", parents=[common, recorded, pinned, units, line],
                       help="produce simulated devices from a package",
                       epilog=PRODUCE_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    s.add_argument("package", metavar="PACKAGE")
    s.add_argument("-n", "--devices", type=int, metavar="DEVICES",
                   help="how many devices (default: one per --ports label, else 1)")
    s.add_argument("--serial", action="append", default=[], metavar="PORT:SERIAL",
                   help="the serial of the unit in PORT; may be repeated")
    s.add_argument("--upgrade", action="store_true", help="upgrade instead of mass production")
    s.add_argument("--udisk", action="store_true", help="devices start in USB-disk mode and are switched first")
    s.add_argument("--flash", default="c000", metavar="c000|nor:ID|other",
                   help="flash of the devices: c000, nor:ID (ID the chip identifier in hex) or other")
    s.add_argument("--rate", type=float, default=0, metavar="MB/s",
                   help="transfer rate of each device in MB/s (10^6 bytes; default: instant)")
    s.add_argument("--fail", action="append", default=[], metavar="N:STEP",
                   help="make device N fail at STEP (trovs, hwsc, fwsc, mbrec, brec, wfile, over, open, "
                        "switch_to_trov ...); may be repeated")
    s.add_argument("--out", metavar="DIR", help="write each device's storage into DIR")
    s.add_argument("--json", metavar="FILE", help="write the results as JSON to FILE (- for standard output)")
    s.set_defaults(func=cmd_produce)

    s = sub.add_parser("station", parents=[common, recorded, pinned, units, line],
                       help="run a shift: program each device as it is plugged in, until stopped",
                       epilog=STATION_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    s.add_argument("package", metavar="PACKAGE")
    s.add_argument("--arrive", action="append", default=[], metavar="[PORT:]SECONDS[xCOUNT]",
                   help="simulated devices: one plugged in SECONDS after the one before was taken out, COUNT of "
                        "them (default: without end); may be repeated per port")
    s.add_argument("--fail", action="append", default=[], metavar="PORT:N:STEP",
                   help="make the port's N-th device fail at STEP (as produce's --fail); may be repeated")
    s.add_argument("--upgrade", action="store_true", help="upgrade instead of mass production")
    s.add_argument("--udisk", action="store_true", help="devices start in USB-disk mode and are switched first")
    s.add_argument("--flash", default="c000", metavar="c000|nor:ID|other", help="flash of the devices")
    s.add_argument("--rate", type=float, default=0, metavar="MB/s", help="transfer rate of each device in MB/s")
    s.set_defaults(func=cmd_station)

    s = sub.add_parser("devices", parents=[common], help="list the devices the host library attaches",
                       description="Lists the simulated devices a produce run with these options attaches: "
                                   "identifier, mode, flash and rate.", epilog=EXIT_CODES,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    s.add_argument("package", metavar="PACKAGE", nargs="?",
                   help="the package (needed only for --flash nor without a chip identifier)")
    s.add_argument("-n", "--devices", type=int, default=1, metavar="DEVICES", help="how many devices (default 1)")
    s.add_argument("--udisk", action="store_true", help="devices start in USB-disk mode")
    s.add_argument("--flash", default="c000", metavar="c000|nor:ID|other", help="flash of the devices")
    s.add_argument("--rate", type=float, default=0, metavar="MB/s", help="transfer rate of each device")
    s.add_argument("--json", metavar="FILE", help="write the list as JSON to FILE (- for standard output)")
    s.set_defaults(func=cmd_devices)

    s = sub.add_parser("card", parents=[common, recorded, pinned], help="make a boot card from a package",
                       epilog=CARD_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    s.add_argument("package", metavar="PACKAGE")
    s.add_argument("--disk", required=True, action="append", metavar="PATH",
                   help="image file or block device; repeat it to make several cards at once, each on a "
                        "worker of its own")
    s.add_argument("--size", metavar="SIZE", help="size of a new image file (e.g. 256M)")
    s.add_argument("--yes", action="store_true", help="make a block device without asking")
    s.add_argument("--worker", type=int, help=argparse.SUPPRESS)   # one card of several: see card_workers
    # A test aid, as produce's --fail is for devices: N:write makes card N's first write fall
    # short, N:flush its flush at the close fail, N:slow each of its writes slow.
    s.add_argument("--fail", action="append", default=[], metavar="N:STEP", help=argparse.SUPPRESS)
    s.add_argument("--force", action="store_true",
                   help="use an image file or block device whatever it holds (it is overwritten)")
    s.add_argument("--non-removable", action="store_true",
                   help="make the card also on a block device that is not removable (or not known to be)")
    s.add_argument("--json", metavar="FILE", help="write what was made and found as JSON to FILE (- for standard "
                                                  "output)")
    s.set_defaults(func=cmd_card)

    s = sub.add_parser("pack", parents=[common], help="build a package from a folder", epilog=EXIT_CODES,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    s.add_argument("source", metavar="SOURCE",
                   help="folder with config.sql (or config.db) and the files to embed")
    s.add_argument("-o", "--output", required=True, metavar="PACKAGE",
                   help="the package to write (a new file, or a regular file it replaces)")
    s.add_argument("--force", action="store_true",
                   help="write the package even when the check finds that no device could load it")
    s.add_argument("--outside-links", action="store_true",
                   help="embed what links that lead out of SOURCE point to (refused by default)")
    s.set_defaults(func=cmd_pack)

    s = sub.add_parser("inspect", parents=[common], help="list a package; --check lints it", epilog=EXIT_CODES,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    s.add_argument("package", metavar="PACKAGE")
    s.add_argument("--check", action="store_true",
                   help="check the package as the engine and the card maker use it (exit 1 on findings)")
    s.add_argument("--flash", action="append", default=[], metavar="c000|nor|other",
                   help="with --check: a finding when the package has no MBREC or FWSC row for this flash "
                        "(may be repeated)")
    s.add_argument("--json", metavar="FILE", help="write the listing (and findings) as JSON to FILE (- for "
                                                  "standard output)")
    s.set_defaults(func=cmd_inspect)

    s = sub.add_parser("report", parents=[common], help="what the station record says about a shift",
                       epilog=REPORT_EPILOG + "\n" + EXIT_CODES, formatter_class=argparse.RawDescriptionHelpFormatter)
    s.add_argument("--record", metavar="PATH", action="append",
                   help="a station record to read, or a folder of them (*.db); repeat it to read several at "
                        "once, a run found in more than one counted once (default as for produce)")
    s.add_argument("--unit", metavar="SERIAL", help="one unit's runs and history, by its serial number")
    s.add_argument("--since", metavar="WHEN", help="runs started at or after WHEN (e.g. 8h)")
    s.add_argument("--until", metavar="WHEN", help="runs started before WHEN")
    s.add_argument("--package", metavar="PACKAGE", help="runs of this package (path, file name or SHA-256 start)")
    s.add_argument("--station", metavar="NAME", help="runs of this station (its --station name, else its host name)")
    s.add_argument("--json", action="store_true", help="print the figures and the runs as JSON")
    s.add_argument("--csv", action="store_true", help="print one CSV row per run")
    s.add_argument("--html", metavar="FILE", help="also write the report as one self-contained HTML page")
    s.add_argument("--line", metavar="URL", help="report on the line server's runs (every station's), computed "
                                                  "there, instead of station records")
    s.set_defaults(func=cmd_report)

    s = sub.add_parser("line", parents=[common], help="the line server: its schema, and forwarding a record to it",
                       epilog=LINE_EPILOG + "\n" + EXIT_CODES, formatter_class=argparse.RawDescriptionHelpFormatter)
    s.add_argument("action", choices=("init", "sync", "status"), metavar="init|sync|status")
    s.add_argument("url", metavar="URL", nargs="?", help="init: the line server's connection string")
    s.add_argument("--line", metavar="URL", help="the line server (sync, status; or line = URL in the station file)")
    s.add_argument("--record", metavar="PATH", help="the station record (default as for produce)")
    s.add_argument("--batch", type=int, default=500, metavar="RUNS", help="runs per transaction (default 500)")
    s.set_defaults(func=cmd_line)

    s = sub.add_parser("serve", parents=[common], help="the line (or this station) live in a web browser",
                       epilog=SERVE_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    s.add_argument("--line", metavar="URL", help="show every station of the line server (else this station's "
                                                 "record)")
    s.add_argument("--record", metavar="PATH", help="the station record (default as for produce)")
    s.add_argument("--address", default="127.0.0.1", metavar="ADDRESS",
                   help="the address to listen on (default 127.0.0.1: this machine only)")
    s.add_argument("--web-port", type=int, default=8180, metavar="PORT", help="the port to listen on (default "
                                                                              "8180; 0: any free one)")
    s.add_argument("--shift", default="8h", metavar="WHEN",
                   help="the shift began at WHEN (default 8h: the last eight hours)")
    s.add_argument("--yield-target", type=float, metavar="PERCENT",
                   help="the first-pass yield a station should reach; the page marks one below it")
    s.add_argument("--silent-after", type=float, default=30.0, metavar="SECONDS",
                   help="a station without a heartbeat for this long is shown silent (default 30)")
    s.set_defaults(func=cmd_serve)

    s = sub.add_parser("config", parents=[common], help="the settings in force and where each comes from",
                       description="Prints the settings COMMAND (default station) runs with: from the command "
                                   "line after it, the station file, or the default.",
                       epilog=EXIT_CODES, formatter_class=argparse.RawDescriptionHelpFormatter)
    s.add_argument("show_command", metavar="COMMAND", nargs="?", help="the command (default station)")
    s.add_argument("rest", metavar="OPTIONS", nargs=argparse.REMAINDER, help="its options, as you would give them")
    s.set_defaults(func=cmd_config)

    s = sub.add_parser("demo", parents=[common, recorded], help="pack the sample, produce devices, make a card",
                       epilog=EXIT_CODES, formatter_class=argparse.RawDescriptionHelpFormatter)
    s.add_argument("--workdir", metavar="DIR",
                   help="where the demo leaves its package and card image (default: <build>/demo, "
                        "or ~/.cache/fwtool/demo when fwtool is installed)")
    s.set_defaults(func=cmd_demo)
    return p


def main(argv=None):
    from . import settings
    try:
        args, sources = settings.resolve(parser(), argv)
        args.sources = sources
    except UserError as e:
        REAL_STDERR.write("fwtool: error: %s\n" % e.line())
        return e.status
    console_mod.set_machine_output(REAL_STDOUT)
    con = console_mod.Console(REAL_STDERR, quiet=args.quiet, plain=args.plain)
    status = 1
    trace = None
    try:
        show = (lambda line: con.say("  trace: " + line)) if args.verbose else None
        trace = engine.Trace(args.log, show, header=run_header(argv))
        engine.install_trace(trace)
        if getattr(args, "require_record", False):
            require_record(args)
        status = args.func(args, con, trace)
        if getattr(args, "require_record", False):
            status = unwritten_runs(status)
    except Interrupted as e:
        con.end_board()
        REAL_STDERR.write("fwtool: %s\n" % shown(e.line()))
        status = e.status
    except UserError as e:
        con.end_board()
        REAL_STDERR.write("fwtool: error: %s\n" % shown(e.line()))
        status = e.status
    except KeyboardInterrupt:
        con.end_board()
        # Workers still inside the engine may finish their board lines until the
        # process leaves: from here they print nothing, so this line stays the last.
        con.quiet = True
        REAL_STDERR.write("fwtool: interrupted\n")
        status = 130
    except Exception as e:
        con.end_board()
        if os.environ.get("FWTOOL_TRACEBACK"):
            traceback.print_exc(file=REAL_STDERR)
        REAL_STDERR.write("fwtool: internal error: %s: %s (set FWTOOL_TRACEBACK=1 to see where, "
                          "and report it)\n" % (type(e).__name__, shown(e)))
        status = 3
    finally:
        if trace is not None:
            trace.close(status)
        engine.remove_trace()
        sys.stdout = REAL_STDOUT
    REAL_STDOUT.flush()
    _leave_before_workers_are_torn_down(status)
    return status


def require_record(args):
    """--require-record: the station record must take rows now, before any device
    or card is touched."""
    from . import record
    if args.no_record:
        raise UserError("--require-record and --no-record ask for opposites", "give one of them")
    try:
        record.check_writable(record.path_of(args))
    except record.RecordError as e:
        raise UserError("the station record %s cannot be written (%s)" % (record.path_of(args), e),
                        "free room or give --record a writable path (without --require-record production goes on "
                        "unrecorded)")


def unwritten_runs(status):
    """--require-record after the runs: exit 1 when a run could not be recorded."""
    from . import record
    lost = record.unwritten()
    if not lost:
        return status
    for path, runs, why in lost:
        REAL_STDERR.write(shown("fwtool: error: %d run%s not written to the station record %s (%s): "
                                "--require-record" % (runs, "" if runs == 1 else "s", path, why)) + "\n")
    return status or 1


def _leave_before_workers_are_torn_down(status):
    """Ends the process here while worker threads are still inside the engine (a
    second Ctrl-C leaves without waiting for the devices). The interpreter's
    shutdown would end each of them when it next takes the interpreter lock, from
    inside the engine's native code, and that aborts the whole process instead of
    exiting with `status`. (Such a thread may already look ended to `threading`:
    a join cut short by Ctrl-C marks it so.)"""
    if engine.threads_inside() == 0:
        return
    for stream in (REAL_STDOUT, REAL_STDERR):
        try:
            stream.flush()
        except (IOError, OSError, ValueError):
            pass
    os._exit(status)


def run_header(argv):
    """The log's first line of a run: what was run, by which fwtool and Python."""
    words = sys.argv[1:] if argv is None else list(argv)
    if any("://" in w or "password" in w.lower() for w in words):
        from .line import shown   # a connection string's password is never logged
        words = [shown(w) for w in words]
    return "fwtool %s (Python %s, pid %d): %s" % (__version__, sys.version.split()[0], os.getpid(),
                                                   " ".join(words))


if __name__ == "__main__":
    sys.exit(main())
