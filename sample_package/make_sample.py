"""Builds the sample firmware package from config.sql with stock tools.

1. `sqlite3 config.db < config.sql` makes the configuration database.
2. Every file that FileTable lists is made at exactly the length listed there:
   the NOR flash table from its chip descriptors below, every other file as a
   labelled block of deterministic pseudo-random bytes (the same on every build).
3. `sqlite3 PACKAGE -A -c -C WORK config.db FILE...` packs them into an SQLite Archive.

Fails (exit 1) when a keyword table names a file that FileTable does not list.
Usage: make_sample.py --sql config.sql --sqlite3 /usr/bin/sqlite3 --work DIR --package OUT
"""
import argparse
import os
import sqlite3
import struct
import subprocess
import sys
import zlib

CONFIG_MEMBER = "config.db"
KEYWORD_TABLES = ("TROVS", "HWSC", "NAND_ID", "FWSC", "MBREC", "BREC", "WFILE")

# The NOR flash table: one 128-byte descriptor per chip, tried in this order. Chip
# identifier bytes are least significant first; 0xFF matches any byte. The last
# entry matches every chip and is the default.
NOR_CHIPS = [
    # name,         chip id bytes,            capacity,  erase unit
    ("NOR-8M-A",    (0x01, 0x02, 0x00, 0x00), 8 << 20,  4096),
    ("NOR-16M-B",   (0x11, 0x22, 0x18, 0x00), 16 << 20, 4096),
    ("NOR-4M-ANY",  (0x17, 0x40, 0xFF, 0xFF), 4 << 20,  65536),
    ("NOR-DEFAULT", (0xFF, 0xFF, 0xFF, 0xFF), 2 << 20,  4096),
]


def nor_entry(name, chipid, capacity, erase_unit):
    """One descriptor: chipid[4], capacity u32, erase_unit[20] (first word: bytes
    per erase), dma_write, write_cmd, erase_cmd, erase_mode, reserved[80], name[16]."""
    entry = struct.pack("<4BI", *(chipid + (capacity,)))
    entry += struct.pack("<I16x", erase_unit)
    entry += struct.pack("<4B", 1, 0x02, 0x20, 1)
    entry += b"\0" * 80
    entry += name.encode("ascii").ljust(16, b"\0")
    assert len(entry) == 128
    return entry


def nor_table():
    return b"".join(nor_entry(*chip) for chip in NOR_CHIPS)


def labelled_block(name, length):
    """A 16-byte label, then xorshift32 bytes seeded by the name: deterministic and
    incompressible, so such members are stored as they are."""
    label = ("SAMPLE " + name).encode("ascii")[:16].ljust(16, b"\0")
    state = zlib.crc32(name.encode("ascii")) & 0xFFFFFFFF or 1
    out = bytearray(label)
    while len(out) < length:
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        out += struct.pack("<I", state)
    return bytes(out[:length])


def file_content(name, length):
    if name == "nor_table.bin":
        table = nor_table()
        if len(table) != length:
            sys.exit("make_sample: FileTable gives nor_table.bin %d bytes, the table has %d" % (length, len(table)))
        return table
    return labelled_block(name, length)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sql", required=True)
    ap.add_argument("--sqlite3", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--package", required=True)
    args = ap.parse_args()

    if not os.path.isdir(args.work):
        os.makedirs(args.work)
    config = os.path.join(args.work, CONFIG_MEMBER)
    if os.path.exists(config):
        os.remove(config)
    with open(args.sql, "rb") as sql:
        subprocess.check_call([args.sqlite3, "-bail", config], stdin=sql)

    con = sqlite3.connect(config)
    files = con.execute("SELECT FileName, FileLength FROM FileTable").fetchall()
    listed = set(name for name, _ in files)
    for table in KEYWORD_TABLES:
        for row in con.execute('SELECT * FROM "%s"' % table):
            name = row[0]
            if name not in listed:
                sys.exit("make_sample: table %s names %s, which FileTable does not list" % (table, name))
    con.close()

    for name, length in files:
        with open(os.path.join(args.work, name), "wb") as f:
            f.write(file_content(name, length))

    if os.path.exists(args.package):
        os.remove(args.package)
    subprocess.check_call([args.sqlite3, args.package, "-A", "-c", "-C", args.work, CONFIG_MEMBER] +
                          [name for name, _ in files])
    listing = subprocess.check_output([args.sqlite3, args.package, "-At"]).decode("ascii").split()
    missing = sorted(set([CONFIG_MEMBER] + list(listed)) - set(listing))
    if missing:
        sys.exit("make_sample: the package lacks %s" % ", ".join(missing))


if __name__ == "__main__":
    main()
