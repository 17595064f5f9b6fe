"""`quorin git patch` against the onebox: a revision created by `quorin git
diff` (or a diff sent by arcanist) applied in a fresh clone gives the head's
tree, on a branch of its own, committed with the revision's message and the
diff's author."""

import json

import pytest

from review_loop import (ORIGIN, Workspace, new_revision_message, review_onebox,
                         revision_number)
from review_scenarios import ARC, PATCH_SCENARIOS, arc


@pytest.fixture
def box(tmp_path):
    started = review_onebox(tmp_path / "data", tmp_path / "run").start()
    yield started
    assert started.stop() == 0, started.stderr()


def created(ws, files, change, title="Patched change"):
    """Origin with `files`, `change` committed on topic, sent for review."""
    ws.make_origin(files)
    change(ws)
    ws.commit(title)
    result = ws.diff(reply=new_revision_message(title))
    assert result.status == 0, result.stdout + result.stderr
    return revision_number(result.stdout, ws.box)


def fresh_clone(ws, name="fresh"):
    """Points `ws` at a new clone of the origin (same login)."""
    fresh = ws.root / name
    ws.run(["git", "clone", "-q", ORIGIN, str(fresh)], cwd=ws.root)
    first = ws.clone
    ws.clone = fresh
    return first


@pytest.mark.parametrize("scenario", list(PATCH_SCENARIOS))
def test_patch_reproduces_the_head_tree_on_a_new_branch(quorin_bin, box, tmp_path,
                                                         scenario):
    ws = Workspace(quorin_bin, box, tmp_path / "ws").login()
    # Written by someone other than the onebox user who sends it.
    ws.env.update({"GIT_AUTHOR_NAME": "Change Writer",
                   "GIT_AUTHOR_EMAIL": "writer@example.test"})
    files, change = PATCH_SCENARIOS[scenario]
    number = created(ws, files, change)
    head_tree = ws.git("rev-parse", "HEAD^{tree}").strip()
    head_author = ws.git("log", "-1", "--format=%an <%ae>").strip()
    [diff] = ws.call("differential.querydiffs",
                     {"revisionIDs[]": str(number)}).values()
    author = f"{diff['authorName']} <{diff['authorEmail']}>"
    # The diff names the author of the commits sent, not the onebox user.
    assert author == head_author
    message = ws.call("differential.getcommitmessage",
                      {"revision_id": str(number)})
    fresh_clone(ws)
    base = ws.head()
    result = ws.quorin("git", "patch", f"D{number}")
    assert result.status == 0, result.stdout + result.stderr
    assert f"Created and checked out branch :  quorinpatch-D{number}" in result.stdout
    assert "PATCH SUCCESSFUL" in result.stdout
    assert ws.git("rev-parse", "--abbrev-ref", "HEAD").strip() == f"quorinpatch-D{number}"
    assert ws.git("rev-parse", "HEAD^{tree}").strip() == head_tree
    assert ws.git("rev-parse", "HEAD~1").strip() == base
    assert ws.git("log", "-1", "--format=%an <%ae>").strip() == author
    assert ws.head_message().strip() == message.strip()
    assert ws.git("status", "--porcelain") == ""


def test_nocommit_leaves_the_changes_staged_and_names_are_not_reused(
        quorin_bin, box, tmp_path):
    ws = Workspace(quorin_bin, box, tmp_path / "ws").login()
    number = created(ws, None, lambda w: w.write({"new.txt": "new\n"}))
    head_tree = ws.git("rev-parse", "HEAD^{tree}").strip()
    fresh_clone(ws)
    base = ws.head()
    ws.git("branch", f"quorinpatch-D{number}")
    result = ws.quorin("git", "patch", "--nocommit", str(number))
    assert result.status == 0, result.stdout + result.stderr
    assert f"quorinpatch-D{number}  already exist; Trying a new name" in result.stdout
    assert ws.git("rev-parse", "--abbrev-ref", "HEAD").strip() == f"quorinpatch-D{number}_1"
    assert ws.head() == base
    assert ws.git("diff", "--cached", "--name-only").strip() == "new.txt"
    assert ws.git("write-tree").strip() == head_tree


def test_nobranch_cherry_picks_onto_the_starting_branch(quorin_bin, box, tmp_path):
    ws = Workspace(quorin_bin, box, tmp_path / "ws").login()
    number = created(ws, None, lambda w: w.write({"new.txt": "new\n"}))
    head_tree = ws.git("rev-parse", "HEAD^{tree}").strip()
    fresh_clone(ws)
    base = ws.head()
    result = ws.quorin("git", "patch", "--nobranch", f"D{number}")
    assert result.status == 0, result.stdout + result.stderr
    assert ws.git("rev-parse", "--abbrev-ref", "HEAD").strip() == "master"
    assert ws.git("rev-parse", "HEAD~1").strip() == base
    assert ws.git("rev-parse", "HEAD^{tree}").strip() == head_tree
    assert ws.git("branch", "--list", "quorinpatch-*").strip() == ""


