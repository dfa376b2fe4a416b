"""The load run behind bench/run: the service against the dependency ceiling, in one run.

Starts its own MariaDB, nats-server and fast account service (bench-responder), the built
service with its standard output going to a file, seeds a tenant with 20 devices, then measures
side by side, at every concurrency, the ceiling probe (bench-probe) and the service under wrk,
and finishes with the memory, idle-connection and silent-account-service checks. Prints a table,
the latency tails and CPU per operation, the checks, and last the ratios; writes every figure to
results.json in the run directory, and draws the latency plot (bench/latency.svg, from
bench/latency.dat, with gnuplot and bench/latency.gp; a copy of both in the run directory).

Settings (environment): DR_BUILD_DIR (the service's build, default build/), BENCH_SECONDS
(seconds per measured point, default 10), BENCH_CONNECTIONS (default 1,16,64,256), BENCH_POOL
(the service's open and idle connection limits, default 256), BENCH_RUNNING (the service's
MysqlServer_MaxRunningStatements, default 64; 0: no limit), BENCH_PIN=0 (no CPU pinning),
BENCH_CPUS (the pinning, e.g. "service=0-4 db=5-9 nats=10-11 responder=12-13 load=14"),
BENCH_SOAK_SECONDS (the memory run, default 60), BENCH_DIR (the run directory), BENCH_ADMIN=1
(the admin listener on, scraped every 5 s), BENCH_DB_THREADS (MariaDB's thread_handling: the
server's default one-thread-per-connection, or pool-of-threads), BENCH_COMPARE (settings lines of
a second configuration, for example "loglevel = info": after the sweep, the list at
BENCH_COMPARE_CONNECTIONS, default 64, runs five times, one fresh service each, alternating the
settings as they are and with these lines added; its CPU per request side by side and their
ratio).
"""

import json
import math
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
BUILD = Path(os.environ.get("DR_BUILD_DIR", ROOT / "build")).resolve()
TOOLS = BUILD / "bench-tools"
SERVICE = BUILD / "device-registry"

SECONDS = int(os.environ.get("BENCH_SECONDS", "10"))
SOAK_SECONDS = int(os.environ.get("BENCH_SOAK_SECONDS", "60"))
CONNECTIONS = [int(c) for c in os.environ.get("BENCH_CONNECTIONS", "1,16,64,256").split(",")]
POOL = int(os.environ.get("BENCH_POOL", "256"))
# The service's MysqlServer_MaxRunningStatements: with it, statements beyond 64 wait their turn
# in the service, first come, first served, instead of in the database's scheduling (0: no limit).
RUNNING = int(os.environ.get("BENCH_RUNNING", "64"))
# MariaDB's thread handling. With one thread per connection (the server's default), 256
# connections busy at once make the database's threads the queue, and not a first-come one: the
# tail at 256 is then the server's scheduling; pool-of-threads shortens it (see docs/scaling.md).
DB_THREADS = os.environ.get("BENCH_DB_THREADS", "one-thread-per-connection")
# With BENCH_ADMIN=1 the service runs its admin listener, scraped every 5 s during the run.
ADMIN = os.environ.get("BENCH_ADMIN", "0") == "1"
COMPARE = os.environ.get("BENCH_COMPARE", "").replace("\\n", "\n").strip()
COMPARE_CONNECTIONS = int(os.environ.get("BENCH_COMPARE_CONNECTIONS", "64"))
IDLE_CONNECTIONS = 10000
SILENT_REQUESTS = 5000
SILENT_LIMIT = 3.5

# Two tenants: the listed one keeps its 20 devices; the adds go to the other.
LIST = {"token": "bench-list", "pid": 1, "uuid": "bench-user-1"}
ADD = {"token": "bench-add", "pid": 2, "uuid": "bench-user-2"}
DEVICES = 20

CLK_TCK = os.sysconf("SC_CLK_TCK")


def say(text):
    print(text, file=sys.stderr, flush=True)


# --- CPUs ---------------------------------------------------------------------------------------

def parse_cpus(text):
    cpus = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus += range(int(lo), int(hi or lo) + 1)
    return cpus


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


def cpu_plan():
    """Which CPUs each party runs on, or None to leave scheduling to the system.

    The service and the probe get the same set, so that the ratio compares the work each does
    with the same cores; the servers and the load generator get sets of their own."""
    cpus = sorted(os.sched_getaffinity(0))
    if os.environ.get("BENCH_PIN", "1") == "0":
        return None
    if os.environ.get("BENCH_CPUS"):
        plan = {}
        for item in os.environ["BENCH_CPUS"].split():
            party, _, text = item.partition("=")
            plan[party] = parse_cpus(text)
        return plan
    if len(cpus) < 12:
        return None
    # One CPU for the load generator (wrk needs well under one), two each for the responder and
    # nats-server (one each was found near its limit at 64 connections), the rest split evenly
    # between the service and MariaDB.
    load, responder, nats = cpus[-1:], cpus[-3:-1], cpus[-5:-3]
    rest = cpus[:-5]
    service = (len(rest) + 1) // 2
    return {"service": rest[:service], "db": rest[service:], "nats": nats,
            "responder": responder, "load": load}


def pinned(plan, party, argv):
    if plan is None or party not in plan:
        return list(argv)
    return ["taskset", "-c", cpu_list(plan[party])] + list(argv)


# --- processes and their figures ----------------------------------------------------------------

def proc_stat(pid):
    """utime + stime of a process in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def machine_busy():
    """Busy CPU seconds of the whole machine so far."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    idle = fields[3] + fields[4]
    return (sum(fields[:8]) - idle) / CLK_TCK


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


