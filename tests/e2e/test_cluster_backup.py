"""`cluster backup` against the onebox's Kubernetes API, with kubectl as the
judge of what the cluster holds."""

import json
import os
import shutil
import stat
import subprocess

import pytest

from conftest import CHILD_TIMEOUT_SECONDS, child_env, unique

AWS = "[default]\naws_access_key_id = A\naws_secret_access_key = B\n"

# Listable resources of the preferred versions and the kubectl name of each.
LISTED = {"configmaps": "configmaps", "namespaces": "namespaces",
          "pods": "pods", "secrets": "secrets", "services": "services",
          "deployments": "deployments.apps",
          "crontabs": "crontabs.stable.example.com"}


def kubectl(home, *args, check=True):
    binary = shutil.which("kubectl")
    if binary is None:
        pytest.skip("kubectl is not installed (scripts/install-deps.sh)")
    proc = subprocess.run([binary, *args], capture_output=True, text=True,
                          env=child_env(home), timeout=CHILD_TIMEOUT_SECONDS)
    if check:
        assert proc.returncode == 0, proc.stderr
    return proc


def new_cluster(run, box, name=None):
    name = name or unique("bk")
    created = run("cluster", "create", "--provider=aws", "--zone=us-east-1a",
                  "--nodes=t3.small:1", name, input=AWS)
    assert created.status == 0, created.stdout
    return name


def used_cluster(run, box):
    name = new_cluster(run, box)
    used = run("cluster", "use", name)
    assert used.status == 0, used.stdout
    return name


def extra_objects(box, name, objects):
    folder = box.data_dir / "kube"
    folder.mkdir(exist_ok=True)
    (folder / f"{name.lower()}.json").write_text(json.dumps(objects))


def config_maps(count, namespace="bulk", prefix="cm"):
    return [{"apiVersion": "v1", "kind": "ConfigMap",
             "metadata": {"name": f"{prefix}-{i:05d}", "namespace": namespace},
             "data": {"line": "x" * 40}} for i in range(count)]


def files_under(root):
    found = set()
    for folder, _, names in os.walk(root):
        for n in names:
            found.add(os.path.relpath(os.path.join(folder, n), root))
    return found


def test_kubectl_reads_the_cluster_api(run, home, logged_in):
    used_cluster(run, logged_in)
    pods = kubectl(home, "get", "pods", "-A").stdout.splitlines()
    assert pods[0].split()[:2] == ["NAMESPACE", "NAME"]
    rows = {tuple(line.split()[:2]) for line in pods[1:]}
    assert rows == {("default", "web-5d8f7c9b6-x2x4k"), ("build", "builder"),
                    ("kube-system", "coredns")}
    # Without -A, kubectl asks for the default namespace only.
    names = kubectl(home, "get", "configmaps", "-o", "name").stdout.split()
    assert names == ["configmap/settings"]

    listing = json.loads(kubectl(home, "get", "deployments", "-A",
                                 "-o", "json").stdout)
    [web] = listing["items"]
    container = web["spec"]["template"]["spec"]["containers"][0]
    assert container["image"] == "nginx:1.25"
    assert "apiVersion: apps/v1" in kubectl(
        home, "get", "deployments", "-A", "-o", "yaml").stdout

    resources = kubectl(home, "api-resources").stdout
    for name in ("pods", "deployments", "crontabs", "configmaps"):
        assert f"\n{name} " in resources or resources.startswith(name)

    bad = kubectl(home, "get", "pods", "-A", "--token=wrong", check=False)
    assert bad.returncode != 0
    assert "Unauthorized" in bad.stderr or "credentials" in bad.stderr


def test_backup_has_a_file_for_every_object_kubectl_lists(run, home,
                                                          logged_in, tmp_path):
    name = used_cluster(run, logged_in)
    out = tmp_path / "backup"
    result = run("cluster", "backup", f"--cluster-name={name}",
                 f"--backup-dir={out}")
    assert result.status == 0, result.stdout

    expected = set()
    for folder, kube_name in LISTED.items():
        items = json.loads(kubectl(home, "get", kube_name, "-A",
                                   "-o", "json").stdout)["items"]
        assert items, kube_name
        for item in items:
            meta = item["metadata"]
            path = [folder, meta["name"] + ".yaml"]
            if meta.get("namespace"):
                path.insert(1, meta["namespace"])
            expected.add(os.path.join(*path))
    assert files_under(out) == expected
    # Same name, two namespaces: two files.
    assert {"configmaps/default/settings.yaml",
            "configmaps/build/settings.yaml"} <= expected
    for relative in expected:
        assert stat.S_IMODE(os.stat(out / relative).st_mode) == 0o600

    deployment = (out / "deployments/default/web.yaml").read_text()
    assert "apiVersion: apps/v1\n" in deployment
    assert "kind: Deployment\n" in deployment
    assert "status:" in deployment and "resourceVersion:" in deployment
    assert "kind: CronTab\n" in (out / "crontabs/default/nightly.yaml").read_text()

    # One "Taking backup" line per preferred resource; the older crontabs
    # version is not taken; the unlistable ones give one error each.
    lines = result.stdout.splitlines()
    taking = [line for line in lines if "Taking backup for" in line]
    assert len(taking) == 9, taking
    assert any("{pods true Pod [create delete deletecollection get list "
               "patch update watch] [po]} groupversion = v1" in line
               for line in taking)
    assert sum("crontabs" in line for line in taking) == 1
    errors = [line for line in lines if "/pods/log" in line or
              "/bindings" in line]
    assert len(errors) == 2, result.stdout
    assert not (out / "bindings").exists()
    assert not (out / "pods%2Flog").exists()


