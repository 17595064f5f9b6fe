"""The user's own files under concurrent runs, killed runs, symbolic links
and hostile content: `config docker|maven|npm` and `credential update`."""

import json
import os
import shutil
import subprocess
import xml.etree.ElementTree as ET

import pytest

from conftest import (CHILD_TIMEOUT_SECONDS, assert_no_sanitizer_report,
                      child_env)
from test_artifacts import login, storvik_env

RUNS = 20


def tool_path(home, tool):
    return {"docker": home / ".docker" / "config.json",
            "maven": home / ".m2" / "settings.xml",
            "npm": home / ".npmrc"}[tool]


def host(tool, i):
    return f"h{i:02d}-{tool}.storvik.test"


def host_env(tool, i):
    var = {"docker": "VELMORA_STORVIK_DOCKER_HOST",
           "maven": "VELMORA_STORVIK_MAVEN_HOST",
           "npm": "VELMORA_STORVIK_NPM_HOST"}[tool]
    return dict(storvik_env(), **{var: host(tool, i)})


def hosts_in(home, tool):
    """The Storvik hosts the tool's file names."""
    text = tool_path(home, tool).read_text()
    if tool == "docker":
        return set(json.loads(text)["auths"])
    if tool == "maven":
        return {m.findtext("url").removeprefix("https://")
                for m in ET.fromstring(text).iter("mirror")}
    return {line.split("/")[2] for line in text.splitlines()
            if line.startswith("//") and ":_password=" in line}


@pytest.mark.parametrize("tool", ["docker", "maven", "npm"])
def test_parallel_runs_lose_no_entry(quorin_bin, home, tool):
    tool_path(home, tool).parent.mkdir(exist_ok=True)
    login(home)
    children = [subprocess.Popen(
        [str(quorin_bin), "config", tool], stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=child_env(home, host_env(tool, i))) for i in range(RUNS)]
    for child in children:
        out, err = child.communicate(timeout=CHILD_TIMEOUT_SECONDS)
        assert_no_sanitizer_report(err.decode())
        assert child.returncode == 0, out.decode()
        assert b"Failed" not in out
    assert hosts_in(home, tool) == {host(tool, i) for i in range(RUNS)}
    assert sorted(os.listdir(tool_path(home, tool).parent)) == \
        [tool_path(home, tool).name] + ([] if tool != "npm" else
                                        [".velmora"])


@pytest.mark.parametrize("tool", ["docker", "maven", "npm"])
def test_a_killed_runs_temporary_copy_is_removed(quorin, home, tool):
    path = tool_path(home, tool)
    path.parent.mkdir(exist_ok=True)
    stale = path.parent / (path.name + ".tmp-Ab12Cd")
    stale.write_text("a full copy of the secrets")
    login(home)
    result = quorin("config", tool, env=host_env(tool, 1))
    assert result.status == 0, result.stdout
    assert not stale.exists()
    assert hosts_in(home, tool) == {host(tool, 1)}


@pytest.mark.parametrize("tool", ["docker", "maven", "npm"])
def test_a_link_to_a_missing_file_creates_it_and_stays(quorin, home, tool):
    path = tool_path(home, tool)
    path.parent.mkdir(exist_ok=True)
    target = home / "dotfiles" / tool / "settings"
    os.symlink(os.path.relpath(target, path.parent), path)
    login(home)
    result = quorin("config", tool, env=host_env(tool, 3))
    assert result.status == 0, result.stdout
    assert "Failed" not in result.stdout
    assert path.is_symlink()
    assert target.is_file()
    assert hosts_in(home, tool) == {host(tool, 3)}


def test_docker_config_nested_too_deep_is_refused_untouched(quorin, home):
    path = tool_path(home, "docker")
    path.parent.mkdir()
    depth = 100_000
    text = '{"auths": {}, "deep": ' + "[" * depth + "]" * depth + "}"
    path.write_text(text)
    login(home)
    result = quorin("config", "docker", env=storvik_env())
    assert result.status == 1
    assert result.stdout.endswith("Failed to configure docker\n")
    assert path.read_text() == text
    assert os.listdir(path.parent) == ["config.json"], "lock released"


LATIN1_SETTINGS = (
    '<?xml version="1.0" encoding="ISO-8859-1"?>\n'
    '<!DOCTYPE settings [\n'
    '  <!ENTITY home "/home/jos\xe9">\n'
    ']>\n'
    '<settings>\n'
    '  <localRepository>&home;/m2</localRepository>\n'
    '  <profiles><profile><id>caf\xe9 &amp; cr\xe8me</id></profile></profiles>\n'
    '</settings>\n').encode("latin-1")


def test_maven_settings_keep_encoding_doctype_and_entities(quorin, home):
    xmllint = shutil.which("xmllint")
    if xmllint is None:
        pytest.skip("xmllint is not installed (scripts/install-deps.sh)")
    path = tool_path(home, "maven")
    path.parent.mkdir()
    path.write_bytes(LATIN1_SETTINGS)
    login(home)
    result = quorin("config", "maven", env=storvik_env())
    assert result.status == 0, result.stdout
    assert "Failed" not in result.stdout

    raw = path.read_bytes()
    assert raw.startswith(b'<?xml version="1.0" encoding="ISO-8859-1"?>')
    assert b"<!ENTITY home \"/home/jos\xe9\">" in raw
    assert b"&home;/m2" in raw
    assert b"\xc3" not in raw, "UTF-8 bytes under a Latin-1 declaration"
    expanded = subprocess.run(
        [xmllint, "--noent", "--encode", "UTF-8", str(path)],
        capture_output=True, check=True, timeout=CHILD_TIMEOUT_SECONDS)
    root = ET.fromstring(expanded.stdout)
    assert root.findtext("localRepository") == "/home/jos\xe9/m2"
    assert root.findtext("profiles/profile/id") == "caf\xe9 & cr\xe8me"
    assert root.find("servers/server/password") is not None


def test_credential_file_that_is_a_directory_is_a_read_error(quorin, home):
    folder = home / "creds"
    folder.mkdir()
    result = quorin("credential", "update", "-n", "x", "-p", "aws",
                    "-f", str(folder))
    assert result.status == 1
    assert f"read {folder}: Is a directory" in result.stdout
