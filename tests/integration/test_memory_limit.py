"""Allocations that fail under an address-space limit end the requests they belong to, never
the process.

Large URL-encoded bodies, sent for real on many connections at once, hold the service's memory;
then its address space is limited (as `prlimit --as` does) to what it holds, so that every
allocation needing more of it fails: thread stacks, fiber stacks, buffers. Requests that come
now, each with its token check and its statement, are answered or their connections closed,
and the bodies' own growth fails in the middle. Once the bodies are gone, under the same limit,
the service serves as before. The limit is set on the running process, from what it holds at
that moment: what it holds after start-up depends on the number of CPUs (an I/O thread each).
"""

import resource
import socket
import threading
import time

import pytest

import harness as h

pytestmark = pytest.mark.skipif(
    h.sanitizer_build(),
    reason="the sanitizer reserves terabytes of address space: an address-space limit "
           "stops the sanitizer's own allocator, not the service's")

TOKENS = {"tok-memory": (4300, "uuid-memory")}
MIB = 1 << 20
HOGS = 18
ANNOUNCED = 60 * MIB  # each body's announced length, within the 64 MiB form limit
HELD = 40 * MIB  # sent of each body before the limit is set
PRESSED = 12  # requests on fresh connections while the bodies hold the memory


def alive(e):
    assert e.svc.poll() is None, e.svc.stdout_text()[-3000:] + e.svc.stderr_text()[-3000:]


def answer_or_close(port, method, path, body=None, timeout=60.0):
    """One request on a fresh connection: (status, body), or (0, b"") when the connection was
    closed without an answer."""
    headers = {"Cookie": "User_tokey=tok-memory"}
    if body is not None:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    try:
        status, _, data = h.http(port, method, path, headers, body, timeout=timeout)
        return status, data
    except (ConnectionError, RuntimeError):
        return 0, b""


class Hog:
    """A connection that sends a body of ANNOUNCED bytes, HELD of them at first."""

    def __init__(self, port, chunk):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        head = ("POST /Device/Add HTTP/1.1\r\nHost: x\r\nCookie: User_tokey=tok-memory\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\n"
                f"Content-Length: {ANNOUNCED}\r\n\r\nT_sn=").encode()
        self.chunk = chunk
        self.sent = 0  # of the body
        self.closed = False
        try:
            self.sock.sendall(head)
            self.sent = len("T_sn=")
        except OSError:
            self.closed = True

    def send_up_to(self, total):
        while not self.closed and self.sent < total:
            data = self.chunk[:min(len(self.chunk), total - self.sent)]
            try:
                self.sock.sendall(data)
                self.sent += len(data)
            except OSError:
                self.closed = True

    def finish(self):
        """Sends the rest while it reads what comes back, until the server answers or closes: a
        server that answers before the end of the body need not read the rest."""
        sender = threading.Thread(target=self.send_up_to, args=(ANNOUNCED,), daemon=True)
        sender.start()
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                got = self.sock.recv(65536)
                if not got:
                    break
                data += got
        except OSError:
            pass
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass  # closed by the server already
        sender.join(120)
        return data

    def close(self):
        self.sock.close()


def in_threads(items, work):
    threads = [threading.Thread(target=work, args=(x,), daemon=True) for x in items]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    assert not any(t.is_alive() for t in threads)


def test_failed_allocations_end_requests_and_the_process_serves_on():
    with h.service_stack(TOKENS, "memlimit", "dr-it-memlimit-") as e:
        pid = e.svc.pid
        chunk = b"a" * (4 * MIB)
        hogs = [Hog(e.port, chunk) for _ in range(HOGS)]
        in_threads(hogs, lambda hog: hog.send_up_to(HELD))
        # Until the service has read what was sent: its memory holds the bodies.
        deadline = time.time() + 120
        while h.rss_bytes(pid) < HOGS * HELD * 0.9:
            assert time.time() < deadline, f"the bodies were not read: {h.rss_bytes(pid)}"
            alive(e)
            time.sleep(0.05)

        # From here on, the service has no address space beyond what it holds.
        limit = h.status_bytes(pid, "VmSize")
        _, hard = resource.prlimit(pid, resource.RLIMIT_AS)
        resource.prlimit(pid, resource.RLIMIT_AS, (limit, hard))

        outcomes = []
        for i in range(PRESSED):
            if i % 2 == 0:
                outcomes.append(answer_or_close(e.port, "GET", "/Device/List"))
            else:
                outcomes.append(answer_or_close(e.port, "POST", "/Device/Add",
                                                f"T_sn=pressed{i}"))
            alive(e)
        for status, body in outcomes:
            assert status in (0, 200, 500, 503), (status, body[:300])
        # The limit bites: requests that need more memory than is left do fail.
        assert any(status != 200 for status, _ in outcomes), outcomes


        # The bodies go on growing: where that fails, the request ends there (an answer, or its
        # connection closed).
        answers = {}
        in_threads(hogs, lambda hog: answers.__setitem__(id(hog), hog.finish()))
        alive(e)
        for data in answers.values():
            assert data == b"" or data.startswith((b"HTTP/1.1 413 ", b"HTTP/1.1 500 ",
                                                   b"HTTP/1.1 503 ", b"HTTP/1.1 200 ")), \
                data[:300]
        for hog in hogs:
            hog.close()

        # Under the same limit, once the bodies' memory is given back, requests are served.
        deadline = time.time() + 120
        while True:
            status, body = answer_or_close(e.port, "GET", "/Device/List")
            alive(e)
            if status == 200:
                break
            assert time.time() < deadline, (status, body[:300])
            time.sleep(0.2)
        assert h.envelope(body)[:2] == (200, "ok!"), body[:300]
        status, body = answer_or_close(e.port, "POST", "/Device/Add", "T_sn=after-the-limit")
        assert status == 200 and h.envelope(body)[:2] == (200, "ok!"), body[:300]
        assert e.db.sql("SELECT COUNT(*) FROM device WHERE T_sn = 'after-the-limit'") == [["1"]]
        assert resource.prlimit(pid, resource.RLIMIT_AS)[0] == limit
        alive(e)
        assert "terminate called" not in e.svc.stderr_text()
