"""SIGTERM and SIGINT under load: requests already begun are answered, every change answered 200
has its row and its user-action log, no stored row goes unanswered, and the process ends as the
signal ends it, within the drain time; also as the first process of a PID namespace, and with
NATS gone at the signal.

The logs are counted at a marker published straight to the NATS server once the service has
ended: the service ends only after the server confirmed what it sent."""

import collections
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

import harness as h

TOKEN, TENANT, UUID = "tok-drain", 41, "uuid-drain"
OK = (200, "ok!")
# A drain time that no test waits for: a process that ends has not waited for it.
LONG_DRAIN = 600


def code_msg(status, body):
    env = h.envelope(body) if status == 200 else None
    return None if env is None else env[:2]


def load(port, records, workers):
    """workers connections, each alternating adds (unique T_sn) and lists until its connection
    is refused; every request recorded as (kind, sn, status, code and message)."""

    def work(i, stop):
        c = h.Client(port, TOKEN, timeout=20)
        n = failures = 0
        while not stop.is_set() and failures < 3:
            sn = f"d{i}-{n}"
            n += 1
            for kind, method, path, fields in (("add", "POST", "/Device/Add", [("T_sn", sn)]),
                                               ("list", "GET", "/Device/List", None)):
                status, _, body = c.request(method, path, fields)
                records.append((kind, sn if kind == "add" else None, status, code_msg(status, body)))
                failures = failures + 1 if status == 0 else 0
                if status == 0:
                    time.sleep(0.01)

    return h.Workers(workers, work)


def adds_answered(records):
    return sum(1 for kind, _, _, cm in list(records) if kind == "add" and cm == OK)


def check_nothing_lost(records, db, logs):
    added = {sn for kind, sn, _, cm in records if kind == "add" and cm == OK}
    assert added, "no add was answered"
    # Every answer is whole or absent: a request either got its envelope or no answer at all.
    assert {cm for _, _, status, cm in records if status != 0} <= {OK}
    rows = {r[0] for r in db.sql(f"SELECT t_sn FROM device WHERE t_pid = {TENANT}")}
    assert rows == added, (sorted(rows - added)[:5], sorted(added - rows)[:5])
    got = collections.Counter(l["T_txt"] for l in logs)
    assert set(got) == added and all(n == 1 for n in got.values())


def wait_gone(proc, timeout=60.0):
    """Waits for proc to end (the deadline only ends a wait for a process that stays); gives its
    exit status, None if it still runs."""
    deadline = time.time() + timeout
    while proc.poll() is None and time.time() < deadline:
        time.sleep(0.01)
    return proc.poll()


def wait_nats_down(admin_port):
    """Until the service has seen its NATS connection go: /readyz says so from then on."""
    h.wait_until(lambda: b"nats: disconnected" in h.http(admin_port, "GET", "/readyz")[2],
                 "the service to see NATS gone")


def test_sigterm_under_load_answers_what_began_and_delivers_its_logs():
    with h.service_stack({TOKEN: (TENANT, UUID)}, "drain") as s:
        records = []
        workers = load(s.port, records, 32)
        h.wait_until(lambda: adds_answered(records) >= 32, "adds answered under load")
        s.svc.send_signal(signal.SIGTERM)
        status = wait_gone(s.svc)
        workers.stop()
        assert status == -signal.SIGTERM, (status, s.svc.stdout_text()[-2000:])
        out = s.svc.stdout_text()
        # Within the drain time: by its end every request was answered, every connection closed.
        assert "drain time over" not in out, out[-2000:]
        check_nothing_lost(records, s.db, h.logs_before_nats_marker(s.account, s.nats.port))
        assert "shutdown: SIGTERM received, draining:" in out
        assert "requests answered" in out and "ending on SIGTERM" in out
        assert "could not be delivered" not in out and "did not confirm" not in out


def children(pid):
    try:
        text = Path(f"/proc/{pid}/task/{pid}/children").read_text()
    except OSError:
        return []
    return [int(p) for p in text.split()]


def pid_namespaces():
    """Why this process cannot start one in a PID namespace of its own, or "" when it can."""
    if shutil.which("unshare") is None:
        return "no unshare"
    probe = subprocess.run(["unshare", "--pid", "--fork", "--kill-child", "true"],
                           capture_output=True, timeout=60)
    return "" if probe.returncode == 0 else probe.stderr.decode(errors="replace")[-300:]


NO_PID_NAMESPACE = pid_namespaces()


