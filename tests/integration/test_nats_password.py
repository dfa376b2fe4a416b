"""User information in NatsServer_Url that holds the delimiters of a URL: the real binary sends the
right credentials to a nats-server that checks them, and no output ever shows a password."""

import json
import subprocess

import pytest

import harness

INIT = "============Nats init============\n"
FAILED = "nats 连接失败！\n"
OK = "nats OK！\n"

# The connection step comes before the database is opened: with a database nobody listens on, a
# start-up that got past NATS stops right after "nats OK！".
NO_DATABASE = harness.Database("127.0.0.1", 1, "nobody", "unused", "none")

# user, password as the server knows them
USERS = [
    ("bob", "Kq7/Zv9"),
    ("amy", "Kq7?Zv9#Wd4"),
    ("cal", "Kq7@Zv9:Wd4"),
    ("dan", 'Kq7"Zv9\\Wd4'),
    ("e@ve", "Kq7://Zv9"),
]


@pytest.fixture(scope="module")
def server():
    tmp = harness.TempDir("dr-it-natspass-")
    conf = tmp.path / "users.conf"
    conf.write_text(json.dumps(
        {"authorization": {"users": [{"user": u, "password": p} for u, p in USERS]}}))
    proc = harness.start_nats(tmp.path / "nats", extra=("-c", str(conf)))
    yield proc
    proc.stop()
    tmp.cleanup()


@pytest.fixture
def workdir():
    tmp = harness.TempDir("dr-it-natspass-")
    yield tmp.path.resolve()
    tmp.cleanup()


def run_until_exit(workdir, setting, timeout=30):
    proc = harness.start_service(workdir, harness.conf_text(harness.free_port(), setting,
                                                            NO_DATABASE), wait=False)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.stop()
        raise
    return proc


def assert_nothing_shown(proc, password):
    """Neither the password nor any piece of it between the characters that could cut a URL."""
    out = proc.stdout() + proc.stderr()
    pieces = [password] + [p for p in "".join(c if c.isalnum() else " " for c in password).split()]
    for piece in pieces:
        assert piece.encode() not in out, piece


@pytest.mark.parametrize("setting, password", [
    ("bob:Kq7/Zv9@127.0.0.1:{port}", "Kq7/Zv9"),
    ("amy:Kq7?Zv9#Wd4@127.0.0.1:{port}", "Kq7?Zv9#Wd4"),
    ("cal:Kq7@Zv9:Wd4@127.0.0.1:{port}", "Kq7@Zv9:Wd4"),
    ("dan:Kq7%22Zv9%5CWd4@127.0.0.1:{port}", 'Kq7"Zv9\\Wd4'),
    ("e@ve:Kq7://Zv9@127.0.0.1:{port}", "Kq7://Zv9"),
    # A later entry without a scheme of its own, its password holding "://".
    ("127.0.0.1:{dead},e@ve:Kq7://Zv9@127.0.0.1:{port}", "Kq7://Zv9"),
], ids=["slash", "query_and_fragment_marks", "at_and_colon", "escaped_quote_and_backslash",
        "at_in_user_scheme_mark_in_password", "scheme_mark_in_later_entry"])
def test_password_with_url_delimiters_is_accepted_by_the_server(server, workdir, setting,
                                                                password):
    proc = run_until_exit(workdir, setting.format(port=server.port, dead=harness.free_port()))
    assert proc.stdout_text().startswith(INIT + OK), proc.stdout_text() + proc.stderr_text()
    assert_nothing_shown(proc, password)


@pytest.mark.parametrize("setting, password, error", [
    ("bob:Kq7/Zv9x@127.0.0.1:{port}", "Kq7/Zv9x", "nats: Authorization Violation"),
    ("bob:Kq7/Zv9@127.0.0.1:abc", "Kq7/Zv9",
     'invalid URL "nats://bob:xxxxx@127.0.0.1:abc": invalid port ":abc" after host'),
    ("bob:Kq7%zzZv9@127.0.0.1:{port}", "Kq7%zzZv9",
     'invalid URL "nats://bob:xxxxx@127.0.0.1:{port}": invalid URL escape in user information'),
    ("Kq7/Zv9@bad host", "Kq7/Zv9",
     'invalid URL "nats://xxxxx@bad host:4222": invalid character " " in host name'),
], ids=["wrong_password", "bad_port", "bad_escape_in_password", "token_bad_host"])
def test_stop_never_shows_the_password(server, workdir, setting, password, error):
    proc = run_until_exit(workdir, setting.format(port=server.port))
    assert proc.poll() == 2
    assert proc.stdout_text() == INIT + FAILED
    assert proc.stderr_text().partition("\n")[0] == error.format(port=server.port)
    assert_nothing_shown(proc, password)
