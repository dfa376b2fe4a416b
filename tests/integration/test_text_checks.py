"""Texts that are not UTF-8 are stored by no add and no modify. The database refuses most such
texts in its strict mode, but stores an encoded surrogate (ED A0 80), which a list could only
give back as U+FFFD; the service refuses it as the database refuses the others: 203
"Database E!", nothing stored, no user-action log. The built service against a real
nats-server, the stand-in account service and a real MariaDB; rows are checked in the database
itself."""

import json

import pytest

import harness as h

TOKEN, TENANT = "tok-text", 51
FORM = "application/x-www-form-urlencoded"
SURROGATE = b"\xed\xa0\x80"

# Per record: route prefix, table, its text fields with their columns, and the fields a modify
# writes without checking them first for its log.
RECORDS = {
    "device": ("Device", "device", {"T_sn": "t_sn", "T_devName": "t_dev_name", "T_tab": "t_tab"},
               ("T_devName", "T_tab")),
    "group": ("ControlGroup", "device_sensor", {"T_name": "t_name", "T_text": "t_text"},
              ("T_text",)),
}


@pytest.fixture(scope="module")
def stack():
    with h.service_stack({TOKEN: (TENANT, "uuid-text")}, "texts", "dr-it-texts-") as e:
        yield e


def call(port, path, fields):
    status, _, raw = h.http(port, "POST", path,
                            {"Cookie": f"User_tokey={TOKEN}", "Content-Type": FORM},
                            h.form(fields))
    assert status == 200, raw[:300]
    ans = json.loads(raw)
    return ans["Code"], ans["Msg"]


def table_rows(e, table):
    return e.db.sql(f"SELECT * FROM {table} ORDER BY ID")


@pytest.mark.parametrize("value", [pytest.param(SURROGATE, id="a surrogate"),
                                   pytest.param(b"ok\xc0\xaf", id="an overlong form")])
@pytest.mark.parametrize("kind", RECORDS)
def test_a_text_not_utf8_is_stored_by_no_change(stack, kind, value):
    route, table, texts, modified = RECORDS[kind]
    e = stack
    assert call(e.port, f"/{route}/Add", [(f, "kept") for f in texts]) == (200, "ok!")
    record_id = table_rows(e, table)[-1][0]
    for field in texts:
        before, n = table_rows(e, table), h.settled_log_count(e.account)
        others = [(f, "x") for f in texts if f != field]
        assert call(e.port, f"/{route}/Add", others + [(field, value)]) == \
            (203, "Database E!"), field
        if field in modified:
            assert call(e.port, f"/{route}/Pu", [("Id", record_id), (field, value)]) == \
                (203, "Database E!"), field
        assert table_rows(e, table) == before, field
        assert h.settled_log_count(e.account) == n, field
    stored = e.db.sql(f"SELECT {', '.join(texts.values())} FROM {table} WHERE ID = {record_id}")
    assert stored == [["kept"] * len(texts)]
