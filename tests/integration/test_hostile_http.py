"""What one client can do to the whole process: heads with fields too long for the parser, bodies
of millions of tiny parameters, and connections that hold on without sending or reading. Each
attack is answered or cut off, and the service goes on serving everybody else."""

import os
import resource
import socket
import threading
import time

import pytest

import harness as h

TOKENS = {"tok-hostile": (4100, "uuid-hostile")}
FORM = "application/x-www-form-urlencoded"
MIB = 1 << 20


def stack(extra_conf="", preexec=None):
    """nats-server, the stand-in account service, a fresh database and the service with
    extra_conf appended to its settings and preexec run in its process first."""
    return h.service_stack(TOKENS, "hostile", "dr-it-hostile-", extra_conf=extra_conf,
                           preexec=preexec)


@pytest.fixture(scope="module")
def env():
    with stack() as e:
        yield e


def list_ok(port):
    status, hdrs, body = h.http(port, "GET", "/Device/List", {"Cookie": "User_tokey=tok-hostile"})
    assert status == 200 and h.envelope(body)[:2] == (200, "ok!"), body[:200]
    return hdrs


def send_reading(port, method, path, headers, body, timeout=60.0):
    """One request whose body is sent while the answer is read: a server that answers before it
    has read the whole body, and then closes, is heard all the same."""
    head = [f"{method} {path} HTTP/1.1", "Host: x", f"Content-Length: {len(body)}"]
    head += [f"{k}: {v}" for k, v in headers.items()]
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)

    def send():
        try:
            s.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + body)
        except OSError:
            pass

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            if b"\r\n\r\n" in data:
                status, hdrs, rest = h.parse_response(data)
                if len(rest) >= int(hdrs.get("content-length", 0)):
                    break
    except (ConnectionResetError, socket.timeout):
        pass
    s.close()
    sender.join(timeout)
    return h.parse_response(data)


# --- fields too long for the parser ------------------------------------------------------------

LONG = 70000


@pytest.mark.parametrize("name,request_bytes,status", [
    ("header value", b"GET / HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 65534 + b"\r\n\r\n", 431),
    ("header value far over", b"GET /Device/List HTTP/1.1\r\nX: " + b"a" * LONG + b"\r\n\r\n", 431),
    ("header name", b"GET / HTTP/1.1\r\n" + b"N" * LONG + b": v\r\n\r\n", 431),
    ("trailer value", b"POST /Device/Add HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
     b"Content-Type: " + FORM.encode() + b"\r\n\r\n3\r\na=1\r\n0\r\nX: " + b"t" * LONG +
     b"\r\n\r\n", 400),
])
def test_a_field_too_long_is_refused_and_the_process_serves_on(env, name, request_bytes, status):
    answer = h.raw_exchange(env.port, request_bytes)
    assert answer.startswith(f"HTTP/1.1 {status} ".encode()), answer[:200]
    assert b"Connection: close" in answer.split(b"\r\n\r\n")[0]
    assert env.svc.poll() is None, env.svc.stderr_text()[-2000:]
    list_ok(env.port)


def test_a_field_just_within_the_parser_limit_is_served(env):
    status, _, body = h.http(env.port, "GET", "/Device/List",
                             {"Cookie": "User_tokey=tok-hostile", "X-Long": "a" * 65000})
    assert status == 200 and h.envelope(body)[:2] == (200, "ok!")


def test_envelopes_are_not_cached_or_sniffed(env):
    hdrs = list_ok(env.port)
    assert hdrs["cache-control"] == "no-store"
    assert hdrs["x-content-type-options"] == "nosniff"
    status, hdrs, _ = h.http(env.port, "GET", "/nowhere")
    assert status == 404 and "cache-control" not in hdrs


# --- bodies of many parameters -----------------------------------------------------------------

def many_names(total):
    """0&1&2&... up to total bytes."""
    parts, size, i = [], 0, 0
    while size < total:
        p = str(i).encode() + b"&"
        parts.append(p)
        size += len(p)
        i += 1
    return b"".join(parts)[:total]


def tiny_parts(count):
    boundary = "b"
    part = f"--{boundary}\r\nContent-Disposition: form-data; name=x\r\n\r\nv\r\n".encode()
    return part * count + f"--{boundary}--\r\n".encode(), f"multipart/form-data; boundary={boundary}"


SHAPES = {
    "many names": lambda: (many_names(64 * MIB - 1), FORM),
    "one name repeated": lambda: ((b"a&" * (32 * MIB))[:64 * MIB - 1], FORM),
    "many multipart fields": lambda: tiny_parts(1_160_000),
}


@pytest.mark.parametrize("shape", SHAPES)
def test_a_body_of_tiny_parameters_is_refused_without_taking_memory(env, shape):
    body, content_type = SHAPES[shape]()
    before = h.rss_bytes(env.svc.pid)
    peak = [before]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], h.rss_bytes(env.svc.pid))
            time.sleep(0.005)

    result = {}

    def attack():
        result["answer"] = send_reading(env.port, "POST", "/Device/List",
                                        {"Content-Type": content_type}, body)

    sampler = threading.Thread(target=sample)
    attacker = threading.Thread(target=attack)
    sampler.start()
    attacker.start()
    # Lists on other connections are answered meanwhile.
    lists = 0
    while attacker.is_alive() and lists < 20:
        list_ok(env.port)
        lists += 1
    attacker.join(60)
    done.set()
    sampler.join()

    status, _, _ = result["answer"]
    assert status == 413
    out = env.svc.stdout_text()
    assert "Error parsing request body:" in out
    assert "too many" in out.rsplit("Error parsing request body:", 1)[1].splitlines()[0]
    # At most about twice the body held at the peak, and nothing of it held afterwards.
    assert peak[0] - before < 2 * len(body) + 32 * MIB, (before, peak[0])
    # The sanitizer's allocator keeps freed memory in quarantine instead of returning it.
    if not h.sanitizer_build():
        time.sleep(0.2)
        assert h.rss_bytes(env.svc.pid) - before < 16 * MIB
    list_ok(env.port)


