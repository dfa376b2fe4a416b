"""corsorigins: pages of the listed origins read the answers with the user's cookies, pages of
any other origin do not, and without the setting nothing changes. The header rules over plain
HTTP, then a real browser (Debian's headless Chromium) loading pages from two loopback origins
that call the service on a third: same-site (127.0.0.1 on other ports) for reading, and across
sites (a page of 127.0.0.1 in a frame of localhost, the service called as localhost) for the
cookie of a change."""

import json
import os
import re
import shutil
import signal
import subprocess
import types
import urllib.parse
from pathlib import Path

import pytest

import harness as h

TOKEN = "tok-cors"
TENANT = 7100
# The cross-site changes are another tenant's, so that the first tenant's list stays one device.
TOKEN_X = "tok-cors-x"
TOKENS = {TOKEN: (TENANT, "uuid-cors"), TOKEN_X: (TENANT + 1, "uuid-cors-x"), **h.MARKER}
SN = "cors-SN-1"

CORS_FIELDS = ("access-control-allow-origin", "access-control-allow-credentials",
               "access-control-allow-methods", "access-control-allow-headers",
               "access-control-max-age", "vary")


@pytest.fixture(scope="module")
def pages():
    """Two page origins, http://127.0.0.1:<listed> and http://127.0.0.1:<unlisted>: ports of
    page servers that start later (the service's settings name the listed one first)."""
    return h.free_port(), h.free_port()


@pytest.fixture(scope="module")
def listed_env(pages):
    listed, _ = pages
    extra = f"corsorigins = https://app.example.com, http://127.0.0.1:{listed}\n"
    with h.service_stack(TOKENS, "cors", "dr-it-cors-", extra_conf=extra) as e:
        e.listed = f"http://127.0.0.1:{listed}"
        status, _, body = h.http(e.port, "POST", "/Device/Add", {"Cookie": f"User_tokey={TOKEN}",
                                                                  "Content-Type": h.FORM_TYPE},
                                 h.form([("T_sn", SN), ("T_devName", "pump")]))
        assert status == 200 and h.envelope(body)[:2] == (200, "ok!"), body
        yield e


@pytest.fixture(scope="module")
def off_env():
    with h.service_stack(TOKENS, "corsoff", "dr-it-corsoff-") as e:
        yield e


def raw(port, method, path, headers=(), body=b""):
    """The answer's bytes to one request on a new connection."""
    lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Connection: close"]
    lines += [f"{k}: {v}" for k, v in headers]
    if body:
        lines.append(f"Content-Length: {len(body)}")
    return h.raw_exchange(port, ("\r\n".join(lines) + "\r\n\r\n").encode() + body, timeout=60)


def comparable(answer, port):
    """An answer with what differs from one moment or one service to the next taken out: the
    Date line and the port in Server."""
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = [line for line in head.split(b"\r\n") if not line.startswith(b"Date: ")]
    head = b"\r\n".join(lines).replace(f"registry_{port}".encode(), b"registry_PORT")
    return head + b"\r\n\r\n" + body


def fields(answer):
    return h.parse_response(answer)[1]


PREFLIGHT = [("Access-Control-Request-Method", "POST"),
             ("Access-Control-Request-Headers", "content-type")]
COOKIE = [("Cookie", f"User_tokey={TOKEN}")]
FORM = [("Content-Type", h.FORM_TYPE)]


def test_preflight_of_a_listed_origin_is_answered_204(listed_env):
    e = listed_env
    for origin in (e.listed, "https://app.example.com"):
        for path in ("/Device/List", "/ControlGroup/Add", "/nowhere"):
            answer = raw(e.port, "OPTIONS", path, [("Origin", origin)] + PREFLIGHT)
            status, got, body = h.parse_response(answer)
            assert status == 204, answer
            assert body == b""
            assert "content-length" not in got and "content-type" not in got
            assert {k: v for k, v in got.items() if k in CORS_FIELDS} == {
                "access-control-allow-origin": origin,
                "access-control-allow-credentials": "true",
                "access-control-allow-methods": "GET, POST",
                "access-control-allow-headers": "Content-Type",
                "access-control-max-age": "600",
                "vary": "Origin",
            }, answer
            assert got["server"] == f"registry_{e.port}"


