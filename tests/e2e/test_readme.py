"""The README's "Using quorin" block, run exactly as it stands in README.md:
from the top of the checkout, in a throwaway HOME, with standard input a
pipe that gives nothing (pasted lines would be answers to any question), so
the README cannot drift from what works."""

import os
import re
import signal
import subprocess
from pathlib import Path

import yaml

from conftest import (CHILD_TIMEOUT_SECONDS, ONEBOX_BIN, assert_no_sanitizer_report,
                      child_env, onebox_binary)

CHECKOUT = Path(__file__).resolve().parents[2]
README = CHECKOUT / "README.md"


def readme_block():
    text = README.read_text()
    section = text[text.index("\n## Using quorin\n"):]
    match = re.search(r"\n```sh\n(.*?)\n```\n", section, re.S)
    assert match, "no sh block under 'Using quorin'"
    return match.group(1) + "\n"


def test_the_block_names_the_commands_a_newcomer_runs():
    block = readme_block()
    for step in ("velmora-onebox ", "quorin login", "quorin credential create",
                 "quorin cluster create", "quorin cluster use demo",
                 "quorin git diff", "quorin logout"):
        assert step in block


def test_readme_block_runs_as_pasted(quorin_bin, tmp_path):
    onebox_binary()
    home = tmp_path / "home"
    home.mkdir()
    # A user who has set git up, as the README asks.
    (home / ".gitconfig").write_text(
        "[user]\n\tname = New User\n\temail = new.user@onebox.test\n")
    programs = tmp_path / "bin"
    programs.mkdir()
    (programs / "quorin").symlink_to(quorin_bin)
    (programs / "velmora-onebox").symlink_to(ONEBOX_BIN)
    env = child_env(home, {
        "PATH": f"{programs}:{os.environ.get('PATH', '/usr/bin:/bin')}",
        "GIT_CONFIG_NOSYSTEM": "1",
    })
    # Every command fails the block, as a reader would notice it fail.
    proc = subprocess.Popen(
        ["bash", "-e", "-o", "pipefail", "-c", readme_block()],
        cwd=CHECKOUT, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = proc.communicate(b"", timeout=4 * CHILD_TIMEOUT_SECONDS)
    finally:
        # The onebox the block started, if the block stopped before its kill.
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        proc.wait()
    out, err = out.decode(errors="replace"), err.decode(errors="replace")
    assert_no_sanitizer_report(err)
    assert proc.returncode == 0, f"stdout:\n{out}\nstderr:\n{err}"

    # Each step said what it did.
    for line in ("Login successful.", "Credential demo-gce created.",
                 "Cluster demo is being created.",
                 "kubectl context set to cluster: demo", "Logged out."):
        assert f"{line}\n" in out, out
    assert re.search(r"^\| demo +\| aws +\| us-east-1a +\|", out, re.M), out
    assert re.search(r"Revision URI : +http://127\.0\.0\.1:\d+/D1\n", out), out
    # No raw gRPC log line reaches the user.
    assert not re.search(r"^[EWI]\d{4} .*\.cc:\d+\]", err, re.M), err

    # The comment names the context as kubectl shows it.
    named = re.search(r"kubectl's current context is now (\S+)",
                      readme_block()).group(1)
    kubeconfig = yaml.safe_load((home / ".kube" / "config").read_text())
    assert kubeconfig["current-context"] == named
    # The revision's address went into the commit message on the branch.
    message = subprocess.run(["git", "-C", str(home / "r"), "log", "-1",
                              "--format=%B"], capture_output=True, text=True,
                             env=env).stdout
    assert "Test Plan: read part1.txt" in message, message
    assert re.search(r"Differential Revision: http://127\.0\.0\.1:\d+/D1",
                     message), message
