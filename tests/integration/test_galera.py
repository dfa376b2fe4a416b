"""The database tier of scripts/run-cluster: three MariaDB Galera nodes behind HAProxy, under the
three copies behind the front. Copies synchronising the schema at the same moment through different
nodes; reads that see the writes made through another node; one node killed under load and
started again (only requests in flight on it fail, nothing answered 200 is lost on any node, the
node rejoins and takes connections again); the database tier's HAProxy killed under load and
started again (every request answered meanwhile, by a copy or, once every copy's /readyz failed,
by the front; the copies' pools take new connections once it is back); and how often concurrent
modifies of the same rows through different nodes meet Galera's certification conflict."""

import collections
import contextlib
import json
import os
import signal
import subprocess
import threading
import time
import urllib.request

import pytest

import harness as h

TOKENS = {f"tok-ga-{i}": (600 + i, f"uuid-ga-{i}") for i in range(4)}
OK = (200, "ok!")
DB_ERROR = (203, "Database E!")
# What a modify answers when its read of the record, before the change, failed in the database.
READ_FAILED = (203, "Id E!")
SYNCED = "4"


read_env = h.read_cluster_env


@contextlib.contextmanager
def running_cluster(prefix, tokens):
    """A run of scripts/run-cluster (Galera, the default) in a private directory, stopped at the
    end, when nothing it started may be left running."""
    tmp = h.TempDir(prefix)
    try:
        proc, log = h.start_run_cluster(tmp.path, tokens)
    except RuntimeError:
        tmp.cleanup()
        raise
    c = Cluster(read_env(tmp.path / "cluster" / "cluster.env"), proc, tmp.path / "cluster",
                tmp.path / "run-cluster.log")
    try:
        yield c
    finally:
        # Also when the test failed: nothing of the cluster may outlive it. run-cluster stops
        # only the processes it started itself: those a test started in its place (c.started)
        # are stopped here, by their process ids, once the copies that use them have ended.
        pids = c.all_pids() + [p.pid for p in c.started]
        try:
            h.stop_run_cluster(proc, log)
        finally:
            for p in c.started:
                stop_process(p)
        left = [p for p in pids if not h.gone(p)]
        tmp.cleanup()
    assert left == [], "run-cluster left these running"


def stop_process(proc, timeout=30.0):
    """Ends a process this test run started (a subprocess.Popen) by its id: SIGTERM, SIGKILL after
    timeout, and waits for it."""
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()


@pytest.fixture(scope="module")
def galera():
    """One run of scripts/run-cluster for the whole module."""
    with running_cluster("dr-it-galera-", {**TOKENS, **h.MARKER}) as c:
        yield c


class Cluster:
    def __init__(self, env, proc, path, log):
        self.env, self.proc, self.dir, self.log = env, proc, path, log
        # What a test started in place of a part of run-cluster's (subprocess.Popen), stopped
        # with the cluster.
        self.started = []
        self.reload()

    def reload(self):
        e = self.env
        self.port = int(e["CLUSTER_PORT"])
        self.copy_ports = [int(p) for p in e["CLUSTER_SERVICE_PORTS"].split()]
        self.node_ports = [int(p) for p in e["CLUSTER_DB_PORTS"].split()]
        self.node_pids = [int(p) for p in e["CLUSTER_DB_PIDS"].split()]
        self.stats_port = int(e["CLUSTER_HAPROXY_STATS_PORT"])
        self.haproxy = self.db(int(e["CLUSTER_HAPROXY_PORT"]))
        self.nodes = [self.db(p) for p in self.node_ports]

    def db(self, port, database=None):
        e = self.env
        return h.Database("127.0.0.1", port, e["CLUSTER_MYSQL_USER"], e["CLUSTER_MYSQL_PASSWORD"],
                          e["CLUSTER_MYSQL_DATABASE"] if database is None else database)

    def all_pids(self):
        e = read_env(self.dir / "cluster.env")
        keys = ("CLUSTER_FRONT_PID", "CLUSTER_ACCOUNT_PID", "CLUSTER_HAPROXY_PID",
                "CLUSTER_SERVICE_PIDS", "CLUSTER_NATS_PIDS", "CLUSTER_DB_PIDS",
                "CLUSTER_DB_CHECK_PIDS")
        return [int(p) for k in keys for p in e[k].split()]

    def haproxy_servers(self):
        """HAProxy's view of each node: name -> (status, current sessions, total sessions)."""
        with urllib.request.urlopen(f"http://127.0.0.1:{self.stats_port}/;csv", timeout=5) as r:
            lines = r.read().decode().splitlines()
        head = lines[0].lstrip("# ").split(",")
        out = {}
        for line in lines[1:]:
            row = dict(zip(head, line.split(",")))
            if row.get("pxname") == "galera" and row["svname"].startswith("db"):
                out[row["svname"]] = (row["status"], int(row["scur"]), int(row["stot"]))
        return out

    def wait_log(self, needle, timeout, failure=None):
        deadline = time.time() + timeout
        while needle.encode() not in self.log.read_bytes():
            assert time.time() < deadline, self.log.read_text()[-3000:]
            assert failure is None or failure.encode() not in self.log.read_bytes(), (
                self.log.read_text()[-3000:])
            assert self.proc.poll() is None, self.log.read_text()[-3000:]
            time.sleep(0.1)


