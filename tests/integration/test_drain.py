"""SIGTERM and SIGINT under load: requests already begun are answered, every change answered 200
has its row and its user-action log, no stored row goes unanswered, and the process ends as the
signal ends it, within the drain time; also as the first process of a PID namespace, and with
NATS gone at the signal."""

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
DRAIN = 10  # the default draintimeout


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


def check_nothing_lost(records, db, account):
    added = {sn for kind, sn, _, cm in records if kind == "add" and cm == OK}
    assert added, "no add was answered"
    # Every answer is whole or absent: a request either got its envelope or no answer at all.
    assert {cm for _, _, status, cm in records if status != 0} <= {OK}
    rows = {r[0] for r in db.sql(f"SELECT t_sn FROM device WHERE t_pid = {TENANT}")}
    assert rows == added, (sorted(rows - added)[:5], sorted(added - rows)[:5])
    logs = h.user_logs(account)
    got = collections.Counter(l["T_txt"] for l in logs)
    assert set(got) == added and all(n == 1 for n in got.values())


def wait_gone(proc, timeout):
    deadline = time.time() + timeout
    while proc.poll() is None and time.time() < deadline:
        time.sleep(0.01)
    return proc.poll()


def test_sigterm_under_load_answers_what_began_and_delivers_its_logs():
    with h.service_stack({TOKEN: (TENANT, UUID)}, "drain") as s:
        records = []
        workers = load(s.port, records, 32)
        time.sleep(1.5)
        signalled = time.time()
        s.svc.send_signal(signal.SIGTERM)
        status = wait_gone(s.svc, DRAIN + 2)
        ended = time.time() - signalled
        workers.stop()
        assert status == -signal.SIGTERM, (status, s.svc.stdout_text()[-2000:])
        assert ended < DRAIN + 2
        time.sleep(0.5)  # the last logs cross the NATS server
        check_nothing_lost(records, s.db, s.account)
        out = s.svc.stdout_text()
        assert "shutdown: SIGTERM received, draining:" in out
        assert "requests answered" in out and "ending on SIGTERM" in out
        assert "could not be delivered" not in out and "did not confirm" not in out


def children(pid):
    try:
        text = Path(f"/proc/{pid}/task/{pid}/children").read_text()
    except OSError:
        return []
    return [int(p) for p in text.split()]


@pytest.mark.skipif(shutil.which("unshare") is None, reason="needs unshare")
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
            if not h.wait_port(port, 20, outer):
                pytest.skip("no PID namespace here: " + outer.stderr_text()[-300:])
            inner = children(outer.pid)
            assert len(inner) == 1
            ns_pids = [line.split()[1:] for line in
                       Path(f"/proc/{inner[0]}/status").read_text().splitlines()
                       if line.startswith("NSpid:")]
            assert ns_pids[0][-1] == "1"
            records = []
            workers = load(port, records, 8)
            time.sleep(1.0)
            signalled = time.time()
            os.kill(inner[0], signal.SIGTERM)
            status = wait_gone(outer, DRAIN + 2)
            ended = time.time() - signalled
            workers.stop()
            # The first process of a namespace is not ended by a default action: it exits with
            # 128 + the signal's number, which unshare passes on.
            assert status == 128 + signal.SIGTERM, (status, outer.stdout_text()[-2000:])
            assert ended < DRAIN + 2
            time.sleep(0.5)
            check_nothing_lost(records, s.db, s.account)
            assert "ending on SIGTERM" in outer.stdout_text()
        finally:
            outer.stop(signal.SIGKILL)


def test_logs_queued_with_nats_gone_get_the_drain_time_then_are_reported_lost():
    drain = 3
    with h.service_stack({TOKEN: (TENANT, UUID)}, "drainnats",
                         extra_conf=f"draintimeout = {drain}\n") as s:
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
            deadline = time.time() + 10
            while time.time() < deadline:
                rows = s.db.sql("SELECT COUNT(*) FROM information_schema.processlist "
                                "WHERE info LIKE 'INSERT INTO `device`%'", database="")
                if int(rows[0][0]) >= held:
                    break
                time.sleep(0.02)
            # Verified; now NATS goes, and the logs of these adds have nowhere to go.
            s.nats.stop(signal.SIGKILL)
            time.sleep(0.5)
            signalled = time.time()
            s.svc.send_signal(signal.SIGTERM)
            assert s.svc.wait_output("draining:", 5)
            lock.run("UNLOCK TABLES;")
            adds.stop()
        finally:
            lock.close()
        status = wait_gone(s.svc, drain + 4)
        ended = time.time() - signalled
        assert status == -signal.SIGTERM
        # Answered during the drain, each with its connection closed after it.
        assert [answers[i] for i in range(held)] == [(OK, "close")] * held
        assert drain - 0.5 < ended < drain + 2.5
        out = s.svc.stdout_text()
        assert f"shutdown: {held} user-action logs could not be delivered: nats: " in out, out[-2000:]
        assert "ending on SIGTERM" in out


def test_a_second_signal_ends_the_drain_at_once():
    with h.service_stack({TOKEN: (TENANT, UUID)}, "drain2") as s:
        lock = h.SqlSession(s.db)
        try:
            lock.run("LOCK TABLES device WRITE;")
            adds = h.Workers(2, lambda i, stop: h.Client(s.port, TOKEN).request(
                "POST", "/Device/Add", [("T_sn", f"stuck-{i}")]))
            time.sleep(0.5)
            s.svc.send_signal(signal.SIGINT)
            assert s.svc.wait_output("draining: 2 requests in progress", 5)
            s.svc.send_signal(signal.SIGINT)
            assert wait_gone(s.svc, 2) == -signal.SIGINT
            assert "drained in" not in s.svc.stdout_text()
            lock.run("UNLOCK TABLES;")
            adds.stop()
        finally:
            lock.close()


def test_nats_gone_with_nothing_queued_does_not_hold_the_end():
    with h.service_stack({TOKEN: (TENANT, UUID)}, "drainidle") as s:
        assert h.Client(s.port, TOKEN).request("GET", "/Device/List")[0] == 200
        s.nats.stop(signal.SIGKILL)
        time.sleep(0.5)
        signalled = time.time()
        s.svc.send_signal(signal.SIGTERM)
        assert wait_gone(s.svc, DRAIN) == -signal.SIGTERM
        assert time.time() - signalled < 1.5
        out = s.svc.stdout_text()
        assert "0 user-action logs delivered" in out and "shutdown: " in out
        assert "could not be delivered" not in out and "did not confirm" not in out
