"""Faults under load, with real servers on loopback and the service never restarted: a member
of a three-node NATS cluster killed, MariaDB stopped and started again, a read-only MariaDB,
ALTER TABLE on the service's tables, slow, oversized and vanishing HTTP clients."""

import collections
import contextlib
import os
import signal
import socket
import struct
import threading
import time
from pathlib import Path

import pytest

import harness as h
import test_admin as adm

TOKEN, TENANT, UUID = "tok-fault", 31, "uuid-fault"
OK = (200, "ok!")
REFUSED = (201, "请重新登陆!")
DATABASE_E = (203, "Database E!")
ID_E = (203, "Id E!")
FORM = "application/x-www-form-urlencoded"
TOKENS = {TOKEN: (TENANT, UUID), **h.MARKER}


class Env:
    pass


def code_msg(record):
    env = record["envelope"]
    return None if env is None else env[:2]


def timed(client, kind, method, path, fields=None, **extra):
    """One request, recorded with its start and end times and its envelope (None when the
    answer is not one of the service's envelopes)."""
    t0 = time.time()
    status, _, body = client.request(method, path, fields)
    env = h.envelope(body) if status == 200 else None
    return dict(kind=kind, t0=t0, t1=time.time(), status=status, envelope=env, body=body[:300],
                **extra)


def answered_since(records, workers, since, kinds):
    """Whether each of workers has had a request of every kind in kinds answered with one of
    the service's envelopes, begun after since."""
    seen = {(r["worker"], r["kind"]) for r in list(records)
            if r["t0"] > since and r["envelope"] is not None}
    return all((i, kind) in seen for i in range(workers) for kind in kinds)


# --- a member of the NATS cluster killed -------------------------------------------------------

@pytest.fixture
def cluster():
    tmp = h.TempDir("dr-it-faults-")
    e = Env()
    e.nodes = h.start_nats_cluster(tmp.path)
    e.db = h.shared_database().fresh("faults")
    e.port = h.free_port()
    urls = ",".join(f"127.0.0.1:{n.port}" for n in e.nodes)
    e.svc = h.start_service(tmp.path / "svc", h.conf_text(e.port, urls, e.db), port=e.port)
    e.node = h.wait_connected_node(e.svc.pid, e.nodes)
    e.others = [n for n in e.nodes if n is not e.node]
    # The account service sits on another member, so that it stays connected when the
    # service's member is killed.
    e.account = h.start_account_service(tmp.path, e.others[0].url, TOKENS)
    yield e
    for n in e.nodes:
        n.send_signal(signal.SIGCONT)  # a test may leave members paused
    for p in [e.svc, e.account] + e.nodes:
        p.stop(signal.SIGKILL)
    tmp.cleanup()


def test_member_killed_under_load_recovers_and_delivers_the_logs(cluster):
    e = cluster
    records = []
    count = 8

    def work(i, stop):
        c = h.Client(e.port, TOKEN)
        n = 0
        while not stop.is_set():
            sn = f"w{i}-{n}"
            n += 1
            records.append(timed(c, "add", "POST", "/Device/Add", [("T_sn", sn)], sn=sn, worker=i))
            records.append(timed(c, "list", "GET", "/ControlGroup/List", worker=i))

    workers = h.Workers(count, work)
    h.wait_until(lambda: answered_since(records, count, 0, ("add", "list")), "the first answers")
    # Logs that had arrived before the kill cannot be lost with the member.
    arrived = {l["T_txt"] for l in h.user_logs(e.account)}
    killed_at = time.time()
    e.node.send_signal(signal.SIGKILL)
    e.node.wait()
    h.wait_nats_reconnected(e.svc.pid, e.nodes, exclude=(e.node,))
    # From here on the service's connection is up again, with its reply subscription.
    settled = time.time()
    h.wait_until(lambda: answered_since(records, count, settled, ("add", "list")),
                 "answers to requests begun after the reconnect")
    workers.stop()

    assert e.svc.poll() is None
    outcomes = collections.Counter(code_msg(r) for r in records)
    assert set(outcomes) <= {OK, REFUSED}, outcomes
    # Requests already on their way to the member when it died are lost with it and end by
    # their time-out; every one begun once the service is connected again is verified.
    refused = [r for r in records if code_msg(r) == REFUSED]
    assert all(killed_at <= r["t1"] and r["t0"] < settled for r in refused), refused[:3]

    added = [r for r in records if r["kind"] == "add" and code_msg(r) == OK]
    # Delivery is at most once: a log on its way through the member when it died (not arrived
    # by then, published before the reconnect) may be lost with it. Every other log arrives, once.
    at_kill = {r["sn"] for r in added if r["sn"] not in arrived and r["t0"] < settled}
    sure = sorted(r["sn"] for r in added if r["sn"] not in at_kill)
    logs = h.logs_before_marker(e.account, e.port)
    got = collections.Counter(l["T_txt"] for l in logs)
    assert all(n == 1 for n in got.values())
    assert sorted(sn for sn in got if sn not in at_kill) == sure
    assert {(l["T_uuid"], l["T_title"]) for l in logs} == {(UUID, "设备添加")}
    rows = e.db.sql(f"SELECT t_sn FROM device WHERE t_pid = {TENANT}")
    assert sorted(r[0] for r in rows) == sorted(r["sn"] for r in added)


