"""One fwtool process at a time per fixture port: a lock file per port, held with
flock while the process drives it. The kernel lets the lock go when the process
ends, however it ends (a kill -9 included), so a lock is never left behind; the
file stays and says which process had it last.

Lock files live in $XDG_RUNTIME_DIR/fwtool/ports, else in a folder of this user's
under the temporary folder, made private (0700) and refused when someone else
owns it or it is a link.
"""
import errno
import fcntl
import os
import stat
import sys
import tempfile

from .errors import UserError


def lock_dir():
    base = os.environ.get("XDG_RUNTIME_DIR")
    if base and os.path.isabs(base):
        return os.path.join(base, "fwtool", "ports")
    return os.path.join(tempfile.gettempdir(), "fwtool-%d" % os.getuid(), "ports")


def _private_folder(path):
    """Makes `path` (and its parent) as this user's private folders; refuses one
    that is a link or someone else's."""
    for folder in (os.path.dirname(path), path):
        try:
            os.mkdir(folder, 0o700)
        except OSError as e:
            if e.errno != errno.EEXIST:
                raise UserError("cannot make the port lock folder %s (%s)" % (folder, e.strerror),
                                "set XDG_RUNTIME_DIR to a writable folder of yours")
        info = os.lstat(folder)
        if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.getuid():
            raise UserError("the port lock folder %s is not a folder of yours" % folder,
                            "remove it, or set XDG_RUNTIME_DIR to a folder of yours")


class PortLocks(object):
    """The locks of a run's ports, taken all at once before any device is
    touched (or none: a port held by another process is a UserError that names
    it and its holder), let go by release() or at the process's end."""

    def __init__(self, ports, folder=None):
        self.folder = folder or lock_dir()
        self.ports = list(ports)
        self._fds = []

    def acquire(self):
        _private_folder(self.folder)
        try:
            for port in self.ports:
                self._take(port)
        except BaseException:
            self.release()
            raise
        return self

    def _take(self, port):
        path = os.path.join(self.folder, "port-%s.lock" % port)
        flags = os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
        try:
            fd = os.open(path, flags, 0o600)
        except OSError as e:
            raise UserError("cannot open the lock of port %s, %s (%s)" % (port, path, e.strerror),
                            "set XDG_RUNTIME_DIR to a writable folder of yours")
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except (IOError, OSError) as e:
            holder = _read(fd)
            os.close(fd)
            if e.errno not in (errno.EAGAIN, errno.EACCES, errno.EWOULDBLOCK):
                raise UserError("cannot lock port %s (%s)" % (port, e.strerror), "try again")
            raise UserError("port %s is driven by another fwtool process (%s)" % (port, holder or "unknown"),
                            "let that process end, or give this run other ports (--ports)")
        os.ftruncate(fd, 0)
        os.write(fd, ("pid %d: %s" % (os.getpid(), " ".join(["fwtool"] + sys.argv[1:])))[:400].encode("utf-8"))
        self._fds.append(fd)

    def release(self):
        for fd in self._fds:
            try:
                os.close(fd)      # closing the descriptor lets the lock go
            except OSError:
                pass
        self._fds = []

    def __enter__(self):
        return self.acquire()

    def __exit__(self, *exc):
        self.release()
        return False


def _read(fd):
    try:
        os.lseek(fd, 0, os.SEEK_SET)
        return os.read(fd, 400).decode("utf-8", "replace").strip()
    except OSError:
        return ""
