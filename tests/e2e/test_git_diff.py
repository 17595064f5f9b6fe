"""`quorin git diff` against velmora-onebox, run as a user runs it: logged
in by `quorin login`, in a clone whose origin is under the onebox's public
base, with EDITOR set to a script that writes the message."""

import json
import subprocess

import pytest

from conftest import CHILD_TIMEOUT_SECONDS, child_env

from review_loop import (ORIGIN, Workspace, add_team_user, new_revision_message,
                         review_onebox, revision_number)


@pytest.fixture(scope="module")
def box(tmp_path_factory):
    root = tmp_path_factory.mktemp("review")
    started = review_onebox(root / "data", root / "run").start()
    yield started
    assert started.stop() == 0, started.stderr()


@pytest.fixture
def ws(quorin_bin, box, tmp_path):
    """A logged-in user with a topic branch of three commits on the origin's
    master."""
    space = Workspace(quorin_bin, box, tmp_path).login().make_origin()
    for n in range(1, 4):
        space.write({f"file{n}": f"{n}\n"})
        space.commit(f"Change {n}")
    return space


def create(ws, title="Three files"):
    result = ws.diff(reply=new_revision_message(title))
    assert result.status == 0, result.stdout + result.stderr
    return revision_number(result.stdout, ws.box)


def test_login_stores_the_public_base_the_origin_is_under(ws):
    store = json.loads((ws.home / ".velmora" / "quorinrc.json").read_text())
    network = store["auths"][-1]["network"]
    assert network["public_urls"] == {"scheme": "http", "base_addr": "onebox.test"}
    assert network["team_urls"]["base_addr"].startswith("127.0.0.1:")


def test_create_from_three_commits_then_update_without_flags(ws, box):
    number = create(ws)
    revision = ws.revision(number)
    assert revision["title"] == "Three files"
    assert revision["uri"] == f"{box.conduit}/D{number}"
    # Commit and tree of each of the three commits.
    assert len(revision["hashes"]) == 6
    assert f"Differential Revision: {box.conduit}/D{number}" in ws.head_message()
    # The diff is the whole range, in the registered repository.
    [diff] = ws.call("differential.querydiffs", {"revisionIDs[]": str(number)}).values()
    assert sorted(c["currentPath"] for c in diff["changes"]) == \
        ["file1", "file2", "file3"]
    [repository] = ws.call("repository.query", {"remoteURIs[]": ORIGIN})
    assert revision["repositoryPHID"] == repository["phid"]
    offered = ws.offered()[0]
    assert "Change 1" in offered and "Change 3" in offered, offered

    ws.write({"file4": "4\n"})
    ws.commit("Change 4")
    result = ws.diff(reply="Fourth file\n\nAnd why.\n")
    assert result.status == 0, result.stdout + result.stderr
    assert f"Updated an existing Differential revision :\n  {box.conduit}/D{number}" \
        in result.stdout
    updated = ws.revision(number)
    assert len(updated["diffs"]) == 2
    assert len(updated["hashes"]) == 8
    # The update comment is what the reviewers read, and it was offered
    # with the new commit's message.
    assert "Change 4" in ws.offered()[-1]
    assert len(ws.revisions()) >= 1


@pytest.mark.parametrize("argument", ["D12", "12"])
def test_update_names_the_revision_with_or_without_d(quorin_bin, tmp_path, argument):
    box = review_onebox(tmp_path / "data", tmp_path / "run").start()
    try:
        ws = Workspace(quorin_bin, box, tmp_path / "ws").login().make_origin()
        # Eleven revisions of nothing, so that the range becomes D12.
        for n in range(11):
            diff = ws.call("differential.creatediff", {"changes": "[]"})
            ws.call("differential.createrevision", {
                "fields": json.dumps({"title": f"Other {n}"}),
                "diffid": str(diff["diffid"])})
        ws.write({"file1": "1\n"})
        ws.commit("Change 1")
        assert create(ws) == 12
        ws.write({"more": "more\n"})
        ws.commit("More")
        head = ws.head()
        result = ws.diff("--update", argument, reply="More work\n")
        assert result.status == 0, result.stdout + result.stderr
        assert f"Updated an existing Differential revision :\n  {box.conduit}/D12" \
            in result.stdout
        assert len(ws.revision(12)["diffs"]) == 2
        assert len(ws.revision(11)["diffs"]) == 1
        # An update leaves the commits alone.
        assert ws.head() == head
    finally:
        assert box.stop() == 0


