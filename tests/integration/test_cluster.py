"""The scaled-out set of scripts/run-cluster (three copies behind the front, HAProxy, a three-node NATS
cluster, the Galera nodes behind HAProxy or with DB_NODES=1 one MariaDB, the stand-in account
service) under load while one copy and one NATS node are killed: every answer is one of the
service's envelopes, beyond the requests in flight on the killed copy, and every add answered 200
is a row, once. The database tier's own faults are tests/integration/test_galera.py's."""

import collections
import json
import os
import signal
import time

import pytest

import harness as h

TOKENS = {f"tok-cl-{i}": (500 + i, f"uuid-cl-{i}") for i in range(4)}
OK = (200, "ok!")
REFUSED = (201, "请重新登陆!")


read_env = h.read_cluster_env


@pytest.fixture
def cluster(request):
    """scripts/run-cluster with its default database tier, or DB_NODES=<the test's parameter>."""
    tmp = h.TempDir("dr-it-cluster-")
    try:
        proc, log = h.start_run_cluster(tmp.path, {**TOKENS, **h.MARKER},
                                        getattr(request, "param", None))
    except RuntimeError:
        tmp.cleanup()
        raise
    c = read_env(tmp.path / "cluster" / "cluster.env")
    c["proc"], c["dir"] = proc, tmp.path / "cluster"
    c["pids"] = [int(p) for p in [c["CLUSTER_FRONT_PID"], c["CLUSTER_ACCOUNT_PID"],
                                  c["CLUSTER_MYSQL_PID"], *c["CLUSTER_SERVICE_PIDS"].split(),
                                  *c["CLUSTER_NATS_PIDS"].split(), *c["CLUSTER_DB_PIDS"].split(),
                                  *c.get("CLUSTER_DB_CHECK_PIDS", "").split()]]
    yield c
    h.stop_run_cluster(proc, log)
    tmp.cleanup()


def load(port, prefix, steps, records, workers=16, resend_on_idle_close=False):
    """h.cluster_load with this module's tokens, steps(sn, n) for every worker."""
    return h.cluster_load(port, TOKENS, prefix, lambda i, sn, n: steps(sn, n), records, workers,
                          resend_on_idle_close)


class Node:
    """A NATS node of the cluster, as harness.connected_node sees one."""

    def __init__(self, port, monitor_port, pid):
        self.port, self.monitor_port, self.pid = port, monitor_port, pid

    def poll(self):
        return 0 if h.gone(self.pid) else None


def front_connections(c, port):
    """The front's connections to port that could still carry a request."""
    return [s for s in h.tcp_sockets(int(c["CLUSTER_FRONT_PID"]))
            if s.remote == port and s.state in ("ESTABLISHED", "CLOSE_WAIT")]


def answered_by_all_since(records, workers, since):
    """Whether every one of workers has had a request answered with one of the service's
    envelopes, begun after since."""
    return {r["worker"] for r in list(records) if r["t0"] > since and r["envelope"]} == \
        set(range(workers))