class Proc:
    def __init__(self, argv, out, err=None, cwd=None, env=None, append=False):
        self.out_path = Path(out)
        mode = "ab" if append else "wb"
        self.p = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                  stdout=open(out, mode),
                                  stderr=open(err or out, "ab" if err is None else "wb"))
        self.pid = self.p.pid

    def wait_for(self, needle, timeout, path=None):
        path = Path(path or self.out_path)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.p.poll() is not None:
                return False
            if path.exists() and needle in path.read_bytes():
                return True
            time.sleep(0.05)
        return False

    def stop(self, sig=signal.SIGTERM):
        if self.p.poll() is None:
            self.p.send_signal(sig)
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


def run_client(argv, env=None):
    """Runs a client to its end; gives its standard output and error."""
    res = subprocess.run(argv, env=env, capture_output=True)
    if res.returncode != 0 and not res.stdout:
        raise RuntimeError(f"{argv} failed: {res.stderr.decode(errors='replace')}")
    return res.stdout.decode(errors="replace"), res.stderr.decode(errors="replace")


def children_cpu():
    """CPU seconds of every child waited for so far."""
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def key_values(line):
    return {k: (float(v) if re.fullmatch(r"-?[\d.]+", v) else v)
            for k, v in re.findall(r"(\w+)=(\S+)", line)}


def percentiles(out):
    """The percentiles_us= line of a client's output ("50:391,...,max:2301") as {"50": 391.0,
    ..., "max": 2301.0}, in the client's order; empty without one."""
    m = re.search(r"percentiles_us=(\S+)", out)
    if m is None:
        return {}
    return {k: float(v) for k, _, v in (item.partition(":") for item in m.group(1).split(","))}


# --- the run ------------------------------------------------------------------------------------

class Bench:
    def __init__(self):
        self.plan = cpu_plan()
        self.dir = Path(os.environ.get("BENCH_DIR") or tempfile.mkdtemp(prefix="dr-bench-"))
        self.dir.mkdir(parents=True, exist_ok=True)
        self.servers = self.dir / "servers"
        self.procs = []
        self.results = {"points": [], "checks": {}}
        self.env = {}

    # servers

    def start_servers(self):
        say(f"bench: run directory {self.dir}")
        env = dict(os.environ, DR_MARIADB_ARGS=f"--thread-handling={DB_THREADS}")
        for what, party in (("start-mariadb", "db"), ("start-nats", "nats")):
            subprocess.run(pinned(self.plan, party, [str(ROOT / "scripts/test-env"), what,
                                                     str(self.servers)]),
                           check=True, stdout=subprocess.DEVNULL, env=env)
        for line in (self.servers / "env").read_text().splitlines():
            k, _, v = line.partition("=")
            self.env[k] = v
        self.db_pid = int((self.servers / "mysql/server.pid").read_text())
        self.nats_pid = int((self.servers / "nats/server.pid").read_text())
        self.nats_url = f"nats://127.0.0.1:{self.env['DR_NATS_PORT']}"
        self.sql("CREATE DATABASE registry_bench CHARACTER SET utf8mb4")
        self.results["db_threads"] = self.sql("SELECT @@thread_handling")

    def sql(self, statement):
        res = subprocess.run(["mariadb", "--no-defaults", "-uroot",
                              f"--socket={self.env['DR_MYSQL_SOCKET']}", "--batch",
                              "--skip-column-names", "-e", statement],
                             check=True, capture_output=True)
        return res.stdout.decode().strip()

    def start_responder(self, mute=False):
        argv = [str(TOOLS / "bench-responder"), "--url", self.nats_url, "--workers", "2"]
        for t in (LIST, ADD):
            argv += ["--token", f"{t['token']}={t['pid']}:{t['uuid']}"]
        if mute:
            argv.append("--mute")
        name = "responder-mute" if mute else "responder"
        p = Proc(pinned(self.plan, "responder", argv), self.dir / f"{name}.out")
        if not p.wait_for(b"ready", 10):
            raise RuntimeError("bench-responder did not start: " + p.out_path.read_text())
        self.procs.append(p)
        self.responder = p

    def admin_port(self):
        import atexit
        import threading
        port = free_port()
        answered = [0, 0]  # scrapes answered, failed

        def scrape():
            while True:
                time.sleep(5)
                try:
                    urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5).read()
                    answered[0] += 1
                except OSError:
                    answered[1] += 1

        threading.Thread(target=scrape, daemon=True).start()
        atexit.register(lambda: print(f"admin listener on port {port}: {answered[0]} scrapes "
                                      f"answered, {answered[1]} failed", file=sys.stderr))
        return port

    def start_service(self, extra=""):
        run = self.dir / "service"
        (run / "conf").mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        (run / "conf/app.conf").write_text(
            "appname = bench\n"
            f"httpport = {self.port}\n"
            f"MysqlServer_UrlPort = 127.0.0.1:{self.env['DR_MYSQL_PORT']}\n"
            "MysqlServer_Database = registry_bench\n"
            f"MysqlServer_Username = {self.env['DR_MYSQL_USER']}\n"
            f"MysqlServer_Password = {self.env['DR_MYSQL_PASSWORD']}\n"
            f"MysqlServer_MaxIdleConnections = {POOL}\n"
            f"MysqlServer_MaxOpenConnections = {POOL}\n"
            f"MysqlServer_MaxRunningStatements = {RUNNING}\n"
            f"NatsServer_Url = 127.0.0.1:{self.env['DR_NATS_PORT']}\n" +
            (f"adminport = {self.admin_port()}\n" if ADMIN else "") + extra)
        self.stdout = self.dir / "service.stdout"
        # Appended, as an operator's redirection with log rotation would: the file is emptied
        # after each point once its lines are counted.
        p = Proc(pinned(self.plan, "service", [str(SERVICE)]), self.stdout,
                 err=self.dir / "service.stderr", cwd=run, append=True)
        self.procs.append(p)
        self.service = p
        # The port line, unless the extra settings change how (or whether) it is written.
        if not extra and not p.wait_for(f"{self.port}\n".encode(), 60,
                                        self.dir / "service.stderr"):
            raise RuntimeError("the service did not start: " +
                               (self.dir / "service.stderr").read_text())
        wait_port(self.port)

    # HTTP

    def http(self, path, token, form=None):
        data = form.encode() if form is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data)
        req.add_header("Cookie", f"User_tokey={token}")
        if data is not None:
            req.add_header("Content-Type", "application/x-www-form-urlencoded")
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def seed(self):
        for i in range(1, DEVICES + 1):
            answer = self.http("/Device/Add", LIST["token"],
                               f"T_sn=SN{i:04d}&T_devName=Device%20{i}&T_tab={i:02d}")
            if answer["Code"] != 200:
                raise RuntimeError(f"seeding failed: {answer}")
        listed = self.http("/Device/List", LIST["token"])
        if listed["Code"] != 200 or len(listed["Data"]) != DEVICES:
            raise RuntimeError(f"the seeded list is not {DEVICES} devices: {listed}")
        # The probe must send the service's statements, byte for byte.
        out, _ = run_client(self.probe_argv("list", 1, LIST, 0.2, 0),
                            dict(os.environ, BENCH_MYSQL_PASSWORD=self.env["DR_MYSQL_PASSWORD"]))
        shown = self.stdout.read_text(errors="replace")
        for key in ("list_sql", "insert_sql"):
            sql = re.search(rf"^{key}=(.*)$", out, re.M).group(1)
            if f"] - [{sql}]" not in shown:
                raise RuntimeError(f"the probe's {key} is not the statement the service sends")
        self.take_stdout()

    def take_stdout(self):
        """Counts the storage lines the service wrote since the last call, then empties the file."""
        time.sleep(0.3)  # the answers still in flight when the client stopped
        data = self.stdout.read_bytes()
        os.truncate(self.stdout, 0)
        return {"query_ok": data.count(b"] - [  OK /    db.Query /"),
                "exec_ok": data.count(b"] - [  OK /     db.Exec /"),
                "fail": data.count(b"] - [FAIL /"),
                "verified": data.count(b"Varn_User_verification : "),
                "bytes": len(data)}

    # measuring

    def usage_snapshot(self):
        snap = {"t": time.monotonic(), "busy": machine_busy()}
        for name, pid in (("service", self.service.pid), ("db", self.db_pid),
                          ("nats", self.nats_pid), ("responder", self.responder.pid)):
            try:
                snap[name] = proc_stat(pid)
            except FileNotFoundError:
                snap[name] = 0.0
        return snap

    def measured(self, argv, env=None):
        """Runs a client; gives its output and the CPU seconds each party used meanwhile."""
        load = load_average()
        before = self.usage_snapshot()
        client_before = children_cpu()
        p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = p.communicate()
        client = children_cpu() - client_before
        after = self.usage_snapshot()
        wall = after["t"] - before["t"]
        cpu = {k: after[k] - before[k] for k in ("service", "db", "nats", "responder")}
        # Only this client ended meanwhile, so the growth of the children's totals is its own.
        cpu["client"] = client
        mine = sum(cpu.values())
        cpu["others_cores"] = max(0.0, (after["busy"] - before["busy"] - mine) / wall)
        cpu["wall"] = wall
        cpu["loadavg"] = load
        if p.returncode not in (0, 1) or not out:
            raise RuntimeError(f"{argv} failed: {err.decode(errors='replace')}")
        return out.decode(errors="replace"), err.decode(errors="replace"), cpu

    def probe_argv(self, mode, threads, tenant, seconds, warmup=1, keep=False):
        return pinned(self.plan, "service", [
            str(TOOLS / "bench-probe"), "--mode", mode, "--threads", str(threads),
            "--seconds", str(seconds), "--warmup", str(warmup), "--nats", self.nats_url,
            "--mysql", f"127.0.0.1:{self.env['DR_MYSQL_PORT']}",
            "--user", self.env["DR_MYSQL_USER"], "--database", "registry_bench",
            "--token", tenant["token"], "--pid", str(tenant["pid"]), "--uuid", tenant["uuid"],
            "--keep-statements", "1" if keep else "0"])

    def probe(self, mode, threads, tenant, seconds=SECONDS, keep=False):
        env = dict(os.environ, BENCH_MYSQL_PASSWORD=self.env["DR_MYSQL_PASSWORD"])
        out, err, cpu = self.measured(
            self.probe_argv(mode, threads, tenant, seconds, keep=keep), env)
        r = key_values(out.splitlines()[0])
        r["percentiles_us"] = percentiles(out)
        r["cpu"] = cpu
        # The probe's user and system time as the kernel accounted it for the whole process (its
        # rusage, gathered when it was waited for), over every operation it made: the same kind
        # of figure as the service's, which is read from /proc around the wrk run.
        r["process_cpu_us_per_op"] = cpu["client"] * 1e6 / max(1, r.get("ops_all", r["ops"]))
        if r.get("errors", 0):
            r["error_text"] = err.strip()
        if mode == "list" and r["ops"] and r["rows"] != r["ops"] * DEVICES:
            r["error_text"] = f"rows {r['rows']:.0f} for {r['ops']:.0f} lists"
        return r

    def wrk(self, script, connections, seconds, path):
        threads = min(connections, len(self.plan["load"]) if self.plan and "load" in self.plan
                      else 2)
        env = dict(os.environ, BENCH_LUA_DIR=str(HERE / "wrk"), BENCH_LIST_TOKEN=LIST["token"],
                   BENCH_ADD_TOKEN=ADD["token"])
        argv = pinned(self.plan, "load", [
            "wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
            "--timeout", "10s", "-s", str(HERE / "wrk" / script),
            f"http://127.0.0.1:{self.port}{path}"])
        out, err, cpu = self.measured(argv, env)
        line = next((l for l in out.splitlines() if l.startswith("BENCH ")), None)
        if line is None:
            raise RuntimeError(f"wrk gave no summary: {out}\n{err}")
        r = key_values(line)
        r["percentiles_us"] = percentiles(
            next((l for l in out.splitlines() if l.startswith("BENCH_PERCENTILES ")), ""))
        r["ops_per_s"] = r["requests"] / (r["duration_us"] / 1e6)
        r["cpu"] = cpu
        r["cpu_us_per_req"] = cpu["service"] * 1e6 / max(1, r["requests"])
        r["lines"] = self.take_stdout()
        r["errors"] = sum(r[k] for k in ("connect", "read", "write", "status", "timeout"))
        return r

    def check_lines(self, r, kind, connections):
        """Every answered request ran its statement once and none failed."""
        done = r["lines"]["query_ok" if kind == "list" else "exec_ok"]
        ok = r["lines"]["fail"] == 0 and r["requests"] <= done <= r["requests"] + connections
        r["statements_ok"] = ok
        if not ok:
            say(f"bench: {kind} at {connections}: {r['requests']:.0f} answers but {done} "
                f"statements, {r['lines']['fail']} failed")

    def rss(self):
        return proc_status(self.service.pid, "VmRSS")

    # the steps

    def responder_headroom(self):
        say("bench: NATS and responder alone")
        self.results["nats_only"] = {}
        for c in CONNECTIONS:
            r = self.probe("nats", c, LIST, max(3, SECONDS // 2))
            self.results["nats_only"][c] = r

    def sweep(self):
        for c in CONNECTIONS:
            for route, mode, tenant, script, path in (
                    ("list", "list", LIST, "list.lua", "/Device/List"),
                    ("add", "add", ADD, "add.lua", "/Device/Add")):
                say(f"bench: {route} at {c}: probe")
                p = self.probe(mode, c, tenant)
                say(f"bench: {route} at {c}: probe keeping its statements")
                kept = self.probe(mode, c, tenant, keep=True)
                say(f"bench: {route} at {c}: service")
                rows_before = int(self.sql(
                    f"SELECT COUNT(*) FROM registry_bench.device WHERE t_pid={ADD['pid']}"))
                s = self.wrk(script, c, SECONDS, path)
                self.check_lines(s, route, c)
                if route == "add":
                    added = int(self.sql(
                        f"SELECT COUNT(*) FROM registry_bench.device WHERE t_pid={ADD['pid']}"))
                    s["rows_added"] = added - rows_before
                self.results["points"].append(
                    {"route": route, "connections": c, "probe": p, "probe_kept": kept,
                     "service": s})

    def compare(self):
        """The list at COMPARE_CONNECTIONS with the settings as they are (A) and with COMPARE
        added (B), A B A B A, each on a service of its own after a short warm-up."""
        if not COMPARE:
            return
        rounds = []
        for i in range(5):
            extra = COMPARE + "\n" if i % 2 else ""
            name = "B" if i % 2 else "A"
            say(f"bench: compare {name} at {COMPARE_CONNECTIONS}" + (f" ({COMPARE})" if extra else ""))
            self.service.stop()
            self.procs.remove(self.service)
            self.start_service(extra)
            self.wrk("list.lua", COMPARE_CONNECTIONS, 2, "/Device/List")
            r = self.wrk("list.lua", COMPARE_CONNECTIONS, SECONDS, "/Device/List")
            rounds.append({"config": name, "cpu_us_per_req": r["cpu_us_per_req"],
                           "ops_per_s": r["ops_per_s"], "errors": r["errors"],
                           "stdout_bytes": r["lines"]["bytes"]})
        self.service.stop()
        self.procs.remove(self.service)
        self.start_service()

        def median(values):
            values = sorted(values)
            return values[len(values) // 2]
        a = median([x["cpu_us_per_req"] for x in rounds if x["config"] == "A"])
        b = median([x["cpu_us_per_req"] for x in rounds if x["config"] == "B"])
        self.results["compare"] = {"settings": COMPARE, "connections": COMPARE_CONNECTIONS,
                                   "rounds": rounds, "a_cpu_us_per_req": a,
                                   "b_cpu_us_per_req": b, "ratio": b / a if a else None}

    def soak(self):
        say(f"bench: memory run, {SOAK_SECONDS} s at 256 connections")
        warm = self.rss()
        r = self.wrk("mixed.lua", 256, SOAK_SECONDS, "/")
        after = self.rss()
        time.sleep(2)
        settled = self.rss()
        self.results["soak"] = {"rss_warm_kb": warm, "rss_after_kb": after,
                                "rss_settled_kb": settled, "run": r}

    def idle(self):
        say(f"bench: {IDLE_CONNECTIONS} idle connections")
        base = self.wrk("list.lua", 64, SECONDS, "/Device/List")
        rss0 = self.rss()
        threads0 = proc_status(self.service.pid, "Threads")
        holder = subprocess.Popen(
            pinned(self.plan, "load", [sys.executable, str(HERE / "conns.py"), "idle",
                                       "--port", str(self.port), "--count", str(IDLE_CONNECTIONS),
                                       "--token", LIST["token"]]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        held = holder.stdout.readline().split()
        self.take_stdout()
        time.sleep(1)
        rss1 = self.rss()
        during = self.wrk("list.lua", 64, SECONDS, "/Device/List")
        rss2 = self.rss()
        holder.stdin.write("close\n")
        holder.stdin.flush()
        dropped = holder.stdout.readline().split()
        holder.wait(30)
        time.sleep(1)
        self.results["idle"] = {
            "held": int(held[1]) if len(held) > 1 else 0,
            "failed_first_requests": int(held[3]) if len(held) > 3 else -1,
            "dropped": int(dropped[1]) if len(dropped) > 1 else -1,
            "rss_before_kb": rss0, "rss_held_kb": rss1, "rss_held_after_load_kb": rss2,
            "rss_closed_kb": self.rss(), "threads_before": threads0,
            "threads_held": proc_status(self.service.pid, "Threads"),
            "baseline": base, "during": during}

    def silent(self):
        say(f"bench: {SILENT_REQUESTS} requests to an account service that never answers")
        self.responder.stop()
        self.start_responder(mute=True)
        out = subprocess.run(
            pinned(self.plan, "load", [sys.executable, str(HERE / "conns.py"), "burst",
                                       "--port", str(self.port), "--count", str(SILENT_REQUESTS),
                                       "--token", LIST["token"], "--limit", str(SILENT_LIMIT),
                                       "--watch", str(self.service.pid)]),
            check=True, capture_output=True, text=True).stdout
        self.results["silent"] = key_values(out)
        self.take_stdout()

    def stop_all(self):
        for p in reversed(self.procs):
            p.stop()
        subprocess.run([str(ROOT / "scripts/test-env"), "stop", str(self.servers)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The settings file holds the database password; nothing needs it once the service ended.
        (self.dir / "service/conf/app.conf").unlink(missing_ok=True)

    def run(self):
        try:
            self.start_servers()
            self.start_responder()
            self.start_service()
            say("bench: seeding")
            self.seed()
            say("bench: warm-up")
            self.results["warmup"] = self.wrk("mixed.lua", 256, SECONDS, "/")
            self.results["rss_after_warmup_kb"] = self.rss()
            self.responder_headroom()
            self.sweep()
            self.compare()
            self.soak()
            self.idle()
            self.silent()
            self.results["peak_rss_kb"] = proc_status(self.service.pid, "VmHWM")
            self.results["threads_end"] = proc_status(self.service.pid, "Threads")
        finally:
            self.stop_all()
        (self.dir / "results.json").write_text(json.dumps(self.results, indent=2))
        report(self, plot(self))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


# --- the report ---------------------------------------------------------------------------------

ROUTES = {"list": "GET /Device/List", "add": "POST /Device/Add"}
# The bounds at 64 connections, and at 1.
LIST_THROUGHPUT, LIST_P99, ADD_THROUGHPUT, P50_AT_ONE = 0.85, 1.5, 0.8, 1.2
# Under overload (lists at 256) and per request (lists at 64): the tail and the CPU time beside the
# probe's.
LIST_P99_AT_256, LIST_P99_AT_256_US, LIST_CPU_AT_64 = 1.2, 40000, 1.3
IDLE_GROWTH_MIB, IDLE_SPEED, SOAK_GROWTH = 64, 0.9, 0.10


def mib(kb):
    return kb / 1024


# --- the latency plot ---------------------------------------------------------------------------

PLOT_DATA = HERE / "latency.dat"
PLOT_SVG = HERE / "latency.svg"
# The maximum's place on the "nines" axis: one decade past 99.99 (latency.gp labels it).
MAX_NINES = 5


def nines(name):
    return MAX_NINES if name == "max" else -math.log10(1 - float(name) / 100)


def plot_data(b):
    """gnuplot's input: one block per route (lists, then adds; latency.gp titles them in that
    order), a header line naming the columns, then a row per percentile: its name, its place on
    the nines axis, and the latency in ms of the probe and the service at each concurrency. A
    percentile rarer than one operation of the point's is left out ("-")."""
    r = b.results
    head = [f"# device-registry load run, {time.strftime('%Y-%m-%d %H:%M:%S')}, "
            f"{len(os.sched_getaffinity(0))} CPUs, {SECONDS} s per point: latency in ms by "
            "percentile,", "# bench-probe (the dependency ceiling) and the service under wrk at "
            "each concurrency. Drawn by bench/latency.gp."]
    blocks = []
    for route in ROUTES:
        points = [pt for pt in r["points"] if pt["route"] == route]
        names = [k for k in points[0]["probe"]["percentiles_us"]
                 if all(k in pt[side]["percentiles_us"] for pt in points
                        for side in ("probe", "service"))]
        text = [f"# {ROUTES[route]}",
                "percentile nines " + " ".join(f'"{side} {pt["connections"]}"'
                                               for pt in points for side in ("probe", "service"))]
        for name in names:
            row = [name, f"{nines(name):.4f}"]
            for pt in points:
                for side, count in (("probe", "ops"), ("service", "requests")):
                    n = pt[side][count]
                    rare = name != "max" and n * (1 - float(name) / 100) < 1
                    row.append("-" if rare else f"{pt[side]['percentiles_us'][name] / 1000:.3f}")
            text.append(" ".join(row))
        blocks.append("\n".join(text))
    # Two empty lines end a block for gnuplot's "index".
    return "\n".join(head) + "\n" + "\n\n\n".join(blocks) + "\n"


def plot(b):
    """Writes the data and draws the SVG, under bench/ and as a copy in the run directory; gives
    the report's line about it."""
    r = b.results
    others = max((max(pt["probe"]["cpu"]["others_cores"], pt["service"]["cpu"]["others_cores"])
                  for pt in r["points"]), default=0)
    title = (f"device-registry latency by percentile: the service (solid) and the dependency "
             f"ceiling (dashed)\n{time.strftime('%Y-%m-%d %H:%M')}, {len(os.sched_getaffinity(0))} "
             f"CPUs, {SECONDS} s per point; other processes kept up to {others:.1f} cores busy")
    try:
        PLOT_DATA.write_text(plot_data(b))
        res = subprocess.run(["gnuplot", "-c", str(HERE / "latency.gp"), str(PLOT_DATA),
                              str(PLOT_SVG), title], capture_output=True, text=True)
    except (OSError, KeyError, IndexError) as e:
        say(f"bench: the latency plot was not drawn: {e}; gnuplot comes with the Debian package "
            "gnuplot-nox (scripts/deps installs it), the figures are in results.json")
        return f"not drawn ({e})"
    if res.returncode != 0:
        say(f"bench: gnuplot failed on {PLOT_DATA}: {res.stderr.strip()}")
        return f"not drawn (gnuplot failed: {res.stderr.strip()[:200]})"
    for path in (PLOT_DATA, PLOT_SVG):
        (b.dir / path.name).write_bytes(path.read_bytes())
    return f"{PLOT_SVG.relative_to(ROOT)} (data {PLOT_DATA.relative_to(ROOT)})"


def cpu_ratio(pt):
    """The service's CPU time per request over the probe's per operation."""
    return pt["service"]["cpu_us_per_req"] / max(0.1, pt["probe"]["process_cpu_us_per_op"])


def report(b, plotted):
    r = b.results
    out = []
    w = out.append
    plan = b.plan
    cpus = len(os.sched_getaffinity(0))
    w(f"device-registry load run, {time.strftime('%Y-%m-%d %H:%M:%S')}, {cpus} CPUs, "
      f"{SECONDS} s per point")
    if plan:
        names = (("service", "service and probe"), ("db", "MariaDB"), ("nats", "nats-server"),
                 ("responder", "responder"), ("load", "wrk and connection tools"))
        w("pinned: " + "; ".join(f"{label} on {cpu_list(plan[party])}" if party in plan else
                                 f"{label} unpinned" for party, label in names))
    else:
        w("not pinned: the service, the probe, the servers and wrk share every CPU")
    w(f"service: pool {POOL} open / {POOL} idle, running limit {RUNNING or 'none'}, standard "
      f"output to a file; MariaDB: thread_handling={r.get('db_threads', '?')}; other engineers' "
      "work on this machine is shown as 'others' (busy cores not ours) and the load average")
    w("")
    w(f"{'route':<17}{'conns':>5} | {'ceiling/s':>9} {'p50 us':>7} {'p99 us':>7} | "
      f"{'service/s':>9} {'p50 us':>7} {'p99 us':>7} | {'thr':>5} {'p99':>5} {'p50':>5} | "
      f"{'CPU us/op':>9} {'probe':>6} | {'DB us/op':>8} {'svc':>5} | {'others':>6} {'load':>5}")
    for pt in r["points"]:
        p, s = pt["probe"], pt["service"]
        pdb = p["cpu"]["db"] / p["cpu"]["wall"] / max(1, p["ops_per_s"]) * 1e6
        sdb = s["cpu"]["db"] / s["cpu"]["wall"] / max(1, s["ops_per_s"]) * 1e6
        flag = "" if s["errors"] == 0 and s.get("statements_ok", True) and not p.get(
            "error_text") else "  !"
        w(f"{ROUTES[pt['route']]:<17}{pt['connections']:>5} | {p['ops_per_s']:>9.0f} "
          f"{p['p50_us']:>7.0f} {p['p99_us']:>7.0f} | {s['ops_per_s']:>9.0f} {s['p50_us']:>7.0f} "
          f"{s['p99_us']:>7.0f} | {s['ops_per_s'] / p['ops_per_s']:>5.2f} "
          f"{s['p99_us'] / max(1, p['p99_us']):>5.2f} {s['p50_us'] / max(1, p['p50_us']):>5.2f} | "
          f"{s['cpu_us_per_req']:>9.1f} {p['cpu_us_per_op']:>6.1f} | {pdb:>8.1f} {sdb:>5.1f} | "
          f"{max(p['cpu']['others_cores'], s['cpu']['others_cores']):>6.1f} "
          f"{max(p['cpu']['loadavg'], s['cpu']['loadavg']):>5.1f}{flag}")
    w("  thr, p99, p50: the service's figure over the ceiling's; CPU us/op: the service's CPU time "
      "per request, then the probe's per operation; DB us/op: MariaDB's CPU per operation under "
      "the probe, then under the service; others: busy cores of other processes, the larger of "
      "the two runs; '!' marks a point with errors")
    for pt in r["points"]:
        p, s = pt["probe"], pt["service"]
        if p.get("error_text"):
            w(f"  ! {ROUTES[pt['route']]} {pt['connections']}: probe: {p['error_text']}")
        if s["errors"] or not s.get("statements_ok", True):
            w(f"  ! {ROUTES[pt['route']]} {pt['connections']}: service: {s['errors']:.0f} wrk "
              f"errors, statements {s['lines']}")
        if pt["route"] == "add" and s.get("rows_added", 0) < s["requests"]:
            w(f"  ! add {pt['connections']}: {s['rows_added']} rows for {s['requests']:.0f} answers")
    w("")

    # The tails beside the medians, and what each side spends per operation.
    w("latency tails and CPU per operation:")
    w(f"{'':<22} | {'ceiling (probe), us':<31} | {'service, us':<31} | CPU us/op")
    w(f"{'route':<17}{'conns':>5} | {'p50':>7} {'p99':>7} {'p99.9':>7} {'max':>7} | "
      f"{'p50':>7} {'p99':>7} {'p99.9':>7} {'max':>7} | {'service':>7} {'probe':>7} {'ratio':>5}")
    for pt in r["points"]:
        p, s = pt["probe"], pt["service"]
        w(f"{ROUTES[pt['route']]:<17}{pt['connections']:>5} | {p['p50_us']:>7.0f} "
          f"{p['p99_us']:>7.0f} {p['p999_us']:>7.0f} {p['max_us']:>7.0f} | {s['p50_us']:>7.0f} "
          f"{s['p99_us']:>7.0f} {s['p999_us']:>7.0f} {s['max_us']:>7.0f} | "
          f"{s['cpu_us_per_req']:>7.1f} {p['process_cpu_us_per_op']:>7.1f} {cpu_ratio(pt):>5.2f}")
    w("  p99.9: 999 of every 1000 operations of the point were at least this fast; max: the "
      "slowest one. CPU us/op: the service's user and system time per request (/proc, over the "
      "wrk run), the probe process's per operation (its rusage over its whole run, warm-up "
      "included, over all its operations), and the service's over the probe's")
    w(f"  latency plot: {plotted}")
    w("")

    # The service keeps each statement prepared on its connection; so does this second ceiling.
    w("against a ceiling that also keeps its statements prepared (bench-probe --keep-statements 1):")
    w(f"{'route':<17}{'conns':>5} | {'ceiling/s':>9} {'p50 us':>7} {'p99 us':>7} | "
      f"{'thr':>5} {'p99':>5} {'p50':>5} | {'CPU us/op':>9} {'ratio':>5}")
    for pt in r["points"]:
        k, s = pt["probe_kept"], pt["service"]
        cpu = s["cpu_us_per_req"] / max(0.1, k["process_cpu_us_per_op"])
        flag = "  !" if k.get("error_text") else ""
        w(f"{ROUTES[pt['route']]:<17}{pt['connections']:>5} | {k['ops_per_s']:>9.0f} "
          f"{k['p50_us']:>7.0f} {k['p99_us']:>7.0f} | {s['ops_per_s'] / k['ops_per_s']:>5.2f} "
          f"{s['p99_us'] / max(1, k['p99_us']):>5.2f} {s['p50_us'] / max(1, k['p50_us']):>5.2f} | "
          f"{k['process_cpu_us_per_op']:>9.1f} {cpu:>5.2f}{flag}")
    w("  thr, p99, p50: the service's figure over this ceiling's; CPU us/op: this probe's per "
      "operation (as above), then the service's over it")
    w("")

    # The responder and NATS: the same requests without the database, and what they spent.
    w("account-service path (NATS request and reply alone, probe threads):")
    for c, n in r["nats_only"].items():
        service_list = next(pt["service"]["ops_per_s"] for pt in r["points"]
                            if pt["route"] == "list" and pt["connections"] == int(c))
        w(f"  {int(c):>4} threads: {n['ops_per_s']:>8.0f} requests/s, p99 {n['p99_us']:.0f} us; "
          f"the service's list at {int(c)} needed {service_list:.0f}/s "
          f"({service_list / n['ops_per_s']:.2f} of it)")
    busiest = max(r["points"], key=lambda pt: pt["service"]["cpu"]["responder"] /
                  pt["service"]["cpu"]["wall"])
    resp = busiest["service"]["cpu"]["responder"] / busiest["service"]["cpu"]["wall"]
    resp_cpus = len(plan["responder"]) if plan and "responder" in plan else cpus
    w(f"  responder CPU at its busiest ({ROUTES[busiest['route']]} at {busiest['connections']}): "
      f"{resp:.2f} cores of the {resp_cpus} it may use; nats-server "
      f"{busiest['service']['cpu']['nats'] / busiest['service']['cpu']['wall']:.2f} cores")
    w("")

    checks = []

    def check(name, ok, text):
        checks.append((name, ok))
        w(f"  [{'PASS' if ok else 'MISS'}] {name}: {text}")

    def point(route, c):
        return next((pt for pt in r["points"] if pt["route"] == route and pt["connections"] == c),
                    None)

    w("checks:")
    pt = point("list", 64)
    if pt:
        thr = pt["service"]["ops_per_s"] / pt["probe"]["ops_per_s"]
        p99 = pt["service"]["p99_us"] / max(1, pt["probe"]["p99_us"])
        check("list at 64, throughput", thr >= LIST_THROUGHPUT,
              f"{thr:.2f} of the ceiling (at least {LIST_THROUGHPUT})")
        check("list at 64, p99", p99 <= LIST_P99, f"{p99:.2f} times the probe's (at most {LIST_P99})")
        cpu = cpu_ratio(pt)
        check("list at 64, CPU per request", cpu <= LIST_CPU_AT_64,
              f"{pt['service']['cpu_us_per_req']:.0f} us, {cpu:.2f} times the probe's "
              f"{pt['probe']['process_cpu_us_per_op']:.0f} us per operation "
              f"(at most {LIST_CPU_AT_64})")
    pt = point("list", 256)
    if pt:
        p99 = pt["service"]["p99_us"] / max(1, pt["probe"]["p99_us"])
        check("list at 256, p99", p99 <= LIST_P99_AT_256 and
              pt["service"]["p99_us"] <= LIST_P99_AT_256_US,
              f"{pt['service']['p99_us'] / 1000:.1f} ms, {p99:.2f} times the probe's "
              f"{pt['probe']['p99_us'] / 1000:.1f} ms (at most {LIST_P99_AT_256} times, and "
              f"{LIST_P99_AT_256_US / 1000:.0f} ms)")
    pt = point("add", 64)
    if pt:
        thr = pt["service"]["ops_per_s"] / pt["probe"]["ops_per_s"]
        check("add at 64, throughput", thr >= ADD_THROUGHPUT,
              f"{thr:.2f} of the add ceiling (at least {ADD_THROUGHPUT})")
    for route in ("list", "add"):
        pt = point(route, 1)
        if pt:
            p50 = pt["service"]["p50_us"] / max(1, pt["probe"]["p50_us"])
            check(f"{route} at 1, p50", p50 <= P50_AT_ONE,
                  f"{pt['service']['p50_us']:.0f} us, {p50:.2f} times the probe's "
                  f"{pt['probe']['p50_us']:.0f} us (at most {P50_AT_ONE})")
    idle = r["idle"]
    growth = mib(idle["rss_held_kb"] - idle["rss_before_kb"])
    speed = idle["during"]["ops_per_s"] / idle["baseline"]["ops_per_s"]
    check(f"{IDLE_CONNECTIONS} idle connections, memory",
          idle["held"] == IDLE_CONNECTIONS and growth <= IDLE_GROWTH_MIB,
          f"{idle['held']} held ({idle['failed_first_requests']} first requests failed, "
          f"{idle['dropped']} closed by the service), RSS {mib(idle['rss_before_kb']):.0f} -> "
          f"{mib(idle['rss_held_kb']):.0f} MiB (+{growth:.1f}, at most {IDLE_GROWTH_MIB}); "
          f"{mib(idle['rss_closed_kb']):.0f} MiB once closed")
    check(f"{IDLE_CONNECTIONS} idle connections, other requests", speed >= IDLE_SPEED,
          f"list at 64 {idle['during']['ops_per_s']:.0f}/s while held, "
          f"{idle['baseline']['ops_per_s']:.0f}/s just before ({speed:.2f}, at least {IDLE_SPEED}); "
          f"p99 {idle['during']['p99_us']:.0f} vs {idle['baseline']['p99_us']:.0f} us")
    si = r["silent"]
    ok = si["code201"] == SILENT_REQUESTS and si["within_limit"] == SILENT_REQUESTS
    check(f"silent account service, {SILENT_REQUESTS} requests", ok,
          f"{si['answered']:.0f} answered, {si['code201']:.0f} with 201, "
          f"{si['within_limit']:.0f} within {SILENT_LIMIT} s; p50 {si['p50_ms']:.0f} ms, "
          f"max {si['max_ms']:.0f} ms")
    check("silent account service, threads", si["threads_max"] <= si["threads_before"],
          f"{si['threads_before']:.0f} before, at most {si['threads_max']:.0f} while waiting, "
          f"{si['threads_after']:.0f} after")
    soak = r["soak"]
    base = r["rss_after_warmup_kb"]
    grew = soak["rss_after_kb"] / base - 1
    check(f"memory after {SOAK_SECONDS} s at 256", grew <= SOAK_GROWTH,
          f"RSS {mib(base):.1f} MiB after warm-up, {mib(soak['rss_warm_kb']):.1f} before the run, "
          f"{mib(soak['rss_after_kb']):.1f} after it ({grew * 100:+.1f}%, at most "
          f"+{SOAK_GROWTH * 100:.0f}%), {mib(soak['rss_settled_kb']):.1f} 2 s later; "
          f"{soak['run']['ops_per_s']:.0f} requests/s, {soak['run']['errors']:.0f} errors")
    w(f"  {sum(ok for _, ok in checks)} of {len(checks)} met")
    w("")

    w("ratios measured in this run (service / ceiling):")
    for route in ("list", "add"):
        parts = []
        for pt in r["points"]:
            if pt["route"] != route:
                continue
            p, s = pt["probe"], pt["service"]
            parts.append(f"{pt['connections']}: thr {s['ops_per_s'] / p['ops_per_s']:.2f}, "
                         f"p99 {s['p99_us'] / max(1, p['p99_us']):.2f}")
        w(f"  {ROUTES[route]:<17} " + "; ".join(parts))
    for route in ("list", "add"):
        parts = [f"{pt['connections']}: {pt['service']['cpu_us_per_req']:.0f}"
                 for pt in r["points"] if pt["route"] == route]
        w(f"  CPU us per request, {route}: " + ", ".join(parts))
    for route in ("list", "add"):
        parts = [f"{pt['connections']}: {pt['probe']['process_cpu_us_per_op']:.0f}"
                 for pt in r["points"] if pt["route"] == route]
        w(f"  CPU us per probe operation, {route}: " + ", ".join(parts))
    for route in ("list", "add"):
        parts = [f"{pt['connections']}: {cpu_ratio(pt):.2f}"
                 for pt in r["points"] if pt["route"] == route]
        w(f"  CPU per operation, service / probe, {route}: " + ", ".join(parts))
    w(f"  peak RSS of the service: {mib(r['peak_rss_kb']):.1f} MiB")
    if "compare" in r:
        c = r["compare"]
        w(f"  settings compared, list at {c['connections']}: A as set, B with "
          f"{c['settings']!r}; CPU us per request "
          + ", ".join(f"{x['config']} {x['cpu_us_per_req']:.1f}" for x in c["rounds"])
          + f"; median A {c['a_cpu_us_per_req']:.1f}, B {c['b_cpu_us_per_req']:.1f}, B / A "
          f"{c['ratio']:.3f}; stdout bytes per round "
          + ", ".join(f"{x['stdout_bytes']}" for x in c["rounds"]))
    text = "\n".join(out) + "\n"
    (b.dir / "report.txt").write_text(text)
    sys.stdout.write(text)


def hold():
    """Starts the servers and the seeded service, prints where they are, and waits for a line on
    standard input: for profiling by hand."""
    b = Bench()
    try:
        b.start_servers()
        b.start_responder()
        b.start_service()
        b.seed()
        print(f"port={b.port} service_pid={b.service.pid} db_pid={b.db_pid} "
              f"nats_url={b.nats_url} mysql_port={b.env['DR_MYSQL_PORT']} dir={b.dir}", flush=True)
        print(f"  wrk: BENCH_LUA_DIR={HERE / 'wrk'} BENCH_LIST_TOKEN={LIST['token']} "
              f"BENCH_ADD_TOKEN={ADD['token']} wrk -s {HERE / 'wrk/list.lua'} "
              f"http://127.0.0.1:{b.port}/", flush=True)
        sys.stdin.readline()
    finally:
        b.stop_all()


if __name__ == "__main__":
    hold() if sys.argv[1:] == ["--hold"] else Bench().run()
