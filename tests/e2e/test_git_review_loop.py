"""The revision-message loop of `quorin git diff` and the choice of editor,
without a terminal (piped input, captured output) and on one (a pty): a
question nobody can answer ends the run naming what is missing, the editor
is never reopened for ever, and the editor is the one git would start."""

import os
from pathlib import Path

import pytest

from review_loop import Workspace, new_revision_message, review_onebox

# An editor that logs its own name and options, then writes $REPLY_FILE
# (when it exists) over the message, its last argument.
NAMED_EDITOR = """#!/bin/sh
for last; do :; done
echo "{name}" >> "$EDITOR_RUNS"
for a; do [ "$a" = "$last" ] || echo "$a" >> "$EDITOR_RUNS"; done
if [ -f "$REPLY_FILE" ]; then cp "$REPLY_FILE" "$last"; fi
"""


@pytest.fixture
def box(tmp_path):
    started = review_onebox(tmp_path / "data", tmp_path / "run").start()
    yield started
    assert started.stop() == 0, started.stderr()


@pytest.fixture
def ws(quorin_bin, box, tmp_path):
    ws = Workspace(quorin_bin, box, tmp_path / "ws").login().make_origin()
    ws.write({"feature.txt": "new\n"})
    ws.commit("Add a feature")
    # The first run's base prompt is answered once and for all.
    (ws.clone / ".git" / "velmora").mkdir(exist_ok=True)
    (ws.clone / ".git" / "velmora" / "default-relative-commit").write_text(
        "origin/master")
    return ws


def named_editors(ws, *names):
    """Scripts called `names` in a folder put first on PATH; what ran is
    read with `ran()`."""
    folder = ws.root / "editors"
    folder.mkdir(exist_ok=True)
    for name in names:
        script = folder / name
        script.write_text(NAMED_EDITOR.format(name=name))
        script.chmod(0o755)
    runs = ws.root / "editor-runs"
    ws.env["EDITOR_RUNS"] = str(runs)
    ws.env["PATH"] = f"{folder}:{os.environ.get('PATH', '/usr/bin:/bin')}"
    return lambda: runs.read_text().split() if runs.exists() else []


ENDED = [
    ("no_test_plan", "Add a feature\n\nReviewers: admin\n",
     "The message lacks a test plan."),
    ("no_title_no_plan", "\n", "The message lacks a title and a test plan."),
    ("no_reviewers", "Add a feature\n\nTest Plan: ran it\n",
     'The message names no reviewers (a "Reviewers:" line).'),
]


@pytest.mark.parametrize("name,reply,lacks", ENDED, ids=[r[0] for r in ENDED])
def test_piped_input_that_ends_stops_the_loop_naming_what_is_missing(
        ws, name, reply, lacks):
    ws.reply.write_text(reply)
    result = ws.quorin("git", "diff", input="")
    assert result.status == 1, result.stdout + result.stderr
    assert "No answer: standard input has ended. " + lacks in result.stdout
    assert len(ws.offered()) == 1
    assert ws.revisions() == []


def test_piped_answers_with_an_editor_that_changes_nothing_stop(ws):
    ws.reply.write_text("Add a feature\n\nReviewers: admin\n")
    result = ws.quorin("git", "diff", input="y\n" * 50)
    assert result.status == 1, result.stdout + result.stderr
    assert "The message lacks a test plan. The editor was run 2 times" in result.stdout
    assert len(ws.offered()) == 2
    assert ws.revisions() == []


def test_on_a_terminal_enter_reopens_the_editor_and_eof_ends(ws):
    ws.reply.write_text("Add a feature\n\nReviewers: admin\n")
    child = ws.spawn("git", "diff")
    child.expect_exact("Do you want to edit the message? [Yes/no]")
    # Enter edits again; this time the editor writes a complete message.
    ws.reply.write_text(new_revision_message("Add a feature"))
    child.sendline("")
    child.expect_exact(" Revision URI : ")
    child.expect(pexpect_eof())
    child.close()
    assert child.exitstatus == 0, child.before
    assert len(ws.offered()) == 2
    [revision] = ws.revisions()
    assert revision["testPlan"] == "ran it"

    # Ctrl-D at the question is an ended input: the run stops.
    ws.write({"more.txt": "more\n"})
    ws.commit("More")
    ws.reply.write_text("Add more\n\nTest Plan: ran it\n")
    child = ws.spawn("git", "diff", "--create")
    child.expect_exact("You have not specified any reviewers. Continue anyway? [yes/No]")
    child.sendeof()
    child.expect_exact("No answer: standard input has ended.")
    child.expect(pexpect_eof())
    child.close()
    assert child.exitstatus == 1
    assert len(ws.revisions()) == 1


def pexpect_eof():
    import pexpect
    return pexpect.EOF


def git_var_editor(ws, env):
    """The editor git itself would start with `env`: the judge."""
    import subprocess
    from conftest import child_env
    proc = subprocess.run(["git", "var", "GIT_EDITOR"], cwd=ws.clone,
                          capture_output=True, text=True,
                          env=child_env(ws.home, env))
    return proc.stdout.strip() if proc.returncode == 0 else ""


CHOICES = [
    # name, variables, core.editor, the editor git picks
    ("git_editor", {"GIT_EDITOR": "ed-git", "VISUAL": "ed-visual",
                    "EDITOR": "ed-editor"}, "ed-core", "ed-git"),
    ("core_editor", {"VISUAL": "ed-visual", "EDITOR": "ed-editor"}, "ed-core",
     "ed-core"),
    ("visual", {"VISUAL": "ed-visual", "EDITOR": "ed-editor"}, None, "ed-visual"),
    ("editor", {"EDITOR": "ed-editor"}, None, "ed-editor"),
    # git's last resort: vi, or what the build made it (Debian: editor).
    ("last_resort", {}, None, None),
]


