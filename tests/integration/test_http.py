"""The HTTP layer through the built service: dispatch order, routes, parameters, cookies, the
envelope, error pages, the request console line and malformed HTTP. A real nats-server with the
stand-in account service answers the tokens; a real MariaDB holds the tables."""

import re
import socket
import time

import pytest

import harness as h

GOOD = "tok-http"
TENANT = 41
REFUSED = b'{\n  "Code": 201,\n  "Msg": "\xe8\xaf\xb7\xe9\x87\x8d\xe6\x96\xb0\xe7\x99\xbb\xe9\x99\x86!",' \
          b'\n  "Data": null\n}'
FORM = "application/x-www-form-urlencoded"
VERIFIED = b"Varn_User_verification : "


@pytest.fixture(scope="module")
def env():
    tmp = h.TempDir()
    nats = h.start_nats(tmp.path)
    account = h.start_account_service(tmp.path, nats.url, {GOOD: (TENANT, "uuid-http")})
    db = h.shared_database().fresh("http")
    port = h.free_port()
    svc = h.start_service(tmp.path / "svc", h.conf_text(port, f"127.0.0.1:{nats.port}", db),
                          port=port)

    class Env:
        pass

    e = Env()
    e.port, e.svc, e.db = port, svc, db
    e.server = f"registry_{port}"
    yield e
    svc.stop()
    account.stop()
    nats.stop()
    tmp.cleanup()


def verifications(env):
    return env.svc.stdout().count(VERIFIED)


def code_of(body):
    """The envelope's Code, read from its exact layout."""
    m = re.match(rb'\{\n  "Code": (-?\d+),\n', body)
    assert m, body
    return int(m.group(1))


def wait_stdout(env, needle, timeout=5.0):
    assert env.svc.wait_output(needle, timeout), env.svc.stdout_text()[-3000:]


def test_refused_token_gets_the_exact_62_byte_envelope(env):
    before = verifications(env)
    status, hdrs, body = h.http(env.port, "GET", "/Device/List")
    assert status == 200
    assert hdrs["content-type"] == "application/json; charset=utf-8"
    assert hdrs["content-length"] == "62"
    assert hdrs["server"] == env.server
    assert body == REFUSED and len(body) == 62
    # No token at all: nothing asked of the account service.
    assert verifications(env) == before


@pytest.mark.parametrize("path", [
    "/Device/Add", "/Device/Pu", "/Device/List", "/Device/Delete", "/ControlGroup/Add",
    "/ControlGroup/Pu", "/ControlGroup/List", "/ControlGroup/Delete",
    "/Device/List/", "//Device//List", "/Device/List.json", "/Device.xml/List",
    "/Device.html/List", "/Device%2FList"])
def test_paths_that_reach_a_gated_route(env, path):
    status, hdrs, body = h.http(env.port, "GET", path)
    assert (status, body) == (200, REFUSED)
    assert hdrs["server"] == env.server


@pytest.mark.parametrize("path", ["/device/list", "/Device/List/x", "/Device", "/",
                                  "/Device/List.txt"])
def test_paths_without_a_route_get_404(env, path):
    status, hdrs, body = h.http(env.port, "GET", path)
    assert status == 404
    assert hdrs["server"] == env.server
    assert hdrs["content-type"] == "text/html; charset=utf-8"
    assert int(hdrs["content-length"]) == len(body)
    assert b"<title>Not Found</title>" in body and b'href="/"' in body


def test_the_request_line_names_the_route_and_the_client(env):
    h.http(env.port, "GET", "/Device//List/", {"X-Forwarded-For": "203.0.113.9:443, 10.0.0.1"})
    wait_stdout(env, "/Device//List/   r:/Device/List")
    line = next(l for l in env.svc.stdout_text().splitlines()
                if l.endswith("/Device//List/   r:/Device/List"))
    assert re.search(r"\[D\]\x1b\[0m (\[\S+:\d+\] )? \|    203\.0\.113\.9\|\x1b\[97;42m 200 \x1b\[0m\|"
                     r" *[0-9.]+(ns|µs|ms|s)\|   match\|\x1b\[97;44m GET     \x1b\[0m ", line), line


