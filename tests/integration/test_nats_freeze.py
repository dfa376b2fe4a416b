"""A NATS server that stops answering without closing its connections (SIGSTOP). Readiness turns
503 "account service not answering" while the token checks go unanswered and the server does not
answer a ping either, and 200 again once it does, with no login needed; with short client pings
(NatsServer_PingInterval, NatsServer_MaxPingsOut) a copy connected to a frozen member of a
cluster moves to another member. The user-action logs of changes made around the freeze arrive
once each, except those the frozen member took before the client gave it up, which arrive at most
once. How long each step took is printed (pytest -s), never judged."""

import collections
import signal
import time

import harness as h

TOKEN, TENANT, UUID = "tok-freeze", 61, "uuid-freeze"
TOKENS = {TOKEN: (TENANT, UUID), **h.MARKER}
OK = (200, "ok!")
REFUSED = (201, "请重新登陆!")
NOT_ANSWERING = "account service not answering"
# How long the single server stays stopped: long enough for several rounds of token checks
# (3 s each) and of the readiness pings, as in the scene operators reported.
FREEZE_S = 20.0
# Settings with which a copy notices a frozen member of a cluster: the advice of docs/scaling.md.
SHORT_PINGS = "NatsServer_PingInterval = 5\nNatsServer_MaxPingsOut = 2\n"


def answer(client, method, path, fields=None):
    """The (Code, Msg) of one request's envelope, or its status and body when it is none."""
    status, _, body = client.request(method, path, fields)
    env = h.envelope(body) if status == 200 else None
    return env[:2] if env else (status, body[:200])


def gauge(admin, name):
    status, _, body = h.http(admin, "GET", "/metrics")
    assert status == 200
    return next(float(line.split()[1]) for line in body.decode().splitlines()
                if line.startswith(name + " "))


class Readiness:
    """Asks /readyz about twenty times a second, as a balancer's health check would, and notes
    each change of its answer with the time it was seen."""

    def __init__(self, admin):
        self.changes = []  # (time, status, body)

        def poll(_, stop):
            last = None
            while not stop.is_set():
                status, _, body = h.http(admin, "GET", "/readyz")
                if (status, body) != last:
                    self.changes.append((time.time(), status, body.decode()))
                    last = (status, body)
                time.sleep(0.05)

        self.workers = h.Workers(1, poll)

    def first(self, since, status, body):
        """When /readyz was first seen answering status and body from since on; None if not."""
        return next((t for t, s, b in list(self.changes) if t >= since and (s, b) == (status, body)),
                    None)

    def answering_from(self, since, status, body):
        """The first time from since on that /readyz answered status and body: since itself when
        it was answering that already then (a change seen before since that still holds)."""
        changes = list(self.changes)
        before = [(s, b) for t, s, b in changes if t < since]
        if before and before[-1] == (status, body):
            return since
        return self.first(since, status, body)

    def stop(self):
        self.workers.stop()


class Logins:
    """Workers that list devices (each list a token check) until stopped; every answer is kept
    with the times its request began and ended."""

    def __init__(self, port, count=4):
        self.records = []

        def work(_, stop):
            c = h.Client(port, TOKEN)
            while not stop.is_set():
                t0 = time.time()
                got = answer(c, "GET", "/Device/List")
                self.records.append((t0, time.time(), got))

        self.workers = h.Workers(count, work)

    def within(self, start, end):
        """The answers of requests begun at start or later and answered by end."""
        return [r for r in list(self.records) if r[0] >= start and r[1] <= end]

    def first_ok(self, since):
        return min((r[1] for r in list(self.records) if r[0] >= since and r[2] == OK),
                   default=None)

    def stop(self):
        self.workers.stop()
        assert {r[2] for r in self.records} <= {OK, REFUSED}, collections.Counter(
            r[2] for r in self.records)


def add(port, text):
    got = answer(h.Client(port, TOKEN), "POST", "/Device/Add", [("T_sn", text)])
    assert got == OK, got
    return text