@pytest.mark.skipif(NO_PID_NAMESPACE != "", reason=f"no PID namespace here: {NO_PID_NAMESPACE}")
def test_sigterm_drains_the_first_process_of_a_pid_namespace():
    with h.service_stack({TOKEN: (TENANT, UUID)}, "drainpid1") as s:
        # A second copy of the service, as PID 1 of its own namespace, on the same database.
        s.svc.stop()
        port = h.free_port()
        workdir = s.tmp.path / "pid1"
        (workdir / "conf").mkdir(parents=True)
        (workdir / "conf" / "app.conf").write_text(
            h.conf_text(port, f"127.0.0.1:{s.nats.port}", s.db))
        # --kill-child: the service goes with unshare, also when the test fails early.
        outer = h.Proc(["unshare", "--pid", "--fork", "--kill-child", str(h.SERVICE)], workdir,
                       env={"TZ": "UTC"}, name="service")
        try:
            assert h.wait_port(port, 60, outer), outer.stdout_text() + outer.stderr_text()
            inner = children(outer.pid)
            assert len(inner) == 1
            ns_pids = [line.split()[1:] for line in
                       Path(f"/proc/{inner[0]}/status").read_text().splitlines()
                       if line.startswith("NSpid:")]
            assert ns_pids[0][-1] == "1"
            records = []
            workers = load(port, records, 8)
            h.wait_until(lambda: adds_answered(records) >= 8, "adds answered under load")
            os.kill(inner[0], signal.SIGTERM)
            status = wait_gone(outer)
            workers.stop()
            # The first process of a namespace is not ended by a default action: it exits with
            # 128 + the signal's number, which unshare passes on.
            assert status == 128 + signal.SIGTERM, (status, outer.stdout_text()[-2000:])
            out = outer.stdout_text()
            assert "drain time over" not in out, out[-2000:]
            check_nothing_lost(records, s.db, h.logs_before_nats_marker(s.account, s.nats.port))
            assert "ending on SIGTERM" in out
        finally:
            outer.stop(signal.SIGKILL)


def test_logs_queued_with_nats_gone_get_the_drain_time_then_are_reported_lost():
    drain = 3
    admin = h.free_port()
    with h.service_stack({TOKEN: (TENANT, UUID)}, "drainnats",
                         extra_conf=f"draintimeout = {drain}\nadminport = {admin}\n") as s:
        held = 4
        lock = h.SqlSession(s.db)
        answers = {}
        try:
            lock.run("LOCK TABLES device WRITE;")

            def add(i, stop):
                c = h.Client(s.port, TOKEN)
                status, headers, body = c.request("POST", "/Device/Add", [("T_sn", f"held-{i}")])
                answers[i] = (code_msg(status, body), headers.get("connection"))

            adds = h.Workers(held, add)
            h.wait_inserts_waiting(s.db, held)
            # Verified; now NATS goes, and the logs of these adds have nowhere to go.
            s.nats.stop(signal.SIGKILL)
            wait_nats_down(admin)
            signalled = time.time()
            s.svc.send_signal(signal.SIGTERM)
            assert s.svc.wait_output("draining:")
            lock.run("UNLOCK TABLES;")
            adds.stop()
        finally:
            lock.close()
        status = wait_gone(s.svc)
        ended = time.time() - signalled
        assert status == -signal.SIGTERM
        # Answered during the drain, each with its connection closed after it.
        assert [answers[i] for i in range(held)] == [(OK, "close")] * held
        out = s.svc.stdout_text()
        # The logs were given the whole drain time: it ends no sooner (a busy machine may end it
        # later; the end only has to come).
        assert f"for up to {drain}s" in out and ended > drain - 0.5, (ended, out[-2000:])
        assert f"shutdown: {held} user-action logs could not be delivered: nats: " in out, out[-2000:]
        assert "ending on SIGTERM" in out


def test_a_second_signal_ends_the_drain_at_once():
    # The two adds stay stuck behind the lock: the drain would wait for them the whole drain
    # time, which no test waits for.
    with h.service_stack({TOKEN: (TENANT, UUID)}, "drain2",
                         extra_conf=f"draintimeout = {LONG_DRAIN}\n") as s:
        lock = h.SqlSession(s.db)
        try:
            lock.run("LOCK TABLES device WRITE;")
            adds = h.Workers(2, lambda i, stop: h.Client(s.port, TOKEN).request(
                "POST", "/Device/Add", [("T_sn", f"stuck-{i}")]))
            h.wait_inserts_waiting(s.db, 2)
            s.svc.send_signal(signal.SIGINT)
            assert s.svc.wait_output("draining: 2 requests in progress")
            s.svc.send_signal(signal.SIGINT)
            assert wait_gone(s.svc) == -signal.SIGINT
            assert "drained in" not in s.svc.stdout_text()
            lock.run("UNLOCK TABLES;")
            adds.stop()
        finally:
            lock.close()


