"""Shared helpers of the integration tests: servers on loopback, the service binary, HTTP, SQL.

The shared MariaDB comes from scripts/test (DR_MYSQL_* in the environment); every test module
makes its own database in it, and starts its own nats-server and stand-in account service, so
modules can run in parallel without seeing each other.
"""

import contextlib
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
import types
from pathlib import Path

SRC = Path(os.environ.get("DR_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD = Path(os.environ.get("DR_BUILD_DIR", SRC / "build"))
SERVICE = BUILD / "device-registry"
ACCOUNT_SERVICE = BUILD / "dev-account-service"


from ports import free_port


def wait_until(condition, what, timeout=60.0, interval=0.02):
    """Polls condition() until it gives something true, and gives that; raises AssertionError
    naming what was awaited when timeout seconds pass first. The deadline is generous: it only
    ends a wait for something that is not coming."""
    deadline = time.time() + timeout
    while True:
        got = condition()
        if got:
            return got
        if time.time() > deadline:
            raise AssertionError(f"not within {timeout:g} s: {what() if callable(what) else what}")
        time.sleep(interval)


def wait_inserts_waiting(db, count):
    """Until count inserts into db's device table wait at the server (for a table lock).

    Only db's own: tests running beside this one hold inserts waiting in their databases."""
    def waiting():
        rows = db.sql("SELECT COUNT(*) FROM information_schema.processlist "
                      f"WHERE DB = '{db.database}' AND info LIKE 'INSERT INTO `device`%'",
                      database="")
        return int(rows[0][0]) >= count

    wait_until(waiting, f"{count} inserts waiting for the table lock")


def wait_port(port, timeout=60.0, proc=None):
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
    """A child process whose stdout and stderr go to files in its own directory, or to the two
    paths of outputs (None for the file in its directory); what goes to a path that is not a
    regular file (a device such as /dev/full) is not read back: stdout() or stderr() gives b""."""

    def __init__(self, argv, cwd, env=None, name="proc", preexec=None, outputs=(None, None)):
        self.cwd = Path(cwd)
        self.cwd.mkdir(parents=True, exist_ok=True)
        self.out_path = Path(outputs[0] or self.cwd / f"{name}.stdout")
        self.err_path = Path(outputs[1] or self.cwd / f"{name}.stderr")
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        self.p = subprocess.Popen(argv, cwd=str(cwd), env=full_env, stdin=subprocess.DEVNULL,
                                  stdout=open(self.out_path, "wb"), stderr=open(self.err_path, "wb"),
                                  preexec_fn=preexec)
        self.pid = self.p.pid

    def poll(self):
        return self.p.poll()

    def wait(self, timeout=10.0):
        return self.p.wait(timeout=timeout)

    def stdout(self):
        return self.out_path.read_bytes() if self.out_path.is_file() else b""

    def stderr(self):
        return self.err_path.read_bytes() if self.err_path.is_file() else b""

    def stdout_text(self):
        return self.stdout().decode("utf-8", "replace")

    def stderr_text(self):
        return self.stderr().decode("utf-8", "replace")

    def wait_output(self, needle, timeout=60.0, stream="stdout"):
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
    if not wait_port(port, 60, proc):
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
    if not proc.wait_output("ready", 60):
        raise RuntimeError("dev-account-service did not start: " + proc.stderr_text())
    return proc


def user_logs(account_proc):
    """The user-action logs the stand-in account service printed, as dicts; a line it is still
    writing (no line end yet) is left for the next read."""
    logs = []
    text = account_proc.stdout_text()
    for line in text[:text.rfind("\n") + 1].splitlines():
        line = line.strip()
        if line.startswith("{"):
            logs.append(json.loads(line))
    return logs


def settled_log_count(account_proc, quiet=0.15, timeout=5.0):
    """How many logs have arrived once none came for `quiet` seconds: a log reaches the stand-in
    account service's output through NATS, often after its call's answer has arrived, so a count
    taken at once may miss the last log of the calls before."""
    count, since = len(user_logs(account_proc)), time.time()
    deadline = since + timeout
    while time.time() < deadline:
        time.sleep(0.05)
        now = len(user_logs(account_proc))
        if now != count:
            count, since = now, time.time()
        elif time.time() - since >= quiet:
            break
    return count


# The marker of logs_before_marker: a tenant of its own (give the account service MARKER's token
# beside the test's), whose one device every marker modifies.
MARKER_TOKEN, MARKER_TENANT, MARKER_UUID = "tok-log-marker", 2147480001, "uuid-log-marker"
MARKER = {MARKER_TOKEN: (MARKER_TENANT, MARKER_UUID)}
MARKER_TEXT = "log-marker"


def is_marker(log):
    return str(log.get("T_txt") or "").startswith(MARKER_TEXT)


def _logs_of(source):
    return source() if callable(source) else user_logs(source)


def _logs_before(source, texts, timeout):
    """Waits until every marker text of texts has arrived; gives the logs before the last of
    them, markers left out."""
    def arrived():
        logs = _logs_of(source)
        places = [i for i, log in enumerate(logs) if log.get("T_txt") in texts]
        return (logs, places) if len(places) == len(texts) else None

    logs, places = wait_until(arrived, lambda: f"the marker logs {sorted(texts)}", timeout)
    return [log for log in logs[:max(places)] if not is_marker(log)]


def logs_before_marker(source, ports, timeout=60.0):
    """The user-action logs that arrived before a marker: a modify of MARKER's device, through
    each of the service's ports (an int, or one port per copy), whose log must come after the
    log of every call answered before it, which the same copy published first on the same NATS
    connection. So "these logs came, and no other" is checked once the marker is there, however
    long the logs take. source: the stand-in account service's Proc, or a callable giving the
    logs; markers are left out of what is given (and of every later answer)."""
    ports = [ports] if isinstance(ports, int) else list(ports)
    cookie = {"Cookie": f"User_tokey={MARKER_TOKEN}"}

    def marker_device():
        status, _, body = http(ports[0], "GET", "/Device/List", cookie, timeout=60)
        got = envelope(body) if status == 200 else None
        assert got is not None and got[0] == 200, (status, body[:300])
        return got[2][0]["Id"] if got[2] else None

    device = marker_device()
    if device is None:
        status, _, body = http(ports[0], "POST", "/Device/Add",
                               dict(cookie, **{"Content-Type": FORM_TYPE}),
                               form([("T_sn", MARKER_TEXT)]), timeout=60)
        assert status == 200 and envelope(body)[:2] == (200, "ok!"), body[:300]
        device = marker_device()
    texts = set()
    for port in ports:
        text = f"{MARKER_TEXT}-{random.getrandbits(64):016x}"
        status, _, body = http(port, "POST", "/Device/Pu",
                               dict(cookie, **{"Content-Type": FORM_TYPE}),
                               form([("Id", str(device)), ("T_sn", text),
                                     ("T_devName", MARKER_TEXT)]), timeout=60)
        assert status == 200 and envelope(body)[:2] == (200, "ok!"), body[:300]
        texts.add(text)
    return _logs_before(source, texts, timeout)


def _msgpack_str(text):
    b = text.encode()
    if len(b) <= 31:
        return bytes([0xA0 | len(b)]) + b
    return bytes([0xD9, len(b)]) + b


def nats_publish(port, subject, payload, user=None, password=None, timeout=60.0):
    """Publishes payload on subject over a NATS connection of its own to the server on port, and
    returns once the server has answered the PING sent after it (so it has handled the message).
    """
    connect = {"verbose": False, "pedantic": False}
    if user is not None:
        connect.update(user=user, **{"pass": password})
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        got = b""
        while b"\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError(f"NATS server on port {port} closed: {got!r}")
            got += chunk
        s.sendall(b"CONNECT " + json.dumps(connect).encode() + b"\r\n" +
                  f"PUB {subject} {len(payload)}\r\n".encode() + payload + b"\r\nPING\r\n")
        got = b""
        while b"PONG\r\n" not in got:
            if b"-ERR" in got:
                raise RuntimeError(f"NATS server refused: {got!r}")
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError(f"NATS server on port {port} closed: {got!r}")
            got += chunk


def logs_before_nats_marker(source, nats_port, user=None, password=None, timeout=60.0):
    """The user-action logs that arrived before a marker log published straight to the NATS
    server on nats_port, markers left out. Only for logs the server has already handled, for
    example those of a service that has ended after the server confirmed them: the server hands
    them to the subscriber before the marker, which comes later."""
    text = f"{MARKER_TEXT}-{random.getrandbits(64):016x}"
    payload = b"\x84" + b"".join(_msgpack_str(k) + _msgpack_str(v) for k, v in (
        ("T_uuid", MARKER_UUID), ("T_class", MARKER_TEXT), ("T_title", MARKER_TEXT),
        ("T_txt", text)))
    nats_publish(nats_port, "Varn_User_AddUserLogs", payload, user, password)
    return _logs_before(source, {text}, timeout)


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
    """A MariaDB server of one test's own (for tests that stop and start it, or that need
    settings of their own: args, words added to the server's command line)."""

    def __init__(self, workdir, args=()):
        self.dir = Path(workdir) / "private-mariadb"
        self.args = list(args)
        self._run("start-mariadb")
        env = dict(line.split("=", 1) for line in (self.dir / "env").read_text().split())
        self.port = int(env["DR_MYSQL_PORT"])
        self.db = Database("127.0.0.1", self.port, env["DR_MYSQL_USER"], env["DR_MYSQL_PASSWORD"],
                           env["DR_MYSQL_DATABASE"], env["DR_MYSQL_SOCKET"])

    def _run(self, cmd):
        subprocess.run([str(SRC / "scripts" / "test-env"), cmd, str(self.dir)], check=True,
                       capture_output=True, timeout=120,
                       env=dict(os.environ, DR_MARIADB_ARGS=" ".join(self.args)) if self.args
                       else None)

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
             f"--tmpdir={self.dir / 'mysql' / 'tmp'}", f"--socket={self.dir / 'mysql' / 'sock'}", f"--pid-file={self.dir / 'mysql' / 'pid'}",
             f"--port={self.port}", "--bind-address=127.0.0.1", f"--user={_user()}",
             "--character-set-server=utf8mb4", "--collation-server=utf8mb4_general_ci",
             "--skip-name-resolve", "--max-connections=2000",
             f"--log-error={self.dir / 'mysql' / 'error.log'}", *self.args],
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


def start_service(workdir, conf=None, env=None, port=None, wait=True, binary=None, preexec=None,
                  outputs=(None, None)):
    """Starts the service in workdir with conf (text of conf/app.conf, or None for no file), its
    standard output and error on outputs (see Proc).

    Returns the Proc; with wait, returns once the HTTP port answers (port must then be given)."""
    workdir = Path(workdir)
    (workdir / "conf").mkdir(parents=True, exist_ok=True)
    if conf is not None:
        (workdir / "conf" / "app.conf").write_text(conf)
    full_env = {"TZ": os.environ.get("TZ", "UTC")}
    if env:
        full_env.update(env)
    proc = Proc([str(binary or SERVICE)], workdir, env=full_env, name="service", preexec=preexec,
                outputs=outputs)
    if wait:
        if not wait_port(port, 60, proc):
            raise RuntimeError("service did not start:\n" + proc.stdout_text() + proc.stderr_text())
    proc.port = port
    return proc


def http(port, method, path, headers=None, body=None, timeout=60.0):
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


def raw_exchange(port, data, timeout=10.0):
    """Sends raw bytes on a new connection; gives everything received until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        got = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            got += chunk
    return got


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


FORM_TYPE = "application/x-www-form-urlencoded"


def form(fields):
    """URL-encodes a list of (name, value) pairs."""
    from urllib.parse import quote
    return "&".join(f"{quote(k, safe='')}={quote(v, safe='')}" for k, v in fields)


# --- reliability: clusters, process probes, load ----------------------------------------------

def sanitizer_build():
    """Whether the binaries under test are the ASan + UBSan build (its build dir ends in -asan)."""
    return BUILD.name.endswith("-asan")


def raise_fd_limit(wanted):
    """Raises this process's open-file limit (children inherit it) to at least wanted: the hard
    limit too where this process may (as root), else as far as the hard limit allows; gives the
    soft limit now in force."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, wanted))
            hard = wanted
        except (ValueError, OSError):
            pass
    if soft != resource.RLIM_INFINITY and soft < wanted:
        new = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (new, hard))
        soft = new
    return soft


