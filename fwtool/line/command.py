"""fwtool line init | sync | status: the line server's schema, and a station
record's forwarding to it."""
import os

from .. import output, record
from ..errors import UserError
from . import LineAway, connect, refuse_password_on_command_line, require_python3, shown


def _url(args):
    url = getattr(args, "url", None) or getattr(args, "line", None)
    if not url:
        raise UserError("no line server given", "give its connection string: fwtool line %s URL, --line URL, "
                                                "or line = URL in the station file" % args.action)
    return url


def _record_path(args):
    path = record.path_of(args)
    if not os.path.isfile(path):
        raise UserError("there is no station record at %s" % path, "give the record to forward with --record PATH")
    return path


def run(args, con, out):
    require_python3("fwtool line")
    refuse_password_on_command_line(args)
    return {"init": init, "sync": sync, "status": status}[args.action](args, con, out)


def init(args, con, out):
    from . import schema
    url = _url(args)
    try:
        conn = connect(url)
    except LineAway as e:
        raise UserError("cannot reach the line server %s (%s)" % (shown(url), e), "start it, or check the string")
    try:
        before, now = schema.init(conn)
    finally:
        conn.close()
    if before == now:
        con.line("line server %s: schema version %d, already current" % (shown(url), now))
    elif before == 0:
        con.line("line server %s: schema version %d created" % (shown(url), now))
    else:
        con.line("line server %s: schema taken from version %d to %d" % (shown(url), before, now))
    return 0


def sync(args, con, out):
    from .forward import Forwarder
    url = _url(args)
    forwarder = Forwarder(_record_path(args), url, batch=args.batch)
    try:
        try:
            done = forwarder.sync()
        except LineAway as e:
            waiting = forwarder.waiting()
            raise UserError("the line server %s is away (%s): %d run%s wait" % (
                shown(url), e, waiting, "" if waiting == 1 else "s"), "try again once it is back", status=1)
        waiting = forwarder.waiting()
    finally:
        forwarder.close()
    con.line("sent %d run%s to %s; %d refused; %d waiting" % (done.sent, "" if done.sent == 1 else "s", shown(url),
                                                             len(done.refused), waiting))
    for run_uuid, reason in done.refused:
        con.line("  refused %s: %s" % (run_uuid, reason))
    return 1 if done.refused else 0


def status(args, con, out):
    """The queue as the record knows it, without asking the server."""
    from .forward import COUNT_PENDING
    path = _record_path(args)
    conn = record.connect(path)
    try:
        lines = conn.execute("SELECT line_id, server, last_success, last_error, last_error_at FROM line_status "
                             "ORDER BY coalesce(last_success, '') DESC").fetchall()
        total = conn.execute("SELECT count(*) FROM runs").fetchone()[0]
        out.write("station record %s: %d run%s\n" % (output.shown(path), total, "" if total == 1 else "s"))
        if not lines:
            out.write("never forwarded: %d run%s waiting\n" % (total, "" if total == 1 else "s"))
        for line_id, server, success, error, error_at in lines:
            waiting = conn.execute(COUNT_PENDING, (line_id,)).fetchone()[0]
            refused = conn.execute("SELECT count(*) FROM line_sent WHERE line_id = ? AND refused IS NOT NULL",
                                   (line_id,)).fetchone()[0]
            out.write("line %s (%s)\n" % (output.shown(server), output.shown(line_id)))
            out.write("  waiting: %d\n  refused: %d\n" % (waiting, refused))
            out.write("  last success: %s\n" % (success or "never"))
            if error_at and (not success or error_at > success):
                out.write("  last error: %s (%s)\n" % (output.cut(error), output.shown(error_at)))
            for uuid, reason in conn.execute(
                    "SELECT r.uuid, s.refused FROM line_sent s JOIN runs r ON r.id = s.run_id "
                    "WHERE s.line_id = ? AND s.refused IS NOT NULL ORDER BY r.id", (line_id,)):
                out.write("  refused %s: %s\n" % (output.shown(uuid), output.cut(reason)))
    finally:
        conn.close()
    out.flush()
    return 0