@pytest.mark.parametrize("where,count,status", [
    ("query", 10_000, 200), ("query", 10_001, 413),
    ("body", 10_000, 200), ("body", 10_001, 413),
    ("query and body", 10_001, 413),
    ("multipart", 1_000, 200), ("multipart", 1_001, 413),
])
def test_parameter_and_part_limits(env, where, count, status):
    headers = {"Cookie": "User_tokey=tok-hostile"}
    names = "&".join(f"n{i}=v" for i in range(count))
    path, body = "/Device/List", None
    method = "POST"
    if where == "query":
        path += "?" + names
        method = "GET"
    elif where == "body":
        body, headers["Content-Type"] = names, FORM
    elif where == "query and body":
        half = count // 2
        path += "?" + "&".join(f"q{i}=v" for i in range(half))
        body = "&".join(f"b{i}=v" for i in range(count - half))
        headers["Content-Type"] = FORM
    else:
        body, headers["Content-Type"] = tiny_parts(count)
    got, _, answer = send_reading(env.port, method, path, headers,
                                 body.encode() if isinstance(body, str) else body or b"")
    assert got == status, answer[:200]
    if status == 200:
        assert h.envelope(answer)[:2] == (200, "ok!")


# --- connections that hold on ------------------------------------------------------------------

def test_time_limits_of_heads_bodies_answers_and_idle_connections():
    conf = "readheadertimeout = 2\niotimeout = 2\nidletimeout = 3\n"
    with stack(conf) as e:
        # A list answer larger than what the sockets can buffer: a group of 8 MiB.
        status, _, body = h.http(e.port, "POST", "/ControlGroup/Add",
                                 {"Cookie": "User_tokey=tok-hostile", "Content-Type": FORM},
                                 "T_name=big&T_text=" + "x" * (8 * MIB), timeout=60)
        assert status == 200 and h.envelope(body)[:2] == (200, "ok!"), body[:200]
        start = time.time()

        def closed_after(sock, limit):
            """Seconds until the server closes sock, reading (and dropping) what it sends."""
            sock.settimeout(limit + 5)
            t0 = time.time()
            try:
                while sock.recv(65536):
                    pass
            except (ConnectionResetError, socket.timeout):
                pass
            return time.time() - t0

        # A head that trickles in, one byte a second: cut off 2 s after its first byte.
        slow = socket.create_connection(("127.0.0.1", e.port))
        slow.sendall(b"G")
        trickle_stop = threading.Event()

        def trickle():
            for c in b"ET /Device/List HTTP/1.1\r\nX: " + b"y" * 100:
                if trickle_stop.wait(0.5):
                    return
                try:
                    slow.send(bytes([c]))
                except OSError:
                    return

        threading.Thread(target=trickle, daemon=True).start()
        # A body that stops halfway.
        stalled = socket.create_connection(("127.0.0.1", e.port))
        stalled.sendall(b"POST /Device/Add HTTP/1.1\r\nContent-Type: " + FORM.encode() +
                        b"\r\nContent-Length: 100\r\n\r\nT_sn=")
        # A client that asks for the big list and never reads.
        deaf = socket.socket()
        deaf.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        deaf.connect(("127.0.0.1", e.port))
        deaf.sendall(b"GET /ControlGroup/List HTTP/1.1\r\nCookie: User_tokey=tok-hostile\r\n\r\n")
        # An idle keep-alive connection after one request.
        idle = socket.create_connection(("127.0.0.1", e.port))
        idle.sendall(b"GET /nowhere HTTP/1.1\r\n\r\n")
        time.sleep(0.3)
        idle.recv(65536)

        fds_with_all = h.fd_count(e.svc.pid)
        assert closed_after(slow, 2) < 4
        trickle_stop.set()
        assert closed_after(stalled, 2) < 4
        time.sleep(max(0.0, 3.5 - (time.time() - start)))
        # The deaf client's answer was cut off well short of its length.
        got = b""
        deaf.settimeout(5)
        try:
            while True:
                chunk = deaf.recv(1 << 20)
                if not chunk:
                    break
                got += chunk
        except (ConnectionResetError, socket.timeout):
            pass
        assert len(got) < 8 * MIB, len(got)
        assert closed_after(idle, 3) < 3
        for s in (slow, stalled, deaf, idle):
            s.close()
        time.sleep(0.5)
        assert h.fd_count(e.svc.pid) <= fds_with_all - 4
        list_ok(e.port)


