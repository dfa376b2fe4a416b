"""What one client can do to the whole process: heads with fields too long for the parser, bodies
of millions of tiny parameters, and connections that hold on without sending or reading. Each
attack is answered or cut off, and the service goes on serving everybody else."""

import os
import resource
import socket
import threading
import time
from pathlib import Path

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
    ("header value far over", b"GET /Device/List HTTP/1.1\r\nHost: x\r\nX: " + b"a" * LONG +
     b"\r\n\r\n", 431),
    ("header name", b"GET / HTTP/1.1\r\nHost: x\r\n" + b"N" * LONG + b": v\r\n\r\n", 431),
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


def memory(pid, field):
    """A field of /proc/<pid>/status in bytes: VmRSS (resident now) or VmHWM (the peak)."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field}")


@pytest.mark.parametrize("shape", SHAPES)
def test_a_body_of_tiny_parameters_is_refused_without_taking_memory(env, shape):
    body, content_type = SHAPES[shape]()
    # The kernel's peak of the resident memory starts again from what is resident now.
    Path(f"/proc/{env.svc.pid}/clear_refs").write_text("5")
    before = memory(env.svc.pid, "VmRSS")
    result = {}

    def attack():
        result["answer"] = send_reading(env.port, "POST", "/Device/List",
                                        {"Content-Type": content_type}, body)

    attacker = threading.Thread(target=attack)
    attacker.start()
    # Lists on other connections are answered meanwhile.
    lists = 0
    while attacker.is_alive() and lists < 20:
        list_ok(env.port)
        lists += 1
    attacker.join(120)
    assert not attacker.is_alive()
    peak = memory(env.svc.pid, "VmHWM")

    status, _, _ = result["answer"]
    assert status == 413
    out = env.svc.stdout_text()
    assert "Error parsing request body:" in out
    assert "too many" in out.rsplit("Error parsing request body:", 1)[1].splitlines()[0]
    # At most about twice the body held at the peak, and nothing of it held afterwards (once
    # the request has ended, which may be just after its answer).
    assert peak - before < 2 * len(body) + 32 * MIB, (before, peak)
    # The sanitizer's allocator keeps freed memory in quarantine instead of returning it.
    if not h.sanitizer_build():
        h.wait_until(lambda: memory(env.svc.pid, "VmRSS") - before < 16 * MIB,
                     lambda: (before, memory(env.svc.pid, "VmRSS")))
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

def held_peer_ports(pid):
    """The remote ports of the TCP sockets process pid holds, in any state."""
    return {s.remote for s in h.tcp_sockets(pid)}


def closed_by_server(sock, timeout=60.0):
    """How many bytes the server sends on sock before it closes it (read and dropped)."""
    sock.settimeout(timeout)
    got = 0
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            got += len(chunk)
    except ConnectionResetError:
        pass
    return got


def read_answer(sock):
    """One whole answer with a Content-Length from sock, leaving the connection open."""
    sock.settimeout(60)
    data = b""
    while True:
        chunk = sock.recv(65536)
        assert chunk, data
        data += chunk
        if b"\r\n\r\n" in data:
            status, hdrs, rest = h.parse_response(data)
            if len(data.split(b"\r\n\r\n", 1)[1]) >= int(hdrs["content-length"]):
                return status


def test_time_limits_of_heads_bodies_answers_and_idle_connections():
    conf = "readheadertimeout = 2\niotimeout = 2\nidletimeout = 3\n"
    with stack(conf) as e:
        # A list answer larger than what the sockets can buffer: a group of 8 MiB.
        status, _, body = h.http(e.port, "POST", "/ControlGroup/Add",
                                 {"Cookie": "User_tokey=tok-hostile", "Content-Type": FORM},
                                 "T_name=big&T_text=" + "x" * (8 * MIB), timeout=60)
        assert status == 200 and h.envelope(body)[:2] == (200, "ok!"), body[:200]
        list_ok(e.port)
        fds_before = h.fd_count(e.svc.pid)

        # A head that trickles in, a byte every half second, for far longer than the limit: cut
        # off while it still comes, for the limit counts from its first byte.
        slow = socket.create_connection(("127.0.0.1", e.port))
        slow.sendall(b"G")
        trickled_out = threading.Event()

        def trickle():
            for c in b"ET /Device/List HTTP/1.1\r\nHost: x\r\nX: " + b"y" * 200:
                time.sleep(0.5)
                try:
                    slow.send(bytes([c]))
                except OSError:
                    return
            trickled_out.set()

        threading.Thread(target=trickle, daemon=True).start()
        # A body that stops halfway.
        stalled = socket.create_connection(("127.0.0.1", e.port))
        stalled.sendall(b"POST /Device/Add HTTP/1.1\r\nHost: x\r\nContent-Type: " +
                        FORM.encode() + b"\r\nContent-Length: 100\r\n\r\nT_sn=")
        # A client that asks for the big list and never reads.
        deaf = socket.socket()
        deaf.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        deaf.connect(("127.0.0.1", e.port))
        deaf.sendall(b"GET /ControlGroup/List HTTP/1.1\r\nHost: x\r\n"
                     b"Cookie: User_tokey=tok-hostile\r\n\r\n")
        # An idle keep-alive connection after one request.
        idle = socket.create_connection(("127.0.0.1", e.port))
        idle.sendall(b"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n")
        assert read_answer(idle) == 404
        ports = [s.getsockname()[1] for s in (slow, stalled, deaf, idle)]

        # Each is closed, the head and the idle one without an answer (the stalled body ends
        # its request as a body that could not be read).
        assert closed_by_server(slow) == 0
        assert not trickled_out.is_set()
        closed_by_server(stalled)
        assert closed_by_server(idle) == 0
        # The deaf client's answer has begun; the server lets go of the connection while the
        # client reads nothing, and what it had sent by then is well short of its length.
        deaf.settimeout(60)
        assert deaf.recv(1, socket.MSG_PEEK) == b"H"
        h.wait_until(lambda: ports[2] not in held_peer_ports(e.svc.pid), "the deaf client is held")
        got = 0
        try:
            while True:
                chunk = deaf.recv(1 << 20)
                if not chunk:
                    break
                got += len(chunk)
        except ConnectionResetError:
            pass
        assert got < 8 * MIB, got
        for s in (slow, stalled, deaf, idle):
            s.close()
        # Nothing of the four is kept.
        h.wait_until(lambda: not set(ports) & held_peer_ports(e.svc.pid), "a socket is kept")
        h.wait_until(lambda: h.fd_count(e.svc.pid) <= fds_before,
                     lambda: f"{h.fd_count(e.svc.pid)} descriptors, {fds_before} before")
        list_ok(e.port)


def test_the_open_file_limit_is_raised_and_a_full_table_waits_without_harm():
    def limits():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 2048))

    with stack("idletimeout = 4\n", preexec=limits) as e:
        text = open(f"/proc/{e.svc.pid}/limits").read()
        line = next(x for x in text.splitlines() if x.startswith("Max open files"))
        assert line.split()[3:5] == ["2048", "2048"], line

    # Hard limit 512 and one CPU, so one I/O thread: the service keeps 64 descriptors, 4 for its
    # I/O thread and 20 for the database (MysqlServer_MaxOpenConnections) for its own work, and
    # takes the rest as connections. Idle sockets beyond those wait, and the connections it
    # serves still reach the database.
    cpu = min(os.sched_getaffinity(0))

    def small():
        resource.setrlimit(resource.RLIMIT_NOFILE, (512, 512))
        os.sched_setaffinity(0, {cpu})

    table = 512 - (64 + 4 + 20)
    # No idle time limit: the table stays full until the test lets connections go.
    with stack("idletimeout = 0\n", preexec=small) as e:
        served = h.Client(e.port, "tok-hostile")
        assert served.request("GET", "/Device/List")[0] == 200
        h.raise_fd_limit(2048)
        idle = [socket.create_connection(("127.0.0.1", e.port)) for _ in range(700)]
        idle_ports = {s.getsockname()[1] for s in idle}

        def taken():
            return len(idle_ports & set(h.tcp_peer_ports(e.svc.pid)))

        h.wait_until(lambda: taken() >= table - 1, lambda: f"{taken()} idle sockets taken")
        assert taken() == table - 1
        assert h.fd_count(e.svc.pid) < 512
        # Served connections go on, the database included.
        for i in range(5):
            status, _, body = served.request("POST", "/Device/Add", fields=[("T_sn", f"fd{i}")])
            assert status == 200 and h.envelope(body)[:2] == (200, "ok!"), body[:200]
        # A new connection waits in the backlog meanwhile...
        waiting = socket.create_connection(("127.0.0.1", e.port), timeout=60)
        waiting.sendall(b"GET /Device/List HTTP/1.1\r\nHost: x\r\n"
                        b"Cookie: User_tokey=tok-hostile\r\n\r\n")
        assert taken() == table - 1
        assert waiting.getsockname()[1] not in held_peer_ports(e.svc.pid)
        assert h.fd_count(e.svc.pid) < 512
        # ...and is served once the others end, with no help from outside.
        for s in idle:
            s.close()
        assert waiting.recv(65536).startswith(b"HTTP/1.1 200 ")
        assert e.svc.poll() is None
        list_ok(e.port)
        waiting.close()
        served.close()


def test_a_closed_standard_output_takes_no_socket():
    """Started with descriptor 1 closed: the first socket must not become standard output, or
    console lines would go into the NATS protocol and every login would be refused."""
    with stack(preexec=lambda: os.close(1)) as e:
        for _ in range(3):
            list_ok(e.port)
