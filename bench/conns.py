"""Many connections at once against the service, for the checks wrk cannot make.

  conns.py idle  --port P --count N --token T
      Opens N keep-alive connections, makes one list request on each, then holds them all idle.
      Prints "held N" once they are; on a line "close" on standard input prints
      "dropped D" (how many the service closed meanwhile) and closes them.
  conns.py burst --port P --count N --token T --limit SECONDS --watch PID
      Opens N connections, then sends one list request on every one at once and waits for the
      answers. Prints one key=value line: how many were answered, how many with Code 201, how
      many within the limit, latency percentiles, and the thread count of process PID before,
      at most while the requests were open, and after.
"""

import argparse
import resource
import selectors
import socket
import sys
import time


def raise_fd_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(needed, soft)), hard))
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed:
        sys.exit(f"conns.py: the file-descriptor limit {soft} is below the {needed} needed")


def request_bytes(token):
    return (f"GET /Device/List HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: User_tokey={token}\r\n\r\n"
            .encode())


class Answer:
    """Collects one HTTP answer with a Content-Length body."""

    def __init__(self):
        self.data = b""
        self.body = None

    def feed(self, chunk):
        self.data += chunk
        end = self.data.find(b"\r\n\r\n")
        if end < 0:
            return False
        length = 0
        for line in self.data[:end].split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        if len(self.data) - end - 4 < length:
            return False
        self.body = self.data[end + 4:end + 4 + length]
        return True


def open_connections(port, count, batch=200):
    conns = []
    while len(conns) < count:
        for _ in range(min(batch, count - len(conns))):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            conns.append(s)
    return conns


def exchange(conns, payload, timeout, on_tick=lambda: None):
    """Sends payload on every connection, then reads one answer from each; on_tick runs at least
    every 50 ms meanwhile.

    Gives per connection (seconds from its send to its whole answer, body), or None when the
    connection closed or the time ran out first."""
    sel = selectors.DefaultSelector()
    sent = {}
    answers = {}
    for s in conns:
        s.setblocking(False)
    for s in conns:
        sent[s] = time.monotonic()
        s.sendall(payload)
        answers[s] = Answer()
        sel.register(s, selectors.EVENT_READ)
    results = {}
    deadline = time.monotonic() + timeout
    while len(results) < len(conns) and time.monotonic() < deadline:
        for key, _ in sel.select(0.05):
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            if not chunk:
                sel.unregister(s)
                results[s] = None
                continue
            if answers[s].feed(chunk):
                results[s] = (time.monotonic() - sent[s], answers[s].body)
                sel.unregister(s)
        on_tick()
    sel.close()
    for s in conns:
        s.setblocking(True)
    return [results.get(s) for s in conns]


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def percentile(values, p):
    if not values:
        return 0.0
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * (len(values) - 1) + 0.5))]


def idle(args):
    raise_fd_limit(args.count + 100)
    conns = []
    failed = 0
    payload = request_bytes(args.token)
    # In batches: each batch makes its request, then stays open.
    while len(conns) < args.count:
        batch = open_connections(args.port, min(500, args.count - len(conns)))
        results = exchange(batch, payload, 30)
        failed += sum(1 for r in results if r is None or b'"Code": 200' not in r[1])
        conns += batch
    print(f"held {len(conns)} failed {failed}", flush=True)
    sys.stdin.readline()
    # An idle connection the service closed reads as end of file at once.
    dropped = 0
    sel = selectors.DefaultSelector()
    for s in conns:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    for key, _ in sel.select(0.5):
        try:
            if key.fileobj.recv(1) == b"":
                dropped += 1
        except OSError:
            dropped += 1
    print(f"dropped {dropped}", flush=True)
    for s in conns:
        s.close()


def burst(args):
    raise_fd_limit(args.count + 100)
    conns = open_connections(args.port, args.count)
    before = threads_of(args.watch)
    most = [before]

    def sample():
        most[0] = max(most[0], threads_of(args.watch))

    results = exchange(conns, request_bytes(args.token), args.limit + 10, sample)
    after = threads_of(args.watch)
    answered = [r for r in results if r is not None]
    code201 = [r for r in answered if b'"Code": 201' in r[1]]
    latencies = [r[0] for r in answered]
    within = sum(1 for r in code201 if r[0] <= args.limit)
    print(f"count={args.count} answered={len(answered)} code201={len(code201)} "
          f"within_limit={within} p50_ms={percentile(latencies, 50) * 1000:.0f} "
          f"p99_ms={percentile(latencies, 99) * 1000:.0f} "
          f"max_ms={max(latencies, default=0) * 1000:.0f} threads_before={before} "
          f"threads_max={most[0]} threads_after={after}", flush=True)
    for s in conns:
        s.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["idle", "burst"])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--token", required=True)
    parser.add_argument("--limit", type=float, default=3.5)
    parser.add_argument("--watch", type=int, default=0)
    args = parser.parse_args()
    idle(args) if args.what == "idle" else burst(args)


if __name__ == "__main__":
    main()