def test_nats_gone_with_nothing_queued_does_not_hold_the_end():
    # A process held for the drain time would not end while the test waits.
    admin = h.free_port()
    with h.service_stack({TOKEN: (TENANT, UUID)}, "drainidle",
                         extra_conf=f"draintimeout = {LONG_DRAIN}\nadminport = {admin}\n") as s:
        assert h.Client(s.port, TOKEN).request("GET", "/Device/List")[0] == 200
        s.nats.stop(signal.SIGKILL)
        wait_nats_down(admin)
        s.svc.send_signal(signal.SIGTERM)
        assert wait_gone(s.svc) == -signal.SIGTERM
        out = s.svc.stdout_text()
        assert "0 user-action logs delivered" in out and "shutdown: " in out
        assert "could not be delivered" not in out and "did not confirm" not in out


# Longer than the checks made during it take on any machine; the test waits it out once.
DELAY = 20


def test_drain_delay_keeps_serving_while_readiness_says_draining():
    admin = h.free_port()
    with h.service_stack({TOKEN: (TENANT, UUID)}, "draindelay",
                         extra_conf=f"draindelay = {DELAY}\nadminport = {admin}\n") as s:
        h.wait_until(lambda: h.http(admin, "GET", "/readyz")[0] == 200, "the service ready")
        before = h.Client(s.port, TOKEN)
        assert code_msg(*before.request("POST", "/Device/Add", [("T_sn", "before")])[::2]) == OK
        sock = before.conn.sock
        s.svc.send_signal(signal.SIGTERM)
        assert s.svc.wait_output(f"SIGTERM received, not ready from now on; serving on for the "
                                 f"drain delay of {DELAY}s, then draining")
        status, _, body = h.http(admin, "GET", "/readyz")
        assert (status, body) == (503, b"draining")
        # The connection opened before the signal is served as before: kept open, no close.
        for sn in ("during-1", "during-2"):
            status, headers, body = before.request("POST", "/Device/Add", [("T_sn", sn)])
            assert code_msg(status, body) == OK and headers.get("connection") != "close", headers
            assert before.conn is not None and before.conn.sock is sock
        # And new connections are taken.
        fresh = h.Client(s.port, TOKEN)
        status, headers, body = fresh.request("GET", "/Device/List")
        assert code_msg(status, body) == OK and headers.get("connection") != "close", headers
        assert fresh.request("POST", "/Device/Add", [("T_sn", "during-3")])[0] == 200
        # All of that within the delay: the drain has not begun.
        assert "draining:" not in s.svc.stdout_text()

        # Then the drain as without a delay.
        assert s.svc.wait_output("shutdown: SIGTERM received, draining: ")
        assert wait_gone(s.svc) == -signal.SIGTERM
        out = s.svc.stdout_text()
        assert out.index("drain delay of") < out.index("draining: ") < out.index("drained in")
        assert "drain time over" not in out and "ending on SIGTERM" in out, out[-2000:]
        rows = {r[0] for r in s.db.sql(f"SELECT t_sn FROM device WHERE t_pid = {TENANT}")}
        assert rows == {"before", "during-1", "during-2", "during-3"}


@pytest.mark.parametrize("second", [signal.SIGTERM, signal.SIGINT])
def test_a_second_signal_ends_the_drain_delay_at_once(second):
    # The delay is one no test waits for.
    with h.service_stack({TOKEN: (TENANT, UUID)}, "draindelay2",
                         extra_conf=f"draindelay = {LONG_DRAIN}\n") as s:
        assert h.Client(s.port, TOKEN).request("GET", "/Device/List")[0] == 200
        s.svc.send_signal(signal.SIGTERM)
        assert s.svc.wait_output(f"drain delay of {LONG_DRAIN}s")
        s.svc.send_signal(second)
        assert wait_gone(s.svc) == -second
        assert "draining:" not in s.svc.stdout_text()


def test_sigint_drains_at_once_despite_a_drain_delay():
    # An operator's stop at a terminal: no delay, which no test waits for.
    with h.service_stack({TOKEN: (TENANT, UUID)}, "draindelayint",
                         extra_conf=f"draindelay = {LONG_DRAIN}\n") as s:
        assert h.Client(s.port, TOKEN).request("GET", "/Device/List")[0] == 200
        s.svc.send_signal(signal.SIGINT)
        assert wait_gone(s.svc) == -signal.SIGINT
        out = s.svc.stdout_text()
        assert "drain delay" not in out and "shutdown: SIGINT received, draining: " in out
        assert "ending on SIGINT" in out
