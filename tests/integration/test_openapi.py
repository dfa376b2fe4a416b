"""docs/openapi.yaml against the OpenAPI 3.1 schema, and the service's real answers against the
document: every route with every Code (and every Msg text of the document at least once), the
HTML answers, and altered answers that the document must refuse. A change of the answers
without a change of the document fails here."""

import copy
import json
import os
import subprocess

import jsonschema
import pytest
import yaml

import harness as h

DOC_PATH = h.SRC / "docs" / "openapi.yaml"
VALIDATOR = h.SRC / ".local" / "npm" / "node_modules" / ".bin" / "validate-api"
REDOCLY = h.SRC / ".local" / "npm" / "node_modules" / ".bin" / "redocly"
DOC = yaml.safe_load(DOC_PATH.read_text(encoding="utf-8"))

ALICE, BOB = "oa-alice", "oa-bob"
TENANT_A, TENANT_B = 41, 42
ROUTES = [f"/{record}/{action}" for record in ("Device", "ControlGroup")
          for action in ("List", "Add", "Pu", "Delete")]
# Every method OpenAPI 3.1 can name; the service answers all of them (and eight more) alike.
METHODS = ["get", "put", "post", "delete", "options", "head", "patch", "trace"]
# The methods whose form body is read: both forms, or a multipart one only.
FORM_METHODS, MULTIPART_METHODS = {"post", "put", "patch"}, {"delete", "options", "trace"}


# --- the document -----------------------------------------------------------------------------

def pointer(ref):
    assert ref.startswith("#/"), ref
    node = DOC
    for part in ref[2:].split("/"):
        node = node[part.replace("~1", "/").replace("~0", "~")]
    return node


def resolve(node):
    """node with every $ref of the document replaced by what it names (siblings of a $ref kept
    beside it in an allOf), so that a JSON Schema validator needs nothing else."""
    if isinstance(node, list):
        return [resolve(n) for n in node]
    if not isinstance(node, dict):
        return node
    if "$ref" in node:
        target = resolve(pointer(node["$ref"]))
        rest = {k: resolve(v) for k, v in node.items() if k != "$ref"}
        if not rest or set(rest) <= {"summary", "description"}:
            return target
        return {"allOf": [target], **rest}
    return {k: resolve(v) for k, v in node.items()}


def response(path, method, status):
    """The document's answer of path and method with that HTTP status."""
    return resolve(DOC["paths"][path][method]["responses"][str(status)])


def only_content(resp):
    """(content type, media type object) of an answer with one content type."""
    assert len(resp["content"]) == 1, resp
    return next(iter(resp["content"].items()))


def validator(schema):
    return jsonschema.Draft202012Validator(schema, format_checker=jsonschema.FormatChecker())


def errors(path, method, body):
    """The validation errors of a parsed envelope against the route's documented 200 answer."""
    _, media = only_content(response(path, method, 200))
    return [e.message for e in validator(media["schema"]).iter_errors(body)]