@pytest.mark.parametrize("args, printed", [
    (["--update", "7"], "ERROR : Revision ID not provided"),
    (["--update", "Dx"], "ERROR : Check revision_id."),
    (["--create", "--update", "D1"], "Use either --create or --update flag."),
    (["--update", "D99999"], "ERROR : Revision D99999 not found."),
])
def test_bad_revision_arguments_send_nothing(ws, args, printed):
    before = {r["id"]: len(r["diffs"]) for r in ws.revisions()}
    diffs_before = len(ws.call("differential.querydiffs", {}))
    head = ws.head()
    result = ws.diff(*args, reply=new_revision_message("Never"))
    assert result.status == 1, result.stdout + result.stderr
    assert printed in result.stdout + result.stderr
    assert {r["id"]: len(r["diffs"]) for r in ws.revisions()} == before
    assert len(ws.call("differential.querydiffs", {})) == diffs_before
    assert ws.head() == head
    assert ws.offered() == []


def test_two_open_revisions_of_the_working_copy_are_listed(ws):
    first = create(ws, "First")
    ws.git("commit", "-q", "--amend", "-m", "Change 3 again")
    result = ws.diff("--create", reply=new_revision_message("Second"))
    assert result.status == 0, result.stdout + result.stderr
    second = revision_number(result.stdout, ws.box)
    # No commit names a revision any more; both revisions' diffs hold
    # commits 1 and 2 of the range.
    ws.git("commit", "-q", "--amend", "-m", "Change 3 once more")
    head = ws.head()
    result = ws.diff(reply="Should not be asked\n")
    assert result.status == 1, result.stdout + result.stderr
    assert "There are several revisions which match the working copy" in result.stdout
    assert f"\t- D{first}: First" in result.stdout
    assert f"\t- D{second}: Second" in result.stdout
    assert "Use --update to choose one, or --create to create a new revision." \
        in result.stdout
    assert len(ws.revision(first)["diffs"]) == 1
    assert len(ws.revision(second)["diffs"]) == 1
    assert ws.head() == head


@pytest.mark.parametrize("origin", [
    "ssh://git@github.com/onebox/r.git",
    "ssh://git@onebox.test.example.test/r.git",
    "git@git.onebox.testing:r.git",
])
def test_a_foreign_origin_is_refused_before_anything_is_sent(ws, origin):
    ws.git("remote", "set-url", "origin", origin)
    diffs_before = len(ws.call("differential.querydiffs", {}))
    result = ws.diff("--create", reply=new_revision_message("Never"))
    assert result.status == 1
    assert "Unsupported Git Hosting provider, or Check your login" in result.stdout
    assert len(ws.call("differential.querydiffs", {})) == diffs_before
    assert ws.offered() == []


def test_uncommitted_change_is_amended_to_own_unpublished_head(ws):
    ws.write({"file3": "3 and a fix\n"})
    before = ws.head()
    result = ws.diff(reply=new_revision_message("With the fix"), input="y\n")
    assert result.status == 0, result.stdout + result.stderr
    assert "Unstaged changes in working copy:\nfile3" in result.stdout
    assert "Do you want to amend these change(s) to the current commit?" in result.stdout
    number = revision_number(result.stdout, ws.box)
    assert ws.git("status", "--porcelain") == ""
    assert ws.head() != before
    assert ws.git("show", "HEAD:file3") == "3 and a fix\n"
    # Still three commits, the amended one with the revision line.
    assert ws.git("rev-list", "--count", "origin/master..HEAD").strip() == "3"
    [diff] = ws.call("differential.querydiffs", {"revisionIDs[]": str(number)}).values()
    [file3] = [c for c in diff["changes"] if c["currentPath"] == "file3"]
    assert "+3 and a fix" in file3["hunks"][0]["corpus"]


def test_uncommitted_change_refused_ends_the_run_and_sends_nothing(ws):
    ws.write({"file3": "3 and a fix\n"})
    diffs_before = len(ws.call("differential.querydiffs", {}))
    result = ws.diff(reply=new_revision_message("Never"), input="n\n")
    assert result.status == 1, result.stdout + result.stderr
    assert "ERROR : You can not continue with uncommitted" in result.stdout + result.stderr
    assert len(ws.call("differential.querydiffs", {})) == diffs_before
    assert ws.git("status", "--porcelain").strip() == "M file3"


