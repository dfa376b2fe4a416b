"""Changes that a hostile caller shapes: a client-given Id on add, texts that no user-action log
could carry, and requests that another web site makes a logged-in browser send. The built
service against a real nats-server, the stand-in account service and a real MariaDB; rows are
checked in the database itself."""

import json
import time

import pytest

import harness as h

ALICE, BOB = "tok-alice", "tok-bob"
TENANT_A, TENANT_B = 41, 42
TOKENS = {ALICE: (TENANT_A, "uuid-alice"), BOB: (TENANT_B, "uuid-bob"), **h.MARKER}
FORM = "application/x-www-form-urlencoded"

# Per record: route prefix, table, the logged text field and its column.
RECORDS = {
    "device": ("Device", "device", "T_sn", "t_sn"),
    "group": ("ControlGroup", "device_sensor", "T_name", "t_name"),
}


@pytest.fixture(scope="module")
def stack():
    with h.service_stack(TOKENS, "hostile", "dr-it-hostile-") as e:
        settled_logs(e)  # the marker's device is added now, before any test counts the Ids
        yield e


def call(port, path, token=ALICE, fields=(), method="POST", query="", headers=None):
    """One request with the token as a cookie (None: no cookie) and fields as a URL-encoded
    body; gives the envelope as (Code, Msg)."""
    hdrs = dict(headers or {})
    if token is not None:
        hdrs["Cookie"] = f"User_tokey={token}"
    body = None
    if fields:
        body = h.form(fields)
        hdrs["Content-Type"] = FORM
    target = path + ("?" + query if query else "")
    status, _, raw = h.http(port, method, target, hdrs, body)
    assert status == 200, raw[:300]
    ans = json.loads(raw)
    return ans["Code"], ans["Msg"]


def settled_logs(e):
    """Every user-action log of the calls answered so far, and no other (see
    harness.logs_before_marker)."""
    return h.logs_before_marker(e.account, e.port)


def rows(db, table, where):
    return db.sql(f"SELECT * FROM {table} WHERE {where} ORDER BY ID")


def max_id(db, table):
    return int(db.sql(f"SELECT COALESCE(MAX(ID), 0) FROM {table}")[0][0])


def seed_row(db, kind, row_id, tenant):
    """A row written straight into the table, with the given ID."""
    _, table, _, column = RECORDS[kind]
    # The long text of a control group has no default.
    extra_column, extra_value = (", t_text", ", ''") if kind == "group" else ("", "")
    db.sql(f"INSERT INTO {table} (ID, t_pid, {column}{extra_column}, create_time, update_time) "
           f"VALUES ({row_id}, {tenant}, 'seed'{extra_value}, NOW(), NOW())")


def add_row(e, kind, token=ALICE, text=None):
    """Adds a record through the service; gives its Id, found by its unique text."""
    route, table, field, column = RECORDS[kind]
    text = text or f"{kind}-{h.free_port()}-{max_id(e.db, table)}"
    assert call(e.port, f"/{route}/Add", token, [(field, text)]) == (200, "ok!")
    found = e.db.sql(f"SELECT ID FROM {table} WHERE {column} = '{text}'")
    assert len(found) == 1
    return int(found[0][0])


# --- A: the database assigns every added Id ----------------------------------------------------

@pytest.mark.parametrize("kind", RECORDS)
def test_a_given_id_is_never_written(stack, kind):
    route, table, field, column = RECORDS[kind]
    e = stack
    # A row far above the others: the counter now stands past it, and 5 is free.
    seed_row(e.db, kind, 100, TENANT_B)
    taken = str(add_row(e, kind, BOB))  # another tenant's record
    theirs = rows(e.db, table, f"ID = {taken}")
    for given in ("5", "-1", taken, "2147483647", "9223372036854775807"):
        before = max_id(e.db, table)
        text = f"given-{kind}-{given}"
        assert call(e.port, f"/{route}/Add", ALICE, [("Id", given), (field, text)]) == \
            (200, "ok!"), given
        got = e.db.sql(f"SELECT ID, t_pid FROM {table} WHERE {column} = '{text}'")
        assert got == [[str(before + 1), str(TENANT_A)]], given
    assert rows(e.db, table, "ID IN (5, -1, 2147483647)") == []
    assert rows(e.db, table, f"ID = {taken}") == theirs
    # The counter is nowhere near its end: every tenant still adds.
    assert add_row(e, kind, BOB) == max_id(e.db, table) < 2147483647