def test_logs_published_while_disconnected_arrive_after_the_reconnect(cluster):
    """Adds held at a table lock pass their verification before the kill and publish their logs
    after it, while the surviving members are paused: the logs wait in the reconnect buffer."""
    e = cluster
    held = 8
    lock = h.SqlSession(e.db)
    try:
        lock.run("LOCK TABLES device WRITE;")
        answers = {}

        def add(i, stop):
            c = h.Client(e.port, TOKEN)
            answers[i] = timed(c, "add", "POST", "/Device/Add", [("T_sn", f"held-{i}")])

        adds = h.Workers(held, add)
        h.wait_inserts_waiting(e.db, held)
        for n in e.others:
            n.send_signal(signal.SIGSTOP)
        e.node.send_signal(signal.SIGKILL)
        e.node.wait()
        lock.run("UNLOCK TABLES;")
        adds.stop()
    finally:
        lock.close()

    # Every add was answered while no member could take a message.
    assert [code_msg(answers[i]) for i in range(held)] == [OK] * held
    assert h.user_logs(e.account) == []

    for n in e.others:
        n.send_signal(signal.SIGCONT)
    c = h.Client(e.port, TOKEN)

    def verified():
        r = timed(c, "list", "GET", "/Device/List")
        assert code_msg(r) in (OK, REFUSED), r
        return code_msg(r) == OK

    h.wait_until(verified, "verifications after the members went on", interval=0)

    # The held logs leave the reconnect buffer once the client is connected again, on its own
    # time: waited for, then the marker shows that nothing else came.
    expected = sorted(f"held-{i}" for i in range(held))
    def held_logs():
        return sorted(t for t in (l.get("T_txt") or "" for l in h.user_logs(e.account))
                      if t.startswith("held-"))

    h.wait_until(lambda: held_logs() == expected, lambda: f"the held logs; came: {held_logs()}")
    logs = h.logs_before_marker(e.account, e.port)
    assert sorted(l["T_txt"] for l in logs) == expected
    assert all(l["T_uuid"] == UUID and l["T_title"] == "设备添加" for l in logs)


def test_unresponsive_members_do_not_stall_requests_that_need_no_nats(cluster):
    """With the other members paused (each takes connections and never says a word), the client
    reconnects again and again, each attempt waiting 2 s for a member's first line. A request that
    needs no NATS is answered during such an attempt, while verifications keep every I/O thread
    busy."""
    e = cluster
    for n in e.others:
        n.send_signal(signal.SIGSTOP)
    e.node.send_signal(signal.SIGKILL)
    e.node.wait()

    def verify(i, stop):
        c = h.Client(e.port, TOKEN)
        while not stop.is_set():
            c.request("GET", "/Device/List")

    # Three for each I/O thread: one per CPU the service may use.
    verifiers = 3 * len(os.sched_getaffinity(e.svc.pid))
    busy = h.Workers(verifiers, verify)
    paused = {n.port for n in e.others}

    def connections():
        return {(s.local, s.remote) for s in h.tcp_sockets(e.svc.pid) if s.state == "ESTABLISHED"}

    def attempt():
        """The service's connection to a paused member: a reconnect attempt under way."""
        return next(((local, remote) for local, remote in connections() if remote in paused),
                    None)

    answered_during = []
    try:
        h.wait_until(lambda: sum(local == e.port for local, _ in connections()) >= verifiers,
                     "the verifiers' connections")
        # Each try: an attempt under way, the 404, and the attempt still under way after the
        # answer. A stalled 404 comes after its attempt every time; a slow machine may only
        # make one try miss.
        for _ in range(10):
            dialling = h.wait_until(attempt, "a reconnect attempt to a paused member")
            status, _, _ = h.http(e.port, "GET", "/no/such/route")
            assert status == 404
            if dialling in connections():
                answered_during.append(dialling)
                break
    finally:
        for n in e.others:
            n.send_signal(signal.SIGCONT)
        busy.stop()
    assert answered_during, "every 404 waited for the end of a reconnect attempt"