def monitor(node, what):
    """A nats-server monitoring page (varz, connz, routez...) as a dict."""
    import urllib.request
    with urllib.request.urlopen(f"http://127.0.0.1:{node.monitor_port}/{what}", timeout=30) as r:
        return json.loads(r.read())


def start_nats_cluster(workdir, size=3, name="dr"):
    """Starts size nats-server nodes on loopback, joined by cluster routes. Returns their Procs
    (each with .port, .url, .cluster_port, .monitor_port) once every node routes to every other."""
    cluster_ports = [free_port() for _ in range(size)]
    nodes = []
    for i in range(size):
        routes = ",".join(f"nats://127.0.0.1:{p}" for j, p in enumerate(cluster_ports) if j != i)
        monitor_port = free_port()
        node = start_nats(Path(workdir) / f"nats{i}", extra=(
            "-m", str(monitor_port), "--cluster_name", name,
            "--cluster", f"nats://127.0.0.1:{cluster_ports[i]}", "--routes", routes))
        node.cluster_port, node.monitor_port = cluster_ports[i], monitor_port
        nodes.append(node)
    wait_routes(nodes, size - 1)
    return nodes


def wait_routes(nodes, count, timeout=60.0):
    """Waits until each of nodes has count routes to other nodes."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if all(monitor(n, "routez")["num_routes"] >= count for n in nodes):
            return
        time.sleep(0.05)
    raise RuntimeError("NATS cluster routes did not form")


TCP_STATES = {"01": "ESTABLISHED", "02": "SYN_SENT", "03": "SYN_RECV", "04": "FIN_WAIT1",
              "05": "FIN_WAIT2", "06": "TIME_WAIT", "07": "CLOSE", "08": "CLOSE_WAIT",
              "09": "LAST_ACK", "0A": "LISTEN", "0B": "CLOSING"}


def tcp_sockets(pid):
    """The TCP sockets that process pid holds open, each a namespace with local and remote
    (ports), state (TCP_STATES' names), and tx_queue and rx_queue (bytes not yet acknowledged by
    the peer, bytes not yet read by pid)."""
    inodes = set()
    try:
        fds = list(Path(f"/proc/{pid}/fd").iterdir())
    except OSError:
        return []
    for fd in fds:
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            cols = line.split()
            if cols[9] not in inodes:
                continue
            tx, rx = (int(x, 16) for x in cols[4].split(":"))
            found.append(types.SimpleNamespace(
                local=int(cols[1].rsplit(":", 1)[1], 16), remote=int(cols[2].rsplit(":", 1)[1], 16),
                state=TCP_STATES.get(cols[3], cols[3]), tx_queue=tx, rx_queue=rx))
    return found


def tcp_peer_ports(pid):
    """The remote ports of the established TCP connections of process pid."""
    return [s.remote for s in tcp_sockets(pid) if s.state == "ESTABLISHED"]


def connected_node(pid, nodes):
    """The node of nodes that process pid holds a client connection to (None if none)."""
    peers = set(tcp_peer_ports(pid))
    for node in nodes:
        if node.poll() is None and node.port in peers:
            return node
    return None


def wait_connected_node(pid, nodes, timeout=60.0, exclude=()):
    deadline = time.time() + timeout
    while time.time() < deadline:
        node = connected_node(pid, nodes)
        if node is not None and node not in exclude:
            return node
        time.sleep(0.02)
    raise RuntimeError(f"process {pid} is connected to no NATS node")


def wait_nats_reconnected(pid, nodes, exclude=(), timeout=60.0):
    """Waits until process pid's NATS client is connected again, to a running node of nodes
    (each with .port, .monitor_port and .poll()) outside exclude, and that node holds the
    client's subscriptions again: the client makes them again once the server has taken its
    CONNECT, just before it sends what it held meanwhile and goes on as connected. Gives the
    node."""
    def connected():
        for s in tcp_sockets(pid):
            for node in nodes:
                if (s.state != "ESTABLISHED" or s.remote != node.port or node in exclude or
                        node.poll() is not None):
                    continue
                try:
                    conns = monitor(node, "connz")["connections"]
                except OSError:
                    continue
                if any(c["port"] == s.local and c.get("subscriptions", 0) > 0 for c in conns):
                    return node
        return None

    return wait_until(connected, f"process {pid} connected again to a NATS node", timeout)


def nats_interest(node, subject):
    """Whether node passes a message on subject on to a subscriber: one of its own clients', or
    one that a route told it of."""
    if monitor(node, f"subsz?subs=1&test={subject}").get("subscriptions_list"):
        return True
    return any(subject in (r.get("subscriptions_list") or [])
               for r in monitor(node, "routez?subs=1")["routes"])


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def status_bytes(pid, field):
    """A size field of /proc/<pid>/status (VmRSS, VmSize, VmHWM...), in bytes."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field}")


