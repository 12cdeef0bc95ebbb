"""fwtool's own output for people: lines, and a live board of one line per device.

Everything here goes to standard error, so standard output carries only what a
script asks for (--json -). Every operation or maker object of the engine
replaces sys.stdout with its own redirect, so fwtool keeps the streams it started
with. On a terminal the board redraws its lines in place (ANSI cursor moves),
each line cut to the terminal's width so that nothing wraps; otherwise, or with
--plain, it prints a plain progress line per step. --quiet leaves out everything
but the errors. Reports arrive on the device workers' threads, so every write
happens under one lock.
"""
import os
import struct
import sys
import threading

from . import output

BAR_WIDTH = 24
MIN_BAR = 8
DEFAULT_WIDTH = 80
DEFAULT_HEIGHT = 24


# Where machine output goes is kept by output.py, which writes it too.
set_machine_output = output.set_machine_output
machine_output = output.machine_output


def _terminal_size(out, variable, field, default):
    """One dimension of the terminal behind `out` ($COLUMNS or $LINES first)."""
    try:
        value = int(os.environ.get(variable, ""))
        if value > 0:
            return value
    except ValueError:
        pass
    try:
        import fcntl
        import termios
        packed = fcntl.ioctl(out.fileno(), termios.TIOCGWINSZ, b"\0" * 8)
        value = struct.unpack("HHHH", packed)[field]
        if value > 0:
            return value
    except Exception:  # not a terminal, or no such call here
        pass
    return default


def terminal_width(out):
    """Columns of the terminal behind `out` ($COLUMNS first), else DEFAULT_WIDTH."""
    return _terminal_size(out, "COLUMNS", 1, DEFAULT_WIDTH)


def terminal_height(out):
    """Rows of the terminal behind `out` ($LINES first), else DEFAULT_HEIGHT."""
    return _terminal_size(out, "LINES", 0, DEFAULT_HEIGHT)


def bar(percent, width=BAR_WIDTH):
    percent = max(0, min(100, percent))
    filled = width * percent // 100
    return "[%s%s] %3d%%" % ("#" * filled, "-" * (width - filled), percent)


def fit(text, width):
    """`text` cut to `width` columns (with a final '~' when cut)."""
    if width <= 0 or len(text) <= width:
        return text
    return text[:max(width - 1, 0)] + "~"


def amount(nbytes):
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if nbytes >= scale:
            return "%.1f %s" % (nbytes / scale, unit)
    return "%d B" % nbytes


