"""The command frame: help texts, parse errors, exit statuses, global flags,
the pre-run lines and their colours."""

import os
import pty
import subprocess

import pexpect
import pytest

from conftest import (CHILD_TIMEOUT_SECONDS, assert_no_sanitizer_report,
                      child_env, make_auth, write_store)

ROOT_SHORT = "Velmora command line interface"
ROOT_HELP = [ROOT_SHORT + "\n", "Examples:\nquorin version\n",
             "Available Commands:"]
LOG_FLAG_HELP = "log to standard error instead of files (default true)"

# Alphabetical, with the parser's own help command.
ROOT_COMMANDS = [
    ("ci", "CI commands"),
    ("cluster", "Cluster commands"),
    ("completion", "Print a shell completion script"),
    ("composer", "Composer commands"),
    ("config", "Configure various tools"),
    ("credential", "Manage cloud provider credentials"),
    ("git", "Git repository commands"),
    ("help", "Help about any command"),
    ("login", "Login in to Velmora"),
    ("logout", "Logout from Velmora"),
    ("switch", "Switch logins among Velmora teams"),
    ("upgrade", "Upgarde quorin to latest version"),
    ("version", "Print quorin version information"),
]

GLOBAL_FLAG_HELP = [
    ("--logtostderr", LOG_FLAG_HELP),
    ("--alsologtostderr", "log to standard error as well as files"),
    ("--v", "log level for V logs"),
    ("--stderrthreshold", "logs at or above this threshold go to stderr"),
    ("--vmodule", "comma-separated list of pattern=N settings for "
                  "file-filtered logging"),
    ("--log_backtrace_at", "when logging hits line file:N, emit a stack trace"),
    ("--log_dir", "If non-empty, write log files in this directory"),
    ("--allow_verification_with_non_compliant_keys",
     "Allow a SignatureVerifier to use keys which are technically "
     "non-compliant with RFC6962."),
]

# argv, exit status, fragments that standard output must hold.
HELP_AND_STATUS = [
    pytest.param([], 0, ROOT_HELP, id="bare"),
    pytest.param(["--help"], 0, ROOT_HELP, id="long-help-flag"),
    pytest.param(["-h"], 0, ROOT_HELP, id="short-help-flag"),
    pytest.param(["help"], 0, ROOT_HELP, id="help-command"),
    pytest.param(["cluster"], 0, ["Cluster commands\n", LOG_FLAG_HELP],
                 id="cluster-group"),
    pytest.param(["help", "cluster"], 0, ["Cluster commands\n"],
                 id="help-cluster"),
    pytest.param(["git"], 0, ["Git repository commands\n", "quorin git"],
                 id="git-group"),
    pytest.param(["ci"], 0, ["CI commands\n"], id="ci-group"),
    pytest.param(["credential"], 0, ["Manage cloud provider credentials\n"],
                 id="credential-group"),
    pytest.param(["composer", "--help"], 0, ["Composer commands\n"],
                 id="composer-help"),
    pytest.param(["config", "--help"], 0,
                 ["Configure various tools\n",
                  "quorin config docker\nquorin config maven\n"
                  "quorin config npm\n"], id="config-examples"),
    pytest.param(["--logtostderr=false"], 0, ROOT_HELP, id="logtostderr-false"),
    pytest.param(["-v", "3"], 0, ROOT_HELP, id="short-verbosity"),
    pytest.param(["--v=2", "--vmodule=frame=3", "--stderrthreshold=1",
                  "--alsologtostderr"], 0, ROOT_HELP, id="logging-flags"),
    pytest.param(["clustr"], 1,
                 ["Error: The following argument was not expected: clustr\n\n"
                  "Did you mean this?\n\tcluster\n\n"
                  "Run 'quorin --help' for usage.\n"], id="unknown-command"),
    pytest.param(["--bogus"], 1, ["--bogus"], id="unknown-flag"),
    pytest.param(["cluster", "-x"], 1, ["-x"], id="unknown-short-flag"),
    pytest.param(["-v", "abc"], 1, ["abc", "Usage:"], id="verbosity-not-int"),
    pytest.param(["git", "--v=x"], 1, ["Usage:", "quorin git"],
                 id="bad-flag-value-in-group"),
    pytest.param(["--logtostderr=maybe"], 1, ["maybe"], id="bad-bool"),
]


