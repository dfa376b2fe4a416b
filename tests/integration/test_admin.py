"""The admin listener (setting adminport): counts after a known sequence of requests, readiness
that follows NATS, the database and the drain, and a main port that answers the same bytes with
and without it."""

import re
import signal
import time

import harness as h

TOKEN, TENANT, UUID = "tok-admin", 51, "uuid-admin"
SAMPLE = re.compile(r'^([a-z_]+)(?:\{(.*)\})? (\S+)$')


def scrape(port):
    status, headers, body = h.http(port, "GET", "/metrics")
    assert status == 200 and headers["content-type"] == "text/plain; version=0.0.4; charset=utf-8"
    samples = {}
    for line in body.decode().splitlines():
        if line.startswith("#") or not line:
            continue
        m = SAMPLE.match(line)
        assert m, line
        labels = frozenset(re.findall(r'(\w+)="([^"]*)"', m.group(2) or ""))
        samples[(m.group(1), labels)] = float(m.group(3))
    return samples


def value(samples, name, **labels):
    return samples.get((name, frozenset(labels.items())))


def ready(port):
    status, _, body = h.http(port, "GET", "/readyz")
    return status, body.decode()


def wait_ready(port, status, reason=lambda r: True, timeout=60.0):
    """The first /readyz answer with status whose reason passes reason(), or the last answer
    once timeout has passed."""
    deadline = time.time() + timeout
    while True:
        got = ready(port)
        if (got[0] == status and reason(got[1])) or time.time() > deadline:
            return got
        time.sleep(0.05)


def wait_scrape(port, done, timeout=60.0):
    """The first scrape for which done(samples) holds, or the last once timeout has passed:
    a request is counted just after its answer went out, which its client may have read
    before."""
    deadline = time.time() + timeout
    while True:
        samples = scrape(port)
        if done(samples) or time.time() > deadline:
            return samples
        time.sleep(0.05)


def admin_stack(prefix, **kw):
    port = h.free_port()
    extra = kw.pop("extra_conf", "")
    stack = h.service_stack({TOKEN: (TENANT, UUID)}, prefix,
                            extra_conf=f"adminport = {port}\n" + extra, **kw)
    return port, stack


def test_counts_after_a_known_sequence():
    admin, stack = admin_stack("admincount")
    with stack as s:
        c = h.Client(s.port, TOKEN)
        # Ends with an add: the user-action logs go out in order, so once its log has reached
        # the account service, every log of the sequence has.
        sequence = [
            ("/Device/Add", [("T_sn", "a1")], "200"),
            ("/Device/Pu", [("Id", "abc")], "203"),
            ("/Device/List", None, "200"),
            ("/Device/Delete", [("Id", "abc")], "203"),
            ("/ControlGroup/Pu", [("Id", "abc")], "203"),
            ("/ControlGroup/List", None, "200"),
            ("/ControlGroup/Delete", [("Id", "abc")], "203"),
        ]
        for path, fields, _ in sequence:
            status, _, body = c.request("POST", path, fields)
            assert status == 200, body
        refused = h.Client(s.port, "not-a-token")
        assert refused.request("GET", "/Device/List")[0] == 200
        assert h.http(s.port, "GET", "/no/such/route")[0] == 404
        last = ("/ControlGroup/Add", [("T_name", "g1")], "200")
        status, _, body = c.request("POST", last[0], last[1])
        assert status == 200, body
        sequence.append(last)
        h.wait_until(lambda: any(l["T_txt"] == "g1" for l in h.user_logs(s.account)),
                     lambda: h.user_logs(s.account))

        m = wait_scrape(admin, lambda m: (
            value(m, "device_registry_user_logs_total", outcome="published") >= 2 and
            value(m, "device_registry_verification_duration_seconds_count") >= 9 and
            sum(v for (name, _), v in m.items() if name == "device_registry_requests_total")
            >= len(sequence) + 2))
        for path, _, code in sequence:
            assert value(m, "device_registry_requests_total", route=path, code=code) == 1, path
            assert value(m, "device_registry_request_duration_seconds_count", route=path) == (
                2 if path == "/Device/List" else 1)
        assert value(m, "device_registry_requests_total", route="/Device/List", code="201") == 1
        assert value(m, "device_registry_requests_total", route="unmatched", code="404") == 1
        assert value(m, "device_registry_verifications_total", outcome="accepted") == 8
        assert value(m, "device_registry_verifications_total", outcome="refused") == 1
        assert value(m, "device_registry_verifications_total", outcome="timeout") == 0
        assert value(m, "device_registry_verification_duration_seconds_count") == 9
        assert value(m, "device_registry_user_logs_total", outcome="published") == 2
        assert len(h.user_logs(s.account)) == 2
        assert value(m, "device_registry_user_logs_total", outcome="failed") == 0
        assert value(m, "device_registry_nats_connected") == 1
        assert value(m, "device_registry_nats_reconnects_total") == 0
        assert value(m, "device_registry_db_connections", state="open") >= 1
        assert value(m, "device_registry_db_errors_total") == 0
        assert value(m, "device_registry_db_waits_total") == 0
        # This scrape's own connection is the admin listener's, not one of the service's.
        assert value(m, "device_registry_http_connections") >= 2
        info = [k for k in m if k[0] == "device_registry_build_info"]
        assert len(info) == 1 and dict(info[0][1])["version"] == "1.0.0"
        assert value(m, "process_resident_memory_bytes") > 1e6
        assert value(m, "process_open_fds") > 5
        assert value(m, "process_start_time_seconds") > 1e9
        # The CPU time to the nanosecond: the start-up alone takes more than none, and each
        # scrape more than the one before.
        cpu = value(m, "process_cpu_seconds_total")
        assert cpu > 0
        assert value(scrape(admin), "process_cpu_seconds_total") > cpu


