"""A PostgreSQL server of the tests' own: initdb into a temporary folder, listening
only on a Unix socket in that folder, run as an unprivileged user (PostgreSQL
refuses root; as root the tests run it as `nobody`), stopped and removed at the
end. Tests skip, saying why, where the server's programs are not installed."""
import glob
import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

SUPERUSER = "fwtool"


def binaries():
    """The newest installed PostgreSQL's bin folder, or None."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                   key=lambda p: [int(x) for x in p.split("/")[4].split(".") if x.isdigit()])
    return os.path.dirname(found[-1]) if found else None


def skip_reason():
    if binaries() is None:
        return "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb): tools/bootstrap.sh installs it"
    try:
        import fwtool.line
        fwtool.line.client()
    except Exception as e:
        return "no PostgreSQL client for this Python (%s)" % e
    return None


class Server(object):
    def __init__(self):
        self.bin = binaries()
        self.folder = tempfile.mkdtemp(prefix="fwpg-")
        self.data = os.path.join(self.folder, "data")
        self.log = os.path.join(self.folder, "server.log")
        self.user = None
        if os.getuid() == 0:
            self.user = "nobody"
            entry = pwd.getpwnam(self.user)
            os.chown(self.folder, entry.pw_uid, entry.pw_gid)
        os.chmod(self.folder, 0o700)
        self._run("initdb", "-D", self.data, "-U", SUPERUSER, "-A", "trust", "--no-sync", "-E", "UTF8",
                  "--locale", "C")
        with open(os.path.join(self.data, "postgresql.conf"), "a") as conf:
            conf.write("listen_addresses = ''\nunix_socket_directories = '%s'\nfsync = off\n"
                       "synchronous_commit = off\nfull_page_writes = off\nmax_connections = 200\n"
                       "shared_buffers = 256MB\nwork_mem = 64MB\n" % self.folder)
        self.running = False
        self.start()

    def _run(self, program, *args):
        command = [os.path.join(self.bin, program)] + list(args)
        if self.user:
            command = ["runuser", "-u", self.user, "--"] + command
        with open(os.devnull, "rb") as null:
            p = subprocess.Popen(command, stdin=null, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 cwd=self.folder)
            out = p.communicate()[0]
        if p.returncode != 0:
            raise RuntimeError("%s failed: %s" % (program, out.decode("utf-8", "replace")))
        return out

    def start(self):
        self._run("pg_ctl", "-D", self.data, "-l", self.log, "-w", "-t", "60", "start")
        self.running = True

    def stop(self, mode="fast"):
        self._run("pg_ctl", "-D", self.data, "-m", mode, "-w", "stop")
        self.running = False

    def url(self, database="postgres", user=SUPERUSER):
        return "host=%s port=5432 dbname=%s user=%s" % (self.folder, database, user)

    def connect(self, database="postgres"):
        import fwtool.line
        return fwtool.line.client().connect(self.url(database), autocommit=True)

    def new_database(self, name):
        with self.connect() as conn:
            conn.execute("DROP DATABASE IF EXISTS %s" % name)
            conn.execute("CREATE DATABASE %s" % name)
        return self.url(name)

    def close(self):
        try:
            if self.running:
                self.stop("immediate")
        finally:
            shutil.rmtree(self.folder, True)


class ServerTest(unittest.TestCase):
    """Starts one server for the test class."""
    server = None

    @classmethod
    def setUpClass(cls):
        reason = skip_reason()
        if reason:
            raise unittest.SkipTest(reason)
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        if cls.server is not None:
            cls.server.close()
            cls.server = None
