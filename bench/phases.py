"""Where the time of a list goes at 256 connections, step by step.

Run by bench/phases, with DR_BUILD_DIR a build whose service stamps every request's steps
(-DDR_PHASES=ON: framework/phases.hpp). Starts MariaDB, nats-server, the responder and the
service as bench/run does (bench.py, same pinning and settings), seeds the listed tenant, then for
each running limit of BENCH_RUNNING_LIST (default "0,64"; 0: none) starts the service afresh,
warms it up, lists at BENCH_CONNECTIONS (default 256) connections for BENCH_SECONDS, and stops it,
which makes it write its stamps. Of the lists answered during the measured seconds it prints the
mean time of each step for the fastest half, the slowest one per cent and the slowest one per
thousand (slowest by their whole time, from first byte to the answer written).
"""

import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench as B  # noqa: E402

LIMITS = [int(x) for x in os.environ.get("BENCH_RUNNING_LIST", "0,64").split(",")]
CONNECTIONS = int(os.environ.get("BENCH_CONNECTIONS", "256"))

# The stamps of a request, in the order framework/phases.hpp writes them.
STEPS = ["start", "handler", "asked", "replied", "checked", "job", "pool", "leased", "admitted",
         "answered", "job_end", "written"]
AT = {name: i for i, name in enumerate(STEPS)}
# What is printed: a name and the two stamps it lies between.
SPANS = [
    ("head", "start", "handler", "from the head read to its handler"),
    ("check", "asked", "replied", "the token check's round trip, to the NATS client's thread"),
    ("reply q", "replied", "checked", "the reply waiting for its I/O thread"),
    ("to job", "checked", "job", "the handler until its storage job begins"),
    ("pool", "pool", "leased", "waiting for a pooled connection"),
    ("limit", "leased", "admitted", "waiting at the running limit (and finding the statement)"),
    ("server", "admitted", "answered", "the execute sent until the server's answer is read"),
    ("rows", "answered", "job_end", "the rows read"),
    ("back", "job_end", "written", "the result back to the handler, the answer rendered, written"),
]


def read_stamps(path, since, until):
    rows = []
    if not Path(path).exists():
        return rows  # the service did not end by its drain (killed), or was not built to stamp
    for line in Path(path).read_text().splitlines():
        t = [int(v) for v in line.split()]
        if len(t) != len(STEPS) or since > t[AT["start"]] or t[AT["written"]] > until:
            continue
        if t[AT["answered"]] == 0 or t[AT["checked"]] == 0:
            continue  # not a list that reached the database
        rows.append(t)
    return rows


def mean_ms(rows, a, b):
    return sum(t[AT[b]] - t[AT[a]] for t in rows) / len(rows) / 1e6


def table(rows):
    rows.sort(key=lambda t: t[AT["written"]] - t[AT["start"]])
    n = len(rows)
    groups = [("fastest half", rows[: max(1, n // 2)]),
              ("slowest 1%", rows[n - max(1, n // 100):]),
              ("slowest 0.1%", rows[n - max(1, n // 1000):])]
    head = f"  {'requests':<14}{'n':>7}{'whole':>9}" + "".join(f"{s[0]:>9}" for s in SPANS)
    lines = [head]
    for name, group in groups:
        lines.append(f"  {name:<14}{len(group):>7}{mean_ms(group, 'start', 'written'):>9.2f}" +
                     "".join(f"{mean_ms(group, a, b):>9.2f}" for _, a, b, _ in SPANS))
    return "\n".join(lines)


def main():
    b = B.Bench()
    out = []
    try:
        b.start_servers()
        b.start_responder()
        seeded = False
        for limit in LIMITS:
            B.RUNNING = limit
            stamps = b.dir / f"phases-{limit}"
            os.environ["DR_PHASES_FILE"] = str(stamps)
            b.start_service()
            if not seeded:
                b.seed()
                seeded = True
            B.say(f"phases: running limit {limit or 'none'}: warm-up, then lists at {CONNECTIONS}")
            b.wrk("mixed.lua", 256, 5, "/")
            since = time.monotonic_ns()
            r = b.wrk("list.lua", CONNECTIONS, B.SECONDS, "/Device/List")
            until = time.monotonic_ns()
            b.service.stop()
            b.procs.remove(b.service)
            rows = read_stamps(stamps, since, until)
            out.append(f"running limit {limit or 'none'}: {r['ops_per_s']:.0f} lists/s, "
                       f"p50 {r['p50_us'] / 1000:.2f} ms, p99 {r['p99_us'] / 1000:.2f} ms, "
                       f"max {r['max_us'] / 1000:.1f} ms (wrk); mean ms per step of the stamped "
                       f"lists:")
            out.append(table(rows) if rows else
                       f"  no stamped lists in {stamps} (a build without DR_PHASES, or the "
                       "service was killed before it wrote them)")
    finally:
        b.stop_all()
    print(f"lists at {CONNECTIONS} connections, pool {B.POOL}/{B.POOL}, {B.SECONDS} s each, "
          f"load average {os.getloadavg()[0]:.1f}")
    print("\n".join(out))
    print("steps:")
    for name, _, _, what in SPANS:
        print(f"  {name:<8} {what}")


if __name__ == "__main__":
    main()
