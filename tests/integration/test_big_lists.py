"""Lists too long to hold whole: a tenant with control groups of megabytes of markup (each '<'
six bytes of answer) and thousands of devices. Their answers are exact, framed by an exact
Content-Length (HEAD too), the connection serves on after them, the service holds about the
listed data, not the answer, while writing them, and gives that memory back once they end."""

import socket
import threading

import pytest

import harness as h

TOKENS = {"tok-big": (71, "uuid-big"), "tok-small": (72, "uuid-small"),
          "tok-long": (73, "uuid-long")}
GROUPS = 4
TEXT = 8 << 20  # bytes of '<' per group: 48 MiB of answer each
DEVICES = 20000


@pytest.fixture(scope="module")
def env():
    with h.service_stack(TOKENS, "big", "dr-it-big-") as e:
        stamp = "'2024-05-06 07:08:09'"
        e.db.sql(";".join(
            f"INSERT INTO device_sensor (t_pid, t_name, t_text, create_time, update_time) "
            f"VALUES (71, 'g{i}', REPEAT('<', {TEXT}), {stamp}, {stamp})" for i in range(GROUPS)))
        # Devices by doubling: 20000 rows from one.
        e.db.sql(f"INSERT INTO device (t_pid, t_sn, t_dev_name, t_tab, create_time, update_time) "
                 f"VALUES (71, 'SN', '泵<&>', 't', {stamp}, {stamp})")
        while int(e.db.sql("SELECT COUNT(*) FROM device")[0][0]) < DEVICES:
            e.db.sql(f"INSERT INTO device (t_pid, t_sn, t_dev_name, t_tab, create_time, update_time) "
                     f"SELECT t_pid, t_sn, t_dev_name, t_tab, create_time, update_time FROM device "
                     f"LIMIT {DEVICES - int(e.db.sql('SELECT COUNT(*) FROM device')[0][0])}")
        # Tenant 73: as many devices, each text too long to stay inside its string.
        e.db.sql("INSERT INTO device (t_pid, t_sn, t_dev_name, t_tab, create_time, update_time) "
                 "SELECT 73, CONCAT('serial-number-of-the-device-', ID), "
                 "CONCAT('pump of the north machine room ', ID), CONCAT('cabinet-and-shelf-', ID), "
                 "create_time, update_time FROM device WHERE t_pid = 71")
        yield e


def test_long_lists_are_exact_and_framed(env):
    c = h.Client(env.port, "tok-big")
    status, headers, body = c.request("GET", "/ControlGroup/List")
    assert status == 200 and int(headers["content-length"]) == len(body)
    code, msg, data = h.envelope(body)
    assert (code, msg, len(data)) == (200, "ok!", GROUPS)
    assert all(g["T_text"] == "<" * TEXT and g["T_pid"] == 71 for g in data)
    assert body.count(b"\\u003c") == GROUPS * TEXT
    # The layout is the one of every answer: the last record closes the list on its own line.
    assert body.startswith(b'{\n  "Code": 200,\n  "Msg": "ok!",\n  "Data": [\n    {\n      "Id": ')
    assert body.endswith(b'\n    }\n  ]\n}')

    status, headers, devices = c.request("GET", "/Device/List")
    assert status == 200 and int(headers["content-length"]) == len(devices)
    code, _, data = h.envelope(devices)
    assert code == 200 and len(data) == DEVICES
    assert {(d["T_sn"], d["T_devName"], d["T_tab"]) for d in data} == {("SN", "泵<&>", "t")}
    assert len({d["Id"] for d in data}) == DEVICES

    # HEAD: the same length, no body; the connection goes on.
    status, headers, none = c.request("HEAD", "/Device/List")
    assert (status, none) == (200, b"") and int(headers["content-length"]) == len(devices)
    assert h.Client(env.port, "tok-small").request("GET", "/Device/List")[2] == \
        b'{\n  "Code": 200,\n  "Msg": "ok!",\n  "Data": []\n}'
    assert c.request("GET", "/ControlGroup/List")[2] == body
    c.close()


@pytest.mark.skipif(h.sanitizer_build(), reason="the sanitizer's own memory hides the service's")
def test_a_long_list_holds_about_its_data(env):
    """32 MiB of texts make 192 MiB of answer; written whole it held both."""
    before = h.rss_bytes(env.svc.pid)
    c = h.Client(env.port, "tok-big")
    status, _, body = c.request("GET", "/ControlGroup/List")
    assert status == 200 and len(body) > 6 * GROUPS * TEXT
    # The high-water mark holds the most the list took, whenever that was.
    grown = h.status_bytes(env.svc.pid, "VmHWM") - before
    data = GROUPS * TEXT
    assert grown < 2 * data, f"the list of {data >> 20} MiB grew the service by {grown >> 20} MiB"
    c.close()


def list_and_hang_up(port, token, read):
    """Asks for the devices and closes the connection after `read` bytes of the answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        sock.sendall(f"GET /Device/List HTTP/1.1\r\nHost: big\r\nCookie: User_tokey={token}\r\n"
                     f"\r\n".encode())
        got = 0
        while got < read:
            data = sock.recv(read - got)
            if not data:
                break
            got += len(data)


@pytest.mark.skipif(h.sanitizer_build(), reason="the sanitizer's own memory hides the service's")
def test_memory_of_long_lists_is_given_back(env):
    """Lists of 20,000 devices, many at once, each dropped by its client after 8 KB: once they
    have ended, the service's resident memory comes back near where it stood before them. The
    allocator kept both the arrays of records and their texts in the I/O threads' arenas, hundreds
    of MiB, for good."""
    pid = env.svc.pid
    before = h.rss_bytes(pid)
    lists, at_once = 50, 25
    left = iter(range(lists))
    lock = threading.Lock()

    def client():
        while True:
            with lock:
                if next(left, None) is None:
                    return
            list_and_hang_up(env.port, "tok-long", 8 << 10)

    threads = [threading.Thread(target=client) for _ in range(at_once)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    allowed = before + (64 << 20)
    h.wait_until(lambda: h.rss_bytes(pid) <= allowed,
                 lambda: f"{h.rss_bytes(pid) >> 20} MiB resident after the lists, "
                         f"{before >> 20} MiB before", timeout=60, interval=0.2)
    # The service serves on, the same list in full.
    c = h.Client(env.port, "tok-long")
    status, _, body = c.request("GET", "/Device/List")
    assert status == 200 and len(h.envelope(body)[2]) == DEVICES
    c.close()
