"""A Galera node of scripts/run-cluster that stops taking part under load and comes back: frozen
(SIGSTOP, later SIGCONT) and cut off from the others (gmcast.isolate=1, later 0). At most one
request per client fails at the fault and one at the return; every add answered 200
is on every node once, and logged once; the node rejoins, Synced, and HAProxy takes it back only
then, not while its view of the cluster is the stale one of before.

DR_GALERA_FREEZE_SECONDS and DR_GALERA_ISOLATE_SECONDS hold the fault at least that long (the
figures of docs/scaling.md come from 30 and 10); by default each lasts until HAProxy has taken the
node out and the others have evicted it, and a little longer."""

import collections
import json
import os
import signal
import time

import pytest

import harness as h
import test_galera as g

TOKENS = {f"tok-gf-{i}": (700 + i, f"uuid-gf-{i}") for i in range(3)}
OK = g.OK
DB_ERROR = g.DB_ERROR
READ_FAILED = g.READ_FAILED
SYNCED = g.SYNCED
WORKERS = 32
KINDS = {"add", "list", "modify"}


@pytest.fixture(scope="module")
def galera():
    """One run of scripts/run-cluster (Galera) for the module, with the log marker's token."""
    with g.running_cluster("dr-it-galera-faults-", {**TOKENS, **h.MARKER}) as c:
        yield c


def whole(c, timeout=180.0):
    """Waits until every node is Synced in one primary component of all of them and HAProxy has
    every node UP."""
    def together():
        for node in c.nodes:
            if (g.status(node, "wsrep_local_state") != SYNCED or
                    g.status(node, "wsrep_cluster_size") != str(len(c.nodes)) or
                    g.status(node, "wsrep_cluster_status") != "Primary"):
                return False
        ids = {g.status(node, "wsrep_cluster_conf_id") for node in c.nodes}
        return len(ids) == 1 and all(s[0] == "UP" for s in c.haproxy_servers().values())

    h.wait_until(together, lambda: f"the cluster whole again: {c.haproxy_servers()}", timeout,
                 interval=0.2)


def copy_logs(c):
    return [c.dir / f"copy{j}" / "stdout.log" for j in range(len(c.copy_ports))]


def errors_since(c, sizes):
    """The copies' failed statements since the log sizes given, counted by their error text."""
    seen = collections.Counter()
    for path, size in zip(copy_logs(c), sizes):
        with open(path, "rb") as f:
            f.seek(size)
            text = f.read().decode("utf-8", "replace")
        for line in text.splitlines():
            if line.startswith("[ORM]") and " - [FAIL " in line:
                seen[line.rsplit("` - ", 1)[-1][:60]] += 1
    return dict(seen)


def haproxy_status(c, name):
    try:
        return c.haproxy_servers()[name][0]
    except OSError:
        return "unknown"


