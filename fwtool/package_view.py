"""fwtool inspect PACKAGE [--check]: what a package holds, and the engine's view of it.

The listing comes from Python's sqlite3 (it works without a build); where module
Halvick is built, the package is also loaded through FirmwareScript.Load with our
script library, and what the engine counts is shown beside it.
"""
from . import console as console_mod
from . import engine, lint, package, record
from .compat import integer_types, native
from .errors import UserError


def _cell(value):
    if isinstance(value, integer_types) and not isinstance(value, bool) and value >= 4096:
        return "%d (0x%X)" % (value, value)
    value = native(value)
    if isinstance(value, str):
        return repr(value) if value == "" or " " in value else value
    return repr(value)


def listing(pkg, db):
    """The lines of the listing."""
    out = []
    files = pkg.files
    config = pkg.member(package.CONFIG_MEMBER)
    out.append("package %s: %d files, configuration %d bytes" % (pkg.path, len(files), config.size))
    out.append("sha256 %s (pin it with --expect-sha256 on produce and card)" % record.file_digest(pkg.path)[1])
    out.append("")
    out.append("files:")
    width = max([len(native(m.name)) for m in files] + [4])
    for m in files:
        out.append("  %-*s %10d bytes%s" % (width, native(m.name), m.size,
                                           "  (stored %d, compressed)" % m.stored if m.compressed else ""))
    if not files:
        out.append("  (none)")
    names = package.tables(db)
    keywords = [n for k in package.KEYWORD_TABLES for n in names if n.lower() == k.lower()]
    others = [n for n in names if n not in keywords]
    for name in keywords + others:
        cols = [native(c) for c in package.columns(db, name)]
        rows = package.rows_by_key(db, name)
        kind = "keyword table" if name in keywords else "table"
        out.append("")
        out.append("%s %s (%s): %d row%s" % (kind, native(name), ", ".join(cols), len(rows), "" if len(rows) == 1 else "s"))
        for i, row in enumerate(rows, 1):
            out.append("  %2d  %s" % (i, "  ".join(_cell(v) for v in row)))
    return out


def engine_view(path):
    """Lines saying what FirmwareScript.Load makes of the package, and a finding text
    when it cannot load it (None when it loads or the engine is not built)."""
    try:
        halvick = engine.load("Halvick")
        script = engine.script_library()
    except UserError:
        return ["engine view: not available (module Halvick or the script library is not built)"], None
    if not engine.has(halvick, "FirmwareScript"):
        return ["engine view: not available (this build's Halvick has no FirmwareScript yet)"], None
    fs = halvick.FirmwareScript()
    try:
        try:
            fs.Load(path, script)
        except Exception as e:
            return ["engine view: FirmwareScript.Load failed: %s" % e], "the engine cannot load it: %s" % e
        counts = []
        for keyword in package.KEYWORD_TABLES:
            try:
                counts.append("%s %d" % (keyword, fs.Count(keyword)))
            except Exception:
                counts.append("%s missing" % keyword)
        total = fs.FileSize(None, 512)
        return ["engine view (FirmwareScript.Load): loaded; rows: %s; files %d bytes in 512-byte blocks"
                % (", ".join(counts), total)], None
    finally:
        fs.Close()


class _Lines(object):
    """The listing's destination: standard output, as it is what was asked for,
    unless --json - claims standard output (then the listing goes with the other
    human output, to standard error)."""

    def __init__(self, console, to_stdout):
        self.console = console
        self.out = console_mod.machine_output() if to_stdout else None

    def line(self, text=""):
        if self.out is None:
            self.console.line(text)
        elif not self.console.quiet:
            self.out.write(text + "\n")

    def lines(self, texts):
        for t in texts:
            self.line(t)


def flash_types_of(flash_names):
    """The flash type numbers of --flash c000|nor|other names."""
    types = []
    for name in flash_names or ():
        key = name.lower().partition(":")[0]
        if key not in lint.FLASH_BY_NAME:
            raise UserError("unknown flash %r" % name, "give --flash c000, nor or other")
        types.append(lint.FLASH_BY_NAME[key])
    return types


def as_json(pkg, db, view, failure, findings):
    """The listing as one JSON object."""
    tables = {}
    for name in package.tables(db):
        tables[native(name)] = {"columns": [native(c) for c in package.columns(db, name)],
                                "rows": [[_json_cell(v) for v in row] for row in package.rows_by_key(db, name)]}
    config = pkg.member(package.CONFIG_MEMBER)
    return {"package": pkg.path, "sha256": record.file_digest(pkg.path)[1], "configuration_bytes": config.size,
            "files": [{"name": native(m.name), "size": m.size, "stored": m.stored} for m in pkg.files],
            "tables": tables, "engine_view": view, "engine_failure": failure,
            "findings": None if findings is None else [f.as_dict() for f in findings]}


def _json_cell(value):
    if isinstance(value, (bytes, bytearray)) and not isinstance(value, str):
        return {"blob_bytes": len(value)}
    return native(value)


def inspect(console, path, check=False, flash=None, json_path=None):
    """Prints the listing (and the findings); answers the exit status."""
    from .output import check_writable_file, write_json
    if json_path and json_path != "-":
        check_writable_file(json_path, "--json")
    wanted = flash_types_of(flash)
    out = _Lines(console, json_path != "-")
    findings = None
    with package.Package(path) as pkg:
        db = pkg.config()
        try:
            out.lines(listing(pkg, db))
            out.line("")
            view, failure = engine_view(path)
            out.lines(view)
            if check:
                findings = lint.check(pkg, db, wanted)
                if failure:
                    findings.insert(0, lint.Finding("package", None, failure,
                                                    "pack the package again with 'fwtool pack'"))
            if json_path:
                write_json(console, as_json(pkg, db, view, failure, findings), json_path)
            covered = lint.covered_flash_types(db)
        finally:
            db.close()
    if not check:
        return 0
    out.line("")
    out.line("flash types with MBREC and FWSC rows: %s" % (", ".join(package.flash_name(t) for t in covered)
                                                          or "none"))
    if not findings:
        out.line("check: no findings%s" % ("" if wanted else
                                           " (a device of another flash type fails: see --flash)"
                                           if len(covered) < len(lint.KNOWN_FLASH) else ""))
        return 0
    out.line("check: %d finding%s" % (len(findings), "" if len(findings) == 1 else "s"))
    for f in findings:
        out.line("  " + f.line())
    return 1