@pytest.mark.parametrize("kind", RECORDS)
def test_a_malformed_id_still_fails_binding(stack, kind):
    route, table, field, _ = RECORDS[kind]
    n = len(settled_logs(stack))
    before = max_id(stack.db, table)
    for given in ("abc", "1.5", "9223372036854775808"):
        assert call(stack.port, f"/{route}/Add", ALICE, [("Id", given), (field, "bad")]) == \
            (203, "Id E!")
    assert max_id(stack.db, table) == before
    assert settled_logs(stack)[n:] == []


# --- B: no change without its user-action log ---------------------------------------------------

ROCKET = "\U0001F680"  # four bytes in UTF-8
LIMIT = 256  # characters of t_sn and t_name


@pytest.mark.parametrize("kind", RECORDS)
@pytest.mark.parametrize("path", ["Pu", "Delete"])
@pytest.mark.parametrize("value", [
    pytest.param("x" * (1 << 20), id="1 MiB"),
    pytest.param("x" * (LIMIT + 1), id="257 characters"),
    pytest.param(ROCKET * (LIMIT + 1), id="257 four-byte characters"),
    pytest.param(b"\xff\xfe\xc0\xaf", id="not UTF-8"),
    pytest.param(b"ab\xc0\xaf", id="an overlong form"),
])
def test_b_a_text_no_log_could_carry_changes_nothing(stack, kind, path, value):
    route, table, field, _ = RECORDS[kind]
    e = stack
    record_id = add_row(e, kind)
    before = rows(e.db, table, f"ID = {record_id}")
    n = len(settled_logs(e))
    fields = [("Id", str(record_id)), (field, value)]
    if kind == "group":
        fields.append(("T_text", "changed"))
    else:
        fields.append(("T_devName", "changed"))
    assert call(e.port, f"/{route}/{path}", ALICE, fields) == (203, f"{field} E!")
    assert rows(e.db, table, f"ID = {record_id}") == before
    assert settled_logs(e)[n:] == []


@pytest.mark.parametrize("kind", RECORDS)
@pytest.mark.parametrize("path", ["Pu", "Delete"])
def test_b_a_text_of_256_characters_is_changed_and_logged(stack, kind, path):
    route, table, field, column = RECORDS[kind]
    e = stack
    record_id = add_row(e, kind)
    n = len(settled_logs(e))
    text = ROCKET * LIMIT
    assert call(e.port, f"/{route}/{path}", ALICE, [("Id", str(record_id)), (field, text)]) == \
        (200, "ok!")
    stored = e.db.sql(f"SELECT {column} FROM {table} WHERE ID = {record_id}")
    if path == "Delete":
        assert stored == []
    elif kind == "group":
        assert stored == [[text]]  # a modify writes the name
    assert [log["T_txt"] for log in settled_logs(e)[n:]] == [text]


@pytest.mark.parametrize("kind", RECORDS)
@pytest.mark.parametrize("value", [pytest.param("x" * (LIMIT + 1), id="257 characters"),
                                   pytest.param(b"\xff\xfe\xc0\xaf", id="not UTF-8")])
def test_b_add_leaves_a_text_that_does_not_fit_to_the_database(stack, kind, value):
    # The insert of a text too long or not UTF-8 fails in the server's strict mode.
    route, table, field, _ = RECORDS[kind]
    e = stack
    n = len(settled_logs(e))
    before = max_id(e.db, table)
    assert call(e.port, f"/{route}/Add", ALICE, [(field, value)]) == (203, "Database E!")
    assert max_id(e.db, table) == before
    assert settled_logs(e)[n:] == []


MAX_PAYLOAD = 1024