def status(db, name):
    """A status variable of a node, read without waiting for the cluster (as a check does)."""
    return db.sql(f"SET SESSION wsrep_sync_wait = 0; SHOW GLOBAL STATUS LIKE '{name}'",
                  database="")[0][1]


def wait_status(db, name, want, timeout=60.0):
    deadline = time.time() + timeout
    while status(db, name) != want:
        assert time.time() < deadline, (name, status(db, name))
        time.sleep(0.05)


def storage_errors(c):
    """The copies' console lines of statements that failed."""
    lines = []
    for j in range(len(c.copy_ports)):
        text = (c.dir / f"copy{j}" / "stdout.log").read_text(errors="replace")
        lines += [f"copy{j}: {l[:300]}" for l in text.splitlines() if "Error" in l or "Lost" in l]
    return lines


def check_answer(c, node):
    """What the node's check responder answers now, for a failure's message."""
    port = int(c.env["CLUSTER_DB_CHECK_PORTS"].split()[int(node[2:])])
    try:
        status, _, body = h.http(port, "GET", "/", timeout=5)
        return status, body.decode("utf-8", "replace")
    except OSError as e:
        return None, str(e)


def wait_haproxy(c, node, want, timeout=180.0):
    h.wait_until(lambda: c.haproxy_servers()[node][0] == want,
                 lambda: f"HAProxy to see {node} {want}: {c.haproxy_servers()}, its check "
                         f"answering {check_answer(c, node)}", timeout=timeout, interval=0.1)


def load(port, prefix, steps, records, workers):
    return h.cluster_load(port, TOKENS, prefix, steps, records, workers)


def answered_kinds(records, since):
    """The kinds of the requests answered 200 that began after since."""
    return {r["kind"] for r in list(records) if r["t0"] > since and r["envelope"] and
            r["envelope"][:2] == OK}


def seed_rows(c, names):
    """Adds one device per (token, name) through the front; gives name -> Id."""
    for token, name in names:
        code, _, body = h.http(c.port, "POST", "/Device/Add",
                               {"Cookie": f"User_tokey={token}",
                                "Content-Type": "application/x-www-form-urlencoded"},
                               h.form([("T_sn", name)]))
        assert code == 200 and h.envelope(body)[:2] == OK, body
    wanted = ",".join(f"'{n}'" for _, n in names)
    rows = c.haproxy.sql(f"SELECT t_sn, ID FROM device WHERE t_sn IN ({wanted})")
    ids = {sn: int(i) for sn, i in rows}
    assert set(ids) == {n for _, n in names}
    return ids


DEVICE_COLUMNS = ["ID", "t_pid", "t_sn", "t_dev_name", "t_tab", "create_time", "update_time"]
GROUP_COLUMNS = ["ID", "t_pid", "t_name", "t_text", "create_time", "update_time"]


def shape(db):
    cols = db.sql("SELECT table_name, column_name FROM information_schema.columns WHERE "
                  "table_schema = DATABASE() ORDER BY table_name, ordinal_position")
    idx = db.sql("SELECT table_name, index_name, column_name FROM information_schema.statistics "
                 "WHERE table_schema = DATABASE() AND index_name <> 'PRIMARY' "
                 "ORDER BY table_name")
    tables = collections.defaultdict(set)  # an added column comes last: the order varies
    for t, col in cols:
        tables[t].add(col)
    return dict(tables), idx