@pytest.mark.parametrize("argv, status, fragments", HELP_AND_STATUS)
def test_help_and_exit_status(quorin, argv, status, fragments):
    result = quorin(*argv)
    assert result.status == status, result.stdout
    for fragment in fragments:
        assert fragment in result.stdout
    # Errors go to standard output, like everything the user sees.
    assert result.stderr == ""
    if status == 0:
        assert "Error:" not in result.stdout
    else:
        assert result.stdout.startswith("Error: ")
        assert ROOT_SHORT not in result.stdout.splitlines()[0]


@pytest.mark.parametrize("argv", [[], ["--help"], ["help"]])
def test_root_help_lists_commands_alphabetically(quorin, argv):
    lines = quorin(*argv).stdout.splitlines()
    start = lines.index("Available Commands:") + 1
    end = lines.index("", start)
    listed = [tuple(line.split(None, 1)) for line in lines[start:end]]
    assert listed == ROOT_COMMANDS


@pytest.mark.parametrize("argv", [
    ["--help"], ["cluster", "--help"], ["help", "git"], ["ci", "--help"]])
def test_every_help_shows_the_global_logging_flags(quorin, argv):
    lines = quorin(*argv).stdout.splitlines()
    for flag, usage in GLOBAL_FLAG_HELP:
        assert any(flag in line and usage in line for line in lines), flag


# ------------------------------------------------------------- pre-run lines

ONEBOX_LINES = "Using env: onebox\nLogged into team: 127.0.0.1:8443\n"


@pytest.fixture
def onebox_login(home):
    auth = make_auth("onebox", team_id="box", base_addr="127.0.0.1:8443")
    write_store(home, {"context": "127.0.0.1:8443", "auths": [auth]})


@pytest.mark.parametrize("argv, pre_run", [
    ([], True),
    (["git"], True),
    (["ci"], True),
    (["credential"], True),
    (["composer"], True),
    (["-v", "1"], True),
    (["cluster"], False),
    (["--help"], False),
    (["git", "--help"], False),
    (["clustr"], False),
])
def test_pre_run_wraps_only_commands_with_a_run_action(
        quorin, onebox_login, argv, pre_run):
    stdout = quorin(*argv).stdout
    assert stdout.startswith(ONEBOX_LINES) == pre_run
    assert stdout.count("Using env:") == int(pre_run)
    assert stdout.count("Logged into team:") == int(pre_run)


def test_terminal_output_is_coloured(quorin_bin, home, onebox_login):
    child = pexpect.spawn(str(quorin_bin), [], env=child_env(home),
                          timeout=CHILD_TIMEOUT_SECONDS)
    child.expect(pexpect.EOF)
    child.close()
    output = child.before
    assert_no_sanitizer_report(output.decode(errors="replace"))
    assert child.exitstatus == 0
    # The terminal turns each newline into CR LF; the reset follows the line.
    assert output.startswith(
        b"\x1b[33mUsing env: onebox\r\n\x1b[0m"
        b"\x1b[36mLogged into team: 127.0.0.1:8443\r\n\x1b[0m"
        + ROOT_SHORT.encode() + b"\r\n")
    assert output.count(b"\x1b[") == 4


@pytest.mark.parametrize("terminal_stdin, terminal_stderr", [
    (False, False), (True, False), (True, True)])
def test_piped_output_has_no_escape_sequences(
        quorin_bin, home, onebox_login, terminal_stdin, terminal_stderr):
    master, slave = pty.openpty()
    try:
        proc = subprocess.run(
            [str(quorin_bin)],
            stdin=slave if terminal_stdin else subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=slave if terminal_stderr else subprocess.PIPE,
            env=child_env(home), timeout=CHILD_TIMEOUT_SECONDS)
    finally:
        os.close(slave)
        os.close(master)
    assert proc.returncode == 0
    assert proc.stdout.decode().startswith(ONEBOX_LINES + ROOT_SHORT + "\n")
    assert b"\x1b" not in proc.stdout
