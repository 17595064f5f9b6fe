"""`ci init` run for real, as root, in a private mount and network namespace.

Inside the namespace /srv, /etc (a copy, whose passwd and group know a
`jenkins` user), /var/lib (holding the Jenkins user's home) and /tmp are
scratch; the system commands that must not touch the machine (apt-get,
systemctl, service, update-rc.d, salt-call, useradd) are recording stand-ins,
first on PATH and bound over their absolute paths; openssl, ssh-keygen, tar
and keytool are the real ones. The network namespace has only loopback, plus
a tap interface with a public and a private address where a test wants the
host to have addresses. velmora-onebox, the quorin runs and the Jenkins
stand-in (a TLS server) all live in that namespace, on 127.0.0.1.
"""

import base64
import hashlib
import json
import os
import pwd
import re
import shutil
import sqlite3
import stat
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import (CHILD_TIMEOUT_SECONDS, CLOSED_LOOPBACK, ONEBOX_BIN,
                      QUORIN_BIN, Onebox, assert_no_sanitizer_report,
                      child_env, onebox_binary)

yaml = pytest.importorskip("yaml")

PUBLIC_IP = "203.0.113.7"
PRIVATE_IP = "10.0.0.7"
# wget and apt-key are recorded so that a run which still hands a downloaded
# key to apt-key shows; the key is fetched and checked by quorin itself.
STAND_INS = ("apt-get", "systemctl", "service", "update-rc.d", "salt-call",
             "useradd", "wget", "apt-key")
ABSOLUTE_STAND_INS = ("/usr/bin/apt-get", "/bin/systemctl", "/usr/sbin/service",
                      "/usr/sbin/update-rc.d", "/usr/bin/salt-call",
                      "/usr/sbin/useradd")
PARAMS = "/srv/jenkins/rigbay.yaml"
CA_CN = "velmora-ci-ca.local"
SALT_VERSION = "0.4.0"
JENKINS_VERSION = "2.46.2-vl"
JAVA_TRUST_STORE = "/usr/lib/jvm/java-8-openjdk-amd64/jre/lib/security/cacerts"
SALT_KEY_PATH = ("/apt/debian/8/amd64/archive/2016.11.1/"
                 "SALTSTACK-GPG-KEY.pub")
KEYRING = "/etc/apt/keyrings/saltstack.gpg"
SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"


def free_id():
    """A uid (and gid) no account of this machine has: files handed to the
    Jenkins user cannot then be mistaken for a system account's."""
    uid = 47011
    while True:
        try:
            pwd.getpwuid(uid)
        except KeyError:
            return uid
        uid += 1


JENKINS_UID = free_id()

SETUP = r"""
set -eu
scratch=$1 tap=$2
ip link set lo up
if [ "$tap" = 1 ]; then
  ip tuntap add dev eth7 mode tap
  ip addr add {public}/24 dev eth7
  ip addr add {private}/24 dev eth7
  ip link set eth7 up
fi
mount --bind "$scratch/srv" /srv
mount --bind "$scratch/etc" /etc
mount --bind "$scratch/varlib" /var/lib
# The installer writes /usr/sbin/policy-rc.d: a copy takes it. One the
# machine running the tests has (container images ship one) would be an
# administrator's, which a run rightly leaves in place.
cp -a /usr/sbin "$scratch/usrsbin"
rm -f "$scratch/usrsbin/policy-rc.d"
mount --bind "$scratch/usrsbin" /usr/sbin
# The Java runtime's default trust store at the path the agent copies it
# from, beside the real runtimes (keytool runs from them).
java8=/usr/lib/jvm/java-8-openjdk-amd64/jre/lib/security/cacerts
if [ ! -e "$java8" ]; then
  mkdir "$scratch/jvm"
  for entry in /usr/lib/jvm/* /usr/lib/jvm/.[!.]*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    name=$(basename "$entry")
    if [ -d "$entry" ] && [ ! -L "$entry" ]; then
      mkdir "$scratch/jvm/$name"
      mount --bind "$entry" "$scratch/jvm/$name"
    else
      cp -a "$entry" "$scratch/jvm/"
    fi
  done
  mkdir -p "$scratch/jvm/java-8-openjdk-amd64/jre/lib/security"
  cp /etc/ssl/certs/java/cacerts "$scratch/jvm/java-8-openjdk-amd64/jre/lib/security/"
  mount --rbind "$scratch/jvm" /usr/lib/jvm
fi
for target in {absolute}; do
  real=$(readlink -f "$target" || true)
  if [ -n "$real" ] && [ -f "$real" ]; then
    mount --bind "$scratch/bin/$(basename "$target")" "$real"
  fi
done
# /tmp becomes scratch; the folders kept (the test's own, and the programs
# under test when they were built below /tmp) are bound back into it, each
# held meanwhile under a private /mnt.
shift 2
mount -t tmpfs tmpfs /mnt
i=0
for path in "$@"; do
  mkdir "/mnt/$i"
  mount --bind "$path" "/mnt/$i"
  i=$((i + 1))
done
mount -t tmpfs tmpfs /tmp
i=0
for path in "$@"; do
  mkdir -p "$path"
  mount --bind "/mnt/$i" "$path"
  umount "/mnt/$i"
  i=$((i + 1))
done
umount /mnt
echo ready
exec sleep infinity
""".format(public=PUBLIC_IP, private=PRIVATE_IP,
           absolute=" ".join(ABSOLUTE_STAND_INS))

TLS_SERVER = r"""
import http.server, ssl, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"jenkins")
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
"""

