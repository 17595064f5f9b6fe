"""`cluster create|list|delete|reconfigure|use` against velmora-onebox, and
the written kubeconfig read back by kubectl."""

import json
import os
import shutil
import stat
import subprocess

import pytest

from conftest import CHILD_TIMEOUT_SECONDS, child_env, unique

AWS = "[default]\naws_access_key_id = A\naws_secret_access_key = B\n"


def kubectl(home, *args, env=None):
    binary = shutil.which("kubectl")
    if binary is None:
        pytest.skip("kubectl is not installed (scripts/install-deps.sh)")
    proc = subprocess.run([binary, *args], capture_output=True, text=True,
                          env=child_env(home, env),
                          timeout=CHILD_TIMEOUT_SECONDS)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def create(run, name, *extra):
    return run("cluster", "create", "--provider=aws",
                        "--zone=us-east-1a", "--nodes=t3.small:2,t3.large:1",
                        *extra, name, input=AWS)


def test_lifecycle(run, logged_in):
    name = unique("demo")
    created = create(run, name)
    assert created.status == 0, created.stdout
    assert f"Cluster {name} is being created." in created.stdout

    listed = run("cluster", "list")
    assert listed.status == 0, listed.stdout
    header = next(line for line in listed.stdout.splitlines()
                  if line.startswith("|"))
    assert [cell.strip() for cell in header.strip("|").split("|")] == [
        "NAME", "PROVIDER", "ZONE", "API SERVER URL", "NUMBER OF NODES",
        "VERSION", "RUNNING SINCE"]
    row = next(line for line in listed.stdout.splitlines() if name in line)
    cells = [cell.strip() for cell in row.strip("|").split("|")]
    assert cells[:2] == [name, "aws"]
    assert cells[2] == "us-east-1a"
    assert cells[3].startswith("https://127.0.0.1:")
    assert cells[4] == "3"

    duplicate = create(run, name)
    assert duplicate.status == 1
    assert "already exists" in duplicate.stdout

    resized = run("cluster", "reconfigure", name, "--count=5")
    assert resized.status == 0, resized.stdout
    row = next(line for line in run("cluster", "list").stdout.splitlines()
               if name in line)
    assert [c.strip() for c in row.strip("|").split("|")][4] == "5"

    deleted = run("cluster", "delete", name)
    assert deleted.status == 0, deleted.stdout
    assert name not in run("cluster", "list").stdout

    gone = run("cluster", "delete", name)
    assert gone.status == 1
    assert f"Cluster {name} not found." in gone.stdout


def test_do_not_delete_refuses_deletion(run, logged_in):
    name = unique("keep")
    assert create(run, name, "--do-not-delete").status == 0
    refused = run("cluster", "delete", name, "--force")
    assert refused.status == 1
    assert "cannot be deleted" in refused.stdout
    assert name in run("cluster", "list").stdout


@pytest.mark.parametrize("args, text, message", [
    (["--nodes=t1:1,t2", "x"], AWS,
     "Nodes must be type:count pairs separated by ','"),
    (["--nodes=t1:x", "x"], AWS, "Failed to parse count for nodes of type t1"),
    (["--nodes=t1:1"], AWS, "missing cluster name"),
    (["--nodes=t1:1", "x"], "", "Credential not valid"),
], ids=["odd-fields", "bad-count", "no-name", "empty-credential"])
def test_bad_input_sends_nothing(run, logged_in, args, text,
                                 message):
    result = run("cluster", "create", "--provider=aws", "--zone=z",
                          *args, input=text)
    assert result.status == 1
    assert message in result.stdout
    assert "| x " not in run("cluster", "list").stdout


def test_use_writes_a_kubeconfig_kubectl_reads(run, home,
                                               logged_in):
    name = unique("Use")
    assert create(run, name).status == 0
    config = home / ".kube" / "config"
    config.parent.mkdir()
    config.write_text("apiVersion: v1\nkind: Config\nclusters:\n"
                      "- name: mine\n  cluster: {server: 'https://10.9.9.9'}\n"
                      "contexts:\n- name: mine\n"
                      "  context: {cluster: mine, user: me}\n"
                      "users:\n- name: me\n  user: {token: keep-me}\n"
                      "current-context: mine\n")

    used = run("cluster", "use", name)
    assert used.status == 0, used.stdout
    assert "Added cluster configuration to kubectl config" in used.stdout
    assert f"kubectl context set to cluster: {name}" in used.stdout
    assert stat.S_IMODE(os.stat(config).st_mode) == 0o600

    context = f"admin@{name.lower()}.127.0.0.1"
    assert kubectl(home, "config", "current-context").strip() == context
    view = json.loads(kubectl(home, "config", "view", "--raw", "-o", "json"))
    assert {c["name"] for c in view["contexts"]} == {"mine", context}
    assert next(u for u in view["users"] if u["name"] == "me")["user"] == \
        {"token": "keep-me"}
    minified = json.loads(kubectl(home, "config", "view", "--raw", "--minify",
                                  "-o", "json"))
    cluster = minified["clusters"][0]["cluster"]
    assert cluster["server"].startswith("https://127.0.0.1:")
    assert cluster["server"].endswith(f"/k8s/onebox/{name.lower()}")
    ca = logged_in.info["ca"]
    import base64
    with open(ca) as pem:
        assert base64.b64decode(cluster["certificate-authority-data"]).decode() \
            == pem.read()
    assert minified["users"][0]["user"]["token"]

    # Once the platform no longer knows it, `use` falls back to the context
    # already in the file.
    kubectl(home, "config", "use-context", "mine")
    assert run("cluster", "delete", name).status == 0
    again = run("cluster", "use", name)
    assert again.status == 0, again.stdout
    assert kubectl(home, "config", "current-context").strip() == context


