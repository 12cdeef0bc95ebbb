"""fwtool pack SOURCE -o PACKAGE: a package from a folder.

The folder holds the configuration, as SQL text in config.sql or as a database in
config.db (one of the two), and the files to embed: every other regular file below
the folder, named by its path relative to it with '/' between folders. Names that
begin with a dot (editor and version-control leftovers) are left out. A link that
leads out of the folder is refused unless asked for (a folder one received must
not ship the packer's own files), and so is anything that is not a regular file.
FileTable is filled from the files packed: one row per file with its length;
group and note texts of rows the configuration already had for a name are kept.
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


_KINDS = ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO (named pipe)"),
          (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
          (stat.S_ISSOCK, "a socket"))


def _inside(path, root):
    return path == root or path.startswith(root.rstrip(os.sep) + os.sep)


def checked_file(full, rel, root, outside_links=False):
    """os.stat of a file the package takes from the folder `root` (a real path):
    refuses a link whose target lies outside the folder (unless `outside_links`),
    a link to nothing, and anything that is not a regular file, each by name."""
    link = os.path.islink(full)
    target = os.path.realpath(full)
    if link and not outside_links and not _inside(target, root):
        raise UserError("%s is a link to %s, outside the folder" % (rel, target),
                        "copy the file into the folder, or pack with --outside-links to embed what it "
                        "leads to")
    try:
        st = os.stat(full)
    except OSError as e:
        if link and not os.path.exists(full):
            raise UserError("%s is a link to nothing (%s)" % (rel, os.readlink(full)),
                            "remove the link, or make it lead to the file")
        raise UserError("cannot read %s (%s)" % (full, e), "make the file readable")
    if not stat.S_ISREG(st.st_mode):
        kind = next((k for test, k in _KINDS if test(st.st_mode)), "not a regular file")
        raise UserError("%s is %s, not a regular file%s" % (rel, kind, " (a link to %s)" % target if link else ""),
                        "pack embeds regular files only: remove it from the folder")
    return st


def source_files(source, skip=(), outside_links=False):
    """(member name, full path, os.stat) of every file to embed, sorted by name;
    files whose real path is in `skip` (the package being written) are left out.
    Links out of the folder and entries that are no regular file are refused
    (checked_file)."""
    skip = set(os.path.realpath(p) for p in skip)
    root = os.path.realpath(source)
    found = []
    for folder, dirs, names in os.walk(source):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        for name in names:
            if name.startswith("."):
                continue
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, source).replace(os.sep, "/")
            if rel in (CONFIG_SQL, CONFIG_DB) or os.path.realpath(full) in skip:
                continue
            found.append((rel, full, checked_file(full, rel, root, outside_links)))
    return sorted(found)


def check_member_sizes(files, force=False, warnings=None):
    """Refuses, by the sizes stat gave and before anything is read, a file that no
    package can hold (SQLite's length limit) and, unless `force`, one that no
    device can take (the engine's transfer buffer)."""
    for name, full, st in files:
        largest = package.largest_member(name)
        if st.st_size > largest:
            raise UserError("%s is %d bytes, more than SQLite stores in one package member (%d)"
                            % (name, st.st_size, largest),
                            "leave it out of the folder (no device could take it either)")
        if st.st_size > package.CN_PAKET_SIZE:
            problem = ("%s is %d bytes, more than the engine's %d-byte transfer buffer: no device can take it"
                       % (name, st.st_size, package.CN_PAKET_SIZE))
            if not force:
                raise UserError(problem, "shrink or split the file and pack again (--force writes it anyway)",
                                status=1)
            if warnings is not None:
                warnings.append(problem + " (written as --force asks)")


def _config_database(source, workdir, outside_links=False):
    """Path of a working copy of the folder's configuration database."""
    sql_path = os.path.join(source, CONFIG_SQL)
    db_path = os.path.join(source, CONFIG_DB)
    has_sql, has_db = os.path.lexists(sql_path), os.path.lexists(db_path)
    if has_sql and has_db:
        raise UserError("%s holds both %s and %s" % (source, CONFIG_SQL, CONFIG_DB),
                        "keep only one of them")
    if not has_sql and not has_db:
        raise UserError("%s holds no configuration" % source,
                        "put the keyword tables into %s (SQL text) or %s (a database)" % (CONFIG_SQL, CONFIG_DB))
    root = os.path.realpath(source)
    checked_file(sql_path if has_sql else db_path, CONFIG_SQL if has_sql else CONFIG_DB, root, outside_links)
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


def pack(source, output, force=False, warnings=None, outside_links=False):
    """Builds the package; answers (config size, [(name, size)]). A configuration
    or a file no device could load is refused (exit 1) unless `force`; links out
    of the folder are refused unless `outside_links`; `warnings` (a list) gets
    what the caller should be told. Files are read in pieces as they are written."""
    if not os.path.isdir(source):
        raise UserError("source folder %s not found" % source,
                        "give a folder with config.sql (or config.db) and the files to pack")
    output = check_output(output)
    warnings = [] if warnings is None else warnings
    files = source_files(source, skip=[output], outside_links=outside_links)
    check_member_sizes(files, force, warnings)
    members = [package.SourceFile(name, full, st.st_size, st.st_mtime) for name, full, st in files]
    workdir = tempfile.mkdtemp(prefix="fwtool_pack_")
    try:
        db_path = _config_database(source, workdir, outside_links)
        con = sqlite3.connect(db_path)
        try:
            fill_file_table(con, dict((m.name, m.size) for m in members))
            con.commit()
            con.execute("VACUUM")
            unnamed = unnamed_files(con, [m.name for m in members])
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
            package.write_package(output, config, members)
        except (IOError, OSError, sqlite3.Error) as e:
            raise UserError("cannot write %s (%s)" % (output, e), "choose a writable -o path")
        return len(config), [(m.name, m.size) for m in members]
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