# From empty tables, and from a table of an older shape (a column and the index missing, the
# other table absent): every copy adds what is missing at the same moment.
OLD_DEVICE = ("CREATE TABLE device (ID integer AUTO_INCREMENT NOT NULL PRIMARY KEY, "
              "t_pid integer NOT NULL DEFAULT 0, t_sn varchar(256) NOT NULL DEFAULT '', "
              "t_dev_name varchar(256) NOT NULL DEFAULT '', create_time datetime NOT NULL, "
              "update_time datetime NOT NULL) ENGINE=InnoDB")


@pytest.mark.parametrize("start", ["empty", "old shape"])
def test_three_copies_complete_the_schema_at_once_through_different_nodes(galera, start):
    c = galera
    nats = ",".join(f"127.0.0.1:{p}" for p in c.env["CLUSTER_NATS_PORTS"].split())
    tmp = h.TempDir("dr-it-galera-sync-")
    procs = []
    try:
        for round_ in range(3):
            db = c.haproxy.fresh("sync")
            if start == "old shape":
                db.sql(OLD_DEVICE)
            # Copy j talks to node j directly: the statements of the three come through three
            # nodes, and Galera orders them cluster-wide.
            ports = [h.free_port() for _ in c.nodes]
            procs = [h.start_service(tmp.path / f"r{round_}-{j}",
                                     h.conf_text(ports[j], nats, c.db(c.node_ports[j],
                                                                      db.database)),
                                     port=ports[j], wait=False)
                     for j in range(len(c.nodes))]
            for p, port in zip(procs, ports):
                assert h.wait_port(port, 120, p), p.stdout_text() + p.stderr_text()
            for node in c.nodes:
                tables, idx = shape(node.with_database(db.database))
                assert tables == {"device": set(DEVICE_COLUMNS),
                                  "device_sensor": set(GROUP_COLUMNS)}
                assert idx == [["device", "device_t_pid", "t_pid"],
                               ["device_sensor", "device_sensor_t_pid", "t_pid"]]
            for port in ports:
                code, _, body = h.http(port, "GET", "/Device/List",
                                       {"Cookie": "User_tokey=tok-ga-0"})
                assert code == 200 and h.envelope(body)[:2] == OK
            for p in procs:
                p.stop()
            procs = []
            c.haproxy.sql(f"DROP DATABASE `{db.database}`", database="")
    finally:
        for p in procs:
            p.stop()
        tmp.cleanup()
    # The nodes stayed together throughout.
    for node in c.nodes:
        assert status(node, "wsrep_local_state") == SYNCED
        assert status(node, "wsrep_cluster_size") == str(len(c.nodes))


def test_reads_see_writes_made_through_another_node(galera):
    c = galera
    for node in c.nodes:
        assert node.sql("SELECT @@global.wsrep_sync_wait", database="") == [["1"]]
    # Directly: a row inserted on one node is counted at once on the next.
    sessions = [h.SqlSession(n) for n in c.nodes]
    try:
        sessions[0].run("CREATE TABLE IF NOT EXISTS ryw (k varchar(32) PRIMARY KEY);")
        for i in range(500):
            a, b = sessions[i % 3], sessions[(i + 1) % 3]
            a.run(f"INSERT INTO ryw VALUES ('k{i}');")
            out = b.run(f"SELECT count(*) FROM ryw WHERE k = 'k{i}';")
            assert out.splitlines()[0] == "1", (i, out)
        sessions[0].run("DROP TABLE ryw;")
    finally:
        for s in sessions:
            s.close()
    # Through the service: an add through one copy is in the list of the next copy at once.
    clients = [h.Client(p, "tok-ga-1") for p in c.copy_ports]
    for i in range(60):
        sn = f"ryw-{i}"
        a, b = clients[i % 3], clients[(i + 1) % 3]
        code, _, body = a.request("POST", "/Device/Add", [("T_sn", sn)])
        assert code == 200 and h.envelope(body)[:2] == OK, body
        code, _, body = b.request("GET", "/Device/List")
        env = h.envelope(body)
        assert code == 200 and env[:2] == OK
        assert sn in {r["T_sn"] for r in env[2]}, i


