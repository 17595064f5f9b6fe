"""`credential create|update|delete|list` against velmora-onebox."""

import json

import pytest

from conftest import run_in_terminal, unique

RED = "\x1b[31;1m"


def test_create_list_update_delete(run, logged_in):
    name = unique("cred")
    created = run("credential", "create", "-p", "gce", name,
                           input=json.dumps({"client_id": "c",
                                             "project_id": "p"}))
    assert created.status == 0, created.stdout
    assert f"Credential {name} created." in created.stdout

    listed = run("credential", "list")
    assert listed.status == 0, listed.stdout
    assert "| CREDENTIAL NAME | PROVIDER |" in listed.stdout
    row = next(line for line in listed.stdout.splitlines() if name in line)
    assert "gce" in row and "Keys: client_id, project_id at " in row
    # Secret values never come back.
    assert '"c"' not in listed.stdout

    updated = run("credential", "update", "-n", name, "-p", "gce",
                     "-c", json.dumps({"client_id": "d"}))
    assert updated.status == 0, updated.stdout

    again = run("credential", "create", "-p", "gce", name,
                         input=json.dumps({"client_id": "c"}))
    assert again.status == 1
    assert "already exists" in again.stdout

    deleted = run("credential", "delete", "--name", name)
    assert deleted.status == 0, deleted.stdout
    assert name not in run("credential", "list").stdout


def test_failure_status_is_red_with_exit_1(quorin_bin, home, logged_in):
    status, output = run_in_terminal(quorin_bin, home, "credential", "delete",
                                     "-n", unique("missing"))
    assert status == 1
    assert RED in output and "not found." in output


@pytest.mark.parametrize("args, text, status, message", [
    (["-p", "aws", "x"], "aws_access_key_id=A\n", 1,
     "Failed to parse credentilal"),
    (["-p", "gce", "x"], '{"client_id": 7}', 1, "Failed to parse credentilal"),
    (["x"], "{}", 3, "flag [provider] is required but not provided."),
], ids=["aws-missing-secret", "gce-number", "no-provider"])
def test_bad_input_sends_nothing(run, logged_in, args, text,
                                 status, message):
    result = run("credential", "create", *args, input=text)
    assert result.status == status
    assert message in result.stdout
    assert "| x " not in run("credential", "list").stdout


def test_update_of_an_unknown_credential_is_not_found(run, logged_in):
    name = unique("cred")
    result = run("credential", "update", "-n", name, "-p", "digitalocean",
                    "-c", json.dumps({"token": "t"}))
    assert result.status == 1
    assert f"Credential {name} not found." in result.stdout