def rss_bytes(pid):
    return status_bytes(pid, "VmRSS")


def envelope(body):
    """The (Code, Msg, Data) of a body that is one of the service's own envelopes: exactly the
    members Code, Msg, Data in this order, and a code with one of the service's messages.
    Anything else gives None."""
    try:
        pairs = json.loads(body, object_pairs_hook=lambda p: p)
    except (ValueError, UnicodeDecodeError):
        return None
    if not isinstance(pairs, list) or [k for k, _ in pairs] != ["Code", "Msg", "Data"]:
        return None
    code, msg, data = (v for _, v in pairs)
    known = ((code == 200 and msg == "ok!") or (code == 201 and msg == "请重新登陆!") or
             (code == 203 and isinstance(msg, str) and msg.endswith(" E!")))
    if not known:
        return None
    # Records inside Data were kept as member lists; give them back as dicts.
    if isinstance(data, list):
        data = [dict(r) if isinstance(r, list) else r for r in data]
    return code, msg, data


class Client:
    """One keep-alive HTTP/1.1 connection, opened again after the server closes it."""

    def __init__(self, port, token=None, timeout=60.0):
        self.port, self.token, self.timeout = port, token, timeout
        self.conn = None

    def request(self, method, path, fields=None, headers=None, body=None):
        """Sends one request (fields as a URL-encoded body, or body as it is); gives (status,
        headers, body). A failure of the connection gives status 0 and the error as body."""
        import http.client
        hdrs = dict(headers or {})
        if self.token is not None:
            hdrs.setdefault("Cookie", f"User_tokey={self.token}")
        if fields is not None:
            body = form(fields).encode()
            hdrs.setdefault("Content-Type", "application/x-www-form-urlencoded")
        try:
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
            self.conn.request(method, path, body=body, headers=hdrs)
            resp = self.conn.getresponse()
            data = resp.read()
            result = (resp.status, {k.lower(): v for k, v in resp.getheaders()}, data)
            if resp.will_close:
                self.close()
            return result
        except (OSError, http.client.HTTPException) as e:
            self.close()
            return 0, {}, repr(e).encode()

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


