"""docs/openapi.yaml as Prism (scripts/openapi, installed by scripts/deps) reads it: Prism as a
validating proxy with --errors in front of the running service, and a table of real requests
through it (every route with every Code, the token in each of its places, every method that
OpenAPI can name, parameters that the service answers with 203, repeated and empty ones). Prism refuses a request that
the document does not allow before the service sees it (401, 404, 405, 415, 422 with a problem
document), turns an answer that the document does not allow into a 500 of its own, and names
every lesser violation in an sl-violations header and in its log: none of these may happen."""

import contextlib
import itertools
import json
import re
import signal

import pytest
import yaml

import harness as h

DOC_PATH = h.SRC / "docs" / "openapi.yaml"
PRISM = h.SRC / ".local" / "npm" / "node_modules" / ".bin" / "prism"

ALICE, BOB = "pr-alice", "pr-bob"
TENANT_A, TENANT_B = 51, 52
ROUTES = [f"/{record}/{action}" for record in ("Device", "ControlGroup")
          for action in ("List", "Add", "Pu", "Delete")]
# The methods OpenAPI 3.1 can name; the service answers each of them on every route.
METHODS = ["GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE", "HEAD"]


@pytest.fixture(scope="module")
def stack():
    with h.service_stack({ALICE: (TENANT_A, "uuid-pr-alice"), BOB: (TENANT_B, "uuid-pr-bob")},
                         "pr", env={"TZ": "Asia/Shanghai"}) as s:
        s.ids = h.seed_records(s, [
            ("dev", ALICE, "/Device/Add", [("T_sn", "SN1"), ("T_devName", "Pump")], "device"),
            ("dev2", ALICE, "/Device/Add", [("T_sn", "SN2")], "device"),
            ("bob_dev", BOB, "/Device/Add", [("T_sn", "SN3")], "device"),
            ("grp", ALICE, "/ControlGroup/Add", [("T_name", "North")], "device_sensor"),
            ("grp2", ALICE, "/ControlGroup/Add", [("T_name", "South")], "device_sensor"),
            ("bob_grp", BOB, "/ControlGroup/Add", [("T_name", "East")], "device_sensor")])
        yield s


@contextlib.contextmanager
def running_prism(document, upstream_port, workdir):
    """Prism proxying to the service on a port of its own, its log in workdir."""
    assert PRISM.exists(), f"{PRISM} is missing: scripts/deps installs it"
    port = h.free_port()
    # --cors=false: Prism would otherwise answer preflights itself and add headers of its own.
    proc = h.Proc([str(PRISM), "proxy", str(document), f"http://127.0.0.1:{upstream_port}",
                   "--errors", "--cors=false", "--multiprocess=false", "--host", "127.0.0.1",
                   "--port", str(port)],
                  workdir, env={"NO_COLOR": "1", "FORCE_COLOR": "0"}, name="prism")
    try:
        # Prism reads and resolves the document before it listens: slow on a busy machine.
        assert h.wait_port(port, timeout=300, proc=proc), (
            proc.stdout_text() + proc.stderr_text())
        proc.port = port
        yield proc
    finally:
        proc.stop(signal.SIGTERM)


@pytest.fixture(scope="module")
def prism(stack):
    with running_prism(DOC_PATH, stack.port, stack.tmp.path / "prism") as proc:
        yield proc


def request(port, method, path, token, token_in, fields, encoding, mark=None):
    return h.request_with_token(port, method, path, fields, encoding, token, token_in,
                                [("mark", mark)] if mark is not None else [])


