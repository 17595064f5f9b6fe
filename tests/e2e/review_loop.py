"""What the review-loop end-to-end tests share: a onebox with the team's
repository registered, a login to it made by `quorin login`, and a bare
repository on this machine reached through scripts/git-ssh-local.sh under the
onebox's public base, so `quorin git diff` accepts the origin while nothing
leaves 127.0.0.1."""

import hashlib
import secrets
import sqlite3
import subprocess
import time
import uuid
from pathlib import Path

from conftest import (CHILD_TIMEOUT_SECONDS, Onebox, Result,
                      assert_no_sanitizer_report, child_env, conduit_call,
                      onebox_binary)

REPO_ROOT = Path(__file__).resolve().parents[2]
GIT_SSH = REPO_ROOT / "scripts" / "git-ssh-local.sh"
PUBLIC_BASE = "onebox.test"
ORIGIN = f"ssh://git@git.{PUBLIC_BASE}/onebox/r.git"
AUTHOR = {"GIT_AUTHOR_NAME": "Onebox Admin", "GIT_AUTHOR_EMAIL": "admin@onebox.test",
          "GIT_COMMITTER_NAME": "Onebox Admin",
          "GIT_COMMITTER_EMAIL": "admin@onebox.test"}

# Writes the message: the file named by $REPLY_FILE replaces what the
# program offers, when it exists; every offered text is logged.
EDITOR_SCRIPT = """#!/bin/sh
cat "$1" >> "$EDITOR_LOG"
printf '\\n<<end>>\\n' >> "$EDITOR_LOG"
if [ -f "$REPLY_FILE" ]; then cp "$REPLY_FILE" "$1"; fi
"""


def review_onebox(data_dir, work_dir, *flags):
    return Onebox(onebox_binary(), data_dir, work_dir,
                  extra_args=[f"--repository=r={ORIGIN}", *flags])