class SqlSession:
    """One long-lived session of the mariadb client, for what must outlast a statement (a table
    lock). run() sends statements and waits until they have been executed."""

    def __init__(self, db):
        argv = ["mariadb", "--no-defaults", "-h", db.host, "-P", str(db.port), "-u", db.user,
                f"-p{db.password}", "--batch", "--raw", "--skip-column-names", "--unbuffered",
                "--default-character-set=utf8mb4"]
        if db.database:
            argv += ["-D", db.database]
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
        self.marks = 0

    def run(self, statements, timeout=30.0):
        import select
        self.marks += 1
        mark = f"-- done {self.marks} --"
        self.p.stdin.write(f"{statements}\nSELECT '{mark}';\n".encode())
        self.p.stdin.flush()
        out = b""
        deadline = time.time() + timeout
        while mark.encode() not in out:
            ready, _, _ = select.select([self.p.stdout], [], [], max(0.0, deadline - time.time()))
            if not ready:
                raise RuntimeError(f"SQL session: no answer to {statements!r}: {out!r}")
            chunk = os.read(self.p.stdout.fileno(), 65536)
            if not chunk:
                raise RuntimeError(f"SQL session ended: {out!r}")
            out += chunk
        return out.decode("utf-8", "replace")

    def close(self):
        if self.p.poll() is None:
            self.p.stdin.close()
            try:
                self.p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