# (method, path, token, where the token goes, fields, encoding, Code, Msg); None: no token. A
# list with "Database E!" runs while its table is renamed away.
CASES = [
    ("GET", "/Device/List", ALICE, "cookie", [], "query", 200, "ok!"),
    ("GET", "/Device/List", None, "cookie", [], "query", 201, "请重新登陆!"),
    ("POST", "/Device/List", ALICE, "form", [], "form", 200, "ok!"),
    ("GET", "/Device/List", ALICE, "query", [], "query", 200, "ok!"),
    ("GET", "/Device/List", ALICE, "cookie", [], "query", 203, "Database E!"),
    ("POST", "/Device/Add", ALICE, "form", [("T_sn", "SN9"), ("CreateTime", "2023-01-02T10:00:00Z")],
     "form", 200, "ok!"),
    ("GET", "/Device/Add", None, "cookie", [("T_sn", "SN9")], "query", 201, "请重新登陆!"),
    ("POST", "/Device/Add", ALICE, "cookie", [("T_pid", "abc")], "multipart", 203, "T_pid E!"),
    ("POST", "/Device/Add", ALICE, "cookie", [("Id", "abc")], "form", 203, "Id E!"),
    ("GET", "/Device/Add", ALICE, "query", [("Id", "abc")], "query", 203, "Id E!"),
    ("POST", "/Device/Add", ALICE, "cookie", [("CreateTime", "2023-02-30")], "form", 203,
     "CreateTime E!"),
    ("GET", "/Device/Add", ALICE, "cookie", [("UpdateTime", "25:00:00")], "query", 203,
     "UpdateTime E!"),
    ("POST", "/Device/Add", ALICE, "cookie", [("T_sn", "x" * 257)], "form", 203, "Database E!"),
    ("GET", "/Device/Add", ALICE, "cookie", [("Id", "1"), ("Id", "1")], "query", 203, "Id E!"),
    ("POST", "/Device/Add", ALICE, "cookie", [("T_sn", "a"), ("T_sn", "b"), ("T_tab", "")],
     "multipart", 200, "ok!"),
    ("PUT", "/Device/Pu", ALICE, "form", [("Id", "{dev}"), ("T_devName", "Fan")], "form", 200,
     "ok!"),
    ("PATCH", "/Device/Pu", ALICE, "cookie", [("Id", "{bob_dev}")], "multipart", 203, "T_pid E!"),
    ("GET", "/Device/Pu", ALICE, "cookie", [("Id", "{dev}"), ("T_sn", "x" * 257)], "query", 203,
     "T_sn E!"),
    ("POST", "/Device/Pu", ALICE, "cookie", [("Id", "x")], "form", 203, "Id E!"),
    ("PUT", "/Device/Pu", "nobody", "form", [("Id", "{dev}")], "form", 201, "请重新登陆!"),
    ("DELETE", "/Device/Delete", ALICE, "cookie", [("Id", "{dev2}"), ("T_sn", "SN2")], "query",
     200, "ok!"),
    ("DELETE", "/Device/Delete", ALICE, "query", [("Id", "99999999")], "query", 203, "Id E!"),
    ("OPTIONS", "/Device/Delete", None, "cookie", [("Id", "{dev}")], "multipart", 201,
     "请重新登陆!"),
    ("TRACE", "/Device/Delete", ALICE, "cookie", [("Id", "{bob_dev}")], "query", 203,
     "T_pid E!"),
    ("GET", "/ControlGroup/List", ALICE, "cookie", [], "query", 200, "ok!"),
    ("OPTIONS", "/ControlGroup/List", ALICE, "query", [], "query", 200, "ok!"),
    ("PUT", "/ControlGroup/List", None, "cookie", [], "form", 201, "请重新登陆!"),
    ("POST", "/ControlGroup/List", ALICE, "form", [], "multipart", 203, "Database E!"),
    ("POST", "/ControlGroup/Add", ALICE, "cookie", [("T_name", "West")], "multipart", 200, "ok!"),
    ("PATCH", "/ControlGroup/Add", ALICE, "form", [("T_name", "x" * 257)], "form", 203,
     "Database E!"),
    ("DELETE", "/ControlGroup/Add", "nobody", "cookie", [], "query", 201, "请重新登陆!"),
    ("GET", "/ControlGroup/Pu", ALICE, "cookie", [("Id", "{grp}"), ("T_name", "Up")], "query",
     200, "ok!"),
    ("POST", "/ControlGroup/Pu", ALICE, "cookie", [("Id", "{grp}"), ("T_name", "x" * 257)],
     "form", 203, "T_name E!"),
    ("TRACE", "/ControlGroup/Pu", None, "cookie", [], "query", 201, "请重新登陆!"),
    ("DELETE", "/ControlGroup/Delete", ALICE, "cookie", [("Id", "{bob_grp}")], "multipart", 203,
     "T_pid E!"),
    ("POST", "/ControlGroup/Delete", ALICE, "cookie", [("Id", "abc")], "form", 203, "Id E!"),
    ("GET", "/ControlGroup/Delete", ALICE, "query", [("Id", "{grp2}")], "query", 200, "ok!"),
    ("PATCH", "/ControlGroup/Delete", None, "cookie", [("Id", "{grp}")], "form", 201,
     "请重新登陆!"),
]


def test_the_cases_cover_every_route_code_method_and_token_place():
    assert {(path, code) for _, path, _, _, _, _, code, _ in CASES} == {
        (path, code) for path in ROUTES for code in (200, 201, 203)}
    assert {c[0] for c in CASES} | {"HEAD"} == set(METHODS)
    assert {c[3] for c in CASES if c[2] is not None} == {"cookie", "query", "form"}


def check_passed(stack, hdrs):
    """The answer is the service's own, and Prism found nothing to say about the exchange."""
    assert "sl-violations" not in hdrs, hdrs["sl-violations"]
    assert not hdrs.get("content-type", "").startswith("application/problem+json"), hdrs
    assert hdrs.get("server") == f"registry_{stack.port}", hdrs


def logged(proc, mark):
    """Prism's log lines of the exchange whose query has mark=<mark>, once it has answered it
    (it writes what it found before it answers)."""
    def done():
        text = proc.stdout_text()
        found = re.search(f"mark={mark}(?![0-9])", text)
        if not found:
            return None
        at = found.start()
        end = text.find("Request received", at)
        part = text[at:] if end < 0 else text[at:end]
        return "Received forward response" in part and part
    return h.wait_until(done, f"Prism's log of the request marked {mark}", timeout=120)


