"""`quorin git land` against the onebox and a bare origin behind the local
git transport: an accepted revision lands as one commit with the revision's
message and the branch head's author and date; every early end leaves the
user's commits on a branch."""

import json
from pathlib import Path

import pytest

from review_loop import (ORIGIN, Workspace, new_revision_message, review_onebox,
                         revision_number)



@pytest.fixture
def box(tmp_path):
    started = review_onebox(tmp_path / "data", tmp_path / "run").start()
    yield started
    assert started.stop() == 0, started.stderr()


def topic_under_review(quorin_bin, box, tmp_path, accept=True):
    """Three commits on topic, dated apart, sent for review (and accepted)."""
    ws = Workspace(quorin_bin, box, tmp_path / "ws").login().make_origin()
    for n in range(1, 4):
        ws.write({f"file{n}": f"{n}\n"})
        ws.env["GIT_AUTHOR_DATE"] = f"2021-0{n}-02T03:04:05+0100"
        ws.commit(f"Change {n}")
    ws.env.pop("GIT_AUTHOR_DATE")
    result = ws.diff(reply=new_revision_message("Three files"))
    assert result.status == 0, result.stdout + result.stderr
    number = revision_number(result.stdout, box)
    if accept:
        ws.call("differential.revision.edit", {
            "objectIdentifier": f"D{number}",
            "transactions": json.dumps([{"type": "accept", "value": True}])})
    return ws, number


def origin_git(ws, *args):
    return ws.run(["git", "--git-dir", str(ws.git_root / "onebox" / "r.git"), *args],
                  cwd=ws.root)


@pytest.mark.parametrize("mode", ["squash", "merge"])
def test_land_pushes_one_commit_with_the_message_and_head_author(
        quorin_bin, box, tmp_path, mode):
    ws, number = topic_under_review(quorin_bin, box, tmp_path)
    head = ws.head()
    head_tree = ws.git("rev-parse", "HEAD^{tree}").strip()
    head_author = ws.git("log", "-1", "--format=%an <%ae> %aD").strip()
    master_before = origin_git(ws, "rev-parse", "master").strip()
    message = ws.call("differential.getcommitmessage", {"revision_id": str(number)})
    args = ["git", "land"] + (["--merge"] if mode == "merge" else [])
    result = ws.quorin(*args)
    assert result.status == 0, result.stdout + result.stderr
    assert "TARGET : Landing onto master, the default target under git." in result.stdout
    assert "DONE : Landed changes." in result.stdout
    landed = origin_git(ws, "rev-parse", "master").strip()
    assert origin_git(ws, "rev-parse", "master^{tree}").strip() == head_tree
    assert origin_git(ws, "rev-parse", "master~1").strip() == master_before
    assert origin_git(ws, "log", "-1", "--format=%an <%ae> %aD", landed).strip() == head_author
    assert origin_git(ws, "log", "-1", "--format=%B", landed).strip() == message.strip()
    parents = origin_git(ws, "log", "-1", "--format=%P", landed).split()
    assert parents == ([master_before, head] if mode == "merge" else [master_before])
    # The feature branch is gone; the user is on master at the landed commit.
    assert ws.git("branch", "--list", "topic").strip() == ""
    assert f"(Use `git checkout -b topic {head}` if you want it back.)" in result.stdout
    assert ws.git("rev-parse", "--abbrev-ref", "HEAD").strip() == "master"
    assert ws.head() == landed


def test_preview_changes_nothing(quorin_bin, box, tmp_path):
    ws, _ = topic_under_review(quorin_bin, box, tmp_path)
    head = ws.head()
    before = origin_git(ws, "rev-parse", "master").strip()
    result = ws.quorin("git", "land", "--preview", "--keep_branch")
    assert result.status == 0, result.stdout + result.stderr
    assert "These commit(s) will be landed:" in result.stdout
    assert result.stdout.count("\t- ") == 3
    assert "PREVIEW : Completed preview of operation." in result.stdout
    assert origin_git(ws, "rev-parse", "master").strip() == before
    assert ws.git("rev-parse", "--abbrev-ref", "HEAD").strip() == "topic"
    assert ws.head() == head


@pytest.mark.parametrize("answer", ["n\n", "\n", ""])
def test_unaccepted_revision_asks_and_no_keeps_everything(quorin_bin, box, tmp_path,
                                                          answer):
    ws, number = topic_under_review(quorin_bin, box, tmp_path, accept=False)
    head = ws.head()
    before = origin_git(ws, "rev-parse", "master").strip()
    result = ws.quorin("git", "land", input=answer)
    assert result.status == 1, result.stdout + result.stderr
    assert (f"Revision 'D{number}:Three files' has not been accepted. "
            "Continue anyway?") in result.stdout
    assert origin_git(ws, "rev-parse", "master").strip() == before
    assert ws.git("rev-parse", "topic").strip() == head
    assert ws.git("rev-parse", "--abbrev-ref", "HEAD").strip() == "topic"


