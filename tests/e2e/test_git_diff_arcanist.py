"""Phabricator's own client reads what `quorin git diff` sends: `arc patch
--diff N` (Debian's arcanist) applied to a fresh clone at the base gives the
head's tree, for renames, binaries, a mode change and realistic sizes."""

import json
import os
import random
import subprocess
from pathlib import Path

import pytest

from conftest import CHILD_TIMEOUT_SECONDS
from review_loop import (ORIGIN, Workspace, new_revision_message, review_onebox,
                         revision_number)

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


def arc(home, cwd, *args):
    ini = home / "php-ini"
    ini.mkdir(exist_ok=True)
    (home / "quiet.php").write_text(QUIET_PHP)
    (ini / "zz-quiet.ini").write_text(f"auto_prepend_file={home}/quiet.php\n")
    env = {"HOME": str(home), "PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8",
           "PHP_INI_SCAN_DIR": ":" + str(ini), "GIT_CONFIG_NOSYSTEM": "1",
           "GIT_AUTHOR_NAME": "Arc", "GIT_AUTHOR_EMAIL": "arc@example.test",
           "GIT_COMMITTER_NAME": "Arc", "GIT_COMMITTER_EMAIL": "arc@example.test",
           "NO_PROXY": "*", "no_proxy": "*"}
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


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_arc_patch_applies_the_diff_quorin_git_diff_created(quorin_bin, tmp_path,
                                                            scenario):
    assert ARC.exists(), "arcanist is installed by scripts/install-deps.sh"
    box = review_onebox(tmp_path / "data", tmp_path / "run").start()
    try:
        ws = Workspace(quorin_bin, box, tmp_path / "ws").login()
        base_files, change = SCENARIOS[scenario]
        ws.make_origin({".arcconfig": json.dumps({"phabricator.uri": box.conduit + "/"}),
                        **base_files})
        change(ws)
        ws.commit("The change")
        head_tree = ws.git("rev-parse", "HEAD^{tree}").strip()
        result = ws.diff(reply=new_revision_message("For arcanist"))
        assert result.status == 0, result.stdout + result.stderr
        number = revision_number(result.stdout, box)
        diffs = ws.call("differential.querydiffs", {"revisionIDs[]": str(number)})
        [diff_id] = diffs
        if scenario == "renames-binaries-modes":
            # arcanist has moves and modes to apply, not just adds and deletes.
            changes = {c["currentPath"]: c for c in diffs[diff_id]["changes"]}
            assert changes["b/edited.txt"]["oldPath"] == "a/edited.txt"
            assert changes["renamed.bin"]["oldPath"] == "old.bin"
            assert changes["run.sh"]["newProperties"] == {"unix:filemode": "100755"}

        arc_home = tmp_path / "arc-home"
        arc_home.mkdir()
        arcrc = arc_home / ".arcrc"
        arcrc.write_text(json.dumps(
            {"hosts": {box.conduit + "/api/": {"token": box.token}}}))
        arcrc.chmod(0o600)
        fresh = tmp_path / "fresh"
        ws.run(["git", "clone", "-q", ORIGIN, str(fresh)], cwd=tmp_path)
        applied = arc(arc_home, fresh, "patch", "--diff", diff_id, "--nobranch",
                      "--nocommit", "--force")
        assert applied.returncode == 0, applied.stdout + applied.stderr
        ws.run(["git", "add", "-A"], cwd=fresh)
        assert ws.run(["git", "write-tree"], cwd=fresh).strip() == head_tree
    finally:
        assert box.stop() == 0