# --- MariaDB stopped and started again ---------------------------------------------------------

def user_of_the_tables(db):
    """A user that may only read and change the tables of db's database (no administrative
    privilege, so the server's read_only holds for it); db is a user that may grant."""
    user = db.with_database(db.database)
    user.user, user.password = "registry_dml", "dml-password"
    db.sql(f"CREATE USER '{user.user}'@'127.0.0.1' IDENTIFIED BY '{user.password}'")
    db.sql(f"GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, INDEX ON `{db.database}`.* "
           f"TO '{user.user}'@'127.0.0.1'")
    return user


@contextlib.contextmanager
def own_database(tokens, tmp_prefix, tables_user=False):
    """The service on a MariaDB of its own, with a nats-server and the stand-in account service
    with tokens; with tables_user the service logs in as a user of the tables only (see
    user_of_the_tables), e.mariadb.db staying the administrator."""
    tmp = h.TempDir(tmp_prefix)
    e = Env()
    e.nats = h.start_nats(tmp.path)
    e.account = h.start_account_service(tmp.path, e.nats.url, tokens)
    e.mariadb = h.PrivateMariaDB(tmp.path)
    # While the server is down the service dials its port again and again; from an ephemeral
    # port equal to it, a dial would connect to itself and keep the server from starting again.
    h.move_mariadb(e.mariadb, h.free_port())
    e.db = user_of_the_tables(e.mariadb.db) if tables_user else e.mariadb.db
    e.port = h.free_port()
    e.svc = h.start_service(tmp.path / "svc", h.conf_text(e.port, f"127.0.0.1:{e.nats.port}", e.db),
                            port=e.port)
    try:
        yield e
    finally:
        e.svc.stop()
        e.account.stop()
        e.nats.stop()
        h.stop_mariadb(e.mariadb)
        e.mariadb.cleanup()
        tmp.cleanup()


@pytest.fixture
def private_db(request):
    """The service on a MariaDB of its own (own_database); with the parameter True it logs in as
    a user of the tables only."""
    with own_database(TOKENS, "dr-it-faults-db-", getattr(request, "param", False)) as e:
        yield e


def seed_own_records(db, count, tenant=TENANT, prefix="seed"):
    """count devices and count control groups of tenant, put into db's tables straight; gives
    the Ids of each, by index."""
    seed_device, seed_group = {}, {}
    for i in range(count):
        db.sql(f"INSERT INTO device (t_pid, t_sn, t_dev_name, t_tab, create_time, update_time) "
               f"VALUES ({tenant}, '{prefix}-{i}', 'd', 't', NOW(), NOW())")
        seed_device[i] = db.sql(f"SELECT ID FROM device WHERE t_pid = {tenant} "
                                f"AND t_sn = '{prefix}-{i}'")[0][0]
        db.sql(f"INSERT INTO device_sensor (t_pid, t_name, t_text, create_time, update_time) "
               f"VALUES ({tenant}, '{prefix}-{i}', '', NOW(), NOW())")
        seed_group[i] = db.sql(f"SELECT ID FROM device_sensor WHERE t_pid = {tenant} "
                               f"AND t_name = '{prefix}-{i}'")[0][0]
    return seed_device, seed_group


# The kinds of request mixed_work sends, and the title of each change's user-action log.
MIXED_KINDS = ("add", "list", "pu", "cg-add", "cg-list", "cg-delete")
MIXED_TITLES = {"add": "设备添加", "pu": "设备修改", "cg-add": "控制组添加", "cg-delete": "控制组删除"}