def check_nodes(c, records, failed, workers, where, is_add, seed_name):
    """Every node holds every add answered 200 (is_add tells its rows among those the SQL
    condition `where` selects), once, none that was not answered at all, and the same rows as
    the others; each worker's seeded row (seed_name(i)) holds its last modify answered 200, or
    a later one whose answer was lost. Gives the add texts answered 200."""
    answered = {r["sn"] for r in records if r["kind"] == "add" and r["envelope"][:2] == OK}
    unknown = {r["sn"] for r in failed if r["kind"] == "add"}
    contents = []
    for node in c.nodes:
        rows = node.sql(f"SELECT ID, t_sn, t_dev_name, t_tab FROM device {where} ORDER BY ID")
        contents.append(rows)
        stored = collections.Counter(sn for _, sn, _, _ in rows if is_add(sn))
        assert max(stored.values()) == 1
        assert answered <= set(stored), sorted(answered - set(stored))[:5]
        assert set(stored) <= answered | unknown
    assert all(rows == contents[0] for rows in contents)
    names = {sn: dev for _, sn, dev, _ in contents[0]}
    for i in range(workers):
        mine = [r for r in records if r["kind"] == "modify" and r["worker"] == i]
        last_ok = max((k for k, r in enumerate(mine) if r["envelope"][:2] == OK), default=-1)
        assert names[seed_name(i)] in {r["sn"] for r in mine[last_ok:]}
    return answered


def test_a_killed_node_under_load_fails_only_its_requests_and_rejoins(galera):
    c = galera
    workers = 16
    tokens = list(TOKENS)
    # Each worker modifies a row of its own (no two modify the same row here).
    seeds = seed_rows(c, [(tokens[i % len(tokens)], f"kill-seed-{i}") for i in range(workers)])
    records = []

    def steps(i, sn, n):
        return (("add", "POST", "/Device/Add", [("T_sn", sn), ("T_tab", str(n % 5))]),
                ("list", "GET", "/Device/List", None),
                ("modify", "POST", "/Device/Pu",
                 [("Id", str(seeds[f"kill-seed-{i}"])), ("T_devName", sn), ("T_tab", "m")]))

    victim = 1
    name = f"db{victim}"
    kinds = {"add", "list", "modify"}
    run = load(c.port, "ld-", steps, records, workers)
    try:
        h.wait_until(lambda: answered_kinds(records, 0) == kinds and
                     c.haproxy_servers()[name][1] > 0, "load, on the node to kill too")
        killed_at = time.time()
        os.kill(c.node_pids[victim], signal.SIGKILL)
        wait_haproxy(c, name, "DOWN")
        # HAProxy has closed its sessions on the node: a statement sent from then on cannot
        # meet it.
        h.wait_until(lambda: c.haproxy_servers()[name][1] == 0,
                     lambda: f"HAProxy to close the killed node's sessions: {c.haproxy_servers()}")
        settled_at = time.time()
        # Until the others declare it gone (evs.suspect_timeout), the cluster's commits wait.
        wait_status(c.nodes[0], "wsrep_cluster_size", str(len(c.nodes) - 1))
        evicted_at = time.time()
        h.wait_until(lambda: answered_kinds(records, evicted_at) == kinds,
                     "answers of every kind from the two nodes left")
        restart_at = time.time()
        c.proc.send_signal(signal.SIGUSR2)
        c.wait_log("run-cluster: database nodes restarted", 300,
                   failure="run-cluster: database nodes not all restarted")
        c.env = read_env(c.dir / "cluster.env")
        c.reload()
        wait_haproxy(c, name, "UP")
        up_at = time.time()
        h.wait_until(lambda: answered_kinds(records, up_at) == kinds,
                     "answers of every kind after the node rejoined")
    finally:
        run.stop()

    assert not h.gone(c.node_pids[victim])
    for node in c.nodes:
        assert status(node, "wsrep_local_state") == SYNCED
        assert status(node, "wsrep_cluster_size") == str(len(c.nodes))
    # It takes connections again: HAProxy gives new ones to the node with the fewest (ours
    # below, or the copies' as their connections reach their lifetime and are dialled again).
    before = c.haproxy_servers()[name][2]

    def served_again():
        c.haproxy.sql("SELECT @@wsrep_node_name")
        return c.haproxy_servers()[name][2] > before

    h.wait_until(served_again, lambda: f"new connections on {name}: {c.haproxy_servers()}",
                 interval=0.2)

    assert records
    assert [r for r in records if r["envelope"] is None] == []
    outcomes = collections.Counter((r["kind"],) + r["envelope"][:2] for r in records)
    assert set(outcomes) <= {(k, *OK) for k in ("add", "list", "modify")} | {
        (k, *DB_ERROR) for k in ("add", "list", "modify")} | {("modify", *READ_FAILED)}, outcomes
    # Requests fail only while the node is away, from the kill until HAProxy has it back, and
    # no more than there are workers. Most fail at the kill: those whose statement was on a
    # connection to the node (a pooled idle connection HAProxy closed can still be taken before
    # the close reaches the copy, and a change sent on it fails as a lost connection; it is never
    # sent twice). CI on a loaded machine also saw five changes fail within 10 ms 7.35 s after
    # the kill, past the eviction, with the server's errors cut off from the message: it now
    # ends with the copies' last ones.
    failed = [r for r in records if r["envelope"][:2] != OK]
    outside = [(r["kind"], round(r["t0"] - killed_at, 3), round(r["t1"] - killed_at, 3))
               for r in failed if not (killed_at <= r["t1"] and r["t0"] < up_at)]
    assert outside == [], (outside, round(evicted_at - killed_at, 3),
                           round(restart_at - killed_at, 3), round(up_at - killed_at, 3),
                           [line[:160] for line in storage_errors(c)[-5:]])
    assert len(failed) <= workers, (len(failed), [line[:160] for line in storage_errors(c)[-5:]])
    late = [r for r in failed if r["t0"] >= evicted_at]
    print("killed node:", json.dumps(dict(
        requests=len(records), failed=len(failed),
        failed_as=sorted(f"{r['kind']} {r['envelope'][1]}" for r in failed),
        failed_after_eviction=len(late),
        settled_after=round(settled_at - killed_at, 2),
        evicted_after=round(evicted_at - killed_at, 2), rejoined_after=round(up_at - restart_at, 2),
        slowest=round(max(r["t1"] - r["t0"] for r in records), 2))))
    for line in storage_errors(c):
        print(line)
    for phase, (start, end) in {"two nodes": (evicted_at, restart_at),
                                "rejoined": (up_at, float("inf"))}.items():
        kinds = {r["kind"] for r in records if start < r["t0"] and r["t1"] < end and
                 r["envelope"][:2] == OK}
        assert kinds == {"add", "list", "modify"}, phase
    for r in records:
        if r["kind"] == "list" and r["envelope"][:2] == OK:
            assert all(x["T_pid"] == r["tenant"] for x in r["envelope"][2])

    check_nodes(c, records, failed, workers, "", lambda sn: sn.startswith("ld-"),
                lambda i: f"kill-seed-{i}")


