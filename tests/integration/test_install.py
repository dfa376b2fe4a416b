"""`cmake --install` of this build into a private prefix: the binary, the example settings and
the systemd unit with its system user, the unit as systemd reads it, and the installed service
started as the unit starts it."""

import ctypes
import os
import re
import shutil
import stat
import subprocess
import sys

import pytest

import harness as h

UNIT = "lib/systemd/system/device-registry.service"
SETTINGS = "etc/device-registry/app.conf"
# The unit's working directory: the service reads conf/app.conf below it, and conf is a link to
# the settings' directory.
WORKDIR = "share/device-registry"
SYSUSERS = "lib/sysusers.d/device-registry.conf"
PLACEHOLDER = '"CHANGE-ME"'

# What the unit must say, by section and key.
REQUIRED = {
    ("Service", "User"): "device-registry",
    ("Service", "Restart"): "always",
    ("Service", "KillSignal"): "SIGTERM",
    ("Service", "KillMode"): "mixed",
    ("Service", "TimeoutStopSec"): "30s",
    ("Service", "LimitNOFILE"): "1048576",
    ("Service", "NoNewPrivileges"): "yes",
    ("Service", "ProtectSystem"): "strict",
    ("Service", "ProtectHome"): "yes",
    ("Service", "PrivateTmp"): "yes",
    ("Service", "PrivateDevices"): "yes",
    ("Service", "ProtectKernelTunables"): "yes",
    ("Service", "ProtectKernelModules"): "yes",
    ("Service", "ProtectKernelLogs"): "yes",
    ("Service", "ProtectControlGroups"): "yes",
    ("Service", "RestrictAddressFamilies"): "AF_INET AF_INET6 AF_UNIX",
    ("Service", "RestrictNamespaces"): "yes",
    ("Service", "LockPersonality"): "yes",
    ("Service", "MemoryDenyWriteExecute"): "yes",
    ("Service", "SystemCallArchitectures"): "native",
    ("Service", "CapabilityBoundingSet"): "",
    ("Service", "AmbientCapabilities"): "",
    ("Service", "PrivateMounts"): "yes",
    ("Service", "ProtectProc"): "invisible",
    # Not ProcSubset=pid: /metrics reads /proc/stat.
    ("Service", "SystemCallFilter"): ("@system-service", "~@privileged"),
    ("Service", "SystemCallErrorNumber"): "EPERM",
    ("Install", "WantedBy"): "multi-user.target",
}


def install(prefix, destdir=None):
    cmake = shutil.which("cmake")
    assert cmake, "cmake is not on PATH"
    env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
    if destdir is not None:
        env["DESTDIR"] = str(destdir)
    done = subprocess.run([cmake, "--install", str(h.BUILD), "--prefix", str(prefix)],
                          capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


# Keys whose lines add up; the value of such a key is the tuple of its lines.
LIST_KEYS = {"SystemCallFilter"}


def unit_settings(path):
    """{(section, key): value} of a unit file (each key once, but those of LIST_KEYS)."""
    settings, section = {}, None
    for line in path.read_text().splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        if key in LIST_KEYS:
            settings[(section, key)] = settings.get((section, key), ()) + (value,)
            continue
        assert (section, key) not in settings, f"{key}= twice in [{section}]"
        settings[(section, key)] = value
    return settings


def systemd_analyze(*args):
    tool = shutil.which("systemd-analyze") or "/usr/bin/systemd-analyze"
    assert os.access(tool, os.X_OK), "systemd-analyze is missing (scripts/deps installs systemd)"
    return subprocess.run([tool, *args], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "SYSTEMD_COLORS": "0", "SYSTEMD_PAGER": ""})


@pytest.fixture(scope="module")
def prefix():
    tmp = h.TempDir("dr-it-install-")
    root = tmp.path.resolve() / "prefix"
    install(root)
    yield root
    tmp.cleanup()


def test_files_in_place(prefix):
    binary = prefix / "bin" / "device-registry"
    assert binary.is_file() and os.access(binary, os.X_OK)
    assert binary.read_bytes() == (h.BUILD / "device-registry").read_bytes()
    settings = prefix / SETTINGS
    # It holds the database password: no access for others.
    assert stat.S_IMODE(settings.stat().st_mode) == 0o640
    assert (prefix / SYSUSERS).is_file()

    unit = unit_settings(prefix / UNIT)
    # The paths of this installation: the service reads conf/app.conf below its working dir,
    # where conf leads to the settings.
    assert unit[("Service", "ExecStart")] == str(binary)
    assert unit[("Service", "WorkingDirectory")] == str(prefix / WORKDIR)
    conf = prefix / WORKDIR / "conf"
    assert conf.is_symlink() and conf.resolve() == settings.parent
    assert sorted(p.name for p in (prefix / WORKDIR).iterdir()) == ["conf"]
    for where, value in REQUIRED.items():
        assert unit.get(where) == value, f"{where[1]}= in [{where[0]}]"
    assert unit[("Service", "Group")] == unit[("Service", "User")]


