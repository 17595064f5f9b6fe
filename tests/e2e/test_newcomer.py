"""What a newcomer meets first, as gh and kubectl users expect it: the hint
to log in, suggestions for a mistyped command, `--version`, errors kept off
the records of `-o json|yaml`, a prompt that does not stick to a message,
provider names in any case, `logout --local` when the server is gone, and
the reason of a failed login at -v 1."""

import json
import re

import pytest

from conftest import (CLOSED_LOOPBACK, make_auth, store_path, unique,
                      write_store)

HINT = "Command requires authentication, please run `quorin login`"


@pytest.mark.parametrize("args", [
    ["cluster", "list"], ["credential", "list"], ["cluster", "use", "demo"]])
def test_first_command_without_a_login_says_to_log_in(quorin, home, args):
    result = quorin(*args)
    assert result.status == 1
    stat_line = f"stat {store_path(home)}: No such file or directory"
    assert f"{stat_line}\n{HINT}\n" in result.stdout, result.stdout


@pytest.mark.parametrize("typed, meant", [
    (["clustr"], "cluster"), (["cluster", "lst"], "list"),
    (["credentail", "list"], "credential"), (["git", "dif"], "diff")])
def test_a_mistyped_command_gets_a_suggestion(quorin, typed, meant):
    result = quorin(*typed)
    assert result.status == 1
    wrong = next(word for word in typed if word not in ("cluster", "git"))
    assert f"The following argument was not expected: {wrong}\n" in result.stdout
    assert f"\n\nDid you mean this?\n\t{meant}\n" in result.stdout, result.stdout


def test_version_flag_prints_the_short_version(quorin):
    long = quorin("version").stdout
    version = re.search(r"^Version = (\S+)$", long, re.M).group(1)
    result = quorin("--version")
    assert result.status == 0
    assert result.stdout == f"quorin version {version}\n"


@pytest.mark.parametrize("output", ["json", "yaml"])
def test_errors_of_record_runs_go_to_standard_error(quorin, output):
    result = quorin("cluster", "list", "-o", output)
    assert result.status == 1
    assert result.stdout == ""
    assert HINT in result.stderr


def test_records_of_a_successful_run_are_all_of_standard_output(run,
                                                                logged_in):
    listed = run("credential", "list", "-o", "json")
    assert listed.status == 0, listed.stderr
    json.loads(listed.stdout)


@pytest.mark.parametrize("args", [
    ["cluster", "create", "--zone=z", "--nodes=t:1", "demo"],
    ["credential", "create", "x"],
    ["credential", "update", "-n", "x", "-p", "gce"]])
def test_a_missing_flag_ends_its_line(quorin, args):
    result = quorin(*args)
    assert result.status == 3
    assert result.stdout.endswith(".\n"), repr(result.stdout)


def test_provider_names_in_any_case_and_unknown_ones(run, logged_in):
    name = unique("cred")
    created = run("credential", "create", "-p", "GCE", name,
                  input=json.dumps({"client_id": "c"}))
    assert created.status == 0, created.stdout
    row = next(line for line in run("credential", "list").stdout.splitlines()
               if name in line)
    assert re.search(r"\|\s+gce\s+\|", row), row
    unknown = run("credential", "create", "-p", "oracle", unique("cred"),
                  input="{}")
    assert unknown.status == 1
    assert 'Unknown cloud provider "oracle": use one of aws, gce, azure.' \
        in unknown.stdout


def test_cluster_use_of_a_cluster_not_in_the_team(run, logged_in):
    name = unique("nosuch")
    result = run("cluster", "use", name)
    assert result.status == 1
    assert f"Cluster {name} not found." in result.stdout
    assert "context was not found" not in result.stdout


def test_logout_local_when_the_server_is_gone(quorin, home):
    gone = make_auth("onebox", team_id="gone", base_addr="127.0.0.1:9",
                     apiserver=CLOSED_LOOPBACK)
    write_store(home, {"context": "127.0.0.1:9", "auths": [gone]})
    refused = quorin("logout")
    assert refused.status != 0
    assert json.loads(store_path(home).read_text())["context"] == "127.0.0.1:9"

    local = quorin("logout", "--local")
    assert local.status == 0, local.stdout
    assert "Logged out of 127.0.0.1:9 on this machine." in local.stdout
    assert "The token was not revoked" in local.stdout
    assert json.loads(store_path(home).read_text()) == \
        {"context": "", "auths": []}
    assert quorin("logout", "--local").status == 1


def test_a_failed_login_names_its_cause_at_v1(run):
    quiet = run("login", "--apiserver", CLOSED_LOOPBACK, input="")
    assert quiet.status == 1
    assert quiet.stdout.endswith(f"Failed to connect to apiServer {CLOSED_LOOPBACK}\n")
    # No line of the RPC library's own reaches the terminal.
    assert quiet.stderr == "", quiet.stderr

    told = run("-v", "1", "login", "--apiserver", CLOSED_LOOPBACK, input="")
    assert told.status == 1
    assert f"login: {CLOSED_LOOPBACK}:" in told.stderr, told.stderr
    assert re.search(r"refused|failed to connect|unavailable", told.stderr,
                     re.I), told.stderr