def test_unaccepted_revision_lands_on_yes_with_keep_branch(quorin_bin, box, tmp_path):
    ws, _ = topic_under_review(quorin_bin, box, tmp_path, accept=False)
    head = ws.head()
    result = ws.quorin("git", "land", "--keep_branch", input="y\n")
    assert result.status == 0, result.stdout + result.stderr
    assert "Keeping local branch" in result.stdout
    assert ws.git("rev-parse", "topic").strip() == head


def test_rejected_push_returns_to_the_branch_with_its_commits(quorin_bin, box,
                                                              tmp_path):
    ws, _ = topic_under_review(quorin_bin, box, tmp_path)
    head = ws.head()
    # The remote moves on after the fetch: a pre-receive hook refuses.
    hook = ws.git_root / "onebox" / "r.git" / "hooks" / "pre-receive"
    hook.write_text("#!/bin/sh\necho 'remote moved on' >&2\nexit 1\n")
    hook.chmod(0o755)
    result = ws.quorin("git", "land")
    assert result.status == 1
    assert "Push failed! Fix the error and Run `quorin git land` again" in result.stdout
    assert ws.git("rev-parse", "--abbrev-ref", "HEAD").strip() == "topic"
    assert ws.git("rev-parse", "topic").strip() == head
    assert ws.git("status", "--porcelain") == ""


def test_bad_arguments_end_before_anything(quorin_bin, box, tmp_path):
    ws, _ = topic_under_review(quorin_bin, box, tmp_path)
    two = ws.quorin("git", "land", "a", "b")
    assert two.status == 1
    assert "Specify exactly one branch to land changes from." in two.stdout
    bad = ws.quorin("git", "land", "--revision", "Dx")
    assert bad.status == 1
    assert "Check revision ID" in bad.stdout
    ws.git("checkout", "-q", "master")
    empty = ws.quorin("git", "land", "master")
    assert empty.status == 1
    assert ("There are no commits on master which are not already present on "
            "the target") in empty.stdout


# Stands in for git on PATH: the run's Nth git call (N in $KILL_AT) first
# kills quorin itself (its parent), as a kill -9 or a closed terminal would
# at that point; every other call is the real git.
KILLING_GIT = """#!/bin/sh
n=$(($(cat "$KILL_COUNT" 2>/dev/null || echo 0) + 1))
echo "$n" > "$KILL_COUNT"
if [ "$n" = "$KILL_AT" ]; then kill -9 $PPID; exit 1; fi
exec /usr/bin/git "$@"
"""


def test_a_run_killed_at_any_git_step_leaves_the_commits_on_a_branch(
        quorin_bin, box, tmp_path):
    ws, _ = topic_under_review(quorin_bin, box, tmp_path)
    head = ws.head()
    master_before = origin_git(ws, "rev-parse", "master").strip()
    wrapper = tmp_path / "bin"
    wrapper.mkdir()
    (wrapper / "git").write_text(KILLING_GIT)
    (wrapper / "git").chmod(0o755)
    count = tmp_path / "count"
    env = {"PATH": f"{wrapper}:/usr/bin:/bin", "KILL_COUNT": str(count)}
    killed_runs = 0
    for step in range(1, 80):
        count.unlink(missing_ok=True)
        result = ws.quorin("git", "land", env={**env, "KILL_AT": str(step)})
        if result.status != -9:
            # The run got past its last git call: it landed.
            assert result.status == 0, result.stdout + result.stderr
            break
        killed_runs += 1
        # The user's commits are still reachable from a local branch.
        holders = ws.git("for-each-ref", "--contains", head, "--format=%(refname)",
                         "refs/heads/").split()
        assert holders, f"killed at git call {step}: {result.stdout}"
        assert ws.git("rev-parse", "topic").strip() == head, step
        # Back to the starting point for the next step.
        ws.git("checkout", "-q", "-f", "topic")
        ws.git("reset", "-q", "--hard", head)
        origin_git(ws, "update-ref", "refs/heads/master", master_before)
        ws.git("fetch", "-q", "origin")
        ws.git("update-ref", "refs/heads/master", master_before)
    else:
        pytest.fail("the landing never finished")
    assert killed_runs >= 15, killed_runs
    assert origin_git(ws, "rev-parse", "master^{tree}").strip() == \
        ws.run(["git", "rev-parse", f"{head}^{{tree}}"]).strip()


# Stands in for ssh: the service named by $HANG_SERVICE (git-upload-pack for
# a fetch, git-receive-pack for a push) never answers, as a remote that
# stopped responding; everything else reaches the local bare origin.
HANGING_SSH = """#!/bin/sh
for command; do :; done
case "$command" in
  "$HANG_SERVICE "*) echo $$ >> "$HANG_PIDS"; exec sleep 300 ;;
esac
exec "$REAL_SSH" "$@"
"""