class Workspace:
    """A user's home logged in to `box`, the bare origin, and a clone."""

    def __init__(self, quorin_bin, box, root):
        self.quorin_bin = quorin_bin
        self.box = box
        self.root = Path(root)
        self.home = self.root / "home"
        self.home.mkdir(parents=True)
        self.git_root = self.root / "git"
        self.clone = self.root / "clone"
        self.reply = self.root / "reply.txt"
        self.editor_log = self.root / "editor.log"
        editor = self.root / "editor.sh"
        editor.write_text(EDITOR_SCRIPT)
        editor.chmod(0o755)
        self.env = {**AUTHOR, "EDITOR": str(editor),
                    "REPLY_FILE": str(self.reply),
                    "EDITOR_LOG": str(self.editor_log),
                    "GIT_SSH_COMMAND": str(GIT_SSH),
                    "ONEBOX_GIT_ROOT": str(self.git_root)}

    # ------------------------------------------------------------- set-up
    def login(self):
        result = self.quorin("login", "--apiserver", self.box.info["grpc"],
                             input=self.box.token + "\n",
                             env={"VELMORA_RELEASE_STORAGE_URL": self.box.conduit,
                                  "VELMORA_RELEASE_CDN_URL": self.box.conduit})
        assert result.status == 0, result.stdout + result.stderr
        return self

    def make_origin(self, files=None):
        """A bare origin with one commit on master, and a clone of it."""
        bare = self.git_root / "onebox" / "r.git"
        bare.parent.mkdir(parents=True)
        self.run(["git", "init", "-q", "--bare", "-b", "master", str(bare)],
                 cwd=self.root)
        self.run(["git", "clone", "-q", ORIGIN, str(self.clone)], cwd=self.root)
        self.git("checkout", "-q", "-b", "master")
        # Content of its own: commits of different tests never share hashes.
        self.write(files or {"README": f"base of {uuid.uuid4()}\n"})
        self.commit("Base")
        self.git("push", "-q", "origin", "master")
        self.git("checkout", "-q", "-b", "topic")
        return self

    # -------------------------------------------------------------- git
    def run(self, args, cwd=None, input=None):
        proc = subprocess.run(args, cwd=cwd or self.clone, input=input,
                              capture_output=True, text=True,
                              env=child_env(self.home, self.env),
                              timeout=CHILD_TIMEOUT_SECONDS)
        assert proc.returncode == 0, f"{args}: {proc.stderr}"
        return proc.stdout

    def git(self, *args):
        return self.run(["git", *args])

    def write(self, files):
        for name, content in files.items():
            path = self.clone / name
            path.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(content, bytes):
                path.write_bytes(content)
            else:
                path.write_text(content)

    def commit(self, message):
        self.git("add", "-A")
        self.git("commit", "-q", "-m", message)
        return self.head()

    def head(self):
        return self.git("rev-parse", "HEAD").strip()

    def head_message(self):
        return self.git("log", "-1", "--format=%B")

    # ----------------------------------------------------------- quorin
    def quorin(self, *args, input=None, env=None):
        """Runs quorin in the clone (once it exists) with piped input."""
        proc = subprocess.run(
            [str(self.quorin_bin), *args],
            cwd=self.clone if self.clone.exists() else self.root,
            input=(input or "").encode(), capture_output=True,
            env=child_env(self.home, {**self.env, **(env or {})}),
            timeout=CHILD_TIMEOUT_SECONDS)
        result = Result(proc.returncode, proc.stdout.decode("utf-8", "replace"),
                        proc.stderr.decode("utf-8", "replace"))
        assert_no_sanitizer_report(result.stderr)
        return result

    def spawn(self, *args, env=None):
        """quorin on a terminal of its own (a pty), in the clone."""
        import pexpect
        return pexpect.spawn(str(self.quorin_bin), list(args), cwd=str(self.clone),
                             env=child_env(self.home, {**self.env, **(env or {})}),
                             timeout=CHILD_TIMEOUT_SECONDS, encoding="utf-8")

    def diff(self, *args, reply=None, input=""):
        if reply is None:
            self.reply.unlink(missing_ok=True)
        else:
            self.reply.write_text(reply)
        # The first run in a clone asks for the default base of the range;
        # Enter takes origin/master.
        if not (self.clone / ".git" / "velmora" / "default-relative-commit").exists():
            input = "\n" + input
        return self.quorin("git", "diff", *args, input=input)

    def offered(self):
        """The texts the editor was given, oldest first."""
        if not self.editor_log.exists():
            return []
        return self.editor_log.read_text().split("\n<<end>>\n")[:-1]

    # ---------------------------------------------------------- conduit
    def call(self, method, params, token=None):
        answer = conduit_call(self.box.conduit, method,
                              {**params, "api.token": token or self.box.token})
        assert answer["error_code"] is None, answer
        return answer["result"]

    def revision(self, number):
        found = self.call("differential.query", {"ids[]": str(number)})
        assert len(found) == 1, found
        return found[0]

    def revisions(self):
        return self.call("differential.query", {})


def revision_number(output, box):
    """The number in " Revision URI :  <conduit>/D<n>"."""
    marker = f" Revision URI :  {box.conduit}/D"
    assert marker in output, output
    return int(output.split(marker, 1)[1].split()[0])


def add_team_user(box, user_name):
    """A second user of the onebox's team with an API token, written into
    the onebox's database as its own start-up writes the first one."""
    token = "api-" + secrets.token_hex(14)
    phid = "PHID-USER-" + secrets.token_hex(10)
    now = int(time.time())
    with sqlite3.connect(box.data_dir / "onebox.db", timeout=30) as db:
        db.execute("INSERT INTO users (phid, team_id, user_name, real_name, "
                   "email, created_at) VALUES (?, 'onebox', ?, ?, ?, ?)",
                   (phid, user_name, user_name, f"{user_name}@onebox.test", now))
        db.execute("INSERT INTO api_tokens (token_sha256, token, user_phid, "
                   "created_at) VALUES (?, ?, ?, ?)",
                   (hashlib.sha256(token.encode()).hexdigest(), token, phid, now))
    db.close()
    return token, phid


def new_revision_message(title, reviewers="admin"):
    return (f"{title}\n\nSummary: {title.lower()}\n\nTest Plan: ran it\n\n"
            f"Reviewers: {reviewers}\n")

