"""Start-up of the real binary: finding and parsing the settings file, the port line, the stops."""

import re
import shutil
import socket

import pytest

import harness

WARNING = "init global config instance failed. If you donot use this, just ignore it. "
HUGE = 10 * 1024 * 1024
COLOURS = {"W": "1;33", "C": "1;35", "I": "1;34"}


@pytest.fixture(scope="module")
def servers():
    tmp = harness.TempDir("dr-it-startup-")
    nats = harness.start_nats(tmp.path / "nats")
    db = harness.shared_database().fresh("startup")
    yield nats, db
    nats.stop()
    tmp.cleanup()


@pytest.fixture
def workdir():
    tmp = harness.TempDir("dr-it-startup-run-")
    yield tmp.path.resolve()
    tmp.cleanup()


@pytest.fixture
def procs():
    started = []
    yield started
    for proc in started:
        proc.stop()


def good_conf(servers, port, extra=""):
    nats, db = servers
    return harness.conf_text(port, f"127.0.0.1:{nats.port}", db, extra)


def stopped(proc, timeout=30):
    """The exit status of a process that must end by itself."""
    try:
        return proc.wait(timeout=timeout)
    except Exception:
        proc.stop()
        raise


def entries(proc, tag):
    """The console log entries of one level tag ("W", "C", ...) on standard output."""
    marker = f"\x1b[{COLOURS[tag]}m[{tag}]\x1b[0m "
    return [line for line in proc.stdout_text().split("\n") if marker in line]


def test_port_line_and_listener(servers, workdir, procs):
    port = harness.free_port()
    proc = harness.start_service(workdir, good_conf(servers, port), port=port)
    procs.append(proc)
    assert proc.stderr() == f"{port}\n".encode()
    assert entries(proc, "W") == []  # conf/app.conf is in the working directory
    running = entries(proc, "I")
    assert len(running) == 1 and running[0].endswith(f" http server Running on http://:{port}")
    # A settings file was parsed, so entries carry their source location.
    assert "\x1b[0m [main.cpp:" in running[0]


def test_run_mode_preset_renames_the_file(servers, workdir, procs):
    port = harness.free_port()
    (workdir / "conf").mkdir()
    (workdir / "conf" / "dev.app.conf").write_text(
        good_conf(servers, 1, f"[dev]\nhttpport = {port}\n"))
    proc = harness.start_service(workdir, env={"APP_RUNMODE": "dev"}, port=port)
    procs.append(proc)
    assert proc.stderr() == f"{port}\n".encode()
    # The reader's own attempt is always at conf/app.conf, which is not there.
    assert len(entries(proc, "W")) == 1


def test_huge_line_that_parses(servers, workdir, procs):
    port = harness.free_port()
    conf = good_conf(servers, port, "# " + "c" * HUGE + "\nunknown_key = " + "v" * HUGE + "\n")
    proc = harness.start_service(workdir, conf, port=port)
    procs.append(proc)
    assert proc.stderr() == f"{port}\n".encode()


@pytest.mark.parametrize("argv0", ["absolute", "relative"])
def test_file_only_under_program_dir(servers, workdir, procs, argv0):
    port = harness.free_port()
    program = workdir / "program"
    (program / "conf").mkdir(parents=True)
    shutil.copy2(harness.SERVICE, program / "device-registry")
    (program / "conf" / "app.conf").write_text(good_conf(servers, port))
    run = workdir / "run"
    run.mkdir()
    command = str(program / "device-registry") if argv0 == "absolute" else "../program/device-registry"
    proc = harness.Proc([command], run, env={"TZ": "UTC"}, name="service")
    procs.append(proc)
    assert harness.wait_port(port, 20, proc), proc.stdout_text() + proc.stderr_text()
    assert proc.stderr() == f"{port}\n".encode()
    warnings = entries(proc, "W")
    assert len(warnings) == 1
    # Written before any file was parsed: no source location, then the two spaces of the message.
    assert warnings[0].endswith(
        "[W]\x1b[0m  " + WARNING + " open conf/app.conf: no such file or directory")
    assert proc.stdout_text().index(WARNING) < proc.stdout_text().index("http server Running")


def test_port_in_use_ends_with_status_0(servers, workdir):
    with socket.socket() as blocker:
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        port = blocker.getsockname()[1]
        proc = harness.start_service(workdir, good_conf(servers, port), wait=False)
        assert stopped(proc) == 0
    assert proc.stderr() == f"{port}\n".encode()  # stages 1 to 7 ran
    critical = entries(proc, "C")
    assert len(critical) == 1
    # Source location, one space, then the message with its two spaces before the error.
    assert re.search(r"\[main\.cpp:\d+\]  ListenAndServe:  \S", critical[0]), critical[0]


def bad_line(_):
    return ("appname = x\nhttpport\n", 'read the content error: "httpport", should key = val')


def directory(workdir):
    (workdir / "conf" / "app.conf").mkdir(parents=True)
    return None, f"read {workdir}/conf/app.conf: is a directory"


def missing_include(workdir):
    return ("appname = x\ninclude Missing.conf\n",
            f"open {workdir}/conf/missing.conf: no such file or directory")


def bad_included_line(workdir):
    (workdir / "conf").mkdir()
    (workdir / "conf" / "extra.conf").write_text("key_without_value\n")
    return ("include extra.conf\n",
            'read the content error: "key_without_value", should key = val')


def huge_bad_line(_):
    line = "x" * HUGE
    return (line + "\n", f'read the content error: "{line}", should key = val')


@pytest.mark.parametrize("case", [bad_line, directory, missing_include, bad_included_line,
                                  huge_bad_line], ids=lambda f: f.__name__)
def test_settings_file_that_cannot_be_read_or_parsed_stops(workdir, case):
    conf, error = case(workdir)
    proc = harness.start_service(workdir, conf, wait=False)
    assert stopped(proc) == 2  # a stop, not a crash (that would be a negative status)
    err = proc.stderr_text()
    assert err.startswith(error + "\n")
    assert len(err) > len(error) + 1  # followed by the trace
    # The stop comes before the port line and before anything listens.
    assert "http server Running" not in proc.stdout_text()


def test_bad_line_is_also_the_readers_warning(workdir):
    proc = harness.start_service(workdir, "httpport\n", wait=False)
    assert stopped(proc) == 2
    warnings = entries(proc, "W")
    assert len(warnings) == 1
    assert warnings[0].endswith(
        WARNING + ' read the content error: "httpport", should key = val')