# Files below a folder over HTTPS, as the SaltStack repository serves its
# signing key.
FILE_SERVER = r"""
import http.server, os, ssl, sys
root = sys.argv[3]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = os.path.normpath(root + self.path)
        if not path.startswith(root + "/") or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


class GpgHome:
    """GnuPG in a folder of its own: keys made without a passphrase."""

    def __init__(self, folder):
        self.home = Path(folder)
        self.home.mkdir(mode=0o700)

    def gpg(self, *args, input=None):
        proc = subprocess.run(
            ["gpg", "--homedir", str(self.home), "--batch", "--pinentry-mode",
             "loopback", "--passphrase", "", *args], capture_output=True,
            input=input, timeout=CHILD_TIMEOUT_SECONDS)
        assert proc.returncode == 0, proc.stderr.decode(errors="replace")
        return proc.stdout

    def new_key(self, uid):
        """The armoured public key and its fingerprint."""
        self.gpg("--quick-gen-key", uid, "ed25519", "sign", "never")
        fingerprint = fingerprints(self.gpg("--with-colons", "--list-keys",
                                            uid).decode())[0]
        return self.gpg("--export", "--armor", fingerprint), fingerprint

    def close(self):
        subprocess.run(["gpgconf", "--homedir", str(self.home), "--kill",
                        "all"], capture_output=True,
                       timeout=CHILD_TIMEOUT_SECONDS)


def fingerprints(colons):
    """The primary keys' fingerprints in gpg's --with-colons listing."""
    out, primary = [], False
    for line in colons.splitlines():
        fields = line.split(":")
        if fields[0] in ("pub", "sub"):
            primary = fields[0] == "pub"
        elif fields[0] == "fpr" and primary:
            out.append(fields[9])
            primary = False
    return out


def namespaces_usable():
    if os.geteuid() != 0:
        return "ci init needs root; the namespace tests run as root only"
    for tool in ("unshare", "nsenter", "ip", "openssl", "ssh-keygen", "gpg",
                 "gpgv"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    probe = subprocess.run(["unshare", "--mount", "--net", "true"],
                           capture_output=True)
    if probe.returncode != 0:
        return ("mount and network namespaces are not permitted here: "
                + probe.stderr.decode(errors="replace").strip())
    return None


pytestmark = pytest.mark.skipif(namespaces_usable() is not None,
                                reason=str(namespaces_usable()))


class Namespace:
    """A holder process whose mount and network namespaces the test's
    processes join with nsenter."""

    def __init__(self, root, keep, tap):
        self.root = Path(root)
        self.keep = Path(keep)
        self.scratch = self.root / "ns"
        self.record = self.scratch / "record.log"
        self._prepare()
        self.proc = subprocess.Popen(
            ["unshare", "--mount", "--net", "--propagation", "private",
             "sh", "-c", SETUP, "setup", str(self.scratch),
             "1" if tap else "0", *self._kept()],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if line != b"ready\n":
            self.proc.kill()
            err = self.proc.stderr.read().decode(errors="replace")
            self.proc.wait()
            if tap and "tun" in err:
                pytest.skip(f"no tap device in a network namespace: {err}")
            pytest.fail(f"namespace setup failed: {line!r} {err}")

    def _kept(self):
        """The folders below /tmp that stay visible in the namespace: the
        test's own and those of the programs under test, none twice."""
        folders = {self.keep.resolve()}
        for program in (QUORIN_BIN, ONEBOX_BIN):
            folders.add(Path(program).resolve().parent)
        return [str(f) for f in folders if Path("/tmp") in f.parents
                and not any(other in f.parents for other in folders)]

    def _prepare(self):
        s = self.scratch
        for d in ("srv", "varlib/jenkins", "bin"):
            (s / d).mkdir(parents=True)
        # The Jenkins user's home is its own, as useradd makes it.
        os.chown(s / "varlib/jenkins", JENKINS_UID, JENKINS_UID)
        subprocess.run(["cp", "-a", "/etc", str(s / "etc")], check=True)
        for name, line in (
                ("passwd", f"jenkins:x:{JENKINS_UID}:{JENKINS_UID}:Jenkins:"
                 "/var/lib/jenkins:/bin/sh\n"),
                ("group", f"jenkins:x:{JENKINS_UID}:\n")):
            path = s / "etc" / name
            kept = [entry for entry in path.read_text().splitlines(True)
                    if not entry.startswith("jenkins:")]
            path.write_text("".join(kept) + line)
        for name in STAND_INS:
            tool = s / "bin" / name
            tool.write_text(
                f'#!/bin/sh\necho "{name} $*" >> "{self.record}"\nexit 0\n')
            tool.chmod(0o755)

    def argv(self, *command):
        return ["nsenter", "-t", str(self.proc.pid), "-m", "-n", *command]

    def run(self, *command, input=None, env=None):
        proc = subprocess.run(self.argv(*command), capture_output=True,
                              input=input, env=env,
                              timeout=CHILD_TIMEOUT_SECONDS)
        return proc

    def path(self, inside):
        """Where a scratch path of the namespace lies on the machine."""
        for prefix, folder in (("/srv/", "srv"), ("/etc/", "etc"),
                               ("/var/lib/", "varlib")):
            if inside.startswith(prefix):
                return self.scratch / folder / inside[len(prefix):]
        raise ValueError(inside)

    def recorded(self):
        return self.record.read_text().splitlines() \
            if self.record.exists() else []

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