def test_unit_verifies(prefix):
    unit = prefix / UNIT
    done = systemd_analyze("verify", str(unit))
    # verify reports unknown keys and values it cannot parse only as warnings, with status 0:
    # any output at all is a finding.
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")

    # ... which it does here: a copy with a misspelt key is reported.
    broken = prefix / "broken" / unit.name
    broken.parent.mkdir()
    broken.write_text(unit.read_text().replace("LockPersonality=", "LockPersonalty="))
    done = systemd_analyze("verify", str(broken))
    assert "Unknown key 'LockPersonalty'" in done.stderr, done.stderr


def test_sysusers_snippet_makes_the_user(prefix, tmp_path):
    tool = shutil.which("systemd-sysusers") or "/usr/bin/systemd-sysusers"
    root = tmp_path / "root"
    (root / "etc").mkdir(parents=True)
    done = subprocess.run([tool, "--dry-run", f"--root={root}", str(prefix / SYSUSERS)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Creating user 'device-registry'" in done.stdout + done.stderr
    assert sorted(p.name for p in root.rglob("*")) == ["etc"]  # a dry run writes nothing


def test_example_settings_name_every_setting(prefix):
    text = (prefix / SETTINGS).read_text()
    keys = {}
    for line in text.splitlines():
        m = re.match(r"\s*([A-Za-z_]+)\s*=\s*(.*)$", line)
        if m and not line.lstrip().startswith(("#", ";")):
            keys[m.group(1).lower()] = m.group(2)
    settings = (h.SRC / "docs" / "settings.md").read_text()
    table = settings.split("\n## The settings file\n", 1)[1].split("\n## ", 1)[0]
    documented = {k.lower() for k in re.findall(r"^\| `(\w+)` \|", table, re.M)}
    assert len(documented) >= 12
    assert documented <= set(keys), documented - set(keys)
    # No password, but a placeholder the operator is told to change; no privileged port.
    assert keys["mysqlserver_password"] == PLACEHOLDER
    assert "CHANGE THIS" in text
    assert 1024 <= int(keys["httpport"]) <= 65535


def refuse_write_execute():
    """In the child before exec: no memory may become writable and executable, nor executable
    later (the kernel's equivalent of MemoryDenyWriteExecute=, kept across exec)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(65, 1, 0, 0, 0) != 0:  # PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN
        raise OSError(ctypes.get_errno(), "PR_SET_MDWE")


def mdwe_supported():
    libc = ctypes.CDLL(None, use_errno=True)
    return libc.prctl(66, 0, 0, 0, 0) >= 0  # PR_GET_MDWE


WRITE_EXECUTE_PROBE = """
import mmap
try:
    mmap.mmap(-1, 4096, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
    print("mapped")
except PermissionError:
    print("refused")
"""


def test_installed_service_runs_as_the_unit_runs_it(prefix):
    unit = unit_settings(prefix / UNIT)
    workdir = unit[("Service", "WorkingDirectory")]
    with h.peers({"tok-install": (5, "uuid-i")}, "install", "dr-it-install-run-") as p:
        nats, db, port = p.nats, p.db, p.port
        # The installed example with this test's servers in its run mode's section.
        settings = prefix / SETTINGS
        settings.write_text(settings.read_text() + "\n[prod]\n" +
                            h.conf_text(port, f"127.0.0.1:{nats.port}", db))
        env = {k: v for k, v in os.environ.items() if k != "APP_RUNMODE"}
        mdwe = mdwe_supported()
        svc = h.start_service(workdir, env=env, port=port, binary=unit[("Service", "ExecStart")],
                              preexec=refuse_write_execute if mdwe else None)
        p.started.append(svc)
        # A list runs its statement in a fiber on its own stack.
        status, _, body = h.http(port, "GET", "/Device/List",
                                 headers={"Cookie": "User_tokey=tok-install"})
        assert status == 200
        assert h.envelope(body) == (200, "ok!", []), body
        assert svc.poll() is None
        if mdwe:
            # The restriction the service ran under does hold after exec.
            probe = subprocess.run([sys.executable, "-c", WRITE_EXECUTE_PROBE],
                                   preexec_fn=refuse_write_execute, capture_output=True,
                                   text=True, timeout=60)
            assert probe.stdout == "refused\n", probe.stdout + probe.stderr


def test_reinstall_keeps_the_operators_settings(tmp_path):
    root = tmp_path / "prefix"
    install(root)
    settings = root / SETTINGS
    mine = "# the operator's own\nhttpport = 9999\n"
    settings.write_text(mine)
    (root / UNIT).unlink()
    out = install(root)
    assert settings.read_text() == mine
    assert f"Keeping: {settings}" in out
    assert (root / UNIT).is_file()  # the rest is installed again
    # ... the link of the working directory too, still to the settings (not into them).
    conf = root / WORKDIR / "conf"
    assert conf.is_symlink() and conf.resolve() == settings.parent
    assert sorted(p.name for p in settings.parent.iterdir()) == ["app.conf"]


def test_staged_install_leads_to_the_settings_of_the_final_paths(tmp_path):
    # As cpack stages its files: DESTDIR below, the unit written for the prefix /usr. Its
    # working directory's conf leads to the settings in the staged tree as in the final one.
    stage = tmp_path / "stage"
    install("/usr", destdir=stage)
    unit = unit_settings(stage / "usr" / UNIT)
    assert unit[("Service", "ExecStart")] == "/usr/bin/device-registry"
    assert unit[("Service", "WorkingDirectory")] == "/usr/share/device-registry"
    conf = stage / "usr/share/device-registry/conf"
    assert conf.resolve() == (stage / "etc/device-registry").resolve()
    assert (conf / "app.conf").samefile(stage / "etc/device-registry/app.conf")
    # ... and in the tree moved elsewhere, as dpkg --root unpacks it.
    moved = tmp_path / "moved"
    stage.rename(moved)
    assert (moved / "usr/share/device-registry/conf/app.conf").is_file()


def seconds(timespan):
    """A systemd time span (2s, 5min) in seconds, as systemd itself reads it."""
    done = systemd_analyze("timespan", timespan)
    assert done.returncode == 0, done.stderr
    micros = re.search(r"μs: (\d+)", done.stdout)
    assert micros, done.stdout
    return int(micros.group(1)) / 1e6


def test_start_that_always_fails_is_not_restarted_for_ever(prefix):
    unit = unit_settings(prefix / UNIT)
    # Every start-up stage that fails ends with exit status 2: settings that cannot be used, but
    # also a database not reachable yet, which must be waited for. So no RestartPreventExitStatus=
    # but a limit of starts.
    assert ("Service", "RestartPreventExitStatus") not in unit
    interval = seconds(unit[("Unit", "StartLimitIntervalSec")])
    burst = int(unit[("Unit", "StartLimitBurst")])
    pause = seconds(unit[("Service", "RestartSec")])
    assert interval > 0 and burst > 0 and pause > 0
    # A start that fails at once comes again every RestartSec=: the limit's starts fit into its
    # interval, so it is reached (0 or a span too short for them would restart for ever) ...
    assert burst * pause < interval
    # ... after a minute at least of waiting for the database or NATS.
    assert burst * pause >= 60


def test_unit_exposure(prefix):
    done = systemd_analyze("security", "--offline=true", "--no-pager", str(prefix / UNIT))
    figure = re.search(r"Overall exposure level for device-registry\.service: (\d+\.\d+)",
                       done.stdout)
    assert figure, done.stdout + done.stderr
    # What is still open is listed with ✗.
    open_items = [line for line in done.stdout.splitlines() if line.startswith("✗")]
    assert float(figure.group(1)) < 2.0, "\n".join(open_items)
    # ... and the operating docs give this figure.
    documented = re.search(r"rates its exposure \*\*(\d+\.\d+)\*\*",
                           (h.SRC / "docs" / "operating.md").read_text())
    assert documented and documented.group(1) == figure.group(1), "\n".join(open_items)


def test_run_mode_and_includes_are_read_beside_the_settings(tmp_path):
    # APP_RUNMODE=staging: the service reads conf/staging.app.conf below its working directory,
    # the file of that name in the settings' directory; an include in it names a file beside it.
    root = tmp_path / "prefix"
    install(root)
    unit = unit_settings(root / UNIT)
    settings_dir = (root / SETTINGS).parent
    with h.peers({"tok-mode": (6, "uuid-m")}, "install_mode", "dr-it-install-mode-") as p:
        nats, db, port = p.nats, p.db, p.port
        (settings_dir / "staging.app.conf").write_text("include servers.conf\n")
        (settings_dir / "servers.conf").write_text(
            h.conf_text(port, f"127.0.0.1:{nats.port}", db, extra="appname = staged\n"))
        env = {**{k: v for k, v in os.environ.items() if k != "APP_RUNMODE"},
               "APP_RUNMODE": "staging"}
        svc = h.start_service(unit[("Service", "WorkingDirectory")], env=env, port=port,
                              binary=unit[("Service", "ExecStart")])
        p.started.append(svc)
        status, headers, body = h.http(port, "GET", "/Device/List",
                                       headers={"Cookie": "User_tokey=tok-mode"})
        assert status == 200 and h.envelope(body) == (200, "ok!", []), body
        assert headers["server"] == f"staged_{port}"


def test_install_gives_the_settings_to_the_services_group_or_says_how(tmp_path):
    import grp

    root = tmp_path / "prefix"
    out = install(root)
    settings = root / SETTINGS
    try:
        group = grp.getgrnam("device-registry")
    except KeyError:
        group = None
    if group is not None and os.geteuid() == 0:
        assert settings.stat().st_gid == group.gr_gid
    else:
        assert settings.stat().st_gid == os.getegid()
        assert f"chgrp device-registry {settings}" in out, out
        assert f"systemd-sysusers {root / SYSUSERS} &&" in out, out
