"""TLS to the database and to NATS: a MariaDB of this module's own that takes nothing but TLS and
a client certificate, a nats-server that demands client certificates, and the service serving
through both; each certificate problem stops start-up with exit status 2 and one line that names
it and the setting to change, and never shows the password."""

import shutil
import subprocess
import time
from pathlib import Path

import pytest

import harness as h

TOKEN, TENANT, UUID = "tok-tls", 61, "uuid-tls"
# A password that no certificate, path or message holds by chance.
PASSWORD = "Tls-pw-9q7Zk"
USER = "registry_tls"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


class Pki:
    """A private CA and what it signed, and a second CA that signed nothing of ours."""

    def __init__(self, path):
        self.path = path
        for ca in ("ca", "other-ca"):
            openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{ca}.key",
                    "-out", f"{ca}.pem", "-days", "2", "-subj", f"/CN=dr test {ca}",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=path)
        # The database's certificate names localhost only, so that 127.0.0.1 is another host.
        self.leaf("db", "serverAuth", "DNS:localhost")
        self.leaf("nats", "serverAuth", "DNS:localhost,IP:127.0.0.1")
        self.leaf("client", "clientAuth", "DNS:dr-client")
        (path / "not-pem.txt").write_text("not a certificate\n")

    def leaf(self, name, usage, san):
        (self.path / f"{name}.ext").write_text(
            f"subjectAltName={san}\nbasicConstraints=CA:FALSE\nextendedKeyUsage={usage}\n")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out",
                f"{name}.csr", "-subj", f"/CN=dr test {name}", cwd=self.path)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext",
                cwd=self.path)

    def __getattr__(self, name):
        # pki.ca, pki.client_key, pki.other_ca: the file's path.
        stem, _, kind = name.rpartition("_")
        if kind == "key":
            return str(self.path / f"{stem.replace('_', '-')}.key")
        return str(self.path / f"{name.replace('_', '-')}.pem")


class TlsMariaDB:
    """A MariaDB on its own port and data dir that requires TLS on TCP, with one user who must
    also show a client certificate of the private CA; root logs in over the socket."""

    def __init__(self, workdir, pki):
        self.dir = workdir / "mariadb"
        (self.dir / "tmp").mkdir(parents=True)
        user = h._user()
        subprocess.run(["mariadb-install-db", "--no-defaults", f"--datadir={self.dir / 'data'}",
                        f"--user={user}", f"--tmpdir={self.dir / 'tmp'}",
                        "--auth-root-authentication-method=normal", "--skip-test-db"],
                       check=True, capture_output=True, timeout=120)
        self.port = h.free_port()
        self.socket = self.dir / "sock"
        self.proc = h.Proc(
            ["mariadbd", "--no-defaults", f"--datadir={self.dir / 'data'}",
             f"--tmpdir={self.dir / 'tmp'}", f"--socket={self.socket}",
             f"--pid-file={self.dir / 'pid'}", f"--port={self.port}", "--bind-address=127.0.0.1",
             f"--user={user}", "--character-set-server=utf8mb4",
             "--collation-server=utf8mb4_general_ci", "--skip-name-resolve",
             f"--ssl-cert={pki.db}", f"--ssl-key={pki.db_key}", f"--ssl-ca={pki.ca}",
             "--require-secure-transport=ON", f"--log-error={self.dir / 'error.log'}"],
            self.dir, name="mariadbd")
        deadline = time.time() + 60
        while True:
            try:
                self.root_sql("SELECT 1")
                break
            except RuntimeError:
                if time.time() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("MariaDB with TLS did not start: " +
                                       (self.dir / "error.log").read_text())
                time.sleep(0.1)
        self.root_sql(f"CREATE DATABASE registry_tls; CREATE USER '{USER}'@'%' IDENTIFIED BY "
                      f"'{PASSWORD}' REQUIRE X509; GRANT ALL ON *.* TO '{USER}'@'%';")

    def root_sql(self, statement):
        res = subprocess.run(["mariadb", "--no-defaults", "-uroot", f"--socket={self.socket}",
                              "--batch", "--skip-column-names", "-e", statement],
                             capture_output=True, timeout=60)
        if res.returncode != 0:
            raise RuntimeError(res.stderr.decode())
        return res.stdout.decode()

    def stop(self):
        self.proc.stop()