class Host:
    """One namespace with its onebox and quorin runs."""

    def __init__(self, root, keep, quorin_bin, tap, salt_key):
        self.root = Path(root)
        self.root.mkdir()
        self.salt_key = salt_key
        self.key_host = None
        self.ns = Namespace(self.root, keep, tap)
        self.quorin_bin = quorin_bin
        self.home = self.root / "home"
        self.home.mkdir()
        self.box = None
        self.published_default = None
        self.servers = []

    def start_onebox(self, ci_server=None, ci_namespace=None):
        wrapper = self.root / "onebox-in-ns"
        wrapper.write_text("#!/bin/sh\nexec " + " ".join(
            self.ns.argv(str(onebox_binary()))) + ' "$@"\n')
        wrapper.chmod(0o755)
        extra = ["--ci-server", ci_server] if ci_server else []
        if ci_namespace is not None:
            extra.append(f"--ci-namespace={ci_namespace}")
        self.start_key_server(self.salt_key[0])
        self.box = Onebox(wrapper, self.root / "onebox-data",
                          self.root / "onebox-run", extra).start()
        info = self.box.info
        conduit = info["conduit"].split("://", 1)[1]
        store = self.home / ".velmora" / "quorinrc.json"
        store.parent.mkdir(parents=True)
        store.write_text(json.dumps({"context": conduit, "auths": [{
            "apiserver": info["grpc"], "env": "onebox", "team_id": "onebox",
            "username": "admin", "token": self.box.token,
            "settings": {"time_zone": "UTC"},
            "network": {"team_urls": {"scheme": "http",
                                      "base_addr": conduit}}}]}))
        os.chmod(store, 0o600)

    def start_tls_server(self, cert, key):
        script = self.root / "tls_server.py"
        script.write_text(TLS_SERVER)
        proc = subprocess.Popen(
            self.ns.argv(sys.executable, str(script), str(cert), str(key)),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL)
        self.servers.append(proc)
        port = proc.stdout.readline().decode().strip()
        assert port.isdigit(), proc.stderr.read().decode(errors="replace")
        return f"https://127.0.0.1:{port}"

    def start_key_server(self, armoured):
        """The SaltStack repository's signing key over HTTPS, from a server
        in the namespace; quorin trusts its certificate beside the roots
        a test gives it."""
        folder = self.root / "saltstack"
        key = folder / "files" / SALT_KEY_PATH.lstrip("/")
        key.parent.mkdir(parents=True)
        key.write_bytes(armoured)
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                "tls.key", "-out", "tls.crt", "-days", "2", "-subj",
                "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                cwd=folder)
        script = folder / "file_server.py"
        script.write_text(FILE_SERVER)
        proc = subprocess.Popen(
            self.ns.argv(sys.executable, str(script), str(folder / "tls.crt"),
                         str(folder / "tls.key"), str(folder / "files")),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL)
        self.servers.append(proc)
        port = proc.stdout.readline().decode().strip()
        assert port.isdigit(), proc.stderr.read().decode(errors="replace")
        self.key_host = f"127.0.0.1:{port}"
        self.key_cert = folder / "tls.crt"

    def key_url(self):
        return f"https://{self.key_host}{SALT_KEY_PATH}"

    def fetch(self, url):
        """A body served inside the namespace."""
        got = self.ns.run(sys.executable, "-c", textwrap.dedent("""
            import sys, urllib.request
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            with opener.open(sys.argv[1], timeout=30) as reply:
                sys.stdout.buffer.write(reply.read())
            """), url)
        assert got.returncode == 0, got.stderr
        return got.stdout

    def bundle_url(self, name, version):
        return (f"{self.box.conduit}/velmora-cdn/binaries/{name}/{version}/"
                f"{name}.tar.gz")

    def published(self, jenkins_version=JENKINS_VERSION):
        """The settings naming the onebox's bundles and their SHA-1."""
        sha1 = {name: self.fetch(self.bundle_url(name, version) + ".sha1")
                .decode().strip()
                for name, version in (("ci-salt", SALT_VERSION),
                                      ("jenkins-server", jenkins_version))}
        return {"VELMORA_CI_RELEASE_CDN_URL":
                self.box.conduit + "/velmora-cdn/binaries",
                "VELMORA_CI_SALT_SHA1": sha1["ci-salt"],
                "VELMORA_CI_JENKINS_SHA1": sha1["jenkins-server"]}

    def env(self, extra=None):
        values = {"VELMORA_ECHO_SERVICE_URL": CLOSED_LOOPBACK + "/ip",
                  "PATH": str(self.ns.scratch / "bin") + ":"
                  + os.environ.get("PATH", "/usr/bin:/bin")}
        if self.box is not None:
            # The installation run fetches the onebox's bundles.
            if self.published_default is None:
                self.published_default = self.published()
            values.update(self.published_default)
        values.update(extra or {})
        if self.key_host is not None:
            values.setdefault("VELMORA_SALTSTACK_REPO_HOST", self.key_host)
            values.setdefault("VELMORA_SALTSTACK_KEY_FINGERPRINTS",
                              self.salt_key[1])
            # The roots the test chose (or the system's), and the key
            # server's certificate.
            roots = Path(values.get("SSL_CERT_FILE", SYSTEM_ROOTS))
            bundle = self.root / f"roots-{len(list(self.root.glob('roots-*')))}.pem"
            bundle.write_bytes((roots.read_bytes() if roots.exists() else b"")
                               + self.key_cert.read_bytes())
            values["SSL_CERT_FILE"] = str(bundle)
        return child_env(self.home, values)

    def quorin(self, *args, input="", env=None):
        proc = self.ns.run(str(self.quorin_bin), *args, input=input.encode(),
                           env=self.env(env))
        out = proc.stdout.decode("utf-8", "replace")
        err = proc.stderr.decode("utf-8", "replace")
        assert_no_sanitizer_report(err)
        return proc.returncode, out, err

    def conduit_accepts(self, token):
        check = self.ns.run(sys.executable, "-c", textwrap.dedent("""
            import json, sys, urllib.parse, urllib.request
            data = urllib.parse.urlencode({"api.token": sys.argv[2]}).encode()
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            with opener.open(sys.argv[1] + "/api/user.whoami", data=data,
                             timeout=30) as reply:
                print(json.loads(reply.read())["error_code"] is None)
            """), self.box.conduit, token)
        assert check.returncode == 0, check.stderr
        return check.stdout.decode().strip() == "True"

    def agents(self):
        db = sqlite3.connect(f"file:{self.root / 'onebox-data/onebox.db'}?mode=ro",
                             uri=True)
        db.row_factory = sqlite3.Row
        try:
            return {row["name"]: dict(row) for row in
                    db.execute("SELECT * FROM ci_agents")}
        finally:
            db.close()

    def params(self):
        path = self.ns.path(PARAMS)
        text = path.read_text()
        return path, text, yaml.safe_load(text)

    def close(self):
        for proc in self.servers:
            proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()
        if self.box is not None:
            assert self.box.stop() == 0, self.box.stderr()
        self.ns.close()


@pytest.fixture(scope="module")
def gpg_home(tmp_path_factory):
    home = GpgHome(tmp_path_factory.mktemp("gpg") / "home")
    yield home
    home.close()


@pytest.fixture(scope="module")
def salt_key(gpg_home):
    """The SaltStack repository's signing key as the tests serve it:
    armoured text, fingerprint and the home holding its secret half."""
    armoured, fingerprint = gpg_home.new_key(
        "SaltStack Packaging (test) <salt@example.test>")
    return armoured, fingerprint, gpg_home


@pytest.fixture
def make_host(tmp_path, quorin_bin, salt_key):
    hosts = []

    def make(tap=True):
        # Everything of the test stays visible inside the namespace.
        host = Host(tmp_path / f"host{len(hosts)}", tmp_path, quorin_bin, tap,
                    salt_key)
        hosts.append(host)
        return host

    yield make
    for host in hosts:
        host.close()


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   capture_output=True, timeout=CHILD_TIMEOUT_SECONDS)


def make_test_pki(folder):
    """A test CA and a leaf for jenkins.test / 127.0.0.1 signed by it."""
    folder.mkdir()
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
            "-out", "ca.pem", "-days", "2", "-subj", "/CN=Test Root CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key",
            "-out", "leaf.csr", "-subj", "/CN=jenkins.test", cwd=folder)
    (folder / "ext").write_text(
        "subjectAltName=DNS:jenkins.test,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey",
            "ca.key", "-CAcreateserial", "-out", "leaf.pem", "-days", "2",
            "-extfile", "ext", cwd=folder)
    (folder / "chain.pem").write_text(
        (folder / "leaf.pem").read_text() + (folder / "ca.pem").read_text())
    return folder


def self_signed(folder):
    folder.mkdir()
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
            "ss.key", "-out", "ss.pem", "-days", "2", "-subj", "/CN=jenkins.test",
            "-addext", "subjectAltName=DNS:jenkins.test,IP:127.0.0.1",
            cwd=folder)
    return folder


def mode_and_owner(path):
    st = os.stat(path)
    return stat.S_IMODE(st.st_mode), st.st_uid


def assert_no_run_folders_left(host):
    """Neither the run's own folder nor a shared download folder stays in
    the namespace's /tmp."""
    listed = host.ns.run("ls", "-a", "/tmp")
    assert listed.returncode == 0, listed.stderr
    names = listed.stdout.decode().split()
    assert not [n for n in names if re.fullmatch(r"ci\w{6}", n)], names
    assert "app" not in names, names


def assert_sorted_keys(value):
    if isinstance(value, dict):
        assert list(value) == sorted(value)
        for item in value.values():
            assert_sorted_keys(item)
    elif isinstance(value, list):
        for item in value:
            assert_sorted_keys(item)


