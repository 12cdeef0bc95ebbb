"""What a card made from a package must hold, worked out independently of the card
maker, so that the card read back can be compared with it.

The card is an empty FAT32 volume from sector 0 whose reserved area (sectors 1 to
12287) carries the card boot records at sectors 8 and 9 and the payload file at the
sector its WFILE row gives.
"""
import struct

from . import package

SECTOR = 512
RESERVED = 12288
ROOT_SECTORS = 16
MBREC_SECTOR = 8
BREC_SECTOR = 9
CARD_FLASH = 0xC000
MBREC_SEED = 0x1234
MIN_VOLUME = 131072      # sectors after the reserve: 64 MiB
MAX_VOLUME = 67108864    # 32 GiB


class Geometry(object):
    """The volume laid on a card of `capacity` sectors (None fields when refused)."""

    def __init__(self, capacity):
        self.capacity = capacity
        self.total = capacity - RESERVED
        d = self.total
        if d < MIN_VOLUME or d >= MAX_VOLUME:
            self.cluster = None
            return
        self.cluster = 2 if d < 262144 else 4 if d < 2097152 else 8
        s = self.cluster
        self.fat_size = -(-(d - 64 + 2 * s) // (128 * s + 2))
        self.fat1 = RESERVED
        self.fat2 = RESERVED + self.fat_size
        self.root = RESERVED + 2 * self.fat_size
        self.clusters = (d - self.root) // s

    @property
    def valid(self):
        return self.cluster is not None

    def boot_sector(self):
        """The 512 bytes of sector 0."""
        b = bytearray(SECTOR)
        b[0:4] = struct.pack("<I", 0x009058EB)
        b[12] = 2                 # bytes per sector / 256 (byte 11 stays 0)
        b[13] = self.cluster
        b[14:16] = struct.pack("<H", RESERVED)
        b[16] = 2                 # tables
        b[21] = 0xF8              # media descriptor
        b[32:40] = struct.pack("<II", self.total, self.fat_size)
        b[44:48] = struct.pack("<I", 2)   # root directory cluster
        b[66] = 0x29              # extended boot signature
        b[82:90] = b"FAT32   "
        b[446:448] = b"\xff\xff"
        b[510:512] = b"\x55\xaa"
        return bytes(b)

    def table_sector(self):
        """The first sector of each allocation table."""
        return struct.pack("<III", 0x0FFFFFF8, 0xFFFFFFFF, 0x0FFFFFFF) + b"\0" * (SECTOR - 12)


def mbrec_checksum(data):
    """The 16-bit stamp of bytes 0 and 1: the words at bytes 2 to 511, plus 0x1234."""
    words = struct.unpack("<255H", bytes(data[2:SECTOR]))
    return (sum(words) + MBREC_SEED) & 0xFFFF


def padded(data):
    """The bytes as whole sectors, the last completed by zeros."""
    return bytes(data) + b"\0" * (-len(data) % SECTOR)


class Piece(object):
    def __init__(self, name, member, first, data):
        self.name = name          # MBREC, BREC or WFILE
        self.member = member      # the package file
        self.first = first
        self.data = data          # as on the card: stamped, whole sectors

    @property
    def sectors(self):
        return len(self.data) // SECTOR


def pieces(pkg, db):
    """The pieces the card maker puts into the reserved area, in the order written
    (a later one overwrites an earlier one where they overlap)."""
    out = []
    mbrec = package.find_table(db, "MBREC")
    if mbrec:
        rows = [r for r in package.rows_by_key(db, mbrec) if len(r) > 3 and r[3] == CARD_FLASH]
        if len(rows) == 1:
            data = pkg.read(rows[0][0])
            if data is not None and len(data) >= SECTOR:
                data = bytearray(padded(data))
                data[0:2] = struct.pack("<H", mbrec_checksum(data))
                out.append(Piece("MBREC", rows[0][0], MBREC_SECTOR, bytes(data)))
    for keyword, first in (("BREC", BREC_SECTOR), ("WFILE", None)):
        name = package.find_table(db, keyword)
        rows = package.rows_by_key(db, name) if name else []
        if len(rows) != 1:
            continue
        data = pkg.read(rows[0][0])
        if data is None or len(data) < SECTOR:
            continue
        at = first if first is not None else rows[0][1] // SECTOR
        out.append(Piece(keyword, rows[0][0], at, padded(data)))
    return out


def expected_sectors(pieces_):
    """Sector number -> the 512 bytes the reserved area must hold there."""
    want = {}
    for p in pieces_:
        for i in range(p.sectors):
            want[p.first + i] = p.data[i * SECTOR:(i + 1) * SECTOR]
    return want
