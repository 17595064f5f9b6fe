#!/usr/bin/env python3
"""`quorin cluster use` interrupted at random moments: SIGINT, SIGTERM and
SIGKILL (N of each, default 100), each sent at a time drawn uniformly from
the length of an uninterrupted run (re-measured on runs that end before
their signal). After each run it looks for the
kubeconfig's lock file "~/.kube/config.lock" (kubectl refuses every change
while it exists) and checks the kubeconfig still parses whole. A lock left
behind is then taken over by the next run, which must say so and succeed.

It prints, per signal: the runs the signal reached before they ended, the
lock files left, damaged kubeconfigs, and take-overs that failed. The goal:
no lock left after SIGINT or SIGTERM; after SIGKILL only when the kill lands
while the file is being changed. Loopback only, bounded (about a minute
with the ASan build at N=100).

Usage: bench/cluster/lock_signals.py [QUORIN_BIN [ONEBOX_BIN [N]]]
"""

import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "e2e"))

import yaml  # noqa: E402

from conftest import Onebox, child_env, onebox_login  # noqa: E402

quorin = sys.argv[1] if len(sys.argv) > 1 else "build/asan/quorin"
onebox = sys.argv[2] if len(sys.argv) > 2 else "build/asan/onebox/velmora-onebox"
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 100
AWS = "[default]\naws_access_key_id = A\naws_secret_access_key = B\n"


def run(home, *args, input=None):
    return subprocess.run([quorin, *args], input=input, capture_output=True,
                          text=True, env=child_env(home), timeout=60)


def kubeconfig_whole(config):
    if not config.exists():
        return True  # a run stopped before it wrote the first one
    doc = yaml.safe_load(config.read_text())
    return isinstance(doc, dict) and doc.get("kind") == "Config"


def main():
    random.seed(int(os.environ.get("SEED", "29")))
    with tempfile.TemporaryDirectory() as root:
        root = Path(root)
        box = Onebox(Path(onebox), root / "data", root / "run").start()
        try:
            home = root / "home"
            home.mkdir()
            onebox_login(home, box)
            created = run(home, "cluster", "create", "--provider=aws",
                          "--zone=us-east-1a", "--nodes=t3.small:1", "locks",
                          input=AWS)
            assert created.returncode == 0, created.stdout + created.stderr
            config = home / ".kube" / "config"
            lock = home / ".kube" / "config.lock"
            durations = []
            for _ in range(5):
                began = time.monotonic()
                done = run(home, "cluster", "use", "locks")
                durations.append(time.monotonic() - began)
                assert done.returncode == 0, done.stdout + done.stderr
            span = statistics.median(durations)
            print(f"uninterrupted `cluster use`: median {span * 1000:.0f} ms "
                  f"over 5 runs; signals sent within that span", flush=True)
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGKILL):
                reached = left = damaged = bad_takeover = 0
                for _ in range(RUNS):
                    began = time.monotonic()
                    proc = subprocess.Popen(
                        [quorin, "cluster", "use", "locks"],
                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, env=child_env(home))
                    time.sleep(random.uniform(0, span))
                    if proc.poll() is None:
                        proc.send_signal(sig)
                    else:
                        # Runs got shorter (the machine is less busy): send
                        # the next signals within what a run takes now.
                        durations = durations[1:] + [time.monotonic() - began]
                        span = statistics.median(durations)
                    proc.communicate(timeout=60)
                    if proc.returncode == -sig:
                        reached += 1
                    if not kubeconfig_whole(config):
                        damaged += 1
                    if lock.exists():
                        left += 1
                        after = run(home, "cluster", "use", "locks")
                        if (after.returncode != 0 or lock.exists() or
                                str(lock) not in after.stdout):
                            bad_takeover += 1
                print(f"{sig.name:>7}: {reached}/{RUNS} runs ended by the "
                      f"signal; lock left after {left}; kubeconfig damaged "
                      f"{damaged}; take-overs that failed or said nothing "
                      f"{bad_takeover}", flush=True)
        finally:
            box.stop()


main()