def run_ok(*argv, env=None):
    proc = subprocess.run(list(argv), capture_output=True, text=True, env=env,
                          timeout=CHILD_TIMEOUT_SECONDS)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def assert_installed(host, params, out):
    """What every installation leaves, read by the files' own readers."""
    ns = host.ns
    record = ns.recorded()
    assert "salt-call --local -l info state.highstate" in record
    assert any(line.startswith("apt-get install") and "salt-minion" in line
               for line in record), record
    # The repository's key, checked against its pin, is trusted for that
    # repository's lines alone; gpgv, apt's verifier, accepts with it what
    # the key signed.
    assert not any(line.startswith(("wget", "apt-key")) for line in record)
    keyring = ns.path(KEYRING)
    assert mode_and_owner(keyring) == (0o644, 0)
    _, fingerprint, gpg_home = host.salt_key
    assert fingerprints(gpg_home.gpg("--show-keys", "--with-colons",
                                     str(keyring)).decode()) == [fingerprint]
    assert ns.path("/etc/apt/sources.list.d/saltstack.list").read_text() == (
        f"deb [signed-by={KEYRING}] http://{host.key_host}"
        "/apt/debian/8/amd64/archive/2016.11.1 jessie main\n")
    release = host.root / "Release"
    release.write_text("Origin: SaltStack\nSuite: jessie\n")
    gpg_home.gpg("--yes", "--detach-sign", "-u", fingerprint, "-o",
                 str(release) + ".gpg", str(release))
    run_ok("gpgv", "--keyring", str(keyring), str(release) + ".gpg",
           str(release))
    # The salt bundle, two components stripped, under /srv.
    assert_states_target_the_grains(ns, params["Role"])
    assert ns.path("/srv/salt/VERSION").read_text() == SALT_VERSION + "\n"
    # Into the run's own root-only folder, removed with it.
    assert re.search(
        re.escape(f"Downloading {host.bundle_url('ci-salt', SALT_VERSION)}  to ")
        + r"/tmp/ci\w{6}/app/ci-salt.tar.gz", out), out
    assert_no_run_folders_left(host)
    # Daemons were kept from starting during the Salt install, then let go.
    assert not (ns.scratch / "usrsbin/policy-rc.d").exists()
    pillar = yaml.safe_load(ns.path("/srv/pillar/ci-params.sls").read_text())
    assert pillar, "the pillar is empty"
    for name in ("local.conf", "grains.conf"):
        yaml.safe_load(ns.path("/etc/salt/minion.d/" + name).read_text())
    grains = yaml.safe_load(
        ns.path("/etc/salt/minion.d/grains.conf").read_text())
    assert params["Role"] in json.dumps(grains)

    # The folders written for the Jenkins user are its own, closed to others.
    for folder in (".ssh", ".docker", ".m2", ".velmora"):
        assert mode_and_owner(ns.path("/var/lib/jenkins/" + folder)) == \
            (0o700, JENKINS_UID), folder
    # The Jenkins user's SSH key pair, its own.
    ssh = ns.path("/var/lib/jenkins/.ssh")
    assert mode_and_owner(ssh / "id_rsa") == (0o400, JENKINS_UID)
    assert mode_and_owner(ssh / "id_rsa.pub") == (0o644, JENKINS_UID)
    assert (ssh / "id_rsa.pub").read_text().strip() == params["SSHPublicKey"]

    # Docker and Maven settings and the platform login.
    docker = json.loads(ns.path("/var/lib/jenkins/.docker/config.json")
                        .read_text())
    assert list(docker["auths"]) == ["http://docker.onebox.test"]
    maven = ns.path("/var/lib/jenkins/.m2/settings.xml")
    run_ok("xmllint", "--noout", str(maven))
    assert "maven.onebox.test" in maven.read_text()
    assert mode_and_owner(maven) == (0o600, JENKINS_UID)
    assert mode_and_owner(ns.path("/var/lib/jenkins/.docker/config.json")) \
        == (0o600, JENKINS_UID)
    store = ns.path("/var/lib/jenkins/.velmora/quorinrc.json")
    assert mode_and_owner(store) == (0o600, JENKINS_UID)
    login = json.loads(store.read_text())
    assert login["auths"][0]["token"] == params["JenkinsToken"]
    assert login["auths"][0]["team_id"] == "onebox"
    # false is left out, as the login layer writes it
    assert login["auths"][0]["settings"].get("collect_analytics", False) is False
    assert_jenkins_user_quorin_reads_its_login(host, login["auths"][0])


def assert_states_target_the_grains(ns, role):
    """The highstate Salt would apply with the grains the installer wrote:
    the top files rendered with Jinja2 as Salt renders them, the grain
    targets matched as Salt matches a list grain."""
    import jinja2
    grains = yaml.safe_load(
        ns.path("/etc/salt/minion.d/grains.conf").read_text())["grains"]

    def render(path):
        text = jinja2.Template(ns.path(path).read_text()).render(
            grains=grains)
        return yaml.safe_load(text)

    pillar_top = render("/srv/pillar/top.sls")
    assert pillar_top["base"]["*"] == ["ci-params"], pillar_top
    assert ns.path("/srv/pillar/ci-params.sls").exists()
    applied = []
    for target, entries in render("/srv/salt/top.sls")["base"].items():
        options = {k: v for e in entries if isinstance(e, dict)
                   for k, v in e.items()}
        states = [e for e in entries if isinstance(e, str)]
        if options.get("match") == "grain":
            key, value = target.split(":", 1)
            have = grains.get(key)
            hit = value in have if isinstance(have, list) else have == value
        else:
            hit = target == "*"
        if hit:
            applied += states
    expected = {"jenkins-master": ["jenkins-master"],
                "jenkins-agent": ["jenkins-swarm-client"]}[role]
    assert applied == expected, (applied, grains)
    for state in applied:
        assert ns.path(f"/srv/salt/{state}/init.sls").exists(), state


def assert_jenkins_user_quorin_reads_its_login(host, auth):
    """quorin, run as the Jenkins user in its home, finds the login the
    installation wrote: it names the team and configures npm with the
    login's user, e-mail and token."""
    ns = host.ns
    # A copy the Jenkins user may run (the build folder may be closed to it).
    binary = ns.path("/srv/quorin-for-jenkins")
    shutil.copy(host.quorin_bin, binary)
    binary.chmod(0o755)
    env = host.env({"HOME": "/var/lib/jenkins"})
    proc = ns.run("setpriv", "--reuid", str(JENKINS_UID), "--regid",
                  str(JENKINS_UID),
                  "--clear-groups", "sh", "-c",
                  'cd "$HOME" && exec "$0" config npm',
                  "/srv/quorin-for-jenkins", env=env)
    out = proc.stdout.decode(errors="replace")
    err = proc.stderr.decode(errors="replace")
    assert_no_sanitizer_report(err)
    binary.unlink()
    assert proc.returncode == 0, out + err
    assert f"Logged into team: {auth['network']['team_urls']['base_addr']}" \
        in out + err
    assert "requires authentication" not in out + err
    npmrc = ns.path("/var/lib/jenkins/.npmrc")
    assert mode_and_owner(npmrc) == (0o600, JENKINS_UID)
    text = npmrc.read_text()
    assert f"{auth['team_id']}.{auth['username']}" in text
    assert auth["email"] in text
    secret = base64.b64encode(f"bearer:{auth['token']}".encode()).decode()
    assert f':_password="{secret}"' in text
    # The store itself is left as it was, the user's own.
    store = ns.path("/var/lib/jenkins/.velmora/quorinrc.json")
    assert mode_and_owner(store) == (0o600, JENKINS_UID)