def test_sanitize_removes_what_the_cluster_fills_in(run, home, logged_in,
                                                   tmp_path):
    name = used_cluster(run, logged_in)
    out = tmp_path / "clean"
    result = run("cluster", "backup", "--sanitize", f"--cluster-name={name}",
                 f"--backup-dir={out}")
    assert result.status == 0, result.stdout
    deployment = (out / "deployments/default/web.yaml").read_text()
    for gone in ("status:", "dnsPolicy", "nodeName", "resourceVersion",
                 "uid:", "creationTimestamp", "generation:",
                 "deployment.kubernetes.io/revision",
                 "terminationGracePeriodSeconds", "terminationMessagePath",
                 "serviceAccountName"):
        assert gone not in deployment, gone
    for kept in ("image: nginx:1.25", "containerPort: 80",
                 "team.example.com/owner: platform", "replicas: 1"):
        assert kept in deployment, kept
    builder = (out / "pods/build/builder.yaml").read_text()
    assert "serviceAccountName: build" in builder
    assert "nodeName" not in builder
    web = (out / "pods/default/web-5d8f7c9b6-x2x4k.yaml").read_text()
    assert "serviceAccountName" not in web
    assert "generateName" not in web and "app: web" in web


@pytest.mark.parametrize("extra,asks", [(998, False), (999, True)])
def test_question_above_a_thousand_objects(run, home, logged_in, tmp_path,
                                           extra, asks):
    # The cluster's two seeded config maps make 1,000 and 1,001.
    name = used_cluster(run, logged_in)
    extra_objects(logged_in, name, config_maps(extra))
    out = tmp_path / "many"
    result = run("cluster", "backup", f"--cluster-name={name}",
                 f"--backup-dir={out}", input="n\n")
    assert result.status == 0, result.stdout
    assert ("Too many objects (1001). Want to take backup ?" in
            result.stdout) == asks
    written = {f for f in files_under(out) if f.startswith("configmaps/")}
    assert len(written) == (0 if asks else 1000)
    # The answer applies to that resource only.
    assert (out / "pods/build/builder.yaml").exists()


def test_server_names_never_leave_the_backup_folder(run, home, logged_in,
                                                    tmp_path):
    name = used_cluster(run, logged_in)
    hostile = ["../escape", "..", ".hidden", "a/b", "../../victim"]
    objects = [{"apiVersion": "v1", "kind": "ConfigMap",
                "metadata": {"name": n, "namespace": "evil"}}
               for n in hostile]
    objects.append({"apiVersion": "v1", "kind": "ConfigMap",
                    "metadata": {"name": "x", "namespace": "../.."}})
    extra_objects(logged_in, name, objects)
    root = tmp_path / "inside"
    out = root / "backup"
    out.mkdir(parents=True)
    # Where "../../victim" and namespace "../.." with name "x" would land.
    victims = [out / "victim.yaml", root / "x.yaml"]
    for victim in victims:
        victim.write_text("keep me\n")
    result = run("cluster", "backup", f"--cluster-name={name}",
                 f"--backup-dir={out}")
    assert result.status == 0, result.stdout
    for victim in victims:
        assert victim.read_text() == "keep me\n"
    inside = {os.path.join("backup", f) for f in files_under(out)}
    assert files_under(root) - inside == {"x.yaml"}
    outside = {f for f in files_under(tmp_path) if not f.startswith("home/")}
    assert outside == {os.path.join("inside", f) for f in files_under(root)}
    written = {f for f in files_under(out) if f.startswith("configmaps/")}
    assert {"configmaps/evil/%2E.%2Fescape.yaml", "configmaps/evil/%2E..yaml",
            "configmaps/evil/%2Ehidden.yaml", "configmaps/evil/a%2Fb.yaml",
            "configmaps/evil/%2E.%2F..%2Fvictim.yaml",
            "configmaps/%2E.%2F../x.yaml"} <= written