def mixed_work(port, token, records, seed_device, seed_group, prefix=""):
    """The work of h.Workers for a keep-alive client each: a device added, the devices listed,
    the worker's seed device modified, a control group added, the groups listed and the group
    just added deleted, again and again, each request recorded (timed) in records with its
    worker and the serial number (or name) it used."""
    def work(i, stop):
        c = h.Client(port, token)
        n = 0
        while not stop.is_set():
            sn = f"{prefix}w{i}-{n}"
            n += 1
            records.append(timed(c, "add", "POST", "/Device/Add", [("T_sn", sn)], sn=sn,
                                 worker=i))
            records.append(timed(c, "list", "GET", "/Device/List", worker=i))
            records.append(timed(c, "pu", "POST", "/Device/Pu",
                                 [("Id", seed_device[i]), ("T_sn", sn), ("T_devName", sn)], sn=sn,
                                 worker=i))
            records.append(timed(c, "cg-add", "POST", "/ControlGroup/Add", [("T_name", sn)],
                                 sn=sn, worker=i))
            listed = timed(c, "cg-list", "GET", "/ControlGroup/List", worker=i)
            records.append(listed)
            # The group just added, when the list could be read; else one that exists.
            gid = seed_group[i]
            if code_msg(listed) == OK:
                gid = next((g["Id"] for g in listed["envelope"][2] if g["T_name"] == sn), gid)
            records.append(timed(c, "cg-delete", "POST", "/ControlGroup/Delete",
                                 [("Id", str(gid)), ("T_name", sn)], sn=sn, worker=i))

    return work


def test_database_outage_answers_errors_and_recovers_without_restart(private_db):
    e = private_db
    workers_count = 6
    seed_device, seed_group = seed_own_records(e.db, workers_count)
    records = []

    def every_kind_since(t, what):
        h.wait_until(lambda: answered_since(records, workers_count, t, MIXED_KINDS), what)

    workers = h.Workers(workers_count, mixed_work(e.port, TOKEN, records, seed_device, seed_group))
    every_kind_since(0, "answers of every kind before the outage")
    h.stop_mariadb(e.mariadb)
    down_at = time.time()
    every_kind_since(down_at, "answers of every kind while the database is down")
    restart_at = time.time()
    e.mariadb.start_again()
    up_at = time.time()
    every_kind_since(up_at, "answers of every kind after the restart")
    workers.stop()

    assert e.svc.poll() is None
    allowed = {OK, DATABASE_E, ID_E}
    assert {code_msg(r) for r in records} <= allowed, [r for r in records
                                                        if code_msg(r) not in allowed][:3]
    # Modify and delete read the record by its Id first, and that read fails.
    expect_down = {"add": DATABASE_E, "list": DATABASE_E, "pu": ID_E, "cg-add": DATABASE_E,
                   "cg-list": DATABASE_E, "cg-delete": ID_E}
    expect_up = {kind: OK for kind in expect_down}
    down = [r for r in records if r["t0"] > down_at and r["t1"] < restart_at]
    up = [r for r in records if r["t0"] > up_at]
    assert down and up
    assert [r for r in down if code_msg(r) != expect_down[r["kind"]]] == []
    assert all(r["envelope"][2] is None for r in down)
    # The first statements after the restart already succeed: stale pooled connections are
    # replaced, not reported.
    assert [r for r in up if code_msg(r) != expect_up[r["kind"]]] == []

    changed = sorted((MIXED_TITLES[r["kind"]], r["sn"]) for r in records
                     if r["kind"] in MIXED_TITLES and code_msg(r) == OK)
    logs = h.logs_before_marker(e.account, e.port)
    assert sorted((l["T_title"], l["T_txt"]) for l in logs) == changed

    added = {r["sn"] for r in records if r["kind"] == "add" and code_msg(r) == OK}
    rows = {r[0] for r in e.db.sql(f"SELECT t_sn FROM device WHERE t_pid = {TENANT}")}
    assert added <= rows
    out = e.svc.stdout() + e.svc.stderr()
    assert e.db.password.encode() not in out