def test_answers_to_a_listed_origin_can_be_read(listed_env):
    """Envelopes and the framework's own pages alike carry the origin, the credentials and
    Vary; what is answered stays as it is without the Origin."""
    e = listed_env
    cases = [
        ("GET list", "GET", "/Device/List", COOKIE, b"", 200),
        ("POST list", "POST", "/Device/List", COOKIE + FORM, b"a=1", 200),
        ("OPTIONS without a method asked", "OPTIONS", "/Device/List", COOKIE, b"", 200),
        ("HEAD", "HEAD", "/Device/List", COOKIE, b"", 200),
        ("no token", "GET", "/ControlGroup/List", [], b"", 200),
        ("no route", "GET", "/nowhere", [], b"", 404),
        ("unknown method", "FOO", "/Device/List", [], b"", 405),
        ("body that is no form", "POST", "/Device/List?a=1;b=2", FORM, b"x=1", 500),
    ]
    for name, method, path, headers, body, status in cases:
        plain = raw(e.port, method, path, headers, body)
        answer = raw(e.port, method, path, [("Origin", e.listed)] + headers, body)
        got_status, got, _ = h.parse_response(answer, head=method == "HEAD")
        assert got_status == status, (name, answer)
        assert {k: v for k, v in got.items() if k in CORS_FIELDS} == {
            "access-control-allow-origin": e.listed,
            "access-control-allow-credentials": "true",
            "vary": "Origin",
        }, (name, answer)
        cors_lines = (f"Access-Control-Allow-Origin: {e.listed}\r\n"
                      "Access-Control-Allow-Credentials: true\r\nVary: Origin\r\n").encode()
        assert comparable(answer, e.port) == comparable(plain, e.port).replace(
            b"\r\n\r\n", b"\r\n" + cors_lines[:-2] + b"\r\n\r\n", 1), name
    status, _, body = h.http(e.port, "GET", "/Device/List",
                             {"Origin": e.listed, "Cookie": f"User_tokey={TOKEN}"})
    assert [d["T_sn"] for d in h.envelope(body)[2]] == [SN]


def test_unlisted_origins_get_todays_answers(listed_env, off_env):
    """Byte for byte the answer without an Origin, on the service with the list and on the
    one without it; none of the CORS fields, and a preflight runs the route as any OPTIONS."""
    e, off = listed_env, off_env
    near_misses = ["http://127.0.0.1", f"{e.listed}/", e.listed.upper(), e.listed + "0",
                   "https://app.example.com.evil.example", "null", "*", "x" * 60_000]
    requests = [("OPTIONS", "/Device/List", PREFLIGHT, b""),
                ("OPTIONS", "/nowhere", PREFLIGHT, b""),
                ("GET", "/Device/List", COOKIE, b""),
                ("POST", "/Device/List", COOKIE + FORM, b"a=1"),
                ("FOO", "/Device/List", [], b"")]
    for method, path, headers, body in requests:
        expected = comparable(raw(e.port, method, path, headers, body), e.port)
        for origin in near_misses:
            answer = raw(e.port, method, path, [("Origin", origin)] + headers, body)
            assert comparable(answer, e.port) == expected, (method, path, origin[:40])
            assert not set(fields(answer)) & set(CORS_FIELDS)
        # Without corsorigins, the listed origin is nobody either.
        for origin in (e.listed, "https://app.example.com"):
            answer = raw(off.port, method, path, [("Origin", origin)] + headers, body)
            assert comparable(answer, off.port) == comparable(
                raw(off.port, method, path, headers, body), off.port)
            assert not set(fields(answer)) & set(CORS_FIELDS)
    # The preflight of an unlisted origin is today's OPTIONS: the route answers it.
    status, _, body = h.http(e.port, "OPTIONS", "/Device/List",
                             {"Origin": "https://evil.example", "Access-Control-Request-Method":
                              "POST", "Cookie": f"User_tokey={TOKEN}"})
    assert status == 200 and h.envelope(body)[:2] == (200, "ok!")


def test_a_listed_origin_is_no_other_site_for_the_cookie_token(listed_env):
    """A change whose token comes only from a cookie and that the browser marks cross-site
    counts the cookie when the page's origin is listed, and only then."""
    e = listed_env
    cases = [
        ("listed origin", [("Origin", e.listed)], 200),
        ("listed origin of another scheme", [("Origin", "https://app.example.com")], 200),
        ("unlisted origin", [("Origin", "https://evil.example")], 201),
        ("no origin", [], 201),
    ]
    for name, origin, code in cases:
        sn = f"cors-x-{len(origin[0][1]) if origin else 0}-{code}"
        headers = [("Cookie", f"User_tokey={TOKEN_X}"), ("Sec-Fetch-Site", "cross-site")]
        answer = raw(e.port, "POST", "/Device/Add", headers + FORM + origin,
                     h.form([("T_sn", sn)]).encode())
        assert h.envelope(h.parse_response(answer)[2])[0] == code, (name, answer)
        stored = e.db.sql(f"SELECT COUNT(*) FROM device WHERE t_sn = '{sn}'")
        assert stored == [[str(int(code == 200))]], name


