"""Change scenarios the review-loop tests send through `quorin git diff` and
apply again (with `arc patch` or `quorin git patch`), and a runner for
Phabricator's own client, Debian's arcanist."""

import os
import pty
import select
import time
import random
import subprocess
from pathlib import Path

from conftest import CHILD_TIMEOUT_SECONDS

ARC = Path("/usr/share/arcanist/bin/arc")

# PHP 8.2 reports arcanist's own null arguments (a binary without an old
# side) as deprecations, which arcanist's error handler makes fatal; its init
# script resets error_reporting and `arc patch` starts a second PHP. A file
# prepended to every PHP run (PHP_INI_SCAN_DIR, which children inherit) runs
# that init script first and then leaves deprecations out.
QUIET_PHP = ("<?php\nrequire_once '/usr/share/arcanist/support/init/"
             "init-script.php';\nerror_reporting(E_ALL & ~E_DEPRECATED);\n")


def noise(size, seed):
    data = bytearray(random.Random(seed).randbytes(size))
    data[0] = 0  # git's binary test looks for a NUL byte
    return bytes(data)


def lines(count, tag="line"):
    return "".join(f"{tag} {i}\n" for i in range(count))


def arc_environment(home, env=None):
    ini = home / "php-ini"
    ini.mkdir(exist_ok=True)
    (home / "quiet.php").write_text(QUIET_PHP)
    (ini / "zz-quiet.ini").write_text(f"auto_prepend_file={home}/quiet.php\n")
    env = {"HOME": str(home), "PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8",
           "PHP_INI_SCAN_DIR": ":" + str(ini), "GIT_CONFIG_NOSYSTEM": "1",
           "GIT_AUTHOR_NAME": "Arc", "GIT_AUTHOR_EMAIL": "arc@example.test",
           "GIT_COMMITTER_NAME": "Arc", "GIT_COMMITTER_EMAIL": "arc@example.test",
           "NO_PROXY": "*", "no_proxy": "*", **(env or {})}
    return env


def arc(home, cwd, *args, env=None):
    env = arc_environment(home, env)
    return subprocess.run(["php", str(ARC), *args, "--"], cwd=cwd, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=CHILD_TIMEOUT_SECONDS * 5)


SCENARIOS = {
    # Renames (whole and edited), a binary added, renamed and changed, a
    # mode change with and without an edit, a deletion.
    "renames-binaries-modes": (
        {"a/moved.txt": lines(40, "moved"), "a/edited.txt": lines(60, "edited"),
         "run.sh": "#!/bin/sh\necho run\n", "tool.sh": "#!/bin/sh\necho tool\n",
         "gone.txt": "bye\n", "pic.bin": noise(3000, 1), "old.bin": noise(4000, 2)},
        lambda ws: (
            os.makedirs(ws.clone / "b"),
            ws.git("mv", "a/moved.txt", "b/moved.txt"),
            ws.git("mv", "a/edited.txt", "b/edited.txt"),
            ws.write({"b/edited.txt": lines(60, "edited").replace("edited 30\n",
                                                                  "changed\n")}),
            os.chmod(ws.clone / "run.sh", 0o755),
            os.chmod(ws.clone / "tool.sh", 0o755),
            ws.write({"tool.sh": "#!/bin/sh\necho tool, faster\n"}),
            ws.git("rm", "-q", "gone.txt"),
            ws.write({"pic.bin": noise(3000, 3), "new.bin": noise(2000, 4)}),
            ws.git("mv", "old.bin", "renamed.bin"),
        )),
    # A 5,000-line file edited in many places and a 1 MB binary added.
    "realistic-size": (
        {"big.txt": lines(5000)},
        lambda ws: ws.write({
            "big.txt": "".join(f"line {i}\n" if i % 97 else f"line {i} edited\n"
                               for i in range(5000)),
            "blob.bin": noise(1 << 20, 5)}),
    ),
}


def odd_paths_symlinks_copies(ws):
    """Paths with blanks, quotes and non-ASCII letters, a symlink added and
    a copy of an edited file, an executable added."""
    ws.write({"dir with space/\u00fcn\u00efc\u00f6de \"q\".txt": "odd\n",
              "tab\there.txt": "tab\n",
              "copy/source-copy.txt": lines(80, "source"),
              "source.txt": lines(80, "source").replace("source 3\n", "three\n"),
              "new-tool.sh": "#!/bin/sh\necho new\n"})
    os.chmod(ws.clone / "new-tool.sh", 0o755)
    os.symlink("source.txt", ws.clone / "link-new")


# Scenarios `quorin git patch` must reproduce as well.
PATCH_SCENARIOS = {
    **SCENARIOS,
    "odd-paths-symlinks-copies": (
        {"source.txt": lines(80, "source"), "target.txt": "t\n"},
        odd_paths_symlinks_copies,
    ),
}


def arc_answering_yes(home, cwd, *args, env=None):
    """Runs arc on a terminal of its own (its prompts insist on one) and
    answers "y" to each "[y/N/?]" question. Returns (status, output)."""
    env = {**arc_environment(home, env), "TERM": "dumb"}
    master, slave = pty.openpty()
    proc = subprocess.Popen(["php", str(ARC), *args, "--"], cwd=cwd, env=env,
                            stdin=slave, stdout=slave, stderr=slave)
    os.close(slave)
    output, answered = b"", 0
    deadline = time.monotonic() + CHILD_TIMEOUT_SECONDS * 5
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break  # the terminal closed: arc has ended
                if not chunk:
                    break
                output += chunk
                if output.count(b"[y/N/?]") > answered:
                    answered += 1
                    os.write(master, b"y\n")
            elif proc.poll() is not None:
                break
        status = proc.wait(timeout=CHILD_TIMEOUT_SECONDS)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
    return status, output.decode("utf-8", "replace")
