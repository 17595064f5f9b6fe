"""`config docker|maven|npm` checked with the tools' own readers, and
`composer add` against velmora-onebox's Storvik Composer endpoint."""

import base64
import json
import os
import shutil
import stat
import subprocess
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from conftest import CHILD_TIMEOUT_SECONDS, write_store

DOCKER_HOST = "docker.storvik.onebox.test"
MAVEN_HOST = "maven.storvik.onebox.test"
NPM_HOST = "npm.storvik.onebox.test"


def storvik_env(onebox=None):
    env = {
        "VELMORA_STORVIK_DOCKER_HOST": DOCKER_HOST,
        "VELMORA_STORVIK_MAVEN_HOST": MAVEN_HOST,
        "VELMORA_STORVIK_NPM_HOST": NPM_HOST,
    }
    if onebox is not None:
        env["VELMORA_STORVIK_COMPOSER_URL"] = onebox.conduit + "/storvik/composer"
    return env


def login(home, token="tok-1", team="acme", base_addr="127.0.0.1:9"):
    """A onebox login; the config commands never reach its servers."""
    write_store(home, {"context": base_addr, "auths": [{
        "apiserver": "http://127.0.0.1:9", "env": "onebox", "team_id": team,
        "username": "admin", "email": "admin@onebox.test", "token": token,
        "settings": {}, "network": {"team_urls": {"scheme": "http",
                                                  "base_addr": base_addr}}}]})


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


# ---------------------------------------------------------------- docker

DOCKER_BEFORE = [
    pytest.param(None, id="absent"),
    pytest.param({"credsStore": "desktop",
                  "auths": {"z.example": {"auth": "eg=="},
                            DOCKER_HOST: {"auth": "b2xk", "email": "old"}},
                  "HttpHeaders": {"User-Agent": "me"}}, id="other-entries"),
]


@pytest.mark.parametrize("before", DOCKER_BEFORE)
def test_config_docker_twice(quorin, home, before):
    path = home / ".docker" / "config.json"
    if before is not None:
        path.parent.mkdir()
        path.write_text(json.dumps(before))
    login(home, token="tok-1")
    assert quorin("config", "docker", env=storvik_env()).status == 0
    login(home, token="tok-2")
    result = quorin("config", "docker", env=storvik_env())
    assert result.status == 0, result.stdout
    assert "Failed" not in result.stdout

    doc = json.loads(path.read_text())
    assert mode(path) == 0o600
    entry = doc["auths"][DOCKER_HOST]
    assert entry == {"auth": entry["auth"], "email": "admin@onebox.test"}
    assert base64.b64decode(entry["auth"]).decode() == "acme.admin:bearer:tok-2"
    expected = dict(before or {}, auths=dict((before or {}).get("auths", {})))
    expected["auths"][DOCKER_HOST] = entry
    assert doc == expected
    assert list(doc["auths"]) == sorted(doc["auths"])


def test_config_docker_unparsable_file(quorin, home):
    path = home / ".docker" / "config.json"
    path.parent.mkdir()
    broken = '{"auths": {"a.example": {"auth": "c2VjcmV0"}'
    path.write_text(broken)
    login(home, token="tok-secret")
    result = quorin("config", "docker", env=storvik_env())
    assert result.status == 1
    assert result.stdout.endswith("Failed to configure docker\n")
    assert "c2VjcmV0" not in result.stdout + result.stderr
    assert "tok-secret" not in result.stdout + result.stderr
    assert path.read_text() == broken


# ----------------------------------------------------------------- maven

MAVEN_BEFORE = """<?xml version="1.0" encoding="UTF-8"?>
<!-- kept -->
<settings>
  <servers>
    <server><id>nexus</id><username>bob</username></server>
    <server><id>velmora-repo</id><password>bearer:old</password></server>
  </servers>
  <mirrors>
    <mirror><id>m</id><url> https://maven.storvik.onebox.example/ </url>
      <mirrorOf>*</mirrorOf></mirror>
  </mirrors>
  <pluginGroups><pluginGroup>org.example</pluginGroup></pluginGroups>
</settings>
"""


