"""Settings loglevel and logformat: at each level the kinds of lines below it vanish and the others
stay; as JSON, every line on both streams is one object with time, level, msg and the fields of
its kind, and the verification line tells no personal field of the reply. Bad values stop
start-up with exit status 2."""

import datetime
import json
import re

import pytest

import harness as h

TOKEN, TENANT, UUID = "tok-logs", 61, "uuid-logs"
# A path that is not text and a statement value with a control byte: their lines must still be
# valid JSON (a text that is not UTF-8 is refused before any statement).
ODD_PATH = "/Device/List%01%ff"
ODD_SN = b"T_sn=sn%01%c3%a9%22"

MARKER = "Error parsing request body:"

# What each kind of line looks like in the text form, and its level.
KINDS = {
    "request line": ("debug", lambda out, err: "r:/Device/List" in out),
    "statement echo": ("debug", lambda out, err: "-[Queries/default]" in out),
    "verification reply": ("debug", lambda out, err: "Varn_User_verification : " in out),
    "change count": ("debug", lambda out, err: "Number of records deleted in database:" in out),
    "listener start": ("info", lambda out, err: re.search(r"\[I\]\x1b\[0m .*http server Running on", out)),
    "NATS start-up": ("info", lambda out, err: "nats OK！" in out),
    "schema line": ("info", lambda out, err: "table `device` already exists, skip" in out or
                    "create table `device`" in out),
    "port on standard error": ("info", lambda out, err: re.search(r"^\d+$", err, re.M)),
    "body parse error": ("error", lambda out, err: re.search(r"\[E\]\x1b\[0m .*" + MARKER, out)),
}
ORDER = ["debug", "info", "warning", "error"]


def traffic(stack):
    """A list, an add and a delete (request lines, echoes, a count), a path with odd bytes, then
    an error entry, written after everything before it: the marker that the output is complete."""
    client = h.Client(stack.port, TOKEN)
    status, _, _ = client.request("POST", "/Device/Add", fields=[("T_sn", "s1")])
    assert status == 200
    status, _, body = client.request("GET", "/Device/List")
    assert status == 200
    ident = h.envelope(body)[2][0]["Id"]
    status, _, _ = client.request("POST", "/Device/Delete", fields=[("Id", str(ident))])
    assert status == 200
    client.request("GET", ODD_PATH)
    client.request("POST", "/Device/Add", body=ODD_SN,
                   headers={"Content-Type": "application/x-www-form-urlencoded"})
    status, _, _ = client.request("POST", "/Device/List?a=1;b=2", body=b"")
    assert status == 500
    client.close()
    assert stack.svc.wait_output(MARKER, 60), stack.svc.stdout_text()


@pytest.mark.parametrize("level", [None, "debug", "info", "warning", "error", "INFO"])
def test_each_level_writes_the_kinds_at_or_above_it(level):
    extra = "" if level is None else f"loglevel = {level}\n"
    with h.service_stack({TOKEN: (TENANT, UUID)}, "logs", "dr-it-logs-", extra_conf=extra) as s:
        traffic(s)
        out, err = s.svc.stdout_text(), s.svc.stderr_text()
    threshold = ORDER.index((level or "debug").lower())
    for kind, (kind_level, seen) in KINDS.items():
        expected = ORDER.index(kind_level) >= threshold
        assert bool(seen(out, err)) == expected, (level, kind, out, err)


def check_time(text):
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z", text), text
    when = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc)
    now = datetime.datetime.now(datetime.timezone.utc)
    # UTC, not local time: within the run's own span of now.
    assert abs((now - when).total_seconds()) < 3600, text


def json_lines(data, stream):
    lines = []
    for raw in data.split(b"\n")[:-1]:
        assert b"\x1b" not in raw, (stream, raw)
        line = json.loads(raw.decode("utf-8"))  # strict: valid UTF-8, one object a line
        assert list(line)[:3] == ["time", "level", "msg"], line
        check_time(line["time"])
        assert line["level"] in ("emergency", "critical", "error", "warning", "info", "debug")
        lines.append(line)
    assert data.endswith(b"\n") or not data
    return lines