def assert_master_installed(host, params, ca_cert, tmp_path):
    ns = host.ns
    record = ns.recorded()
    assert record.count("systemctl restart jenkins-server") == 2, record
    # The Jenkins bundle, one component stripped.
    archive = ns.path("/srv/salt/jenkins-server/archive")
    assert (archive / "VERSION").read_text() == params["JenkinsVersion"] + "\n"
    assert (archive / "jenkins.war").stat().st_size > 100_000
    # The server certificate from the private CA, for openssl.
    cn = params["Certificate"]["CommonName"]
    cert = ns.path(f"/srv/jenkins/certificates/{cn}.crt")
    run_ok("openssl", "verify", "-CAfile", str(ca_cert), "-untrusted",
           str(cert), str(cert))
    subject = run_ok("openssl", "x509", "-in", str(cert), "-noout", "-subject")
    assert cn in subject
    # The key stores, opened with the password from the environment.
    env = dict(os.environ, STORE_PASSWORD=params["KeyStorePassword"])
    listed = run_ok("keytool", "-list", "-keystore",
                    str(ns.path("/var/lib/jenkins/.keystore/keystore.jks")),
                    "-storepass:env", "STORE_PASSWORD", env=env)
    assert "PrivateKeyEntry" in listed
    # They hold the server's private key under a well-known password:
    # the Jenkins user's alone.
    for path in ("/var/lib/jenkins/.keystore/keystore.jks",
                 "/var/lib/jenkins/keystore.p12"):
        assert mode_and_owner(ns.path(path)) == (0o600, JENKINS_UID), path
    assert mode_and_owner(ns.path("/var/lib/jenkins/.keystore")) == \
        (0o700, JENKINS_UID)
    run_ok("openssl", "pkcs12", "-in",
           str(ns.path("/var/lib/jenkins/keystore.p12")), "-nokeys",
           "-passin", "env:STORE_PASSWORD", env=env)
    # Jenkins' credential store, its own and nobody else's.
    home = ns.path("/var/lib/jenkins/.jenkins")
    for name in ("secrets/master.key", "secrets/hudson.util.Secret",
                 "credentials.xml"):
        assert mode_and_owner(home / name) == (0o600, JENKINS_UID), name
    run_ok("xmllint", "--noout", str(home / "credentials.xml"))
    assert params["credential_uuid"] in (home / "credentials.xml").read_text()


def assert_agent_installed(host, params, trusted_pem):
    ns = host.ns
    record = ns.recorded()
    assert "systemctl restart jenkins-swarm-client" in record, record
    assert not ns.path("/srv/salt/jenkins-server").exists()
    assert_no_run_folders_left(host)
    store = ns.path("/var/lib/jenkins/.keystore/cacerts")
    assert mode_and_owner(store) == (0o600, JENKINS_UID)
    env = dict(os.environ, STORE_PASSWORD=params["KeyStorePassword"])
    listed = run_ok("keytool", "-list", "-keystore", str(store),
                    "-storepass:env", "STORE_PASSWORD", env=env)
    default = host.ns.run("keytool", "-list", "-keystore", JAVA_TRUST_STORE,
                          "-storepass", "changeit")
    entries = listed.count("trustedCertEntry")
    assert entries == default.stdout.decode().count("trustedCertEntry") \
        + (1 if trusted_pem else 0)
    if trusted_pem:
        alias = params["Certificate"]["CommonName"]
        exported = run_ok("keytool", "-exportcert", "-rfc", "-keystore",
                          str(store), "-alias", alias,
                          "-storepass:env", "STORE_PASSWORD", env=env)
        fingerprint = lambda pem: subprocess.run(
            ["openssl", "x509", "-noout", "-fingerprint", "-sha256"],
            input=pem, capture_output=True, text=True, check=True).stdout
        assert fingerprint(exported) == fingerprint(trusted_pem)


def test_self_signed_master(make_host, tmp_path):
    host = make_host()
    host.start_onebox()
    status, out, err = host.quorin("ci", "init", "--cert-source=SelfSigned",
                                   "--jenkins-version", "2.60.3",
                                   env=host.published("2.60.3"))
    assert status == 0, out + err

    path, text, params = host.params()
    assert mode_and_owner(path) == (0o600, 0)
    assert mode_and_owner(path.parent) == (0o755, 0)
    assert_sorted_keys(params)
    assert params["Role"] == "jenkins-master"
    assert params["Name"] == "master"
    assert params["JenkinsURL"] == f"https://{PUBLIC_IP}"
    assert params["JenkinsVersion"] == "2.60.3"
    assert params["SaltbaseVersion"] == "0.4.0"
    assert params["Certificate"] == {"CommonName": "jenkins.velmora.local",
                                     "Source": 1}
    assert params["Env"] == "onebox" and params["Namespace"] == "onebox"
    assert params["SaltUser"] == "root"
    assert params["Ports"] == [
        {"port_range": p, "protocol": "tcp"} for p in ("8080", "3443", "50050")]
    assert params["AgentPassword"] == "Bearer." + params["JenkinsToken"]
    assert "JenkinsMasterPublicKey" not in params

    # The key pair as ssh-keygen reads it.
    key = tmp_path / "id_rsa"
    key.write_text(params["SSHPrivateKey"])
    key.chmod(0o600)
    derived = subprocess.run(["ssh-keygen", "-y", "-f", str(key)],
                             capture_output=True, text=True, check=True)
    assert derived.stdout.strip() == params["SSHPublicKey"]

    # The private CA, made before the registration that carries it.
    ca_cert = host.ns.path(f"/srv/jenkins/certificates/{CA_CN}.crt")
    ca_key = host.ns.path(f"/srv/jenkins/certificates/{CA_CN}.key")
    assert mode_and_owner(ca_cert) == (0o644, 0)
    assert mode_and_owner(ca_key) == (0o600, 0)
    subject = subprocess.run(["openssl", "x509", "-in", str(ca_cert), "-noout",
                              "-subject"], capture_output=True, text=True,
                             check=True)
    assert subject.stdout.strip() == f"subject=CN = {CA_CN}"

    agent = host.agents()["master"]
    assert agent["role"] == "jenkins-master"
    assert agent["external_ip"] == PUBLIC_IP
    assert agent["internal_ip"] == PRIVATE_IP
    assert agent["jenkins_url"] == f"https://{PUBLIC_IP}"
    assert agent["ca_cert"] == ca_cert.read_text()
    assert agent["git_ssh_public_key"] == params["SSHPublicKey"]
    assert host.conduit_accepts(params["JenkinsToken"])

    # Both bundles were fetched into the run's own folder, gone with it.
    assert f"Downloading {host.bundle_url('jenkins-server', '2.60.3')}" in out
    assert_installed(host, params, out)
    assert_master_installed(host, params, ca_cert, tmp_path)
    # The token is never on a command line or in the log.
    assert params["JenkinsToken"] not in err


