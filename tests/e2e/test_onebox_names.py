"""The names the onebox's platform services accept: a cluster name is a DNS
label, a credential name bounded printable text. Others never reach a
cluster domain, a kubeconfig context or a list."""

import json

import pytest

from conftest import unique

AWS = "[default]\naws_access_key_id = A\naws_secret_access_key = B\n"

BAD_NAMES = {
    "path": "../../../../tmp/evil",
    "right-to-left-override": "abc\u202efdp",
    "ten-thousand": "x" * 10_000,
    "newline": "a\nb",
}


@pytest.mark.parametrize("name", BAD_NAMES.values(), ids=BAD_NAMES.keys())
def test_bad_cluster_names_are_refused(run, logged_in, name):
    created = run("cluster", "create", "--provider=aws", "--zone=us-east-1a",
                  "--nodes=t3.small:1", name, input=AWS)
    assert created.status != 0, created.stdout
    assert "A cluster name must be a DNS label" in created.stdout + \
        created.stderr
    assert "evil" not in run("cluster", "list").stdout


@pytest.mark.parametrize("name", BAD_NAMES.values(), ids=BAD_NAMES.keys())
def test_bad_credential_names_are_refused(run, logged_in, name):
    created = run("credential", "create", "-p", "gce", name,
                  input=json.dumps({"client_id": "c", "project_id": "p"}))
    assert created.status != 0, created.stdout
    assert "A credential name must be 1 to 128 printable ASCII" in \
        created.stdout + created.stderr
    assert "evil" not in run("credential", "list").stdout


def test_good_names_still_work(run, logged_in):
    cluster = unique("Ok")
    assert run("cluster", "create", "--provider=aws", "--zone=us-east-1a",
               "--nodes=t3.small:1", cluster, input=AWS).status == 0
    credential = unique("my cred.v2")
    assert run("credential", "create", "-p", "gce", credential,
               input=json.dumps({"client_id": "c",
                                 "project_id": "p"})).status == 0
    assert credential in run("credential", "list").stdout
