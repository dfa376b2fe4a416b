"""Free loopback ports for test servers, outside the ephemeral range (an outgoing connection is
never given one as its own: a client dialling a server that is down from an ephemeral port equal
to its port would connect to itself and hold it) and outside scripts/run-cluster's range. Each
port is handed out once in CLAIM_SECONDS across every test process of the user: the tests run in
parallel, and a port picked here but not yet bound by its server could otherwise be picked again
meanwhile by another test.

    python3 ports.py        prints one (scripts/test-env takes its servers' ports so)
"""

import os
import random
import socket
import tempfile
import time
from pathlib import Path

# scripts/run-cluster's own ports come from here: the tests' ports never do, so that a port it
# has picked is not taken by a test before the part that needs it listens there.
RUN_CLUSTER_PORTS = (20000, 31999)
# One empty file per port handed out; one older than CLAIM_SECONDS is free to hand out again.
CLAIMS = Path(tempfile.gettempdir()) / f"dr-test-ports-{os.getuid()}"
CLAIM_SECONDS = 1800


def ranges():
    try:
        low, high = (int(x) for x in Path("/proc/sys/net/ipv4/ip_local_port_range").read_text()
                     .split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    out = []
    for start, end in ((10000, low - 1), (high + 1, 65535)):
        low_cut, high_cut = RUN_CLUSTER_PORTS
        pieces = ((start, min(end, low_cut - 1)), (max(start, high_cut + 1), end))
        out += [r for r in pieces if r[1] - r[0] > 1000]
    return out


def claim(port):
    """Whether port is this caller's: not handed out in the last CLAIM_SECONDS. Without a
    directory for the claims every port counts as unclaimed."""
    path = CLAIMS / str(port)
    try:
        CLAIMS.mkdir(mode=0o700, exist_ok=True)
        if path.exists() and time.time() - path.stat().st_mtime > CLAIM_SECONDS:
            path.unlink(missing_ok=True)
        os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
        return True
    except FileExistsError:
        return False
    except OSError:
        return True


def free_port():
    """A port nothing listens on now and no other test was handed lately."""
    choices = ranges()
    for _ in range(500):
        start, end = random.choice(choices)
        port = random.randint(start, end)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        if claim(port):
            return port
    raise RuntimeError("no free port outside the ephemeral range")


if __name__ == "__main__":
    print(free_port())
