"""`config docker|maven|npm` checked with the tools' own readers, and
`composer add` against velmora-onebox's Storvik Composer endpoint."""

import base64
import http.server
import json
import os
import shutil
import ssl
import stat
import subprocess
import threading
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from conftest import CHILD_TIMEOUT_SECONDS, child_env, write_store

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
    # A helper for another registry leaves docker reading "auths" for ours.
    pytest.param({"credHelpers": {"gcr.io": "gcloud"},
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


# The helper protocol as docker-credential-helpers speaks it, keeping its
# store in a JSON file next to the program; "failing" refuses like a locked
# keychain.
HELPER = r"""#!/usr/bin/env python3
import json, os, sys
store = os.path.join(os.path.dirname(os.path.abspath(__file__)), "store.json")
creds = json.load(open(store)) if os.path.exists(store) else {}
verb = sys.argv[1]
if os.path.basename(sys.argv[0]).endswith("failing"):
    print("error storing credentials - err: keychain locked")
    sys.exit(1)
if verb == "store":
    entry = json.load(sys.stdin)
    creds[entry["ServerURL"]] = [entry["Username"], entry["Secret"]]
    json.dump(creds, open(store, "w"))
elif verb == "get":
    url = sys.stdin.read().strip()
    if url not in creds:
        print("credentials not found in native keychain")
        sys.exit(1)
    user, secret = creds[url]
    print(json.dumps({"ServerURL": url, "Username": user, "Secret": secret}))
elif verb == "list":
    print(json.dumps({url: c[0] for url, c in creds.items()}))
elif verb == "erase":
    creds.pop(sys.stdin.read().strip(), None)
    json.dump(creds, open(store, "w"))
"""

# Just enough of the Docker engine's API for `docker pull`: the ping and the
# pull, whose X-Registry-Auth header is what the CLI found for the registry.
class FakeEngine(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    pulls = []

    def answer(self, body=b"OK", content_type="text/plain"):
        self.send_response(200)
        self.send_header("Api-Version", "1.45")
        self.send_header("Ostype", "linux")
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        return body

    def do_HEAD(self):
        self.answer()

    def do_GET(self):
        self.wfile.write(self.answer())

    def do_POST(self):
        self.pulls.append((self.path, self.headers.get("X-Registry-Auth")))
        self.wfile.write(self.answer(b'{"status":"done"}\n',
                                     "application/json"))

    def log_message(self, *args):
        pass


@pytest.fixture
def docker_pull(home):
    """Pulls an image of the Storvik registry with the real docker CLI and
    returns the credentials it sent, or None for none."""
    binary = shutil.which("docker")
    if binary is None:
        pytest.skip("the docker CLI is not installed")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeEngine)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()

    def pull(path_dirs=()):
        FakeEngine.pulls = []
        env = child_env(home, {
            "DOCKER_HOST": f"tcp://127.0.0.1:{server.server_address[1]}",
            "PATH": os.pathsep.join([*map(str, path_dirs),
                                     os.environ.get("PATH", "")])})
        proc = subprocess.run([binary, "pull", DOCKER_HOST + "/team/app:1"],
                              capture_output=True, text=True, env=env,
                              timeout=CHILD_TIMEOUT_SECONDS)
        assert proc.returncode == 0, proc.stderr
        assert len(FakeEngine.pulls) == 1
        header = FakeEngine.pulls[0][1]
        if not header:
            return None
        sent = json.loads(base64.urlsafe_b64decode(
            header + "=" * (-len(header) % 4)))
        if not sent.get("username"):
            return None
        return {k: sent.get(k) for k in ("username", "password",
                                         "serveraddress")}

    yield pull
    server.shutdown()
    thread.join()
    server.server_close()


@pytest.fixture
def helpers(tmp_path):
    folder = tmp_path / "helpers"
    folder.mkdir()
    for name in ("teststore", "failing"):
        program = folder / ("docker-credential-" + name)
        program.write_text(HELPER)
        program.chmod(0o755)
    return folder


def helper_env(helpers):
    return dict(storvik_env(),
                PATH=f"{helpers}{os.pathsep}{os.environ.get('PATH', '')}")


DOCKER_HELPER_CONFIGS = [
    pytest.param({"credsStore": "teststore", "auths": {
        DOCKER_HOST: {"auth": base64.b64encode(b"stale:old").decode()}}},
        id="credsStore"),
    pytest.param({"credsStore": "absent",
                  "credHelpers": {DOCKER_HOST: "teststore", "gcr.io": "x"}},
                 id="credHelpers-entry"),
]


@pytest.mark.parametrize("before", DOCKER_HELPER_CONFIGS)
def test_config_docker_stores_through_the_named_helper(quorin, home, helpers,
                                                       docker_pull, before):
    path = home / ".docker" / "config.json"
    path.parent.mkdir()
    path.write_text(json.dumps(before))
    # What docker sends before: nothing usable from the helper.
    assert docker_pull([helpers]) is None
    login(home, token="tok-9")
    result = quorin("config", "docker", env=helper_env(helpers))
    assert result.status == 0, result.stdout
    assert "Failed" not in result.stdout
    assert docker_pull([helpers]) == {"username": "acme.admin",
                                      "password": "bearer:tok-9",
                                      "serveraddress": DOCKER_HOST}
    doc = json.loads(path.read_text())
    # As `docker login` leaves it: the secret only in the helper.
    assert doc["auths"][DOCKER_HOST] == {}
    assert "tok-9" not in path.read_text()
    assert {k: v for k, v in doc.items() if k != "auths"} == {
        k: v for k, v in before.items() if k != "auths"}


def test_config_docker_without_a_helper_is_read_by_docker(quorin, home,
                                                          docker_pull):
    login(home, token="tok-3")
    assert quorin("config", "docker", env=storvik_env()).status == 0
    assert docker_pull() == {"username": "acme.admin",
                             "password": "bearer:tok-3",
                             "serveraddress": DOCKER_HOST}


@pytest.mark.parametrize("store, reason", [
    ("absent", "docker-credential-absent that {path} names for " +
               DOCKER_HOST + " is not installed (not found in PATH)"),
    ("failing", "refused to store the credentials (exit status 1): error "
                "storing credentials - err: keychain locked"),
])
def test_config_docker_with_an_unusable_helper_fails(quorin, home, helpers,
                                                     store, reason):
    path = home / ".docker" / "config.json"
    path.parent.mkdir()
    before = json.dumps({"credsStore": store})
    path.write_text(before)
    login(home, token="tok-secret")
    result = quorin("config", "docker", env=helper_env(helpers))
    assert result.status == 1
    assert ("\nFailed to configure Docker, Cause :  the credential helper "
            in result.stdout), result.stdout
    assert reason.format(path=path) in result.stdout, result.stdout
    assert "tok-secret" not in result.stdout + result.stderr
    assert path.read_text() == before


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


# What earlier runs wrote for every npm: npm 11 warns about both
# always-auth keys on every command.
NPMRC_EARLIER = """; mine
always-auth=true
registry=https://{host}/
//{host}/:always-auth=true
//{host}/:_password="b2xk"
//{host}/:username=acme.admin
//{host}/:email=admin@onebox.test
fund=false
"""


class FakeRegistry(http.server.BaseHTTPRequestHandler):
    """One package, "left-pad" 1.0.0."""
    seen = []

    def do_GET(self):
        self.seen.append((self.path, self.headers.get("Authorization")))
        body = json.dumps({
            "name": "left-pad", "dist-tags": {"latest": "1.0.0"},
            "versions": {"1.0.0": {"name": "left-pad", "version": "1.0.0",
                                   "dist": {"tarball": "https://x/l.tgz"}}},
        }).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def npm_registry(tmp_path):
    """An npm registry over TLS on loopback; yields its host:port and the
    CA file npm is told to trust."""
    if shutil.which("npm") is None or shutil.which("openssl") is None:
        pytest.skip("npm or openssl is not installed")
    cert, key = tmp_path / "registry.pem", tmp_path / "registry.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048",
                    "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True,
                   timeout=CHILD_TIMEOUT_SECONDS)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeRegistry)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    FakeRegistry.seen = []
    yield f"127.0.0.1:{server.server_address[1]}", cert
    server.shutdown()
    thread.join()
    server.server_close()


