"""The Debian package of this build (`cpack -G DEB`): what it holds, and its installation, the
service started from it as its unit starts it, its removal and purge.

The package is installed with dpkg into a throwaway root of its own (`dpkg --root=DIR
--force-script-chrootless`), never into this system: dpkg runs the maintainer scripts here with
DPKG_ROOT=DIR, and they make the service's user in DIR/etc/passwd. Nothing of the system's own
dpkg database, users or files changes, and tests running beside this one (other builds' copies
of it too) each have their own root. The package's dependencies are the system's libraries,
which the empty root has no record of (--force-depends)."""

import ctypes
import os
import posixpath
import re
import shutil
import stat
import subprocess

import pytest

import harness as h
from test_install import REQUIRED, systemd_analyze, unit_settings

USER = "device-registry"
SETTINGS = "/etc/device-registry/app.conf"
UNIT = "/usr/lib/systemd/system/device-registry.service"
SYSUSERS = "/usr/lib/sysusers.d/device-registry.conf"
BINARY = "/usr/bin/device-registry"
# The unit's working directory, where the service looks for conf/app.conf: conf is a link to the
# settings' directory.
WORKDIR = "/usr/share/device-registry"
# What the service prints when its settings file cannot be read, and at the stage after it.
SETTINGS_ERROR = "open conf/app.conf"
NATS_STAGE = "Nats init"


def run(argv, **kwargs):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=300, **kwargs)
    assert done.returncode == 0, f"{argv}:\n{done.stdout}{done.stderr}"
    return done


@pytest.fixture(scope="module")
def deb():
    cpack = shutil.which("cpack")
    assert cpack, "cpack is not on PATH"
    tmp = h.TempDir("dr-it-package-")
    out = tmp.path / "out"
    run([cpack, "-G", "DEB", "--config", str(h.BUILD / "CPackConfig.cmake"), "-B", str(out)])
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, debs
    yield debs[0]
    tmp.cleanup()


def inside(root, path):
    return root / path.lstrip("/")


def dpkg(root, *args):
    return run(["dpkg", f"--root={root}", "--force-script-chrootless", "--force-depends",
                *args])


def empty_root(path):
    """A root with an empty dpkg database, which other users may enter (as the service's
    user does, to its working directory)."""
    for sub in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "etc"):
        (path / sub).mkdir(parents=True)
    for name in ("status", "available"):
        (path / "var/lib/dpkg" / name).touch()
    for p in (path, path.parent):  # the root and its private temporary directory
        os.chmod(p, 0o755)
    return path


def tree(root):
    """{relative path: (type and mode, uid, gid)} of everything below root, dpkg's own
    database left out."""
    found = {}
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(dirpath, name)
            rel = os.path.relpath(p, root)
            if rel.startswith("var/lib/dpkg/"):
                continue
            st = os.lstat(p)
            found[rel] = (stat.filemode(st.st_mode), st.st_uid, st.st_gid)
    return found


def account(root, name, file):
    for line in inside(root, f"/etc/{file}").read_text().splitlines():
        fields = line.split(":")
        if fields[0] == name:
            return fields
    return None


@pytest.fixture
def installed(deb):
    tmp = h.TempDir("dr-it-package-root-")
    root = empty_root(tmp.path.resolve() / "root")
    dpkg(root, "-i", str(deb))
    yield root
    tmp.cleanup()