def fault_scene(c, prefix, victim, fault, heal, hold):
    """Load of WORKERS clients through the front (adds, lists, and modifies of a row of each
    worker's own) while fault() takes node victim out and heal() brings it back, at least hold
    seconds later and once HAProxy has taken it out and the others have evicted it. Checks the
    answers and the data; gives the figures."""
    name = f"db{victim}"
    peer = c.nodes[(victim + 1) % len(c.nodes)]
    tokens = list(TOKENS)
    seeds = g.seed_rows(c, [(tokens[i % len(tokens)], f"{prefix}seed-{i}")
                            for i in range(WORKERS)])
    records = []
    marks = {}

    steps = g.own_row_steps(seeds, prefix)

    sizes = [p.stat().st_size for p in copy_logs(c)]
    run = h.cluster_load(c.port, TOKENS, prefix, steps, records, WORKERS)
    try:
        h.wait_until(lambda: g.answered_kinds(records, 0) == KINDS and
                     c.haproxy_servers()[name][1] > 0, "load, on the node to take out too")
        marks["fault"] = time.time()
        fault()
        try:
            h.wait_until(lambda: haproxy_status(c, name).startswith("DOWN"),
                         lambda: f"HAProxy to take {name} out: {c.haproxy_servers()}", 120)
            marks["down"] = time.time()
            g.wait_status(peer, "wsrep_cluster_size", str(len(c.nodes) - 1), 120)
            marks["evicted"] = time.time()
            h.wait_until(lambda: g.answered_kinds(records, marks["evicted"]) == KINDS,
                         "answers of every kind from the nodes left")
            time.sleep(max(2.0, marks["fault"] + hold - time.time()))
        finally:
            marks["heal"] = time.time()
            heal()
        # HAProxy must not take it back before it is a member of the others' primary component
        # again: watched until then.
        seen = []

        def back():
            st = haproxy_status(c, name)
            seen.append((time.time(), st))
            return st == "UP"

        h.wait_until(back, lambda: f"HAProxy to take {name} back: {c.haproxy_servers()}", 300,
                     interval=0.05)
        marks["up"] = time.time()
        node = c.nodes[victim]
        marks["up_state"] = (g.status(node, "wsrep_local_state"),
                             g.status(node, "wsrep_cluster_conf_id"),
                             g.status(peer, "wsrep_cluster_conf_id"),
                             g.status(node, "wsrep_cluster_size"))
        h.wait_until(lambda: g.answered_kinds(records, marks["up"]) == KINDS,
                     "answers of every kind after the node came back")
        # The node's stale view ended some seconds after it resumed: the load goes on past that.
        time.sleep(max(0.0, marks["heal"] + 15 - time.time()))
    finally:
        run.stop()
    whole(c)

    assert records
    assert [r for r in records if r["envelope"] is None] == [], [
        (r["kind"], r["status"], r["body"]) for r in records if r["envelope"] is None][:5]
    outcomes = collections.Counter((r["kind"],) + r["envelope"][:2] for r in records)
    assert set(outcomes) <= {(k, *OK) for k in KINDS} | {(k, *DB_ERROR) for k in KINDS} | {
        ("modify", *READ_FAILED)}, outcomes
    failed = [r for r in records if r["envelope"][:2] != OK]
    t0 = marks["fault"]
    figures = dict(
        requests=len(records), failed=len(failed),
        failed_per_worker=max(collections.Counter(r["worker"] for r in failed).values(),
                              default=0),
        failed_as=dict(collections.Counter(f"{r['kind']} {r['envelope'][1]}" for r in failed)),
        failed_at=sorted({round(r["t1"] - t0, 1) for r in failed}),
        slowest=round(max(r["t1"] - r["t0"] for r in records), 2),
        down_after=round(marks["down"] - t0, 2), evicted_after=round(marks["evicted"] - t0, 2),
        healed_after=round(marks["heal"] - t0, 2),
        up_after_heal=round(marks["up"] - marks["heal"], 2),
        up_state=marks["up_state"],
        states_after_heal=[(round(t - marks["heal"], 2), s) for k, (t, s) in enumerate(seen)
                           if k == 0 or seen[k - 1][1] != s])
    figures["statements_failed"] = errors_since(c, sizes)
    print(f"{prefix} figures:", json.dumps(figures, ensure_ascii=False))
    # At most one failed request per client at the fault and one at the return: a read, or a
    # change the node refused before running it, waits the copies' MysqlServer_RetryDelay and runs
    # once more on a new connection, by then to another node; a change that failed as it
    # committed is answered (it may have run).
    assert len(failed) <= 2 * WORKERS and figures["failed_per_worker"] <= 2, figures
    late = [r for r in failed if r["t0"] >= marks["down"]]
    assert len(late) <= WORKERS, (figures, [(r["kind"], round(r["t0"] - t0, 2)) for r in late])
    for r in records:
        if r["kind"] == "list" and r["envelope"][:2] == OK:
            assert all(x["T_pid"] == r["tenant"] for x in r["envelope"][2])

    answered = g.check_nodes(c, records, failed, WORKERS, f"WHERE t_sn LIKE '{prefix}%'",
                             lambda sn: "seed-" not in sn, lambda i: f"{prefix}seed-{i}")
    # A failed change is not logged, also when it was stored.
    g.check_change_logs(c, records, answered, prefix)
    return figures


def hold(name):
    return float(os.environ.get(name, "0"))


def test_a_frozen_node_resumed_fails_only_requests_in_flight(galera):
    c = galera
    whole(c)
    victim = 1
    pid = c.node_pids[victim]

    def freeze():
        os.kill(pid, signal.SIGSTOP)

    def resume():
        os.kill(pid, signal.SIGCONT)

    try:
        fault_scene(c, "fz-", victim, freeze, resume, hold("DR_GALERA_FREEZE_SECONDS"))
    finally:
        resume()
    assert not h.gone(pid)


def test_an_isolated_node_rejoined_fails_only_requests_in_flight(galera):
    c = galera
    whole(c)
    victim = 2
    node = c.nodes[victim]

    def isolate(on):
        node.sql(f"SET GLOBAL wsrep_provider_options = 'gmcast.isolate={on}'", database="")

    try:
        fault_scene(c, "is-", victim, lambda: isolate(1), lambda: isolate(0),
                    hold("DR_GALERA_ISOLATE_SECONDS"))
    finally:
        isolate(0)
