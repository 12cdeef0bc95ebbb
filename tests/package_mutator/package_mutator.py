"""Damaged packages made from a good one, deterministically, and what a careful
reader makes of them. Runs on Python 2.7 and 3.

    mutant = Mutator(source_bytes).mutant(seed, index)   # Mutant(label, data)
    view = PackageView(path)                             # the oracle of one package

Each mutant comes from its own random generator (seed, index), so one of a run can
be made again alone. The kinds: bit flips and truncation of the whole file, lying
archive sizes, lying headers of the archive and of its configuration database,
damaged member data, missing members, hostile member names (a NUL inside, paths,
empty, NULL), hostile keyword tables (rows doubled or gone, values of the wrong
type, names with a NUL or quotes, tables gone or too narrow) and FileTable lengths
that lie; now and then two or three of them at once.
"""
import collections
import os
import random
import sqlite3
import struct
import sys
import tempfile
import zlib

import enginetest

PY3 = sys.version_info[0] >= 3
if PY3:
    text_type = str
else:
    text_type = unicode  # noqa: F821 (Python 2)

CONFIG = "config.db"
TRANSFER_BUFFER = 10485760   # CN_PAKET_SIZE: what one read of a member can hold
SUBTYPE_C000 = 0xC000

Mutant = collections.namedtuple("Mutant", "label data")
Member = collections.namedtuple("Member", "name mode mtime sz data")


def read_members(data):
    """The archive rows of a package given as bytes, in stored order."""
    fd, path = tempfile.mkstemp(suffix=".fw")
    try:
        os.write(fd, data)
        os.close(fd)
        con = sqlite3.connect(path)
        try:
            return [Member(*row) for row in con.execute("SELECT name, mode, mtime, sz, data FROM sqlar")]
        finally:
            con.close()
    finally:
        os.remove(path)


def pack(members, page_size=None):
    """The bytes of a package holding `members` (Member rows, written as they are)."""
    def fill(con):
        if page_size:
            con.execute("PRAGMA page_size = %d" % page_size)
        con.execute("CREATE TABLE sqlar(name TEXT PRIMARY KEY, mode INT, mtime INT, sz INT, data BLOB)")
        for m in members:
            data = m.data if m.data is None else sqlite3.Binary(bytes(m.data))
            con.execute("INSERT INTO sqlar VALUES (?, ?, ?, ?, ?)", (m.name, m.mode, m.mtime, m.sz, data))
    return enginetest.database_file_bytes(fill)


def packed_member(name, plain, like):
    """A member row holding `plain`, compressed when that is smaller."""
    packed = zlib.compress(plain)
    return Member(name, like.mode, like.mtime, len(plain), packed if len(packed) < len(plain) else plain)


def plain_bytes(member):
    """A member's content as the archive format defines it, or None when the row
    cannot give it (no data, or compressed data that does not inflate to sz)."""
    if member.data is None or member.sz is None:
        return None
    data = bytes(member.data)
    if not isinstance(member.sz, int) and not (not PY3 and isinstance(member.sz, long)):  # noqa: F821
        return None
    if member.sz <= 0:
        return b""
    if len(data) == member.sz:
        return data
    try:
        plain = zlib.decompress(data)
    except zlib.error:
        return None
    return plain if len(plain) == member.sz else None


def edit_database(data, statements):
    """The bytes of database `data` after running `statements` (SQL texts)."""
    def edit(con):
        for sql in statements:
            con.execute(sql)
        con.commit()
        con.execute("VACUUM")
    return enginetest.database_file_bytes(edit, bytes(data))


def flip_bits(data, rng, count):
    data = bytearray(data)
    for _ in range(count):
        if not data:
            break
        i = rng.randrange(len(data))
        data[i] ^= 1 << rng.randrange(8)
    return bytes(data)


def put(data, offset, raw):
    data = bytearray(data)
    data[offset:offset + len(raw)] = raw
    return bytes(data)