def test_interactive_choice_at_a_terminal(make_host):
    pexpect = pytest.importorskip("pexpect")
    host = make_host()
    host.start_onebox()
    argv = host.ns.argv(str(host.quorin_bin), "ci", "init",
                        "--cert-source=letsencrypt")
    child = pexpect.spawn(argv[0], argv[1:], env=host.env(),
                          timeout=CHILD_TIMEOUT_SECONDS, encoding="utf-8")
    child.expect("A SSL certificate is required to secure communication "
                 "with jenkins server.")
    child.expect(r"\[1\] Issue SSL certificate from Let's Encrypt "
                 r"\(requires custom domain name\)")
    child.expect(r"\[2\] Generate self signed certificate")
    child.expect("Select option: ")
    child.sendline("2")
    output = child.read()
    child.close()
    assert_no_sanitizer_report(output)
    assert child.exitstatus == 0, output
    _, _, params = host.params()
    assert params["Certificate"]["Source"] == 1
    assert params["JenkinsURL"] == f"https://{PUBLIC_IP}"


def test_agent_of_a_publicly_trusted_server(make_host, tmp_path):
    pki = make_test_pki(tmp_path / "pki")
    host = make_host()
    url = host.start_tls_server(pki / "chain.pem", pki / "leaf.key")
    host.start_onebox(f"jenkins={url}/")
    status, out, err = host.quorin(
        "ci", "init", env={"SSL_CERT_FILE": str(pki / "ca.pem")})
    assert status == 0, out + err
    assert "self signed" not in out
    _, _, params = host.params()
    assert params["Role"] == "jenkins-agent"
    hostname = os.uname().nodename
    assert params["Name"].startswith(hostname + "-")
    assert len(params["Name"]) == len(hostname) + 7
    assert params["JenkinsURL"] == url + "/"
    assert params["Certificate"] == {"CommonName": "jenkins.test", "Source": 0}
    assert not host.ns.path("/srv/jenkins/certificates").exists()
    agent = host.agents()[params["Name"]]
    assert agent["role"] == "jenkins-agent"
    assert agent["jenkins_url"] == "" and agent["ca_cert"] == ""
    assert host.conduit_accepts(params["JenkinsToken"])
    # The trust store is a plain copy of the Java default.
    assert_installed(host, params, out)
    assert_agent_installed(host, params, None)


def sha256_fingerprint(pem_path):
    """"AB:CD:…", as openssl shows it."""
    out = run_ok("openssl", "x509", "-in", str(pem_path), "-noout",
                 "-fingerprint", "-sha256")
    return out.strip().split("=", 1)[1]


@pytest.mark.parametrize("given", ["none", "other", "its own"])
def test_agent_of_a_self_signed_server(make_host, tmp_path, given):
    """Standard input is no terminal here: only a fingerprint the operator
    gives makes the agent trust the certificate, never a closed or piped
    standard input."""
    pki = self_signed(tmp_path / "pki")
    host = make_host()
    url = host.start_tls_server(pki / "ss.pem", pki / "ss.key")
    host.start_onebox(f"jenkins={url}")
    fingerprint = sha256_fingerprint(pki / "ss.pem")
    flags = {"none": [], "other": ["--trust-fingerprint=" + ":".join(
        ["AB"] * 32)], "its own": ["--trust-fingerprint=" + fingerprint.lower()]}
    argv = ("ci", "init", *flags[given])
    env = {"SSL_CERT_FILE": str(pki / "none.pem")}
    status, out, err = host.quorin(*argv, input="yes\n", env=env)
    server_pem = (pki / "ss.pem").read_text()
    assert (f"It seems that jenkins server {url} is using a self signed "
            "certificate shown below:") in out
    assert server_pem + "Common Name: jenkins.test\nDNS Name(s): jenkins.test\n" \
        "IP(s): 127.0.0.1\nValid between: " in out
    assert f"SHA-256 Fingerprint: {fingerprint}\n" in out
    saved = host.ns.path("/srv/jenkins/certificates/jenkins.test.crt")
    if given != "its own":
        assert status == 1, out + err
        assert ("run again with --trust-fingerprint" in out + err
                if given == "none" else
                "not the one given by --trust-fingerprint" in out + err)
        assert not saved.exists()
        assert not host.ns.path(PARAMS).exists()
        assert host.agents() == {}
        assert host.ns.recorded() == []
        return
    assert status == 0, out + err
    assert saved.read_text() == server_pem
    assert mode_and_owner(saved) == (0o644, 0)
    _, _, params = host.params()
    assert params["Certificate"] == {"CommonName": "jenkins.test",
                                     "Source": 1}
    assert list(host.agents()) == [params["Name"]]
    assert_installed(host, params, out)
    assert_agent_installed(host, params, server_pem)
    # A re-run keeps its registration and SSH key: still one agent.
    status, out, err = host.quorin(*argv, env=env)
    assert status == 0, out + err
    _, _, again = host.params()
    assert again["Name"] == params["Name"]
    assert again["SSHPublicKey"] == params["SSHPublicKey"]
    assert list(host.agents()) == [params["Name"]]


def test_team_with_another_ci_provider_changes_nothing(make_host):
    host = make_host()
    host.start_onebox("gitlab=https://ci.example.test")
    status, out, err = host.quorin("ci", "init", "--cert-source=SelfSigned")
    assert status == 1, out + err
    assert ("Your team is using ci services provided by gitlab. You can't "
            "use Jenkins at the same time.") in out
    assert list(host.ns.path("/srv/x").parent.iterdir()) == []
    assert not host.ns.path("/etc/salt/x").parent.exists()
    assert host.agents() == {}
    assert host.ns.recorded() == []


def test_host_without_ipv4_registers_empty_addresses(make_host):
    host = make_host(tap=False)
    host.start_onebox()
    status, out, err = host.quorin("ci", "init", "--cert-source=SelfSigned")
    assert status == 0, out + err
    _, _, params = host.params()
    assert params["JenkinsURL"] == "https://"
    agent = host.agents()["master"]
    assert agent["external_ip"] == "" and agent["internal_ip"] == ""


def test_master_outside_a_team_shows_the_first_start_password(make_host):
    host = make_host()
    # Jenkins writes its first-start password once it has started: the
    # service manager's stand-in does so when asked to restart it.
    password = "5b0c3e7fd1a24e6c9f0e4d2a8b1c7e33"
    secrets = "/var/lib/jenkins/.jenkins/secrets"
    systemctl = host.ns.scratch / "bin/systemctl"
    systemctl.write_text(systemctl.read_text().replace("exit 0\n", textwrap.dedent(f"""\
        if [ "$1 $2" = "restart jenkins-server" ]; then
          mkdir -p {secrets} && echo {password} > {secrets}/initialAdminPassword
        fi
        exit 0
        """)))
    host.start_onebox(ci_namespace="")
    status, out, err = host.quorin("ci", "init", "--cert-source=SelfSigned",
                                   env={"VELMORA_CI_PASSWORD_WAIT_S": "60"})
    assert status == 0, out + err
    bars = [line for line in out.splitlines()
            if line and set(line) <= set(">-") and len(line) > 10]
    assert len(bars) == 1, out
    # Marks of two characters each: ">-" per look that found nothing, "--"
    # for the rest.
    assert len(bars[0]) == 100 and bars[0].endswith("--"), bars[0]
    assert ("Jenkins initial setup is required. Please use the following "
            "password to proceed to installation:\n" + password + "\n"
            f"This may also be found at: {secrets}/initialAdminPassword\n") \
        in out
    assert f"Now open Jenkins UI: https://{PUBLIC_IP}" in out
    # Outside a team there is no platform login nor credential store.
    assert not host.ns.path("/var/lib/jenkins/.velmora/quorinrc.json").exists()
    assert not host.ns.path("/var/lib/jenkins/.jenkins/credentials.xml") \
        .exists()
    assert host.ns.recorded().count("systemctl restart jenkins-server") == 1