class Workers:
    """count threads running work(index, stop_event) until stop(); stop() re-raises the first
    exception a worker raised."""

    def __init__(self, count, work):
        import threading
        self.stop_event = threading.Event()
        self.errors = []

        def run(i):
            try:
                work(i, self.stop_event)
            except BaseException as e:  # surfaced by stop()
                self.errors.append(e)

        self.threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(count)]
        for t in self.threads:
            t.start()

    def stop(self, timeout=120.0):
        self.stop_event.set()
        deadline = time.time() + timeout
        for t in self.threads:
            t.join(max(0.0, deadline - time.time()))
        if any(t.is_alive() for t in self.threads):
            raise RuntimeError("load workers did not stop")
        if self.errors:
            raise self.errors[0]


def request_with_token(port, method, path, fields, encoding, token=None, token_in="cookie",
                       query=()):
    """Sends fields as the URL query ("query"), a URL-encoded form ("form") or a multipart body
    ("multipart"), with the token as the User_tokey cookie ("cookie"), query parameter ("query")
    or form field ("field"); returns (status, headers, body)."""
    headers, query, body = {}, list(query), None
    if token is not None and token_in == "cookie":
        headers["Cookie"] = f"User_tokey={token}"
    elif token is not None and token_in == "query":
        query.append(("User_tokey", token))
    elif token is not None:
        fields = [("User_tokey", token)] + list(fields)
    if encoding == "query":
        query += fields
    elif encoding == "form":
        body = form(fields)
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    else:
        body, headers["Content-Type"] = multipart(fields)
    target = path + ("?" + form(query) if query else "")
    return http(port, method, target, headers, body)


