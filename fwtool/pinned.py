"""Pinned packages: produce and card run only the package whose SHA-256 the line
released (--expect-sha256), checked before any device or card is touched."""
import re

from . import record
from .errors import UserError

_HEX = re.compile(r"^[0-9a-fA-F]{64}$")


def check(path, expected):
    """(size, digest) of the package at `path`; refuses it when `expected` is given
    and differs. The digest is taken once here and recorded with every run."""
    if expected is not None and not _HEX.match(expected.strip()):
        raise UserError("bad --expect-sha256 %r" % expected, "give the 64 hexadecimal digits 'fwtool inspect' prints")
    try:
        size, digest = record.file_digest(path)
    except (IOError, OSError) as e:
        raise UserError("cannot read the package %s (%s)" % (path, e.strerror), "check the path")
    if expected is not None and digest != expected.strip().lower():
        raise UserError("package %s has SHA-256 %s, not the expected %s" % (path, digest, expected.strip().lower()),
                        "nothing was written; use the released package, or correct --expect-sha256")
    return size, digest