def account_logs(c):
    """The user-action logs the stand-in account service received, in order."""
    return [json.loads(line) for line in (c.dir / "account-service.log").read_text().splitlines()
            if line.startswith("{")]


def own_row_steps(seeds, prefix):
    """The steps of h.cluster_load's clients in the fault scenes: an add, a list, and a modify
    of the client's own seed row (seeds: its Id by serial number, f"{prefix}seed-{i}")."""
    def steps(i, sn, n):
        return (("add", "POST", "/Device/Add", [("T_sn", sn), ("T_tab", str(n % 5))]),
                ("list", "GET", "/Device/List", None),
                ("modify", "POST", "/Device/Pu",
                 [("Id", str(seeds[f"{prefix}seed-{i}"])), ("T_sn", f"{prefix}seed-{i}"),
                  ("T_devName", sn), ("T_tab", "m")]))
    return steps


def check_change_logs(c, records, answered, prefix):
    """Each add of answered (the serial numbers check_nodes gives) and each modify of records
    answered 200 logged once, and no other change of the scene's."""
    logs = h.logs_before_marker(lambda: account_logs(c), c.copy_ports)
    got = collections.Counter(l["T_txt"] for l in logs
                              if l["T_title"] == "设备添加" and l["T_txt"].startswith(prefix)
                              and "seed-" not in l["T_txt"])
    assert set(got) == answered and max(got.values()) == 1
    modified = collections.Counter(l["T_txt"] for l in logs
                                   if l["T_title"] == "设备修改" and l["T_txt"].startswith(prefix))
    want = collections.Counter(f"{prefix}seed-{r['worker']}" for r in records
                               if r["kind"] == "modify" and r["envelope"][:2] == OK)
    assert modified == want


def answered_kinds_at_all(records, since):
    """The kinds of the requests begun after since that got one of the service's answers."""
    return {r["kind"] for r in list(records) if r["t0"] > since and r["envelope"]}