def test_package_holds_the_service_and_its_settings_as_a_conffile(deb):
    listing = run(["dpkg-deb", "-c", str(deb)]).stdout
    entries, links = {}, {}
    for line in listing.splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        if mode.startswith("l"):
            path, target = path.split(" -> ")
            links[path.removeprefix(".")] = target
        entries[path.removeprefix(".")] = (mode, owner)
    assert entries[BINARY] == ("-rwxr-xr-x", "root/root")
    assert entries[UNIT] == ("-rw-r--r--", "root/root")
    assert entries[SYSUSERS] == ("-rw-r--r--", "root/root")
    # Never readable by others, not for a moment between unpacking and the postinst.
    assert entries[SETTINGS] == ("-rw-r-----", "root/root")
    files = {p for p, (mode, _) in entries.items() if mode.startswith("-")}
    assert files == {BINARY, UNIT, SYSUSERS, SETTINGS}
    # The working directory's conf leads to the settings' directory, wherever dpkg unpacks it.
    link = posixpath.join(WORKDIR, "conf")
    assert set(links) == {link}, links
    assert posixpath.normpath(posixpath.join(WORKDIR, links[link])) == posixpath.dirname(SETTINGS)
    assert entries[link][1] == "root/root"

    control = tmp_control(deb)
    assert (control / "conffiles").read_text().split() == [SETTINGS]
    for script in ("postinst", "postrm"):
        assert os.access(control / script, os.X_OK), script
    fields = (control / "control").read_text()
    assert re.search(r"^Package: device-registry$", fields, re.M)
    depends = re.search(r"^Depends: (.*)$", fields, re.M).group(1)
    for library in ("libmariadb3", "libnats", "libc6", "libstdc++6"):
        assert library in depends, depends
    shutil.rmtree(control.parent)

    assert (h.BUILD / "device-registry").read_bytes() == extract(deb, BINARY)


def tmp_control(deb):
    tmp = h.TempDir("dr-it-package-control-")
    run(["dpkg-deb", "-e", str(deb), str(tmp.path / "DEBIAN")])
    return tmp.path / "DEBIAN"


def extract(deb, path):
    tmp = h.TempDir("dr-it-package-x-")
    try:
        run(["dpkg-deb", "-x", str(deb), str(tmp.path)])
        return inside(tmp.path, path).read_bytes()
    finally:
        tmp.cleanup()


def test_unit_runs_the_packaged_binary_where_it_finds_its_settings(installed):
    unit = unit_settings(inside(installed, UNIT))
    assert unit[("Service", "ExecStart")] == BINARY
    assert unit[("Service", "WorkingDirectory")] == WORKDIR
    # The service reads conf/app.conf below its working directory: the conffile, through the
    # link conf, which resolves inside the root installed into.
    conf = inside(installed, WORKDIR) / "conf"
    assert conf.is_symlink()
    assert conf.resolve() == inside(installed, SETTINGS).parent
    assert (conf / "app.conf").samefile(inside(installed, SETTINGS))
    for where, value in REQUIRED.items():
        assert unit.get(where) == value, f"{where[1]}= in [{where[0]}]"

    # systemd-analyze verify needs the binary where ExecStart= names it: a copy of the unit
    # with the paths of the throwaway root.
    copy = installed.parent / "verify" / "device-registry.service"
    copy.parent.mkdir()
    copy.write_text(inside(installed, UNIT).read_text()
                    .replace(f"ExecStart={BINARY}", f"ExecStart={inside(installed, BINARY)}")
                    .replace(f"WorkingDirectory={WORKDIR}\n",
                             f"WorkingDirectory={inside(installed, WORKDIR)}\n"))
    done = systemd_analyze("verify", str(copy))
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


def test_postinst_makes_the_user_whose_group_reads_the_settings(installed):
    user = account(installed, USER, "passwd")
    group = account(installed, USER, "group")
    assert user and group, "no user or group device-registry"
    uid, gid = int(user[2]), int(group[2])
    assert 0 < uid < 1000 and int(user[3]) == gid  # a system user with its own group
    assert user[6].endswith("nologin")
    st = inside(installed, SETTINGS).stat()
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (0, gid, 0o640)
    # Kept for later versions of the file by dpkg itself (by number: the system's name
    # service, not the throwaway root's, names the group in the listing).
    override = (installed / "var/lib/dpkg/statoverride").read_text().split()
    assert override[0] == "root" and override[2:] == ["640", SETTINGS], override
    # The same user as the snippet for systemd-sysusers makes at boot.
    assert inside(installed, SYSUSERS).read_text().count(f"u {USER} ") == 1