@pytest.mark.parametrize("service, doing, ending", [
    ("git-upload-pack", "fetching master",
     "Fetch failed! Fix error and run `quorin git land` again"),
    ("git-receive-pack", "pushing the landed commit to master",
     "Push failed! Fix the error and Run `quorin git land` again"),
])
def test_a_remote_that_stops_answering_ends_the_run_naming_it(
        quorin_bin, box, tmp_path, service, doing, ending):
    ws, _ = topic_under_review(quorin_bin, box, tmp_path)
    head = ws.head()
    master_before = origin_git(ws, "rev-parse", "master").strip()
    ssh = tmp_path / "hanging-ssh"
    ssh.write_text(HANGING_SSH)
    ssh.chmod(0o755)
    pids = tmp_path / "hang.pids"
    result = ws.quorin("git", "land", env={
        "GIT_SSH_COMMAND": str(ssh), "REAL_SSH": ws.env["GIT_SSH_COMMAND"],
        "HANG_SERVICE": service, "HANG_PIDS": str(pids),
        "VELMORA_GIT_NETWORK_TIMEOUT_S": "3"})
    assert result.status == 1, result.stdout + result.stderr
    assert (f"Remote origin ({ORIGIN}) did not answer within 3 s while "
            f"{doing}; git ") in result.stdout, result.stdout
    assert ending in result.stdout
    # The stand-in ssh, started by git, was ended with it.
    hung = [int(p) for p in pids.read_text().split()]
    assert hung
    for pid in hung:
        stat = Path(f"/proc/{pid}/stat")
        assert not stat.exists() or stat.read_text().rsplit(")", 1)[1].split()[0] in "ZX"
    # Nothing landed and nothing of the user's was lost.
    assert origin_git(ws, "rev-parse", "master").strip() == master_before
    assert ws.git("rev-parse", "--abbrev-ref", "HEAD").strip() == "topic"
    assert ws.git("rev-parse", "topic").strip() == head
    assert ws.git("status", "--porcelain") == ""


def give_build_status(ws, number, status):
    diff = ws.revision(number)["activeDiffPHID"]
    return ws.call("onebox.buildable.setstatus",
                   {"objectPHID": diff, "status": status})


@pytest.mark.parametrize("status, lines, prompt", [
    ("building", ["Harbormaster is still building the active diff for this "
                  "revision\n"], "Land revision anyway, despite ongoing build?"),
    ("failed", ["Harbormaster failed to build the active diff for this "
                "revision\n"], "Land revision anyway, despite failure?"),
])
def test_a_build_not_passed_asks_before_landing(quorin_bin, box, tmp_path,
                                                 status, lines, prompt):
    ws, number = topic_under_review(quorin_bin, box, tmp_path)
    head = ws.head()
    before = origin_git(ws, "rev-parse", "master").strip()
    buildable = give_build_status(ws, number, status)
    refused = ws.quorin("git", "land", input="n\n")
    assert refused.status == 1, refused.stdout + refused.stderr
    for line in lines:
        assert line in refused.stdout
    assert ("You can review build details here:\n\t\t " + buildable["uri"] +
            "\n") in refused.stdout
    assert prompt in refused.stdout
    assert origin_git(ws, "rev-parse", "master").strip() == before
    assert ws.git("rev-parse", "--abbrev-ref", "HEAD").strip() == "topic"
    assert ws.git("rev-parse", "topic").strip() == head
    # The default answer is no: Enter, or no answer at all, lands nothing.
    for answer in ("\n", ""):
        kept = ws.quorin("git", "land", input=answer)
        assert kept.status == 1, kept.stdout + kept.stderr
        assert prompt + " [yes/No]" in kept.stdout
        assert origin_git(ws, "rev-parse", "master").strip() == before
    landed = ws.quorin("git", "land", input="y\n")
    assert landed.status == 0, landed.stdout + landed.stderr
    assert origin_git(ws, "rev-parse", "master^{tree}").strip() == \
        ws.run(["git", "rev-parse", f"{head}^{{tree}}"]).strip()


@pytest.mark.parametrize("status", ["passed", None])
def test_a_passed_build_or_none_lands_without_asking(quorin_bin, box, tmp_path,
                                                     status):
    ws, number = topic_under_review(quorin_bin, box, tmp_path)
    if status:
        give_build_status(ws, number, status)
    result = ws.quorin("git", "land")
    assert result.status == 0, result.stdout + result.stderr
    assert "Harbormaster" not in result.stdout.replace(
        "BUILDS PASSED\nHarbormaster builds for the active diff completed "
        "successfully.", "")
    assert "anyway" not in result.stdout
    assert ("BUILDS PASSED\nHarbormaster builds for the active diff completed "
            "successfully.\nYou can review build details here:\n"
            in result.stdout) == (status == "passed")


def test_the_ongoing_build_line_is_blue_on_a_terminal(quorin_bin, box,
                                                       tmp_path):
    import pexpect
    from conftest import CHILD_TIMEOUT_SECONDS, child_env
    ws, number = topic_under_review(quorin_bin, box, tmp_path)
    give_build_status(ws, number, "building")
    child = pexpect.spawn(str(quorin_bin), ["git", "land"], cwd=str(ws.clone),
                          env=child_env(ws.home, ws.env),
                          timeout=CHILD_TIMEOUT_SECONDS, encoding="utf-8")
    child.expect_exact("despite ongoing build?")
    before = child.before
    child.sendline("y")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0, before + child.before
    assert ("\x1b[34mHarbormaster is still building the active diff for this "
            "revision\n") in before.replace("\r\n", "\n")