@pytest.mark.parametrize("value, fault", [
    ("*", "corsorigins cannot list *"),
    ("https://app.example.com/", "(an origin ends after the host and port: no path)"),
    ("https://a.example, ,https://b.example", "corsorigins has an empty entry"),
    ("http://A.example:8080", "(a browser sends the host in lower case)"),
])
def test_a_corsorigins_that_is_no_list_of_origins_stops_start_up(value, fault):
    tmp = h.TempDir("dr-it-corsbad-")
    try:
        proc = h.start_service(tmp.path, f"appname = registry\ncorsorigins = {value}\n",
                               wait=False)
        try:
            assert proc.wait(timeout=60) == 2
        finally:
            proc.stop()
        err = proc.stderr_text()
        assert fault in err.splitlines()[0], err
        assert "write each origin as scheme://host[:port]" in err
    finally:
        tmp.cleanup()


# --- a real browser ---------------------------------------------------------------------------
#
# Each page tells what it got to the server it came from, as GET /result/<run>?<JSON>: the
# test waits for that line in the page server's log, then ends the browser. Nothing waits for
# a time: a slow start of the browser only makes the wait longer.

REPORT = """
function report(text) {
  const run = new URLSearchParams(location.search).get("run");
  fetch("/result/" + run + "?" + encodeURIComponent(text));
}
"""

PAGE = """<!doctype html>
<html><body><script>
%(report)s
const service = %(service)s;
async function read(url, init) {
  try {
    const r = await fetch(url, init);
    return {status: r.status, body: await r.text()};
  } catch (e) {
    return {error: e.name};
  }
}
(async () => {
  // Cookies are per host, not per port: the service on another port of 127.0.0.1 gets it.
  document.cookie = "User_tokey=%(token)s; path=/";
  const out = {};
  // A simple request with the user's cookie, then one the browser asks leave for first.
  out.get = await read(service + "/Device/List", {credentials: "include"});
  out.preflighted = await read(service + "/Device/List",
      {method: "POST", credentials: "include", headers: {"Content-Type": "application/json"},
       body: "{}"});
  report(JSON.stringify(out));
})();
</script></body></html>
"""

# Cross-site: the top page, on http://localhost:<port> (the service's site when the service is
# called as localhost), stores the user's cookie and frames a page of 127.0.0.1 (another site),
# which posts a change to the service with that cookie; the frame tells the top page what it got.
TOP = """<!doctype html>
<html><body><script>
%(report)s
// Secure and SameSite=None: a cookie that a request from a page of another site carries.
document.cookie = "User_tokey=%(token)s; path=/; SameSite=None; Secure";
addEventListener("message", (e) => report(e.data));
const frame = document.createElement("iframe");
frame.src = new URLSearchParams(location.search).get("frame");
document.body.appendChild(frame);
</script></body></html>
"""

CROSS = """<!doctype html>
<html><body><script>
(async () => {
  let got;
  try {
    const r = await fetch(%(service)s + "/Device/Add", {method: "POST", credentials: "include",
        body: new URLSearchParams({T_sn: new URLSearchParams(location.search).get("sn")})});
    got = {status: r.status, body: await r.text()};
  } catch (e) {
    got = {error: e.name};
  }
  parent.postMessage(JSON.stringify(got), "*");
})();
</script></body></html>
"""


def chromium():
    found = shutil.which("chromium")
    assert found, "chromium is missing: scripts/deps installs Debian's chromium"
    return found


def browse(tmp, server, page, **params):
    """What the page (a path on server, the page server that served it) reported, loaded in
    headless Chromium with a fresh profile."""
    run = f"{len(list(tmp.glob('profile-*')))}"
    profile = tmp / f"profile-{run}"
    # A fresh profile that keeps no site's cookies from a frame of another site would keep the
    # cross-site page from sending the user's cookie at all; this one allows it, as a browser
    # does that lets the service's own page embed a front end of another site.
    (profile / "Default").mkdir(parents=True)
    (profile / "Default" / "Preferences").write_text(json.dumps(
        {"profile": {"cookie_controls_mode": 0, "block_third_party_cookies": False}}))
    url = f"{server.base}{page}?" + urllib.parse.urlencode({"run": run, **params})
    argv = [chromium(), "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--no-default-browser-check", "--disable-extensions", f"--user-data-dir={profile}",
            url]
    marker = f"GET /result/{run}?"
    # Its own process group, so that its children end with it.
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=open(profile / "stderr", "wb"),
                            stdin=subprocess.DEVNULL, env=dict(os.environ, HOME=str(tmp)),
                            start_new_session=True)
    try:
        line = h.wait_until(
            lambda: next((x for x in server.proc.stderr_text().splitlines() if marker in x), None),
            lambda: f"the page's report; chromium: {(profile / 'stderr').read_text()[-2000:]}",
            timeout=300)
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    text = line[line.index(marker) + len(marker):].split(" HTTP/1.1", 1)[0]
    return json.loads(urllib.parse.unquote(text))