@pytest.fixture(scope="module")
def env():
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    tmp = h.TempDir("dr-it-tls-")
    path = tmp.path.resolve()
    (path / "pki").mkdir()
    started = []
    try:
        pki = Pki(path / "pki")
        db = TlsMariaDB(path, pki)
        started.append(db)
        nats_port = h.free_port()
        (path / "nats.conf").write_text(
            f'listen: "127.0.0.1:{nats_port}"\n'
            f'tls {{\n  cert_file: "{pki.nats}"\n  key_file: "{pki.nats_key}"\n'
            f'  ca_file: "{pki.ca}"\n  verify: true\n}}\n')
        nats = h.Proc(["nats-server", "-c", str(path / "nats.conf")], path / "nats", name="nats")
        started.append(nats)
        assert h.wait_port(nats_port, 10, nats), nats.stderr_text()
        account = h.start_account_service(
            path, f"nats://127.0.0.1:{nats_port}", {TOKEN: (TENANT, UUID)},
            extra=("--tls-ca", pki.ca, "--tls-cert", pki.client, "--tls-key", pki.client_key))
        started.append(account)
        yield type("Env", (), {"path": path, "pki": pki, "db": db, "nats_port": nats_port,
                               "account": account})
    finally:
        for proc in reversed(started):
            proc.stop()
        tmp.cleanup()


def settings(env, port, host="127.0.0.1", mysql="", nats="", admin_port=None):
    """The service's settings against the module's servers; mysql and nats: TLS lines."""
    text = (f"appname = registry\nhttpport = {port}\n"
            f"MysqlServer_UrlPort = {host}:{env.db.port}\nMysqlServer_Database = registry_tls\n"
            f"MysqlServer_Username = {USER}\nMysqlServer_Password = {PASSWORD}\n"
            f"MysqlServer_MaxIdleConnections = 4\nMysqlServer_MaxOpenConnections = 8\n"
            f"NatsServer_Url = 127.0.0.1:{env.nats_port}\n" + mysql + nats)
    if admin_port is not None:
        text += f"adminport = {admin_port}\n"
    return text


def mysql_tls(pki, mode, ca=None, cert=None, key=None):
    lines = f"MysqlServer_TLS = {mode}\n"
    if ca:
        lines += f"MysqlServer_CA = {ca}\n"
    lines += f"MysqlServer_Cert = {cert or pki.client}\nMysqlServer_Key = {key or pki.client_key}\n"
    return lines


def nats_tls(pki, ca=None, cert=None, key=None, client=True):
    lines = f"NatsServer_CA = {ca or pki.ca}\n"
    if client:
        lines += f"NatsServer_Cert = {cert or pki.client}\nNatsServer_Key = {key or pki.client_key}\n"
    return lines


def assert_no_password(proc):
    for name, text in (("stdout", proc.stdout_text()), ("stderr", proc.stderr_text())):
        assert PASSWORD not in text, f"the password is in the service's {name}"


# The three modes against a server whose certificate names localhost only: required looks at no
# certificate, verify_ca at its chain, verify_identity also at the host name.
@pytest.mark.parametrize("mode, host, with_ca", [
    ("required", "127.0.0.1", False),
    ("verify_ca", "127.0.0.1", True),
    ("verify_identity", "localhost", True),
], ids=["required", "verify_ca", "verify_identity"])
def test_serves_through_tls_to_both(env, mode, host, with_ca):
    port, admin_port = h.free_port(), h.free_port()
    pki = env.pki
    conf = settings(env, port, host, mysql_tls(pki, mode, ca=pki.ca if with_ca else None),
                    nats_tls(pki), admin_port=admin_port)
    svc = h.start_service(env.path / f"svc-{mode}", conf, port=port)
    try:
        client = h.Client(port, TOKEN)
        serial = f"SN-{mode}"
        status, _, body = client.request("POST", "/Device/Add",
                                         [("T_sn", serial), ("T_devName", "Pump"), ("T_tab", "1")])
        assert status == 200 and h.envelope(body)[:2] == (200, "ok!"), body
        status, _, body = client.request("GET", "/Device/List")
        code, _, data = h.envelope(body)
        assert code == 200 and serial in [d["T_sn"] for d in data], body
        client.close()
        # The readiness probe opens a database connection of its own: it too gets through.
        deadline = time.time() + 60
        while h.http(admin_port, "GET", "/readyz")[0] != 200:
            assert time.time() < deadline, h.http(admin_port, "GET", "/readyz")
            time.sleep(0.1)
        # The user-action log of the add crossed the TLS connection to the account service.
        deadline = time.time() + 60
        while not any(log["T_uuid"] == UUID and serial in (log["T_txt"] or "")
                      for log in h.user_logs(env.account)):
            assert time.time() < deadline, env.account.stdout_text()[-2000:]
            time.sleep(0.05)
        # The server takes the user only over TLS with a client certificate: the pool's idle
        # connections are there.
        held = env.db.root_sql(
            f"SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '{USER}'")
        assert int(held) >= 1
    finally:
        svc.stop()
    assert_no_password(svc)


