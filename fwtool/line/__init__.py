"""The line: every station's record forwarded to one PostgreSQL server, and the
line's report computed there.

Only these modules import the PostgreSQL client (Debian's python3-psycopg), and
only on Python 3: the station side of fwtool runs on 2.7 without it, and a line
command there exits 2 saying so.

A server is named by a connection string (a postgresql:// URL or key=value
words). Its password never goes on the command line or into a record: the
string may name a password file (passfile=...), or the standard PG* environment
and ~/.pgpass give it. A password that a station file's URL does hold is masked
wherever the string is shown or logged (shown()).
"""
import os
import re
import sys

from ..errors import UserError

# Debian installs its Python packages for the system's python3; an interpreter of
# its own (pyenv's, a venv's) does not look there. The client is pure Python, so
# that folder is tried last when the client is not found otherwise.
DEBIAN_PACKAGES = "/usr/lib/python3/dist-packages"
CONNECT_TIMEOUT = 5     # seconds to reach the server before it counts as away
# Notified in each forwarding transaction that brings runs or heartbeats (a
# notification is delivered when its transaction commits): fwtool serve listens.
CHANNEL = "fwtool_line"

_URL_PASSWORD = re.compile(r"^([a-z][a-z0-9+.-]*://[^:/@?#]*:)([^@/?#]*)(@)", re.I)
_WORD_PASSWORD = re.compile(r"(\bpassword\s*=\s*)('(?:[^'\\]|\\.)*'|\S*)", re.I)
_QUERY_PASSWORD = re.compile(r"([?&]password=)([^&#]*)", re.I)
MASK = "***"


def require_python3(what):
    if sys.version_info[0] < 3:
        raise UserError("%s needs Python 3 (the PostgreSQL client, python3-psycopg, is there only)" % what,
                        "run fwtool with python3")


def client():
    """The psycopg module (import it only through here)."""
    require_python3("the line")
    try:
        import psycopg
    except ImportError:
        if os.path.isdir(DEBIAN_PACKAGES) and DEBIAN_PACKAGES not in sys.path:
            sys.path.append(DEBIAN_PACKAGES)
        try:
            import psycopg
        except ImportError:
            raise UserError("the PostgreSQL client for Python is not installed",
                            "install Debian's python3-psycopg (tools/bootstrap.sh does)")
    return psycopg


def _patterns(url):
    """The places a password can be in this form of connection string."""
    if "://" in url:
        return (_URL_PASSWORD, _QUERY_PASSWORD)
    return (_WORD_PASSWORD,)


def has_password(url):
    """Whether the connection string itself holds a password."""
    return any(p.search(url) for p in _patterns(url))


def shown(url):
    """The connection string as it may be printed or logged: a password in it masked."""
    if "://" in url:
        text = _URL_PASSWORD.sub(lambda m: m.group(1) + MASK + m.group(3), url)
        return _QUERY_PASSWORD.sub(lambda m: m.group(1) + MASK, text)
    return _WORD_PASSWORD.sub(lambda m: m.group(1) + MASK, url)


def secrets_of(url):
    """The password texts a connection string holds (to take out of error texts)."""
    found = []
    for pattern in _patterns(url):
        for m in pattern.finditer(url):
            value = m.group(2)
            if value.startswith("'") and value.endswith("'") and len(value) > 1:
                value = value[1:-1]
            if value:
                found.append(value)
    return found


def clean(text, url):
    """An error text with every password of `url` in it masked."""
    text = text.replace(url, shown(url))
    for secret in secrets_of(url):
        text = text.replace(secret, MASK)
    return text.strip()


def refuse_password_on_command_line(args):
    """A --line or URL given on the command line is seen by every user (the process
    list, the shell's history): refuse one that holds a password."""
    url = getattr(args, "line", None)
    sources = getattr(args, "sources", None) or {}
    where = sources.get("line", (None, "command line"))[1]
    if url and where == "command line" and has_password(url):
        raise UserError("the --line connection string holds a password, which every user of this machine can "
                        "read in the process list",
                        "leave it out and put it in ~/.pgpass, a file named by passfile=FILE, PGPASSFILE, or "
                        "the station file (line = ...)")
    given = getattr(args, "url", None)     # fwtool line init URL: always the command line's
    if given and has_password(given):
        raise UserError("the connection string holds a password, which every user of this machine can read "
                        "in the process list", "leave it out and put it in ~/.pgpass or a file named by "
                                               "passfile=FILE")


def connect(url, timeout=CONNECT_TIMEOUT):
    """A connection to the line server (autocommit off). Raises LineAway when the
    server cannot be reached or refuses the login, with the reason masked."""
    psycopg = client()
    try:
        return psycopg.connect(url, connect_timeout=timeout, application_name="fwtool")
    except psycopg.Error as e:
        raise LineAway(clean(str(e), url) or type(e).__name__)
    except Exception as e:   # a malformed string is refused by the parser before any connection
        raise LineAway(clean(str(e), url) or type(e).__name__)


class LineAway(Exception):
    """The line server is not there (or would not let us in): try again later."""

    def first_line(self):
        """What a board or status line shows of it."""
        return str(self).splitlines()[0] if str(self) else "unreachable"