def test_update_comment_is_kept_when_the_update_fails_and_offered_again(
        quorin_bin, tmp_path):
    # A onebox whose body limit the 5,000-line file's diff exceeds; the
    # same data folder is then served without the limit.
    data = tmp_path / "data"
    small = review_onebox(data, tmp_path / "run1", "--max-body-bytes=60000").start()
    try:
        ws = Workspace(quorin_bin, small, tmp_path / "ws").login().make_origin()
        ws.write({"one": "1\n"})
        ws.commit("One")
        number = create(ws, "Small")
        ws.write({"big.txt": "".join(f"line {i} of a long file\n" for i in range(5000))})
        ws.commit("Big file")
        failed = ws.diff("--update", f"D{number}", reply="Add the big file\n\nWhy.\n")
        assert failed.status == 1, failed.stdout + failed.stderr
        assert "differential.creatediff answered HTTP 413" in failed.stdout
        scratch = json.loads((ws.clone / ".git" / "velmora" /
                              "update-messages.json").read_text())
        assert scratch == {str(number): "Add the big file\n\nWhy.\n"}
    finally:
        assert small.stop() == 0
    large = review_onebox(data, tmp_path / "run2").start()
    try:
        # The restarted onebox listens on a new port: log in to it again.
        ws.box = large
        ws.login()
        done = ws.diff("--update", f"D{number}")  # the editor keeps the text
        assert done.status == 0, done.stdout + done.stderr
        assert ws.offered()[-1] == "Add the big file\n\nWhy.\n"
        assert json.loads((ws.clone / ".git" / "velmora" /
                           "update-messages.json").read_text()) == {}
        revision = ws.revision(number)
        assert len(revision["diffs"]) == 2
        [diff] = [d for d in ws.call("differential.querydiffs",
                                     {"revisionIDs[]": str(number)}).values()
                  if any(c["currentPath"] == "big.txt" for c in d["changes"])]
        [big] = [c for c in diff["changes"] if c["currentPath"] == "big.txt"]
        assert big["addLines"] == "5000"
    finally:
        assert large.stop() == 0


def test_revision_of_another_repository_asks_before_updating(ws, box):
    number = create(ws)
    ws.git("remote", "set-url", "origin", "ssh://git@git.onebox.test/42/other.git")
    ws.write({"more": "more\n"})
    ws.commit("More")
    result = ws.diff("--update", f"D{number}", reply="More\n", input="n\n")
    assert "You are trying to update a diff which is not in the same repository." \
        in result.stdout
    assert result.status == 0
    assert len(ws.revision(number)["diffs"]) == 1


def test_revision_of_another_user_is_refused(ws, box):
    token, _ = add_team_user(box, "bob" + ws.root.name[-6:].replace("-", ""))
    foreign = ws.call("differential.creatediff", {"changes": "[]"}, token=token)
    ws.call("differential.createrevision", {
        "fields": json.dumps({"title": "Bob's"}), "diffid": str(foreign["diffid"])},
        token=token)
    [theirs] = [r for r in ws.revisions() if r["title"] == "Bob's"]
    ws.write({"more": "more\n"})
    ws.commit("More")
    result = ws.diff("--update", f"D{theirs['id']}", reply="Mine\n")
    assert result.status == 1
    assert f"You don't own revision D{theirs['id']} 'Bob's'" in result.stdout + result.stderr
    assert len(ws.revision(theirs["id"])["diffs"]) == 1


@pytest.mark.parametrize("path", ["../outside.git", "onebox/../../outside.git"])
def test_local_git_transport_stays_under_its_root(ws, path):
    outside = ws.root / "outside.git"
    ws.run(["git", "init", "-q", "--bare", str(outside)], cwd=ws.root)
    proc = subprocess.run(
        ["git", "ls-remote", f"ssh://git@git.onebox.test/{path}"], cwd=ws.root,
        env=child_env(ws.home, ws.env), capture_output=True, text=True,
        timeout=CHILD_TIMEOUT_SECONDS)
    assert proc.returncode != 0
    assert "refused repository path" in proc.stderr
    # The origin itself is served.
    assert "refs/heads/master" in ws.run(["git", "ls-remote", ORIGIN], cwd=ws.root)
