"""fwtool inspect --check: the package checked as the engine and the card maker use it.

Each finding names the table, the row (counted from 1 in the order of the first
column, the order in which the engine reads keyword tables) and the fix.
"""
import re

from . import package
from .compat import integer_types, text_type
from .errors import UserError

SECTOR = 512
RESERVED_SECTORS = 12288        # the card volume's reserved area: sectors 1 to 12287
CARD_MBREC_SECTOR = 8
CARD_BREC_SECTOR = 9
CARD_FLASH = 0xC000             # the flash subtype of a card
DEVICE_PAYLOAD_WRAP = 0x40000000   # offsets from here wrap onto other device addresses
KNOWN_FLASH = (0, 0xC000, 0xD000)
FLASH_BY_NAME = {"other": 0, "c000": 0xC000, "nor": 0xD000}
NOR_FLASH = 0xD000
NOR_ENTRY = 128

_DECIMAL = re.compile(r"^[0-9]+$")


class Finding(object):
    def __init__(self, table, row, problem, fix, key=None, refused=False):
        self.table = table
        self.row = row
        self.key = key
        self.problem = problem
        self.fix = fix
        self.refused = refused   # the commands that check for it (refuse_*) refuse the package

    def where(self):
        if self.row is None:
            return self.table
        if self.key is None:
            return "%s row %d" % (self.table, self.row)
        return "%s row %d (%r)" % (self.table, self.row, _plain(self.key))

    def line(self):
        return "%s: %s; fix: %s" % (self.where(), self.problem, self.fix)

    def as_dict(self):
        return {"table": self.table, "row": self.row, "problem": self.problem, "fix": self.fix}


def _plain(value):
    if isinstance(value, text_type) and not isinstance(value, str):
        return value.encode("utf-8")
    return value


def _is_int(value):
    return isinstance(value, integer_types) and not isinstance(value, bool)


def _as_device_number(value):
    """The integer the device run takes from an integer or a decimal text, else None."""
    if _is_int(value):
        return value
    if isinstance(value, (str, text_type)) and _DECIMAL.match(value):
        return int(value)
    return None


def _sectors(n):
    return (n + SECTOR - 1) // SECTOR