def test_json_lines_carry_their_fields_and_no_personal_data():
    with h.service_stack({TOKEN: (TENANT, UUID)}, "logsjson", "dr-it-logs-",
                         extra_conf="logformat = json\n") as s:
        traffic(s)
        h.Client(s.port, "not-a-token").request("GET", "/Device/List")
        s.svc.wait_output('"outcome":"refused"', 60)
        client = h.Client(s.port, TOKEN)
        client.request("GET", "/Device/List")
        client.close()
        # The second list's request line is the last line of the output: everything is there.
        h.wait_until(lambda: s.svc.stdout().count(b"\"route\":\"/Device/List\"") >= 3,
                     "the last request line")
        out, err = s.svc.stdout(), s.svc.stderr()
    lines = json_lines(out, "stdout") + json_lines(err, "stderr")

    requests = [l for l in lines if l["msg"] == "request"]
    listed = [l for l in requests if l["route"] == "/Device/List" and l["path"] == "/Device/List"]
    assert listed and all(set(l) == {"time", "level", "msg", "method", "path", "status",
                                     "duration", "client", "route"} for l in requests)
    first = listed[0]
    assert (first["level"], first["method"], first["status"], first["client"]) == (
        "debug", "GET", 200, "127.0.0.1")
    assert isinstance(first["duration"], float) and 0 <= first["duration"] < 60
    odd = [l for l in requests if l["path"].startswith("/Device/List\x01")]
    assert odd and odd[0]["path"] == "/Device/List\x01\ufffd" and odd[0]["route"] is None

    statements = [l for l in lines if l["msg"] == "statement"]
    assert statements and all(l["level"] == "debug" and l["alias"] == "default" and
                              l["call"] in ("db.Exec", "db.Query", "db.QueryRow") and
                              isinstance(l["ok"], bool) and isinstance(l["args"], list) and
                              isinstance(l["duration"], float) for l in statements)
    assert any(l["sql"].startswith("SELECT") and TENANT in l["args"] for l in statements)
    assert any("sn\x01\u00e9\"" in l["args"] for l in statements)

    verified = [l for l in lines if l["msg"] == "verification"]
    assert {"accepted", "refused"} <= {l["outcome"] for l in verified}
    for l in verified:
        assert set(l) == {"time", "level", "msg", "outcome", "user", "tenant"}, l
    accepted = next(l for l in verified if l["outcome"] == "accepted")
    assert (accepted["user"], accepted["tenant"]) == (UUID, TENANT)
    # The reply's personal fields are nowhere, nor the raw reply.
    assert b"Dev User" not in out and b"@example.invalid" not in out
    assert b"Varn_User_verification" not in out

    msgs = [l["msg"] for l in lines]
    assert "nats OK！" in msgs and "============Nats init============" in msgs
    assert any(m.startswith("http server Running on http://:") for m in msgs)
    port = next(l for l in lines if l["msg"] == "http port")
    assert port["port"] == s.port and port["level"] == "info"
    parse = next(l for l in lines if l["msg"].startswith(MARKER))
    assert parse["level"] == "error" and parse["source"].startswith("exchange.cpp:")
    assert any(l["msg"].startswith("Number of records deleted in database:") for l in lines)


def test_json_at_info_leaves_out_the_debug_lines():
    with h.service_stack({TOKEN: (TENANT, UUID)}, "logsjsoninfo", "dr-it-logs-",
                         extra_conf="logformat = JSON\nloglevel = info\n") as s:
        traffic(s)
        out, err = s.svc.stdout(), s.svc.stderr()
    lines = json_lines(out, "stdout") + json_lines(err, "stderr")
    assert {l["level"] for l in lines} == {"info", "error"}
    assert not [l for l in lines if l["msg"] in ("request", "statement", "verification")]


@pytest.mark.parametrize("setting,words", [
    ("loglevel = verbose", "loglevel = verbose is not a log level: write debug, info, warning or "
                           "error"),
    ("logformat = yaml", "logformat = yaml is not a log format: write text or json"),
])
def test_a_bad_value_stops_start_up(setting, words):
    tmp = h.TempDir("dr-it-logs-")
    try:
        db = h.shared_database().fresh("logsbad")
        port = h.free_port()
        svc = h.start_service(tmp.path / "svc", h.conf_text(port, "127.0.0.1:1", db,
                                                             setting + "\n"), wait=False)
        assert svc.wait(60) == 2
        assert words in svc.stderr_text()
        assert "nats" not in svc.stdout_text().lower()  # stopped before the NATS stage
    finally:
        tmp.cleanup()
