"""`cluster list` and `credential list` with `-o json` and `-o yaml`: the
records for scripts, read back with Python's json and yaml, against a
velmora-onebox holding 2,000 of each."""

import datetime
import json
import sqlite3
import uuid

import pytest
import yaml

from conftest import (QUORIN_BIN, Onebox, onebox_binary, onebox_login,
                      run_in_terminal, run_quorin)

AWS = "[default]\naws_access_key_id = A\naws_secret_access_key = B\n"
COUNT = 2000


def rfc3339(seconds):
    return datetime.datetime.fromtimestamp(
        seconds, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def copy_rows(db_path, table, name, count):
    """`count - 1` copies of the row named `name`, each with its own phid,
    name and time; returns the stored rows by name."""
    with sqlite3.connect(db_path) as db:
        db.row_factory = sqlite3.Row
        row = dict(db.execute(f"SELECT * FROM {table} WHERE name = ?",
                              (name,)).fetchone())
        time_column = "created_at" if table == "clusters" else "modified_at"
        for i in range(1, count):
            copy = dict(row, phid=f"PHID-{uuid.uuid4().hex}",
                        name=f"{name}-{i:04d}")
            copy[time_column] = row[time_column] - i * 3607
            columns = ", ".join(copy)
            marks = ", ".join("?" * len(copy))
            db.execute(f"INSERT INTO {table} ({columns}) VALUES ({marks})",
                       tuple(copy.values()))
        return {r["name"]: dict(r) for r in db.execute(
            f"SELECT * FROM {table} WHERE team_id = ?", (row["team_id"],))}


@pytest.fixture(scope="module")
def filled(tmp_path_factory):
    """A onebox with 2,000 clusters and 2,000 credentials of the login's
    team: one of each made by quorin, the rest copied in its database."""
    root = tmp_path_factory.mktemp("lists")
    home = root / "home"
    home.mkdir()
    data = root / "data"
    box = Onebox(onebox_binary(), data, root / "run0").start()
    try:
        onebox_login(home, box)
        made = run_quorin(QUORIN_BIN, home, [
            "cluster", "create", "--provider=aws", "--zone=us-east-1a",
            "--nodes=t3.small:2,t3.large:1", "big"], input=AWS)
        assert made.status == 0, made.stdout
        made = run_quorin(QUORIN_BIN, home, [
            "credential", "create", "-p", "gce", "bigcred"],
            input=json.dumps({"client_id": "c", "project_id": "p"}))
        assert made.status == 0, made.stdout
    finally:
        assert box.stop() == 0
    clusters = copy_rows(data / "onebox.db", "clusters", "big", COUNT)
    credentials = copy_rows(data / "onebox.db", "cloud_credentials", "bigcred",
                            COUNT)
    box = Onebox(onebox_binary(), data, root / "run1").start()
    onebox_login(home, box)
    yield home, clusters, credentials
    assert box.stop() == 0


def run_list(filled, *args):
    home = filled[0]
    result = run_quorin(QUORIN_BIN, home, args)
    assert result.status == 0, result.stdout[:2000]
    return result


@pytest.mark.parametrize("group", ["cluster", "credential"])
def test_json_and_yaml_hold_the_same_records(filled, group):
    as_json = run_list(filled, group, "list", "-o", "json").stdout
    as_yaml = run_list(filled, group, "list", "--output=yaml").stdout
    records = json.loads(as_json)
    assert len(records) == COUNT
    assert yaml.safe_load(as_yaml) == records
    for text in (as_json, as_yaml):
        assert "\x1b" not in text
        assert "Logged into team" not in text and "Using env" not in text


def test_cluster_records(filled):
    _, clusters, _ = filled
    records = json.loads(run_list(filled, "cluster", "list", "-o", "json").stdout)
    by_name = {r["name"]: r for r in records}
    assert set(by_name) == set(clusters)
    big = by_name["big"]
    assert big["provider"] == "aws" and big["zone"] == "us-east-1a"
    assert big["node_count"] == 3
    assert big["do_not_delete"] is False
    assert big["api_server_url"].startswith("https://127.0.0.1:")
    for name, row in clusters.items():
        assert by_name[name]["created_at"] == rfc3339(row["created_at"]), name
        assert by_name[name]["phid"] == row["phid"]
    # Passwords and tokens stay out of a listing.
    text = json.dumps(records)
    for secret in ("kube_password", "kube_bearer_token",
                   "instance_root_password"):
        assert secret not in big
    assert clusters["big"]["bearer_token"] not in text


def test_credential_records(filled):
    _, _, credentials = filled
    records = yaml.safe_load(
        run_list(filled, "credential", "list", "-o", "yaml").stdout)
    by_name = {r["name"]: r for r in records}
    assert set(by_name) == set(credentials)
    assert set(by_name["bigcred"]) == {"name", "provider", "information",
                                       "modified_at"}
    assert by_name["bigcred"]["provider"] == "gce"
    assert "client_id" in by_name["bigcred"]["information"]
    for name, row in credentials.items():
        # Quoted, so that YAML readers keep the same string JSON gives.
        assert by_name[name]["modified_at"] == rfc3339(row["modified_at"]), name


def test_table_stays_the_default(filled):
    table = run_list(filled, "cluster", "list").stdout
    assert "API SERVER URL" in table and " big " in table
    assert table.startswith("Using env: onebox\nLogged into team: ")
    assert table == run_list(filled, "cluster", "list", "-o", "table").stdout


def test_no_colour_on_a_terminal_either(filled):
    status, output = run_in_terminal(QUORIN_BIN, filled[0], "credential",
                                     "list", "-o", "json")
    assert status == 0
    assert "\x1b" not in output
    assert len(json.loads(output)) == COUNT


@pytest.mark.parametrize("group", ["cluster", "credential"])
def test_empty_lists_are_empty_documents(run, home, start_onebox, tmp_path,
                                         group):
    box = start_onebox(tmp_path / "empty")
    onebox_login(home, box)
    assert json.loads(run(group, "list", "-o", "json").stdout) == []
    assert yaml.safe_load(run(group, "list", "-o", "yaml").stdout) == []


@pytest.mark.parametrize("argv", [
    ["cluster", "list", "-o", "xml"],
    ["credential", "list", "--output=JSON"],
    ["credential", "list", "-o", ""],
])
def test_unknown_format_is_an_error_naming_it(quorin, argv):
    result = quorin(*argv)
    assert result.status == 1
    assert f'Error: unknown output format "{argv[-1].split("=")[-1]}"' \
        in result.stdout
    assert "Usage:" in result.stdout


def test_a_failed_call_is_not_a_document(run, home, onebox):
    onebox_login(home, onebox)
    store = home / ".velmora" / "quorinrc.json"
    content = json.loads(store.read_text())
    content["auths"][0]["token"] = "not-a-token"
    store.write_text(json.dumps(content))
    result = run("cluster", "list", "-o", "json")
    assert result.status == 1
    with pytest.raises(json.JSONDecodeError):
        json.loads(result.stdout)