# Lying values for the 16-bit page size, the 32-bit page count and the format
# bytes (18, 19: 1 rollback journal, 2 WAL) of an SQLite header.
PAGE_SIZES = [0, 1, 2, 256, 511, 513, 1024, 4096, 32768, 65535]
PAGE_COUNTS = [0, 1, 2, 3, 0x7FFFFFFF, 0xFFFFFFFF]

# Keyword table edits: (label, SQL statements) on the sample configuration.
KEYWORD_EDITS = [
    ("MBREC row doubled", ["INSERT INTO MBREC SELECT * FROM MBREC WHERE FlashType = 49152"]),
    ("MBREC row gone", ["DELETE FROM MBREC WHERE FlashType = 49152"]),
    ("MBREC subtype as text", ["UPDATE MBREC SET FlashType = '49152' WHERE FlashType = 49152"]),
    ("MBREC table gone", ["DROP TABLE MBREC"]),
    ("MBREC table too narrow", ["CREATE TABLE M2(File TEXT, Address INTEGER, Note TEXT)",
                                "INSERT INTO M2 SELECT File, Address, Note FROM MBREC",
                                "DROP TABLE MBREC", "ALTER TABLE M2 RENAME TO MBREC"]),
    ("MBREC names another record", ["UPDATE MBREC SET File = 'brec.bin' WHERE FlashType = 49152"]),
    ("MBREC names a short file", ["UPDATE MBREC SET File = 'nor_table.bin' WHERE FlashType = 49152"]),
    ("MBREC name NULL", ["UPDATE MBREC SET File = NULL WHERE FlashType = 49152"]),
    ("MBREC name with NUL", ["UPDATE MBREC SET File = 'mbrec_c000.bin' || char(0) || 'junk' "
                             "WHERE FlashType = 49152"]),
    ("MBREC name a number", ["UPDATE MBREC SET File = 123 WHERE FlashType = 49152"]),
    ("MBREC name with quotes", ["UPDATE MBREC SET File = 'x''; DROP TABLE BREC; --' WHERE FlashType = 49152"]),
    ("BREC row doubled", ["INSERT INTO BREC SELECT * FROM BREC"]),
    ("BREC row gone", ["DELETE FROM BREC"]),
    ("BREC table gone", ["DROP TABLE BREC"]),
    ("BREC name NULL", ["UPDATE BREC SET File = NULL"]),
    ("BREC name with NUL", ["UPDATE BREC SET File = 'brec.bin' || char(0) || 'junk'"]),
    ("BREC name with a path", ["UPDATE BREC SET File = '../brec.bin'"]),
    ("BREC names the payload", ["UPDATE BREC SET File = 'payload.bin'"]),
    ("BREC names the configuration", ["UPDATE BREC SET File = 'config.db'"]),
    ("WFILE row doubled", ["INSERT INTO WFILE SELECT * FROM WFILE"]),
    ("WFILE row gone", ["DELETE FROM WFILE"]),
    ("WFILE table gone", ["DROP TABLE WFILE"]),
    ("WFILE name NULL", ["UPDATE WFILE SET File = NULL"]),
    ("WFILE name with NUL", ["UPDATE WFILE SET File = 'payload.bin' || char(0) || 'junk'"]),
    ("WFILE offset as text", ["UPDATE WFILE SET Offset = '1048576'"]),
    ("WFILE offset not a number", ["UPDATE WFILE SET Offset = 'abc'"]),
    ("WFILE offset NULL", ["UPDATE WFILE SET Offset = NULL"]),
    ("WFILE offset negative", ["UPDATE WFILE SET Offset = -1048576"]),
    ("WFILE offset past 4 GiB", ["UPDATE WFILE SET Offset = 4294967296 + 1048576"]),
    ("WFILE offset on the boot records", ["UPDATE WFILE SET Offset = 4096"]),
    ("WFILE offset past the card", ["UPDATE WFILE SET Offset = 1073741824"]),
    ("WFILE offset unaligned", ["UPDATE WFILE SET Offset = 1048576 + 100"]),
    ("WFILE names the MBREC", ["UPDATE WFILE SET File = 'mbrec_c000.bin'"]),
    ("TROVS table gone", ["DROP TABLE TROVS"]),
    ("HWSC address not a number", ["UPDATE HWSC SET Address = 'x'"]),
    ("FWSC row doubled", ["INSERT INTO FWSC SELECT * FROM FWSC WHERE FlashType = 49152"]),
    ("FWSC name with NUL", ["UPDATE FWSC SET File = 'fw_scan_c000.bin' || char(0) || 'x' "
                            "WHERE FlashType = 49152"]),
    ("keyword tables in lower case", ["ALTER TABLE MBREC RENAME TO m_", "ALTER TABLE m_ RENAME TO mbrec",
                                      "ALTER TABLE BREC RENAME TO b_", "ALTER TABLE b_ RENAME TO brec"]),
    ("table named with a quote", ["ALTER TABLE WFILE RENAME TO \"WFILE'\""]),
    ("every table emptied", ["DELETE FROM TROVS", "DELETE FROM HWSC", "DELETE FROM FWSC", "DELETE FROM MBREC",
                             "DELETE FROM BREC", "DELETE FROM WFILE"]),
]