@pytest.mark.parametrize("private_db", [True], indirect=True)
def test_a_read_only_server_refuses_changes_and_serves_reads(private_db):
    """read_only on the server: every change answers Database E! (run once more on a new
    connection, which the server refuses as well), nothing is stored or logged for it, lists and
    the reads of modify and delete go on; once read_only is off, changes succeed again on the
    pool's new connections."""
    e = private_db
    admin = e.mariadb.db
    c = h.Client(e.port, TOKEN)

    def ask(method, path, fields=None):
        status, _, body = c.request(method, path, fields)
        env = h.envelope(body) if status == 200 else None
        return (status, body) if env is None else env

    assert ask("POST", "/Device/Add", [("T_sn", "before")])[:2] == OK
    (before,) = [d for d in ask("GET", "/Device/List")[2] if d["T_sn"] == "before"]
    admin.sql("SET GLOBAL read_only = 1")
    try:
        refused = [("POST", "/Device/Add", [("T_sn", "refused")]),
                   ("POST", "/Device/Pu", [("Id", str(before["Id"])), ("T_sn", "refused"),
                                           ("T_devName", "refused")]),
                   ("POST", "/ControlGroup/Add", [("T_name", "refused")]),
                   ("POST", "/Device/Delete", [("Id", str(before["Id"])), ("T_sn", "refused")])]
        for method, path, fields in refused:
            assert ask(method, path, fields)[:2] == DATABASE_E, path
        listed = ask("GET", "/Device/List")
        assert listed[:2] == OK and [d["T_sn"] for d in listed[2]] == ["before"]
        # With MysqlServer_RetryDelay the second try waits that long first (at a balancer, for
        # its health check to take the server out); the answer is the same. Both connections
        # are closed, and counted as retired for it.
        port, admin_port = h.free_port(), h.free_port()
        delayed = h.start_service(
            e.svc.cwd.parent / "svc-retry-delay",
            h.conf_text(port, f"127.0.0.1:{e.nats.port}", e.db,
                        f"MysqlServer_RetryDelay = 400\nadminport = {admin_port}\n"),
            port=port)
        try:
            late = h.Client(port, TOKEN)
            t0 = time.monotonic()
            status, _, body = late.request("POST", "/Device/Add", [("T_sn", "refused")])
            waited = time.monotonic() - t0
            assert status == 200 and h.envelope(body)[:2] == DATABASE_E
            assert waited >= 0.4, waited
            samples = adm.scrape(admin_port)
            assert [adm.value(samples, "device_registry_db_retired_connections_total", reason=r)
                    for r in ("cannot_serve", "lifetime")] == [2, 0]
        finally:
            delayed.stop()
    finally:
        admin.sql("SET GLOBAL read_only = 0")
    assert ask("POST", "/Device/Add", [("T_sn", "after")])[:2] == OK

    rows = admin.sql(f"SELECT t_sn, t_dev_name FROM device WHERE t_pid = {TENANT} ORDER BY ID")
    assert rows == [["before", ""], ["after", ""]]
    assert admin.sql(f"SELECT COUNT(*) FROM device_sensor WHERE t_pid = {TENANT}") == [["0"]]
    logs = h.logs_before_marker(e.account, e.port)
    assert [(l["T_title"], l["T_txt"]) for l in logs] == [("设备添加", "before"),
                                                           ("设备添加", "after")]
    assert b"Error 1290" in e.svc.stdout()


# --- ALTER TABLE under load --------------------------------------------------------------------

