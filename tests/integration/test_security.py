"""Outside input against the service: SQL metacharacters in every field, the MySQL password in
every output, and one tenant reaching for another's records through every route, method and
parameter spelling."""

import collections
import itertools
import random
import string
import subprocess

import pytest

import harness as h

FORM = "application/x-www-form-urlencoded"
OK = (200, "ok!")


class Env:
    pass


def rand(k=8):
    return "".join(random.choices(string.ascii_lowercase + string.digits, k=k))


def send(port, method, path, token, fields=(), where="body", extra_query=""):
    """One request with fields in the URL query, a URL-encoded body or a multipart body."""
    headers = {"Cookie": f"User_tokey={token}"}
    body = None
    query = extra_query
    if where == "query":
        query = "&".join(x for x in (h.form(fields), extra_query) if x)
    elif where == "body":
        body = h.form(fields)
        headers["Content-Type"] = FORM
    elif where == "multipart":
        body, headers["Content-Type"] = h.multipart(fields)
    target = path + ("?" + query if query else "")
    return h.http(port, method, target, headers, body)


def answer(port, method, path, token, fields=(), where="body"):
    status, _, body = send(port, method, path, token, fields, where)
    assert status == 200, body[:300]
    env = h.envelope(body)
    assert env is not None, body[:300]
    return env


# --- SQL metacharacters ------------------------------------------------------------------------

NASTY = [
    "'", '"', "\\", "`", "';--", "' OR '1'='1", '" OR "1"="1', "Robert'); DROP TABLE device;--",
    "1; DELETE FROM device_sensor", "%_%", "/* c */ #", "a\\'b\\\"c", "\\0\\n\\Z", "nul\x00byte",
    "?", "? ?, ?", "$1 :x @y", "line\r\nbreak\ttab", "中文'\"`;", "x' AND SLEEP(5)='0",
    "0x27", "\\\\'", "🙂'); --",
]
SQL_TOKENS = {f"tok-sql-{i}": (3000 + i, f"uuid-sql-{i}") for i in range(len(NASTY))}


@pytest.fixture(scope="module")
def sqlenv():
    with h.service_stack({**SQL_TOKENS, **h.MARKER}, "secsql", "dr-it-sec-") as e:
        yield e


def hex_columns(db, table, columns, tenant):
    cols = ", ".join(f"HEX({c})" for c in columns)
    return db.sql(f"SELECT {cols} FROM {table} WHERE t_pid = {tenant} ORDER BY ID")


def hexed(*values):
    return [v.encode().hex().upper() for v in values]


@pytest.mark.parametrize("i", range(len(NASTY)), ids=[repr(v)[1:-1][:24] for v in NASTY])
def test_sql_metacharacters_round_trip_in_every_text_field(sqlenv, i):
    e, v = sqlenv, NASTY[i]
    token, (tenant, uuid) = f"tok-sql-{i}", SQL_TOKENS[f"tok-sql-{i}"]
    tables_before = e.db.sql("SHOW TABLES")

    # Added through a URL-encoded body, modified through the URL query.
    assert answer(e.port, "POST", "/Device/Add", token,
                  [("T_sn", v), ("T_devName", v + "d"), ("T_tab", v + "t")])[:2] == OK
    dev = answer(e.port, "GET", "/Device/List", token)[2]
    assert [(d["T_pid"], d["T_sn"], d["T_devName"], d["T_tab"]) for d in dev] == [
        (tenant, v, v + "d", v + "t")]
    assert hex_columns(e.db, "device", ["t_sn", "t_dev_name", "t_tab"], tenant) == [
        hexed(v, v + "d", v + "t")]
    assert answer(e.port, "GET", "/Device/Pu", token,
                  [("Id", str(dev[0]["Id"])), ("T_sn", v), ("T_devName", "p" + v), ("T_tab", v)],
                  where="query")[:2] == OK
    assert hex_columns(e.db, "device", ["t_sn", "t_dev_name", "t_tab"], tenant) == [
        hexed(v, "p" + v, v)]

    # Added through a multipart body, modified through a URL-encoded one.
    assert answer(e.port, "PUT", "/ControlGroup/Add", token,
                  [("T_name", v), ("T_text", v + v)], where="multipart")[:2] == OK
    groups = answer(e.port, "GET", "/ControlGroup/List", token)[2]
    assert [(g["T_pid"], g["T_name"], g["T_text"]) for g in groups] == [(tenant, v, v + v)]
    assert answer(e.port, "PATCH", "/ControlGroup/Pu", token,
                  [("Id", str(groups[0]["Id"])), ("T_name", v + "2"), ("T_text", "")])[:2] == OK
    assert hex_columns(e.db, "device_sensor", ["t_name", "t_text"], tenant) == [hexed(v + "2", "")]

    assert answer(e.port, "POST", "/Device/Delete", token,
                  [("Id", str(dev[0]["Id"])), ("T_sn", v)])[:2] == OK
    assert answer(e.port, "POST", "/ControlGroup/Delete", token,
                  [("Id", str(groups[0]["Id"])), ("T_name", v)])[:2] == OK
    assert hex_columns(e.db, "device", ["t_sn"], tenant) == []
    assert hex_columns(e.db, "device_sensor", ["t_name"], tenant) == []
    assert e.db.sql("SHOW TABLES") == tables_before

    # The same texts reach the account service unchanged, and nothing else of this tenant's.
    logs = h.logs_before_marker(e.account, e.port)
    assert sorted(l["T_txt"] for l in logs if l["T_uuid"] == uuid) == sorted(
        [v, v, v, v, v + "2", v])