def test_a_planted_link_is_not_followed(run, home, logged_in, tmp_path):
    name = used_cluster(run, logged_in)
    out = tmp_path / "linked"
    (out / "configmaps" / "default").mkdir(parents=True)
    target = tmp_path / "unrelated.txt"
    target.write_text("unrelated\n")
    os.symlink(target, out / "configmaps/default/settings.yaml")
    result = run("cluster", "backup", f"--cluster-name={name}",
                 f"--backup-dir={out}")
    # The object that could not be written is named at the end, the others
    # are written, and the run fails.
    assert result.status == 1, result.stdout
    assert target.read_text() == "unrelated\n"
    missing = result.stdout[result.stdout.index("1 object was not written:"):]
    assert "configmaps/default/settings.yaml: open " in missing, result.stdout
    assert (out / "configmaps/build/settings.yaml").exists()
    assert (out / "pods/build/builder.yaml").exists()


def test_without_a_local_context_the_platform_config_is_used(run, home,
                                                             logged_in,
                                                             tmp_path):
    name = new_cluster(run, logged_in)  # no `cluster use`: no kubeconfig
    assert not (home / ".kube" / "config").exists()
    out = tmp_path / "from-platform"
    result = run("cluster", "backup", f"--cluster-name={name}",
                 f"--backup-dir={out}")
    assert result.status == 0, result.stdout
    assert (out / "deployments/default/web.yaml").exists()

    missing = tmp_path / "never"
    refused = run("cluster", "backup", "--cluster-name=no-such-cluster",
                  f"--backup-dir={missing}")
    assert refused.status == 1
    assert "Cluster no-such-cluster not found." in refused.stdout
    assert not missing.exists()


def test_required_flags(run, logged_in, tmp_path):
    out = tmp_path / "never"
    result = run("cluster", "backup", f"--backup-dir={out}")
    assert result.status == 3
    assert "flag [cluster-name] is required but not provided." in result.stdout
    assert not out.exists()


def test_names_as_long_as_kubernetes_allows_are_all_written(run, home,
                                                            logged_in,
                                                            tmp_path):
    # 253 characters, the longest a name may be: with ".yaml" more than a
    # file name holds. Later objects of the same kind must not be lost.
    name = used_cluster(run, logged_in)
    long_names = [c * 253 for c in "abc"] + ["d" * 251, "e" * 250]
    objects = config_maps(3, namespace="long", prefix="before")
    objects += [{"apiVersion": "v1", "kind": "ConfigMap",
                 "metadata": {"name": n, "namespace": "long"},
                 "data": {"n": str(i)}} for i, n in enumerate(long_names)]
    objects += config_maps(3, namespace="long", prefix="after")
    extra_objects(logged_in, name, objects)
    out = tmp_path / "long"
    result = run("cluster", "backup", f"--cluster-name={name}",
                 f"--backup-dir={out}")
    assert result.status == 0, result.stdout

    # kubectl is the judge of what the namespace holds.
    listed = json.loads(kubectl(home, "get", "configmaps", "-n", "long",
                                "-o", "json").stdout)["items"]
    assert len(listed) == 11
    folder = out / "configmaps" / "long"
    files = sorted(os.listdir(folder))
    assert len(files) == len(listed)
    assert all(len(f.encode()) <= 255 for f in files)
    written = {}
    for f in files:
        for line in (folder / f).read_text().splitlines():
            if line.startswith("  name: "):
                written[line[len("  name: "):]] = f
    assert set(written) == {item["metadata"]["name"] for item in listed}
    assert written["e" * 250] == "e" * 250 + ".yaml"
    for n in long_names[:4]:
        assert written[n].startswith(n[0] * 150) and "~" in written[n]

    # The summary counts what was written and where.
    assert f"Backup in {out}: " in result.stdout
    lines = result.stdout.splitlines()
    start = next(i for i, line in enumerate(lines)
                 if line.startswith(f"Backup in {out}: "))
    counts = dict(line.strip().split(": ") for line in lines[start + 1:]
                  if line.startswith("  "))
    for folder_name, kube_name in LISTED.items():
        items = json.loads(kubectl(home, "get", kube_name, "-A", "-o",
                                   "json").stdout)["items"]
        assert counts[folder_name] == str(len(items)), folder_name
    assert "2 resource types could not be listed (-v 1 names them)" in lines

    named = run("-v", "1", "cluster", "backup", f"--cluster-name={name}",
                f"--backup-dir={tmp_path / 'again'}")
    assert named.status == 0, named.stdout
    prefix = "2 resource types could not be listed: "
    line = next((line for line in named.stdout.splitlines()
                 if line.startswith(prefix)), None)
    assert line is not None, named.stdout
    assert set(line[len(prefix):].split(", ")) == {"pods/log", "bindings"}
