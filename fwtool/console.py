"""fwtool's own output: lines, and a live board of one line per device.

Every operation or maker object of the engine replaces sys.stdout with its own
redirect, so fwtool keeps the standard output it started with and writes there.
On a terminal the board redraws its lines in place (ANSI cursor moves); otherwise
it prints a plain progress line per step. Reports arrive on the device workers'
threads, so every write happens under one lock.
"""
import threading

BAR_WIDTH = 24


def bar(percent):
    percent = max(0, min(100, percent))
    filled = BAR_WIDTH * percent // 100
    return "[%s%s] %3d%%" % ("#" * filled, "-" * (BAR_WIDTH - filled), percent)


class Console(object):
    def __init__(self, out, tty=None):
        self.out = out
        if tty is None:
            try:
                tty = out.isatty()
            except (AttributeError, ValueError):
                tty = False
        self.tty = tty
        self.lock = threading.RLock()
        self.board = None

    def _write(self, text):
        self.out.write(text)
        self.out.flush()

    def line(self, text=""):
        """One line above the board (or just one line)."""
        with self.lock:
            if self.board is not None and self.tty and self.board.drawn:
                self._write("\x1b[%dA\r\x1b[J" % len(self.board.rows))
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
            if self.tty:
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
        self.pending = False

    def text(self):
        if self.final is not None:
            return "%s %s  %s" % (self.label, bar(self.percent), self.final)
        return "%s %s  %s" % (self.label, bar(self.percent), self.status)


class Board(object):
    def __init__(self, console, labels):
        self.console = console
        width = max(len(label) for label in labels)
        self.rows = [Row(label, width) for label in labels]
        self.drawn = False

    def draw_all(self):
        self.console._write("".join("\r\x1b[2K%s\n" % r.text() for r in self.rows))
        self.drawn = True

    def _redraw(self, index):
        up = len(self.rows) - index
        self.console._write("\x1b[%dA\r\x1b[2K%s\x1b[%dB\r" % (up, self.rows[index].text(), up))

    def _plain(self, row):
        self.console._write("%s  %3d%%  %s\n" % (row.label, row.percent, row.final or row.status))
        row.pending = False

    def status(self, index, text):
        with self.console.lock:
            row = self.rows[index]
            if row.pending and not self.console.tty:
                self._plain(row)
            row.status = text
            row.pending = True
            if self.console.tty:
                self._redraw(index)

    def progress(self, index, percent):
        with self.console.lock:
            row = self.rows[index]
            row.percent = percent
            if self.console.tty:
                self._redraw(index)
            else:
                self._plain(row)

    def finish(self, index, text, percent=None):
        with self.console.lock:
            row = self.rows[index]
            if row.pending and not self.console.tty:
                self._plain(row)
            if percent is not None:
                row.percent = percent
            row.final = text
            if self.console.tty:
                self._redraw(index)
            else:
                self._plain(row)

    def flush_pending(self):
        if not self.console.tty:
            for row in self.rows:
                if row.pending:
                    self._plain(row)
