"""The eight routes end to end: the built service, a real nats-server, the stand-in account
service and a real MariaDB, with the rows checked in the database itself."""

import json

import pytest

import harness as h

ALICE, BOB, CAROL = "tok-alice", "tok-bob", "tok-carol"
TENANT_A, TENANT_B, TENANT_C = 7, 8, 70
CLASS = "动环控制"


def msgpack_str(s):
    b = s.encode()
    n = len(b)
    if n <= 31:
        return bytes([0xA0 | n]) + b
    if n <= 0xFF:
        return bytes([0xD9, n]) + b
    if n <= 0xFFFF:
        return bytes([0xDA]) + n.to_bytes(2, "big") + b
    return bytes([0xDB]) + n.to_bytes(4, "big") + b


def log_bytes(uuid, title, txt):
    out = b"\x84"
    for k, v in (("T_uuid", uuid), ("T_class", CLASS), ("T_title", title), ("T_txt", txt)):
        out += msgpack_str(k) + msgpack_str(v)
    return out


@pytest.fixture(scope="module")
def env():
    tmp = h.TempDir()
    nats = h.start_nats(tmp.path)
    account = h.start_account_service(tmp.path, nats.url, {
        ALICE: (TENANT_A, "uuid-alice"), BOB: (TENANT_B, "uuid-bob"),
        CAROL: (TENANT_C, "uuid-carol"), **h.MARKER})
    db = h.shared_database().fresh("e2e")
    port = h.free_port()
    svc = h.start_service(tmp.path / "svc", h.conf_text(port, f"127.0.0.1:{nats.port}", db),
                          env={"TZ": "Asia/Shanghai"}, port=port)

    class Env:
        pass

    e = Env()
    e.db, e.port, e.svc, e.account = db, port, svc, account
    yield e
    svc.stop()
    account.stop()
    nats.stop()
    tmp.cleanup()


def call(env, path, token=ALICE, fields=(), method="POST", query=""):
    body = h.form(fields) if method in ("POST", "PUT", "PATCH") else None
    headers = {"Cookie": f"User_tokey={token}"}
    if body is not None:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    target = path + ("?" + query if query else "")
    status, hdrs, raw = h.http(env.port, method, target, headers, body)
    assert status == 200
    return json.loads(raw), raw


def settled_logs(env):
    """Every user-action log of the calls answered so far, and no other (see
    harness.logs_before_marker)."""
    return h.logs_before_marker(env.account, env.port)


def device_rows(env, tenant):
    return env.db.sql(f"SELECT ID, t_pid, t_sn, t_dev_name, t_tab, create_time, update_time "
                      f"FROM device WHERE t_pid = {tenant} ORDER BY ID")


def test_device_cycle_with_rows_and_logs(env):
    n = len(settled_logs(env))
    ans, raw = call(env, "/Device/Add", fields=[("T_sn", "SN-1"), ("T_devName", "Pump"),
                                                ("T_tab", "b"), ("T_pid", "999")])
    assert raw == b'{\n  "Code": 200,\n  "Msg": "ok!",\n  "Data": null\n}'
    rows = device_rows(env, TENANT_A)
    assert [r[1:5] for r in rows] == [[str(TENANT_A), "SN-1", "Pump", "b"]]
    assert device_rows(env, 999) == []
    dev_id = int(rows[0][0])

    ans, _ = call(env, "/Device/List", method="GET")
    assert ans["Code"] == 200 and [d["T_sn"] for d in ans["Data"]] == ["SN-1"]
    assert ans["Data"][0]["CreateTime"].endswith("+08:00")

    created = rows[0][5]
    ans, _ = call(env, "/Device/Pu", fields=[("Id", str(dev_id)), ("T_devName", "Fan"),
                                             ("T_tab", "c"), ("T_sn", "changed")])
    assert (ans["Code"], ans["Msg"]) == (200, "ok!")
    row = device_rows(env, TENANT_A)[0]
    assert row[2:5] == ["SN-1", "Fan", "c"] and row[5] == created  # T_sn and create_time kept

    # Only T_devName given: T_tab becomes empty.
    call(env, "/Device/Pu", fields=[("Id", str(dev_id)), ("T_devName", "Fan2")])
    assert device_rows(env, TENANT_A)[0][3:5] == ["Fan2", ""]

    ans, _ = call(env, "/Device/Delete", fields=[("Id", str(dev_id))])
    assert (ans["Code"], ans["Msg"]) == (200, "ok!")
    assert device_rows(env, TENANT_A) == []

    logs = settled_logs(env)[n:]
    assert [bytes.fromhex(l["hex"]) for l in logs] == [
        log_bytes("uuid-alice", "设备添加", "SN-1"),
        log_bytes("uuid-alice", "设备修改", "changed"),
        log_bytes("uuid-alice", "设备修改", ""),
        log_bytes("uuid-alice", "设备删除", ""),
    ]