def test_load_through_the_front_survives_a_killed_copy_and_nats_node(cluster):
    c = cluster
    port = int(c["CLUSTER_PORT"])
    copies = dict(zip((f"registry_{p}" for p in c["CLUSTER_SERVICE_PORTS"].split()),
                      (int(p) for p in c["CLUSTER_SERVICE_PIDS"].split())))
    nodes = [Node(int(p), int(m), int(pid)) for p, m, pid in zip(
        c["CLUSTER_NATS_PORTS"].split(), c["CLUSTER_NATS_MONITOR_PORTS"].split(),
        c["CLUSTER_NATS_PIDS"].split())]
    records = []

    def steps(sn, n):
        return (("add", "POST", "/Device/Add", [("T_sn", sn), ("T_tab", str(n % 7))]),
                ("list", "GET", "/Device/List", None),
                ("cg-add", "POST", "/ControlGroup/Add", [("T_name", sn)]),
                ("cg-list", "GET", "/ControlGroup/List", None))

    workers = load(port, "c", steps, records)
    h.wait_until(lambda: {r["server"] for r in list(records) if r["envelope"]} == set(copies),
                 "answers from every copy")
    # Kill a copy, and then a NATS node that one of the remaining copies uses (and, when there
    # is a choice, not the account service's, whose own reconnect would add refusals).
    victim_name = sorted(copies)[1]
    victim_port = int(victim_name.rsplit("_", 1)[1])
    copy_killed_at = time.time()
    os.kill(copies[victim_name], signal.SIGKILL)
    # Gone, and the front has let go of its connections to it: a request sent from then on
    # cannot meet it.
    h.wait_until(lambda: h.gone(copies[victim_name]) and not front_connections(c, victim_port),
                 "the front to let go of the killed copy")
    copy_settled_at = time.time()
    survivors = [pid for name, pid in copies.items() if name != victim_name]
    used = [h.connected_node(pid, nodes) for pid in survivors]
    account_pid = int(c["CLUSTER_ACCOUNT_PID"])
    account_node = h.connected_node(account_pid, nodes)
    candidates = [n for n in used if n is not None]
    assert candidates, "the remaining copies hold no NATS connection"
    node = next((n for n in candidates if n is not account_node), candidates[0])
    nats_killed_at = time.time()
    os.kill(node.pid, signal.SIGKILL)
    # Its clients connected again to the others; the account service's subscriptions (when it
    # was one of them) known on every node left. From then on no verification is lost.
    for pid, was in zip(survivors, used):
        if was is node:
            h.wait_nats_reconnected(pid, nodes, exclude=(node,))
    if account_node is node:
        h.wait_nats_reconnected(account_pid, nodes, exclude=(node,))
        h.wait_until(lambda: all(h.nats_interest(n, "Varn_User_verification")
                                 for n in nodes if n is not node),
                     "the account service's subscription known on every node")
    nats_settled_at = time.time()
    h.wait_until(lambda: answered_by_all_since(records, len(workers.threads), nats_settled_at),
                 "answers to requests begun after the NATS node's clients connected again")
    workers.stop()

    assert records
    bad = [r for r in records if r["envelope"] is None]
    # Only requests on the killed copy when it died fail: the front answers 502, or, for a
    # request it had sent over a reused connection to the copy on a client connection that had
    # carried a request before, closes the client's connection without an answer (as a server
    # closing an idle keep-alive connection would).
    in_flight = [r for r in bad if (r["status"] == 502 or (
        r["status"] == 0 and r["body"].startswith(b"RemoteDisconnected"))) and
        r["t1"] >= copy_killed_at and r["t0"] < copy_settled_at]
    assert [r for r in bad if r not in in_flight] == []
    assert len(in_flight) <= len(workers.threads)
    # Lists are asked again of another copy, changes are never sent twice.
    assert {r["kind"] for r in in_flight} <= {"add", "cg-add"}

    outcomes = collections.Counter(r["envelope"][:2] for r in records if r["envelope"])
    assert set(outcomes) <= {OK, REFUSED}, outcomes
    # Refusals come only from verifications lost with the NATS node.
    refused = [r for r in records if r["envelope"] and r["envelope"][:2] == REFUSED]
    assert all(nats_killed_at <= r["t1"] and r["t0"] < nats_settled_at for r in refused), \
        refused[:3]
    late = [r for r in records if r["t0"] > nats_settled_at]
    assert late and all(r["envelope"][:2] == OK for r in late)
    for r in records:
        if r["kind"].endswith("list") and r["envelope"] and r["envelope"][:2] == OK:
            assert all(x["T_pid"] == r["tenant"] for x in r["envelope"][2])

    before = {r["server"] for r in records if r["t1"] < copy_killed_at and r["envelope"]}
    after = {r["server"] for r in records if r["t0"] > copy_settled_at}
    assert before == set(copies)
    assert after == set(copies) - {victim_name}

    db = h.Database("127.0.0.1", c["CLUSTER_MYSQL_PORT"], c["CLUSTER_MYSQL_USER"],
                    c["CLUSTER_MYSQL_PASSWORD"], c["CLUSTER_MYSQL_DATABASE"])
    for kind, table, column in (("add", "device", "t_sn"), ("cg-add", "device_sensor", "t_name")):
        stored = collections.Counter(r[0] for r in db.sql(f"SELECT {column} FROM {table}"))
        answered = {r["sn"] for r in records if r["kind"] == kind and r["envelope"] and
                    r["envelope"][:2] == OK}
        unknown = {r["sn"] for r in in_flight if r["kind"] == kind}
        assert stored and max(stored.values()) == 1  # nothing stored twice
        assert answered <= set(stored)  # nothing answered 200 is missing
        assert set(stored) <= answered | unknown


