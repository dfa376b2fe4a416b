"""The database tier of scripts/run-cluster: three MariaDB Galera nodes behind HAProxy, under the
three copies behind the front. Copies synchronising the schema at the same moment through different
nodes; reads that see the writes made through another node; one node killed under load and
started again (only requests in flight on it fail, nothing answered 200 is lost on any node, the
node rejoins and takes connections again); and how often concurrent modifies of the same rows
through different nodes meet Galera's certification conflict."""

import collections
import contextlib
import json
import os
import signal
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
        # Also when the test failed: nothing of the cluster may outlive it.
        pids = c.all_pids()
        h.stop_run_cluster(proc, log)
        left = [p for p in pids if not h.gone(p)]
        tmp.cleanup()
    assert left == [], "run-cluster left these running"


@pytest.fixture(scope="module")
def galera():
    """One run of scripts/run-cluster for the whole module."""
    with running_cluster("dr-it-galera-", TOKENS) as c:
        yield c


class Cluster:
    def __init__(self, env, proc, path, log):
        self.env, self.proc, self.dir, self.log = env, proc, path, log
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
    # Only requests whose statement was on a connection to the killed node fail: at most one
    # per worker, all in flight at the kill (begun before HAProxy let go of the node).
    failed = [r for r in records if r["envelope"][:2] != OK]
    assert all(r["t1"] >= killed_at and r["t0"] < settled_at for r in failed), (
        [(r["kind"], r["t0"] - killed_at, r["t1"] - killed_at) for r in failed],
        storage_errors(c))
    assert len(failed) <= workers
    print("killed node:", json.dumps(dict(
        requests=len(records), failed=len(failed),
        failed_as=sorted(f"{r['kind']} {r['envelope'][1]}" for r in failed),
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