def front_servers(c):
    """The front's view of each copy: name -> status."""
    out = {}
    for line in h.http(int(c.env["CLUSTER_FRONT_STATS_PORT"]), "GET", "/;csv",
                       timeout=5)[2].decode().splitlines()[1:]:
        row = line.split(",")
        if row[0] == "copies" and row[1].startswith("copy"):
            out[row[1]] = row[17]
    return out


class Watch:
    """Samples, every 50 ms until stopped, the front's view of the copies and each copy's
    /readyz: a list of (time, {copy: front status}, [(status, reason) of each /readyz])."""

    def __init__(self, c):
        self.samples = []
        self.stop_event = threading.Event()
        admin = [int(p) for p in c.env["CLUSTER_SERVICE_ADMIN_PORTS"].split()]

        def readyz(port):
            try:
                code, _, body = h.http(port, "GET", "/readyz", timeout=5)
                return code, body.decode("utf-8", "replace").strip()[:80]
            except OSError as e:
                return None, repr(e)[:80]

        def run():
            while not self.stop_event.wait(0.05):
                try:
                    front = front_servers(c)
                except OSError as e:
                    front = {"error": repr(e)[:80]}
                self.samples.append((time.time(), front, [readyz(p) for p in admin]))

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def stop(self):
        self.stop_event.set()
        self.thread.join(30)