@pytest.mark.parametrize("before", [None, MAVEN_BEFORE],
                         ids=["absent", "comments-servers-mirror"])
def test_config_maven_twice(quorin, home, before):
    path = home / ".m2" / "settings.xml"
    path.parent.mkdir()
    if before is not None:
        path.write_text(before)
    login(home, token="tok-1")
    assert quorin("config", "maven", env=storvik_env()).status == 0
    login(home, token="tok-2")
    result = quorin("config", "mvn", env=storvik_env())
    assert result.status == 0
    assert "Failed" not in result.stdout

    if shutil.which("xmllint"):
        subprocess.run(["xmllint", "--noout", str(path)], check=True,
                       timeout=CHILD_TIMEOUT_SECONDS)
    text = path.read_text()
    root = ET.fromstring(text)
    ours = [s for s in root.iter("server")
            if s.findtext("id").strip() == "velmora-repo"]
    assert len(ours) == 1
    assert ours[0].findtext("username") == "acme.admin"
    assert ours[0].findtext("password") == "bearer:tok-2"
    mirrors = root.findall("mirrors/mirror")
    assert len(mirrors) == 1
    if before is None:
        assert mirrors[0].findtext("url") == "https://" + MAVEN_HOST
        assert mirrors[0].findtext("mirrorOf") == "*"
    else:
        assert "<!-- kept -->" in text
        assert root.findtext("servers/server/id") == "nexus"
        assert root.findtext("pluginGroups/pluginGroup") == "org.example"


def test_config_maven_without_m2_folder(quorin, home):
    login(home)
    result = quorin("config", "maven", env=storvik_env())
    assert result.status == 0
    assert result.stdout.endswith("Failed to configure maven\n")
    assert not (home / ".m2").exists()


# ------------------------------------------------------------------- npm

NPMRC_BEFORE = """; my settings
color=false
registry=https://registry.old.example/

[section]
registry=https://kept.example/
"""


# npm's own ini parser, for keys that newer npm refuses to print.
NPM_INI_READ = """
const path = require("path"), fs = require("fs");
const root = path.resolve(fs.realpathSync(process.argv[1]), "..", "..");
const ini = require(require.resolve("ini", {paths: [root]}));
const conf = ini.parse(fs.readFileSync(process.argv[2], "utf8"));
process.stdout.write(String(conf[process.argv[3]]));
"""


def npm_get(home, key):
    """The value npm reads for `key` from HOME's .npmrc."""
    npm = shutil.which("npm")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home),
           "NO_UPDATE_NOTIFIER": "1", "npm_config_update_notifier": "false"}
    proc = subprocess.run(
        [npm, "config", "get", key], capture_output=True, text=True,
        timeout=CHILD_TIMEOUT_SECONDS, stdin=subprocess.DEVNULL, env=env)
    if proc.returncode != 0 and "protected" in proc.stderr:
        proc = subprocess.run(
            ["node", "-e", NPM_INI_READ, npm, str(home / ".npmrc"), key],
            capture_output=True, text=True, timeout=CHILD_TIMEOUT_SECONDS,
            stdin=subprocess.DEVNULL, env=env)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


@pytest.mark.parametrize("before", [None, NPMRC_BEFORE],
                         ids=["absent", "comments-and-sections"])
def test_config_npm_twice(quorin, home, before):
    path = home / ".npmrc"
    if before is not None:
        path.write_text(before)
    login(home, token="tok-1")
    assert quorin("config", "npm", env=storvik_env()).status == 0
    login(home, token="tok-2")
    result = quorin("config", "npm", env=storvik_env())
    assert result.status == 0
    assert "Failed" not in result.stdout

    text = path.read_text()
    lines = text.splitlines()
    password = base64.b64encode(b"bearer:tok-2").decode()
    assert f'//{NPM_HOST}/:_password="{password}"' in lines
    assert sum(line.startswith("registry=") for line in lines) == \
        (2 if before else 1)
    if before is None:
        assert mode(path) == 0o600
    else:
        assert lines[0] == "; my settings"
        assert lines[-2:] == ["[section]", "registry=https://kept.example/"]
    if shutil.which("npm"):
        assert npm_get(home, "registry") == f"https://{NPM_HOST}/"
        assert npm_get(home, f"//{NPM_HOST}/:username") == "acme.admin"
        assert npm_get(home, "color") == ("false" if before else "true")


