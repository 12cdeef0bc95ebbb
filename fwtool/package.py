"""Firmware packages as fwtool reads and writes them, through Python's sqlite3.

A package is an SQLite Archive: one table sqlar(name, mode, mtime, sz, data), where
`sz` is a member's size and `data` its bytes, zlib-compressed when that is smaller
(then the stored length is below `sz`). The member "config.db" is the configuration
database; every other member is an embedded file.
"""
import os
import sqlite3
import tempfile
import zlib

from .errors import UserError

CONFIG_MEMBER = "config.db"
CONFIG_LIMIT = 1048576          # the engine's database buffer
CN_PAKET_SIZE = 10485760        # the transfer buffer every file must fit
SQLITE_MAGIC = b"SQLite format 3\x00"

# The keyword tables the engine reads, in the order a device run meets them.
KEYWORD_TABLES = ("TROVS", "HWSC", "NAND_ID", "FWSC", "MBREC", "BREC", "WFILE", "CHIPID")
FILE_TABLE = "FileTable"

FLASH_NAMES = {0: "other", 0xC000: "c000", 0xD000: "nor"}


def flash_name(value):
    if isinstance(value, int) and value in FLASH_NAMES:
        return "%s (0x%X)" % (FLASH_NAMES[value], value)
    return repr(value)


class Member(object):
    def __init__(self, name, mode, mtime, size, stored):
        self.name = name
        self.mode = mode
        self.mtime = mtime
        self.size = size
        self.stored = stored

    @property
    def compressed(self):
        return self.stored < self.size


class Package(object):
    """An opened package: its members and its configuration database."""

    def __init__(self, path):
        self.path = path
        if not os.path.exists(path):
            raise UserError("package %s not found" % path,
                            "give the path of a package (make one with 'fwtool pack SOURCE -o PACKAGE')")
        if not os.path.isfile(path):
            raise UserError("%s is not a file" % path, "give the path of a package file")
        try:
            with open(path, "rb") as f:
                head = f.read(16)
        except (IOError, OSError) as e:
            raise UserError("cannot read %s (%s)" % (path, e.strerror), "check the file's permissions")
        if head != SQLITE_MAGIC:
            raise UserError("%s is not a package" % path,
                            "give a package made by 'fwtool pack' (an SQLite Archive with a config.db member)")
        try:
            self._db = sqlite3.connect(path)
            rows = self._db.execute(
                "SELECT name, mode, mtime, sz, length(data) FROM sqlar ORDER BY name").fetchall()
        except sqlite3.DatabaseError as e:
            has_table = False
            try:
                has_table = self._db.execute("SELECT count(*) FROM sqlite_master WHERE type = 'table' "
                                             "AND name = 'sqlar'").fetchone()[0] > 0
            except sqlite3.DatabaseError:
                pass
            if has_table or "malformed" in str(e) or "corrupt" in str(e):
                raise UserError("%s is a damaged package (its archive table cannot be read: %s)" % (path, e),
                                "pack it again, or copy it again from where it came from")
            raise UserError("%s is not a package (it has no sqlar table)" % path,
                            "give a package made by 'fwtool pack'")
        if any(row[0] is None or row[3] is None or row[4] is None for row in rows):
            raise UserError("%s is a damaged package (a member without a name, size or data)" % path,
                            "pack it again, or copy it again from where it came from")
        self.members = [Member(*row) for row in rows]
        self._by_name = dict((m.name, m) for m in self.members)
        if CONFIG_MEMBER not in self._by_name:
            raise UserError("%s has no %s member" % (path, CONFIG_MEMBER),
                            "pack it again with 'fwtool pack' from a folder with config.sql or config.db")

    def close(self):
        if self._db is not None:
            self._db.close()
            self._db = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    @property
    def files(self):
        """The embedded files (every member but the configuration)."""
        return [m for m in self.members if m.name != CONFIG_MEMBER]

    def member(self, name):
        return self._by_name.get(name)

    def read(self, name, limit=CN_PAKET_SIZE):
        """A member's bytes, or None when there is no such member. A compressed member
        is inflated no further than `limit` bytes (by default the transfer buffer, the
        most the engine ever takes of a file): one that holds more is refused."""
        row = self._db.execute("SELECT sz, data FROM sqlar WHERE name = ?", (name,)).fetchone()
        if row is None:
            return None
        size, data = row[0], bytes(row[1] or b"")
        if len(data) < size:
            try:
                inflater = zlib.decompressobj()
                data = inflater.decompress(data, limit + 1)
            except zlib.error:
                raise UserError("member %s of %s is corrupt" % (name, self.path),
                                "pack the package again")
        if len(data) > limit:
            raise UserError("member %s of %s holds more than %d bytes, more than the engine takes"
                            % (name, self.path, limit),
                            "shrink the file (a configuration must fit 1 MiB, a file 10 MiB) and pack again")
        return data

    def config_bytes(self):
        return self.read(CONFIG_MEMBER)

    def config(self):
        """The configuration database, copied into memory."""
        return open_database_bytes(self.config_bytes(), "%s:%s" % (self.path, CONFIG_MEMBER))