# Each scene: what an outside client (the administrator's connection) runs, one statement after
# another, on the service's tables while ALTER_WORKERS clients load the service, each scene with
# a tenant of its own. The columns added are ones the service does not know.
ALTER_SCENES = {
    "instant-add-column": [
        "ALTER TABLE device ADD COLUMN x_instant int NOT NULL DEFAULT 7, ALGORITHM=INSTANT"],
    "inplace-add-index": [
        "ALTER TABLE device ADD INDEX device_x_tab (t_tab), ALGORITHM=INPLACE, LOCK=NONE"],
    "inplace-rebuild": [
        "ALTER TABLE device_sensor ENGINE=InnoDB, ALGORITHM=INPLACE, LOCK=NONE"],
    "copy-type-change": [
        "ALTER TABLE device ADD COLUMN x_copy int NOT NULL DEFAULT 7",
        "ALTER TABLE device MODIFY x_copy bigint NOT NULL DEFAULT 7, ALGORITHM=COPY"],
    "copy-force": [
        "ALTER TABLE device_sensor FORCE, ALGORITHM=COPY",
        "ALTER TABLE device FORCE, ALGORITHM=COPY"],
    "instant-drop-column": [
        "ALTER TABLE device ADD COLUMN x_drop varchar(20) NOT NULL DEFAULT 'x' FIRST",
        "ALTER TABLE device DROP COLUMN x_drop, ALGORITHM=INSTANT"],
}
ALTER_TOKENS = {f"tok-alter-{k}": (4100 + k, f"uuid-alter-{k}") for k in range(len(ALTER_SCENES))}
ALTER_WORKERS = 6
# Rows of a tenant no client asks for, so that a rebuild of the table takes a while.
FILLER_TENANT, FILLER_ROWS = 4099, 300000
DEVICE_KEYS = ["Id", "T_pid", "T_sn", "T_devName", "T_tab", "CreateTime", "UpdateTime"]
GROUP_KEYS = ["Id", "T_pid", "T_name", "T_text", "CreateTime", "UpdateTime"]


@pytest.fixture(scope="module")
def altered():
    with own_database({**ALTER_TOKENS, **h.MARKER}, "dr-it-faults-alter-") as e:
        for table, columns, values in (
                ("device", "t_sn, t_dev_name, t_tab", "CONCAT('filler-', seq), 'f', 'f'"),
                ("device_sensor", "t_name, t_text", "CONCAT('filler-', seq), 'f'")):
            e.db.sql(f"INSERT INTO {table} (t_pid, {columns}, create_time, update_time) "
                     f"SELECT {FILLER_TENANT}, {values}, NOW(), NOW() "
                     f"FROM seq_1_to_{FILLER_ROWS}")
        yield e


def reprepared(db):
    """How many prepared statements the server has prepared again for a change of their tables."""
    return int(db.sql("SHOW GLOBAL STATUS LIKE 'Com_stmt_reprepare'")[0][1])


def orm_failures(text):
    return [line for line in text.splitlines() if line.startswith("[ORM]") and " - [FAIL " in line]


@pytest.mark.parametrize("scene", list(ALTER_SCENES))
def test_alter_table_under_load_fails_nothing(altered, scene):
    """ALTER TABLE by an outside client while the service serves: statements wait at the
    server's metadata locks (a change, for as long as a copy of the table takes) rather than
    fail, and the server prepares the service's statements again itself, so every request is
    answered ok, every change is stored and logged once, the lists answer the service's own
    columns only, and no statement fails on the console."""
    e = altered
    k = list(ALTER_SCENES).index(scene)
    token, (tenant, uuid) = f"tok-alter-{k}", ALTER_TOKENS[f"tok-alter-{k}"]
    seed_device, seed_group = seed_own_records(e.db, ALTER_WORKERS, tenant, f"seed{k}")
    console_from = len(e.svc.stdout())
    reprepared_before = reprepared(e.mariadb.db)
    records = []

    def every_kind_since(t, what):
        h.wait_until(lambda: answered_since(records, ALTER_WORKERS, t, MIXED_KINDS), what)

    workers = h.Workers(ALTER_WORKERS, mixed_work(e.port, token, records, seed_device, seed_group,
                                                  prefix=f"a{k}-"))
    spans = []
    try:
        every_kind_since(0, "answers of every kind before the ALTER")
        for statement in ALTER_SCENES[scene]:
            t0 = time.time()
            e.mariadb.db.sql(statement)
            spans.append((t0, time.time()))
            every_kind_since(spans[-1][1], f"answers of every kind after {statement!r}")
    finally:
        workers.stop()

    assert e.svc.poll() is None
    again = reprepared(e.mariadb.db) - reprepared_before
    failed = [r for r in records if code_msg(r) != OK]
    during = [r for r in records if any(r["t0"] < t1 and r["t1"] > t0 for t0, t1 in spans)]
    print(f"alter {scene}: {len(records)} requests, {len(failed)} failed, {len(during)} during "
          f"the ALTERs (each {', '.join(f'{t1 - t0:.3f}' for t0, t1 in spans)} s), slowest "
          f"answer {max(r['t1'] - r['t0'] for r in records):.3f} s, {again} statements prepared "
          f"again by the server")
    assert failed == [], failed[:3]
    # The statements the service had prepared met the changed table (the server prepares them
    # again itself, before it would answer error 1615).
    assert again > 0
    for r in records:
        if r["kind"] in ("list", "cg-list"):
            keys = DEVICE_KEYS if r["kind"] == "list" else GROUP_KEYS
            assert all(list(d) == keys for d in r["envelope"][2]), r["body"]

    # Every device added is stored once, and nothing else; each worker's seed device carries
    # the name of its last modify; every group added was deleted again.
    added = collections.Counter(r["sn"] for r in records if r["kind"] == "add")
    seeds = set(seed_device.values())
    rows = e.db.sql(f"SELECT ID, t_sn, t_dev_name FROM device WHERE t_pid = {tenant}")
    assert collections.Counter(sn for i, sn, _ in rows if i not in seeds) == added
    last_pu = {r["worker"]: r["sn"] for r in records if r["kind"] == "pu"}
    assert {i: name for i, _, name in rows if i in seeds} == {
        seed_device[w]: sn for w, sn in last_pu.items()}
    groups = e.db.sql(f"SELECT ID FROM device_sensor WHERE t_pid = {tenant}")
    assert sorted(g for (g,) in groups) == sorted(seed_group.values())

    changed = sorted((MIXED_TITLES[r["kind"]], r["sn"]) for r in records
                     if r["kind"] in MIXED_TITLES)
    logs = [l for l in h.logs_before_marker(e.account, e.port) if l["T_uuid"] == uuid]
    assert sorted((l["T_title"], l["T_txt"]) for l in logs) == changed
    assert orm_failures(e.svc.stdout()[console_from:].decode("utf-8", "replace")) == []