# Each case: the settings, the stream and the words of the one line that names the problem.
def failure_cases(pki):
    missing = str(Path(pki.path) / "missing.pem")
    return {
        "mysql_wrong_ca": (
            "127.0.0.1", mysql_tls(pki, "verify_ca", ca=pki.other_ca), nats_tls(pki), "stdout",
            "register db Ping `default`, TLS: the database server's certificate is not trusted by "
            f"MysqlServer_CA {pki.other_ca} (MysqlServer_TLS = verify_ca): TLS/SSL error: "
            "self-signed certificate in certificate chain; set MysqlServer_CA to the CA "
            "certificate that signed the server's certificate"),
        "mysql_verify_identity_other_host": (
            "127.0.0.1", mysql_tls(pki, "verify_identity", ca=pki.ca), nats_tls(pki), "stdout",
            "TLS: the database server's certificate is not for the host 127.0.0.1 "
            "(MysqlServer_TLS = verify_identity)"),
        "mysql_missing_ca_file": (
            "127.0.0.1", mysql_tls(pki, "verify_ca", ca=missing), nats_tls(pki), "stdout",
            f"register db `default`, MysqlServer_CA {missing}: cannot read it: No such file or "
            "directory; set MysqlServer_CA to a readable PEM file"),
        "mysql_ca_not_a_certificate": (
            "127.0.0.1", mysql_tls(pki, "verify_ca", ca=str(Path(pki.path) / "not-pem.txt")),
            nats_tls(pki), "stdout", "no usable CA certificate in it (no certificate or crl found)"),
        "mysql_key_of_another_certificate": (
            "127.0.0.1", mysql_tls(pki, "verify_ca", ca=pki.ca, key=pki.db_key), nats_tls(pki),
            "stdout", f"MysqlServer_Key {pki.db_key} is not the key of MysqlServer_Cert "
            f"{pki.client} (key values mismatch)"),
        "mysql_unknown_mode": (
            "127.0.0.1", "MysqlServer_TLS = on\n", nats_tls(pki), "stderr",
            "MysqlServer_TLS = on is not a TLS mode: write off, required, verify_ca or "
            "verify_identity"),
        "nats_wrong_ca": (
            "localhost", mysql_tls(pki, "verify_identity", ca=pki.ca),
            nats_tls(pki, ca=pki.other_ca), "stderr",
            f"the NATS server's certificate is not trusted by NatsServer_CA {pki.other_ca} and "
            "the system's trusted roots: set NatsServer_CA to the CA certificate that signed it"),
        "nats_without_client_certificate": (
            "localhost", mysql_tls(pki, "verify_identity", ca=pki.ca), nats_tls(pki, client=False),
            "stderr", "it may require a client certificate; set NatsServer_Cert and NatsServer_Key"),
        "nats_missing_client_certificate_file": (
            "localhost", mysql_tls(pki, "verify_identity", ca=pki.ca), nats_tls(pki, cert=missing),
            "stderr", f"NatsServer_Cert {missing}: cannot read it: No such file or directory"),
    }


CASES = ["mysql_wrong_ca", "mysql_verify_identity_other_host", "mysql_missing_ca_file",
         "mysql_ca_not_a_certificate", "mysql_key_of_another_certificate", "mysql_unknown_mode",
         "nats_wrong_ca", "nats_without_client_certificate",
         "nats_missing_client_certificate_file"]


@pytest.mark.parametrize("case", CASES)
def test_certificate_problem_stops_start_up(env, case):
    host, mysql, nats, stream, words = failure_cases(env.pki)[case]
    port = h.free_port()
    svc = h.start_service(env.path / f"stop-{case}", settings(env, port, host, mysql, nats),
                          wait=False)
    try:
        status = svc.wait(timeout=60)
    finally:
        svc.stop()
    out, err = svc.stdout_text(), svc.stderr_text()
    assert status == 2, out + err
    text = out if stream == "stdout" else err
    naming = [line for line in text.splitlines() if words in line]
    assert len(naming) == 1, f"{words!r} in:\n{out}\n{err}"
    assert "TLS" in naming[0] or "Server_" in naming[0]
    if case.startswith("nats"):
        assert out.endswith("nats 连接失败！\n"), out
    assert not h.wait_port(port, 0.1), "no listener after a stop"
    assert_no_password(svc)