# Both database tiers: one MariaDB, and the Galera nodes behind HAProxy.
@pytest.mark.parametrize("cluster", ["1", "3"], indirect=True)
def test_copies_started_together_complete_the_tables_and_ctrl_c_stops_all(cluster):
    c = cluster
    assert not any(h.gone(pid) for pid in c["pids"])
    assert len(c["CLUSTER_DB_PIDS"].split()) == int(c["CLUSTER_DB_NODES"])
    db = h.Database("127.0.0.1", c["CLUSTER_MYSQL_PORT"], c["CLUSTER_MYSQL_USER"],
                    c["CLUSTER_MYSQL_PASSWORD"], c["CLUSTER_MYSQL_DATABASE"])
    assert db.sql("SELECT table_name, index_name, column_name FROM information_schema.statistics "
                  "WHERE table_schema = DATABASE() AND index_name <> 'PRIMARY' "
                  "ORDER BY table_name") == [["device", "device_t_pid", "t_pid"],
                                             ["device_sensor", "device_sensor_t_pid", "t_pid"]]
    status, _, body = h.http(int(c["CLUSTER_PORT"]), "GET", "/Device/List",
                             {"Cookie": "User_tokey=tok-cl-0"})
    assert status == 200 and h.envelope(body)[:2] == OK
    c["proc"].send_signal(signal.SIGINT)
    c["proc"].wait(timeout=120)
    h.wait_until(lambda: all(h.gone(pid) for pid in c["pids"]),
                 lambda: f"these to end: {[pid for pid in c['pids'] if not h.gone(pid)]}")


def account_logs(c):
    logs = []
    for line in (c["dir"] / "account-service.log").read_text().splitlines():
        if line.startswith("{"):
            logs.append(json.loads(line))
    return logs


def test_rolling_restart_under_load_fails_no_request_and_loses_no_log(cluster):
    c = cluster
    port = int(c["CLUSTER_PORT"])
    old_pids = [int(p) for p in c["CLUSTER_SERVICE_PIDS"].split()]
    records = []

    def steps(sn, n):
        return (("add", "POST", "/Device/Add", [("T_sn", sn)]),
                ("list", "GET", "/Device/List", None))

    log = c["dir"].parent / "run-cluster.log"
    copies = {f"registry_{p}" for p in c["CLUSTER_SERVICE_PORTS"].split()}
    workers = load(port, "r", steps, records, resend_on_idle_close=True)
    h.wait_until(lambda: {r["server"] for r in list(records) if r["envelope"]} == copies,
                 "answers from every copy")
    c["proc"].send_signal(signal.SIGUSR1)

    def restarted():
        assert c["proc"].poll() is None, log.read_text()[-3000:]
        return b"run-cluster: restarted" in log.read_bytes()

    h.wait_until(restarted, lambda: log.read_text()[-3000:], timeout=300)
    # And the restarted copies serve (on their old ports, so with their old names).
    since = time.time()
    h.wait_until(lambda: {r["server"] for r in list(records)
                          if r["envelope"] and r["t0"] > since} == copies,
                 "answers from every restarted copy")
    workers.stop()

    new_env = read_env(c["dir"] / "cluster.env")
    new_pids = [int(p) for p in new_env["CLUSTER_SERVICE_PIDS"].split()]
    assert all(h.gone(p) for p in old_pids) and not any(h.gone(p) for p in new_pids)
    assert "ended with status 143" in log.read_text()  # SIGTERM's own end, as bash reports it
    failed = [r for r in records if r["envelope"] is None or r["envelope"][:2] != OK]
    assert records and failed == [], failed[:3]

    added = {r["sn"] for r in records if r["kind"] == "add"}
    db = h.Database("127.0.0.1", c["CLUSTER_MYSQL_PORT"], c["CLUSTER_MYSQL_USER"],
                    c["CLUSTER_MYSQL_PASSWORD"], c["CLUSTER_MYSQL_DATABASE"])
    stored = collections.Counter(r[0] for r in db.sql(
        f"SELECT t_sn FROM device WHERE t_pid <> {h.MARKER_TENANT}"))
    assert set(stored) == added and max(stored.values()) == 1
    # Each copy's logs come before the marker sent through that copy.
    logs = h.logs_before_marker(lambda: account_logs(c),
                                [int(p) for p in new_env["CLUSTER_SERVICE_PORTS"].split()])
    got = collections.Counter(l["T_txt"] for l in logs if l["T_title"] == "设备添加")
    assert set(got) == added and max(got.values()) == 1
    for i in range(3):
        out = (c["dir"] / f"copy{i}" / "stdout.log").read_bytes().decode("utf-8", "replace")
        assert "ending on SIGTERM" in out and "could not be delivered" not in out