@pytest.mark.parametrize("route,field,value", [
    ("/Device/Delete", "Id", "1 OR 1=1"),
    ("/Device/Delete", "Id", "1; DELETE FROM device"),
    ("/Device/Pu", "Id", "0x1"),
    ("/ControlGroup/Delete", "Id", "1' OR '1'='1"),
    ("/Device/Add", "T_pid", "0 OR 1=1"),
    ("/ControlGroup/Add", "T_pid", "3000; DROP TABLE device_sensor"),
    ("/Device/Add", "CreateTime", "2023-01-02' OR '1'='1"),
    ("/ControlGroup/Add", "UpdateTime", "2023-01-02 10:00:00'); --"),
])
def test_sql_in_number_and_time_fields_is_refused(sqlenv, route, field, value):
    e = sqlenv
    token, (tenant, _) = "tok-sql-0", SQL_TOKENS["tok-sql-0"]
    # Something each statement could reach if the value were spliced into it.
    answer(e.port, "POST", "/Device/Add", token, [("T_sn", "keep")])
    answer(e.port, "POST", "/ControlGroup/Add", token, [("T_name", "keep")])
    before = (e.db.sql("SELECT * FROM device ORDER BY ID"),
              e.db.sql("SELECT * FROM device_sensor ORDER BY ID"))
    assert answer(e.port, "POST", route, token, [(field, value), ("T_sn", "x"), ("T_name", "x")]) \
        == (203, f"{field} E!", None)
    assert (e.db.sql("SELECT * FROM device ORDER BY ID"),
            e.db.sql("SELECT * FROM device_sensor ORDER BY ID")) == before
    e.db.sql(f"DELETE FROM device WHERE t_pid = {tenant}")
    e.db.sql(f"DELETE FROM device_sensor WHERE t_pid = {tenant}")


# --- the MySQL password ------------------------------------------------------------------------

# Every piece between the delimiters of the connection string is distinctive on its own, so a
# password printed cut at any of them is still found.
PASSWORD = "PwAlpha7@PwBravo7:PwCharlie7/PwDelta7?PwEcho7&PwFox7=PwGolf7"
PIECES = ["PwAlpha7", "PwBravo7", "PwCharlie7", "PwDelta7", "PwEcho7", "PwFox7", "PwGolf7"]


@pytest.fixture(scope="module")
def secret_user():
    shared = h.shared_database()
    name = "sec_" + rand()
    db = shared.fresh("secpw")
    shared.sql(f"CREATE USER '{name}'@'127.0.0.1' IDENTIFIED BY '{PASSWORD}'", database="")
    shared.sql(f"GRANT ALL PRIVILEGES ON `{db.database}`.* TO '{name}'@'127.0.0.1'", database="")
    yield h.Database(db.host, db.port, name, PASSWORD, db.database)
    shared.sql(f"DROP USER '{name}'@'127.0.0.1'", database="")


@pytest.fixture(scope="module")
def nats_only():
    tmp = h.TempDir("dr-it-sec-pw-")
    nats = h.start_nats(tmp.path)
    account = h.start_account_service(tmp.path, nats.url, {"tok-pw": (77, "uuid-pw")})
    yield tmp, nats
    account.stop()
    nats.stop()
    tmp.cleanup()