def test_the_document_is_valid_openapi_3_1():
    assert VALIDATOR.exists(), f"{VALIDATOR} is missing: scripts/deps installs it"
    run = subprocess.run([str(VALIDATOR), str(DOC_PATH)], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert json.loads(run.stdout)["valid"] is True
    assert DOC["openapi"].startswith("3.1.")


def test_redocly_finds_nothing_with_its_recommended_rules():
    assert REDOCLY.exists(), f"{REDOCLY} is missing: scripts/deps installs it"
    run = subprocess.run([str(REDOCLY), "lint", "--extends", "recommended", "--format", "json",
                          str(DOC_PATH)], capture_output=True, text=True, timeout=300,
                         env={**os.environ, "REDOCLY_TELEMETRY": "off",
                              "REDOCLY_SUPPRESS_UPDATE_NOTICE": "true"})
    assert run.returncode == 0, run.stdout + run.stderr
    report = json.loads(run.stdout[run.stdout.index("{"):])
    assert report["problems"] == [], report["problems"]


@pytest.mark.parametrize("breakage", ["no info", "a response without description",
                                      "a cookie scheme without name"])
def test_the_validator_refuses_a_broken_document(tmp_path, breakage):
    doc = copy.deepcopy(DOC)
    if breakage == "no info":
        del doc["info"]
    elif breakage == "a response without description":
        del doc["components"]["responses"]["ContentTooLarge"]["description"]
    else:
        del doc["components"]["securitySchemes"]["tokenCookie"]["name"]
    broken = tmp_path / "openapi.yaml"
    broken.write_text(yaml.safe_dump(doc, allow_unicode=True), encoding="utf-8")
    run = subprocess.run([str(VALIDATOR), str(broken)], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode != 0, run.stdout
    assert json.loads(run.stdout)["valid"] is False


def test_the_document_names_the_routes_the_methods_and_the_token():
    assert sorted(DOC["paths"]) == sorted(ROUTES)
    for path in ROUTES:
        item = DOC["paths"][path]
        assert sorted(m for m in item if m not in ("description", "parameters")) == sorted(METHODS)
        for method in METHODS:
            op = item[method]
            assert sorted(op["responses"]) == ["200", "413", "500"], (path, method)
            body = resolve(op.get("requestBody", {})).get("content", {})
            if method in FORM_METHODS:
                assert sorted(body) == ["application/x-www-form-urlencoded",
                                        "multipart/form-data"], (path, method)
            elif method in MULTIPART_METHODS:
                assert sorted(body) == ["multipart/form-data"], (path, method)
            else:
                assert body == {}, (path, method)
            for media in body.values():
                assert "User_tokey" in media["schema"]["properties"], (path, method)
        # Every parameter is text, once or repeated: what its field makes of it is answered,
        # never refused.
        for param in resolve(item.get("parameters", [])):
            assert param["in"] == "query", param
            assert param["schema"]["type"] == ["string", "array"], param
            assert param["schema"]["items"] == {"type": "string"}, param
    schemes = DOC["components"]["securitySchemes"]
    assert sorted((s["type"], s["in"], s["name"]) for s in schemes.values()) == [
        ("apiKey", "cookie", "User_tokey"), ("apiKey", "query", "User_tokey")]
    # No token is answered too (201): the empty requirement comes first.
    assert DOC["security"][0] == {}
    assert sorted(next(iter(r)) for r in DOC["security"][1:]) == sorted(schemes)


def test_every_named_example_fits_its_answer():
    for path in ROUTES:
        for method in (m for m in METHODS if m != "head"):
            _, media = only_content(response(path, method, 200))
            msgs = []
            for name, example in media["examples"].items():
                assert errors(path, method, example["value"]) == [], (path, name)
                msgs.append((example["value"]["Code"], example["value"]["Msg"]))
            assert len(msgs) == len(set(msgs)), (path, msgs)
            assert {c for c, _ in msgs} == {200, 201, 203}, path


# --- the service's answers --------------------------------------------------------------------

@pytest.fixture(scope="module")
def stack():
    with h.service_stack({ALICE: (TENANT_A, "uuid-oa-alice"), BOB: (TENANT_B, "uuid-oa-bob")},
                         "oa", env={"TZ": "Asia/Shanghai"}) as s:
        s.ids = h.seed_records(s, [
            ("dev", ALICE, "/Device/Add", [("T_sn", "SN1"), ("T_devName", "Pump"),
                                            ("T_tab", "1"),
                                            ("CreateTime", "2023-01-02 10:00:00")], "device"),
            ("dev2", ALICE, "/Device/Add", [("T_sn", "SN2")], "device"),
            ("bob_dev", BOB, "/Device/Add", [("T_sn", "SN3")], "device"),
            ("grp", ALICE, "/ControlGroup/Add", [("T_name", "North"), ("T_text", "fans")],
             "device_sensor"),
            ("grp2", ALICE, "/ControlGroup/Add", [("T_name", "South")], "device_sensor"),
            ("bob_grp", BOB, "/ControlGroup/Add", [("T_name", "East")], "device_sensor")])
        yield s


def send(stack, method, path, token, fields, encoding, token_in="cookie"):
    fields = [(k, v.format(**stack.ids)) for k, v in fields]
    return h.request_with_token(stack.port, method, path, fields, encoding, token, token_in)


LONG = "x" * 257

# (method, path, token, fields, encoding, Code, Msg); a list route with "Database E!" runs while
# its table is renamed away.
CASES = [
    ("GET", "/Device/List", ALICE, [], "query", 200, "ok!"),
    ("POST", "/Device/List", None, [], "form", 201, "请重新登陆!"),
    ("GET", "/Device/List", ALICE, [], "query", 203, "Database E!"),
    ("POST", "/Device/Add", ALICE, [("T_sn", "SN9"), ("CreateTime", "2023-01-02T10:00:00Z")],
     "form", 200, "ok!"),
    ("GET", "/Device/Add", "nobody", [("T_sn", "SN9")], "query", 201, "请重新登陆!"),
    ("POST", "/Device/Add", ALICE, [("T_pid", "abc")], "multipart", 203, "T_pid E!"),
    ("POST", "/Device/Add", ALICE, [("Id", "1x")], "form", 203, "Id E!"),
    ("POST", "/Device/Add", ALICE, [("CreateTime", "2023-02-30")], "form", 203, "CreateTime E!"),
    ("GET", "/Device/Add", ALICE, [("UpdateTime", "25:00:00")], "query", 203, "UpdateTime E!"),
    ("POST", "/Device/Add", ALICE, [("T_sn", LONG)], "form", 203, "Database E!"),
    ("POST", "/Device/Pu", ALICE, [("Id", "{dev}"), ("T_devName", "Fan"), ("T_tab", "2")],
     "multipart", 200, "ok!"),
    ("POST", "/Device/Pu", None, [("Id", "{dev}")], "form", 201, "请重新登陆!"),
    ("POST", "/Device/Pu", ALICE, [("Id", "{bob_dev}")], "form", 203, "T_pid E!"),
    ("GET", "/Device/Pu", ALICE, [("Id", "{dev}"), ("T_sn", LONG)], "query", 203, "T_sn E!"),
    ("POST", "/Device/Pu", ALICE, [("Id", "{dev}"), ("T_devName", LONG)], "form", 203,
     "Database E!"),
    ("GET", "/Device/Delete", ALICE, [("Id", "{dev2}"), ("T_sn", "SN2")], "query", 200, "ok!"),
    ("POST", "/Device/Delete", "nobody", [("Id", "{dev}")], "form", 201, "请重新登陆!"),
    ("POST", "/Device/Delete", ALICE, [], "form", 203, "Id E!"),
    ("GET", "/ControlGroup/List", ALICE, [], "query", 200, "ok!"),
    ("GET", "/ControlGroup/List", "nobody", [], "query", 201, "请重新登陆!"),
    ("POST", "/ControlGroup/List", ALICE, [], "form", 203, "Database E!"),
    ("POST", "/ControlGroup/Add", ALICE, [("T_name", "West"), ("T_text", "pumps")], "multipart",
     200, "ok!"),
    ("POST", "/ControlGroup/Add", None, [("T_name", "West")], "form", 201, "请重新登陆!"),
    ("POST", "/ControlGroup/Add", ALICE, [("T_name", LONG)], "form", 203, "Database E!"),
    ("GET", "/ControlGroup/Pu", ALICE, [("Id", "{grp}"), ("T_name", "Up"), ("T_text", "t")],
     "query", 200, "ok!"),
    ("POST", "/ControlGroup/Pu", None, [("Id", "{grp}")], "form", 201, "请重新登陆!"),
    ("POST", "/ControlGroup/Pu", ALICE, [("Id", "{grp}"), ("T_name", LONG)], "form", 203,
     "T_name E!"),
    ("POST", "/ControlGroup/Delete", ALICE, [("Id", "{grp2}")], "form", 200, "ok!"),
    ("GET", "/ControlGroup/Delete", None, [("Id", "{grp2}")], "query", 201, "请重新登陆!"),
    ("POST", "/ControlGroup/Delete", ALICE, [("Id", "{bob_grp}")], "multipart", 203, "T_pid E!"),
    ("POST", "/ControlGroup/Delete", ALICE, [("Id", "99999999")], "form", 203, "Id E!"),
]


def test_the_cases_cover_every_route_code_and_message():
    assert {(path, code) for _, path, _, _, _, code, _ in CASES} == {
        (path, code) for path in ROUTES for code in (200, 201, 203)}
    documented = set()
    for path in ROUTES:
        _, media = only_content(response(path, "get", 200))
        documented |= {(e["value"]["Code"], e["value"]["Msg"]) for e in media["examples"].values()}
    assert {(code, msg) for *_, code, msg in CASES} == documented


@pytest.mark.parametrize("method,path,token,fields,encoding,code,msg", CASES,
                         ids=[f"{c[1]}-{c[0]}-{c[5]}-{c[6] if c[6].isascii() else 'relogin'}"
                              for c in CASES])
def test_a_real_answer_matches_the_document(stack, method, path, token, fields, encoding, code,
                                            msg):
    renamed = None
    if path.endswith("/List") and msg == "Database E!":
        renamed = "device" if path.startswith("/Device") else "device_sensor"
        stack.db.sql(f"RENAME TABLE {renamed} TO {renamed}_away")
    try:
        status, hdrs, raw = send(stack, method, path, token, fields, encoding)
    finally:
        if renamed:
            stack.db.sql(f"RENAME TABLE {renamed}_away TO {renamed}")
    assert status == 200
    doc = response(path, method.lower(), 200)
    content_type, media = only_content(doc)
    assert hdrs["content-type"] == content_type
    for name, header in doc["headers"].items():
        assert hdrs[name.lower()] == header["schema"]["const"], name
    body = json.loads(raw, object_pairs_hook=dict)
    assert list(json.loads(raw, object_pairs_hook=lambda p: [k for k, _ in p])) == [
        "Code", "Msg", "Data"]
    assert (body["Code"], body["Msg"]) == (code, msg)
    assert errors(path, method.lower(), body) == []
    assert (code, msg) in {(e["value"]["Code"], e["value"]["Msg"])
                           for e in media["examples"].values()}
    if code == 200 and path.endswith("/List"):
        assert body["Data"], "the list holds the records the fixture added"


def test_the_token_as_a_parameter(stack):
    status, _, raw = send(stack, "GET", "/Device/List", ALICE, [], "query", token_in="query")
    assert status == 200 and errors("/Device/List", "get", json.loads(raw)) == []
    assert json.loads(raw)["Code"] == 200


# (name, method, path, headers, body, the document's answer)
HTML_CASES = [
    ("404", "GET", "/device/list", {}, None, ("outside", "404")),
    ("405", "FOO", "/Device/List", {}, None, ("outside", "405")),
    ("413", "GET", "/Device/List?" + "&".join(f"a{i}=1" for i in range(10001)), {}, None,
     ("/Device/List", "get", 413)),
    ("500", "POST", "/Device/List?a=1;b=2", {"Cookie": f"User_tokey={ALICE}"}, "",
     ("/Device/List", "post", 500)),
]


@pytest.mark.parametrize("name,method,target,headers,body,where", HTML_CASES,
                         ids=[c[0] for c in HTML_CASES])
def test_an_html_answer_matches_the_document(stack, name, method, target, headers, body, where):
    status, hdrs, raw = h.http(stack.port, method, target, headers, body)
    if where[0] == "outside":
        doc = resolve(DOC["x-answers-outside-the-operations"][where[1]])
    else:
        doc = response(*where)
    assert status == int(name)
    for header, described in doc.get("headers", {}).items():
        assert hdrs[header.lower()] == described["schema"]["const"], header
    content_type, media = only_content(doc)
    assert hdrs["content-type"] == content_type
    text = raw.decode("utf-8")
    assert validator(media["schema"]).is_valid(text)
    assert text.startswith("<!DOCTYPE html>") and "<title>" in text


# (what is altered, route, the real answer to alter, the alteration)
def _rename_msg(b):
    b["Msg"] = "ok"


def _code_as_text(b):
    b["Code"] = str(b["Code"])


def _id_as_text(b):
    b["Data"][0]["Id"] = str(b["Data"][0]["Id"])


def _extra_member(b):
    b["Data"][0]["T_extra"] = ""


def _no_update_time(b):
    del b["Data"][0]["UpdateTime"]


def _time_without_zone(b):
    b["Data"][0]["CreateTime"] = "2023-01-02 10:00:00"


def _other_message(b):
    b["Msg"] = "Name E!"


def _data_on_a_change(b):
    b["Data"] = []


ALTERED = [
    ("Msg", "/Device/List", "list", _rename_msg),
    ("Code as text", "/Device/List", "list", _code_as_text),
    ("Id as text", "/Device/List", "list", _id_as_text),
    ("an extra record member", "/ControlGroup/List", "groups", _extra_member),
    ("a record member missing", "/Device/List", "list", _no_update_time),
    ("a time without zone", "/ControlGroup/List", "groups", _time_without_zone),
    ("an unknown message", "/Device/Pu", "refused", _other_message),
    ("Data on a change", "/Device/Add", "done", _data_on_a_change),
]


@pytest.mark.parametrize("what,path,source,alter", ALTERED, ids=[a[0] for a in ALTERED])
def test_an_altered_answer_fails(stack, what, path, source, alter):
    real = {
        "list": ("GET", "/Device/List", ALICE, []),
        "groups": ("GET", "/ControlGroup/List", ALICE, []),
        "refused": ("GET", "/Device/Pu", ALICE, [("Id", "{bob_dev}")]),
        "done": ("GET", "/Device/Add", ALICE, [("T_sn", "SN10")]),
    }[source]
    status, _, raw = send(stack, *real, "query")
    body = json.loads(raw)
    assert status == 200 and errors(path, "get", body) == []
    alter(body)
    assert errors(path, "get", body) != [], what
