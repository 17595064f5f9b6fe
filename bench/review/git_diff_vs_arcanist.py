#!/usr/bin/env python3
"""The whole `quorin git diff --create` of a 2,000-file range against a
velmora-onebox, beside `arc diff --only` (Phabricator's own client) of the
same range against the same onebox, and the plain `git diff` call quorin
makes. Prints the best and median wall time of each and two ratios:
arcanist / quorin (goal: at least 10) and quorin / git diff (goal: at most
1.5).

Usage: git_diff_vs_arcanist.py [--no-arcanist] [--rss] QUORIN ONEBOX [RUNS]
RUNS defaults to 3; --no-arcanist leaves the (slow) arcanist side out, for
iterating on quorin alone; --rss runs quorin under /usr/bin/time and prints
its peak resident memory.
Everything runs on 127.0.0.1; the origin's host is under the onebox's public
base and is never contacted.
"""
import json
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ARC = "/usr/share/arcanist/bin/arc"
ORIGIN = "ssh://git@git.onebox.test/onebox/bench.git"
GIT_DIFF = ["git", "diff", "--no-ext-diff", "--no-textconv", "--src-prefix=a/",
            "--dst-prefix=b/", "-U32767", "-M", "-C", "HEAD^", "HEAD"]
QUIET_PHP = ("<?php\nrequire_once '/usr/share/arcanist/support/init/"
             "init-script.php';\nerror_reporting(E_ALL & ~E_DEPRECATED);\n")
LIMIT_SECONDS = 600


def start_onebox(binary, work):
    out = open(work / "onebox.out", "wb+")
    proc = subprocess.Popen(
        [binary, "--data-dir", str(work / "data"), f"--repository=bench={ORIGIN}"],
        stdout=subprocess.PIPE, stderr=open(work / "onebox.err", "wb"),
        stdin=subprocess.DEVNULL)
    buffer = b""
    deadline = time.monotonic() + 60
    while b"ready\n" not in buffer:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
            proc.kill()
            sys.exit("velmora-onebox did not start")
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            sys.exit("velmora-onebox exited: " + (work / "onebox.err").read_text())
        buffer += chunk
    out.close()
    info = dict(line.split(": ", 1) for line in buffer.decode().splitlines()
                if ": " in line)
    return proc, info


def timed(args, cwd, env, stdin_text=None):
    start = time.perf_counter()
    proc = subprocess.run(args, cwd=cwd, env=env, capture_output=True,
                          input=(stdin_text or "").encode(),
                          timeout=LIMIT_SECONDS)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"{args[0]} {' '.join(args[1:3])} failed ({proc.returncode}):\n"
                 f"{proc.stdout.decode(errors='replace')[-2000:]}"
                 f"{proc.stderr.decode(errors='replace')[-2000:]}")
    return elapsed, proc.stdout.decode(errors="replace")