def test_readiness_follows_nats():
    admin, stack = admin_stack("adminnats")
    with stack as s:
        assert wait_ready(admin, 200) == (200, "ready")
        assert h.http(admin, "GET", "/healthz")[:3:2] == (200, b"ok")
        s.nats.stop(signal.SIGKILL)
        # NATS is asked before the database: a slow answer of the database does not hide it.
        assert wait_ready(admin, 503, lambda r: r == "nats: disconnected") == (
            503, "nats: disconnected")
        assert value(scrape(admin), "device_registry_nats_connected") == 0
        assert h.http(admin, "GET", "/healthz")[0] == 200
        again = h.start_nats(s.tmp.path, port=s.nats.port)
        try:
            assert wait_ready(admin, 200) == (200, "ready")
            # The reconnect is counted just after the link is up again.
            m = wait_scrape(admin, lambda m: value(m, "device_registry_nats_reconnects_total") >= 1)
            assert value(m, "device_registry_nats_connected") == 1
            assert value(m, "device_registry_nats_reconnects_total") == 1
        finally:
            s.svc.stop()
            again.stop()


def test_readiness_follows_the_database():
    tmp = h.TempDir("dr-it-admin-db-")
    nats = h.start_nats(tmp.path)
    mariadb = h.PrivateMariaDB(tmp.path)
    h.move_mariadb(mariadb, h.free_port())
    admin, port = h.free_port(), h.free_port()
    svc = h.start_service(tmp.path / "svc",
                          h.conf_text(port, f"127.0.0.1:{nats.port}", mariadb.db,
                                      f"adminport = {admin}\n"), port=port)
    try:
        assert wait_ready(admin, 200) == (200, "ready")
        h.stop_mariadb(mariadb)
        status, reason = wait_ready(admin, 503, lambda r: r.startswith("database: "))
        assert status == 503 and reason.startswith("database: "), reason
        assert "\n" not in reason
        mariadb.start_again()
        assert wait_ready(admin, 200) == (200, "ready")
    finally:
        svc.stop()
        nats.stop()
        h.stop_mariadb(mariadb)
        mariadb.cleanup()
        tmp.cleanup()


def test_readiness_turns_draining_at_the_signal():
    # The drain waits for the held add as long as the test holds the table.
    admin, stack = admin_stack("admindrain", extra_conf="draintimeout = 600\n")
    with stack as s:
        lock = h.SqlSession(s.db)
        try:
            lock.run("LOCK TABLES device WRITE;")
            adds = h.Workers(1, lambda i, stop: h.Client(s.port, TOKEN).request(
                "POST", "/Device/Add", [("T_sn", "held")]))
            # The add is in progress once its statement waits for the table at the server.
            h.wait_until(lambda: s.db.sql(
                "SELECT COUNT(*) FROM information_schema.processlist WHERE DB = "
                f"'{s.db.database}' AND INFO LIKE 'INSERT INTO `device`%'") == [["1"]],
                "the add waiting for the table at the server")
            s.svc.send_signal(signal.SIGTERM)
            assert wait_ready(admin, 503) == (503, "draining")
            lock.run("UNLOCK TABLES;")
            adds.stop()
        finally:
            lock.close()
        assert s.svc.wait(60) == -signal.SIGTERM


def without_volatile(answer, port):
    status, headers, body = answer
    headers = {k: v for k, v in headers.items() if k != "date"}
    headers["server"] = headers.get("server", "").replace(str(port), "<port>")
    return status, headers, body


def test_main_port_answers_the_same_with_and_without_the_admin_port():
    requests = [("GET", "/Device/List", {"Cookie": f"User_tokey={TOKEN}"}),
                ("GET", "/Device/List", {"Cookie": "User_tokey=wrong"}),
                ("GET", "/nothing/here", {}),
                ("POST", "/Device/Pu", {"Cookie": f"User_tokey={TOKEN}"})]
    answers = []
    for extra in ("", f"adminport = {h.free_port()}\n"):
        with h.service_stack({TOKEN: (TENANT, UUID)}, "adminsame", extra_conf=extra) as s:
            answers.append([without_volatile(h.http(s.port, m, p, hd), s.port)
                            for m, p, hd in requests])
    assert answers[0] == answers[1]
