"""Start-up stage 3 of the real binary: the NATS connection step, its lines and its stops."""

import shutil
import socket
import subprocess
import threading

import pytest

import harness

INIT = "============Nats init============\n"
FAILED = "nats 连接失败！\n"
OK = "nats OK！\n"

# The connection step comes before the database is opened: a database nobody listens on is
# enough, and a start-up that got past NATS stops there instead of serving.
NO_DATABASE = harness.Database("127.0.0.1", 1, "nobody", "unused", "none")


@pytest.fixture
def workdir():
    tmp = harness.TempDir("dr-it-natsstart-")
    yield tmp.path.resolve()
    tmp.cleanup()


@pytest.fixture
def started():
    procs = []
    yield procs
    for proc in procs:
        proc.stop()


def nats(workdir, started, *extra):
    proc = harness.start_nats(workdir / "nats", extra=extra)
    started.append(proc)
    return proc


def run_until_exit(workdir, url, timeout=30):
    proc = harness.start_service(workdir, harness.conf_text(harness.free_port(), url, NO_DATABASE),
                                 wait=False)
    try:
        status = proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.stop()
        raise
    return proc, status


def assert_stop(proc, status, error):
    assert status == 2
    out = proc.stdout_text()
    assert out.endswith(INIT + FAILED), out
    err = proc.stderr_text()
    first, _, trace = err.partition("\n")
    assert first == error, err
    assert trace.strip() != "", "the stop carries a trace"
    assert OK not in out


class LineServer:
    """A TCP server on loopback that answers each connection with fixed lines, like a server
    that is not quite NATS."""

    def __init__(self, first, after_connect=None):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.first, self.after_connect = first, after_connect
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        try:
            self._talk(conn)
        except OSError:
            pass  # the client hung up first
        finally:
            conn.close()

    def _talk(self, conn):
        conn.sendall(self.first)
        if self.after_connect is None:
            conn.recv(4096)
            return
        data = b""
        conn.settimeout(5)
        while b"PING\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        conn.sendall(self.after_connect)
        conn.recv(4096)

    def close(self):
        self.sock.close()


INFO = (b'INFO {"server_id":"S","version":"2.9.10","proto":1,"headers":true,'
        b'"max_payload":1048576,"client_id":3}\r\n')


def test_nats_not_running_stops_with_no_servers(workdir):
    proc, status = run_until_exit(workdir, f"127.0.0.1:{harness.free_port()}")
    assert_stop(proc, status, "nats: no servers available for connection")
    assert proc.stdout_text() == INIT + FAILED


@pytest.mark.parametrize("url, error", [
    ("127.0.0.1:abc", 'invalid URL "nats://127.0.0.1:abc": invalid port ":abc" after host'),
    ("bob:hunter2@bad host", 'invalid URL "nats://bob:xxxxx@bad host:4222": '
                             'invalid character " " in host name'),
    ("127.0.0.1:4222,ws://127.0.0.1:80", "mixing of websocket and non websocket URLs is not allowed"),
], ids=["bad_port", "bad_host_password_hidden", "websocket_mixed"])
def test_server_list_that_does_not_parse_stops(workdir, url, error):
    proc, status = run_until_exit(workdir, url)
    assert_stop(proc, status, error)


def test_unresolvable_host_names_the_host(workdir):
    proc, status = run_until_exit(workdir, "nohost.invalid")
    assert status == 2
    assert proc.stdout_text().endswith(INIT + FAILED)
    assert proc.stderr_text().startswith("cannot resolve nohost.invalid: ")


def test_wrong_token_is_the_servers_refusal(workdir, started):
    server = nats(workdir, started, "--auth", "s3cret")
    proc, status = run_until_exit(workdir, f"wrong@127.0.0.1:{server.port}")
    assert_stop(proc, status, "nats: Authorization Violation")


@pytest.mark.parametrize("first, after, error", [
    (b"HELLO\r\n", None, "nats: protocol exception, INFO not received"),
    (INFO, b"XYZ what\r\n", "nats: expected 'PONG', got 'XYZ what'"),
    (INFO, b"-ERR 'Maximum Connections Exceeded'\r\n", "nats: Maximum Connections Exceeded"),
], ids=["no_info", "no_pong", "server_error"])
def test_server_that_does_not_speak_nats_stops(workdir, first, after, error):
    server = LineServer(first, after)
    try:
        proc, status = run_until_exit(workdir, f"127.0.0.1:{server.port}")
    finally:
        server.close()
    assert_stop(proc, status, error)


def test_untrusted_tls_certificate_stops_with_the_tls_error(workdir, started):
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    key, cert = workdir / "key.pem", workdir / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                    "-out", str(cert), "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    server = nats(workdir, started, "--tls", "--tlscert", str(cert), "--tlskey", str(key))
    # A plain nats:// entry: the server's INFO demands TLS, and the system's roots do not know
    # this certificate.
    proc, status = run_until_exit(workdir, f"127.0.0.1:{server.port}")
    assert status == 2
    assert proc.stdout_text().endswith(INIT + FAILED)
    first = proc.stderr_text().partition("\n")[0]
    assert "self-signed certificate" in first, first


def wait_ok(workdir, url):
    proc = harness.start_service(workdir, harness.conf_text(harness.free_port(), url, NO_DATABASE),
                                 wait=False)
    try:
        assert proc.wait_output(INIT + OK, 15), proc.stdout_text() + proc.stderr_text()
    finally:
        proc.stop()
    return proc


def test_connects_and_says_ok(workdir, started):
    server = nats(workdir, started)
    proc = wait_ok(workdir, f"127.0.0.1:{server.port}")
    assert proc.stdout_text().startswith(INIT + OK)


def test_user_information_is_sent(workdir, started):
    token_server = nats(workdir, started, "--auth", "s3cret")
    wait_ok(workdir / "token", f"s3cret@127.0.0.1:{token_server.port}")
    user_server = harness.start_nats(workdir / "nats-user", extra=("--user", "bob", "--pass", "pw"))
    started.append(user_server)
    wait_ok(workdir / "user", f"bob:pw@127.0.0.1:{user_server.port}")
    proc, status = run_until_exit(workdir / "bad", f"bob:nope@127.0.0.1:{user_server.port}")
    assert_stop(proc, status, "nats: Authorization Violation")


def test_any_server_of_the_list_will_do(workdir, started):
    server = nats(workdir, started)
    dead = harness.free_port()
    # Shuffled: whichever comes first, the live one is reached; the trailing comma adds the
    # local host's port 4222 as a further entry.
    for i in range(3):
        wait_ok(workdir / f"run{i}", f"127.0.0.1:{dead},nats://127.0.0.1:{server.port},")
