"""The database start step of the real binary: schema synchronisation line by line, and the stop
when the database cannot be registered. The service logs in as a user of its own whose password
holds "@", ":" and "/"; no output may ever show that password."""

import random
import re
import string

import pytest

import harness

PASSWORD = "p@ss:w/rd"
STAMP = r"\[ORM\]\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "

CONTROL_GROUP_CREATE = """\
create table `device_sensor` 
    -- --------------------------------------------------
    --  Table Structure for `device-registry/models/Device.ControlGroup`
    -- --------------------------------------------------
    CREATE TABLE IF NOT EXISTS `device_sensor` (
        `ID` integer AUTO_INCREMENT NOT NULL PRIMARY KEY,
        `t_pid` integer NOT NULL DEFAULT 0 ,
        `t_name` varchar(256) NOT NULL DEFAULT '' ,
        `t_text` longtext NOT NULL,
        `create_time` datetime NOT NULL,
        `update_time` datetime NOT NULL
    ) ENGINE=InnoDB;
    CREATE INDEX `device_sensor_t_pid` ON `device_sensor` (`t_pid`);

"""

DEVICE_CREATE = """\
create table `device` 
    -- --------------------------------------------------
    --  Table Structure for `device-registry/models/Device.Device`
    -- --------------------------------------------------
    CREATE TABLE IF NOT EXISTS `device` (
        `ID` integer AUTO_INCREMENT NOT NULL PRIMARY KEY,
        `t_pid` integer NOT NULL DEFAULT 0 ,
        `t_sn` varchar(256) NOT NULL DEFAULT '' ,
        `t_dev_name` varchar(256) NOT NULL DEFAULT '' ,
        `t_tab` varchar(256) NOT NULL DEFAULT '' ,
        `create_time` datetime NOT NULL,
        `update_time` datetime NOT NULL
    ) ENGINE=InnoDB;
    CREATE INDEX `device_t_pid` ON `device` (`t_pid`);

"""

BOTH_EXIST = ("table `device_sensor` already exists, skip\n"
              "table `device` already exists, skip\n")


@pytest.fixture(scope="module")
def servers():
    tmp = harness.TempDir("dr-it-schema-")
    nats = harness.start_nats(tmp.path / "nats")
    admin = harness.shared_database()
    user = "drs_" + "".join(random.choices(string.ascii_lowercase + string.digits, k=8))
    admin.sql(f"CREATE USER '{user}'@'127.0.0.1' IDENTIFIED BY '{PASSWORD}'", database="")
    yield nats, admin, user
    admin.sql(f"DROP USER IF EXISTS '{user}'@'127.0.0.1'", database="")
    nats.stop()
    tmp.cleanup()


@pytest.fixture
def workdir():
    tmp = harness.TempDir("dr-it-schema-run-")
    yield tmp.path.resolve()
    tmp.cleanup()


@pytest.fixture
def database(servers):
    _, admin, user = servers
    db = admin.fresh("schema")
    admin.sql(f"GRANT ALL PRIVILEGES ON `{db.database}`.* TO '{user}'@'127.0.0.1'", database="")
    yield db
    admin.sql(f"DROP DATABASE IF EXISTS `{db.database}`", database="")


def conf(servers, port, database, password=PASSWORD, url_port=None):
    nats, admin, user = servers
    login = harness.Database(admin.host, admin.port, user, password, database)
    text = harness.conf_text(port, f"127.0.0.1:{nats.port}", login)
    if url_port is not None:
        text = text.replace(f"MysqlServer_UrlPort = {admin.host}:{admin.port}",
                            f"MysqlServer_UrlPort = {url_port}")
    return text


def assert_no_password(proc):
    assert PASSWORD not in proc.stdout_text()
    assert PASSWORD not in proc.stderr_text()


def start_output(servers, workdir, db):
    """Starts the service, waits for its listener, stops it; gives what it wrote before the
    listener's entry, from the synchronisation's first line on (checked to be the only ones)."""
    port = harness.free_port()
    proc = harness.start_service(workdir, conf(servers, port, db.database), port=port)
    try:
        out = proc.stdout_text()
    finally:
        proc.stop()
    assert_no_password(proc)
    running = out.index("http server Running on http://")
    head = out[:out.rfind("\n", 0, running) + 1]
    starts = [m.start() for m in re.finditer(r"^(create table `|table `)", head, re.M)]
    assert starts, head
    before = head[:starts[0]]
    assert "already exists" not in before and "create table" not in before
    return head[starts[0]:]