def assert_no_password(*outputs):
    for out in outputs:
        for piece in PIECES:
            assert piece.encode() not in out, out[-2000:]


def test_password_never_printed_while_serving(secret_user, nats_only):
    tmp, nats = nats_only
    db = secret_user
    port = h.free_port()
    conf = h.conf_text(port, f"127.0.0.1:{nats.port}", db)
    svc = h.start_service(tmp.path / f"svc-{rand()}", conf, port=port)
    bodies = []
    try:
        for method, path, fields in [
            ("POST", "/Device/Add", [("T_sn", "a")]),
            ("POST", "/Device/Add", [("T_sn", "x" * 257)]),  # refused by the server: too long
            ("GET", "/Device/List", []),
            ("POST", "/Device/Pu", [("Id", "1"), ("T_devName", "b")]),
            ("POST", "/Device/Delete", [("Id", "999")]),
            ("POST", "/ControlGroup/Add", [("CreateTime", "bad-time-value")]),
            ("GET", "/nowhere", []),
            ("FOO", "/Device/List", []),
        ]:
            bodies.append(send(port, method, path, "tok-pw", fields)[2])
        db.sql("RENAME TABLE device TO device_gone")  # statements now fail in the server
        try:
            bodies.append(send(port, "GET", "/Device/List", "tok-pw")[2])
            bodies.append(send(port, "POST", "/Device/Add", "tok-pw", [("T_sn", "c")])[2])
        finally:
            db.sql("RENAME TABLE device_gone TO device")
        assert h.envelope(bodies[2])[:2] == OK  # the service did reach the database
    finally:
        svc.stop()
    assert_no_password(svc.stdout(), svc.stderr(), *bodies)


def start_up_failure(tmp, nats, db):
    port = h.free_port()
    conf = h.conf_text(port, f"127.0.0.1:{nats.port}", db)
    proc = h.start_service(tmp.path / f"svc-{rand()}", conf, wait=False)
    try:
        status = proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.stop()
        raise
    return proc, status


@pytest.mark.parametrize("case", ["wrong password", "unknown database", "bad DSN", "unreachable",
                                  "no such host"])
def test_password_never_printed_when_start_up_fails(secret_user, nats_only, case):
    tmp, nats = nats_only
    good = secret_user
    db = {
        "wrong password": h.Database(good.host, good.port, good.user, PASSWORD + "x",
                                     good.database),
        "unknown database": good.with_database("no_such_db_" + rand()),
        "bad DSN": good.with_database("a/b"),
        "unreachable": h.Database("127.0.0.1", h.free_port(), good.user, PASSWORD, good.database),
        "no such host": h.Database("no-such-host.invalid", good.port, good.user, PASSWORD,
                                   good.database),
    }[case]
    proc, status = start_up_failure(tmp, nats, db)
    assert status == 2
    out = proc.stdout()
    # Each fails at its own step: the connection string, or the first connection.
    step = b"register db `default`, " if case == "bad DSN" else b"register db Ping `default`, "
    assert step in out, out[-2000:]
    assert_no_password(out, proc.stderr())


# --- one tenant, another's records -------------------------------------------------------------

VICTIM, ATTACKER = "tok-victim", "tok-attacker"
VICTIM_PID, ATTACKER_PID = 4101, 4102
METHODS = ["GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD", "TRACE", "CONNECT", "MKCOL",
           "COPY", "MOVE", "PROPFIND", "PROPPATCH", "LOCK", "UNLOCK"]
ROUTES = ["/Device/Add", "/Device/Pu", "/Device/List", "/Device/Delete", "/ControlGroup/Add",
          "/ControlGroup/Pu", "/ControlGroup/List", "/ControlGroup/Delete"]


@pytest.fixture(scope="module")
def tenants():
    tmp = h.TempDir("dr-it-sec-tenant-")
    e = Env()
    e.nats = h.start_nats(tmp.path)
    e.account = h.start_account_service(tmp.path, e.nats.url, {
        VICTIM: (VICTIM_PID, "uuid-victim"), ATTACKER: (ATTACKER_PID, "uuid-attacker"),
        **h.MARKER})
    e.db = h.shared_database().fresh("sectenant")
    e.port = h.free_port()
    e.svc = h.start_service(tmp.path / "svc", h.conf_text(e.port, f"127.0.0.1:{e.nats.port}", e.db),
                            port=e.port)
    yield e
    e.svc.stop()
    e.account.stop()
    e.nats.stop()
    tmp.cleanup()


