"""A minute of mixed traffic on 128 keep-alive connections, each its own tenant with a model of
what its records must be: every answer is exactly the expected one, every change is logged
once, and the service's memory stays flat. Skipped on the sanitizer build, where it would only
measure the sanitizer."""

import random
import statistics
import threading
import time

import pytest

import harness as h

pytestmark = pytest.mark.skipif(h.sanitizer_build(), reason="timing-heavy; Release build only")

CONNECTIONS = 128
SECONDS = 60
WARM_UP = 20
TOKENS = {f"tok-soak-{i}": (9000 + i, f"uuid-soak-{i}") for i in range(CONNECTIONS)}
OK = (200, "ok!")
DEVICE_KEYS = ("T_sn", "T_devName", "T_tab")
GROUP_KEYS = ("T_name", "T_text")
# Growth allowed between the first and the last stretch of the run (allocator arenas and
# caches settle in the warm-up; a leak of a few bytes per request shows as many megabytes).
RSS_SLACK = 4 << 20
# Taking part all along: no connection goes without an answer while the others together get
# this many times as many answers as there are connections (a machine's speed does not matter,
# only a connection left behind the others).
STARVED = 50


@pytest.fixture(scope="module")
def env():
    h.raise_fd_limit(1024 + 4 * CONNECTIONS)
    with h.service_stack({**TOKENS, **h.MARKER}, "soak", "dr-it-soak-") as e:
        yield e


class Tenant:
    """One connection's tenant and what its tables must hold."""

    def __init__(self, index, port, answers):
        self.index = index
        self.answers = answers  # the index of every connection's answers, in the order they came
        self.token = f"tok-soak-{index}"
        self.pid, self.uuid = TOKENS[self.token]
        self.client = h.Client(port, self.token)
        self.rng = random.Random(index)
        self.devices, self.groups = {}, {}  # Id -> fields as the list shows them
        self.n = 0
        self.changes = []  # (T_title, T_txt) of every change answered 200
        self.unexpected = []

    def answered(self):
        self.answers.append(self.index)

    def call(self, method, path, fields, expect):
        """Sends one request; gives the envelope when the answer is expect, else notes it and
        gives None."""
        status, _, body = self.client.request(method, path, fields)
        self.answered()
        env = h.envelope(body) if status == 200 else None
        if env is None or env[:2] != expect:
            self.unexpected.append((method, path, fields, status, body[:300]))
            return None
        return env

    def fresh(self, prefix):
        self.n += 1
        return f"{prefix}{self.pid}-{self.n}"

    def check_list(self, path, keys, order):
        """The tenant's records as a list route gives them (in the route's order), or None."""
        env = self.call("GET", path, None, OK)
        if env is None:
            return None
        data = env[2]
        got = {r["Id"]: {k: r[k] for k in keys} for r in data}
        in_order = [r[order] for r in data] == sorted(r[order] for r in data)
        if any(r["T_pid"] != self.pid for r in data) or len(got) != len(data) or not in_order:
            self.unexpected.append(("GET", path, None, 200, repr(data)[:300]))
            return None
        return got

    def step(self):
        dice = self.rng.random()
        if dice < 0.30:
            self.device_step()
        elif dice < 0.55:
            self.group_step()
        elif dice < 0.90:
            self.list_step()
        elif dice < 0.95:
            self.refused_step()
        else:
            status, _, _ = self.client.request("GET", "/Device/Nowhere")
            self.answered()
            if status != 404:
                self.unexpected.append(("GET", "/Device/Nowhere", None, status, b""))

    def refused_step(self):
        # A token the account service refuses, on the same connection.
        status, _, body = self.client.request("GET", "/ControlGroup/List",
                                              headers={"Cookie": "User_tokey=nobody"})
        self.answered()
        env = h.envelope(body) if status == 200 else None
        if env is None or env[:2] != (201, "请重新登陆!"):
            self.unexpected.append(("GET", "/ControlGroup/List", "nobody", status, body[:300]))

    def list_step(self):
        got = self.check_list("/Device/List", DEVICE_KEYS, "T_tab")
        if got is not None and got != self.devices:
            self.unexpected.append(("GET", "/Device/List", None, 200, repr((got, self.devices))))
        got = self.check_list("/ControlGroup/List", GROUP_KEYS, "Id")
        if got is not None and got != self.groups:
            self.unexpected.append(("GET", "/ControlGroup/List", None, 200,
                                    repr((got, self.groups))))

    def device_step(self):
        if len(self.devices) < 3 or self.rng.random() < 0.3:
            rec = {"T_sn": self.fresh("sn"), "T_devName": "dev",
                   "T_tab": str(self.rng.randrange(9))}
            if self.call("POST", "/Device/Add", list(rec.items()), OK) is None:
                return
            self.changes.append(("设备添加", rec["T_sn"]))
            got = self.check_list("/Device/List", DEVICE_KEYS, "T_tab")
            if got is None:
                return
            new = [i for i in got if i not in self.devices]
            if len(new) != 1 or got[new[0]] != rec:
                self.unexpected.append(("GET", "/Device/List", None, 200, repr((got, rec))))
                return
            self.devices[new[0]] = rec
        elif self.rng.random() < 0.5:
            dev_id = self.rng.choice(sorted(self.devices))
            rec = dict(self.devices[dev_id], T_devName=self.fresh("name"), T_tab="t")
            if self.call("PUT", "/Device/Pu", [("Id", str(dev_id)), ("T_devName", rec["T_devName"]),
                                               ("T_tab", "t")], OK) is not None:
                self.devices[dev_id] = rec
                self.changes.append(("设备修改", ""))
        else:
            dev_id = self.rng.choice(sorted(self.devices))
            sn = self.devices[dev_id]["T_sn"]
            if self.call("POST", "/Device/Delete", [("Id", str(dev_id)), ("T_sn", sn)], OK) \
                    is not None:
                del self.devices[dev_id]
                self.changes.append(("设备删除", sn))

    def group_step(self):
        if len(self.groups) < 3 or self.rng.random() < 0.3:
            rec = {"T_name": self.fresh("g"), "T_text": "text <&> 中文"}
            body, ctype = h.multipart(list(rec.items()))
            if self.call_raw("POST", "/ControlGroup/Add", body, ctype) is None:
                return
            self.changes.append(("控制组添加", rec["T_name"]))
            got = self.check_list("/ControlGroup/List", GROUP_KEYS, "Id")
            if got is None:
                return
            new = [i for i in got if i not in self.groups]
            if len(new) != 1 or got[new[0]] != rec:
                self.unexpected.append(("GET", "/ControlGroup/List", None, 200, repr((got, rec))))
                return
            self.groups[new[0]] = rec
        elif self.rng.random() < 0.5:
            gid = self.rng.choice(sorted(self.groups))
            rec = {"T_name": self.fresh("h"), "T_text": ""}
            if self.call("PATCH", "/ControlGroup/Pu", [("Id", str(gid)), ("T_name", rec["T_name"])],
                         OK) is not None:
                self.groups[gid] = rec
                self.changes.append(("控制组修改", rec["T_name"]))
        else:
            gid = self.rng.choice(sorted(self.groups))
            path = f"/ControlGroup/Delete?Id={gid}&T_name=bye"
            if self.call("DELETE", path, None, OK) is not None:
                del self.groups[gid]
                self.changes.append(("控制组删除", "bye"))

    def call_raw(self, method, path, body, ctype):
        status, _, raw = self.client.request(method, path, headers={"Content-Type": ctype},
                                             body=body)
        self.answered()
        env = h.envelope(raw) if status == 200 else None
        if env is None or env[:2] != OK:
            self.unexpected.append((method, path, "multipart", status, raw[:300]))
            return None
        return env