@pytest.fixture(scope="module")
def small_payloads():
    """A stack whose nats-server takes messages of at most MAX_PAYLOAD bytes."""
    tmp = h.TempDir("dr-it-hostile-payload-")
    started = []
    e = type("Stack", (), {})()
    try:
        conf = tmp.path / "nats.conf"
        conf.write_text(f"max_payload: {MAX_PAYLOAD}\n")
        e.nats = h.start_nats(tmp.path, extra=("-c", str(conf)))
        started.append(e.nats)
        e.account = h.start_account_service(tmp.path, e.nats.url, TOKENS)
        started.append(e.account)
        e.db = h.shared_database().fresh("hostilepl")
        e.port = h.free_port()
        e.svc = h.start_service(tmp.path / "svc",
                                h.conf_text(e.port, f"127.0.0.1:{e.nats.port}", e.db),
                                port=e.port)
        started.append(e.svc)
        yield e
    finally:
        for proc in reversed(started):
            proc.stop()
        tmp.cleanup()


def wait_for(condition, timeout=60.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def error_entries(svc):
    """The messages of the service's error entries, without their source location."""
    tag = "\x1b[1;31m[E]\x1b[0m"
    entries = []
    for line in svc.stdout_text().splitlines():
        if tag in line:
            message = line.split(tag, 1)[1].strip()
            if message.startswith("["):
                message = message.split("]", 1)[1].strip()
            entries.append(message)
    return entries


def test_b_a_log_that_cannot_be_published_is_an_error_entry(small_payloads):
    e = small_payloads
    text = ROCKET * LIMIT  # fits its column, but its log does not fit the server's maximum
    assert call(e.port, "/Device/Add", ALICE, [("T_sn", text)]) == (200, "ok!")
    [[record_id]] = e.db.sql(f"SELECT ID FROM device WHERE t_sn = '{text}'")
    assert call(e.port, "/Device/Pu", ALICE, [("Id", record_id), ("T_sn", text)]) == (200, "ok!")
    assert call(e.port, "/ControlGroup/Add", ALICE, [("T_name", text)]) == (200, "ok!")
    # A log that fits still goes out, after the ones that did not.
    assert call(e.port, "/Device/Add", ALICE, [("T_sn", "small")]) == (200, "ok!")
    assert [log["T_txt"] for log in settled_logs(e)] == ["small"]
    # Each log's size: the map around the user, the class, the title and T_sn.
    size = lambda title: (1 + 7 + 1 + len("uuid-alice") + 8 + 13 + 8 + 1 + len(title.encode())
                          + 6 + 3 + len(text.encode()))
    want = [f"user-action log not published on Varn_User_AddUserLogs ({size(t)} bytes): "
            "Maximum Payload Exceeded" for t in ("设备添加", "设备修改", "控制组添加")]
    assert wait_for(lambda: len(error_entries(e.svc)) >= len(want))
    assert error_entries(e.svc) == want


def test_b_a_log_the_server_refuses_after_sending_is_an_error_entry():
    """The service's NATS user may not publish user-action logs: the server refuses each one
    after it was sent, and the service says so."""
    tmp = h.TempDir("dr-it-hostile-perm-")
    started = []
    try:
        conf = tmp.path / "nats.conf"
        conf.write_text('authorization { users = [\n'
                        '  {user: svc, password: svcpw, permissions: {publish: {deny: '
                        '["Varn_User_AddUserLogs"]}}}\n'
                        '  {user: acct, password: acctpw}\n] }\n')
        nats = h.start_nats(tmp.path, extra=("-c", str(conf)))
        started.append(nats)
        account = h.start_account_service(tmp.path, f"nats://acct:acctpw@127.0.0.1:{nats.port}",
                                          TOKENS)
        started.append(account)
        db = h.shared_database().fresh("hostileperm")
        port = h.free_port()
        svc = h.start_service(tmp.path / "svc",
                              h.conf_text(port, f"svc:svcpw@127.0.0.1:{nats.port}", db), port=port)
        started.append(svc)
        assert call(port, "/Device/Add", ALICE, [("T_sn", "refused")]) == (200, "ok!")
        want = "user-action log not published on Varn_User_AddUserLogs: Not Permitted"
        assert wait_for(lambda: want in error_entries(svc)), svc.stdout_text()[-2000:]
        # The server refused it before the service said so: a marker published after that
        # comes after it, had it been passed on.
        assert h.logs_before_nats_marker(account, nats.port, "acct", "acctpw") == []
    finally:
        for proc in reversed(started):
            proc.stop()
        tmp.cleanup()


# --- C: requests that another web site makes a browser send -------------------------------------

def send_raw(port, method, target, token=ALICE, site=None, body=None, content_type=None):
    """One request with the token as a cookie (None: no cookie) and Sec-Fetch-Site when given;
    gives (status, envelope (Code, Msg) or None for an answer without a body)."""
    hdrs = {}
    if token is not None:
        hdrs["Cookie"] = f"User_tokey={token}"
    if site is not None:
        hdrs["Sec-Fetch-Site"] = site
    if content_type is not None:
        hdrs["Content-Type"] = content_type
    status, _, raw = h.http(port, method, target, hdrs, body)
    if not raw:
        return status, None
    ans = json.loads(raw)
    return status, (ans["Code"], ans["Msg"])


REFUSED = (201, "请重新登陆!")
OK = (200, "ok!")


@pytest.mark.parametrize("method,site,where,body,content_type,deleted", [
    # A page elsewhere: an image, a preflight-free form or fetch, a link prefetch.
    ("GET", "cross-site", "cookie", None, None, False),
    ("HEAD", "cross-site", "cookie", None, None, False),
    ("OPTIONS", "cross-site", "cookie", None, None, False),
    ("POST", "cross-site", "cookie", "x", "text/plain", False),
    ("POST", "cross-site", "cookie", "a=1", FORM, False),
    # The service's own pages, a typed address, and callers that are no browser.
    ("GET", "same-origin", "cookie", None, None, True),
    ("GET", "same-site", "cookie", None, None, True),
    ("GET", "none", "cookie", None, None, True),
    ("GET", None, "cookie", None, None, True),
    ("HEAD", None, "cookie", None, None, True),
    ("POST", "same-origin", "cookie", "x", "text/plain", True),
    # A token parameter still counts: another site cannot know it.
    ("GET", "cross-site", "query", None, None, True),
    ("GET", "cross-site", "cookie and query", None, None, True),
])
def test_c_cross_site_changes_do_not_count_the_cookie(stack, method, site, where, body,
                                                      content_type, deleted):
    e = stack
    record_id = add_row(e, "device")
    query = f"Id={record_id}"
    if "query" in where:
        query += f"&User_tokey={ALICE}"
    token = ALICE if "cookie" in where else None
    n = len(settled_logs(e))
    status, ans = send_raw(e.port, method, f"/Device/Delete?{query}", token, site, body,
                           content_type)
    assert status == 200
    if method != "HEAD":  # HEAD answers have no body: the row tells
        assert ans == (OK if deleted else REFUSED)
    remaining = rows(e.db, "device", f"ID = {record_id}")
    assert (remaining == []) == deleted
    assert [log["T_txt"] for log in settled_logs(e)[n:]] == [""] * deleted


@pytest.mark.parametrize("kind", RECORDS)
def test_c_every_change_route_and_no_list_route_is_guarded(stack, kind):
    route, table, field, _ = RECORDS[kind]
    e = stack
    record_id = add_row(e, kind)
    # The marker's own device (which settled_logs modifies) left out.
    everything = f"SELECT * FROM {table} WHERE t_pid <> {h.MARKER_TENANT} ORDER BY ID"
    before = e.db.sql(everything)
    n = len(settled_logs(e))
    for path, query in (("Add", f"{field}=forged"), ("Pu", f"Id={record_id}&{field}=forged"),
                        ("Delete", f"Id={record_id}")):
        assert send_raw(e.port, "GET", f"/{route}/{path}?{query}", ALICE, "cross-site") == \
            (200, REFUSED), path
    assert e.db.sql(everything) == before
    assert settled_logs(e)[n:] == []
    # Lists change nothing, and another site cannot read the answer.
    status, _, raw = h.http(e.port, "GET", f"/{route}/List",
                            {"Cookie": f"User_tokey={ALICE}", "Sec-Fetch-Site": "cross-site"})
    ans = json.loads(raw)
    assert (ans["Code"], ans["Msg"]) == OK
    assert record_id in [r["Id"] for r in ans["Data"]]