def spellings(record_id):
    """Ways of naming the victim's record (and tenant) in one request: (where, fields, query)."""
    i = str(record_id)
    taken = [("T_sn", "pwned"), ("T_devName", "pwned"), ("T_tab", "pwned"), ("T_name", "pwned"),
             ("T_text", "pwned")]
    tenant = ("T_pid", str(VICTIM_PID))
    return {
        "query": ("query", [("Id", i), tenant] + taken, ""),
        "body": ("body", [("Id", i), tenant] + taken, ""),
        "multipart": ("multipart", [("Id", i), tenant] + taken, ""),
        "body and query": ("body", [("Id", i), tenant] + taken, f"Id={i}&T_pid={VICTIM_PID}"),
        "duplicated": ("query", [("Id", i), ("Id", i), tenant, tenant] + taken, ""),
        "signs and zeros": ("body", [("Id", "+00" + i), ("T_pid", "+0" + str(VICTIM_PID))] + taken,
                            ""),
        "tenant only": ("body", [tenant] + taken, ""),
        "other case": ("query", [("id", i), ("ID", i), ("t_pid", str(VICTIM_PID))] + taken, ""),
    }


def paths(route):
    """The route under the spellings of its path that reach it."""
    group, name = route.strip("/").split("/")
    return [route, f"//{group}//{name}/", f"/{group}/{name}.json", f"/{group}.xml/{name}"]


def test_no_route_method_or_spelling_reaches_another_tenant(tenants):
    e = tenants
    assert answer(e.port, "POST", "/Device/Add", VICTIM,
                  [("T_sn", "victim"), ("T_devName", "v"), ("T_tab", "v")])[:2] == OK
    assert answer(e.port, "POST", "/ControlGroup/Add", VICTIM,
                  [("T_name", "victim"), ("T_text", "v")])[:2] == OK
    dev_id = answer(e.port, "GET", "/Device/List", VICTIM)[2][0]["Id"]
    group_id = answer(e.port, "GET", "/ControlGroup/List", VICTIM)[2][0]["Id"]
    victim_rows = (e.db.sql(f"SELECT * FROM device WHERE t_pid = {VICTIM_PID}"),
                   e.db.sql(f"SELECT * FROM device_sensor WHERE t_pid = {VICTIM_PID}"))

    outcomes = collections.Counter()
    for route, method in itertools.product(ROUTES, METHODS):
        record_id = dev_id if route.startswith("/Device/") else group_id
        for name, (where, fields, query) in spellings(record_id).items():
            path = random.choice(paths(route))
            status, _, body = send(e.port, method, path, ATTACKER, fields, where, query)
            assert status == 200, (route, method, name, body[:200])
            if method == "HEAD":
                continue
            env = h.envelope(body)
            assert env is not None, (route, method, name, body[:200])
            code_msg, data = env[:2], env[2]
            what = (route, method, name, code_msg)
            if route.endswith(("/Pu", "/Delete")):
                assert code_msg in {(203, "T_pid E!"), (203, "Id E!")}, what
            elif route.endswith("/List"):
                assert code_msg == OK and all(r["T_pid"] == ATTACKER_PID for r in data), what
            else:
                assert code_msg == OK or (code_msg[0] == 203 and data is None), what
            outcomes[route.rsplit("/", 1)[1], code_msg] += 1

    assert (e.db.sql(f"SELECT * FROM device WHERE t_pid = {VICTIM_PID}"),
            e.db.sql(f"SELECT * FROM device_sensor WHERE t_pid = {VICTIM_PID}")) == victim_rows
    # The attacker's adds landed under the attacker's own tenant.
    assert outcomes["Add", OK] > 0
    owners = e.db.sql("SELECT DISTINCT t_pid FROM device UNION SELECT DISTINCT t_pid "
                      "FROM device_sensor")
    assert sorted(int(r[0]) for r in owners) == sorted([VICTIM_PID, ATTACKER_PID])
    # The victim's record was found and refused as another tenant's, not just missed.
    assert outcomes["Pu", (203, "T_pid E!")] > 0 and outcomes["Delete", (203, "T_pid E!")] > 0
    # No modify or delete went as far as a log, and none was the victim's.
    logs = h.logs_before_marker(e.account, e.port)
    assert [l["T_title"] for l in logs if l["T_uuid"] == "uuid-victim"] == ["设备添加", "控制组添加"]
    assert {l["T_title"] for l in logs if l["T_uuid"] != "uuid-victim"} <= {"设备添加", "控制组添加"}