def test_missing_base_commit_asks_and_force_skips_the_question(quorin_bin, box,
                                                              tmp_path):
    ws = Workspace(quorin_bin, box, tmp_path / "ws").login()
    # The range's base is a commit that never reaches the origin.
    ws.make_origin(None)
    ws.write({"local.txt": "local only\n"})
    ws.commit("Local base")
    ws.git("push", "-q", "origin", "HEAD:refs/heads/unrelated-topic")
    ws.git("push", "-q", "origin", "--delete", "unrelated-topic")
    local_base = ws.head()
    ws.write({"patched.txt": "patched\n"})
    ws.commit("On the local base")
    result = ws.diff("HEAD~1", reply=new_revision_message("Unreachable base"))
    assert result.status == 0, result.stdout + result.stderr
    number = revision_number(result.stdout, box)
    fresh_clone(ws)
    start = ws.head()

    refused = ws.quorin("git", "patch", f"D{number}", input="n\n")
    assert refused.status == 1
    assert (f"Commit {local_base} and its ancestors are not present in your "
            "working copy. Trying by fetching...") in refused.stdout
    assert (f"This diff is against commit {local_base}, but the commit is "
            "nowhere in the working copy. Try to apply it against the current "
            f"working copy state? ({start})") in refused.stdout
    assert "User aborted the workflow" in refused.stdout
    assert ws.git("rev-parse", "--abbrev-ref", "HEAD").strip() == "master"
    assert ws.git("branch", "--list", "quorinpatch-*").strip() == ""

    forced = ws.quorin("git", "patch", "--force", f"D{number}")
    assert forced.status == 0, forced.stdout + forced.stderr
    assert "Trying by fetching" not in forced.stdout
    # Without the base the branch starts at HEAD.
    assert ws.git("rev-parse", "HEAD~1").strip() == start
    assert ws.git("show", "HEAD:patched.txt") == "patched\n"


@pytest.mark.parametrize("args,message", [
    ([], "`D12345` or `--diff <diff_id>` Choose exactly one patch source."),
    (["D1", "--diff", "1"],
     "`D12345` or `--diff <diff_id>` Choose exactly one patch source."),
    (["Dx"], "Provide correct Revision id"),
    (["--diff", "x"], "Provide correct diff id"),
])
def test_bad_patch_sources_end_before_anything_changes(quorin_bin, box, tmp_path,
                                                        args, message):
    ws = Workspace(quorin_bin, box, tmp_path / "ws").login().make_origin()
    before = ws.head()
    result = ws.quorin("git", "patch", *args)
    assert result.status == 1
    assert message in result.stdout
    assert ws.head() == before
    assert ws.git("rev-parse", "--abbrev-ref", "HEAD").strip() == "topic"


def test_patch_applies_a_diff_sent_by_arcanist(quorin_bin, box, tmp_path):
    assert ARC.exists(), "arcanist is installed by scripts/install-deps.sh"
    ws = Workspace(quorin_bin, box, tmp_path / "ws").login()
    files, change = PATCH_SCENARIOS["renames-binaries-modes"]
    ws.make_origin({".arcconfig": json.dumps({"phabricator.uri": box.conduit + "/"}),
                    **files})
    change(ws)
    ws.commit("Sent by arcanist")
    head_tree = ws.git("rev-parse", "HEAD^{tree}").strip()
    arc_home = tmp_path / "arc-home"
    arc_home.mkdir()
    arcrc = arc_home / ".arcrc"
    arcrc.write_text(json.dumps({"hosts": {box.conduit + "/api/": {"token": box.token}}}))
    arcrc.chmod(0o600)
    sent = arc(arc_home, ws.clone, "diff", "--only", "origin/master")
    assert sent.returncode == 0, sent.stdout + sent.stderr
    diffs = ws.call("differential.querydiffs", {})
    diff_id = max(diffs, key=int)
    fresh_clone(ws)
    result = ws.quorin("git", "patch", "--nobranch", "--nocommit", "--diff", diff_id)
    assert result.status == 0, result.stdout + result.stderr
    assert ws.git("write-tree").strip() == head_tree


def test_patch_commits_a_diff_that_has_no_revision(quorin_bin, box, tmp_path):
    """`arc diff --only` makes a diff that no revision holds: it is committed
    with the message of the commit it was made from, not left staged behind
    a success line."""
    assert ARC.exists(), "arcanist is installed by scripts/install-deps.sh"
    ws = Workspace(quorin_bin, box, tmp_path / "ws").login()
    ws.make_origin({".arcconfig": json.dumps({"phabricator.uri": box.conduit + "/"}),
                    "README.md": "hello\n"})
    ws.write({"feature.txt": "feature\n"})
    ws.commit("Add the feature file\n\nIt holds one line.")
    head_tree = ws.git("rev-parse", "HEAD^{tree}").strip()
    arc_home = tmp_path / "arc-home"
    arc_home.mkdir()
    arcrc = arc_home / ".arcrc"
    arcrc.write_text(json.dumps({"hosts": {box.conduit + "/api/": {"token": box.token}}}))
    arcrc.chmod(0o600)
    sent = arc(arc_home, ws.clone, "diff", "--only", "origin/master")
    assert sent.returncode == 0, sent.stdout + sent.stderr
    diff_id = max(ws.call("differential.querydiffs", {}), key=int)
    fresh_clone(ws)
    start = ws.head()
    result = ws.quorin("git", "patch", "--diff", diff_id)
    assert result.status == 0, result.stdout + result.stderr
    assert "PATCH SUCCESSFUL" in result.stdout
    assert ws.git("rev-parse", "HEAD~1").strip() == start
    assert ws.git("rev-parse", "HEAD^{tree}").strip() == head_tree
    assert ws.head_message().strip() == "Add the feature file\n\nIt holds one line."
    assert ws.git("status", "--porcelain") == ""