FILETABLE_EDITS = [
    ("FileTable length too long", "UPDATE FileTable SET FileLength = FileLength + 512 WHERE FileName = '%s'"),
    ("FileTable length too short", "UPDATE FileTable SET FileLength = FileLength - 1 WHERE FileName = '%s'"),
    ("FileTable length 0", "UPDATE FileTable SET FileLength = 0 WHERE FileName = '%s'"),
    ("FileTable length negative", "UPDATE FileTable SET FileLength = -1 WHERE FileName = '%s'"),
    ("FileTable length huge", "UPDATE FileTable SET FileLength = 4294967296 WHERE FileName = '%s'"),
    ("FileTable length as text", "UPDATE FileTable SET FileLength = 'many' WHERE FileName = '%s'"),
    ("FileTable row gone", "DELETE FROM FileTable WHERE FileName = '%s'"),
    ("FileTable row doubled", "INSERT INTO FileTable SELECT * FROM FileTable WHERE FileName = '%s'"),
]

# Hostile names for a member, made from its own name.
HOSTILE_NAMES = [lambda n: n + "\0junk", lambda n: "../" + n, lambda n: "/tmp/" + n, lambda n: "",
                 lambda n: None, lambda n: n + " ", lambda n: n.upper(), lambda n: "x" * 5000]


