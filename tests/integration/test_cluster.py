"""The scaled-out set of scripts/run-cluster (three copies behind nginx, a three-node NATS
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
VERIFY_TIMEOUT = 3.0
# How long after a kill a request may still have been on its way to what was killed.
IN_FLIGHT = 1.0


read_env = h.read_cluster_env


@pytest.fixture
def cluster(request):
    """scripts/run-cluster with its default database tier, or DB_NODES=<the test's parameter>."""
    tmp = h.TempDir("dr-it-cluster-")
    try:
        proc, log = h.start_run_cluster(tmp.path, TOKENS, getattr(request, "param", None), 60)
    except RuntimeError:
        tmp.cleanup()
        raise
    c = read_env(tmp.path / "cluster" / "cluster.env")
    c["proc"], c["dir"] = proc, tmp.path / "cluster"
    c["pids"] = [int(p) for p in [c["CLUSTER_NGINX_PID"], c["CLUSTER_ACCOUNT_PID"],
                                  c["CLUSTER_MYSQL_PID"], *c["CLUSTER_SERVICE_PIDS"].split(),
                                  *c["CLUSTER_NATS_PIDS"].split(), *c["CLUSTER_DB_PIDS"].split(),
                                  *c.get("CLUSTER_DB_CHECK_PIDS", "").split()]]
    yield c
    h.stop_run_cluster(proc, log, 60)
    tmp.cleanup()


def load(port, prefix, steps, records, workers=16, resend_on_idle_close=False):
    """h.cluster_load with this module's tokens, steps(sn, n) for every worker."""
    return h.cluster_load(port, TOKENS, prefix, lambda i, sn, n: steps(sn, n), records, workers,
                          resend_on_idle_close)


class Node:
    """A NATS node of the cluster, as harness.connected_node sees one."""

    def __init__(self, port, pid):
        self.port, self.pid = port, pid

    def poll(self):
        return 0 if h.gone(self.pid) else None


def test_load_through_nginx_survives_a_killed_copy_and_nats_node(cluster):
    c = cluster
    port = int(c["CLUSTER_PORT"])
    copies = dict(zip((f"registry_{p}" for p in c["CLUSTER_SERVICE_PORTS"].split()),
                      (int(p) for p in c["CLUSTER_SERVICE_PIDS"].split())))
    nodes = [Node(int(p), int(pid)) for p, pid in zip(c["CLUSTER_NATS_PORTS"].split(),
                                                       c["CLUSTER_NATS_PIDS"].split())]
    records = []

    def steps(sn, n):
        return (("add", "POST", "/Device/Add", [("T_sn", sn), ("T_tab", str(n % 7))]),
                ("list", "GET", "/Device/List", None),
                ("cg-add", "POST", "/ControlGroup/Add", [("T_name", sn)]),
                ("cg-list", "GET", "/ControlGroup/List", None))

    workers = load(port, "c", steps, records)
    time.sleep(2.0)
    # Kill a copy, and then a NATS node that one of the remaining copies uses (and, when there
    # is a choice, not the account service's, whose own reconnect would add refusals).
    victim_name = sorted(copies)[1]
    copy_killed_at = time.time()
    os.kill(copies[victim_name], signal.SIGKILL)
    time.sleep(1.5)
    survivors = [pid for name, pid in copies.items() if name != victim_name]
    used = [h.connected_node(pid, nodes) for pid in survivors]
    account_node = h.connected_node(int(c["CLUSTER_ACCOUNT_PID"]), nodes)
    candidates = [n for n in used if n is not None]
    assert candidates, "the remaining copies hold no NATS connection"
    node = next((n for n in candidates if n is not account_node), candidates[0])
    nats_killed_at = time.time()
    os.kill(node.pid, signal.SIGKILL)
    time.sleep(VERIFY_TIMEOUT + 2.0)
    workers.stop()

    assert records
    bad = [r for r in records if r["envelope"] is None]
    # Only requests on the killed copy when it died fail, and nginx says so with a 502.
    in_flight = [r for r in bad if r["status"] == 502 and r["t1"] >= copy_killed_at and
                 r["t0"] < copy_killed_at + IN_FLIGHT]
    assert [r for r in bad if r not in in_flight] == []
    assert len(in_flight) <= len(workers.threads)
    # Lists are asked again of another copy, changes are never sent twice.
    assert {r["kind"] for r in in_flight} <= {"add", "cg-add"}

    outcomes = collections.Counter(r["envelope"][:2] for r in records if r["envelope"])
    assert set(outcomes) <= {OK, REFUSED}, outcomes
    # Refusals come only from verifications lost with the NATS node.
    refused = [r for r in records if r["envelope"] and r["envelope"][:2] == REFUSED]
    assert all(nats_killed_at <= r["t1"] and r["t0"] < nats_killed_at + IN_FLIGHT
               for r in refused), refused[:3]
    late = [r for r in records if r["t0"] > nats_killed_at + IN_FLIGHT]
    assert late and all(r["envelope"][:2] == OK for r in late)
    for r in records:
        if r["kind"].endswith("list") and r["envelope"] and r["envelope"][:2] == OK:
            assert all(x["T_pid"] == r["tenant"] for x in r["envelope"][2])

    before = {r["server"] for r in records if r["t1"] < copy_killed_at and r["envelope"]}
    after = {r["server"] for r in records if r["t0"] > copy_killed_at + IN_FLIGHT}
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
    c["proc"].wait(timeout=60)
    deadline = time.time() + 10
    while not all(h.gone(pid) for pid in c["pids"]) and time.time() < deadline:
        time.sleep(0.05)
    assert [pid for pid in c["pids"] if not h.gone(pid)] == []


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
    workers = load(port, "r", steps, records, resend_on_idle_close=True)
    time.sleep(1.5)
    c["proc"].send_signal(signal.SIGUSR1)
    deadline = time.time() + 120
    while b"run-cluster: restarted" not in log.read_bytes():
        assert time.time() < deadline, log.read_text()[-3000:]
        assert c["proc"].poll() is None, log.read_text()[-3000:]
        time.sleep(0.1)
    time.sleep(1.0)  # and the restarted copies serve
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
    stored = collections.Counter(r[0] for r in db.sql("SELECT t_sn FROM device"))
    assert set(stored) == added and max(stored.values()) == 1
    deadline = time.time() + 10
    while len(account_logs(c)) < len(added) and time.time() < deadline:
        time.sleep(0.1)
    got = collections.Counter(l["T_txt"] for l in account_logs(c) if l["T_title"] == "设备添加")
    assert set(got) == added and max(got.values()) == 1
    for i in range(3):
        out = (c["dir"] / f"copy{i}" / "stdout.log").read_bytes().decode("utf-8", "replace")
        assert "ending on SIGTERM" in out and "could not be delivered" not in out