def multipart(fields, boundary=None):
    """A multipart/form-data body of text fields [(name, value)]; gives (body, Content-Type)."""
    boundary = boundary or "dr-" + "".join(random.choices(string.ascii_letters, k=24))
    out = b""
    for name, value in fields:
        out += (f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n').encode()
        out += (value.encode() if isinstance(value, str) else value) + b"\r\n"
    return out + f"--{boundary}--\r\n".encode(), f"multipart/form-data; boundary={boundary}"


def gone(pid):
    """Whether process pid has ended (a zombie has); collects it when it is a child of ours."""
    try:
        if os.waitpid(pid, os.WNOHANG)[0] == pid:
            return True
    except ChildProcessError:
        pass
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return True
    return stat.rsplit(")", 1)[1].split()[0] == "Z"


def stop_mariadb(mariadb, timeout=30.0):
    """Stops a PrivateMariaDB and waits until it has ended, also when it is a child of this
    process (PrivateMariaDB.start_again makes it one, and then waits on the zombie)."""
    pid = mariadb.pid()
    if gone(pid):
        return
    os.kill(pid, signal.SIGTERM)
    deadline = time.time() + timeout
    while not gone(pid):
        if time.time() > deadline:
            os.kill(pid, signal.SIGKILL)
            deadline = time.time() + 10
        time.sleep(0.02)


def move_mariadb(mariadb, port):
    """Restarts a PrivateMariaDB on another port."""
    stop_mariadb(mariadb)
    mariadb.port = port
    mariadb.db = Database("127.0.0.1", port, mariadb.db.user, mariadb.db.password,
                          mariadb.db.database, mariadb.db.socket_path)
    mariadb.start_again()


@contextlib.contextmanager
def peers(tokens, db_prefix, tmp_prefix="dr-it-"):
    """What the service talks to: a nats-server, the stand-in account service with tokens and a
    fresh database in the shared MariaDB, and a free port for the service. The yielded namespace
    has tmp, nats, account, db and port, and started: the processes stopped (last first) and the
    temporary directory removed afterwards; a caller appends what it starts itself."""
    tmp = TempDir(tmp_prefix)
    stack = types.SimpleNamespace(tmp=tmp, started=[])
    try:
        stack.nats = start_nats(tmp.path)
        stack.started.append(stack.nats)
        stack.account = start_account_service(tmp.path, stack.nats.url, tokens)
        stack.started.append(stack.account)
        stack.db = shared_database().fresh(db_prefix)
        stack.port = free_port()
        yield stack
    finally:
        for proc in reversed(stack.started):
            proc.stop()
        tmp.cleanup()


@contextlib.contextmanager
def service_stack(tokens, db_prefix, tmp_prefix="dr-it-", env=None, extra_conf="", preexec=None):
    """The peers above and the service on their port (extra_conf appended to its settings,
    preexec run in its process first); stopped and removed afterwards. The yielded namespace has
    tmp, nats, account, db, port and svc, and takes further attributes."""
    with peers(tokens, db_prefix, tmp_prefix) as stack:
        stack.svc = start_service(stack.tmp.path / "svc",
                                  conf_text(stack.port, f"127.0.0.1:{stack.nats.port}", stack.db,
                                            extra_conf),
                                  env=env, port=stack.port, preexec=preexec)
        stack.started.append(stack.svc)
        yield stack


def seed_records(stack, rows):
    """Adds each (key, token, path, fields, table) through the service on stack.port, each
    answered 200 ok; gives the Id each got, by key."""
    ids = {}
    for key, token, path, fields, table in rows:
        status, _, body = Client(stack.port, token).request("POST", path, fields)
        assert (status, json.loads(body)["Code"]) == (200, 200), body
        ids[key] = stack.db.sql(f"SELECT MAX(ID) FROM {table}")[0][0]
    return ids


def read_cluster_env(path):
    """The shell lines of scripts/run-cluster's cluster.env as a dict."""
    env = {}
    for line in Path(path).read_text().splitlines():
        k, _, v = line.partition("=")
        env[k] = v.strip('"')
    return env


def start_run_cluster(tmp, tokens, db_nodes=None, stop_timeout=120):
    """scripts/run-cluster with CLUSTER_DIR tmp/cluster and its output in tmp/run-cluster.log,
    once its cluster.env is written; db_nodes sets DB_NODES (default: the script's own tier).
    Gives (proc, log file); on a failed start, stops it and raises with its output. Its front's
    port is one it picks itself (PORT=0), from its own range, when the front starts."""
    env = dict(os.environ, PORT="0", CLUSTER_DIR=str(tmp / "cluster"),
               DR_BUILD_DIR=str(BUILD),
               TOKENS=" ".join(f"{t}={p}:{u}" for t, (p, u) in tokens.items()))
    env.pop("DB_NODES", None)
    if db_nodes:
        env["DB_NODES"] = db_nodes
    log = open(tmp / "run-cluster.log", "wb")
    # Ctrl-C reaches it as from a terminal, also when this run itself ignores SIGINT.
    proc = subprocess.Popen([str(SRC / "scripts" / "run-cluster")], env=env,
                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    env_file = tmp / "cluster" / "cluster.env"
    # The Galera nodes join one after the other, each with a full copy: minutes on a busy machine.
    deadline = time.time() + 600
    while not env_file.exists():
        if proc.poll() is not None or time.time() > deadline:
            stop_run_cluster(proc, log, stop_timeout)
            raise RuntimeError("run-cluster did not start:\n" + (tmp / "run-cluster.log").read_text())
        time.sleep(0.1)
    return proc, log


def stop_run_cluster(proc, log, timeout=120):
    """Ends scripts/run-cluster as Ctrl-C would (killed if it takes longer than timeout)."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    log.close()


# What a reused client connection reports when the server closed it while idle.
IDLE_CLOSED = (b"RemoteDisconnected(", b"BrokenPipeError(", b"ConnectionResetError(")


def cluster_load(port, tokens, prefix, steps, records, workers=16, resend_on_idle_close=False):
    """workers clients on port, each with the next token of tokens (TOKEN: (pid, uuid)), sending
    steps(i, sn, n) over and over until stopped (sn unique per round); every request recorded
    with its worker, its times, status, Server header, body and envelope and the tenant."""
    names = list(tokens)

    def work(i, stop):
        token = names[i % len(names)]
        client = Client(port, token)
        n = 0
        while not stop.is_set():
            sn = f"{prefix}{i}-{n}"
            n += 1
            for kind, method, path, fields in steps(i, sn, n):
                t0 = time.time()
                reused = client.conn is not None
                status, hdrs, body = client.request(method, path, fields)
                if (resend_on_idle_close and status == 0 and reused and
                        body.startswith(IDLE_CLOSED)):
                    # A front that reloads closes idle client connections; a request that
                    # meets such a close got no byte of answer and was never passed on, and a
                    # client sends it again on a new connection, as browsers do.
                    status, hdrs, body = client.request(method, path, fields)
                records.append(dict(kind=kind, worker=i, sn=sn, t0=t0, t1=time.time(),
                                    status=status, server=hdrs.get("server"), body=body[:300],
                                    envelope=envelope(body) if status == 200 else None,
                                    tenant=tokens[token][0]))

    return Workers(workers, work)