# -------------------------------------------------------------- composer

def composer_list(onebox):
    url = onebox.conduit + "/storvik/composer"
    credentials = base64.b64encode(
        f"onebox.admin:bearer:{onebox.token}".encode()).decode()
    request = urllib.request.Request(
        url, headers={"Authorization": "Basic " + credentials})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(request, timeout=CHILD_TIMEOUT_SECONDS) as reply:
        return {repo["name"]: repo for repo in json.loads(reply.read())}


def onebox_login(home, onebox, token=None):
    login(home, token=token or onebox.token, team="onebox",
          base_addr=onebox.conduit.removeprefix("http://"))


COMPOSER_CASES = [
    pytest.param(["plain", "https://git.example/plain.git"],
                 {"url": "https://git.example/plain.git", "user": "",
                  "has_password": False, "fields": ["name", "url"]},
                 id="name-and-url"),
    pytest.param(["query", "https://git.example/r?x=1&y=a b", "--username=bob",
                  "--password=p&=w"],
                 {"url": "https://git.example/r?x=1&y=a b", "user": "bob",
                  "has_password": True,
                  "fields": ["name", "url", "user", "pass"]},
                 id="url-with-query-and-credentials"),
    pytest.param(["only-user", "https://git.example/o.git", "--username=bob"],
                 {"url": "https://git.example/o.git", "user": "",
                  "has_password": False, "fields": ["name", "url"]},
                 id="only-username"),
]


@pytest.mark.parametrize("args, want", COMPOSER_CASES)
def test_composer_add(quorin, home, onebox, args, want):
    onebox_login(home, onebox)
    result = quorin("composer", "add", *args, env=storvik_env(onebox))
    assert result.status == 0, result.stdout
    assert "failed" not in result.stdout.lower()
    repo = composer_list(onebox)[args[0]]
    assert repo == dict(want, name=args[0], added_by="admin")


def test_composer_add_rejected_is_silent(quorin, home, onebox):
    onebox_login(home, onebox, token="not-a-token")
    result = quorin("composer", "add", "rejected", "https://git.example/x",
                    env=storvik_env(onebox))
    assert result.status == 0
    assert "rejected" not in result.stdout
    assert "rejected" not in composer_list(onebox)


def test_composer_add_missing_arguments(quorin, home, onebox):
    onebox_login(home, onebox)
    result = quorin("composer", "add", "lonely", env=storvik_env(onebox))
    assert result.status == 1
    assert result.stdout.endswith(
        "Missing repository name and URL \n"
        "Run: `quorin composer add --help` for details\n")
    assert "lonely" not in composer_list(onebox)


def test_composer_endpoint_refuses_bad_credentials(onebox):
    url = onebox.conduit + "/storvik/composer"
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    for user, password in [("onebox.admin", "bearer:wrong"),
                           ("onebox.someone", f"bearer:{onebox.token}"),
                           ("onebox.admin", onebox.token)]:
        credentials = base64.b64encode(f"{user}:{password}".encode()).decode()
        request = urllib.request.Request(
            url, data=b"name=n&url=u",
            headers={"Authorization": "Basic " + credentials})
        with pytest.raises(urllib.error.HTTPError) as error:
            opener.open(request, timeout=CHILD_TIMEOUT_SECONDS)
        assert error.value.code == 401, (user, password)


@pytest.mark.parametrize("argv", [["config"], ["config", "pip"]],
                         ids=["no-tool", "unknown-tool"])
def test_config_without_a_known_tool_prints_help_and_fails(quorin, home, argv):
    login(home)
    result = quorin(*argv, env=storvik_env())
    assert result.status == 1
    assert "Examples:\nquorin config docker\nquorin config maven\n" \
        "quorin config npm\n" in result.stdout
    assert not (home / ".docker").exists() and not (home / ".npmrc").exists()
