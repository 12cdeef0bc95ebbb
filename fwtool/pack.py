"""fwtool pack SOURCE -o PACKAGE: a package from a folder.

The folder holds the configuration, as SQL text in config.sql or as a database in
config.db (one of the two), and the files to embed: every other regular file below
the folder, named by its path relative to it with '/' between folders. Names that
begin with a dot (editor and version-control leftovers) are left out. FileTable is
filled from the files packed: one row per file with its length; group and note
texts of rows the configuration already had for a name are kept.
"""
import io
import os
import shutil
import sqlite3
import stat
import tempfile

from . import package
from .errors import UserError

CONFIG_SQL = "config.sql"
CONFIG_DB = "config.db"
DEFAULT_GROUP = "FW"


# The keyword tables whose first column names a file of the package.
FILE_KEYWORDS = ("TROVS", "HWSC", "NAND_ID", "FWSC", "MBREC", "BREC", "WFILE")


def source_files(source, skip=()):
    """(member name, full path) of every file to embed, sorted by name; files whose
    real path is in `skip` (the package being written) are left out."""
    skip = set(os.path.realpath(p) for p in skip)
    found = []
    for root, dirs, names in os.walk(source):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        for name in names:
            if name.startswith("."):
                continue
            full = os.path.join(root, name)
            rel = os.path.relpath(full, source).replace(os.sep, "/")
            if rel in (CONFIG_SQL, CONFIG_DB) or not os.path.isfile(full) or os.path.realpath(full) in skip:
                continue
            found.append((rel, full))
    return sorted(found)


def _config_database(source, workdir):
    """Path of a working copy of the folder's configuration database."""
    sql_path = os.path.join(source, CONFIG_SQL)
    db_path = os.path.join(source, CONFIG_DB)
    has_sql, has_db = os.path.isfile(sql_path), os.path.isfile(db_path)
    if has_sql and has_db:
        raise UserError("%s holds both %s and %s" % (source, CONFIG_SQL, CONFIG_DB),
                        "keep only one of them")
    if not has_sql and not has_db:
        raise UserError("%s holds no configuration" % source,
                        "put the keyword tables into %s (SQL text) or %s (a database)" % (CONFIG_SQL, CONFIG_DB))
    work = os.path.join(workdir, "config.db")
    if has_db:
        with open(db_path, "rb") as f:
            if f.read(16) != package.SQLITE_MAGIC:
                raise UserError("%s is not an SQLite database" % db_path,
                                "give the configuration as a database, or as SQL text in %s" % CONFIG_SQL)
        shutil.copyfile(db_path, work)
        return work
    try:
        with io.open(sql_path, "r", encoding="utf-8") as f:
            sql = f.read()
    except UnicodeDecodeError as e:
        raise UserError("%s is not UTF-8 text (%s)" % (sql_path, e), "save the SQL text as UTF-8")
    con = sqlite3.connect(work)
    try:
        run_script(con, sql, sql_path)
        con.commit()
    finally:
        con.close()
    return work


def statements(sql):
    """(first line, statement) of each complete statement of an SQL text."""
    pending, start = "", 1
    for number, line in enumerate(sql.splitlines(True), 1):
        if not pending:
            if not line.strip() or line.strip().startswith("--"):
                continue   # blank and comment lines between statements
            start = number
        pending += line
        if sqlite3.complete_statement(pending):
            yield start, pending
            pending = ""
    if pending.strip():
        yield start, pending


def run_script(con, sql, label):
    """Runs the SQL text statement by statement; a failure names its line."""
    con.isolation_level = None
    for line, statement in statements(sql):
        try:
            con.executescript(statement)
        except (sqlite3.Error, sqlite3.Warning) as e:
            raise UserError("%s does not run: line %d: %s" % (label, line, e), "correct the SQL text")


