"""The few differences between Python 2.7 and 3 that fwtool meets."""
import os
import signal
import sqlite3
import sys
import threading

PY3 = sys.version_info[0] >= 3

if PY3:
    from urllib.parse import quote
    text_type = str
    integer_types = (int,)
else:  # pragma: no cover - Python 2
    from urllib import quote
    text_type = unicode  # noqa: F821
    integer_types = (int, long)  # noqa: F821


def native(value):
    """Bytes or text from a library or database as this Python's str."""
    if isinstance(value, bytes) and PY3:
        return value.decode("utf-8", "replace")
    if not PY3 and isinstance(value, text_type):
        return value.encode("utf-8")
    return value


def to_bytes(value):
    if isinstance(value, bytes):
        return value
    if isinstance(value, text_type):
        return value.encode("utf-8")
    return bytes(value)


def which(name):
    """The path of an executable on PATH (or in the sbin folders), or None."""
    dirs = os.environ.get("PATH", "").split(os.pathsep) + ["/usr/sbin", "/sbin"]
    for d in dirs:
        path = os.path.join(d, name)
        if d and os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def config_parser():
    """An INI file reader without interpolation ('%' is kept as it is)."""
    if PY3:
        import configparser
        return configparser.RawConfigParser()
    import ConfigParser  # noqa: N813 - Python 2's name
    return ConfigParser.RawConfigParser()


def own_session():
    """subprocess.Popen's arguments that start the child in a session of its own
    (a terminal's Ctrl-C then reaches only its parent)."""
    if PY3:
        return {"start_new_session": True}
    return {"preexec_fn": os.setsid}  # pragma: no cover - Python 2


def http_server():
    """(the threading HTTP server class, the request handler base class)."""
    if PY3:
        import http.server
        return http.server.ThreadingHTTPServer, http.server.BaseHTTPRequestHandler
    import BaseHTTPServer  # noqa: N813 - Python 2's names
    import SocketServer  # noqa: N813

    class ThreadingHTTPServer(SocketServer.ThreadingMixIn, BaseHTTPServer.HTTPServer):
        daemon_threads = True
    return ThreadingHTTPServer, BaseHTTPServer.BaseHTTPRequestHandler


def query_of(path):
    """{name: [values]} of a request path's query string."""
    if PY3:
        from urllib.parse import parse_qs, urlsplit
    else:  # pragma: no cover - Python 2
        from urlparse import parse_qs, urlsplit
    parts = urlsplit(path)
    return parts.path, parse_qs(parts.query)


def connect_uri(path, mode="ro", immutable=False):
    """An SQLite connection to `path` through a file: URI (mode=ro, immutable=1).
    Python 2's sqlite3 takes no uri argument; its SQLite reads a file: name as a URI
    when it was built to (Debian's is), which is checked first."""
    uri = "file:%s?mode=%s%s" % (quote(os.path.abspath(path)), mode, "&immutable=1" if immutable else "")
    if PY3:
        return sqlite3.connect(uri, uri=True)
    probe = sqlite3.connect(":memory:")
    try:
        takes_uri = probe.execute("SELECT sqlite_compileoption_used('USE_URI')").fetchone()[0]
    finally:
        probe.close()
    if not takes_uri:
        raise sqlite3.OperationalError("this Python's SQLite opens no file: URI")
    return sqlite3.connect(uri)


def in_main_thread():
    main = getattr(threading, "main_thread", None)
    if main is not None:
        return threading.current_thread() is main()
    return isinstance(threading.current_thread(), threading._MainThread)  # Python 2


def on_sigint(handler):
    """Installs a SIGINT handler where Python allows one (the main thread);
    answers the one before, or None when none was installed."""
    if handler is None or not in_main_thread():
        return None
    previous = signal.signal(signal.SIGINT, handler)
    return previous if previous is not None else signal.default_int_handler