@pytest.mark.parametrize("method", ["FOO", "get"])
def test_unknown_methods_get_405_and_nomatch(env, method):
    status, hdrs, body = h.http(env.port, method, "/Device/List")
    assert status == 405
    assert hdrs["server"] == env.server
    assert b"<title>Method Not Allowed</title>" in body
    # RFC 9110: the methods the route takes, which are those of the method table.
    assert hdrs["allow"] == ("GET, POST, PUT, DELETE, PATCH, OPTIONS, HEAD, TRACE, CONNECT, MKCOL,"
                             " COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK")
    wait_stdout(env, f"| nomatch|\x1b[0m {method:<7} \x1b[0m /Device/List\n")


@pytest.mark.parametrize("method", ["PROPFIND", "OPTIONS", "PUT", "TRACE", "UNLOCK"])
def test_every_method_of_the_table_runs_the_handler(env, method):
    status, _, body = h.http(env.port, method, "/Device/List", {"Cookie": f"User_tokey={GOOD}"})
    assert status == 200 and code_of(body) == 200


def test_head_runs_the_handler_without_a_body(env):
    status, hdrs, body = h.http(env.port, "HEAD", "/Device/List")
    assert status == 200
    assert hdrs["content-length"] == "62" and body == b""
    assert hdrs["content-type"] == "application/json; charset=utf-8"


def test_a_bad_query_stops_bodies_before_the_handler_but_not_get(env):
    before = verifications(env)
    status, hdrs, body = h.http(env.port, "POST", "/Device/List?a=1;b=2",
                                {"Cookie": f"User_tokey={GOOD}"}, "")
    assert status == 500
    assert hdrs["server"] == env.server
    assert b"<title>Internal Server Error</title>" in body
    wait_stdout(env, "Error parsing request body:")
    assert verifications(env) == before  # the handler did not run

    status, _, body = h.http(env.port, "GET", f"/Device/List?a=1;b=2&User_tokey={GOOD}")
    assert status == 200 and code_of(body) == 200


def test_a_form_body_over_64_mib_gets_413(env):
    body = b"a" * (64 * 1024 * 1024 + 1)
    status, hdrs, page = h.http(env.port, "POST", "/Device/List", {"Content-Type": FORM}, body,
                                timeout=60)
    assert status == 413
    assert hdrs["server"] == env.server
    assert b"Too Large</title>" in page
    # The service goes on.
    assert h.http(env.port, "GET", "/Device/List")[2] == REFUSED


@pytest.mark.parametrize("method,ctype,query,body,code", [
    # URL-encoded bodies of POST, PUT, PATCH: their values come before the query's.
    ("POST", FORM, "User_tokey=bad", f"User_tokey={GOOD}", 200),
    ("POST", FORM, f"User_tokey={GOOD}", "User_tokey=bad", 201),
    ("PATCH", FORM + "; charset=utf-8", "", f"User_tokey={GOOD}", 200),
    # DELETE bodies and other media types are not forms.
    ("DELETE", FORM, "", f"User_tokey={GOOD}", 201),
    ("DELETE", FORM, f"User_tokey={GOOD}", "User_tokey=bad", 200),
    ("POST", "application/json", "", f"User_tokey={GOOD}", 201),
])
def test_token_from_body_and_query(env, method, ctype, query, body, code):
    target = "/Device/List" + ("?" + query if query else "")
    status, _, answer = h.http(env.port, method, target, {"Content-Type": ctype}, body)
    assert status == 200 and code_of(answer) == code


def multipart(parts, boundary="b0undary"):
    out = b""
    for name, value, filename in parts:
        disp = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename else "")
        out += (f"--{boundary}\r\nContent-Disposition: {disp}\r\n\r\n").encode() + value + b"\r\n"
    return out + f"--{boundary}--\r\n".encode(), f"multipart/form-data; boundary={boundary}"