def tar_gz(path, members):
    """A gzip'd tar of (name, bytes) members, names kept as given."""
    import io
    import tarfile
    with tarfile.open(path, "w:gz", format=tarfile.GNU_FORMAT) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))


def serve_own_bundle(host, members, publish_digest):
    """Puts an archive of ours in the onebox's place for ci-salt 0.4.0."""
    folder = host.root / "onebox-data/releases/ci-salt" / SALT_VERSION
    folder.mkdir(parents=True)
    archive = folder / "ci-salt.tar.gz"
    tar_gz(archive, members)
    if publish_digest:
        digest = hashlib.sha1(archive.read_bytes()).hexdigest()
        (folder / "ci-salt.tar.gz.sha1").write_text(digest + "\n")
    return archive


def assert_nothing_unpacked(host):
    ns = host.ns
    assert not ns.path("/srv/salt/x").parent.exists()
    assert not ns.path("/srv/pillar/x").parent.exists()
    assert not ns.path("/etc/salt/x").parent.exists()
    for outside in ("/tmp/escape", "/srv/escape", "/escape"):
        assert ns.run("test", "-e", outside).returncode != 0, outside
    assert not any(line.startswith("salt-call") for line in ns.recorded())


def test_tampered_bundle_is_refused_before_unpacking(make_host):
    host = make_host()
    host.start_onebox()
    published = host.published()
    # A realistic archive, a megabyte of incompressible content, whose
    # digest is not the published one.
    serve_own_bundle(host, [
        ("ci-salt-0.4.0/states/salt/top.sls", b"base: {}\n"),
        ("ci-salt-0.4.0/states/salt/blob", os.urandom(1 << 20))],
        publish_digest=False)
    status, out, err = host.quorin("ci", "init", "--cert-source=SelfSigned",
                                   env=published)
    assert status == 1, out + err
    assert "has SHA-1 " in out + err
    assert f"expected {published['VELMORA_CI_SALT_SHA1']}; nothing was " \
        "unpacked" in out + err
    assert "ci-salt.tar.gz" in out + err
    assert_no_run_folders_left(host)
    assert_nothing_unpacked(host)
    # The parameters were saved before the run began.
    assert host.ns.path(PARAMS).exists()


@pytest.mark.parametrize("member", [
    "ci-salt-0.4.0/states/../../../tmp/escape",
    "/tmp/escape",
])
def test_climbing_or_absolute_member_is_refused(make_host, member):
    host = make_host()
    host.start_onebox()
    serve_own_bundle(host, [
        ("ci-salt-0.4.0/states/salt/top.sls", b"base: {}\n"),
        (member, b"outside\n")], publish_digest=True)
    status, out, err = host.quorin("ci", "init", "--cert-source=SelfSigned")
    assert status == 1, out + err
    assert f'the archive member "{member}"' in out + err
    assert_nothing_unpacked(host)


def test_signing_key_other_than_the_pinned_one_is_refused(make_host, gpg_home):
    host = make_host()
    host.start_onebox()
    other, other_fingerprint = gpg_home.new_key(
        "Someone Else <else@example.test>")
    (host.root / "saltstack/files" / SALT_KEY_PATH.lstrip("/")).write_bytes(
        other)
    status, out, err = host.quorin("ci", "init", "--cert-source=SelfSigned")
    assert status == 1, out + err
    assert (f"the signing key from {host.key_url()} has fingerprint "
            f"{other_fingerprint}, expected {host.salt_key[1]}; apt was not "
            "told to trust it") in out + err
    assert "VELMORA_SALTSTACK_KEY_FINGERPRINTS" in out + err
    ns = host.ns
    assert not ns.path(KEYRING).exists()
    assert not ns.path("/etc/apt/sources.list.d/saltstack.list").exists()
    record = ns.recorded()
    assert not any(line.startswith(("apt-get", "salt-call", "wget", "apt-key"))
                   for line in record), record


PEBBLE_DOMAIN = "ci.example.test"


def free_ports(host, count):
    """Ports free on the namespace's loopback."""
    got = host.ns.run(sys.executable, "-c", textwrap.dedent("""
        import socket, sys
        held = []
        for _ in range(int(sys.argv[1])):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            held.append(s)
        print(" ".join(str(s.getsockname()[1]) for s in held))
        """), str(count))
    assert got.returncode == 0, got.stderr
    return [int(p) for p in got.stdout.split()]


def wait_for_port(host, port):
    """Bounded: 300 tries, 0.1 s apart, inside the namespace."""
    got = host.ns.run(sys.executable, "-c", textwrap.dedent("""
        import socket, sys, time
        for _ in range(300):
            try:
                socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()
                sys.exit(0)
            except OSError:
                time.sleep(0.1)
        sys.exit(1)
        """), str(port))
    return got.returncode == 0


@pytest.fixture
def pebble(make_host, tmp_path):
    """A host with pebble and pebble-challtestsrv on its loopback, the test
    domain resolving to 127.0.0.1 and pebble validating HTTP-01 on a port
    of its own."""
    for tool in ("pebble", "pebble-challtestsrv", "curl"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed (scripts/install-deps.sh)")
    host = make_host()
    folder = tmp_path / "pebble"
    folder.mkdir()
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
            "tls.key", "-out", "tls.crt", "-days", "2", "-subj", "/CN=127.0.0.1",
            "-addext", "subjectAltName=IP:127.0.0.1", cwd=folder)
    dns, dns_admin, acme, admin, http01, tls = free_ports(host, 6)
    (folder / "pebble.json").write_text(json.dumps({"pebble": {
        "listenAddress": f"127.0.0.1:{acme}",
        "managementListenAddress": f"127.0.0.1:{admin}",
        "certificate": str(folder / "tls.crt"),
        "privateKey": str(folder / "tls.key"),
        "httpPort": http01, "tlsPort": tls, "ocspResponderURL": "",
        "externalAccountBindingRequired": False}}))
    procs = []
    try:
        with open(folder / "challtestsrv.log", "wb") as log:
            procs.append(subprocess.Popen(host.ns.argv(
                "pebble-challtestsrv", "-defaultIPv4", "", "-defaultIPv6", "",
                "-dns01", f"127.0.0.1:{dns}", "-http01", "", "-https01", "",
                "-tlsalpn01", "", "-management", f"127.0.0.1:{dns_admin}"),
                stdin=subprocess.DEVNULL, stdout=log, stderr=log))
        with open(folder / "pebble.log", "wb") as log:
            procs.append(subprocess.Popen(host.ns.argv(
                "pebble", "-config", str(folder / "pebble.json"),
                "-dnsserver", f"127.0.0.1:{dns}"),
                # pebble's default rejection of 5% of nonces stays on: the
                # client retries them as RFC 8555 asks.
                env=dict(os.environ, PEBBLE_VA_NOSLEEP="1"),
                stdin=subprocess.DEVNULL, stdout=log, stderr=log))
        for port in (dns_admin, acme, admin):
            assert wait_for_port(host, port), \
                (folder / "pebble.log").read_text()
        mapped = host.ns.run("curl", "-sf", "--max-time", "10", "-d",
                             json.dumps({"host": PEBBLE_DOMAIN + ".",
                                         "addresses": ["127.0.0.1"]}),
                             f"http://127.0.0.1:{dns_admin}/add-a")
        assert mapped.returncode == 0, mapped.stderr
        root = host.ns.run("curl", "-sf", "--max-time", "10", "--cacert",
                           str(folder / "tls.crt"),
                           f"https://127.0.0.1:{admin}/roots/0")
        assert root.returncode == 0, root.stderr
        (folder / "root.pem").write_bytes(root.stdout)
        yield host, {
            "VELMORA_LETSENCRYPT_URL": f"https://127.0.0.1:{acme}/dir",
            "VELMORA_ACME_HTTP01_LISTEN": f"127.0.0.1:{http01}",
            "SSL_CERT_FILE": str(folder / "tls.crt")}, folder
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()


