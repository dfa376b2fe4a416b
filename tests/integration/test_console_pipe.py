"""The service's standard output a pipe whose reader stops reading: requests are still answered,
and once the pipe is read again every console line comes out whole, long statement echoes too."""

import concurrent.futures
import json
import os
import re
import subprocess
import threading
import time

import pytest

import harness as h

TOKEN = "tok-console-pipe"
ENTRY = re.compile(rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \x1b\[[0-9;]+m\[[MCEWID]\]\x1b\[0m ")
ORM = re.compile(rb"\[ORM\]\d{4}/\d\d/\d\d \d\d:\d\d:\d\d  -\[Queries/default\] - \[")
VERIFIED = b"Varn_User_verification : "
# The error line of an add whose name the column cannot hold.
TOO_LONG = b"Error 1406: Data too long for column 't_dev_name' at row 1"
LONG = 200 * 1024


class PipedService:
    """The service with its standard output a pipe that is read only while reading is on."""

    def __init__(self, workdir, conf, port):
        (workdir / "conf").mkdir(parents=True, exist_ok=True)
        (workdir / "conf" / "app.conf").write_text(conf)
        self.err = open(workdir / "service.stderr", "wb")
        self.p = subprocess.Popen([str(h.SERVICE)], cwd=str(workdir),
                                  env=dict(os.environ, TZ=os.environ.get("TZ", "UTC")),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=self.err)
        self.port = port
        self.data = bytearray()
        self.lock = threading.Lock()
        self.reading = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        fd = self.p.stdout.fileno()
        while True:
            self.reading.wait()
            chunk = os.read(fd, 4096)  # in pieces, so a long line arrives in many reads
            if not chunk:
                return
            with self.lock:
                self.data += chunk

    def output(self):
        with self.lock:
            return bytes(self.data)

    def wait_output(self, done, timeout=60.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if done(self.output()):
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        self.reading.set()
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.reader.join(10)
        self.err.close()


@pytest.fixture
def piped():
    tmp = h.TempDir("dr-it-console-pipe-")
    started = []
    try:
        nats = h.start_nats(tmp.path)
        started.append(nats)
        started.append(h.start_account_service(tmp.path, nats.url, {TOKEN: (61, "uuid-pipe")}))
        db = h.shared_database().fresh("consolepipe")
        port = h.free_port()
        svc = PipedService(tmp.path / "svc", h.conf_text(port, f"127.0.0.1:{nats.port}", db), port)
        try:
            svc.reading.set()
            assert h.wait_port(port, 20, svc.p), svc.output()
            assert svc.wait_output(lambda out: b"http server Running on" in out), svc.output()
            yield svc
        finally:
            svc.stop()
    finally:
        for proc in reversed(started):
            proc.stop()
        tmp.cleanup()


def answer(method, path, fields=None, port=None):
    client = h.Client(port, TOKEN, timeout=30)
    try:
        status, _, body = client.request(method, path, fields)
    finally:
        client.close()
    return status, json.loads(body) if status == 200 else body


def test_stalled_reader_under_load_then_whole_lines(piped):
    start = len(piped.output())
    piped.reading.clear()  # the read under way takes one piece more at most
    names = [f"N{i:02d}-" + chr(ord("a") + i % 26) * LONG for i in range(20)]
    pool = concurrent.futures.ThreadPoolExecutor(32)
    try:
        # The adds first: the first echo alone fills the pipe, and the lists run beside the rest.
        jobs = [pool.submit(answer, "POST", "/Device/Add",
                            [("T_sn", f"SN{i}"), ("T_devName", name), ("T_tab", "1")], piped.port)
                for i, name in enumerate(names)]
        jobs += [pool.submit(answer, "GET", "/Device/List", None, piped.port) for _ in range(300)]
        results = []
        for job in jobs:
            results.append(job.result(timeout=120))
            assert results[-1][0] == 200, results[-1]  # a service stuck on its output: no wait
    finally:
        pool.shutdown(wait=False, cancel_futures=True)
    # Answered while nobody read the output, though far more than a pipe holds was written by
    # then. The column is too narrow for the long name: the database refuses it, after its echo.
    for status, envelope in results[:20]:
        assert status == 200 and envelope["Msg"] in ("ok!", "Database E!"), (status, envelope)
    for status, envelope in results[20:]:
        assert status == 200 and envelope["Code"] == 200, (status, envelope)

    piped.reading.set()
    # Every request's last line, its request entry, has come.
    assert piped.wait_output(lambda out: out.count(b" r:/Device/") >= 320 and out.endswith(b"\n"))
    lines = piped.output()[start:].split(b"\n")[:-1]
    echoes = 0
    for line in lines:
        assert (ENTRY.match(line) or ORM.match(line) or line.startswith(VERIFIED)
                or line == TOO_LONG), line[:200]
        if ORM.match(line) and b"INSERT INTO" in line:
            echoes += 1
            carried = [n for n in names if n.encode() in line]
            assert len(carried) == 1, line[:200]
            # Nothing of another line inside the echo: it holds its value and the line's end.
            assert len(line) < LONG + 4096, line[:200]
    assert echoes == 20
    refused = sum(1 for _, envelope in results[:20] if envelope["Msg"] == "Database E!")
    assert lines.count(TOO_LONG) == refused
    assert b"lines dropped" not in piped.output()