def test_a_minute_of_mixed_routes_on_128_connections(env):
    e = env
    answers = []
    tenants = [Tenant(i, e.port, answers) for i in range(CONNECTIONS)]
    samples = []
    done = threading.Event()

    def sample():
        start = time.time()
        while not done.wait(1.0):
            samples.append((time.time() - start, h.rss_bytes(e.svc.pid)))

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()

    go = threading.Event()  # all at once, once every thread runs

    def work(i, stop):
        t = tenants[i]
        go.wait()
        while not stop.is_set():
            t.step()

    workers = h.Workers(CONNECTIONS, work)
    go.set()
    time.sleep(SECONDS)
    workers.stop()
    done.set()
    sampler.join()

    assert e.svc.poll() is None
    unexpected = [u for t in tenants for u in t.unexpected]
    assert unexpected == [], unexpected[:5]
    # Every connection took part all along, from its first answer (the threads of this test get
    # going one after another) to the end: the most answers to the others between two of a
    # connection's own, or after its last.
    assert set(answers) == set(range(CONNECTIONS))
    last = [None] * CONNECTIONS
    gaps = [0] * CONNECTIONS
    for k, i in enumerate(answers + list(range(CONNECTIONS))):
        if last[i] is not None:
            gaps[i] = max(gaps[i], k - last[i] - 1)
        last[i] = k
    print("answers:", len(answers), "longest wait, in answers to the others:", max(gaps))
    assert max(gaps) < STARVED * CONNECTIONS, sorted(gaps)[-5:]

    # The tables hold exactly what every tenant's model says (the marker's own tenant aside).
    rows = e.db.sql(f"SELECT t_pid, ID, t_sn, t_dev_name, t_tab FROM device "
                    f"WHERE t_pid <> {h.MARKER_TENANT}")
    assert sorted(tuple(r) for r in rows) == sorted(
        (str(t.pid), str(i), d["T_sn"], d["T_devName"], d["T_tab"])
        for t in tenants for i, d in t.devices.items())
    rows = e.db.sql("SELECT t_pid, ID, t_name, t_text FROM device_sensor")
    assert sorted(tuple(r) for r in rows) == sorted(
        (str(t.pid), str(i), g["T_name"], g["T_text"])
        for t in tenants for i, g in t.groups.items())

    changes = sorted((title, txt) for t in tenants for title, txt in t.changes)
    logs = h.logs_before_marker(e.account, e.port)
    assert sorted((l["T_title"], l["T_txt"]) for l in logs) == changes

    late = [rss for t, rss in samples if t >= WARM_UP]
    first = statistics.median(late[:10])
    last = statistics.median(late[-10:])
    assert last - first < RSS_SLACK, [(round(t), rss >> 20) for t, rss in samples]
