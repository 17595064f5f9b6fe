"""Phabricator's own client lands what `quorin git diff` sent: `arc land`
(Debian's arcanist) against the onebox, with the revision accepted there."""

import json

from review_loop import Workspace, new_revision_message, review_onebox, revision_number
from review_scenarios import ARC, arc_answering_yes


def test_arc_land_lands_a_revision_created_by_quorin(quorin_bin, tmp_path):
    assert ARC.exists(), "arcanist is installed by scripts/install-deps.sh"
    box = review_onebox(tmp_path / "data", tmp_path / "run").start()
    try:
        ws = Workspace(quorin_bin, box, tmp_path / "ws").login()
        ws.make_origin({".arcconfig": json.dumps({"phabricator.uri": box.conduit + "/"}),
                        "README": "base\n"})
        ws.write({"feature.txt": "feature\n"})
        ws.commit("Feature")
        head_tree = ws.git("rev-parse", "HEAD^{tree}").strip()
        result = ws.diff(reply=new_revision_message("For arc land"))
        assert result.status == 0, result.stdout + result.stderr
        number = revision_number(result.stdout, box)
        ws.call("differential.revision.edit", {
            "objectIdentifier": f"D{number}",
            "transactions": json.dumps([{"type": "accept", "value": True}])})
        arc_home = tmp_path / "arc-home"
        arc_home.mkdir()
        arcrc = arc_home / ".arcrc"
        arcrc.write_text(json.dumps({"hosts": {box.conduit + "/api/": {"token": box.token}}}))
        arcrc.chmod(0o600)
        status, output = arc_answering_yes(arc_home, ws.clone, "land", "--onto",
                                           "master", "topic", env=ws.env)
        assert status == 0, output
        bare = str(ws.git_root / "onebox" / "r.git")
        tree = ws.run(["git", "--git-dir", bare, "rev-parse", "master^{tree}"],
                      cwd=ws.root).strip()
        assert tree == head_tree
        message = ws.run(["git", "--git-dir", bare, "log", "-1", "--format=%B",
                          "master"], cwd=ws.root)
        assert f"Differential Revision: {box.conduit}/D{number}" in message
    finally:
        assert box.stop() == 0, box.stderr()
