"""Shared helpers of the integration tests: servers on loopback, the service binary, HTTP, SQL.

The shared MariaDB comes from scripts/test (DR_MYSQL_* in the environment); every test module
makes its own database in it, and starts its own nats-server and stand-in account service, so
modules can run in parallel without seeing each other.
"""

import json
import os
import random
import shutil
import signal
import socket
import string
import subprocess
import tempfile
import time
from pathlib import Path

SRC = Path(os.environ.get("DR_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD = Path(os.environ.get("DR_BUILD_DIR", SRC / "build"))
SERVICE = BUILD / "device-registry"
ACCOUNT_SERVICE = BUILD / "dev-account-service"


def free_port():
    for _ in range(500):
        port = random.randint(20000, 60000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port")


def wait_port(port, timeout=10.0, proc=None):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.02)
    return False


class Proc:
    """A child process whose stdout and stderr go to files in its own directory."""

    def __init__(self, argv, cwd, env=None, name="proc"):
        self.cwd = Path(cwd)
        self.cwd.mkdir(parents=True, exist_ok=True)
        self.out_path = self.cwd / f"{name}.stdout"
        self.err_path = self.cwd / f"{name}.stderr"
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        self.p = subprocess.Popen(argv, cwd=str(cwd), env=full_env, stdin=subprocess.DEVNULL,
                                  stdout=open(self.out_path, "wb"), stderr=open(self.err_path, "wb"))
        self.pid = self.p.pid

    def poll(self):
        return self.p.poll()

    def wait(self, timeout=10.0):
        return self.p.wait(timeout=timeout)

    def stdout(self):
        return self.out_path.read_bytes()

    def stderr(self):
        return self.err_path.read_bytes()

    def stdout_text(self):
        return self.stdout().decode("utf-8", "replace")

    def stderr_text(self):
        return self.stderr().decode("utf-8", "replace")

    def wait_output(self, needle, timeout=10.0, stream="stdout"):
        """Waits until needle (bytes or str) appears in the output; returns whether it did."""
        if isinstance(needle, str):
            needle = needle.encode()
        deadline = time.time() + timeout
        while time.time() < deadline:
            data = self.stdout() if stream == "stdout" else self.stderr()
            if needle in data:
                return True
            time.sleep(0.02)
        return False

    def send_signal(self, sig):
        if self.p.poll() is None:
            os.kill(self.pid, sig)

    def stop(self, sig=signal.SIGTERM):
        if self.p.poll() is None:
            os.kill(self.pid, sig)
            try:
                self.p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.p.wait()


class TempDir:
    def __init__(self, prefix="dr-it-"):
        self.path = Path(tempfile.mkdtemp(prefix=prefix))

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


# --- NATS -------------------------------------------------------------------------------------

def start_nats(workdir, port=None, extra=()):
    """Starts a nats-server on loopback; the returned Proc has .port and .url."""
    port = port or free_port()
    proc = Proc(["nats-server", "-a", "127.0.0.1", "-p", str(port), *extra], workdir,
                name=f"nats-{port}")
    if not wait_port(port, 10, proc):
        raise RuntimeError("nats-server did not start: " + proc.stderr_text())
    proc.port = port
    proc.url = f"nats://127.0.0.1:{port}"
    return proc


def start_account_service(workdir, nats_url, tokens, extra=()):
    """Starts the stand-in account service. tokens: {token: (pid, uuid)}.

    It prints "ready" once subscribed, then one JSON line per user-action log received."""
    argv = [str(ACCOUNT_SERVICE), "--url", nats_url]
    for token, (pid, uuid) in tokens.items():
        argv += ["--token", f"{token}={pid}:{uuid}"]
    argv += list(extra)
    proc = Proc(argv, workdir, name=f"account-{random.randint(0, 1 << 30)}")
    if not proc.wait_output("ready", 10):
        raise RuntimeError("dev-account-service did not start: " + proc.stderr_text())
    return proc


def user_logs(account_proc):
    """The user-action logs the stand-in account service printed, as dicts."""
    logs = []
    for line in account_proc.stdout_text().splitlines():
        line = line.strip()
        if line.startswith("{"):
            logs.append(json.loads(line))
    return logs


# --- MariaDB ----------------------------------------------------------------------------------

class Database:
    """Where a MariaDB server is and how to log in to it."""

    def __init__(self, host, port, user, password, database="", socket_path=None):
        self.host, self.port, self.user, self.password = host, int(port), user, password
        self.database = database
        self.socket_path = socket_path

    def with_database(self, name):
        return Database(self.host, self.port, self.user, self.password, name, self.socket_path)

    def sql(self, statement, database=None):
        """Runs SQL with the mariadb client; returns the rows as lists of texts (NULL as None)."""
        db = self.database if database is None else database
        argv = ["mariadb", "--no-defaults", "-h", self.host, "-P", str(self.port), "-u", self.user,
                f"-p{self.password}", "--batch", "--raw", "--skip-column-names",
                "--default-character-set=utf8mb4"]
        if db:
            argv += ["-D", db]
        res = subprocess.run(argv, input=statement.encode(), capture_output=True, timeout=60)
        if res.returncode != 0:
            raise RuntimeError(f"SQL failed: {statement!r}: {res.stderr.decode()}")
        rows = []
        for line in res.stdout.decode("utf-8").split("\n"):
            if line == "":
                continue
            rows.append([None if c == "NULL" else c for c in line.split("\t")])
        return rows

    def fresh(self, prefix="t"):
        """Creates a new empty database and returns a Database naming it."""
        name = prefix + "_" + "".join(random.choices(string.ascii_lowercase + string.digits, k=10))
        self.sql(f"CREATE DATABASE `{name}` CHARACTER SET utf8mb4", database="")
        return self.with_database(name)


def shared_database():
    e = os.environ
    if "DR_MYSQL_PORT" not in e:
        raise RuntimeError("DR_MYSQL_PORT is not set: run the tests through scripts/test")
    return Database(e.get("DR_MYSQL_HOST", "127.0.0.1"), e["DR_MYSQL_PORT"], e["DR_MYSQL_USER"],
                    e["DR_MYSQL_PASSWORD"], e.get("DR_MYSQL_DATABASE", ""),
                    e.get("DR_MYSQL_SOCKET"))


class PrivateMariaDB:
    """A MariaDB server of one test's own (for tests that stop and start it)."""

    def __init__(self, workdir):
        self.dir = Path(workdir) / "private-mariadb"
        self._run("start-mariadb")
        env = dict(line.split("=", 1) for line in (self.dir / "env").read_text().split())
        self.port = int(env["DR_MYSQL_PORT"])
        self.db = Database("127.0.0.1", self.port, env["DR_MYSQL_USER"], env["DR_MYSQL_PASSWORD"],
                           env["DR_MYSQL_DATABASE"], env["DR_MYSQL_SOCKET"])

    def _run(self, cmd):
        subprocess.run([str(SRC / "scripts" / "test-env"), cmd, str(self.dir)], check=True,
                       capture_output=True, timeout=120)

    def pid(self):
        return int((self.dir / "mysql" / "server.pid").read_text())

    def stop(self):
        pid = self.pid()
        os.kill(pid, signal.SIGTERM)
        for _ in range(300):
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)
        os.kill(pid, signal.SIGKILL)

    def start_again(self):
        """Starts the server again on the same data dir and port."""
        datadir = self.dir / "mysql" / "data"
        proc = subprocess.Popen(
            ["mariadbd", "--no-defaults", f"--datadir={datadir}",
             f"--socket={self.dir / 'mysql' / 'sock'}", f"--pid-file={self.dir / 'mysql' / 'pid'}",
             f"--port={self.port}", "--bind-address=127.0.0.1", f"--user={_user()}",
             "--character-set-server=utf8mb4", "--collation-server=utf8mb4_general_ci",
             "--skip-name-resolve", "--max-connections=2000",
             f"--log-error={self.dir / 'mysql' / 'error.log'}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        (self.dir / "mysql" / "server.pid").write_text(str(proc.pid))
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                self.db.sql("SELECT 1", database="")
                return
            except RuntimeError:
                time.sleep(0.1)
        raise RuntimeError("MariaDB did not start again")

    def cleanup(self):
        subprocess.run([str(SRC / "scripts" / "test-env"), "stop", str(self.dir)],
                       capture_output=True, timeout=120)


def _user():
    import pwd
    return pwd.getpwuid(os.getuid()).pw_name


# --- the service ------------------------------------------------------------------------------

def conf_text(port, nats_url_setting, db, extra=""):
    """A conf/app.conf for the service. nats_url_setting is NatsServer_Url (without nats://)."""
    return (f"appname = registry\nhttpport = {port}\n"
            f"MysqlServer_UrlPort = {db.host}:{db.port}\n"
            f"MysqlServer_Database = {db.database}\n"
            f"MysqlServer_Username = {db.user}\nMysqlServer_Password = {db.password}\n"
            f"MysqlServer_MaxIdleConnections = 10\nMysqlServer_MaxOpenConnections = 20\n"
            f"NatsServer_Url = {nats_url_setting}\n" + extra)


def start_service(workdir, conf=None, env=None, port=None, wait=True, binary=None):
    """Starts the service in workdir with conf (text of conf/app.conf, or None for no file).

    Returns the Proc; with wait, returns once the HTTP port answers (port must then be given)."""
    workdir = Path(workdir)
    (workdir / "conf").mkdir(parents=True, exist_ok=True)
    if conf is not None:
        (workdir / "conf" / "app.conf").write_text(conf)
    full_env = {"TZ": os.environ.get("TZ", "UTC")}
    if env:
        full_env.update(env)
    proc = Proc([str(binary or SERVICE)], workdir, env=full_env, name="service")
    if wait:
        if not wait_port(port, 20, proc):
            raise RuntimeError("service did not start:\n" + proc.stdout_text() + proc.stderr_text())
    proc.port = port
    return proc


def http(port, method, path, headers=None, body=None, timeout=10.0):
    """Sends one HTTP/1.1 request on a new connection; returns (status, headers dict, body bytes).

    Header names in the returned dict are lower-cased."""
    if isinstance(body, str):
        body = body.encode()
    lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Connection: close"]
    for k, v in (headers or {}).items():
        lines.append(f"{k}: {v}")
    if body is not None:
        lines.append(f"Content-Length: {len(body)}")
    raw = ("\r\n".join(lines) + "\r\n\r\n").encode() + (body or b"")
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return parse_response(data, head=(method == "HEAD"))


def parse_response(data, head=False):
    head_end = data.find(b"\r\n\r\n")
    if head_end < 0:
        raise RuntimeError(f"no HTTP response: {data[:200]!r}")
    head_lines = data[:head_end].decode("latin-1").split("\r\n")
    status = int(head_lines[0].split(" ")[1])
    hdrs = {}
    for line in head_lines[1:]:
        k, _, v = line.partition(":")
        hdrs[k.strip().lower()] = v.strip()
    body = data[head_end + 4:]
    if not head and "content-length" in hdrs:
        body = body[:int(hdrs["content-length"])]
    return status, hdrs, body


def form(fields):
    """URL-encodes a list of (name, value) pairs."""
    from urllib.parse import quote
    return "&".join(f"{quote(k, safe='')}={quote(v, safe='')}" for k, v in fields)
