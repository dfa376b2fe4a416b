"""The running limit under a held row lock: one tenant's adds hang at the server, and the other
tenants' lists go on. Tenant 1's statements hold at most their share of the places
(MysqlServer_MaxRunningStatements = 4, three tenants: two), its further adds give up waiting
for a place after MysqlServer_MaxQueueWait and fail as any failed statement; nothing is stored
that was not acknowledged."""

import collections
import time

import pytest

import harness as h

OK = (200, "ok!")
DATABASE_E = (203, "Database E!")
TENANTS = {"tok-fair-1": (1, "uuid-fair-1"), "tok-fair-2": (2, "uuid-fair-2"),
           "tok-fair-3": (3, "uuid-fair-3")}
WAIT_TEXT = b"ms for a place among the 4 running statements (MysqlServer_MaxQueueWait"


def code_msg(record):
    env = record["envelope"]
    return None if env is None else tuple(env[:2])


@pytest.fixture
def stack():
    with h.service_stack(dict(TENANTS, **h.MARKER), "fair", "dr-it-fair-",
                         extra_conf="MysqlServer_MaxRunningStatements = 4\n") as s:
        yield s


def test_a_held_row_lock_stops_only_its_tenant(stack):
    s = stack
    for pid in (1, 2, 3):
        s.db.sql("INSERT INTO device (t_pid, t_sn, t_dev_name, t_tab, create_time, update_time) "
                 f"VALUES ({pid}, 'seed-{pid}', 'd', 't', NOW(), NOW())")
    records = []

    # Workers 0, 3, 6, ... are tenant 1's (cluster_load deals the tokens out in turn): six of
    # them add, more than tenant 1's two places. Tenants 2 and 3 list, three workers each.
    def steps(i, sn, n):
        if i % 3 == 0:
            return [("add", "POST", "/Device/Add", [("T_sn", sn)])]
        return [("list", "GET", "/Device/List", None)]

    def answered(kind, tenant, since, code=None):
        return [r for r in list(records) if r["kind"] == kind and r["tenant"] == tenant
                and r["t0"] > since and (code is None or code_msg(r) == code)]

    workers = h.cluster_load(s.port, TENANTS, "fair", steps, records, workers=18)
    lock = h.SqlSession(s.db)
    try:
        h.wait_until(lambda: answered("add", 1, 0, OK) and answered("list", 2, 0, OK)
                     and answered("list", 3, 0, OK), "the first answers of every tenant")
        lock.run("BEGIN; SELECT * FROM device WHERE t_pid = 1 FOR UPDATE;")
        held = time.time()
        # Two of tenant 1's adds wait at the server for the lock; the rest, in the service's
        # line, give up one after another. The other tenants' lists keep being answered.
        h.wait_inserts_waiting(s.db, 2)
        h.wait_until(lambda: len(answered("add", 1, held, DATABASE_E)) >= 6,
                     "tenant 1's adds given up in the service's line")
        h.wait_until(lambda: len(answered("list", 2, held, OK)) >= 20
                     and len(answered("list", 3, held, OK)) >= 20,
                     "lists of tenants 2 and 3 while tenant 1's adds hang")
        lock.run("ROLLBACK;")
        released = time.time()
        h.wait_until(lambda: answered("add", 1, released, OK), "an add of tenant 1's after the lock")
    finally:
        lock.close()
        workers.stop()

    outcomes = collections.Counter((r["kind"], r["tenant"], code_msg(r)) for r in records)
    assert set(outcomes) <= {("add", 1, OK), ("add", 1, DATABASE_E), ("list", 2, OK),
                             ("list", 3, OK)}, outcomes
    # Each add that failed gave up waiting for a place, not at the server (its lock was held for
    # less than the server's own lock-wait limit): its statement's console entry names the wait.
    out = s.svc.stdout()
    gave_up = [line for line in out.split(b"\n") if WAIT_TEXT in line and b"[FAIL" in line]
    assert len(gave_up) == outcomes[("add", 1, DATABASE_E)] > 0, out[-2000:]
    assert all(b"INSERT INTO" in line for line in gave_up), gave_up[:3]

    # Every acknowledged add stored, once; none that failed.
    added = collections.Counter(r["sn"] for r in records if r["kind"] == "add" and code_msg(r) == OK)
    rows = collections.Counter(r[0] for r in s.db.sql("SELECT t_sn FROM device WHERE t_pid = 1"))
    del rows["seed-1"]
    assert rows == added

    # Afterwards the service's line is empty again: new adds and lists go through at once.
    c = h.Client(s.port, "tok-fair-1")
    status, _, body = c.request("POST", "/Device/Add", [("T_sn", "after")])
    assert status == 200 and h.envelope(body)[:2] == OK