@pytest.mark.parametrize("method,parts,code", [
    ("POST", [("User_tokey", GOOD.encode(), None)], 200),
    ("DELETE", [("User_tokey", GOOD.encode(), None)], 200),
    ("POST", [("f", b"\x00" * 300000, "big.bin"), ("User_tokey", GOOD.encode(), None)], 200),
    ("POST", [("User_tokey", GOOD.encode(), "token.txt")], 201),  # file parts are not fields
])
def test_multipart_text_fields_are_parameters(env, method, parts, code):
    body, ctype = multipart(parts)
    status, _, answer = h.http(env.port, method, "/Device/List", {"Content-Type": ctype}, body)
    assert status == 200 and code_of(answer) == code


def test_multipart_fields_come_after_the_query(env):
    body, ctype = multipart([("User_tokey", b"bad", None)])
    status, _, answer = h.http(env.port, "POST", f"/Device/List?User_tokey={GOOD}",
                               {"Content-Type": ctype}, body)
    assert status == 200 and code_of(answer) == 200


@pytest.mark.parametrize("cookie,query,code", [
    (f'User_tokey="{GOOD}"', "", 200),             # one pair of quotes removed
    (f"a=1; User_tokey={GOOD}; b=2", "", 200),
    ("User_tokey=go\\od", f"User_tokey={GOOD}", 200),  # invalid cookie ignored: the query's
    ("User_tokey=bad", f"User_tokey={GOOD}", 201),     # a valid cookie wins over the query
    (f"user_tokey={GOOD}", "", 201),               # cookie names are exact
])
def test_cookie_token_rules(env, cookie, query, code):
    target = "/Device/List" + ("?" + query if query else "")
    status, _, answer = h.http(env.port, "GET", target, {"Cookie": cookie})
    assert status == 200 and code_of(answer) == code


def test_text_is_escaped_for_html_and_chinese_is_not(env):
    env.db.sql(f"INSERT INTO device (t_pid, t_sn, t_dev_name, t_tab, create_time, update_time)"
               f" VALUES ({TENANT}, 'esc-1', '<泵&>', '', '2023-01-02 10:00:00',"
               f" '2023-01-02 10:00:00')")
    _, _, listed = h.http(env.port, "GET", "/Device/List", {"Cookie": f"User_tokey={GOOD}"})
    assert code_of(listed) == 200
    assert '"T_devName": "\\u003c泵\\u0026\\u003e"'.encode() in listed


@pytest.mark.parametrize("raw", [
    b"THIS IS NOT HTTP\r\n\r\n",
    b"GET /Device/List HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n",
    b"GET /Device/List HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
    b"GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n",
])
def test_malformed_requests_get_400_and_the_service_goes_on(env, raw):
    got = h.raw_exchange(env.port, raw)
    status, hdrs, _ = h.parse_response(got)
    assert status == 400
    assert hdrs.get("connection") == "close"
    assert h.http(env.port, "GET", "/Device/List")[2] == REFUSED


@pytest.mark.parametrize("raw", [
    b"GET /Device/Li",
    b"POST /Device/List HTTP/1.1\r\nHost: x\r\nContent-Type: " + FORM.encode() +
    b"\r\nContent-Length: 1000\r\n\r\nUser_tokey=",
    b"PUT /Device/List HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=q\r\n"
    b"Transfer-Encoding: chunked\r\n\r\n5\r\n--q\r\n\r\n",
])
def test_clients_that_leave_mid_request_do_not_hurt(env, raw):
    for _ in range(20):
        with socket.create_connection(("127.0.0.1", env.port), timeout=5) as s:
            s.sendall(raw)
    time.sleep(0.1)
    assert env.svc.poll() is None
    assert h.http(env.port, "GET", "/Device/List")[2] == REFUSED