def duration(seconds):
    seconds = int(seconds + 0.5)
    if seconds >= 3600:
        return "%d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60)
    return "%d:%02d" % (seconds // 60, seconds % 60)


class Console(object):
    def __init__(self, out, tty=None, quiet=False, plain=False, width=None, height=None):
        self.out = out
        if tty is None:
            try:
                tty = out.isatty()
            except (AttributeError, ValueError):
                tty = False
        self.tty = bool(tty) and not plain
        self.quiet = quiet
        self.width = width
        self.height = height
        self.lock = threading.RLock()
        self.board = None

    def columns(self):
        return self.width or terminal_width(self.out)

    def rows(self):
        return self.height or terminal_height(self.out)

    def _write(self, text):
        self.out.write(text)
        self.out.flush()

    def line(self, text=""):
        """One line above the board (or just one line)."""
        if self.quiet:
            return
        self.say(text)

    def say(self, text):
        """A line that --quiet keeps (a warning or a result the run is about). Its
        control characters are shown escaped: texts from devices and packages
        land here."""
        text = output.shown(text)
        with self.lock:
            if self.board is not None and self.tty and self.board.drawn:
                self._write("\x1b[%dA\r\x1b[J" % self.board.drawn)
                self.board.drawn = 0
                self._write(text + "\n")
                self.board.draw_all()
            else:
                self._write(text + "\n")

    def lines(self, texts):
        for t in texts:
            self.line(t)

    def start_board(self, labels):
        with self.lock:
            self.board = Board(self, labels)
            if self.tty and not self.quiet:
                self.board.draw_all()
            return self.board

    def end_board(self):
        with self.lock:
            if self.board is not None:
                self.board.flush_pending()
            self.board = None


class Row(object):
    def __init__(self, label, width):
        self.label = label.ljust(width)
        self.status = "waiting"
        self.percent = 0
        self.final = None
        self.detail = ""
        self.short = ""      # the detail in fewer columns, for narrow terminals
        self.pending = False
        self.bar = True      # False: a line of text (a shift's counters), no bar

    def text(self, columns):
        """The row fitted to `columns`: the bar shrinks first, then the stage name
        gives way to the bytes, then the text is cut; a terminal too narrow for a
        bar gets label, percent and text."""
        room = columns - 1
        if not self.bar:
            return fit("%s  %s" % (self.label, self.status), room)
        if self.final is not None or not self.detail:
            tails = [self.final if self.final is not None else self.status]
        else:
            tails = ["%s  %s" % (self.status, self.detail), "%s %s" % (self.status.rstrip(" ."), self.detail),
                     self.detail] + ([self.short] if self.short else [])
        fixed = len(self.label) + 1 + 7 + 2   # label, blank, '[' ']' and ' nnn%', two blanks
        for tail in tails:
            width = min(BAR_WIDTH, room - fixed - len(tail))
            if width >= MIN_BAR:
                return "%s %s  %s" % (self.label, bar(self.percent, width), tail)
        for tail in tails:
            text = "%s %3d%% %s" % (self.label.rstrip(), self.percent, tail)
            if len(text) <= room:
                return text
        return fit("%s %3d%% %s" % (self.label.rstrip(), self.percent, tails[-1]), room)


class Board(object):
    """One line per device; when the devices outnumber the terminal's rows, a
    summary (counts, then the failed and the active devices' lines) instead,
    redrawn whole, so that the cursor never moves above the screen."""

    def __init__(self, console, labels):
        self.console = console
        labels = [output.cut(label, 60) for label in labels]
        width = max(len(label) for label in labels)
        self.rows = [Row(label, width) for label in labels]
        self.drawn = 0          # lines on the screen now

    @property
    def live(self):
        return self.console.tty and not self.console.quiet

    def folded(self):
        return len(self.rows) > self.room()

    def room(self):
        """Lines the board may take: the terminal's rows less one for the cursor
        and one for a line above."""
        return max(2, self.console.rows() - 2)

    def summary(self, columns):
        """The folded board's lines: counts first, then the failed devices, then
        the active ones, as many as fit."""
        done = [r for r in self.rows if r.final is not None and not r.final.startswith("FAILED")]
        failed = [r for r in self.rows if r.final is not None and r.final.startswith("FAILED")]
        active = [r for r in self.rows if r.final is None and r.status != "waiting"]
        waiting = len(self.rows) - len(done) - len(failed) - len(active)
        lines = [fit("%d devices: %d done, %d FAILED, %d active, %d waiting"
                     % (len(self.rows), len(done), len(failed), len(active), waiting), columns - 1)]
        shown = failed + active
        room = self.room() - 1
        if len(shown) > room:
            lines += [r.text(columns) for r in shown[:room - 1]]
            lines.append(fit("... and %d more (%d failed, %d active in all)"
                             % (len(shown) - room + 1, len(failed), len(active)), columns - 1))
        else:
            lines += [r.text(columns) for r in shown]
        return lines

    def draw_all(self):
        columns = self.console.columns()
        lines = self.summary(columns) if self.folded() else [r.text(columns) for r in self.rows]
        up = "\x1b[%dA" % self.drawn if self.drawn else ""
        self.console._write(up + "\r\x1b[J" + "".join("%s\n" % line for line in lines))
        self.drawn = len(lines)

    def _redraw(self, index):
        if self.folded() or self.drawn != len(self.rows):
            self.draw_all()
            return
        up = len(self.rows) - index
        text = self.rows[index].text(self.console.columns())
        self.console._write("\x1b[%dA\r\x1b[2K%s\x1b[%dB\r" % (up, text, up))

    def _plain(self, row, detail=False):
        if not self.console.quiet:
            text = row.final or row.status
            if detail and row.detail:
                text = "%s  %s" % (text, row.detail)
            self.console._write("%s  %3d%%  %s\n" % (row.label, row.percent, text))
        row.pending = False

    def status(self, index, text):
        with self.console.lock:
            row = self.rows[index]
            if row.pending and not self.live:
                self._plain(row)
            row.status = output.cut(text, 120)
            row.detail = ""
            row.pending = True
            if self.live:
                self._redraw(index)

    def progress(self, index, percent):
        with self.console.lock:
            row = self.rows[index]
            row.percent = percent
            if self.live:
                self._redraw(index)
            else:
                self._plain(row)

    def detail(self, index, text, plain_line=False, short=""):
        """Bytes, speed and time left of the stage under way ("" to clear), and
        `short`, the same in fewer columns. Plain output prints it only when
        `plain_line` asks for a line now."""
        with self.console.lock:
            row = self.rows[index]
            if row.final is not None or row.detail == text:
                return
            row.detail = text
            row.short = short
            if self.live:
                self._redraw(index)
            elif plain_line and text:
                self._plain(row, detail=True)

    def finish(self, index, text, percent=None):
        with self.console.lock:
            row = self.rows[index]
            if row.pending and not self.live:
                self._plain(row)
            if percent is not None:
                row.percent = percent
            row.final = output.cut(text, 120)
            row.detail = row.short = ""
            if self.live:
                self._redraw(index)
            else:
                self._plain(row)

    def reset(self, index, text):
        """Starts a row afresh (the next device in a port) with `text` as its status."""
        with self.console.lock:
            row = self.rows[index]
            row.final = None
            row.percent = 0
            row.detail = row.short = ""
            row.status = text
            row.pending = False
            if self.live:
                self._redraw(index)
            else:
                self._plain(row)

    def text(self, index, text):
        """Makes a row a line of text without a bar (shown again on each change)."""
        with self.console.lock:
            row = self.rows[index]
            if row.status == text and not row.bar:
                return
            row.bar = False
            row.status = text
            if self.live:
                self._redraw(index)
            elif not self.console.quiet:
                self.console._write("%s  %s\n" % (row.label, text))

    def flush_pending(self):
        if not self.live:
            for row in self.rows:
                if row.pending:
                    self._plain(row)