def main():
    args = sys.argv[1:]
    with_arcanist = "--no-arcanist" not in args
    with_rss = "--rss" in args
    args = [a for a in args if a not in ("--no-arcanist", "--rss")]
    quorin, onebox = (str(Path(p).resolve()) for p in args[0:2])
    runs = int(args[2]) if len(args) > 2 else 3
    load_before = os.getloadavg()[0]
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        repo = work / "repo"
        subprocess.run([sys.executable, str(HERE / "make_repo.py"), str(repo)],
                       check=True)
        home = work / "home"
        home.mkdir()
        editor = work / "editor.sh"
        editor.write_text("#!/bin/sh\nprintf 'Bench range\\n\\nSummary: s\\n\\n"
                          "Test Plan: t\\n\\nReviewers: admin\\n' > \"$1\"\n")
        editor.chmod(0o755)
        ini = home / "php-ini"
        ini.mkdir()
        (home / "quiet.php").write_text(QUIET_PHP)
        (ini / "zz-quiet.ini").write_text(f"auto_prepend_file={home}/quiet.php\n")
        env = {"HOME": str(home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "LC_ALL": "C.UTF-8", "NO_PROXY": "*", "no_proxy": "*",
               "GIT_CONFIG_NOSYSTEM": "1", "EDITOR": str(editor),
               "PHP_INI_SCAN_DIR": ":" + str(ini),
               "GIT_AUTHOR_NAME": "bench", "GIT_AUTHOR_EMAIL": "b@x.test",
               "GIT_COMMITTER_NAME": "bench", "GIT_COMMITTER_EMAIL": "b@x.test",
               "VELMORA_PROD_API_HOST": "127.0.0.1",
               "VELMORA_QA_API_HOST": "127.0.0.1",
               "ASAN_OPTIONS": "detect_leaks=0"}
        subprocess.run(["git", "remote", "add", "origin", ORIGIN], cwd=repo,
                       env=env, check=True)
        proc, info = start_onebox(onebox, work)
        try:
            conduit = info["conduit"]
            env["VELMORA_RELEASE_STORAGE_URL"] = conduit
            env["VELMORA_RELEASE_CDN_URL"] = conduit
            timed([quorin, "login", "--apiserver", info["grpc"]], work, env,
                  info["token"] + "\n")
            arcrc = home / ".arcrc"
            arcrc.write_text(json.dumps(
                {"hosts": {conduit + "/api/": {"token": info["token"]}}}))
            arcrc.chmod(0o600)
            # The range is HEAD^..HEAD; quorin amends HEAD with the revision
            # line, which leaves the range's content as it is.
            times = {"git diff": [], "quorin git diff --create": [],
                     "arc diff --only": []}
            peaks = []
            for _ in range(runs):
                times["git diff"].append(timed(GIT_DIFF, repo, env)[0])
                command = [quorin, "git", "diff", "--create", "HEAD^"]
                if with_rss:
                    command = ["/usr/bin/time", "-f", "%M", "-o",
                               str(work / "rss")] + command
                elapsed, out = timed(command, repo, env, "\n")
                if with_rss:
                    peaks.append(int((work / "rss").read_text().split()[-1]))
                if "Revision URI" not in out:
                    sys.exit("quorin created no revision:\n" + out)
                times["quorin git diff --create"].append(elapsed)
                if not with_arcanist:
                    continue
                elapsed, out = timed(
                    ["php", ARC, f"--conduit-uri={conduit}/", "diff", "--only",
                     "--nolint", "--nounit", "--no-amend", "HEAD^", "--"],
                    repo, env)
                times["arc diff --only"].append(elapsed)
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=60)
        changes = subprocess.run(["git", "diff", "--name-only", "-M", "-C",
                                  "HEAD^", "HEAD"], cwd=repo, env=env,
                                 capture_output=True, text=True).stdout
        print(f"range: {len(changes.splitlines())} files, {runs} runs each "
              "(best / median, seconds); load average "
              f"{load_before:.2f} before, {os.getloadavg()[0]:.2f} after")
        times = {name: values for name, values in times.items() if values}
        quorin_name = "quorin git diff --create"
        for name, values in times.items():
            print(f"  {name:26s} {min(values):8.3f} {statistics.median(values):8.3f}")
        # Only the first run uploads the binaries: later ones find them on
        # the onebox.
        print(f"  first quorin run (uploads) {times[quorin_name][0]:8.3f}")
        best = {name: min(values) for name, values in times.items()}
        median = {name: statistics.median(values)
                  for name, values in times.items()}
        if "arc diff --only" in best:
            print(f"arcanist / quorin:  {best['arc diff --only'] / best[quorin_name]:.1f}x"
                  f" best, {median['arc diff --only'] / median[quorin_name]:.1f}x"
                  " median (goal >= 10)")
        # Each quorin run against the git diff run just before it: on a
        # machine whose speed drifts, the ratio of medians drifts with it.
        paired = [q / g for q, g in zip(times[quorin_name][1:],
                                        times["git diff"][1:])]
        print(f"quorin / git diff:  {best[quorin_name] / best['git diff']:.2f}x"
              f" best, {median[quorin_name] / median['git diff']:.2f}x median,"
              f" {statistics.median(paired):.2f}x median of runs after the"
              " first (goal <= 1.5)")
        if peaks:
            print(f"quorin peak RSS:    {statistics.median(peaks) / 1024:.1f} MiB"
                  f" median, {min(peaks) / 1024:.1f} to {max(peaks) / 1024:.1f}"
                  " MiB")


if __name__ == "__main__":
    main()