def adds_held_across(db, port, count, freeze):
    """count adds that pass their token check, wait at a table lock while freeze() stops the
    server, and are then stored and answered: their user-action logs are published while the
    server takes nothing. Gives their texts."""
    lock = h.SqlSession(db)
    answers = {}
    try:
        lock.run("LOCK TABLES device WRITE;")

        def held(i, _):
            answers[i] = answer(h.Client(port, TOKEN), "POST", "/Device/Add", [("T_sn", f"held-{i}")])

        adds = h.Workers(count, held)
        h.wait_inserts_waiting(db, count)
        freeze()
        lock.run("UNLOCK TABLES;")
        adds.stop()
    finally:
        lock.close()
    assert [answers[i] for i in range(count)] == [OK] * count
    return [f"held-{i}" for i in range(count)]


def arrive_once(account, port, texts, maybe=()):
    """Waits for the logs of the adds with texts, then checks by the marker that each came once,
    that of maybe (logs that may have been lost) none came twice, and that no other came. Gives
    the texts of maybe that came."""
    def arrived():
        got = {l.get("T_txt") for l in h.user_logs(account)}
        return all(t in got for t in texts)

    h.wait_until(arrived, lambda: f"the logs of {sorted(texts)}; came: "
                                  f"{sorted(str(l.get('T_txt')) for l in h.user_logs(account))}")
    logs = h.logs_before_marker(account, port)
    got = collections.Counter(l["T_txt"] for l in logs)
    assert all(n == 1 for n in got.values()), got
    assert set(texts) <= set(got) <= set(texts) | set(maybe), got
    assert {(l["T_uuid"], l["T_title"]) for l in logs} == {(UUID, "设备添加")}
    return sorted(set(got) & set(maybe))


def figure(name, value):
    print(f"figure: {name}: {value}")


def test_frozen_server_turns_readiness_to_503_and_back_without_a_login():
    admin = h.free_port()
    with h.service_stack(TOKENS, "freeze", extra_conf=f"adminport = {admin}\n") as s:
        texts = [add(s.port, "before")]
        ready = Readiness(admin)
        logins = None
        try:
            h.wait_until(lambda: ready.first(0, 200, "ready"), "/readyz answering ready")
            assert gauge(admin, "device_registry_account_service_answering") == 1
            frozen = []
            texts += adds_held_across(s.db, s.port, 4,
                                      lambda: (frozen.append(time.time()),
                                               s.nats.send_signal(signal.SIGSTOP)))
            logins = Logins(s.port)
            unready = h.wait_until(lambda: ready.first(frozen[0], 503, NOT_ANSWERING),
                                   lambda: f"/readyz 503 {NOT_ANSWERING}: {ready.changes}")
            # The connection still looks up; the token checks tell otherwise.
            assert gauge(admin, "device_registry_account_service_answering") == 0
            connected = gauge(admin, "device_registry_nats_connected")
            h.wait_until(lambda: time.time() >= frozen[0] + FREEZE_S, "the freeze's end",
                         timeout=FREEZE_S + 60, interval=0.2)
            # Logins stop before the server goes on, so that only a ping can tell readiness.
            logins.stop()
        finally:
            resumed = time.time()
            s.nats.send_signal(signal.SIGCONT)
        try:
            back = h.wait_until(lambda: ready.first(resumed, 200, "ready"),
                                lambda: f"/readyz ready again: {ready.changes}")
        finally:
            ready.stop()
        during = logins.within(frozen[0], resumed)
        assert during and all(r[2] == REFUSED for r in during), during
        assert logins.first_ok(frozen[0]) is None or logins.first_ok(frozen[0]) > resumed

        texts.append(add(s.port, "after"))
        assert gauge(admin, "device_registry_account_service_answering") == 1
        # The connection stayed, so the server read what was sent during the freeze: all of it.
        arrive_once(s.account, s.port, texts)

        figure("logins refused/total during the freeze",
               f"{sum(r[2] == REFUSED for r in during)}/{len(during)}")
        figure("device_registry_nats_connected during the freeze", connected)
        figure("freeze to /readyz 503", f"{unready - frozen[0]:.2f} s")
        figure("resume to /readyz 200", f"{back - resumed:.2f} s")


