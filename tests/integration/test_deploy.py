"""A deploy under load without a single failed request: through scripts/run-cluster's front
(HAProxy checking each copy's /readyz, copies drained and readied through its runtime API), the
three copies restarted one after another (SIGUSR1) and then one Galera node replaced (SIGHUP:
drained in the database HAProxy, shut down once the copies' connections to it have left, started
again and put back once Synced). The clients never send a request twice (one request per attempt,
keep-alive, a new connection only after the server closed one with Connection: close): every
request is answered 200 with Code 200, every add is stored once on every node and logged once.

DR_DEPLOY_WORKERS and DR_DEPLOY_SECONDS (the load's least length) scale it up for the figures
of a full run (e.g. 32 and 90); the figures are printed either way."""

import collections
import json
import os
import signal
import time

import harness as h
import test_galera as g

TOKENS = {f"tok-dp-{i}": (700 + i, f"uuid-dp-{i}") for i in range(4)}
OK = (200, "ok!")
TITLES = {"add": "设备添加", "cg-add": "控制组添加"}
TABLES = {"add": ("device", "t_sn"), "cg-add": ("device_sensor", "t_name")}
WORKERS = int(os.environ.get("DR_DEPLOY_WORKERS", "12"))
SECONDS = float(os.environ.get("DR_DEPLOY_SECONDS", "0"))


def account_logs(c):
    return [json.loads(line) for line in
            (c.dir / "account-service.log").read_text().splitlines() if line.startswith("{")]


def front_servers(c):
    """The front's view of each copy: name -> status."""
    out = {}
    for line in h.http(int(c.env["CLUSTER_FRONT_STATS_PORT"]), "GET", "/;csv")[2].decode() \
            .splitlines()[1:]:
        row = line.split(",")
        if row[0] == "copies" and row[1].startswith("copy"):
            out[row[1]] = row[17]
    return out


def steps(i, sn, n):
    # Adds and lists of devices and of control groups, a small form each.
    return (("add", "POST", "/Device/Add", [("T_sn", sn), ("T_tab", str(n % 7))]),
            ("list", "GET", "/Device/List", None),
            ("cg-add", "POST", "/ControlGroup/Add", [("T_name", sn)]),
            ("cg-list", "GET", "/ControlGroup/List", None))


def test_copies_restarted_and_a_node_replaced_under_load_fail_no_request():
    with g.running_cluster("dr-it-deploy-", {**TOKENS, **h.MARKER}) as c:
        assert c.env["CLUSTER_FRONT_PID"] and set(front_servers(c).values()) == {"UP"}
        old_copies = [int(p) for p in c.env["CLUSTER_SERVICE_PIDS"].split()]
        old_node = c.node_pids[0]
        copies = {f"registry_{p}" for p in c.copy_ports}
        records = []
        t0 = time.time()
        workers = h.cluster_load(c.port, TOKENS, "dp", steps, records, WORKERS)
        try:
            h.wait_until(lambda: {r["server"] for r in list(records) if r["envelope"]} == copies,
                         "answers from every copy")
            c.proc.send_signal(signal.SIGUSR1)
            c.wait_log("run-cluster: restarted", 600)
            restarted_at = time.time()
            c.proc.send_signal(signal.SIGHUP)
            c.wait_log("run-cluster: database node 0 replaced", 900, failure="not replaced")
            replaced_at = time.time()
            # Every client has had requests answered since, by every copy, and the load ran at
            # least SECONDS.
            h.wait_until(lambda: {r["worker"] for r in list(records) if r["t0"] > replaced_at} ==
                         set(range(WORKERS)) and
                         {r["server"] for r in list(records) if r["t0"] > replaced_at} == copies,
                         "answers from every copy and to every client after the replacement",
                         timeout=120)
            while time.time() < t0 + SECONDS:
                time.sleep(0.2)
        finally:
            workers.stop()
        stopped_at = time.time()

        failed = [r for r in records if r["envelope"] is None or r["envelope"][:2] != OK]
        figures = dict(workers=WORKERS, seconds=round(stopped_at - t0, 1), requests=len(records),
                       failed=len(failed),
                       slowest=round(max(r["t1"] - r["t0"] for r in records), 3),
                       copies_restarted_after=round(restarted_at - t0, 1),
                       node_replaced_after=round(replaced_at - t0, 1),
                       failed_at=sorted({round(r["t1"] - t0, 1) for r in failed}),
                       failed_as=dict(collections.Counter(
                           f"{r['kind']} {r['status']} {r['body'][:60]!r}" for r in failed)))
        print("deploy figures:", json.dumps(figures, ensure_ascii=False))
        if failed:
            print("statements that failed:", *g.storage_errors(c)[-10:], sep="\n  ")
            print("run-cluster said:", c.log.read_text()[-2500:])
        assert failed == [], figures

        # New processes: every copy, and the replaced node (shut down cleanly).
        env = h.read_cluster_env(c.dir / "cluster.env")
        new_copies = [int(p) for p in env["CLUSTER_SERVICE_PIDS"].split()]
        assert all(h.gone(p) for p in old_copies) and not any(h.gone(p) for p in new_copies)
        assert int(env["CLUSTER_DB_PIDS"].split()[0]) != old_node and h.gone(old_node)
        log = c.log.read_text()
        assert log.count("restart done") == 3 and "ended with status 143" in log
        assert "Galera node 0 shut down with status 0" in log
        assert set(front_servers(c).values()) == {"UP"}
        assert {s[0] for s in c.haproxy_servers().values()} == {"UP"}

        # Every add answered is a row once on every node, and the nodes hold the same rows.
        for kind, (table, column) in TABLES.items():
            answered = {r["sn"] for r in records if r["kind"] == kind}
            contents = []
            for node in c.nodes:
                rows = node.sql(f"SELECT ID, {column} FROM {table} WHERE {column} LIKE 'dp%' "
                                "ORDER BY ID")
                contents.append(rows)
                stored = collections.Counter(text for _, text in rows)
                assert set(stored) == answered and max(stored.values()) == 1, (kind, node)
            assert all(rows == contents[0] for rows in contents)

        # And logged once each, by whichever copy took it.
        logs = h.logs_before_marker(lambda: account_logs(c), c.copy_ports)
        for kind, title in TITLES.items():
            answered = {r["sn"] for r in records if r["kind"] == kind}
            got = collections.Counter(l["T_txt"] for l in logs if l["T_title"] == title and
                                      str(l["T_txt"]).startswith("dp"))
            assert set(got) == answered and max(got.values()) == 1, kind