def test_first_start_creates_both_tables_and_a_second_start_skips_them(servers, workdir,
                                                                      database):
    assert start_output(servers, workdir, database) == CONTROL_GROUP_CREATE + DEVICE_CREATE
    assert start_output(servers, workdir, database) == BOTH_EXIST
    cols = database.sql("SELECT COLUMN_NAME FROM information_schema.columns WHERE "
                        "table_schema = DATABASE() AND table_name = 'device' "
                        "ORDER BY ORDINAL_POSITION")
    assert [c[0] for c in cols] == ["ID", "t_pid", "t_sn", "t_dev_name", "t_tab", "create_time",
                                    "update_time"]


def test_dropped_column_and_index_are_restored(servers, workdir, database):
    start_output(servers, workdir, database)
    database.sql("INSERT INTO device (t_pid, t_sn, t_dev_name, t_tab, create_time, update_time) "
                 "VALUES (1, 's', 'n', 't', NOW(), NOW())")
    database.sql("ALTER TABLE device DROP COLUMN t_tab")
    database.sql("DROP INDEX device_t_pid ON device")
    assert start_output(servers, workdir, database) == (
        "table `device_sensor` already exists, skip\n"
        "table `device` already exists, skip\n"
        "add column `device-registry/models/Device.Device.T_tab` for table `device`\n"
        "    ALTER TABLE `device` ADD COLUMN `t_tab` varchar(256) NOT NULL  DEFAULT '' \n"
        "create index `device_t_pid` for table `device`\n"
        "    CREATE INDEX `device_t_pid` ON `device` (`t_pid`);\n")
    assert database.sql("SELECT CONCAT('[', t_tab, ']') FROM device") == [["[]"]]


def test_lower_case_id_ends_the_synchronisation(servers, workdir, database):
    database.sql("CREATE TABLE device_sensor (id integer AUTO_INCREMENT NOT NULL PRIMARY KEY, "
                 "t_pid integer NOT NULL DEFAULT 0, t_name varchar(256) NOT NULL DEFAULT '', "
                 "t_text longtext NOT NULL, create_time datetime NOT NULL, "
                 "update_time datetime NOT NULL)")
    assert start_output(servers, workdir, database) == (
        "table `device_sensor` already exists, skip\n"
        "add column `device-registry/models/Device.ControlGroup.Id` for table `device_sensor`\n"
        "    ALTER TABLE `device_sensor` ADD COLUMN `ID` integer NOT NULL  DEFAULT 0 \n")
    # device was never looked at, and the service still serves.
    assert database.sql("SHOW TABLES LIKE 'device'") == []


def closed_port():
    """A loopback port that is bound by nobody a moment ago and listened on by nobody."""
    return harness.free_port()


@pytest.mark.parametrize("case", ["unreachable", "wrong password", "slash in database"])
def test_database_that_cannot_be_registered_stops_the_start(servers, workdir, database, case):
    port = harness.free_port()
    if case == "unreachable":
        text = conf(servers, port, database.database, url_port=f"127.0.0.1:{closed_port()}")
        reason = r"register db Ping `default`, Can't connect to server on '127\.0\.0\.1' \(\d+\)"
    elif case == "wrong password":
        text = conf(servers, port, database.database, password="x" + PASSWORD)
        reason = (r"register db Ping `default`, Error 1045: Access denied for user '[^']+'"
                  r"@'127\.0\.0\.1' \(using password: YES\)")
    else:
        text = conf(servers, port, database.database + "/x")
        reason = r"register db `default`, invalid DSN: did you forget to escape a param value\?"
    proc = harness.start_service(workdir, text, port=port, wait=False)
    try:
        status = proc.wait(timeout=60)
    finally:
        proc.stop()
    assert status == 2
    lines = proc.stdout_text().split("\n")
    assert lines[-1] == ""
    assert re.fullmatch(STAMP + reason, lines[-3]), lines[-3]
    assert lines[-2] == "must have one register DataBase alias named `default`"
    err = proc.stderr_text()
    assert "unknown DataBase alias name default\n" in err
    # Stopped before the listener stage: no port line.
    assert not err.startswith(f"{port}\n")
    assert "http server Running" not in proc.stdout_text()
    assert_no_password(proc)