def test_copy_on_a_frozen_cluster_member_moves_to_another_with_short_pings():
    tmp = h.TempDir("dr-it-freeze-")
    started = []
    try:
        nodes = h.start_nats_cluster(tmp.path)
        started += nodes
        db = h.shared_database().fresh("freezec")
        port, admin = h.free_port(), h.free_port()
        urls = ",".join(f"127.0.0.1:{n.port}" for n in nodes)
        svc = h.start_service(tmp.path / "svc", h.conf_text(
            port, urls, db, f"adminport = {admin}\n" + SHORT_PINGS), port=port)
        started.append(svc)
        node = h.wait_connected_node(svc.pid, nodes)
        # The account service on another member, so that it stays reachable.
        account = h.start_account_service(tmp.path, [n for n in nodes if n is not node][0].url,
                                          TOKENS)
        started.append(account)
        c = h.Client(port, TOKEN)
        # Its subscription reaches the service's member over a route, on the cluster's own time.
        h.wait_until(lambda: answer(c, "GET", "/Device/List") == OK,
                     "a login through the cluster")
        texts = [add(port, "before")]
        ready = Readiness(admin)
        frozen = []
        try:
            texts += adds_held_across(db, port, 4, lambda: (frozen.append(time.time()),
                                                            node.send_signal(signal.SIGSTOP)))
            logins = Logins(port)
            try:
                h.wait_nats_reconnected(svc.pid, nodes, exclude=(node,), timeout=300)
                moved = time.time()
                first_ok = h.wait_until(lambda: logins.first_ok(frozen[0]),
                                        "a login after the move")
                # Readiness may come back before the move is seen here (it is polled): what
                # counts is that it answers ready once the copy is on another member.
                back = h.wait_until(lambda: ready.answering_from(moved, 200, "ready"),
                                    lambda: f"/readyz ready after the move: {ready.changes}")
            finally:
                logins.stop()
            texts.append(add(port, "after"))
        finally:
            node.send_signal(signal.SIGCONT)
            ready.stop()
        unready = ready.first(frozen[0], 503, NOT_ANSWERING)
        refused = [r for r in logins.records if r[2] == REFUSED]
        # Only checks that were under way while the service stayed on the frozen member.
        assert all(r[0] < moved for r in refused), refused[:3]
        # The held logs went to the frozen member's socket before the client gave it up; the
        # member, going on, may close that connection before it reads them (it does at times:
        # its write to the closed connection comes first). Once it has closed it, a marker
        # published through it comes after whatever of them it passed on.
        h.wait_until(lambda: h.monitor(node, "connz")["num_connections"] == 0,
                     "the resumed member done with the service's old connection")
        h.logs_before_nats_marker(account, node.port)
        held = [t for t in texts if t.startswith("held-")]
        came = arrive_once(account, port, [t for t in texts if t not in held], maybe=held)

        figure("freeze to the copy connected to another member", f"{moved - frozen[0]:.2f} s")
        figure("freeze to the first login accepted again", f"{first_ok - frozen[0]:.2f} s")
        figure("freeze to /readyz 503",
               "not seen" if unready is None else f"{unready - frozen[0]:.2f} s")
        again = ready.first(unready, 200, "ready") if unready is not None else back
        figure("freeze to /readyz 200 again", f"{(again or back) - frozen[0]:.2f} s")
        figure("logins refused/total", f"{len(refused)}/{len(logins.records)}")
        figure("logs published to the frozen member that arrived", f"{len(came)}/{len(held)}")
    finally:
        for proc in reversed(started):
            proc.send_signal(signal.SIGCONT)
            proc.stop(signal.SIGKILL)
        tmp.cleanup()