# --- slow, oversized and vanishing clients -----------------------------------------------------

SLOW = 1000


@pytest.fixture(scope="module")
def plain():
    # A thousand client sockets here and a thousand in the service, which inherits the limit.
    h.raise_fd_limit(4096)
    with h.service_stack({TOKEN: (TENANT, UUID)}, "faultshttp", "dr-it-faults-http-") as e:
        yield e


def served(e, timeout=60.0):
    """A verified list and a 404 are answered right."""
    status, _, body = h.http(e.port, "GET", "/Device/List", {"Cookie": f"User_tokey={TOKEN}"},
                             timeout=timeout)
    assert status == 200 and h.envelope(body)[:2] == OK
    assert h.http(e.port, "GET", "/nowhere", timeout=timeout)[0] == 404


def client_sockets(e):
    """The service's connections from clients (its listener left out)."""
    return [s for s in h.tcp_sockets(e.svc.pid) if s.local == e.port and s.state != "LISTEN"]


def fd_baseline(e):
    """The service's descriptors once it has closed the connections of a list and a 404."""
    served(e)
    h.wait_until(lambda: not client_sockets(e), "the service to close its client connections")
    return h.fd_count(e.svc.pid)


def wait_fds(e, level):
    h.wait_until(lambda: h.fd_count(e.svc.pid) <= level,
                 lambda: f"the service holds {h.fd_count(e.svc.pid)} descriptors, {level} before")


def connect_many(port, count):
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        socks.append(s)
    return socks


def open_file_limit(pid):
    for line in Path(f"/proc/{pid}/limits").read_text().splitlines():
        if line.startswith("Max open files"):
            return int(line.split()[3])
    raise RuntimeError("no open-file limit")


def test_a_thousand_slow_clients_do_not_keep_others_from_being_served(plain):
    e = plain
    # Both sides hold a socket per client, and a few hundred descriptors more.
    for who, pid in (("this test", os.getpid()), ("the service", e.svc.pid)):
        limit = open_file_limit(pid)
        assert limit >= SLOW + 200, (f"the open-file limit of {who} ({limit}) is too low for "
                                     f"{SLOW} clients: raise its hard limit (ulimit -Hn)")
    base = fd_baseline(e)
    head = f"GET /Device/List HTTP/1.1\r\nHost: x\r\nCookie: User_tokey={TOKEN}\r\n\r\n".encode()
    socks = connect_many(e.port, SLOW)
    try:
        h.wait_until(lambda: h.fd_count(e.svc.pid) >= base + SLOW, "the slow clients accepted")
        # A byte of each head at a time; between them, others are served.
        for i in range(5):
            for s in socks:
                s.send(head[i:i + 1])
            served(e)
            served(e)
        # Nobody is dropped for being slow.
        assert h.fd_count(e.svc.pid) >= base + SLOW
    finally:
        for s in socks:
            s.close()
    wait_fds(e, base)
    assert e.svc.poll() is None