class Mutator(object):
    """Makes mutants of one good package (its bytes)."""

    def __init__(self, source):
        self.source = source
        self.members = read_members(source)
        self.by_name = dict((m.name, m) for m in self.members)
        self.config = plain_bytes(self.by_name[CONFIG])
        self.kinds = [
            ("bit flips", 6, self.flip_file), ("truncation", 3, self.truncate_file),
            ("lying size", 4, self.lie_size), ("archive header", 2, self.archive_header),
            ("configuration header", 5, self.config_header), ("configuration bit flips", 4, self.config_flips),
            ("member data", 3, self.member_data), ("missing member", 2, self.missing_member),
            ("hostile name", 3, self.hostile_name), ("keyword table", 6, self.keyword_table),
            ("FileTable", 3, self.file_table), ("several", 3, self.several),
        ]

    def mutant(self, seed, index):
        rng = random.Random(seed * 1000003 + index)
        label, data = self.pick(rng)(rng, self.source)
        return Mutant("%d/%d %s" % (seed, index, label), data)

    def pick(self, rng):
        total = sum(weight for _, weight, _ in self.kinds)
        n = rng.randrange(total)
        for _, weight, make in self.kinds:
            if n < weight:
                return make
            n -= weight
        raise AssertionError("weights")

    # --- the whole file ---
    def flip_file(self, rng, data):
        count = rng.choice([1, 1, 2, 4, 16])
        return "%d bit flips" % count, flip_bits(data, rng, count)

    def truncate_file(self, rng, data):
        cut = rng.choice([0, 1, 100, 512, rng.randrange(max(1, len(data))), max(0, len(data) - 1)])
        return "cut at %d" % cut, data[:cut]

    def archive_header(self, rng, data):
        if rng.random() < 0.5:
            value = rng.choice(PAGE_SIZES)
            return "archive page size %d" % value, put(data, 16, struct.pack(">H", value))
        value = rng.choice(PAGE_COUNTS)
        return "archive page count %d" % value, put(data, 28, struct.pack(">I", value))

    # --- rows of the archive ---
    def members_with(self, changes, drop=()):
        return pack([changes.get(m.name, m) for m in self.members if m.name not in drop]
                    + changes.get(None, []))

    def lie_size(self, rng, data):
        m = rng.choice(self.members)
        stored = len(bytes(m.data))
        sz = rng.choice([m.sz + 1, m.sz - 1, 0, -1, stored, 2 ** 31 - 1, 2 ** 40, rng.randrange(1, 1 << 24)])
        return "%s sz %d for %d" % (m.name, sz, m.sz), self.members_with({m.name: m._replace(sz=sz)})

    def member_data(self, rng, data):
        m = rng.choice(self.members)
        raw = bytes(m.data)
        how = rng.randrange(3)
        if how == 0:
            new, label = flip_bits(raw, rng, rng.choice([1, 3])), "flipped"
        elif how == 1:
            new, label = raw[:rng.randrange(max(1, len(raw)))], "cut"
        else:
            new, label = raw + b"\0" * rng.choice([1, 512]), "grown"
        return "%s data %s" % (m.name, label), self.members_with({m.name: m._replace(data=new)})

    def missing_member(self, rng, data):
        name = rng.choice([CONFIG, "mbrec_c000.bin", "brec.bin", "payload.bin", rng.choice(self.members).name])
        return "%s missing" % name, self.members_with({}, drop=(name,))

    def hostile_name(self, rng, data):
        m = rng.choice(self.members)
        name = rng.choice(HOSTILE_NAMES)(m.name)
        keep = rng.random() < 0.5  # the real member stays beside the hostile one
        changes = {None: [m._replace(name=name)]} if keep else {m.name: m._replace(name=name)}
        return "%s renamed %r%s" % (m.name, name if name is None or len(name) < 40 else name[:20] + "...",
                                    " (beside it)" if keep else ""), self.members_with(changes)

    # --- the configuration database ---
    def with_config(self, config):
        return self.members_with({CONFIG: packed_member(CONFIG, config, self.by_name[CONFIG])})

    def config_header(self, rng, data):
        config = self.config
        how = rng.randrange(4)
        if how == 0:
            value = rng.choice(PAGE_SIZES)
            label, config = "page size %d" % value, put(config, 16, struct.pack(">H", value))
        elif how == 1:
            value = rng.choice(PAGE_COUNTS + [len(config) // 4096 + 1, len(config) // 512])
            label, config = "page count %d" % value, put(config, 28, struct.pack(">I", value))
        elif how == 2:
            value = rng.choice([(2, 2), (1, 2), (2, 1), (3, 3), (0, 0)])
            label, config = "format bytes %d %d" % value, put(config, 18, struct.pack("BB", *value))
        else:
            # WAL with a lying page size and count: the header case that was
            # once written past the end of a buffer.
            size, count = rng.choice(PAGE_SIZES), rng.choice(PAGE_COUNTS)
            config = put(put(put(config, 18, b"\x02\x02"), 16, struct.pack(">H", size)), 28,
                         struct.pack(">I", count))
            label = "WAL, page size %d, page count %d" % (size, count)
        if rng.random() < 0.3:
            config += b"\0" * rng.choice([1, 4096, 100000])
            label += ", zero padded"
        return "configuration " + label, self.with_config(config)

    def config_flips(self, rng, data):
        count = rng.choice([1, 2, 8])
        return "configuration %d bit flips" % count, self.with_config(flip_bits(self.config, rng, count))

    def keyword_table(self, rng, data):
        label, statements = rng.choice(KEYWORD_EDITS)
        return label, self.with_config(edit_database(self.config, statements))

    def file_table(self, rng, data):
        label, sql = rng.choice(FILETABLE_EDITS)
        name = rng.choice([m.name for m in self.members if m.name != CONFIG])
        return "%s (%s)" % (label, name), self.with_config(edit_database(self.config, [sql % name]))

    def several(self, rng, data):
        # Configuration and archive changes on top of each other: the config
        # first (it rebuilds the archive), then a file-level change.
        labels = []
        label, data = self.keyword_table(rng, data) if rng.random() < 0.5 else self.file_table(rng, data)
        labels.append(label)
        for _ in range(rng.randrange(1, 3)):
            make = rng.choice([self.flip_file, self.archive_header, self.truncate_file])
            label, data = make(rng, data)
            labels.append(label)
        return " + ".join(labels), data


def counted_pages(config):
    """The configuration as the engine reads it: a header whose page count SQLite
    trusts (a valid page size, the count current) gives the database that many
    pages, those past the member's end zero pages, as the zeros of a transfer
    buffer after it give them; up to a transfer buffer's size."""
    if len(config) < 100:
        return config
    page, = struct.unpack(">H", config[16:18])
    page = 65536 if page == 1 else page
    count, = struct.unpack(">I", config[28:32])
    if page < 512 or page & (page - 1) or count == 0 or config[24:28] != config[92:96]:
        return config
    size = page * count
    return config + b"\0" * (size - len(config)) if len(config) < size <= TRANSFER_BUFFER else config


class Unreadable(Exception):
    """The oracle cannot read what a run needs: a run that needs it must refuse."""


class PackageView(object):
    """A package as a careful reader sees it: member bytes by exact name, and the
    keyword tables as the engine's queries define them."""

    def __init__(self, path):
        self.path = path
        self._config = None
        self._tables = None

    def member(self, name):
        """The member's bytes as one read into the transfer buffer gets them."""
        try:
            con = sqlite3.connect(self.path)
            try:
                rows = con.execute("SELECT name, mode, mtime, sz, data FROM sqlar WHERE name = ?",
                                   (name,)).fetchall()
            finally:
                con.close()
        except sqlite3.Error as e:
            raise Unreadable("archive: %s" % e)
        if len(rows) != 1:
            raise Unreadable("no member %r" % (name,))
        plain = plain_bytes(Member(*rows[0]))
        if plain is None:
            raise Unreadable("member %r does not inflate to its size" % (name,))
        return plain[:TRANSFER_BUFFER]

    def rows(self, keyword):
        """The rows of the keyword's table, ordered by the first column; the table
        is named without regard to letter case, as the engine's queries name it."""
        if self._tables is None:
            self._tables = {}
        if keyword not in self._tables:
            self._tables[keyword] = self._read_table(keyword)
        if isinstance(self._tables[keyword], Unreadable):
            raise self._tables[keyword]
        return self._tables[keyword]

    def _read_table(self, keyword):
        if self._config is None:
            config = counted_pages(self.member(CONFIG))
            fd, self._config = tempfile.mkstemp(suffix=".db")
            os.write(fd, config)
            os.close(fd)
        try:
            con = sqlite3.connect(self._config)
            # Texts as the engine reads them: UTF-8, a bad sequence replaced.
            con.text_factory = lambda raw: bytes(raw).decode("utf-8", "replace")
            try:
                names = [r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type = 'table'")
                         if r[0].upper() == keyword.upper()]
                if not names:
                    return Unreadable("no table %s" % keyword)
                return con.execute('SELECT * FROM "%s" ORDER BY 1' % names[0].replace('"', '""')).fetchall()
            finally:
                con.close()
        except sqlite3.Error as e:
            return Unreadable("configuration: %s" % e)

    def close(self):
        if self._config is not None:
            os.remove(self._config)
            self._config = None

    def matching(self, keyword, value, index):
        """ParamParam: rows whose column `index` equals `value` (None: too narrow)."""
        rows = self.rows(keyword)
        if rows and len(rows[0]) <= index:
            return None
        return [r for r in rows if r[index] == value]

    def file_of(self, value):
        """A column value as the file name a stage passes (the value as text)."""
        if isinstance(value, bytes) and PY3:
            raise Unreadable("a blob as a file name")
        name = value if isinstance(value, text_type) else text_type(value)
        if "\0" in name:
            raise Unreadable("a file name with a NUL")
        return name