def test_control_group_cycle_with_rows_and_logs(env):
    n = len(settled_logs(env))
    call(env, "/ControlGroup/Add", token=BOB, fields=[("T_name", "g1"), ("T_text", "first")])
    call(env, "/ControlGroup/Add", token=BOB, fields=[("T_name", "g0"), ("T_text", "<b>&")])
    rows = env.db.sql(f"SELECT ID, t_pid, t_name, t_text FROM device_sensor "
                      f"WHERE t_pid = {TENANT_B} ORDER BY ID")
    assert [r[2:] for r in rows] == [["g1", "first"], ["g0", "<b>&"]]
    ids = [int(r[0]) for r in rows]

    ans, raw = call(env, "/ControlGroup/List", token=BOB, method="GET")
    assert [g["T_name"] for g in ans["Data"]] == ["g1", "g0"]  # ascending Id, not by name
    assert b'"T_text": "\\u003cb\\u003e\\u0026"' in raw

    call(env, "/ControlGroup/Pu", token=BOB, fields=[("Id", str(ids[0])), ("T_name", "g1x")])
    row = env.db.sql(f"SELECT t_pid, t_name, t_text FROM device_sensor WHERE ID = {ids[0]}")[0]
    assert row == [str(TENANT_B), "g1x", ""]

    call(env, "/ControlGroup/Delete", token=BOB, fields=[("Id", str(ids[1])), ("T_name", "x")])
    assert env.db.sql(f"SELECT ID FROM device_sensor WHERE ID = {ids[1]}") == []

    logs = settled_logs(env)[n:]
    assert [bytes.fromhex(l["hex"]) for l in logs] == [
        log_bytes("uuid-bob", "控制组添加", "g1"),
        log_bytes("uuid-bob", "控制组添加", "g0"),
        log_bytes("uuid-bob", "控制组修改", "g1x"),
        log_bytes("uuid-bob", "控制组删除", "x"),
    ]


def test_device_list_orders_by_tab_as_text(env):
    for tab in ("A", "9", "10"):
        call(env, "/Device/Add", token=BOB, fields=[("T_sn", "s" + tab), ("T_tab", tab)])
    ans, _ = call(env, "/Device/List", token=BOB, method="GET")
    assert [d["T_tab"] for d in ans["Data"]] == ["10", "9", "A"]


def test_exact_list_answer(env):
    env.db.sql(f"INSERT INTO device (ID, t_pid, t_sn, t_dev_name, t_tab, create_time, update_time)"
               f" VALUES (31337, {TENANT_C}, 'A1', 'Pump', '1', '2023-01-02 10:00:00',"
               f" '2023-01-02 10:00:00')")
    try:
        _, raw = call(env, "/Device/List", token=CAROL, method="GET")
        assert raw.decode().split("\n") == [
            "{", '  "Code": 200,', '  "Msg": "ok!",', '  "Data": [', "    {",
            '      "Id": 31337,', f'      "T_pid": {TENANT_C},', '      "T_sn": "A1",',
            '      "T_devName": "Pump",', '      "T_tab": "1",',
            '      "CreateTime": "2023-01-02T10:00:00+08:00",',
            '      "UpdateTime": "2023-01-02T10:00:00+08:00"', "    }", "  ]", "}"]
        _, raw = call(env, "/ControlGroup/List", token=CAROL, method="GET")
        assert raw == b'{\n  "Code": 200,\n  "Msg": "ok!",\n  "Data": []\n}'
    finally:
        env.db.sql("DELETE FROM device WHERE ID = 31337")


@pytest.mark.parametrize("route,table,fields", [
    ("Device", "device", [("T_sn", "mine"), ("T_devName", "d"), ("T_tab", "t")]),
    ("ControlGroup", "device_sensor", [("T_name", "mine"), ("T_text", "t")]),
])
def test_tenant_isolation(env, route, table, fields):
    call(env, f"/{route}/Add", token=ALICE, fields=fields)
    other_id = env.db.sql(f"SELECT MAX(ID) FROM {table} WHERE t_pid = {TENANT_A}")[0][0]
    before = env.db.sql(f"SELECT * FROM {table} WHERE ID = {other_id}")
    n = len(settled_logs(env))
    for path in ("Pu", "Delete"):
        # Every spelling the caller can try: body, query, both.
        ans, _ = call(env, f"/{route}/{path}", token=BOB, fields=[("Id", other_id)])
        assert (ans["Code"], ans["Msg"]) == (203, "T_pid E!")
        ans, _ = call(env, f"/{route}/{path}", token=BOB, method="GET", query=f"Id={other_id}")
        assert (ans["Code"], ans["Msg"]) == (203, "T_pid E!")
    assert env.db.sql(f"SELECT * FROM {table} WHERE ID = {other_id}") == before
    ans, _ = call(env, f"/{route}/List", token=BOB, method="GET")
    assert all(r["T_pid"] == TENANT_B for r in ans["Data"])
    assert settled_logs(env)[n:] == []