def exchange(port, data, timeout=60.0):
    """Sends data (while reading, so a server that answers early is heard) and gives what came
    back until the server closed."""
    got = bytearray()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        def send():
            try:
                for i in range(0, len(data), 1 << 16):
                    s.sendall(data[i:i + (1 << 16)])
            except OSError:
                pass  # the server stopped reading: it has answered

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        while True:
            try:
                chunk = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            got += chunk
        sender.join(timeout)
    return bytes(got)


MIB = 1 << 20


@pytest.mark.parametrize("name,data", [
    ("request line", b"GET /Device/List?x=" + b"a" * (2 * MIB) + b" HTTP/1.1\r\nHost: x\r\n\r\n"),
    ("one header", b"GET /Device/List HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * (2 * MIB) +
     b"\r\n\r\n"),
    ("cookie", b"GET /Device/List HTTP/1.1\r\nHost: x\r\nCookie: User_tokey=" + b"c" * (2 * MIB) +
     b"\r\n\r\n"),
    ("many headers", b"GET /Device/List HTTP/1.1\r\nHost: x\r\n" +
     b"".join(b"X-H%d: %s\r\n" % (i, b"v" * 40) for i in range(40000)) + b"\r\n"),
    ("endless line", b"GET /" + b"e" * (8 * MIB)),
    ("endless headers", b"POST /Device/Add HTTP/1.1\r\nHost: x\r\n" + b"X: y\r\n" * (MIB * 2)),
])
def test_oversized_request_heads_are_refused(plain, name, data):
    e = plain
    base = fd_baseline(e)
    answer = exchange(e.port, data)
    status, _, _ = h.parse_response(answer)
    assert 400 <= status < 500, (name, answer[:200])
    assert e.svc.poll() is None
    served(e)
    wait_fds(e, base)


PARTIAL_BODIES = {
    "form body": (b"POST /Device/Add HTTP/1.1\r\nHost: x\r\nContent-Type: " + FORM.encode() +
                  b"\r\nContent-Length: 10000000\r\n\r\nT_sn=" + b"s" * 100000),
    "multipart body": (b"POST /ControlGroup/Add HTTP/1.1\r\nHost: x\r\n"
                       b"Content-Type: multipart/form-data; boundary=XyZ\r\n"
                       b"Content-Length: 100000000\r\n\r\n--XyZ\r\n"
                       b"Content-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n" +
                       b"m" * 300000),
    "chunked body": (b"PUT /Device/Pu HTTP/1.1\r\nHost: x\r\nContent-Type: " + FORM.encode() +
                     b"\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" + b"k" * 5000),
    "waits for 100-continue": (b"POST /Device/Add HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                               b"Content-Type: " + FORM.encode() +
                               b"\r\nContent-Length: 5000000\r\n\r\n"),
}


@pytest.mark.parametrize("abort", [False, True], ids=["close", "reset"])
@pytest.mark.parametrize("name", sorted(PARTIAL_BODIES))
def test_clients_gone_mid_body_release_everything(plain, name, abort):
    e = plain
    base = fd_baseline(e)
    socks = connect_many(e.port, 50)
    for s in socks:
        s.sendall(PARTIAL_BODIES[name])

    def all_read():
        """Whether the service holds every connection and has read all that came on them."""
        ours = [s for s in h.tcp_sockets(os.getpid()) if s.remote == e.port]
        theirs = client_sockets(e)
        return (len(theirs) == len(socks) and all(s.tx_queue == 0 for s in ours) and
                all(s.rx_queue == 0 for s in theirs))

    # The bodies are being read.
    h.wait_until(all_read, "the service to read what the clients sent")
    for s in socks:
        if abort:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    wait_fds(e, base)
    assert e.svc.poll() is None
    served(e)
