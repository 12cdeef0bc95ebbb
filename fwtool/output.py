"""Where fwtool's results land: output files, written whole or not at all, and the
texts a device, a card or a package can fill, made harmless for the terminal, a
table or a spreadsheet.

Files: every output path is checked before any device or card is touched
(check_writable_file); a result file is then written to a temporary name beside
it and renamed over it (replace_file), so that a full disk or a failing medium
leaves the file as it was, never empty or cut short.

Texts: a failure text, a device identifier or a package name comes from outside
fwtool. shown() escapes its control characters, so that an ESC sequence cannot
clear the screen or retitle the window and a line end cannot split a table row;
cut() shortens a long one for a table and says how long it was; csv_row() keeps
a spreadsheet from running a cell as a formula. JSON keeps every text whole.
"""
import json
import os
import re
import stat
import sys
import tempfile

from .compat import PY3, text_type
from .errors import UserError

# --- texts ---

# C0 controls, DEL and the C1 controls (in text only: on Python 2 a byte string
# holds UTF-8, whose bytes from 0x80 are no controls).
_CONTROL_TEXT = re.compile(u"[\x00-\x1f\x7f-\x9f]")
_CONTROL_BYTES = re.compile(b"[\x00-\x1f\x7f]")
_NAMED = {"\n": "\\n", "\r": "\\r", "\t": "\\t", "\x1b": "\\e"}
# A spreadsheet takes a cell that begins with one of these as a formula.
_FORMULA_START = ("=", "+", "-", "@", "\t", "\r")
# Texts in tables are cut to this many characters.
TABLE_TEXT = 200


def _escape(match):
    char = match.group(0)
    if not isinstance(char, str):     # Python 2 unicode
        char = char.encode("latin-1")
    return _NAMED.get(char) or "\\x%02x" % ord(char)


def shown(text):
    """`text` with every control character written as an escape (\\n, \\e, \\x07 ...),
    fit to print on one line of a terminal; None as ""."""
    if text is None:
        return ""
    if not isinstance(text, (str, text_type, bytes)):
        text = str(text)
    if isinstance(text, bytes) and not PY3:
        return _CONTROL_BYTES.sub(_escape, text)
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    return _CONTROL_TEXT.sub(_escape, text)


def cut(text, limit=TABLE_TEXT):
    """shown(text), cut to `limit` characters for a table, with the full length
    stated when it was cut."""
    text = shown(text)
    if len(text) <= limit:
        return text
    return "%s... (%d characters)" % (text[:limit], len(text))


_TEXTS = (str, text_type)


def csv_row(values):
    """The CSV cells of `values`: a text that a spreadsheet would run as a formula
    gets a leading apostrophe; numbers stay as they are, None is ''. (One list
    comprehension: the report writes millions of rows.)"""
    return ["" if v is None else "'" + v if isinstance(v, _TEXTS) and v.startswith(_FORMULA_START) else v
            for v in values]


# --- files ---

def _probe(folder, path, fix):
    """Makes and removes a file in `folder`: the one sure test that it takes files
    (permission bits say nothing to root, nor of read-only or special file systems)."""
    try:
        fd, probe = tempfile.mkstemp(prefix=".fwtool_probe_", dir=folder)
        os.close(fd)
        os.remove(probe)
    except (IOError, OSError) as e:
        raise UserError("cannot write %s (%s)" % (path, e.strerror or e), fix)


def _existing_parent(path):
    parent = os.path.dirname(os.path.abspath(path))
    while not os.path.exists(parent):
        parent = os.path.dirname(parent)
    return parent


def check_writable_file(path, option):
    """A file `option` will write: an existing regular writable file, or a new
    name in a writable folder."""
    if os.path.isdir(path):
        raise UserError("%s is a folder" % path, "give %s a file path" % option)
    if os.path.exists(path):
        if not os.access(path, os.W_OK):
            raise UserError("cannot write %s (permission denied)" % path, "give %s a writable path" % option)
        if _is_regular(path):
            _probe(os.path.dirname(os.path.realpath(path)), path, "give %s a writable path" % option)
        return
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise UserError("cannot write %s (folder %s not found)" % (path, folder), "give %s a writable path" % option)
    _probe(folder, path, "give %s a writable path" % option)


def check_writable_folder(path, option):
    """A folder `option` will write files into: an existing writable one, or one
    that can be made."""
    fix = "give %s a writable folder" % option
    if os.path.exists(path):
        if not os.path.isdir(path):
            raise UserError("%s is not a folder" % path, "give %s a folder (it is made when missing)" % option)
        _probe(path, path, fix)
        return
    parent = _existing_parent(path)
    if not os.path.isdir(parent):
        raise UserError("cannot create %s (%s is not a folder)" % (path, parent), fix)
    _probe(parent, path, fix)


def _is_regular(path):
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def replace_file(path, data):
    """Writes the bytes `data` to `path` whole or not at all: into a temporary file
    beside it, synced, then renamed over it. What was at `path` stays as it was
    when anything fails, and the temporary file goes. A link to a regular file
    writes that file; a path that is no regular file (a device such as /dev/null,
    a FIFO) is written as it is, since it cannot be replaced. Raises IOError or
    OSError."""
    if os.path.exists(path) and not _is_regular(path):
        with open(path, "wb") as f:
            f.write(data)
        return
    target = os.path.realpath(path)
    try:
        mode = stat.S_IMODE(os.stat(target).st_mode)
    except OSError:
        mode = 0o666 & ~_umask()
    fd, tmp = tempfile.mkstemp(prefix=".%s." % os.path.basename(target), suffix=".tmp",
                               dir=os.path.dirname(target))
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, mode)
        os.rename(tmp, target)
    except BaseException:
        try:
            os.remove(tmp)
        except OSError:
            pass
        raise


class ResultsNotSaved(UserError):
    """The devices (or the card) ran, and what they gave could not be saved."""

    def __init__(self, what, path, error, option):
        UserError.__init__(self, "%s; results not saved: cannot write %s (%s)"
                           % (what, path, getattr(error, "strerror", None) or error),
                           "the table above has them; give %s a path on a medium with room" % option, status=1)


_machine = [sys.__stdout__]


def set_machine_output(stream):
    """Where machine output (--json -, listings) goes: the standard output fwtool
    started with, whatever the engine later puts into sys.stdout."""
    _machine[0] = stream


def machine_output():
    return _machine[0]


def json_text(data):
    return json.dumps(data, indent=2, sort_keys=True) + "\n"


def write_json(console, data, path, option="--json", ran=None):
    """The JSON of `data` to `path`, or to standard output for '-' (then it is the
    only thing there). `ran` says what already happened (\"devices ran\") when the
    file holds results: its failure is then ResultsNotSaved (exit 1), else a
    UserError (exit 2)."""
    text = json_text(data)
    if path == "-":
        out = machine_output()
        out.write(text)
        out.flush()
        return
    try:
        replace_file(path, text if isinstance(text, bytes) else text.encode("utf-8"))
    except (IOError, OSError) as e:
        if ran:
            raise ResultsNotSaved(ran, path, e, option)
        raise UserError("cannot write %s (%s)" % (path, e.strerror or e), "give %s a writable path" % option)