def with_config(path, work):
    """Opens the package at `path` and its configuration database, answers
    work(package, database), and closes both."""
    with Package(path) as pkg:
        db = pkg.config()
        try:
            return work(pkg, db)
        finally:
            db.close()


def open_database_bytes(data, label):
    """An in-memory sqlite3 connection holding the database whose file image is `data`."""
    if data[:16] != SQLITE_MAGIC:
        raise UserError("%s is not an SQLite database" % label,
                        "give the configuration as SQL text (config.sql) or as a database (config.db)")
    fd, tmp = tempfile.mkstemp(prefix="fwtool_", suffix=".db")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        src = sqlite3.connect(tmp)
        try:
            mem = sqlite3.connect(":memory:")
            mem.isolation_level = None
            for statement in src.iterdump():
                mem.execute(statement)
        except sqlite3.DatabaseError as e:
            raise UserError("%s is not a readable database (%s)" % (label, e),
                            "rebuild the configuration database")
        finally:
            src.close()
        return mem
    finally:
        os.remove(tmp)


def tables(db):
    """The names of the database's tables, in the schema's order."""
    return [r[0] for r in db.execute(
        "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid")]


def quote(name):
    return '"%s"' % name.replace('"', '""')


def columns(db, table):
    return [r[1] for r in db.execute("PRAGMA table_info(%s)" % quote(table))]


def rows_by_key(db, table):
    """All rows ordered by the first column, as the engine reads keyword tables."""
    return db.execute("SELECT * FROM %s ORDER BY 1" % quote(table)).fetchall()


def find_table(db, keyword):
    """The table's real name when the keyword names one (letter case ignored), else None."""
    for name in tables(db):
        if name.lower() == keyword.lower():
            return name
    return None


# SQLite's largest string or blob when the interpreter cannot ask (SQLITE_MAX_LENGTH).
SQLITE_DEFAULT_MAX_LENGTH = 1000000000
# A member's row holds its name and three numbers besides its bytes.
_ROW_OVERHEAD = 256
_CHUNK = 1 << 20


def largest_member(name):
    """The most bytes the member `name` can have: SQLite refuses a row above its
    length limit ("string or blob too big")."""
    limit = SQLITE_DEFAULT_MAX_LENGTH
    con = sqlite3.connect(":memory:")
    try:
        if hasattr(con, "getlimit"):
            limit = con.getlimit(sqlite3.SQLITE_LIMIT_LENGTH)
    finally:
        con.close()
    size = len(name) if isinstance(name, bytes) else len(name.encode("utf-8"))   # Python 2's str is bytes
    return limit - _ROW_OVERHEAD - size


