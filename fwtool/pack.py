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
import tempfile

from . import package
from .errors import UserError

CONFIG_SQL = "config.sql"
CONFIG_DB = "config.db"
DEFAULT_GROUP = "FW"


def source_files(source):
    """(member name, full path) of every file to embed, sorted by name."""
    found = []
    for root, dirs, names in os.walk(source):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        for name in names:
            if name.startswith("."):
                continue
            full = os.path.join(root, name)
            rel = os.path.relpath(full, source).replace(os.sep, "/")
            if rel in (CONFIG_SQL, CONFIG_DB) or not os.path.isfile(full):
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
    with io.open(sql_path, "r", encoding="utf-8") as f:
        sql = f.read()
    con = sqlite3.connect(work)
    try:
        con.executescript(sql)
        con.commit()
    except sqlite3.Error as e:
        raise UserError("%s does not run (%s)" % (sql_path, e), "correct the SQL text")
    finally:
        con.close()
    return work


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


def pack(source, output):
    """Builds the package; answers (config size, [(name, size)])."""
    if not os.path.isdir(source):
        raise UserError("source folder %s not found" % source,
                        "give a folder with config.sql (or config.db) and the files to pack")
    files = source_files(source)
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
        except sqlite3.DatabaseError as e:
            raise UserError("%s cannot be used as the configuration (%s)" % (source, e),
                            "correct the configuration")
        finally:
            con.close()
        with open(db_path, "rb") as f:
            config = f.read()
        out_dir = os.path.dirname(os.path.abspath(output))
        if not os.path.isdir(out_dir):
            raise UserError("folder %s for the package not found" % out_dir, "create it or give another -o path")
        try:
            package.write_package(output, config, contents)
        except (IOError, OSError, sqlite3.Error) as e:
            raise UserError("cannot write %s (%s)" % (output, e), "choose a writable -o path")
        return len(config), [(name, len(data)) for name, data, _ in contents]
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