def test_lets_encrypt_master_with_pebble(pebble, tmp_path):
    host, acme_env, folder = pebble
    host.start_onebox()
    status, out, err = host.quorin(
        "ci", "init", "--cert-source=LetsEncrypt",
        input=f"{PEBBLE_DOMAIN}\nyes\nops@example.test\n", env=acme_env)
    assert status == 0, out + err + (folder / "pebble.log").read_text()
    assert "Let's Encrypt checks the domain over HTTP on port 80" in out
    _, _, params = host.params()
    assert params["Certificate"]["Source"] == 0
    assert params["Certificate"]["CommonName"] == PEBBLE_DOMAIN
    assert params["JenkinsURL"] == f"https://{PEBBLE_DOMAIN}"
    assert_installed(host, params, out)
    # The chain pebble issued verifies against its root.
    assert_master_installed(host, params, folder / "root.pem", tmp_path)
    cert = host.ns.path(f"/srv/jenkins/certificates/{PEBBLE_DOMAIN}.crt")
    names = run_ok("openssl", "x509", "-in", str(cert), "-noout", "-ext",
                   "subjectAltName")
    assert f"DNS:{PEBBLE_DOMAIN}" in names


def as_user(host, uid, script):
    """A shell script run in the namespace as `uid` (no groups)."""
    got = host.ns.run("setpriv", "--reuid", str(uid), "--regid", str(uid),
                      "--clear-groups", "sh", "-c", script)
    assert got.returncode == 0, got.stderr.decode(errors="replace")


def test_download_folder_another_user_made_first_is_not_used(make_host):
    host = make_host()
    host.start_onebox()
    shadow = host.ns.path("/etc/shadow")
    before = shadow.read_bytes()
    # Any local user could make /tmp/app before root's run and plant a link
    # where a bundle is saved.
    as_user(host, 65534, "mkdir -m 777 /tmp/app && "
            "ln -s /etc/shadow /tmp/app/ci-salt.tar.gz")
    status, out, err = host.quorin("ci", "init", "--cert-source=SelfSigned")
    assert status == 0, out + err
    assert shadow.read_bytes() == before
    assert host.ns.run("test", "-L", "/tmp/app/ci-salt.tar.gz").returncode == 0
    assert "/tmp/app/" not in out + err


@pytest.mark.parametrize("planted,target", [
    (".jenkins/credentials.xml", "/etc/profile.d/quorin-planted.sh"),
    (".docker/config.json", "/etc/shadow"),
    (".ssh/id_rsa", "/etc/shadow"),
])
def test_link_planted_in_the_jenkins_home_is_refused(make_host, planted,
                                                     target):
    host = make_host()
    host.start_onebox()
    victim = host.ns.path(target)
    before = victim.read_bytes() if victim.exists() else None
    folder = os.path.dirname(planted)
    as_user(host, JENKINS_UID, f"cd /var/lib/jenkins && mkdir -p {folder} && "
            f"ln -s {target} {planted}")
    status, out, err = host.quorin("ci", "init", "--cert-source=SelfSigned")
    assert status == 1, out + err
    assert f"/var/lib/jenkins/{planted} is a symbolic link" in out + err
    assert "Now open Jenkins UI" not in out + err
    if before is None:
        assert not victim.exists() and not victim.is_symlink()
    else:
        assert victim.read_bytes() == before
        assert mode_and_owner(victim)[1] == 0
    assert os.path.islink(host.ns.path("/var/lib/jenkins/" + planted))


@pytest.mark.parametrize("tool,status,step", [
    ("apt-get", 100, "Updating the package lists failed: /usr/bin/apt-get: "
     "exit status 100"),
    ("salt-call", 2, "Applying the Salt states (salt-call state.highstate) "
     "failed: salt-call: exit status 2"),
])
def test_a_failing_step_fails_the_run_and_lets_daemons_start(make_host, tool,
                                                             status, step):
    host = make_host()
    host.start_onebox()
    # The stand-in is bound over the real program: changed in place.
    stand_in = host.ns.scratch / "bin" / tool
    stand_in.write_text(stand_in.read_text().replace("exit 0",
                                                     f"exit {status}"))
    code, out, err = host.quorin("ci", "init", "--cert-source=SelfSigned")
    assert code == 1, out + err
    assert step in out + err
    assert "Now open Jenkins UI" not in out + err
    assert not (host.ns.scratch / "usrsbin/policy-rc.d").exists()
    assert_no_run_folders_left(host)


def test_master_rerun_keeps_what_agents_and_jenkins_already_use(make_host):
    host = make_host()
    host.start_onebox()
    ns = host.ns
    kept = ("/srv/jenkins/certificates/" + CA_CN + ".crt",
            "/srv/jenkins/certificates/jenkins.velmora.local.crt",
            "/var/lib/jenkins/.jenkins/secrets/master.key",
            "/var/lib/jenkins/.jenkins/secrets/hudson.util.Secret",
            "/var/lib/jenkins/.ssh/id_rsa")

    def snapshot():
        return {path: ns.path(path).read_bytes() for path in kept}

    status, out, err = host.quorin("ci", "init", "--cert-source=SelfSigned")
    assert status == 0, out + err
    first, (_, _, params) = snapshot(), host.params()
    status, out, err = host.quorin("ci", "init", "--cert-source=SelfSigned")
    assert status == 0, out + err
    assert snapshot() == first
    _, _, again = host.params()
    assert again["SSHPublicKey"] == params["SSHPublicKey"]
    assert list(host.agents()) == ["master"]
    # Jenkins still reads the token stored under its kept master key.
    assert again["credential_uuid"] in ns.path(
        "/var/lib/jenkins/.jenkins/credentials.xml").read_text()
    # Asked for, everything is new.
    status, out, err = host.quorin("ci", "init", "--cert-source=SelfSigned",
                                   "--renew")
    assert status == 0, out + err
    renewed = snapshot()
    for path in kept:
        assert renewed[path] != first[path], path