def test_reinstall_keeps_user_settings_and_their_group(installed, deb):
    uid, gid = ids(installed)
    settings = inside(installed, SETTINGS)
    settings.write_text(settings.read_text() + "\n# the operator's own\n")
    before = tree(installed)
    # Over itself, as an upgrade to the same version: the postinst runs again.
    dpkg(installed, "--force-confold", "-i", str(deb))
    assert tree(installed) == before
    assert ids(installed) == (uid, gid)
    assert settings.read_text().endswith("# the operator's own\n")
    assert len([line for line in inside(installed, "/etc/passwd").read_text().splitlines()
                if line.startswith(USER + ":")]) == 1


def ids(root):
    return int(account(root, USER, "passwd")[2]), int(account(root, USER, "group")[2])


def as_service_user(uid, gid, *, syscalls=None):
    """For the child before exec: the unit's User= and Group= without other groups,
    NoNewPrivileges=, MemoryDenyWriteExecute= where the kernel has it, and with syscalls the
    SystemCallFilter= of the unit (any other call ends the process)."""

    libc = ctypes.CDLL(None, use_errno=True)

    def preexec():
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
        if libc.prctl(38, 1, 0, 0, 0) != 0:  # PR_SET_NO_NEW_PRIVS
            raise OSError("PR_SET_NO_NEW_PRIVS")
        if libc.prctl(66, 0, 0, 0, 0) >= 0:  # PR_GET_MDWE: known to this kernel
            if libc.prctl(65, 1, 0, 0, 0) != 0:  # PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN
                raise OSError("PR_SET_MDWE")
        if syscalls is not None:
            syscalls.load()

    return preexec


def unit_environment():
    """What systemd gives a service of a system user: no environment of its starter."""
    return {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME": "/", "USER": USER, "LOGNAME": USER, "SHELL": "/usr/sbin/nologin",
            "TZ": "UTC"}


def start_as_unit(root, logs, name, preexec):
    """The packaged binary in the unit's working directory, as the unit's user; its output in
    logs (outside the root)."""
    out = open(logs / f"{name}.out", "wb")
    proc = subprocess.Popen([str(inside(root, BINARY))], cwd=str(inside(root, WORKDIR)),
                            env=unit_environment(), stdin=subprocess.DEVNULL, stdout=out,
                            stderr=subprocess.STDOUT, preexec_fn=preexec)
    out.close()
    return proc, logs / f"{name}.out"


def test_service_user_reads_the_installed_settings(installed, tmp_path):
    uid, gid = ids(installed)
    settings = inside(installed, SETTINGS)
    # The settings as shipped, but for a NATS server where none listens: start-up reads them and
    # stops at the next stage, the NATS link (it never gets to open its port).
    with open(settings, "a") as f:
        f.write(f"\n[prod]\nNatsServer_Url = 127.0.0.1:{h.free_port()}\n")
    proc, log = start_as_unit(installed, tmp_path, "shipped", as_service_user(uid, gid))
    assert proc.wait(timeout=120) == 2
    text = log.read_text(errors="replace")
    assert NATS_STAGE in text and SETTINGS_ERROR not in text, text

    # ... which the file's group alone allows: as root:root (all that `cmake --install` gives
    # it), the settings error.
    os.chown(settings, 0, 0)
    try:
        proc, log = start_as_unit(installed, tmp_path, "root-only", as_service_user(uid, gid))
        assert proc.wait(timeout=120) == 2
        text = log.read_text(errors="replace")
        assert f"{SETTINGS_ERROR}: permission denied" in text and NATS_STAGE not in text, text
    finally:
        os.chown(settings, 0, gid)