@pytest.mark.parametrize("name,variables,core,picked", CHOICES,
                         ids=[c[0] for c in CHOICES])
def test_on_a_terminal_the_editor_is_the_one_git_starts(ws, name, variables,
                                                        core, picked):
    ran = named_editors(ws, "ed-git", "ed-core", "ed-visual", "ed-editor", "vi",
                        "vim", "editor", "nano")
    ws.env.pop("EDITOR")
    if core:
        ws.git("config", "core.editor", core)
    env = {**ws.env, **variables, "TERM": "xterm"}
    gits = git_var_editor(ws, env)
    assert gits == (picked or gits) and gits in ("vi", "editor", picked)
    picked = gits
    ws.reply.write_text(new_revision_message("Add a feature"))
    child = ws.spawn("git", "diff", env={**variables, "TERM": "xterm"})
    child.expect_exact(" Revision URI : ")
    child.expect(pexpect_eof())
    child.close()
    assert child.exitstatus == 0, child.before
    assert ran() == [picked]


@pytest.mark.parametrize("name,variables,core,picked", CHOICES,
                         ids=[c[0] for c in CHOICES])
def test_without_a_terminal_the_editor_is_gits_but_never_vi(ws, name, variables,
                                                            core, picked):
    ran = named_editors(ws, "ed-git", "ed-core", "ed-visual", "ed-editor", "vi",
                        "vim", "editor", "nano")
    ws.env.pop("EDITOR")
    if core:
        ws.git("config", "core.editor", core)
    ws.reply.write_text(new_revision_message("Add a feature"))
    result = ws.quorin("git", "diff", env={**variables, "TERM": "xterm"})
    if picked is None:
        assert result.status == 1, result.stdout + result.stderr
        assert ("No editor for the message: set GIT_EDITOR, git's core.editor, "
                "VISUAL or EDITOR (vi is started only on a terminal that is "
                "not dumb).") in result.stdout
        assert ran() == []
        assert ws.revisions() == []
        return
    assert result.status == 0, result.stdout + result.stderr
    assert ran() == [picked]


def test_an_editor_with_options_runs_as_git_runs_it(ws):
    ran = named_editors(ws, "ed-wait")
    ws.reply.write_text(new_revision_message("Add a feature"))
    result = ws.quorin("git", "diff", env={"EDITOR": "ed-wait --wait"})
    assert result.status == 0, result.stdout + result.stderr
    assert ran() == ["ed-wait", "--wait"]


# Messages with a "#" in each place it can stand; arcanist is the judge of
# what the revision then holds.
HASH_ROWS = [
    ("in_title", "Fix #123: crash on start\n\nSummary: it crashed\n\n"
                 "Test Plan: ran #7\n\nReviewers: admin\n"),
    ("in_summary", "Fix crash\n\nSummary: fixes issue #42 in C#\n\n"
                   "Test Plan: ran it\n\nReviewers: admin\n"),
    # Comment lines where the template puts them, after the fields. (A
    # comment line between the title and the summary arcanist keeps in the
    # summary; git, and quorin with it, drops it.)
    ("line_of_its_own", "Fix crash\n\nSummary: one\n\nTest Plan: ran it\n\n"
                        "Reviewers: admin\n# a comment\n#\n# trailing\n"),
    ("none", "Fix crash\n\nSummary: plain\n\nTest Plan: ran it\n\n"
             "Reviewers: admin\n"),
]


def fields(revision):
    return {k: revision[k] for k in ("title", "summary", "testPlan")}


@pytest.mark.parametrize("name,message", HASH_ROWS, ids=[r[0] for r in HASH_ROWS])
def test_a_hash_in_the_message_makes_the_revision_arcanist_makes(
        quorin_bin, box, tmp_path, name, message):
    import json
    from review_loop import ORIGIN
    from review_scenarios import ARC, arc
    assert ARC.exists(), "arcanist is installed by scripts/install-deps.sh"
    ws = Workspace(quorin_bin, box, tmp_path / "ws").login().make_origin(
        {".arcconfig": json.dumps({"phabricator.uri": box.conduit + "/"}),
         "README": "base\n"})
    ws.write({"feature.txt": "by quorin\n"})
    ws.commit("Change")
    result = ws.diff(reply=message)
    assert result.status == 0, result.stdout + result.stderr
    assert len(ws.offered()) == 1
    [ours] = ws.revisions()

    arc_home = tmp_path / "arc-home"
    arc_home.mkdir()
    arcrc = arc_home / ".arcrc"
    arcrc.write_text(json.dumps({"hosts": {box.conduit + "/api/": {"token": box.token}}}))
    arcrc.chmod(0o600)
    other = ws.root / "arc-clone"
    ws.run(["git", "clone", "-q", ORIGIN, str(other)], cwd=ws.root)
    ws.run(["git", "checkout", "-q", "-b", "topic"], cwd=other)
    (other / "feature.txt").write_text("by arcanist\n")
    ws.run(["git", "add", "-A"], cwd=other)
    ws.run(["git", "commit", "-q", "-m", "Change"], cwd=other)
    reply = ws.root / "arc-reply.txt"
    reply.write_text(message)
    editor = ws.root / "arc-editor.sh"
    editor.write_text(f"#!/bin/sh\ncp '{reply}' \"$1\"\n")
    editor.chmod(0o755)
    sent = arc(arc_home, other, "diff", "--create", "origin/master",
               env={"EDITOR": str(editor)})
    assert sent.returncode == 0, sent.stdout + sent.stderr
    theirs = [r for r in ws.revisions() if r["id"] != ours["id"]]
    assert len(theirs) == 1, theirs
    assert fields(ours) == fields(theirs[0])
