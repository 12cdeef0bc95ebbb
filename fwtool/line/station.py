"""What produce and station do with --line: check it before any device is
touched, forward beside the runs (station), and once at the end of a batch."""
from ..errors import UserError
from . import LineAway, client, refuse_password_on_command_line, require_python3, shown


def check(args):
    """Refuses a --line that cannot work, before any device is touched."""
    if not getattr(args, "line", None):
        return
    require_python3("--line")
    refuse_password_on_command_line(args)
    client()
    if getattr(args, "no_record", False):
        raise UserError("--line forwards the station record, and --no-record keeps none", "give one of them")


def background(args, record):
    """A started forwarder of the record (None without --line or a record)."""
    if not getattr(args, "line", None) or not getattr(record, "active", False):
        return None
    from .forward import Background
    return Background(record.path, args.line).start()


def finish(console, args, forwarder=None, record=None):
    """The last forwarding of a batch or shift; says what waits when the server is
    away (the runs stay in the record, and the next sync sends them)."""
    if not getattr(args, "line", None) or record is None or not getattr(record, "path", None):
        return
    from .forward import Forwarder
    url = args.line
    if forwarder is not None:
        waiting = forwarder.stop()
        error = forwarder.error
    else:
        f = Forwarder(record.path, url)
        error = None
        try:
            try:
                f.sync()
            except LineAway as e:
                error = e.first_line()
            waiting = f.waiting()
        except Exception as e:   # the record's fault was told already; production is done
            waiting, error = None, error or str(e)
        finally:
            f.close()
    if error:
        console.say("fwtool: warning: line server %s not reached (%s): %s run%s wait in the record; fwtool line sync sends them"
                     % (shown(url), error, "?" if waiting is None else waiting, "" if waiting == 1 else "s"))
    elif waiting:
        console.say("fwtool: warning: %d run%s wait for the line server %s (refused or changed meanwhile): fwtool line status"
                     % (waiting, "" if waiting == 1 else "s", shown(url)))
    else:
        console.line("line: every run forwarded to %s" % shown(url))