@pytest.mark.parametrize("route", ["Device", "ControlGroup"])
@pytest.mark.parametrize("path", ["Pu", "Delete"])
@pytest.mark.parametrize("id_fields,msg", [
    ([], "Id E!"), ([("Id", "0")], "Id E!"), ([("Id", "abc")], "Id E!"),
    ([("Id", "99999999")], "Id E!"),
])
def test_modify_and_delete_need_a_readable_id(env, route, path, id_fields, msg):
    ans, raw = call(env, f"/{route}/{path}", fields=id_fields)
    assert (ans["Code"], ans["Msg"], ans["Data"]) == (203, msg, None)
    assert len(raw) == 51


def test_id_in_query_and_body_fails_binding(env):
    call(env, "/Device/Add", fields=[("T_sn", "dup")])
    dev_id = device_rows(env, TENANT_A)[-1][0]
    ans, _ = call(env, "/Device/Delete", fields=[("Id", dev_id)], query=f"Id={dev_id}")
    assert (ans["Code"], ans["Msg"]) == (203, "Id E!")
    assert device_rows(env, TENANT_A)[-1][0] == dev_id


def test_binding_failure_stores_and_logs_nothing(env):
    n = len(settled_logs(env))
    before = device_rows(env, TENANT_A)
    ans, raw = call(env, "/Device/Add", fields=[("T_pid", "abc"), ("T_sn", "x")])
    assert (ans["Code"], ans["Msg"], ans["Data"]) == (203, "T_pid E!", None)
    ans, _ = call(env, "/ControlGroup/Add", fields=[("CreateTime", "2023-02-30")])
    assert (ans["Code"], ans["Msg"]) == (203, "CreateTime E!")
    call(env, "/Device/Add", fields=[("T_sn", "keep"), ("T_tab", "k")])
    dev_id = device_rows(env, TENANT_A)[-1][0]
    ans, _ = call(env, "/Device/Pu", fields=[("Id", dev_id), ("T_devName", "new"),
                                             ("T_pid", "abc")])
    assert (ans["Code"], ans["Msg"]) == (203, "T_pid E!")
    assert device_rows(env, TENANT_A)[-1][3:5] == ["", "k"]
    assert [l["T_txt"] for l in settled_logs(env)[n:]] == ["keep"]
    assert len(device_rows(env, TENANT_A)) == len(before) + 1


def test_storage_failure_is_reported(env):
    call(env, "/ControlGroup/Add", fields=[("T_name", "exists")])
    gid = env.db.sql(f"SELECT MAX(ID) FROM device_sensor WHERE t_pid = {TENANT_A}")[0][0]
    n = len(settled_logs(env))
    # Too long for its column: the server refuses the insert in its strict mode.
    ans, raw = call(env, "/ControlGroup/Add", fields=[("T_name", "x" * 257)])
    assert (ans["Code"], ans["Msg"], ans["Data"]) == (203, "Database E!", None)
    env.db.sql("RENAME TABLE device TO device_away")
    try:
        ans, _ = call(env, "/Device/List", method="GET")
        assert (ans["Code"], ans["Msg"], ans["Data"]) == (203, "Database E!", None)
    finally:
        env.db.sql("RENAME TABLE device_away TO device")
    assert settled_logs(env)[n:] == []
    # 0 affected rows is still a success.
    call(env, "/ControlGroup/Pu", fields=[("Id", gid), ("T_name", "exists")])
    ans, _ = call(env, "/ControlGroup/Pu", fields=[("Id", gid), ("T_name", "exists")])
    assert (ans["Code"], ans["Msg"]) == (200, "ok!")


def test_refused_token_touches_nothing(env):
    n = len(settled_logs(env))
    ans, raw = call(env, "/Device/Add", token="nobody", fields=[("T_sn", "x")])
    assert (ans["Code"], ans["Msg"], ans["Data"]) == (201, "请重新登陆!", None)
    assert len(raw) == 62
    assert env.db.sql("SELECT COUNT(*) FROM device WHERE t_sn = 'x'") == [["0"]]
    assert settled_logs(env)[n:] == []
