#!/usr/bin/env python3
"""How long `quorin cluster backup` takes for a cluster of 10,000 config maps
(about 1 kB each) plus the onebox's seed objects, served by velmora-onebox's
Kubernetes API on 127.0.0.1. Prints the wall time of the backup and the
number of files written.

Usage: bench/cluster/backup_10k.py [quorin] [velmora-onebox] [count]
"""

import json
import resource
import os
import subprocess
import sys
import tempfile
import time
import urllib.parse

quorin = sys.argv[1] if len(sys.argv) > 1 else "build/release/quorin"
onebox = sys.argv[2] if len(sys.argv) > 2 else \
    "build/release/onebox/velmora-onebox"
count = int(sys.argv[3]) if len(sys.argv) > 3 else 10000

with tempfile.TemporaryDirectory() as work:
    home = os.path.join(work, "home")
    os.makedirs(home)
    env = {"HOME": home, "PATH": os.environ["PATH"], "VELMORA_ENV": "onebox"}
    data = os.path.join(work, "data")
    proc = subprocess.Popen([onebox, "--data-dir", data, "--grpc-port", "0",
                             "--grpcs-port", "0", "--http-port", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=env)
    info = {}
    for line in proc.stdout:
        key, _, value = line.decode().strip().partition(": ")
        if key == "ready":
            break
        info[key] = value
    try:
        grpcs = urllib.parse.urlsplit(info["grpcs"]).netloc
        conduit = urllib.parse.urlsplit(info["conduit"]).netloc
        os.makedirs(os.path.join(home, ".velmora"))
        store = os.path.join(home, ".velmora", "quorinrc.json")
        with open(store, "w") as f:
            json.dump({"context": conduit, "auths": [{
                "apiserver": info["grpc"], "env": "onebox",
                "team_id": "onebox", "username": "admin",
                "email": "admin@onebox.test", "token": info["token"],
                "settings": {"time_zone": "UTC"},
                "network": {
                    "cluster_urls": {"scheme": "https", "base_addr": grpcs},
                    "team_urls": {"scheme": "http",
                                  "base_addr": conduit}}}]}, f)
        os.chmod(store, 0o600)
        subprocess.run([quorin, "cluster", "create", "--provider=aws",
                        "--zone=z", "--nodes=t:1", "big"], env=env,
                       input=b"[default]\naws_access_key_id = A\n"
                             b"aws_secret_access_key = B\n",
                       check=True, capture_output=True)
        objects = [{"apiVersion": "v1", "kind": "ConfigMap",
                    "metadata": {"name": f"cm-{i:05d}",
                                 "namespace": f"team-{i % 20}",
                                 "labels": {"app": "bench", "shard": str(i % 7)},
                                 "uid": f"uid-{i}", "resourceVersion": str(i)},
                    "data": {"settings.conf": "key = value\n" * 60}}
                   for i in range(count)]
        os.makedirs(os.path.join(data, "kube"))
        with open(os.path.join(data, "kube", "big.json"), "w") as f:
            json.dump(objects, f)
        out = os.path.join(work, "backup")
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        began = time.monotonic()
        result = subprocess.run([quorin, "cluster", "backup",
                                 "--cluster-name=big", f"--backup-dir={out}",
                                 "--sanitize"], env=env, input=b"y\n",
                                capture_output=True)
        took = time.monotonic() - began
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + \
            (after.ru_stime - before.ru_stime)
        assert result.returncode == 0, result.stdout.decode()
        files = sum(len(names) for _, _, names in os.walk(out))
        size = sum(os.path.getsize(os.path.join(d, n))
                   for d, _, names in os.walk(out) for n in names)
        print(f"backup of {count} config maps (+ seed objects): "
              f"{took:.2f} s ({cpu:.2f} s CPU in quorin), {files} files, "
              f"{size / 1e6:.1f} MB")
    finally:
        proc.terminate()
        proc.wait()
