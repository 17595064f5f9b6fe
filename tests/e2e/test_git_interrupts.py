"""Ctrl-C (SIGINT) and SIGTERM in the middle of `quorin git land` and
`quorin git patch`: the run stops, says "Restoring local state" and leaves
the user where they started: the branch, HEAD, index and working tree as
they were, no patch branch and no temporary patch file behind.

git is stood in for by a script that, at the step named by $PAUSE_AT, says
so in a file and waits; the test then interrupts the run, through a real
terminal (pexpect's Ctrl-C reaches quorin and git alike) or with a SIGTERM
to quorin alone through a pipe."""

import json
import os
import signal
import subprocess
import time

import pytest

from conftest import CHILD_TIMEOUT_SECONDS, child_env
from review_loop import ORIGIN, Workspace, new_revision_message, review_onebox

# The run's first git call whose subcommand is $PAUSE_AT writes $PAUSE_MARK
# and waits to be interrupted; every other call is the real git.
PAUSING_GIT = """#!/bin/sh
sub=
skip=
for a; do
  if [ -n "$skip" ]; then skip=; continue; fi
  case "$a" in -c|-C) skip=1; continue ;; esac
  sub=$a; break
done
if [ "$sub" = "$PAUSE_AT" ] && [ ! -e "$PAUSE_MARK" ]; then
  echo "$$" > "$PAUSE_MARK"
  sleep 120
  exit 1
fi
exec /usr/bin/git "$@"
"""


@pytest.fixture
def box(tmp_path):
    started = review_onebox(tmp_path / "data", tmp_path / "run").start()
    yield started
    assert started.stop() == 0, started.stderr()


def pausing(ws, tmp_path, step):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    (bin_dir / "git").write_text(PAUSING_GIT)
    (bin_dir / "git").chmod(0o755)
    mark = tmp_path / "paused"
    mark.unlink(missing_ok=True)
    temp = tmp_path / "tmp"
    temp.mkdir(exist_ok=True)
    return mark, {"PATH": f"{bin_dir}:/usr/bin:/bin", "PAUSE_AT": step,
                  "PAUSE_MARK": str(mark), "TMPDIR": str(temp)}


def wait_for(mark):
    """Until the stand-in git has reached its step (bounded: a run that never
    gets there fails the test instead of hanging it)."""
    for _ in range(CHILD_TIMEOUT_SECONDS * 10):
        if mark.exists() and mark.read_text().strip():
            return
        time.sleep(0.1)
    pytest.fail("the run never reached the step")


def interrupt(ws, args, mark, env, how):
    """Runs quorin until the pause, interrupts it, and returns its output
    and whether it ended by the signal or with status 1."""
    if how == "terminal":
        import pexpect
        child = ws.spawn(*args, env=env)
        wait_for(mark)
        child.sendintr()
        child.expect(pexpect.EOF)
        child.close()
        return child.before, child.exitstatus, child.signalstatus
    proc = subprocess.Popen([str(ws.quorin_bin), *args], cwd=ws.clone,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT,
                            env=child_env(ws.home, {**ws.env, **env}))
    try:
        wait_for(mark)
        proc.send_signal(signal.SIGTERM)
        # git is not told: its stand-in is ended as a shell's job would be.
        os.kill(int(mark.read_text()), signal.SIGTERM)
        out, _ = proc.communicate(timeout=CHILD_TIMEOUT_SECONDS)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    status = proc.returncode
    return (out.decode("utf-8", "replace"),
            status if status >= 0 else None, -status if status < 0 else None)


def topic_under_review(ws, box, accept=True):
    for n in range(1, 3):
        ws.write({f"file{n}": f"{n}\n"})
        ws.commit(f"Change {n}")
    result = ws.diff(reply=new_revision_message("Two files"))
    assert result.status == 0, result.stdout + result.stderr
    number = int(result.stdout.split(f"{box.conduit}/D", 1)[1].split()[0])
    if accept:
        ws.call("differential.revision.edit", {
            "objectIdentifier": f"D{number}",
            "transactions": json.dumps([{"type": "accept", "value": True}])})
    return number


def state(ws):
    return {"branch": ws.git("rev-parse", "--abbrev-ref", "HEAD").strip(),
            "head": ws.head(),
            "status": ws.git("status", "--porcelain", "--untracked-files=all"),
            "branches": ws.git("branch", "--format=%(refname:short)").split()}


LAND_STEPS = ["fetch", "merge", "commit", "push"]


@pytest.mark.parametrize("how", ["terminal", "sigterm"])
@pytest.mark.parametrize("step", LAND_STEPS)
def test_land_interrupted_puts_everything_back(quorin_bin, box, tmp_path, step,
                                               how):
    ws = Workspace(quorin_bin, box, tmp_path / "ws").login().make_origin()
    topic_under_review(ws, box)
    before = state(ws)
    bare = ["git", "--git-dir", str(ws.git_root / "onebox" / "r.git")]
    master = ws.run([*bare, "rev-parse", "master"], cwd=ws.root)
    mark, env = pausing(ws, tmp_path, step)
    out, status, signalled = interrupt(ws, ["git", "land"], mark, env, how)
    # Nothing has changed yet while the target is fetched.
    assert ("Restoring local state" in out) == (step != "fetch"), out
    assert status == 1 or signalled in (signal.SIGINT, signal.SIGTERM), out
    assert state(ws) == before, out
    assert ws.run([*bare, "rev-parse", "master"], cwd=ws.root) == master
    assert list((tmp_path / "tmp").iterdir()) == []
    # The next run is not refused: it lands.
    result = ws.quorin("git", "land")
    assert result.status == 0, result.stdout + result.stderr


PATCH_STEPS = ["checkout", "apply", "commit"]


@pytest.mark.parametrize("how", ["terminal", "sigterm"])
@pytest.mark.parametrize("step", PATCH_STEPS)
def test_patch_interrupted_puts_everything_back(quorin_bin, box, tmp_path, step,
                                                how):
    ws = Workspace(quorin_bin, box, tmp_path / "ws").login().make_origin()
    number = topic_under_review(ws, box, accept=False)
    fresh = ws.root / "fresh"
    ws.run(["git", "clone", "-q", ORIGIN, str(fresh)], cwd=ws.root)
    ws.clone = fresh
    before = state(ws)
    mark, env = pausing(ws, tmp_path, step)
    out, status, signalled = interrupt(ws, ["git", "patch", f"D{number}"], mark,
                                       env, how)
    assert "Restoring local state" in out, out
    assert status == 1 or signalled in (signal.SIGINT, signal.SIGTERM), out
    assert state(ws) == before, out
    assert list((tmp_path / "tmp").iterdir()) == []
    result = ws.quorin("git", "patch", f"D{number}")
    assert result.status == 0, result.stdout + result.stderr
    assert f"quorinpatch-D{number}" in ws.git("rev-parse", "--abbrev-ref", "HEAD")
