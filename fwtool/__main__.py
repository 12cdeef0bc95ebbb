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


def cmd_report(args, con, trace):
    from . import report
    return report.run(args, con, REAL_STDOUT)


def cmd_demo(args, con, trace):
    from . import demo
    return demo.run(args, con, trace)


PRODUCE_EPILOG = """\
Devices are simulated by our host library; each one runs Production on a worker
thread of its own. --json FILE writes a list with one record per device:
  {"device": 1, "tid": 256, "tid_hex": "100", "flash": "c000", "flash_type": 49152,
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
--yes); a mounted one, or one holding a mounted partition, is refused.
After the card is made it is read back and compared with the package, and
fsck.fat -n checks the volume when it is installed. SIZE must be from 70 MiB
to 32 GiB; an image that fails is removed when this run created it. An existing
image file is used only when it already holds a card of this layout or only
zeros (--force: whatever it holds). --json FILE writes what was made and found.
""" + EXIT_CODES


def _recorded():
    """The options of the commands that keep a row per run in the station record."""
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--record", metavar="PATH",
                   help="the station record to add the runs to (default $XDG_DATA_HOME/fwtool/station.db, "
                        "else ~/.local/share/fwtool/station.db)")
    p.add_argument("--no-record", action="store_true", help="keep no record of these runs")
    p.add_argument("--require-record", action="store_true",
                   help="refuse to start when the station record cannot be written, and end with exit 1 when runs "
                        "could not be written to it")
    return p


def _pinned():
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--expect-sha256", metavar="HEX",
                   help="refuse the package, before any device or card is touched, unless its SHA-256 is HEX "
                        "(fwtool inspect prints it)")
    return p


REPORT_EPILOG = """\
--since and --until take a time back from now (30m, 8h, 2d, 1w) or a UTC date and
time (2026-12-23, 2026-12-23T06:00). --package matches the package's path, file
name or the start of its SHA-256 (8 hex digits or more). A run whose row was
started and never completed (Ctrl-C, a kill, a power cut) counts as interrupted.
First-pass yield is the share of finished runs that succeeded.
--csv prints one row per run; --json the figures and every run; --html FILE writes
one self-contained page (charts as inline SVG, nothing fetched from anywhere).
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

    s = sub.add_parser("produce", parents=[common, recorded, pinned], help="produce simulated devices from a package",
                       epilog=PRODUCE_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    s.add_argument("package", metavar="PACKAGE")
    s.add_argument("-n", "--devices", type=int, default=1, metavar="DEVICES", help="how many devices (default 1)")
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
    # A test aid, as produce's --fail is for devices: N:write makes card N's first write fall short.
    s.add_argument("--fail", action="append", default=[], metavar="N:write", help=argparse.SUPPRESS)
    s.add_argument("--force", action="store_true",
                   help="use an existing image file whatever it holds (it is overwritten)")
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
    s.add_argument("--record", metavar="PATH", help="the station record to read (default as for produce)")
    s.add_argument("--since", metavar="WHEN", help="runs started at or after WHEN (e.g. 8h)")
    s.add_argument("--until", metavar="WHEN", help="runs started before WHEN")
    s.add_argument("--package", metavar="PACKAGE", help="runs of this package (path, file name or SHA-256 start)")
    s.add_argument("--station", metavar="HOST", help="runs of this station (host name)")
    s.add_argument("--json", action="store_true", help="print the figures and the runs as JSON")
    s.add_argument("--csv", action="store_true", help="print one CSV row per run")
    s.add_argument("--html", metavar="FILE", help="also write the report as one self-contained HTML page")
    s.set_defaults(func=cmd_report)

    s = sub.add_parser("demo", parents=[common, recorded], help="pack the sample, produce devices, make a card",
                       epilog=EXIT_CODES, formatter_class=argparse.RawDescriptionHelpFormatter)
    s.add_argument("--workdir", metavar="DIR",
                   help="where the demo leaves its package and card image (default: <build>/demo)")
    s.set_defaults(func=cmd_demo)
    return p


def main(argv=None):
    args = parser().parse_args(argv)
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
    return "fwtool %s (Python %s, pid %d): %s" % (__version__, sys.version.split()[0], os.getpid(),
                                                   " ".join(words))


if __name__ == "__main__":
    sys.exit(main())