class SyscallFilter:
    """SystemCallFilter=@system-service with ~@privileged, as systemd-analyze lists the groups,
    for libseccomp: every other call ends the process, so that a call the service needs and the
    unit denies is seen (the unit itself answers it with EPERM)."""

    def __init__(self, allow, deny):
        groups = self.groups()
        self.names = sorted(self.expand(groups, allow) - self.expand(groups, deny))

    @staticmethod
    def groups():
        """{group: members} of `systemd-analyze syscall-filter`: a group's name at the start of
        a line, its members (calls and groups) indented below it; comments start with #."""
        groups, current = {}, None
        for raw in systemd_analyze("syscall-filter").stdout.splitlines():
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            if not raw.startswith(" "):
                current = line
                groups[current] = []
            elif current is not None:
                groups[current].append(line)
        return groups

    @classmethod
    def expand(cls, groups, name):
        if not name.startswith("@"):
            return {name}
        found = set()
        for member in groups[name]:
            found |= cls.expand(groups, member)
        return found

    def load(self):
        import seccomp

        f = seccomp.SyscallFilter(defaction=seccomp.KILL_PROCESS)
        for name in self.names:
            try:
                f.add_rule(seccomp.ALLOW, name)
            except (ValueError, RuntimeError, OSError):
                pass  # a call this architecture does not have
        f.load()


def test_service_user_serves_under_the_units_restrictions(installed, tmp_path):
    uid, gid = ids(installed)
    settings = inside(installed, SETTINGS)
    with h.peers({"tok-pkg": (7, "uuid-p")}, "package", "dr-it-package-run-") as p:
        nats, db, port = p.nats, p.db, p.port
        # Edited in place as an operator would: owner, group and mode stay.
        with open(settings, "a") as f:
            f.write("\n[prod]\n" + h.conf_text(port, f"127.0.0.1:{nats.port}", db))
        st = settings.stat()
        assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (0, gid, 0o640)

        # (The process is stopped without a look at how it ends: the leak check of the
        # sanitizers' build would need calls outside the filter.)
        syscalls = SyscallFilter("@system-service", "@privileged")
        proc, log = start_as_unit(installed, tmp_path, "serving",
                                  as_service_user(uid, gid, syscalls=syscalls))
        p.started.append(Started(proc))
        assert h.wait_port(port, 60, p.started[-1]), log.read_text(errors="replace")
        status, _, body = h.http(port, "GET", "/Device/List",
                                 headers={"Cookie": "User_tokey=tok-pkg"})
        assert status == 200, body
        assert h.envelope(body) == (200, "ok!", []), body
        assert proc.poll() is None, log.read_text(errors="replace")


class Started:
    """A process of start_as_unit, stopped as harness.Proc stops its own."""

    def __init__(self, popen):
        self.p, self.pid = popen, popen.pid

    poll = h.Proc.poll
    stop = h.Proc.stop


def test_remove_keeps_the_settings_and_purge_leaves_only_the_user(installed):
    before_install = {"etc": ("drwxr-xr-x", 0, 0), "var": ("drwxr-xr-x", 0, 0),
                      "var/lib": ("drwxr-xr-x", 0, 0), "var/lib/dpkg": ("drwxr-xr-x", 0, 0)}
    # What systemd-sysusers writes: the user's entries, which Debian keeps after a purge.
    accounts = {"etc/passwd", "etc/group", "etc/shadow", "etc/gshadow", "etc/.pwd.lock"}
    settings = inside(installed, SETTINGS)
    settings.write_text(settings.read_text() + "\n# the operator's own\n")

    dpkg(installed, "-r", "device-registry")
    left = tree(installed)
    kept = {k for k in left if k not in before_install and k not in accounts}
    # A conffile stays until the purge, as the operator left it.
    assert kept == {"etc/device-registry", SETTINGS.lstrip("/")}, kept
    assert settings.read_text().endswith("# the operator's own\n")
    assert stat.S_IMODE(settings.stat().st_mode) == 0o640

    dpkg(installed, "--purge", "device-registry")
    left = tree(installed)
    assert set(left) - set(before_install) == accounts & set(left)
    assert left.items() >= before_install.items()
    assert account(installed, USER, "passwd"), "the system user is kept"
    override = installed / "var/lib/dpkg/statoverride"
    assert not override.exists() or SETTINGS not in override.read_text()
    done = subprocess.run(["dpkg-query", f"--admindir={installed}/var/lib/dpkg", "-W",
                           "device-registry"], capture_output=True, text=True, timeout=60)
    assert done.returncode != 0 and "no packages found" in done.stderr, done.stdout + done.stderr
