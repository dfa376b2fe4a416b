"""How the running service frames requests on a connection, tried as an attacker would: every way
one request could be read as two (the body of one run as the next), a chunk line or a trailer
that takes memory without end, a trailer that logs in. Each case is sent on a fresh connection
with a marker request after it, so that whether the connection stayed open is read from the
answers themselves: the marker is answered exactly when the service read past the case."""

import socket

import pytest

import harness as h

TOKENS = {"tok-framing": (4300, "uuid-framing")}
FORM = "application/x-www-form-urlencoded"
MARKER = b"GET /marker HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
HIDDEN = b"GET /HIDDEN HTTP/1.1\r\nHost: x\r\n\r\n"


@pytest.fixture(scope="module")
def env():
    with h.service_stack(TOKENS, "framing", "dr-it-framing-") as e:
        yield e


def answers(data):
    """The statuses of the answers in data, in order, and their bodies."""
    out = []
    while data:
        end = data.find(b"\r\n\r\n")
        assert end >= 0, data[:200]
        status, hdrs, _ = h.parse_response(data[:end + 4])
        length = int(hdrs.get("content-length", "0"))
        out.append((status, data[end + 4:end + 4 + length]))
        data = data[end + 4 + length:]
    return out


def te(codings, more=b""):
    return (b"POST /Device/List HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + codings + b"\r\n" +
            more + b"\r\n" + HIDDEN)


def chunked(body, version=b"1.1", path=b"/Device/List"):
    return (b"POST " + path + b" HTTP/" + version + b"\r\nHost: x\r\nContent-Type: " +
            FORM.encode() + b"\r\nTransfer-Encoding: chunked\r\n\r\n" + body)


# name, bytes, the statuses of the case's answers, whether the marker is answered after them.
CASES = [
    ("a coding other than chunked", te(b"gzip"), [400], False),
    ("a coding that only ends in chunked", te(b"xchunked"), [400], False),
    ("chunked, then identity", te(b"chunked, identity"), [400], False),
    ("a coding beside a length", te(b"gzip", b"Content-Length: 33\r\n"), [400], False),
    ("a coding not implemented, then chunked", te(b"gzip, chunked"), [501], False),
    ("CL.TE", b"POST /Device/List HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
              b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + HIDDEN, [400], False),
    ("TE.CL", b"POST /Device/List HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
              b"Content-Length: 40\r\n\r\n0\r\n\r\n" + HIDDEN, [400], False),
    ("TE.TE", b"POST /Device/List HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
              b"Transfer-Encoding: x\r\n\r\n0\r\n\r\n" + HIDDEN, [400], False),
    ("CL.CL", b"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 33\r\n\r\n" +
              HIDDEN, [400], False),
    ("HTTP/1.1 without Host", b"GET /x HTTP/1.1\r\n\r\n", [400], False),
    ("HTTP/1.1 with two Host lines", b"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", [400],
     False),
    ("HTTP/1.0 without Host", b"GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", [404], True),
    ("empty lines before the request line", b"\r\n\r\n\nGET /x HTTP/1.1\r\nHost: x\r\n\r\n",
     [404], True),
    ("HTTP/1.0 with chunked is read, then closed",
     chunked(b"0\r\n\r\n", b"1.0", b"/x").replace(b"Host: x\r\n", b"Connection: keep-alive\r\n"),
     [404], False),
    ("a chunk-size line over 4 KiB", chunked(b"3;" + b"e" * 5000 + b"\r\na=1\r\n0\r\n\r\n"),
     [500], False),
    ("chunk extensions within 4 KiB", chunked(b"3;" + b"e" * 4000 + b"\r\na=1\r\n0\r\n\r\n"),
     [200], True),
    ("a chunked body with a trailer", chunked(b"3\r\na=1\r\n0\r\nX-Sum: 1\r\n\r\n"), [200], True),
    ("a million one-byte chunks", chunked(b"1\r\na\r\n" * 1_000_000 + b"0\r\n\r\n"), [200], True),
]


@pytest.mark.parametrize("name,data,statuses,stays_open", CASES, ids=[c[0] for c in CASES])
def test_each_request_ends_where_it_says(env, name, data, statuses, stays_open):
    got = answers(h.raw_exchange(env.port, data + MARKER, timeout=60.0))
    expected = statuses + ([404] if stays_open else [])
    assert [status for status, _ in got] == expected, name


def test_no_hidden_request_ever_ran(env):
    for _, data, _, _ in CASES:
        h.raw_exchange(env.port, data + MARKER, timeout=60.0)
    # The marker of a last request on its own comes after everything above in the console.
    h.raw_exchange(env.port, b"GET /last-marker HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    env.svc.wait_output("/last-marker", timeout=30.0)
    assert "/HIDDEN" not in env.svc.stdout_text()


def test_a_chunk_line_without_end_is_cut_off_early(env):
    """A chunk-size line that never ends (1 GiB of extension) ends the request as a malformed
    body after its first kilobytes: the connection closes long before the client is done."""
    with socket.create_connection(("127.0.0.1", env.port), timeout=60.0) as s:
        s.sendall(b"GET /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;")
        sent = 0
        block = b"a" * 65536
        with pytest.raises(OSError):
            while sent < 1 << 30:
                s.sendall(block)
                sent += len(block)
        # The kernel's buffers on both sides hold a few MiB at most.
        assert sent < 64 << 20


def test_a_trailer_never_logs_in(env):
    before = env.db.sql("SELECT COUNT(*) FROM device")
    body = b"7\r\nT_sn=tx\r\n0\r\nCookie: User_tokey=tok-framing\r\n\r\n"
    got = answers(h.raw_exchange(env.port, chunked(body, path=b"/Device/Add") + MARKER))
    assert [status for status, _ in got] == [200, 404]
    assert h.envelope(got[0][1])[:2] == (201, "请重新登陆!")
    assert env.db.sql("SELECT COUNT(*) FROM device") == before
    # The same body with the token in the head is stored: the trailer was the only difference.
    head_token = chunked(body.replace(b"Cookie: User_tokey=tok-framing\r\n", b""),
                         path=b"/Device/Add").replace(b"Host: x\r\n",
                                                      b"Host: x\r\nCookie: User_tokey=tok-framing\r\n")
    got = answers(h.raw_exchange(env.port, head_token + MARKER))
    assert h.envelope(got[0][1])[:2] == (200, "ok!")


def test_a_length_over_its_limit_is_refused_before_the_body(env):
    """413 at once, without 100 Continue and without waiting for a byte of the body."""
    data = h.raw_exchange(env.port, b"POST /Device/List HTTP/1.1\r\nHost: x\r\nContent-Type: " +
                          FORM.encode() + b"\r\nContent-Length: 67108865\r\n"
                          b"Expect: 100-continue\r\n\r\n", timeout=60.0)
    assert data.startswith(b"HTTP/1.1 413 "), data[:100]
    assert b"100 Continue" not in data
    assert b"\r\nConnection: close\r\n" in data
    env.svc.wait_output("Error parsing request body:request body too large", timeout=30.0)
