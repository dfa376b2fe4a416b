"""Changes that a hostile caller shapes: a client-given Id on add, texts that no user-action log
could carry, and requests that another web site makes a logged-in browser send. The built
service against a real nats-server, the stand-in account service and a real MariaDB; rows are
checked in the database itself."""

import json

import pytest

import harness as h

ALICE, BOB = "tok-alice", "tok-bob"
TENANT_A, TENANT_B = 41, 42
TOKENS = {ALICE: (TENANT_A, "uuid-alice"), BOB: (TENANT_B, "uuid-bob")}
FORM = "application/x-www-form-urlencoded"

# Per record: route prefix, table, the logged text field and its column.
RECORDS = {
    "device": ("Device", "device", "T_sn", "t_sn"),
    "group": ("ControlGroup", "device_sensor", "T_name", "t_name"),
}


@pytest.fixture(scope="module")
def stack():
    with h.service_stack(TOKENS, "hostile", "dr-it-hostile-") as e:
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
    before = max_id(stack.db, table)
    n = h.settled_log_count(stack.account)
    for given in ("abc", "1.5", "9223372036854775808"):
        assert call(stack.port, f"/{route}/Add", ALICE, [("Id", given), (field, "bad")]) == \
            (203, "Id E!")
    assert max_id(stack.db, table) == before
    assert h.settled_log_count(stack.account) == n
