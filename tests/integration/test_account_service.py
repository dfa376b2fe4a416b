"""The stand-in account service's own output: a --url that carries a password or a token is shown
with "***" in its place, whether the connection fails for want of a server or for wrong
credentials, and it still connects with the right ones."""

import json
import subprocess

import pytest

import harness

PASSWORD = "Wq4sEcr3tXz"
TOKEN = "Tk9sEcr3tVb"


@pytest.fixture
def workdir():
    tmp = harness.TempDir("dr-it-account-")
    yield tmp.path
    tmp.cleanup()


@pytest.fixture(scope="module")
def server():
    tmp = harness.TempDir("dr-it-account-")
    conf = tmp.path / "users.conf"
    conf.write_text(json.dumps(
        {"authorization": {"users": [{"user": "amy", "password": PASSWORD}]}}))
    proc = harness.start_nats(tmp.path / "nats", extra=("-c", str(conf)))
    yield proc
    proc.stop()
    tmp.cleanup()


def run_to_exit(*args):
    """The stand-in's exit status and standard error, for arguments that make it stop."""
    done = subprocess.run([str(harness.ACCOUNT_SERVICE), *args], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=30, check=False)
    return done.returncode, done.stdout.decode("utf-8", "replace") + done.stderr.decode(
        "utf-8", "replace")


@pytest.mark.parametrize("url, shown", [
    ("nats://amy:{p}@127.0.0.1:{port}", "nats://amy:***@127.0.0.1:{port}"),
    ("nats://{t}@127.0.0.1:{port}", "nats://***@127.0.0.1:{port}"),
    ("amy:{p}@127.0.0.1:{port}", "amy:***@127.0.0.1:{port}"),
    ("nats://amy:{p}@127.0.0.1:{port},nats://{t}@127.0.0.1:{port}",
     "nats://amy:***@127.0.0.1:{port},nats://***@127.0.0.1:{port}"),
    ("nats://amy:a@{p}@127.0.0.1:{port}", "nats://amy:***@127.0.0.1:{port}"),
    ("nats://amy:{p}@127.0.0.1:x{p}", "nats://amy:***@127.0.0.1:x***"),
])
def test_no_server_shows_the_url_without_its_secret(url, shown):
    port = harness.free_port()  # nobody listens there
    fill = {"p": PASSWORD, "t": TOKEN, "port": port}
    status, output = run_to_exit("--url", url.format(**fill))
    assert status == 1, output
    assert "connect to " + shown.format(**fill) + ":" in output
    assert PASSWORD not in output
    assert TOKEN not in output


def test_wrong_password_is_not_shown(server):
    wrong = PASSWORD + "x"
    status, output = run_to_exit("--url", f"nats://amy:{wrong}@127.0.0.1:{server.port}")
    assert status == 1, output
    assert f"connect to nats://amy:***@127.0.0.1:{server.port}:" in output
    assert wrong not in output
    assert PASSWORD not in output


def test_url_joined_to_its_option_is_not_shown():
    status, output = run_to_exit(f"--url=nats://amy:{PASSWORD}@127.0.0.1:4222")
    assert status == 2, output
    assert "unknown option --url=nats://amy:***@127.0.0.1:4222" in output
    assert PASSWORD not in output


def test_right_password_connects(server, workdir):
    proc = harness.start_account_service(
        workdir, f"nats://amy:{PASSWORD}@127.0.0.1:{server.port}", {"good": (1, "u-1")})
    try:
        assert proc.poll() is None
    finally:
        proc.stop()
    assert PASSWORD not in proc.stdout_text() + proc.stderr_text()
