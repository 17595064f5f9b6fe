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
from review_scenarios import ARC, SCENARIOS, arc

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
