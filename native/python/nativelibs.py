"""What the control wrappers of our native libraries share: where the build put
the libraries, and texts across the C boundary. Runs on Python 2.7 and 3.

The build folder is $FW_BUILD_DIR, else ./build beside the source tree.
"""
import os
import sys

PY3 = sys.version_info[0] >= 3

SOURCE_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def library_path(name):
    """The path of one of our native libraries (libfwhost.so, libfwdisk.so ...)."""
    build = os.environ.get("FW_BUILD_DIR") or os.path.join(SOURCE_DIR, "build")
    return os.path.join(build, "native", name)


def text(data):
    """Bytes from a library as the native str of this Python ('' for None)."""
    if data is None:
        return ""
    if PY3:
        return data.decode("utf-8", "replace")
    return data


def to_bytes(value):
    """A text as UTF-8 bytes for a library (None stays None)."""
    if value is None:
        return None
    if isinstance(value, bytes):
        return value
    return value.encode("utf-8")