def start_db_haproxy(c):
    """HAProxy in front of the nodes started again as run-cluster starts it: in the foreground,
    with the configuration file run-cluster wrote, its output appended to the same log. Its
    process is ours (c.started), not run-cluster's, which would leave it running."""
    path = c.dir / "haproxy"
    with open(path / "haproxy.log", "ab") as out:
        proc = subprocess.Popen(["haproxy", "-db", "-f", str(path / "haproxy.cfg")],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    c.started.append(proc)
    return proc


def haproxy_running(c):
    return any(p.poll() is None for p in c.started) or not h.gone(int(c.env["CLUSTER_HAPROXY_PID"]))


HAPROXY_WORKERS = 32
# The front's own answer when it has no copy to send a request to.
NO_SERVER = b"<html><body><h1>503 Service Unavailable</h1>\nNo server is available"


def test_the_database_haproxy_killed_and_started_again_under_load(galera):
    c = galera
    workers = HAPROXY_WORKERS
    prefix = "hx-"
    kinds = {"add", "list", "modify"}
    tenants = dict(list(TOKENS.items())[:3])
    port = int(c.env["CLUSTER_HAPROXY_PORT"])
    for j in range(len(c.nodes)):
        wait_haproxy(c, f"db{j}", "UP")
    copy_pids = [int(p) for p in c.env["CLUSTER_SERVICE_PIDS"].split()]
    tokens = list(tenants)
    seeds = seed_rows(c, [(tokens[i % len(tokens)], f"{prefix}seed-{i}") for i in range(workers)])
    records = []
    marks = {}

    steps = own_row_steps(seeds, prefix)

    # Down at least this long (DR_HAPROXY_DOWN_SECONDS): past the copies' /readyz giving up on
    # the database (2 s without an answered ping) and the front's two failed checks of them.
    hold = float(os.environ.get("DR_HAPROXY_DOWN_SECONDS", "3"))
    watch = None
    run = h.cluster_load(c.port, tenants, prefix, steps, records, workers)
    try:
        h.wait_until(lambda: answered_kinds(records, 0) == kinds, "load")
        watch = Watch(c)
        pid = int(c.env["CLUSTER_HAPROXY_PID"])
        marks["kill"] = time.time()
        os.kill(pid, signal.SIGKILL)
        h.wait_until(lambda: h.gone(pid), "the database HAProxy to end")
        marks["gone"] = time.time()
        h.wait_until(lambda: answered_kinds_at_all(records, marks["gone"]) == kinds,
                     "answers of every kind while the database HAProxy is down")
        time.sleep(max(0.0, marks["kill"] + hold - time.time()))
        assert [p for p in copy_pids if h.gone(p)] == [], "a copy ended while HAProxy was down"
        marks["restart"] = time.time()
        proc = start_db_haproxy(c)
        assert h.wait_port(port, 30, proc), (c.dir / "haproxy" / "haproxy.log").read_text()
        marks["listening"] = time.time()
        h.wait_until(lambda: answered_kinds(records, marks["listening"]) == kinds,
                     "answers of every kind ok after the database HAProxy is back")
        marks["ok"] = time.time()
        # Some more load, so that every copy's pool meets whatever the kill left in it.
        h.wait_until(lambda: min(collections.Counter(
            r["worker"] for r in list(records) if r["t0"] > marks["ok"]).get(i, 0)
            for i in range(workers)) >= 30, "30 more requests of every client")
    finally:
        try:
            run.stop()
            if watch is not None:
                watch.stop()
        finally:
            # Whatever failed: the module's next tests need the database tier.
            if not haproxy_running(c):
                h.wait_port(port, 30, start_db_haproxy(c))

    t0 = marks["kill"]
    front_503 = [r for r in records if r["status"] == 503 and r["body"].startswith(NO_SERVER)]
    by_front = {id(r) for r in front_503}
    unanswered = [r for r in records if r["envelope"] is None and id(r) not in by_front]
    failed = [r for r in records if r["envelope"] is not None and r["envelope"][:2] != OK]
    after = [r for r in failed if r["t0"] >= marks["listening"]]
    after_per_client = collections.Counter(r["worker"] for r in after)
    # The watch's times: every copy's /readyz failing on the database, and the front's first
    # sample with a copy back in after the restart.
    unready = [t for t, _, ready in watch.samples if t > t0 and all(
        code == 503 and reason.startswith("database: ") for code, reason in ready)]
    back = [t for t, front, _ in watch.samples if t > marks["listening"] and "UP" in front.values()]
    figures = dict(
        requests=len(records), failed=len(failed),
        failed_per_client=max(collections.Counter(r["worker"] for r in failed).values(),
                              default=0),
        failed_as=dict(collections.Counter(f"{r['kind']} {r['envelope'][1]}" for r in failed)),
        failed_after_restart=len(after),
        failed_after_restart_per_client=max(after_per_client.values(), default=0),
        front_503=len(front_503),
        front_503_after_restart=sum(r["t0"] >= marks["listening"] for r in front_503),
        front_503_from=round(min((r["t1"] - t0 for r in front_503), default=-1), 2),
        front_503_until=round(max((r["t1"] - t0 for r in front_503), default=-1), 2),
        copies_unready_after=round(unready[0] - t0, 2) if unready else None,
        front_back_after_restart=round(back[0] - marks["listening"], 2) if back else None,
        slowest=round(max(r["t1"] - r["t0"] for r in records), 2),
        down_for=round(marks["listening"] - t0, 2),
        ok_after_restart=round(marks["ok"] - marks["restart"], 2))
    print("database HAProxy killed:", json.dumps(figures, ensure_ascii=False))
    assert records
    # The copies lived through it, the same processes throughout.
    assert [int(p) for p in c.env["CLUSTER_SERVICE_PIDS"].split()] == copy_pids
    assert [p for p in copy_pids if h.gone(p)] == [], "a copy ended"
    # Every request answered: by a copy with one of its envelopes, ...
    assert unanswered == [], collections.Counter(
        (r["kind"], r["status"], round(r["t0"] - t0, 1), r["body"][:80]) for r in unanswered)
    outcomes = collections.Counter((r["kind"],) + r["envelope"][:2] for r in records
                                   if r["envelope"] is not None)
    assert set(outcomes) <= {(k, *OK) for k in kinds} | {(k, *DB_ERROR) for k in kinds} | {
        ("modify", *READ_FAILED)}, outcomes
    # ... or by the front, with its 503, only while it had no copy to send it to: each copy's
    # /readyz answers 503 once its probe's ping has gone unanswered for 2 s (docs/scaling.md:
    # "while its NATS connection or its database is not usable"), and the front then takes
    # every copy out, until their pings are answered again and it has seen two good checks.
    # So an outage of the database tier longer than about 2 s is answered by the front.
    # The figures give when the copies were seen unready; the check is only that the front's
    # 503s came after the kill and began before it was seen to have a copy again (the samples
    # lag on a busy machine, so which of the two came first near the kill is not asserted).
    if front_503:
        assert min(r["t1"] for r in front_503) > t0, figures
        assert back and all(r["t0"] < back[0] for r in front_503), figures
    # Nothing failed before the kill.
    assert all(r["t1"] >= t0 for r in failed), figures
    # After the restart the copies' pools replace what the kill left: an idle connection whose
    # end (the kill closed HAProxy's side of it) the pool sees is dropped when it is taken, and
    # a statement that finds its reused connection gone runs again on a new one (2006, or 2013
    # for a read). What may still fail is a change in flight on a connection lost under it
    # (2013, not run twice), which needs a connection from before the kill: each is closed once
    # it failed, so a client meets at most one (none in the runs so far), and all of them at most
    # the idle connections the copies held (3 x MysqlServer_MaxIdleConnections).
    assert figures["failed_after_restart_per_client"] <= 1, figures
    assert len(after) <= 3 * 10, figures
    for r in records:
        if r["kind"] == "list" and r["envelope"] and r["envelope"][:2] == OK:
            assert all(x["T_pid"] == r["tenant"] for x in r["envelope"][2])

    # What the front answered itself never reached a copy.
    answered = check_nodes(c, [r for r in records if r["envelope"] is not None], failed, workers,
                           f"WHERE t_sn LIKE '{prefix}%'", lambda sn: "seed-" not in sn,
                           lambda i: f"{prefix}seed-{i}")
    # A failed change is not logged, also when it was stored (an add whose answer the kill cut
    # off).
    check_change_logs(c, [r for r in records if r["envelope"] is not None], answered, prefix)


@pytest.fixture
def copy_per_node(galera):
    """A copy of the service for each node, dialling that node directly: gives their ports."""
    c = galera
    nats = ",".join(f"127.0.0.1:{p}" for p in c.env["CLUSTER_NATS_PORTS"].split())
    tmp = h.TempDir("dr-it-galera-node-")
    procs = []
    try:
        for j, node_port in enumerate(c.node_ports):
            port = h.free_port()
            procs.append(h.start_service(tmp.path / f"node{j}",
                                         h.conf_text(port, nats, c.db(node_port)), port=port))
        yield procs
    finally:
        for p in procs:
            p.stop()
        tmp.cleanup()


def test_concurrent_modifies_of_the_same_rows_through_different_nodes(galera, copy_per_node):
    c = galera
    rows, workers, each = 4, 12, 300
    seeds = seed_rows(c, [("tok-ga-2", f"hot-{k}") for k in range(rows)])
    ids = [seeds[f"hot-{k}"] for k in range(rows)]
    records = []

    def work(i, stop):
        # Worker i modifies through node i % 3, the same rows as the others.
        client = h.Client(copy_per_node[i % len(copy_per_node)].port, "tok-ga-2")
        n = 0
        while not stop.is_set():
            row = (i + n) % rows
            value = f"w{i}-{n}"
            n += 1
            t0 = time.time()
            code, _, body = client.request("POST", "/Device/Pu", [
                ("Id", str(ids[row])), ("T_devName", value), ("T_tab", str(i))])
            records.append(dict(worker=i, row=row, value=value, t0=t0, status=code,
                                envelope=h.envelope(body) if code == 200 else None))

    run = h.Workers(workers, work)
    try:
        # A number of modifies, not a time: on any machine, as many meet one another.
        h.wait_until(lambda: min(collections.Counter(r["worker"] for r in list(records))
                                 .get(i, 0) for i in range(workers)) >= each,
                     f"{each} modifies by every worker", timeout=600)
    finally:
        run.stop()

    assert all(r["envelope"] is not None for r in records)
    outcomes = collections.Counter(r["envelope"][:2] for r in records)
    assert set(outcomes) <= {OK, DB_ERROR}, outcomes
    # A modify answered 203 was rolled back: every node holds, for each row, a value whose
    # modify was answered 200, and all hold the same.
    per_node = [dict((int(i), v) for i, v in n.sql(
        "SELECT ID, t_dev_name FROM device WHERE ID IN (" + ",".join(map(str, ids)) + ")"))
        for n in c.nodes]
    assert all(p == per_node[0] for p in per_node)
    for k, row_id in enumerate(ids):
        ok_values = {r["value"] for r in records if r["row"] == k and r["envelope"][:2] == OK}
        assert per_node[0][row_id] in ok_values
    # The conflicts come from Galera's certification, not from anything else.
    conflicts = outcomes[DB_ERROR]
    if conflicts:
        logged = sum(p.stdout_text().count("Error 1213") for p in copy_per_node)
        assert logged >= conflicts, (logged, conflicts)
    figure = dict(modifies=len(records), conflicts=conflicts,
                  rate=conflicts / len(records), rows=rows, workers=workers)
    print("certification conflicts:", json.dumps(figure))
    out = os.environ.get("DR_GALERA_FIGURES")
    if out:
        with open(out, "a") as f:
            f.write(json.dumps(figure) + "\n")