@pytest.fixture(scope="module")
def page_servers(listed_env, pages):
    """Both page origins, serving the same pages."""
    tmp = listed_env.tmp.path / "pages"
    tmp.mkdir()
    service = json.dumps(f"http://127.0.0.1:{listed_env.port}")
    (tmp / "index.html").write_text(PAGE % {"report": REPORT, "service": service, "token": TOKEN})
    (tmp / "top.html").write_text(TOP % {"report": REPORT, "token": TOKEN_X})
    (tmp / "cross.html").write_text(CROSS % {"service": json.dumps(f"http://localhost:"
                                                                   f"{listed_env.port}")})
    servers = []
    try:
        for port in pages:
            proc = h.Proc(["/usr/bin/python3", "-m", "http.server", str(port), "--bind",
                           "127.0.0.1", "--directory", str(tmp)], tmp, name=f"pages-{port}")
            servers.append(types.SimpleNamespace(proc=proc, port=port,
                                                 base=f"http://127.0.0.1:{port}"))
            assert h.wait_port(port, 60, proc), proc.stderr_text()
        yield servers
    finally:
        for server in servers:
            server.proc.stop()


def preflights_answered(svc):
    """How many preflights the service has answered itself, from its request lines."""
    return len(re.findall(r" 204 \x1b\[0m\|[^\n]*OPTIONS \x1b\[0m /Device/List", svc.stdout_text()))


def test_a_browser_page_of_a_listed_origin_reads_the_list(listed_env, page_servers):
    before = preflights_answered(listed_env.svc)
    got = browse(listed_env.tmp.path, page_servers[0], "/index.html")
    # The browser asked before its POST of JSON, and was answered by the service itself.
    h.wait_until(lambda: preflights_answered(listed_env.svc) > before, "the preflight's line")
    for name in ("get", "preflighted"):
        assert got[name].get("status") == 200, got
        code, msg, data = h.envelope(got[name]["body"].encode())
        assert (code, msg) == (200, "ok!"), got
        assert [d["T_sn"] for d in data] == [SN], got


def test_a_browser_page_of_an_unlisted_origin_cannot_read(listed_env, page_servers):
    got = browse(listed_env.tmp.path, page_servers[1], "/index.html")
    assert got == {"get": {"error": "TypeError"}, "preflighted": {"error": "TypeError"}}


def adds_answered(svc):
    return svc.stdout_text().count(" /Device/Add   r:/Device/Add")


@pytest.mark.parametrize("listed", [True, False], ids=["listed", "unlisted"])
def test_a_browser_page_of_another_site_changes_with_the_cookie_only_when_listed(
        listed_env, page_servers, listed):
    """A change from a page of another site (127.0.0.1 against the service called as
    localhost) with the user's cookie: stored when the page's origin is listed; refused (the
    cookie does not count) and unreadable when it is not."""
    e = listed_env
    sn = f"cors-browser-{'listed' if listed else 'unlisted'}"
    frame = page_servers[0 if listed else 1].base + "/cross.html?" + urllib.parse.urlencode(
        {"sn": sn})
    # The top page on localhost: the listed server's port, but another origin than the listed.
    top = types.SimpleNamespace(proc=page_servers[0].proc, base=f"http://localhost:"
                                                              f"{page_servers[0].port}")
    before = adds_answered(e.svc)
    got = browse(e.tmp.path, top, "/top.html", frame=frame)
    # The browser did send the change.
    h.wait_until(lambda: adds_answered(e.svc) > before, "the add's request line")
    stored = e.db.sql(f"SELECT COUNT(*) FROM device WHERE t_sn = '{sn}'")
    if listed:
        assert got.get("status") == 200, got
        assert h.envelope(got["body"].encode())[:2] == (200, "ok!"), got
        assert stored == [["1"]]
    else:
        assert got == {"error": "TypeError"}
        assert stored == [["0"]]