def test_use_of_an_unknown_cluster_leaves_the_kubeconfig(run, home,
                                                         logged_in):
    config = home / ".kube" / "config"
    config.parent.mkdir()
    config.write_text("current-context: mine\n")
    name = unique("nothere")
    result = run("cluster", "use", name)
    assert result.status == 1
    # The platform's reason, not the kubeconfig context it leads to.
    assert f"Cluster {name} not found.\n" in result.stdout
    assert "context was not found" not in result.stdout
    assert config.read_text() == "current-context: mine\n"


def test_use_with_two_kubeconfig_files(run, home, tmp_path,
                                       logged_in):
    name = unique("multi")
    assert create(run, name).status == 0
    first, second = tmp_path / "first.yaml", tmp_path / "second.yaml"
    first.write_text("apiVersion: v1\nkind: Config\n")
    second.write_text("apiVersion: v1\nkind: Config\ncurrent-context: other\n"
                      "contexts:\n- name: other\n"
                      "  context: {cluster: o, user: o}\n")
    env = {"KUBECONFIG": f"{first}:{second}"}
    used = run("cluster", "use", name, env=env)
    assert used.status == 0, used.stdout
    context = f"admin@{name}.127.0.0.1"
    assert kubectl(home, "config", "current-context", env=env).strip() == \
        context
    assert context in first.read_text()
    assert "current-context: other" in second.read_text()
    assert not (home / ".kube" / "config").exists()


# Entries `cluster use` does not own, each written as a user might, in forms
# a careless rewrite changes: YAML 1.1 booleans and numbers, merge-key and
# value-key look-alikes, a key too long for YAML's implicit form, aliases.
LONG_KEY = "\\x01" * 300
FOREIGN_ENTRIES = {
    "yaml11-scalars": """apiVersion: v1
kind: Config
clusters:
- name: c-yes
  cluster:
    server: https://10.0.0.1
    insecure-skip-tls-verify: yes
    extensions:
    - name: numbers
      extension: {octal: 010, exponent: 1e3, plus: +1, huge: 1e999,
                  hex: 0x1F, grouped: 1_000, sexagesimal: 1:20, word: off}
- name: c-on
  cluster: {server: 'https://10.0.0.2', insecure-skip-tls-verify: on}
- name: c-off
  cluster: {server: 'https://10.0.0.3', insecure-skip-tls-verify: off}
- name: c-y
  cluster: {server: 'https://10.0.0.4', insecure-skip-tls-verify: y}
- name: c-n
  cluster: {server: 'https://10.0.0.5', insecure-skip-tls-verify: n}
- name: c-Yes
  cluster: {server: 'https://10.0.0.6', insecure-skip-tls-verify: Yes}
- name: c-No
  cluster: {server: 'https://10.0.0.7', insecure-skip-tls-verify: No}
contexts:
- name: plain
  context: {cluster: c-yes, user: u, namespace: ns}
users:
- name: u
  user: {token: t}
current-context: plain
""",
    "merge-and-value-keys": """apiVersion: v1
kind: Config
clusters:
- name: ext
  cluster:
    server: https://10.0.0.9
    extensions:
    - name: odd
      extension:
        "<<": "="
        "=": "<<"
        plain: on
""",
    "long-key": """apiVersion: v1
kind: Config
clusters:
- name: long
  cluster:
    server: https://10.0.0.10
    extensions:
    - name: long
      extension:
        ? "%s"
        : kept
""" % LONG_KEY,
    "aliases": """apiVersion: v1
kind: Config
users:
- name: a
  user: &shared {token: shared, username: bob}
- name: b
  user: *shared
""",
}


def kubectl_view(home):
    return json.loads(kubectl(home, "config", "view", "--raw", "-o", "json"))


@pytest.mark.parametrize("fixture", list(FOREIGN_ENTRIES.values()),
                         ids=list(FOREIGN_ENTRIES))
def test_use_keeps_what_kubectl_reads_in_entries_it_does_not_own(
        run, home, logged_in, fixture):
    name = unique("keep")
    assert create(run, name).status == 0
    config = home / ".kube" / "config"
    config.parent.mkdir()
    config.write_text(fixture)
    before = kubectl_view(home)
    assert before["clusters"] or before["users"], "kubectl read nothing"

    used = run("cluster", "use", name)
    assert used.status == 0, used.stdout
    after = kubectl_view(home)
    for key in ("clusters", "contexts", "users"):
        kept = {entry["name"]: entry for entry in after[key] or []}
        for entry in before[key] or []:
            assert kept.get(entry["name"]) == entry, config.read_text()
    assert after["current-context"] == f"admin@{name.lower()}.127.0.0.1"


def test_use_refuses_a_kubeconfig_of_nested_aliases(run, home, logged_in):
    name = unique("bomb")
    assert create(run, name).status == 0
    levels = "abcdefghi"
    lines = ["a: &a [x, x, x, x, x, x, x, x, x]"]
    for previous, level in zip(levels, levels[1:]):
        lines.append(f"{level}: &{level} [" + ", ".join([f"*{previous}"] * 9)
                     + "]")
    bomb = "\n".join(lines) + "\n"
    config = home / ".kube" / "config"
    config.parent.mkdir()
    config.write_text(bomb)
    result = run("cluster", "use", name)
    assert result.status == 1
    assert f'error loading config file "{config}"' in result.stdout
    assert "aliases" in result.stdout
    assert config.read_text() == bomb
