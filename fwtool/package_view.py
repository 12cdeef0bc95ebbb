"""fwtool inspect PACKAGE [--check]: what a package holds, and the engine's view of it.

The listing comes from Python's sqlite3 (it works without a build); where module
Halvick is built, the package is also loaded through FirmwareScript.Load with our
script library, and what the engine counts is shown beside it.
"""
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


def inspect(console, path, check=False):
    """Prints the listing (and the findings); answers the exit status."""
    with package.Package(path) as pkg:
        db = pkg.config()
        try:
            console.lines(listing(pkg, db))
            console.line("")
            view, failure = engine_view(path)
            console.lines(view)
            if not check:
                return 0
            findings = lint.check(pkg, db)
            if failure:
                findings.insert(0, lint.Finding("package", None, failure, "pack the package again with 'fwtool pack'"))
        finally:
            db.close()
    console.line("")
    if not findings:
        console.line("check: no findings")
        return 0
    console.line("check: %d finding%s" % (len(findings), "" if len(findings) == 1 else "s"))
    for f in findings:
        console.line("  " + f.line())
    return 1