def test_the_open_file_limit_is_raised_and_a_full_table_waits_without_harm():
    def limits():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 2048))

    with stack("idletimeout = 4\n", preexec=limits) as e:
        text = open(f"/proc/{e.svc.pid}/limits").read()
        line = next(x for x in text.splitlines() if x.startswith("Max open files"))
        assert line.split()[3:5] == ["2048", "2048"], line

    # Hard limit 512: the service keeps descriptors for its own work, so idle sockets beyond the
    # connections it takes wait, and the connections it serves still reach the database.
    def small():
        resource.setrlimit(resource.RLIMIT_NOFILE, (512, 512))

    with stack("idletimeout = 4\n", preexec=small) as e:
        served = h.Client(e.port, "tok-hostile")
        assert served.request("GET", "/Device/List")[0] == 200
        h.raise_fd_limit(2048)
        idle = [socket.create_connection(("127.0.0.1", e.port)) for _ in range(700)]
        time.sleep(0.5)
        assert h.fd_count(e.svc.pid) < 512
        # Served connections go on, the database included.
        for i in range(5):
            status, _, body = served.request("POST", "/Device/Add", fields=[("T_sn", f"fd{i}")])
            assert status == 200 and h.envelope(body)[:2] == (200, "ok!"), body[:200]
        # A new connection waits in the backlog meanwhile...
        waiting = socket.create_connection(("127.0.0.1", e.port), timeout=1)
        waiting.sendall(b"GET /Device/List HTTP/1.1\r\nCookie: User_tokey=tok-hostile\r\n\r\n")
        with pytest.raises(socket.timeout):
            waiting.recv(65536)
        # ...and is served once the idle ones have timed out, with no help from outside.
        waiting.settimeout(10)
        assert waiting.recv(65536).startswith(b"HTTP/1.1 200 ")
        assert e.svc.poll() is None
        list_ok(e.port)
        for s in idle + [waiting]:
            s.close()
        served.close()


def test_a_closed_standard_output_takes_no_socket():
    """Started with descriptor 1 closed: the first socket must not become standard output, or
    console lines would go into the NATS protocol and every login would be refused."""
    with stack(preexec=lambda: os.close(1)) as e:
        for _ in range(3):
            list_ok(e.port)