def through_prism(stack, prism, method, path, token, token_in, fields, encoding):
    """One exchange through Prism that Prism neither refused nor found fault with."""
    mark = f"m{next(MARKS)}"
    status, hdrs, raw = request(prism.port, method, path, token, token_in, fields, encoding,
                                mark)
    check_passed(stack, hdrs)
    lines = logged(prism, mark)
    assert not re.search(r"Violation|Request terminated|✖", lines), lines
    return status, hdrs, raw


MARKS = itertools.count()


@pytest.mark.parametrize("method,path,token,token_in,fields,encoding,code,msg", CASES,
                         ids=[f"{c[1]}-{c[0]}-{c[3]}-{c[6]}" for c in CASES])
def test_prism_passes_a_real_exchange(stack, prism, method, path, token, token_in, fields,
                                      encoding, code, msg):
    fields = [(k, v.format(**stack.ids)) for k, v in fields]
    renamed = None
    if path.endswith("/List") and msg == "Database E!":
        renamed = "device" if path.startswith("/Device") else "device_sensor"
        stack.db.sql(f"RENAME TABLE {renamed} TO {renamed}_away")
    try:
        status, _, raw = through_prism(stack, prism, method, path, token, token_in, fields,
                                       encoding)
    finally:
        if renamed:
            stack.db.sql(f"RENAME TABLE {renamed}_away TO {renamed}")
    assert status == 200, raw
    body = json.loads(raw)
    assert (body["Code"], body["Msg"]) == (code, msg)


def test_a_head_answer_is_the_documented_head(stack):
    doc = yaml.safe_load(DOC_PATH.read_text(encoding="utf-8"))
    documented = doc["components"]["responses"]["HeadAnswer"]["headers"]
    for path in ROUTES:
        assert doc["paths"][path]["head"]["responses"]["200"]["$ref"].endswith("/HeadAnswer")
        status, hdrs, raw = request(stack.port, "HEAD", path, ALICE, "cookie", [], "query")
        assert status == 200 and raw == b""
        assert hdrs["content-type"] == "application/json; charset=utf-8"
        assert {name: hdrs[name.lower()] for name in documented} == {
            "Cache-Control": "no-store", "X-Content-Type-Options": "nosniff"}


# Prism 5.14 reads the body of every JSON-typed answer as JSON, also of an answer to HEAD, which
# has none: it answers 500 "invalid json response body" whatever the document says. A HEAD
# answer keeps the Content-Type that GET would have (RFC 9110 9.3.2), so this stays Prism's to
# fix; strict, so that a Prism that passes HEAD shows here.
@pytest.mark.xfail(strict=True, reason="Prism parses the empty body of a HEAD answer as JSON")
def test_prism_passes_head(stack, prism):
    status, hdrs, raw = request(prism.port, "HEAD", "/Device/List", ALICE, "cookie", [], "query")
    assert status == 200 and raw == b"", raw
    check_passed(stack, hdrs)


def test_prism_passes_html_answers(stack, prism):
    # More than 1,000 parts: 413 from the service, in a body small enough for Prism.
    fields = [("T_text", "v")] * 1001
    status, hdrs, raw = through_prism(stack, prism, "POST", "/ControlGroup/Add", ALICE, "cookie",
                                      fields, "multipart")
    assert status == 413, raw
    assert hdrs["content-type"] == "text/html; charset=utf-8"


def test_the_checks_see_what_prism_refuses(stack, prism, tmp_path):
    # A path the document does not name: Prism answers it with a problem document of its own.
    _, hdrs, _ = request(prism.port, "GET", "/Device/Nowhere", ALICE, "cookie", [], "query")
    with pytest.raises(AssertionError):
        check_passed(stack, hdrs)
    # A document that takes integers as integers and expects another message: Prism refuses
    # Id=abc before the service sees it, and turns the service's "ok!" into a violation.
    doc = yaml.safe_load(DOC_PATH.read_text(encoding="utf-8"))
    doc["components"]["schemas"]["FormInteger"] = {"type": "integer"}
    doc["components"]["schemas"]["Done"]["properties"]["Msg"]["const"] = "ok"
    altered = tmp_path / "openapi.yaml"
    altered.write_text(yaml.safe_dump(doc, allow_unicode=True), encoding="utf-8")
    with running_prism(altered, stack.port, tmp_path / "prism") as strict:
        status, hdrs, raw = request(strict.port, "GET", "/Device/Add", ALICE, "cookie",
                                    [("Id", "abc")], "query")
        assert status == 422 and b"must be integer" in raw, raw
        with pytest.raises(AssertionError):
            check_passed(stack, hdrs)
        status, hdrs, raw = request(strict.port, "GET", "/Device/Add", ALICE, "cookie",
                                    [("T_sn", "SN-strict")], "query")
        assert status == 500 and b"VIOLATIONS" in raw, raw
        assert "sl-violations" in hdrs
        assert strict.wait_output("errors#VIOLATIONS"), strict.stdout_text()
    assert int(stack.db.sql("SELECT COUNT(*) FROM device WHERE T_sn = 'SN-strict'")[0][0]) == 1
