"""`cluster ssh` against the onebox's SSH service and a real OpenSSH server
that the test starts on 127.0.0.1, driven through a pseudo-terminal."""

import getpass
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


def keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                    str(path)], check=True, timeout=CHILD_TIMEOUT_SECONDS)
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
    yield name, server, ssh_dir / f"{name.lower()}.json"
    server.stop()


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
    # OpenSSH maps the 14400 baud sent (no such termios speed) to 9600; a
    # pty without speed modes would show its default of 38400.
    assert "speed 9600 baud" in remote
    assert " echo " in remote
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