class Checker(object):
    def __init__(self, pkg, db, flash_types=()):
        self.pkg = pkg
        self.db = db
        self.flash_types = flash_types
        self.findings = []
        self.sizes = dict((m.name, m.size) for m in pkg.files)

    def add(self, table, row, problem, fix, key=None, refused=False):
        self.findings.append(Finding(table, row, problem, fix, key, refused))

    # --- table access as the engine does it ---
    def table(self, keyword):
        name = package.find_table(self.db, keyword)
        if name is None:
            return None
        return package.rows_by_key(self.db, name)

    def width(self, keyword):
        name = package.find_table(self.db, keyword)
        return len(package.columns(self.db, name)) if name else 0

    # --- the checks ---
    def run(self):
        self.check_config()
        self.check_file_table()
        self.check_sizes()
        rows = {}
        for keyword in ("TROVS", "HWSC", "NAND_ID", "FWSC", "MBREC", "BREC", "WFILE"):
            rows[keyword] = self.check_keyword_table(keyword)
        self.check_flash_types(rows)
        self.check_wfile_device(rows["WFILE"])
        self.check_card(rows)
        return self.findings

    def check_config(self):
        size = len(self.pkg.config_bytes())
        if size > package.CONFIG_LIMIT:
            self.add(package.CONFIG_MEMBER, None,
                     "the configuration is %d bytes, more than the engine's 1 MiB (%d)" % (size, package.CONFIG_LIMIT),
                     "drop unused tables and rows, then VACUUM the database and pack again")

    def check_file_table(self):
        name = package.find_table(self.db, package.FILE_TABLE)
        fix_pack = "pack the package with 'fwtool pack', which fills FileTable from the files"
        if name is None:
            self.add(package.FILE_TABLE, None, "the table is missing; the engine cannot size the files", fix_pack)
            return
        cols = [c.lower() for c in package.columns(self.db, name)]
        if "filename" not in cols or "filelength" not in cols:
            self.add(package.FILE_TABLE, None, "the table has no FileName or FileLength column",
                     "give it the columns (group, FileName, FileLength, note) and " + fix_pack)
            return
        rows = self.db.execute("SELECT FileName, FileLength FROM %s ORDER BY rowid" % package.quote(name)).fetchall()
        seen = set()
        for i, (fname, length) in enumerate(rows, 1):
            if fname in seen:
                self.add(package.FILE_TABLE, i, "a second row for this file; the engine uses the first",
                         "delete the extra row, or " + fix_pack, key=fname)
                continue
            seen.add(fname)
            if fname not in self.sizes:
                self.add(package.FILE_TABLE, i, "lists a file that is not in the package",
                         "add the file to the source folder or delete the row, then pack again", key=fname)
            elif length != self.sizes[fname]:
                # The engine sends and writes as many bytes as FileTable gives: a
                # device or card would get a cut or overlong file, reported as written.
                self.add(package.FILE_TABLE, i, "gives %r bytes but the file holds %d" % (length, self.sizes[fname]),
                         fix_pack, key=fname, refused=True)
        for fname in sorted(self.sizes):
            if fname not in seen:
                self.add(package.FILE_TABLE, None, "file %s is in the package but has no row" % fname, fix_pack)

    def check_sizes(self):
        for fname in sorted(self.sizes):
            if self.sizes[fname] > package.CN_PAKET_SIZE:
                self.add("package", None,
                         "file %s is %d bytes, more than the %d-byte transfer buffer"
                         % (fname, self.sizes[fname], package.CN_PAKET_SIZE),
                         "shrink or split the file so that it fits 10 MiB")

    # Which columns each keyword table must have: (columns needed, column of a load
    # address or None, needed for every device run).
    LAYOUT = {
        "TROVS": (2, 1, True),
        "HWSC": (2, 1, True),
        "NAND_ID": (1, None, False),
        "FWSC": (4, 1, True),
        "MBREC": (4, None, True),
        "BREC": (1, None, True),
        "WFILE": (2, None, True),
    }

    def check_keyword_table(self, keyword):
        need, address_column, required = self.LAYOUT[keyword]
        rows = self.table(keyword)
        if rows is None:
            if required:
                self.add(keyword, None, "the table is missing; every device run fails at this stage",
                         "create table %s in the configuration (it may have no rows where the stage is optional)"
                         % keyword)
            return None
        width = self.width(keyword)
        if width < need:
            self.add(keyword, None, "the table has %d columns, the engine reads %d" % (width, need),
                     "give it at least %d columns (column 0 the file name%s)"
                     % (need, ", column 1 the address or offset, column 3 the flash type" if need >= 4 else
                        (", column 1 the address or offset" if need >= 2 else "")))
            return None
        if keyword in ("TROVS", "HWSC") and not rows:
            self.add(keyword, None, "the table has no row; every device run fails at this stage",
                     "add a row naming the program and its load address")
        if keyword in ("BREC", "WFILE") and len(rows) > 1:
            self.add(keyword, None, "%d rows; the stage runs only with exactly one and skips the file" % len(rows),
                     "keep one row")
        for i, row in enumerate(rows, 1):
            fname = row[0]
            if not isinstance(fname, (str, text_type)) or fname not in self.sizes:
                self.add(keyword, i, "names a file that is not in the package", "add %r to the source folder "
                         "and pack again, or correct column 0" % (_plain(fname),), key=fname)
            if address_column is not None:
                value = row[address_column]
                number = _as_device_number(value)
                if number is None or number > 0xFFFFFFFF:
                    self.add(keyword, i, "load address %r is neither an integer nor a decimal text" % (_plain(value),),
                             "store the address as an integer (for example 3221225472, not '0xC0000000')", key=fname)
        if keyword == "NAND_ID" and rows and rows[0][0] in self.sizes:
            size = self.sizes[rows[0][0]]
            if size < NOR_ENTRY or size % NOR_ENTRY:
                self.add(keyword, 1, "the NOR flash table is %d bytes, not a whole number of 128-byte entries" % size,
                         "give it one 128-byte descriptor per chip, the default last", key=rows[0][0])
        return rows

    def check_flash_types(self, rows):
        present = set()
        for keyword in ("MBREC", "FWSC"):
            for i, row in enumerate(rows[keyword] or (), 1):
                value = row[3]
                if not _is_int(value):
                    self.add(keyword, i, "flash type %r is not an integer, so no flash type ever matches it"
                             % (_plain(value),), "store it as an integer (0, 49152 or 53248)", key=row[0])
                elif value not in KNOWN_FLASH:
                    self.add(keyword, i, "flash type %r is none that a device reports" % value,
                             "use 0 (other), 49152 (0xC000) or 53248 (0xD000, NOR)", key=row[0])
                else:
                    present.add(value)
        for flash in sorted(present):
            for keyword in ("MBREC", "FWSC"):
                if rows[keyword] is None:
                    continue
                count = len([r for r in rows[keyword] if r[3] == flash and _is_int(r[3])])
                if count != 1:
                    self.add(keyword, None, "%d rows for flash type %s; a device of that type fails with %s"
                             % (count, package.flash_name(flash), "%s_MISMTACH_WITH_FLASH_TYPE" % keyword),
                             "keep exactly one row with column 3 = %d" % flash)
        for flash in self.flash_types:
            if flash not in present:   # rows of some but not all tables are found above
                self.add("MBREC, FWSC", None, "no row for flash type %s; a device of that type fails"
                         % package.flash_name(flash), "add one row with column 3 = %d to each" % flash)
        if NOR_FLASH in present and not rows["NAND_ID"]:
            self.add("NAND_ID", None, "no NOR flash table, but the package has rows for NOR devices",
                     "create table NAND_ID with a row naming the NOR flash table file")

    def check_wfile_device(self, rows):
        if not rows or len(rows) != 1:
            return
        value = rows[0][1]
        number = _as_device_number(value)
        if number is None:
            self.add("WFILE", 1, "offset %r is neither an integer nor a decimal text" % (_plain(value),),
                     "store the byte offset as an integer", key=rows[0][0])
        elif number >= DEVICE_PAYLOAD_WRAP:
            self.add("WFILE", 1, "offset %d wraps around on the device (from 0x40000000 the payload address "
                     "overflows onto the boot record addresses)" % number,
                     "give an offset below 1073741824", key=rows[0][0])

    def check_card(self, rows):
        mbrec = rows["MBREC"]
        card_rows = [r for r in mbrec or () if r[3] == CARD_FLASH and _is_int(r[3])]
        boot_end = CARD_BREC_SECTOR + 1   # one past the last sector of the card boot records
        if mbrec is not None and not card_rows:
            # `card` refuses such a package before it touches the card (refuse_for_card).
            self.add("MBREC", None, "no row for flash type 0xC000; the card maker fails with "
                     "MBREC_MISMTACH_WITH_FLASH_TYPE", "add one row with column 3 = 49152 for cards",
                     refused=True)
        if len(card_rows) == 1:
            n = self.check_piece("MBREC", mbrec.index(card_rows[0]) + 1, card_rows[0][0], "MBREC_INVALID")
            boot_end = max(boot_end, CARD_MBREC_SECTOR + (n or 1))
        brec = rows["BREC"]
        if brec and len(brec) == 1:
            n = self.check_piece("BREC", 1, brec[0][0], "BREC_INVALID")
            boot_end = max(boot_end, CARD_BREC_SECTOR + (n or 1))
        wfile = rows["WFILE"]
        if not wfile or len(wfile) != 1:
            return
        name, offset = wfile[0][0], wfile[0][1]
        sectors = self.check_piece("WFILE", 1, name, "BREC_INVALID")
        if not _is_int(offset):
            self.add("WFILE", 1, "offset %r is not an integer; the card maker divides it and fails" % (_plain(offset),),
                     "store the byte offset as an integer", key=name)
            return
        fix = "give an offset that puts the file inside sectors %d to %d (from byte %d, ending by byte %d)" % (
            boot_end, RESERVED_SECTORS - 1, boot_end * SECTOR, RESERVED_SECTORS * SECTOR)
        if offset < 0:
            self.add("WFILE", 1, "offset %d is negative" % offset, fix, key=name)
            return
        first = offset // SECTOR
        if offset % SECTOR:
            self.add("WFILE", 1, "offset %d is not a multiple of 512; a card holds the file from byte %d"
                     % (offset, first * SECTOR), "give a multiple of 512", key=name)
        if not sectors:
            return
        last = first + sectors   # one past the piece's last sector
        if first == 0:
            self.add("WFILE", 1, "lands on sector 0, the card's boot sector, which the card maker refuses", fix, key=name)
        elif first < boot_end and last > CARD_MBREC_SECTOR:
            self.add("WFILE", 1, "sectors %d to %d overwrite the card boot records (sectors %d to %d)"
                     % (first, last - 1, CARD_MBREC_SECTOR, boot_end - 1), fix, key=name)
        elif last > RESERVED_SECTORS:
            self.add("WFILE", 1, "sectors %d to %d reach past the reserved area (sectors 1 to 12287) into the "
                     "volume's tables, which the card maker refuses or later files overwrite" % (first, last - 1),
                     fix, key=name)

    def check_piece(self, table, row, name, code):
        """The sectors a card piece takes, or None; a finding when it is under 512 bytes."""
        size = self.sizes.get(name)
        if size is None:
            return None
        if size < SECTOR:
            self.add(table, row, "the file is %d bytes; a card piece needs at least 512 (the card maker fails "
                     "with %s)" % (size, code), "give the file at least one whole 512-byte sector", key=name)
            return None
        return _sectors(size)