def fill_file_table(con, files):
    """Makes FileTable list exactly `files` (name -> length)."""
    table = package.find_table(con, package.FILE_TABLE)
    kept = {}
    if table is None:
        table = package.FILE_TABLE
        con.execute("CREATE TABLE FileTable(FileGroup TEXT, FileName TEXT, FileLength INTEGER, Note TEXT)")
    else:
        names = [c.lower() for c in package.columns(con, table)]
        if len(names) < 4 or "filename" not in names or "filelength" not in names:
            raise UserError("the configuration's FileTable has columns (%s)" % ", ".join(names),
                            "give it four columns: group, FileName, FileLength, note")
        for row in con.execute("SELECT * FROM %s" % package.quote(table)):
            kept.setdefault(row[1], (row[0], row[3]))
        con.execute("DELETE FROM %s" % package.quote(table))
    for name in sorted(files):
        group, note = kept.get(name, (DEFAULT_GROUP, ""))
        con.execute("INSERT INTO %s VALUES (?, ?, ?, ?)" % package.quote(table),
                    (group, name, files[name], note))


def check_output(output):
    """The path the package goes to: refuses anything but a new name in an existing
    folder or a regular file (a link to a regular file: that file)."""
    if os.path.islink(output) and not os.path.exists(output):
        raise UserError("%s is a link to nothing" % output, "remove the link, or give another -o path")
    if os.path.exists(output):
        real = os.path.realpath(output)
        if not stat.S_ISREG(os.stat(real).st_mode):
            kind = "a folder" if os.path.isdir(real) else "not a regular file"
            raise UserError("%s is %s%s" % (output, kind, " (a link to %s)" % real if real != os.path.abspath(output)
                                                       else ""),
                            "give -o the path of a package file (new, or one to replace)")
        output = real
    out_dir = os.path.dirname(os.path.abspath(output))
    if not os.path.isdir(out_dir):
        raise UserError("folder %s for the package not found" % out_dir, "create it or give another -o path")
    if not os.access(out_dir, os.W_OK | os.X_OK):
        raise UserError("cannot write into %s" % out_dir, "give a writable -o path")
    return output


def unnamed_files(db, names):
    """The files no keyword table names (the engine never sends them)."""
    named = set()
    for keyword in FILE_KEYWORDS:
        table = package.find_table(db, keyword)
        if table:
            named.update(r[0] for r in package.rows_by_key(db, table) if r)
    return sorted(n for n in names if n not in named)


def pack(source, output, force=False, warnings=None):
    """Builds the package; answers (config size, [(name, size)]). A configuration
    no device could load is refused (exit 1) unless `force`; `warnings` (a list)
    gets what the caller should be told."""
    if not os.path.isdir(source):
        raise UserError("source folder %s not found" % source,
                        "give a folder with config.sql (or config.db) and the files to pack")
    output = check_output(output)
    warnings = [] if warnings is None else warnings
    files = source_files(source, skip=[output])
    workdir = tempfile.mkdtemp(prefix="fwtool_pack_")
    try:
        db_path = _config_database(source, workdir)
        contents = []
        for name, full in files:
            with open(full, "rb") as f:
                contents.append((name, f.read(), os.path.getmtime(full)))
        con = sqlite3.connect(db_path)
        try:
            fill_file_table(con, dict((name, len(data)) for name, data, _ in contents))
            con.commit()
            con.execute("VACUUM")
            unnamed = unnamed_files(con, [name for name, _, _ in contents])
        except sqlite3.DatabaseError as e:
            raise UserError("%s cannot be used as the configuration (%s)" % (source, e),
                            "correct the configuration")
        finally:
            con.close()
        with open(db_path, "rb") as f:
            config = f.read()
        if unnamed:
            warnings.append("%d file%s no table names, so no device gets %s: %s"
                            % (len(unnamed), "" if len(unnamed) == 1 else "s",
                               "it" if len(unnamed) == 1 else "them", ", ".join(unnamed)))
        if len(config) > package.CONFIG_LIMIT:
            problem = "the configuration is %d bytes, more than the engine's 1 MiB (%d): no device can load " \
                      "the package" % (len(config), package.CONFIG_LIMIT)
            if not force:
                raise UserError(problem, "drop unused tables and rows and pack again (--force writes it anyway)",
                                status=1)
            warnings.append(problem + " (written as --force asks)")
        try:
            package.write_package(output, config, contents)
        except (IOError, OSError, sqlite3.Error) as e:
            raise UserError("cannot write %s (%s)" % (output, e), "choose a writable -o path")
        return len(config), [(name, len(data)) for name, data, _ in contents]
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