def test_config_npm_for_a_current_npm_writes_no_key_it_warns_about(
        quorin, home, npm_registry):
    host, ca = npm_registry
    path = home / ".npmrc"
    path.write_text(NPMRC_EARLIER.format(host=host))
    login(home, token="tok-7")
    result = quorin("config", "npm", env=dict(storvik_env(),
                                              VELMORA_STORVIK_NPM_HOST=host))
    assert result.status == 0, result.stdout
    text = path.read_text()
    assert "always-auth" not in text
    assert text.startswith("; mine\n") and "fund=false\n" in text

    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home),
           "NO_UPDATE_NOTIFIER": "1", "npm_config_update_notifier": "false",
           "npm_config_cafile": str(ca), "NO_PROXY": "*", "no_proxy": "*"}
    proc = subprocess.run(["npm", "view", "left-pad", "version"],
                          capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, env=env,
                          timeout=CHILD_TIMEOUT_SECONDS)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "1.0.0"
    assert "warn" not in proc.stderr.lower(), proc.stderr
    # The registry's credentials are still sent.
    expected = "Basic " + base64.b64encode(b"acme.admin:bearer:tok-7").decode()
    assert FakeRegistry.seen == [("/left-pad", expected)]


def test_config_npm_for_an_old_npm_keeps_always_auth(quorin, home, tmp_path):
    # An npm before 7.11.1 (or none at all) still reads always-auth.
    folder = tmp_path / "old-npm"
    folder.mkdir()
    (folder / "npm").write_text("#!/bin/sh\necho 6.14.18\n")
    (folder / "npm").chmod(0o755)
    login(home, token="tok-8")
    for path_value in (str(folder), str(tmp_path / "no-npm-here")):
        (home / ".npmrc").unlink(missing_ok=True)
        result = quorin("config", "npm",
                        env=dict(storvik_env(), PATH=path_value))
        assert result.status == 0, result.stdout
        lines = (home / ".npmrc").read_text().splitlines()
        assert "always-auth=true" in lines
        assert f"//{NPM_HOST}/:always-auth=true" in lines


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


def test_composer_add_rejected_says_so(quorin, home, onebox):
    onebox_login(home, onebox, token="not-a-token")
    result = quorin("composer", "add", "rejected", "https://git.example/x",
                    env=storvik_env(onebox))
    assert result.status == 1, result.stdout
    assert ("Repository Adding request refused, Cause :  the Storvik Composer "
            f"service {onebox.conduit}/storvik/composer answered HTTP 401: "
            "unauthorized; check that your login is current (`quorin login`)"
            in result.stdout), result.stdout
    assert "not-a-token" not in result.stdout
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
