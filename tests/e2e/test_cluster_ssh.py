"""`cluster ssh` against the onebox's SSH service and a real OpenSSH server
that the test starts on 127.0.0.1, driven through a pseudo-terminal. The
server has an RSA host key only and lets in an RSA user key: OpenSSH since
8.8 takes those only with rsa-sha2-256/512 signatures. OpenSSH's own ssh,
run against the same server, is the judge of the host key decisions and the
exit statuses."""

import base64
import getpass
import hashlib
import hmac
import json
import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import CHILD_TIMEOUT_SECONDS, child_env, unique

AWS = "[default]\naws_access_key_id = A\naws_secret_access_key = B\n"
SSHD = Path("/usr/sbin/sshd")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def keygen(path, kind="rsa", passphrase=""):
    extra = ["-b", "2048"] if kind == "rsa" else []
    subprocess.run(["ssh-keygen", "-q", "-t", kind, *extra, "-N", passphrase,
                    "-f", str(path)], check=True,
                   timeout=CHILD_TIMEOUT_SECONDS)
    return path


class Sshd:
    """An OpenSSH server with its own host key and configuration that lets
    in only the key the onebox hands out."""

    def __init__(self, folder, client_public_key):
        self.folder = folder
        self.port = free_port()
        self.host_key = keygen(folder / "host_key")
        (folder / "authorized_keys").write_text(client_public_key)
        os.chmod(folder / "authorized_keys", 0o600)
        self.config = folder / "sshd_config"
        self.config.write_text("\n".join([
            f"Port {self.port}", "ListenAddress 127.0.0.1",
            f"HostKey {self.host_key}",
            f"AuthorizedKeysFile {folder / 'authorized_keys'}",
            "PasswordAuthentication no", "KbdInteractiveAuthentication no",
            "PubkeyAuthentication yes", "UsePAM no", "StrictModes no",
            "PermitRootLogin prohibit-password",
            f"PidFile {folder / 'sshd.pid'}",
            f"AllowUsers {getpass.getuser()}", ""]))
        Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)
        self.log = open(folder / "sshd.log", "wb")
        self.proc = subprocess.Popen(
            [str(SSHD), "-D", "-e", "-f", str(self.config)],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + CHILD_TIMEOUT_SECONDS
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                return
            except OSError:
                assert self.proc.poll() is None, self.log_text()
                assert time.monotonic() < deadline, "sshd did not listen"
                time.sleep(0.05)

    def log_text(self):
        return (self.folder / "sshd.log").read_text(errors="replace")

    def host_key_line(self, key=None):
        text = Path(str(key or self.host_key) + ".pub").read_text().split()
        return f"[127.0.0.1]:{self.port} {text[0]} {text[1]}\n"

    def name(self):
        return f"[127.0.0.1]:{self.port}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=CHILD_TIMEOUT_SECONDS)
        self.log.close()


@pytest.fixture
def target(run, logged_in, tmp_path):
    """A cluster whose instances the onebox sends to a fresh sshd."""
    if not SSHD.exists():
        pytest.skip("openssh-server is not installed (scripts/install-deps.sh)")
    if os.geteuid() != 0:
        pytest.skip("sshd with privilege separation needs root")
    name = unique("ssh")
    created = run("cluster", "create", "--provider=aws", "--zone=us-east-1a",
                  "--nodes=t3.small:1", name, input=AWS)
    assert created.status == 0, created.stdout
    folder = tmp_path / "sshd"
    folder.mkdir()
    client_key = keygen(folder / "client_key")
    server = Sshd(folder, (folder / "client_key.pub").read_text())
    answer = {"addr": "127.0.0.1", "port": server.port,
              "user": getpass.getuser(), "instances": ["node-1"],
              "private_key_file": str(client_key),
              "public_key_file": str(client_key) + ".pub"}
    ssh_dir = logged_in.data_dir / "ssh"
    ssh_dir.mkdir(exist_ok=True)
    (ssh_dir / f"{name.lower()}.json").write_text(json.dumps(answer))
    server.client_key = client_key
    yield name, server, ssh_dir / f"{name.lower()}.json"
    server.stop()


def openssh(server, known_hosts, *command, tty=False):
    """OpenSSH's ssh with the key the onebox hands out, strict host key
    checking against `known_hosts` alone and no configuration file."""
    return ["ssh", "-F", "/dev/null", *(["-tt"] if tty else []),
            "-o", "StrictHostKeyChecking=yes",
            "-o", f"UserKnownHostsFile={known_hosts}",
            "-o", "GlobalKnownHostsFile=/dev/null",
            "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
            "-i", str(server.client_key), "-p", str(server.port),
            f"{getpass.getuser()}@127.0.0.1", *command]


def shell(home, quorin_bin):
    """bash on a 40x132 pseudo-terminal, to run quorin and look at the
    terminal afterwards."""
    import pexpect
    child = pexpect.spawn("bash", ["--norc", "--noprofile"],
                          env=child_env(home, {"PS1": "$ "}),
                          timeout=CHILD_TIMEOUT_SECONDS, encoding="utf-8",
                          dimensions=(40, 132))
    child.expect_exact("$ ")
    return child


def test_shell_on_a_real_sshd(home, quorin_bin, target):
    name, server, _ = target
    child = shell(home, quorin_bin)
    child.sendline(f"{quorin_bin} cluster ssh -c {name} node-1; "
                   "echo status=$?")
    child.expect_exact("Are you sure you want to continue connecting")
    assert "SHA256:" in child.before
    child.sendline("yes")
    child.sendline("stty -a; echo TERM=$TERM; echo mark''er")
    child.expect_exact("marker")
    remote = child.before
    assert "rows 40; columns 132" in remote
    assert "TERM=xterm-256color" in remote
    # The server's default modes: libssh 0.10 sends none; echo is on.
    assert " echo " in remote
    # A new window size reaches the remote pty.
    child.setwinsize(50, 100)
    child.sendline("stty size; echo mark''er")
    child.expect_exact("marker")
    assert "50 100" in child.before
    child.sendline("exit")
    child.expect_exact("status=0")
    # Back home: echo and line editing are on again.
    child.sendline("stty -a; echo local''done")
    child.expect_exact("localdone")
    local = child.before.split()
    assert "echo" in local and "icanon" in local, child.before
    child.sendline("exit")
    child.expect(pexpect_eof())

    known = (home / ".ssh" / "known_hosts").read_text()
    assert known == server.host_key_line()
    # Known now: no question the second time.
    status, output = run_terminal(quorin_bin, home, name,
                                  "echo sec''ond; exit")
    assert "second" in output and "continue connecting" not in output, output
    assert status == 0


def pexpect_eof():
    import pexpect
    return pexpect.EOF


def run_terminal(quorin_bin, home, name, line, answer=None):
    import pexpect
    child = pexpect.spawn(str(quorin_bin), ["cluster", "ssh", "-c", name,
                                            "node-1"],
                          env=child_env(home), encoding="utf-8",
                          timeout=CHILD_TIMEOUT_SECONDS, dimensions=(24, 80))
    if answer is not None:
        child.expect_exact("Are you sure you want to continue connecting")
        child.sendline(answer)
    else:
        child.sendline(line)
    output = child.read()
    child.close()
    return child.exitstatus, output


def test_unknown_host_refused_on_no(home, quorin_bin, target):
    name, server, _ = target
    status, output = run_terminal(quorin_bin, home, name, "", answer="no")
    assert status == 1, output
    assert "not accepted" in output
    assert not (home / ".ssh" / "known_hosts").exists()


def test_changed_host_key_ends_without_connecting(home, quorin_bin, target,
                                                  tmp_path):
    name, server, _ = target
    other = keygen(tmp_path / "other_host_key")
    known = home / ".ssh" / "known_hosts"
    known.parent.mkdir(mode=0o700, exist_ok=True)
    kept = "# my hosts\nexample.test ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK" \
           "x3bmJ2iS1qAvO6HjIexBlfZbL9Ri1bC4m7L7nDnYQp\n"
    known.write_text(kept + server.host_key_line(other))
    status, output = run_terminal(quorin_bin, home, name, "echo ne''ver")
    assert status == 1, output
    assert "differs from the one recorded" in output
    assert "never" not in output
    assert known.read_text() == kept + server.host_key_line(other)


def test_stdin_from_a_file_ends_before_the_shell(run, home, target, tmp_path):
    name, server, _ = target
    known = home / ".ssh" / "known_hosts"
    known.parent.mkdir(mode=0o700, exist_ok=True)
    known.write_text(server.host_key_line())
    result = run("cluster", "ssh", "-c", name, "node-1",
                 input="echo ne''ver\n")
    assert result.status == 1, result.stdout
    assert "inappropriate ioctl for device" in result.stdout
    assert "never" not in result.stdout


def test_unknown_instance_and_local_command(run, home, target):
    name, _, answer_file = target
    missing = run("cluster", "ssh", "-c", name, "node-9")
    assert missing.status == 1
    assert f"Instance node-9 of cluster {name} not found." in missing.stdout

    answer = json.loads(answer_file.read_text())
    answer["command"] = "printf '%s|' 'one two' three"
    answer_file.write_text(json.dumps(answer))
    ran = run("cluster", "ssh", "-c", name, "node-1")
    assert ran.status == 0, ran.stdout
    assert "Running printf '%s|' 'one two' three" in ran.stdout
    assert "one two|three|" in ran.stdout

    answer["command"] = "false"
    answer_file.write_text(json.dumps(answer))
    failed = run("cluster", "ssh", "-c", name, "node-1")
    assert failed.status == 1
    assert "Error waiting for command exit status 1" in failed.stdout


def hashed(name):
    salt = os.urandom(20)
    digest = hmac.new(salt, name.encode(), hashlib.sha1).digest()
    return "|1|" + base64.b64encode(salt).decode() + "|" + \
        base64.b64encode(digest).decode()


def key_line(hosts, key, end="\n"):
    kind, blob = Path(str(key) + ".pub").read_text().split()[:2]
    return f"{hosts} {kind} {blob}{end}"


def ssh_decision(result):
    """What OpenSSH's ssh decided about the host key."""
    if result.returncode == 0:
        return "known"
    if "REVOKED HOST KEY" in result.stderr:
        return "revoked"
    if "IDENTIFICATION HAS CHANGED" in result.stderr:
        return "changed"
    if "host key is known" in result.stderr:  # "No RSA host key is known"
        return "unknown"
    return "other: " + result.stderr


def quorin_decision(result):
    """What quorin decided, told by how far it got: a known key leads on to
    the login and then to the terminal, which piped input is not."""
    if "inappropriate ioctl for device" in result.stdout:
        return "known"
    if "marked as revoked" in result.stdout:
        return "revoked"
    if "differs from the one recorded" in result.stdout:
        return "changed"
    if "continue connecting" in result.stdout:
        return "unknown"
    return "other: " + result.stdout


def test_known_hosts_decisions_are_those_of_openssh(run, home, target,
                                                    tmp_path):
    name, server, _ = target
    key = server.host_key
    other = keygen(tmp_path / "other_rsa")
    ed25519 = keygen(tmp_path / "other_ed25519", "ed25519")
    h = server.name()
    long_names = ",".join(f"host{i}.example" for i in range(1500))
    rows = [
        ("empty", ""),
        ("recorded", key_line(h, key)),
        ("another key", key_line(h, other)),
        ("another key, then the key", key_line(h, other) + key_line(h, key)),
        ("another type only", key_line(h, ed25519)),
        ("another type and another key",
         key_line(h, ed25519) + key_line(h, other)),
        # Under the bare name (port 22's) only the very key counts.
        ("the key for port 22", key_line("127.0.0.1", key)),
        ("another key for port 22", key_line("127.0.0.1", other)),
        ("another type for port 22", key_line("127.0.0.1", ed25519)),
        ("both keys for port 22",
         key_line("127.0.0.1", other) + key_line("127.0.0.1", key)),
        ("port 22's key, another for this port",
         key_line("127.0.0.1", key) + key_line(h, other)),
        ("hashed port 22 name, the key",
         key_line(hashed("127.0.0.1"), key)),
        ("revoked for port 22", key_line("@revoked 127.0.0.1", key)),
        ("revoked for port 22 and recorded there",
         key_line("@revoked 127.0.0.1", key) + key_line("127.0.0.1", key)),
        ("revoked for port 22, recorded for this port",
         key_line("@revoked 127.0.0.1", key) + key_line(h, key)),
        ("cert-authority for port 22",
         key_line("@cert-authority 127.0.0.1", key)),
        ("[host]:22", key_line("[127.0.0.1]:22", key)),
        ("pattern for the bare name", key_line("127.0.0.*", key)),
        ("any port", key_line("[127.0.0.1]:*", key)),
        ("? in the port", key_line(h[:-1] + "?", key)),
        ("other key on any port", key_line("[127.0.0.1]:*", other)),
        ("negated", key_line(f"[127.0.0.1]:*,!{h}", key)),
        ("negated other host", key_line(f"!other.example,{h}", key)),
        ("only a negation", key_line("!other.example", key)),
        ("hashed", key_line(hashed(h), key)),
        ("hashed other key", key_line(hashed(h), other)),
        ("hashed port 22 name", key_line(hashed("127.0.0.1"), other)),
        ("revoked", key_line(f"@revoked {h}", key) + key_line(h, key)),
        ("revoked for all", key_line("@revoked *", key)),
        ("another key revoked", key_line("@revoked *", other) +
         key_line(h, key)),
        ("revoked for another host", key_line("@revoked other.example", key)
         + key_line(h, key)),
        ("cert-authority only", key_line(f"@cert-authority {h}", key)),
        ("cert-authority for all", key_line("@cert-authority *", key)),
        ("unknown marker", key_line(f"@trusted {h}", key)),
        ("CRLF", "# hosts\r\n" + key_line(h, key, "\r\n")),
        ("CRLF with comment", key_line(h, key, " me@laptop\r\n")),
        ("CRLF, another key", key_line(h, other, "\r\n")),
        ("long comment line", "# " + "x" * 9000 + "\n" + key_line(h, key)),
        ("long list of names", key_line(f"{long_names},{h}", key)),
        ("pattern of 1022", key_line(f"{h},{'a' * 1022}", key)),
        ("pattern of 1023, longer than ssh keeps",
         key_line(f"{h},{'a' * 1023}", key)),
        ("commented out", "#" + key_line(h, key)),
        ("garbage first", "garbage line\n" + key_line(h, key)),
        ("tabs", "\t" + key_line(h, key).replace(" ", "\t")),
        ("no final newline", key_line(h, key, "")),
        ("type and key disagree",
         key_line(h, key).replace("ssh-rsa", "ssh-ed25519")),
        ("signature algorithm as the type",
         key_line(h, key).replace("ssh-rsa", "rsa-sha2-256")),
        ("upper case", key_line(h.upper(), key)),
        ("two markers", key_line(f"@revoked @revoked {h}", key)),
        ("marker before a tab", "@revoked\t" + key_line(h, key)),
    ]
    known = home / ".ssh" / "known_hosts"
    known.parent.mkdir(mode=0o700, exist_ok=True)
    judge = tmp_path / "judge_known_hosts"
    differ = []
    for what, text in rows:
        judge.write_bytes(text.encode())
        ssh = subprocess.run(openssh(server, judge, "true"),
                             stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, timeout=CHILD_TIMEOUT_SECONDS)
        known.write_bytes(text.encode())
        ours = run("cluster", "ssh", "-c", name, "node-1", input="no\n")
        expected, got = ssh_decision(ssh), quorin_decision(ours)
        if expected.startswith("other") or expected != got:
            differ.append((what, expected, got))
        if got != "known":
            assert ours.status != 0, (what, ours.stdout)
        # What the user wrote stays as it was.
        assert known.read_bytes() == text.encode(), what
    assert not differ, differ


def test_exit_statuses_are_those_of_openssh(home, quorin_bin, target,
                                            tmp_path):
    name, server, _ = target
    known = home / ".ssh" / "known_hosts"
    known.parent.mkdir(mode=0o700, exist_ok=True)
    known.write_text(server.host_key_line())
    # The remote shell's own status, then a connection that drops: the
    # shell kills the server process that holds it.
    for line, status, message in [("exit 7", 7, None),
                                  ("exit 0", 0, None),
                                  ("kill -9 $PPID", 255,
                                   "closed by remote host")]:
        ssh = subprocess.run(openssh(server, known, line, tty=True),
                             stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, timeout=CHILD_TIMEOUT_SECONDS)
        assert ssh.returncode == status, (line, ssh.stderr)
        got, output = run_terminal(quorin_bin, home, name, line)
        assert got == status, (line, output)
        if message:
            assert message in ssh.stderr and message in output, output


def test_encrypted_key(run, home, quorin_bin, target, tmp_path):
    name, server, answer_file = target
    known = home / ".ssh" / "known_hosts"
    known.parent.mkdir(mode=0o700, exist_ok=True)
    known.write_text(server.host_key_line())
    # The same key, now under a passphrase.
    subprocess.run(["ssh-keygen", "-q", "-p", "-P", "", "-N", "open sesame",
                    "-f", str(server.client_key)], check=True,
                   timeout=CHILD_TIMEOUT_SECONDS)
    piped = run("cluster", "ssh", "-c", name, "node-1", input="")
    assert piped.status == 1, piped.stdout
    assert "is encrypted" in piped.stdout
    assert "not a terminal" in piped.stdout

    import pexpect
    child = pexpect.spawn(str(quorin_bin), ["cluster", "ssh", "-c", name,
                                            "node-1"],
                          env=child_env(home), encoding="utf-8",
                          timeout=CHILD_TIMEOUT_SECONDS, dimensions=(24, 80))
    child.expect_exact("Enter passphrase")
    child.sendline("wrong")
    child.expect_exact("Enter passphrase")
    child.sendline("open sesame")
    child.sendline("echo in''side; exit 3")
    output = child.read()
    child.close()
    assert "inside" in output
    assert child.exitstatus == 3, output
