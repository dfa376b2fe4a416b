"""Forged console lines: control bytes that a request, a stored value or the account service's
reply carries must not end a console line early or colour it. Each attack is sent next to the
same request with harmless values; both must add the same number of lines, each of the
service's own forms, and the attack's control bytes appear as \\xHH."""

import re
import socket

import pytest

import harness as h

GOOD, EVIL = "tok-forge-good", "tok-forge-evil"
FORM = "application/x-www-form-urlencoded"

# What a forged line would look like: a critical entry of its own, or a storage line.
FORGED_ENTRY = "\n2026/12/31 13:00:00.000 \x1b[1;35m[C]\x1b[0m FORGED"
FORGED_ENTRY_ESCAPED = b"\\x0a2026/12/31 13:00:00.000 \\x1b[1;35m[C]\\x1b[0m FORGED"
FORGED_ORM = "\n[ORM]2026/12/31 13:00:00  -[Queries/default] - [  OK /     db.Exec /     0.1ms]"
FORGED_ORM_ESCAPED = b"\\x0a[ORM]2026/12/31 13:00:00  -[Queries/default]"

ENTRY = re.compile(rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \x1b\[[0-9;]+m\[([MCEWID])\]\x1b\[0m ")
ORM = re.compile(rb"\[ORM\]\d{4}/\d\d/\d\d \d\d:\d\d:\d\d  -\[Queries/default\] - \[")
VERIFIED = b"Varn_User_verification : "
# The colours the request line itself writes around the status and the method.
LINE_COLOURS = re.compile(rb"\x1b\[(?:97;4[1-6]|90;47|0)m")
CONTROL = re.compile(rb"[\x00-\x08\x0a-\x1f\x7f]")


@pytest.fixture(scope="module")
def env():
    tokens = {GOOD: (41, "uuid-good"), EVIL: (42, "uuid" + FORGED_ENTRY)}
    with h.service_stack(tokens, "forgery", "dr-it-forgery-") as stack:
        yield stack


def raw_request(port, head):
    """Sends head (bytes, the request line and headers) as it is; gives the status."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(head + b"Connection: close\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return h.parse_response(data)[0]


def added_lines(env, send):
    """Runs send() and gives its status and the lines it added to the service's output. Every
    line of a request is written before its answer."""
    before = len(env.svc.stdout())
    status = send()
    out = env.svc.stdout()[before:]
    assert out == b"" or out.endswith(b"\n"), out
    return status, out.split(b"\n")[:-1]


def assert_own_forms(lines):
    for line in lines:
        entry = ENTRY.match(line)
        if entry:
            assert entry.group(1) == b"D", line  # a request writes nothing but its debug line
            rest = LINE_COLOURS.sub(b"", line[entry.end():])
        elif ORM.match(line) or line.startswith(VERIFIED):
            rest = line
        else:
            raise AssertionError(f"not a line of the service: {line!r}")
        assert not CONTROL.search(rest), line


def get(path):
    return lambda env: h.http(env.port, "GET", path)[0]


def add(token, sn):
    def send(env):
        headers = {"Cookie": f"User_tokey={token}", "Content-Type": FORM}
        body = h.form([("T_sn", sn), ("T_devName", "pump"), ("T_tab", "1")])
        return h.http(env.port, "POST", "/Device/Add", headers, body)[0]
    return send


# (name, attack, the same request without control bytes, the attack's escaped text)
CASES = [
    ("path without a login",
     get("/Device/List%0a2026/12/31%2013:00:00.000%20%1b%5b1;35m%5bC%5d%1b%5b0m%20FORGED"),
     get("/Device/List_2026/12/31%2013:00:00.000%20FORGED"), FORGED_ENTRY_ESCAPED),
    ("statement argument", add(GOOD, "SN" + FORGED_ORM), add(GOOD, "SN-plain"),
     b"`SN" + FORGED_ORM_ESCAPED),
    ("account service reply", add(EVIL, "SN-evil"), add(GOOD, "SN-good"),
     b"uuid" + FORGED_ENTRY_ESCAPED),
]


@pytest.mark.parametrize("attack,plain,escaped", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_outside_control_bytes_forge_no_line(env, attack, plain, escaped):
    plain_status, plain_lines = added_lines(env, lambda: plain(env))
    status, lines = added_lines(env, lambda: attack(env))
    assert status == plain_status
    assert len(lines) == len(plain_lines), lines
    assert_own_forms(plain_lines)
    assert_own_forms(lines)
    assert any(escaped in line for line in lines), lines


def test_stored_value_keeps_its_control_bytes(env):
    """Escaping is the console's alone: the row holds the value as it was sent."""
    sn = "SN-kept\r\n\x1b[0m"
    assert add(GOOD, sn)(env) == 200
    rows = env.db.sql("SELECT HEX(t_sn) FROM device WHERE t_pid = 41 AND t_sn LIKE 'SN-kept%'")
    assert rows == [[sn.encode().hex().upper()]]


@pytest.mark.parametrize("value", [b"10.0.0.1\x1b[1;35m", b"10.0.0.1\rx", b"10.0.0.1\x7f"])
def test_forwarded_for_with_control_bytes_forges_no_line(env, value):
    """The HTTP parser refuses such a header before dispatch (no request line at all); a line
    written for it would carry the bytes escaped."""
    head = b"GET /Device/List HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + value + b"\r\n"
    status, lines = added_lines(env, lambda: raw_request(env.port, head))
    assert_own_forms(lines)
    assert len(lines) == (1 if status == 200 else 0), lines
    if lines:
        assert b"\\x" in lines[0], lines