def check(pkg, db, flash_types=()):
    """The findings for an opened package and its configuration database; a flash
    type in `flash_types` that no MBREC or FWSC row serves is a finding too."""
    return Checker(pkg, db, flash_types).run()


def covered_flash_types(db):
    """The flash types that have both an MBREC and an FWSC row."""
    covered = None
    for keyword in ("MBREC", "FWSC"):
        name = package.find_table(db, keyword)
        rows = package.rows_by_key(db, name) if name else []
        types = set(r[3] for r in rows if len(r) > 3 and _is_int(r[3]) and r[3] in KNOWN_FLASH)
        covered = types if covered is None else covered & types
    return sorted(covered)


def refuse_disagreeing_lengths(path):
    """Opens the package at `path` (a clear failure when it is missing or broken) and
    raises UserError when a FileTable row gives a length that its file does not have,
    before any device or card is touched. A configuration fwtool cannot read is left
    to the engine, which reports it as a device or card failure."""
    def refused(pkg, db):
        checker = Checker(pkg, db)
        checker.check_file_table()
        return checker.findings
    _refuse(path, refused)


def refuse_for_card(path):
    """As refuse_disagreeing_lengths, and also when the card maker is sure to fail
    on the package: its MBREC rows lack the card's flash type."""
    def refused(pkg, db):
        checker = Checker(pkg, db)
        checker.check_file_table()
        checker.check_card(dict((k, checker.check_keyword_table(k)) for k in ("MBREC", "BREC", "WFILE")))
        return checker.findings
    _refuse(path, refused)


def _refuse(path, findings_of):
    """Raises UserError for the first refused finding that `findings_of(pkg, db)` makes."""
    package.Package(path).close()
    try:
        found = [f for f in package.with_config(path, findings_of) if f.refused]
    except UserError:
        return
    if found:
        raise UserError("%s: %s: %s" % (path, found[0].where(), found[0].problem),
                        "%s; see every finding with 'fwtool inspect %s --check'" % (found[0].fix, path))