class SourceFile(object):
    """A file to embed: its member name, the path it is read from, the size it had
    when it was checked, and its modification time."""

    def __init__(self, name, path, size, mtime):
        self.name, self.path, self.size, self.mtime = name, path, size, mtime


def _read(f, size, path):
    try:
        return f.read(size)
    except (IOError, OSError) as e:
        raise UserError("cannot read %s (%s)" % (path, e), "make the file readable and pack again")


def _chunks(f, path):
    while True:
        chunk = _read(f, _CHUNK, path)
        if not chunk:
            return
        yield chunk


def _compressed(member, spool):
    """Compresses the member's file into `spool`, piece by piece; answers the
    compressed length. A file whose size changed since it was checked is refused."""
    packer = zlib.compressobj(9)
    seen = 0
    with open(member.path, "rb") as f:
        for chunk in _chunks(f, member.path):
            seen += len(chunk)
            if seen > member.size:
                break
            spool.write(packer.compress(chunk))
    if seen != member.size:
        raise UserError("%s changed while it was packed (%d bytes, then %s)"
                        % (member.path, member.size, "more" if seen > member.size else seen),
                        "pack again once nothing writes to the folder")
    spool.write(packer.flush())
    return spool.tell()


def _insert(con, name, mtime, size, stored, source, path):
    """One sqlar row whose data is `stored` bytes read from `source`: written into
    the blob piece by piece where the interpreter has incremental blob I/O, else
    read whole (the engine's members are at most a 10 MiB buffer)."""
    if not hasattr(con, "blobopen") or stored == 0:
        data = _read(source, stored, path) if stored else b""
        con.execute("INSERT INTO sqlar VALUES (?, ?, ?, ?, ?)", (name, 0o100644, int(mtime), size,
                                                                 sqlite3.Binary(data)))
        return
    rowid = con.execute("INSERT INTO sqlar VALUES (?, ?, ?, ?, zeroblob(?))",
                        (name, 0o100644, int(mtime), size, stored)).lastrowid
    with con.blobopen("sqlar", "data", rowid) as blob:
        left = stored
        while left:
            chunk = _read(source, min(_CHUNK, left), path)
            if not chunk:
                raise UserError("%s got shorter while it was packed" % name,
                                "pack again once nothing writes to the folder")
            blob.write(chunk)
            left -= len(chunk)


def _add_member(con, member, spool_dir):
    """Embeds one member, compressed when that is smaller, holding no more than a
    piece of it in memory at a time."""
    with tempfile.TemporaryFile(dir=spool_dir) as spool:
        packed = _compressed(member, spool)
        if packed < member.size:
            spool.seek(0)
            _insert(con, member.name, member.mtime, member.size, packed, spool, member.path)
            return
    with open(member.path, "rb") as f:
        _insert(con, member.name, member.mtime, member.size, member.size, f, member.path)


def write_package(path, config, members):
    """Writes a package at `path` (replacing a regular file there): `config` the
    database bytes, `members` the files to embed (SourceFile), each read in pieces.
    Members are compressed when that is smaller. The package is written to a
    temporary file beside `path` and renamed over it, so a reader never sees half
    a package; the temporary file is removed when anything fails."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".%s." % os.path.basename(path), suffix=".tmp", dir=folder)
    os.close(fd)
    try:
        con = sqlite3.connect(tmp)
        try:
            con.execute("CREATE TABLE sqlar(name TEXT PRIMARY KEY, mode INT, mtime INT, sz INT, data BLOB)")
            packed = zlib.compress(config, 9)
            stored = packed if len(packed) < len(config) else config
            con.execute("INSERT INTO sqlar VALUES (?, ?, ?, ?, ?)",
                        (CONFIG_MEMBER, 0o100644, 0, len(config), sqlite3.Binary(stored)))
            for member in members:
                _add_member(con, member, folder)
            con.commit()
        finally:
            con.close()
        os.chmod(tmp, 0o644 & ~_umask())
        os.rename(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.remove(tmp)
        raise


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask
