"""A full disk, under load: the service's console on outputs that refuse every write (/dev/full,
a file that cannot grow), where requests are answered as usual and no write is retried; and a
database whose InnoDB space cannot grow, where changes answer Database E! and reads go on, until
there is room again, without a restart."""

import collections
import os
import resource
import signal
import time

import pytest

import harness as h

TOKEN, TENANT, UUID = "tok-full-disk", 73, "uuid-full-disk"
TOKENS = {TOKEN: (TENANT, UUID), **h.MARKER}
OK = (200, "ok!")
DATABASE_E = (203, "Database E!")
WORKERS = 4
ROUNDS = 25  # of each worker, in each phase
ADD_TITLE, GROUP_TITLE = "设备添加", "控制组添加"


def code_msg(record):
    env = record["envelope"]
    return None if env is None else env[:2]


def rounds_done(records, kind):
    """Whether every worker has had ROUNDS requests of kind answered."""
    done = collections.Counter(r["worker"] for r in list(records)
                               if r["kind"] == kind and r["status"])
    return all(done[i] >= ROUNDS for i in range(WORKERS))


def run_load(port, records, prefix, steps):
    """WORKERS keep-alive clients sending steps until each has had ROUNDS adds answered."""
    workers = h.cluster_load(port, {TOKEN: TOKENS[TOKEN]}, prefix, steps, records, WORKERS)
    try:
        h.wait_until(lambda: rounds_done(records, "add"), f"{ROUNDS} rounds of {prefix}")
    finally:
        workers.stop()


def cpu_seconds(pid):
    """The user and system CPU time process pid has used."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def figures(records):
    kinds = collections.Counter(" ".join(map(str, (r["kind"], *(code_msg(r) or [r["status"]]))))
                                for r in records)
    return (f"{len(records)} requests, {sum(1 for r in records if code_msg(r) != OK)} failed, "
            f"{dict(kinds)}")


def logged(account):
    return sorted((l["T_title"], l["T_txt"]) for l in account)


# --- the console on a full disk -----------------------------------------------------------------

FILE_LIMIT = 4096


def file_that_cannot_grow():
    """In the service's process: files it writes cannot grow past 4 KiB (a write beyond fails
    with EFBIG instead of raising SIGXFSZ), as a log file on a full disk cannot."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_LIMIT, FILE_LIMIT))


# Where standard output and standard error go (None: a file of the service's directory), and
# what runs in its process first. /dev/full refuses every write with ENOSPC; it is not a file,
# so every line goes through the console's writer thread, where a file is written by the caller.
CONSOLES = {
    "both-on-dev-full": (("/dev/full", "/dev/full"), None),
    "stdout-on-dev-full": (("/dev/full", None), None),
    "files-that-cannot-grow": ((None, None), file_that_cannot_grow),
}
IDLE = 3.0  # seconds


@pytest.fixture(params=list(CONSOLES))
def full_console(request):
    outputs, preexec = CONSOLES[request.param]
    with h.peers(TOKENS, "fulldisk", "dr-it-full-disk-") as s:
        s.name = request.param
        s.svc = h.start_service(s.tmp.path / "svc",
                                h.conf_text(s.port, f"127.0.0.1:{s.nats.port}", s.db),
                                port=s.port, preexec=preexec, outputs=outputs)
        s.started.append(s.svc)
        yield s


def test_console_that_refuses_writes_under_load(full_console):
    s = full_console
    records = []
    run_load(s.port, records, "c", lambda i, sn, n: [
        ("add", "POST", "/Device/Add", [("T_sn", sn)]),
        ("list", "GET", "/Device/List", None)])
    outcomes = collections.Counter((r["kind"], code_msg(r)) for r in records)
    assert set(outcomes) == {("add", OK), ("list", OK)}, [r for r in records
                                                          if code_msg(r) != OK][:3]

    added = sorted(r["sn"] for r in records if r["kind"] == "add")
    rows = s.db.sql(f"SELECT t_sn FROM device WHERE t_pid = {TENANT}")
    assert sorted(r[0] for r in rows) == added
    assert logged(h.logs_before_marker(s.account, s.port)) == [(ADD_TITLE, sn) for sn in added]

    # A refused write is given up on, not tried again: idle, the process uses next to no CPU.
    before = cpu_seconds(s.svc.pid)
    time.sleep(IDLE)
    spent = cpu_seconds(s.svc.pid) - before
    print(f"\nfull console {s.name}: {figures(records)}, {spent:.2f} s CPU in {IDLE:g} s idle")
    assert spent < IDLE / 2, spent
    status, _, body = h.Client(s.port, TOKEN).request("GET", "/Device/List")
    assert status == 200 and h.envelope(body)[:2] == OK
    if s.name == "stdout-on-dev-full":
        # The start-up lines of standard output are lost; standard error has its own.
        assert s.svc.stderr_text() == f"{s.port}\n"
    if s.name == "files-that-cannot-grow":
        assert len(s.svc.stdout()) == FILE_LIMIT  # the lines after were refused

    # Its last words cannot be written either, and it ends as usual.
    s.svc.send_signal(signal.SIGTERM)
    assert s.svc.wait(60) == -signal.SIGTERM


# --- the database's disk full -------------------------------------------------------------------

# The system tablespace holds every table (none of their own), and it has a fixed size: 8 MiB
# beyond the 12 MiB that the server's installation gave it, and no file of it grows.
FIXED_SPACE = ("--innodb-file-per-table=0", "--innodb-data-file-path=ibdata1:12M;ibdata2:8M")
FILLER_TENANT = 74
TABLE_FULL = "Error 1114: The table 'device' is full"


@pytest.fixture
def full_database():
    """h.peers with a MariaDB of its own whose space cannot grow (FIXED_SPACE), and the service
    on it."""
    with h.peers(TOKENS, "fulldisk", "dr-it-full-db-") as e:
        mariadb = h.PrivateMariaDB(e.tmp.path, FIXED_SPACE)
        e.svc = None
        try:
            e.db = mariadb.db
            e.svc = h.start_service(e.tmp.path / "svc",
                                    h.conf_text(e.port, f"127.0.0.1:{e.nats.port}", e.db),
                                    port=e.port)
            yield e
        finally:
            if e.svc is not None:
                e.svc.stop()
            h.stop_mariadb(mariadb)
            mariadb.cleanup()


# The service's two tables, and the text columns of each that filler rows fill.
TABLES = {"device": ("t_sn", "t_dev_name", "t_tab"), "device_sensor": ("t_name", "t_text")}


def insert_rows(db, table, count, text):
    columns = TABLES[table]
    row = ", ".join([str(FILLER_TENANT)] + [f"'{text}'"] * len(columns) + ["NOW()", "NOW()"])
    db.sql(f"INSERT INTO {table} (t_pid, {', '.join(columns)}, create_time, update_time) "
           f"VALUES " + ",".join(f"({row})" for _ in range(count)))


def table_full(db, table, count, text):
    """Whether the insert of count filler rows into table is refused for a full table; raises
    for any other failure."""
    try:
        insert_rows(db, table, count, text)
        return False
    except RuntimeError as e:
        assert "ERROR 1114" in str(e), e
        return True


def fill(db):
    """Fills the tablespace with rows of FILLER_TENANT, long ones and then short ones like the
    service's, until not one more goes into either table (the pages a table has already taken
    hold rows after the tablespace has none to give); gives how many."""
    count = -1
    while True:
        for table in TABLES:
            for text in ("f" * 250, "f"):
                batch = 1024
                while batch >= 1:
                    if table_full(db, table, batch, text):
                        batch //= 2
        # The purge of the inserts' undo records frees pages of the same space, which a later
        # insert (the service's) could take: once it is done, what it freed is filled too.
        db.sql("SET GLOBAL innodb_max_purge_lag_wait = 0")
        now = sum(int(db.sql(f"SELECT COUNT(*) FROM {table} WHERE t_pid = {FILLER_TENANT}")[0][0])
                  for table in TABLES)
        if now == count:
            return count
        count = now


def delete_filler(db):
    for table in TABLES:
        db.sql(f"DELETE FROM {table} WHERE t_pid = {FILLER_TENANT}")


def test_database_whose_space_is_full_refuses_changes_until_freed(full_database):
    e = full_database
    c = h.Client(e.port, TOKEN)
    status, _, body = c.request("POST", "/Device/Add", [("T_sn", "before")])
    assert status == 200 and h.envelope(body)[:2] == OK
    # Also adds the marker's device, while there is room for it.
    assert logged(h.logs_before_marker(e.account, e.port)) == [(ADD_TITLE, "before")]
    filler = fill(e.db)

    def steps(i, sn, n):
        return [("add", "POST", "/Device/Add", [("T_sn", sn)]),
                ("list", "GET", "/Device/List", None),
                ("cg-add", "POST", "/ControlGroup/Add", [("T_name", sn)]),
                ("cg-list", "GET", "/ControlGroup/List", None)]

    full, freed = [], []
    run_load(e.port, full, "full-", steps)
    delete_filler(e.db)
    # The deleted rows' pages are free once purged: until then the space is still full.
    h.wait_until(lambda: not any(table_full(e.db, table, 100, "p" * 250) for table in TABLES),
                 "room for 100 rows in each table once the filler is deleted")
    delete_filler(e.db)
    run_load(e.port, freed, "freed-", steps)
    assert e.svc.poll() is None

    print(f"\nfull database ({filler} filler rows): full: {figures(full)}; "
          f"freed: {figures(freed)}")
    expect_full = {"add": DATABASE_E, "cg-add": DATABASE_E, "list": OK, "cg-list": OK}
    assert [r for r in full if code_msg(r) != expect_full[r["kind"]]] == []
    assert all(r["envelope"][2] is None for r in full if r["kind"].endswith("add"))
    # Nothing the full database refused is stored: the lists show what was there before.
    assert {tuple(d["T_sn"] for d in r["envelope"][2]) for r in full
            if r["kind"] == "list"} == {("before",)}
    assert {len(r["envelope"][2]) for r in full if r["kind"] == "cg-list"} == {0}
    assert [r for r in freed if code_msg(r) != OK] == []

    added = sorted(r["sn"] for r in freed if r["kind"] == "add")
    grouped = sorted(r["sn"] for r in freed if r["kind"] == "cg-add")
    rows = e.db.sql(f"SELECT t_sn FROM device WHERE t_pid = {TENANT}")
    assert sorted(r[0] for r in rows) == sorted(["before", *added])
    rows = e.db.sql(f"SELECT t_name FROM device_sensor WHERE t_pid = {TENANT}")
    assert sorted(r[0] for r in rows) == grouped
    assert logged(h.logs_before_marker(e.account, e.port)) == sorted(
        [(ADD_TITLE, sn) for sn in ["before", *added]] + [(GROUP_TITLE, sn) for sn in grouped])

    out = e.svc.stdout_text()
    failures = [line for line in out.splitlines()
                if line.startswith("[ORM]") and " - [FAIL " in line]
    refused = sum(1 for r in full if r["kind"].endswith("add"))
    assert len([line for line in failures if "Error 1114" in line]) == refused, failures[:3]
    assert TABLE_FULL in out
