#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz harnesses into fuzz/corpus/<harness>/.

The seeds are small on purpose (512-byte database pages): a package with a
configuration database and a stored and a compressed member, configuration
databases in rollback and WAL mode, the inputs that drive the queries, card
capacities at the layout's bounds, and one normal device session. Run it again
after a change of an input format; the files it writes are committed.
"""
import os
import sqlite3
import struct
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

CONFIG_SQL = """
CREATE TABLE TROVS(File TEXT, Address INTEGER, Note TEXT);
INSERT INTO TROVS VALUES ('trov_server.bin', 65536, 'server');
CREATE TABLE HWSC(File TEXT, Address TEXT, Note TEXT);
INSERT INTO HWSC VALUES ('hw_scan.bin', '131072', 'scan');
CREATE TABLE FWSC(File TEXT, Address INTEGER, Note TEXT, FlashType INTEGER);
INSERT INTO FWSC VALUES ('fw_scan_c000.bin', 262144, 'c000', 49152), ('fw_scan_nor.bin', 262144, 'nor', 53248);
CREATE TABLE MBREC(File TEXT, Address INTEGER, Note TEXT, FlashType INTEGER);
INSERT INTO MBREC VALUES ('mbrec.bin', 0, 'mbr', 49152);
CREATE TABLE WFILE(File TEXT, Offset INTEGER, Note TEXT);
INSERT INTO WFILE VALUES ('payload.bin', 1048576, 'image');
CREATE TABLE CHIPID(ChipId INTEGER, Note TEXT);
INSERT INTO CHIPID VALUES (1513754369, 'id');
CREATE TABLE FileTable(FileGroup TEXT, FileName TEXT, FileLength INTEGER, Note TEXT);
INSERT INTO FileTable VALUES ('BOOT', 'trov_server.bin', 4096, ''), ('RECORD', 'mbrec.bin', 512, ''),
                             ('DATA', 'payload.bin', 3.5, X'00FF');
CREATE INDEX file_names ON FileTable(FileName);
"""


def database(sql, wal=False):
    fd, path = tempfile.mkstemp(suffix=".db")
    os.close(fd)
    os.remove(path)
    try:
        db = sqlite3.connect(path)
        db.execute("PRAGMA page_size=512")
        if wal:
            db.execute("PRAGMA journal_mode=WAL")
        db.executescript(sql)
        db.commit()
        if wal:
            db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        db.close()
        with open(path, "rb") as f:
            return f.read()
    finally:
        for side in ("", "-wal", "-shm", "-journal"):
            if os.path.exists(path + side):
                os.remove(path + side)


def package(members):
    """An SQLite Archive of (name, bytes, compress) members, as `sqlite3 -A` makes it."""
    rows = []
    for name, data, pack in members:
        stored = zlib.compress(data) if pack else data
        rows.append((name, 0o100644, 0, len(data), stored))
    fd, path = tempfile.mkstemp(suffix=".fw")
    os.close(fd)
    os.remove(path)
    try:
        db = sqlite3.connect(path)
        db.execute("PRAGMA page_size=512")
        db.execute("CREATE TABLE sqlar(name TEXT PRIMARY KEY, mode INT, mtime INT, sz INT, data BLOB)")
        db.executemany("INSERT INTO sqlar VALUES (?, ?, ?, ?, ?)", rows)
        db.commit()
        db.close()
        with open(path, "rb") as f:
            return f.read()
    finally:
        os.remove(path)


def write(harness, name, data):
    folder = os.path.join(CORPUS, harness)
    if not os.path.isdir(folder):
        os.makedirs(folder)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def text(s):
    b = s.encode()
    return struct.pack("<B", len(b)) + b


def ext_command(code, length, addr):
    return struct.pack("<BBBBII4x", code, 0, 0, 0, length, addr)


def device_session():
    """A normal download: profile, then server, switch, scans, records, payload, end."""
    out = struct.pack("<BIIB", 0, 0, 0, 0)  # flash 0xC000 in download mode, no fault
    def send(code, addr, data):
        # op 0 (Py_Send) with a raw command (how = 1), then the data
        return struct.pack("<BB", 0, 1) + ext_command(code, len(data), addr) + data
    def recv(code, length):
        return struct.pack("<BB", 3, 1) + ext_command(code, length, 0)
    out += struct.pack("<B", 4)  # open
    out += send(19, 0x1000, b"\x55" * 64) + send(32, 0x1000, b"")
    out += send(19, 0x2000, b"\x66" * 32) + send(33, 0x2000, b"") + recv(35, 156)
    out += send(19, 0x3000, b"\x77" * 64) + send(33, 0x3200, b"") + recv(35, 512)
    out += send(16, 0x40000000, b"\x01" * 512) + send(16, 0x46000000, b"\x02" * 100)
    out += send(16, 0xC0000000 + 4096, b"\x03" * 200) + send(16, 0xFF000000, b"\x00" * 512)
    out += struct.pack("<BBQH", 8, 2, 4096, 256)  # read the payload back
    out += struct.pack("<B", 25)  # close (op 5 with bit 0x10)
    return out


def main():
    config = database(CONFIG_SQL)
    wal_config = database(CONFIG_SQL, wal=True)
    empty = database("CREATE TABLE t(x)")

    payload = bytes(range(256)) * 8
    write("package_reader", "sample", package([("config.db", config, False), ("boot.bin", b"\x5a" * 700, False),
                                               ("payload.bin", payload, True)]))
    write("package_reader", "empty", package([]))

    write("config_copy", "rollback", config)
    write("config_copy", "wal", wal_config)
    write("config_copy", "one_table", empty)

    write("config_queries", "sample", text("fwsc") + text("mbrec.bin") + struct.pack("<q", 1024) + config)
    write("config_queries", "wal", text("FileTable") + text("x") + struct.pack("<q", -1) + wal_config)

    mib = 1024 * 1024 // 512  # sectors per MiB
    for name, capacity, first, count in (("128M", 128 * mib, 8, 2), ("64M_bound", 0x20000 + 12288, 2048, 600),
                                         ("1G_bound", 0x200000 + 12288, 12287, 2), ("32G", 32 * 1024 * mib, 0, 1)):
        write("card_layout", name, struct.pack("<qqqq", capacity, first, count, count * 512) + bytes(range(256)) * 2)

    write("simulated_device", "session", device_session())


if __name__ == "__main__":
    sys.exit(main())
