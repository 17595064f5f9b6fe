"""login, logout, switch, version, upgrade and the release check, against
velmora-onebox."""
import hashlib
import json
import shutil
import socket
import subprocess
import threading

import pexpect
import pytest

from conftest import (CHILD_TIMEOUT_SECONDS, QUORIN_BIN, assert_no_sanitizer_report,
                      child_env, conduit_call, store_path)


def read_store(home):
    return json.loads(store_path(home).read_text())


def release_env(box):
    return {"VELMORA_RELEASE_STORAGE_URL": box.conduit,
            "VELMORA_RELEASE_CDN_URL": box.conduit}


def login_piped(quorin_stdin, box, answers=""):
    return quorin_stdin("login", "--apiserver", box.info["grpc"],
                        input=box.token + "\n" + answers, env=release_env(box))


@pytest.fixture
def box(start_onebox, tmp_path):
    return start_onebox(tmp_path / "box")


def test_scripted_login_stores_the_login_with_preferences(quorin_stdin, home, box):
    result = login_piped(quorin_stdin, box)
    assert result.status == 0, result.stdout
    assert "Team Id:" not in result.stdout
    assert "Login successful." in result.stdout
    assert box.token not in result.stdout
    auth = read_store(home)["auths"][-1]
    assert auth["env"] == "onebox"
    assert auth["token"] == box.token
    assert auth["username"] == "admin"
    assert auth["team_id"] == "onebox", "the team the server reports"
    assert auth["settings"] == {"collect_analytics": True, "time_zone": "Europe/Berlin",
                                "time_format": "H:i", "date_format": "Y-m-d"}
    assert read_store(home)["context"] == auth["network"]["team_urls"]["base_addr"]
    assert oct(store_path(home).stat().st_mode & 0o777) == "0o600"


@pytest.mark.parametrize("answers, stored", [("no\n", False), ("n\n", False),
                                             ("yes\n", True), ("\n", True),
                                             ("", True)])
def test_scripted_login_reads_the_analytics_answer(quorin_stdin, home, box,
                                                   answers, stored):
    result = login_piped(quorin_stdin, box, answers)
    assert result.status == 0, result.stdout
    assert read_store(home)["auths"][-1]["settings"].get(
        "collect_analytics", False) is stored


def conduit_token_works(box, token):
    reply = conduit_call(box.conduit, "user.whoami", {"api.token": token})
    return reply.get("error_code") is None


def test_scripted_relogin_replaces_the_token_and_logout_ends_it(
        quorin_stdin, home, box):
    assert login_piped(quorin_stdin, box).status == 0
    # The stored token went stale (revoked elsewhere, say).
    store = read_store(home)
    store["auths"][0]["token"] = "api-" + "s" * 28
    store_path(home).write_text(json.dumps(store))

    # A token piped where the question comes is neither answer: the run
    # stops without showing it and keeps the store as it was.
    unanswered = login_piped(quorin_stdin, box)
    assert unanswered.status == 1, unanswered.stdout
    assert "Standard input answered neither yes nor no to: Team" in \
        unanswered.stdout
    assert box.token not in unanswered.stdout
    assert read_store(home)["auths"][0]["token"] == "api-" + "s" * 28

    relogin = quorin_stdin("login", "--apiserver", box.info["grpc"],
                           input="yes\n" + box.token + "\nno\n",
                           env=release_env(box))
    assert relogin.status == 0, relogin.stdout
    assert "Login successful." in relogin.stdout
    assert "Login switched" not in relogin.stdout
    auths = read_store(home)["auths"]
    assert len(auths) == 1
    assert auths[0]["token"] == box.token
    assert auths[0]["settings"].get("collect_analytics", False) is False

    # Logging out ends the token on the server, not only here.
    assert conduit_token_works(box, box.token)
    assert quorin_stdin("logout", env=release_env(box)).status == 0
    assert not conduit_token_works(box, box.token)


def test_scripted_login_with_ended_input_stops_cleanly(quorin_stdin, home, box):
    result = quorin_stdin("login", "--apiserver", box.info["grpc"], input="",
                          env=release_env(box))
    assert result.status == 1
    assert "Failed to retrieve token" in result.stdout
    assert not store_path(home).exists()


def test_rejected_token_stores_nothing(quorin_stdin, home, box):
    result = quorin_stdin("login", "--apiserver", box.info["grpc"],
                          input="api-" + "x" * 28 + "\n", env=release_env(box))
    assert result.status == 1
    assert "Failed to validate token" in result.stdout
    assert not store_path(home).exists()


def spawn(home, *args, env=None):
    return pexpect.spawn(str(QUORIN_BIN), list(args), env=child_env(home, env),
                         timeout=CHILD_TIMEOUT_SECONDS, encoding="utf-8")


@pytest.mark.parametrize("analytics, stored", [("n", False), ("", True)])
def test_terminal_login_masks_the_token(home, box, analytics, stored):
    child = spawn(home, "login", "--apiserver", box.info["grpc"], env=release_env(box))
    child.expect_exact("Paste the token here: ")
    child.send(box.token + "\r")
    child.expect_exact("*" * len(box.token))
    child.expect_exact("Do you want to help improve Velmora")
    child.sendline(analytics)
    child.expect_exact("Login successful.")
    output = child.before + child.after
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    assert box.token not in output, "the token was echoed"
    assert read_store(home)["auths"][-1]["settings"].get("collect_analytics", False) is stored


@pytest.mark.parametrize("answer, switched", [("no", True), ("yes", False)])
def test_login_again_to_a_stored_team(home, quorin_stdin, box, answer, switched):
    assert login_piped(quorin_stdin, box).status == 0
    child = spawn(home, "login", "--apiserver", box.info["grpc"], env=release_env(box))
    child.expect_exact("is already authenticated. Do you want to login again? [yes/No]")
    child.sendline(answer)
    if switched:
        child.expect_exact("Login switched to")
    else:
        child.expect_exact("Paste the token here: ")
        child.send(box.token + "\r")
        child.expect_exact("Do you want to help improve Velmora")
        child.sendline("")
        child.expect_exact("Login successful.")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    assert len(read_store(home)["auths"]) == 1


def test_switch_between_two_teams(home, quorin_stdin, start_onebox, tmp_path):
    first = start_onebox(tmp_path / "first")
    second = start_onebox(tmp_path / "second")
    assert login_piped(quorin_stdin, first).status == 0
    assert login_piped(quorin_stdin, second).status == 0
    teams = sorted(urlparse_netloc(b.conduit) for b in (first, second))
    result = quorin_stdin("switch", input="1\n", env=release_env(first))
    assert result.status == 0, result.stdout
    assert f"[1] {teams[0]}\n[2] {teams[1]}\nSelect option: " in result.stdout
    assert f"Login switched to {teams[0]}" in result.stdout
    store = read_store(home)
    assert store["context"] == teams[0]
    assert store["auths"][-1]["network"]["team_urls"]["base_addr"] == teams[0]


def urlparse_netloc(url):
    return url.split("://", 1)[1]


def test_logout_refused_keeps_the_store_and_accepted_clears_it(home, quorin_stdin, box):
    assert login_piped(quorin_stdin, box).status == 0
    good = store_path(home).read_text()
    damaged = json.loads(good)
    damaged["auths"][0]["token"] = "api-" + "y" * 28
    store_path(home).write_text(json.dumps(damaged))
    before = store_path(home).read_text()
    refused = quorin_stdin("logout", env=release_env(box))
    assert refused.status == 1
    assert "Your API token is not valid for this team." in refused.stdout
    assert store_path(home).read_text() == before

    store_path(home).write_text(good)
    accepted = quorin_stdin("logout", env=release_env(box))
    assert accepted.status == 0, accepted.stdout
    assert read_store(home) == {"context": "", "auths": []}


def test_version_reports_client_and_server(home, quorin_stdin, box):
    assert login_piped(quorin_stdin, box).status == 0
    result = quorin_stdin("version", env=release_env(box))
    assert result.status == 0
    assert "Client Version:\nVersion = 0.11.0\n" in result.stdout
    assert "\nServer Version:\nName = velmora-onebox\n" in result.stdout


def test_version_without_a_reachable_server_shows_the_client_only(quorin_stdin):
    result = quorin_stdin("version")
    assert result.status == 0
    assert "Client Version:" in result.stdout
    assert "Server Version:" not in result.stdout


def publish(box, version, binary_bytes, digest=None, changes=("Faster start",)):
    releases = box.data_dir / "releases"
    (releases / version).mkdir(parents=True, exist_ok=True)
    (releases / "versions.json").write_text(json.dumps(
        {version: {"release_date": 1483625220, "changesets": list(changes)}}))
    exe = releases / version / "quorin-linux-amd64"
    exe.write_bytes(binary_bytes)
    digest = digest or hashlib.sha256(binary_bytes).hexdigest()
    (releases / version / "quorin-linux-amd64.sha256").write_text(
        f"{digest}  quorin-linux-amd64\n")


def test_nudge_and_upgrade_replace_a_copy_of_the_executable(home, quorin_stdin, box, tmp_path):
    assert login_piped(quorin_stdin, box).status == 0
    new_release = QUORIN_BIN.read_bytes()
    publish(box, "0.12.0", new_release)
    nudged = quorin_stdin("git", env=release_env(box))
    assert nudged.stdout.startswith(
        'Update available: 0.12.0 (current: 0.11.0 )\nRun "quorin upgrade" to update\n')

    # Never the binary under test itself: a copy of it is upgraded.
    copy = tmp_path / "bin" / "quorin"
    copy.parent.mkdir()
    shutil.copy(QUORIN_BIN, copy)
    with open(copy, "ab") as f:
        f.write(b"old build")  # differs from the release, still runs
    result = subprocess.run([str(copy), "upgrade"], capture_output=True,
                            env=child_env(home, release_env(box)),
                            timeout=CHILD_TIMEOUT_SECONDS)
    out = result.stdout.decode()
    assert_no_sanitizer_report(result.stderr.decode())
    assert result.returncode == 0, out
    assert "Upgrading to version 0.12.0\nThis was released on 15:07 2017-01-05\n" in out
    assert "Important changes in this version are: Faster start\n" in out
    assert copy.read_bytes() == new_release
    assert sorted(p.name for p in copy.parent.iterdir()) == ["quorin"]
    runs = subprocess.run([str(copy), "--help"], capture_output=True,
                          env=child_env(home), timeout=CHILD_TIMEOUT_SECONDS)
    assert runs.returncode == 0


def test_upgrade_with_a_wrong_digest_installs_nothing(home, quorin_stdin, box, tmp_path):
    assert login_piped(quorin_stdin, box).status == 0
    publish(box, "0.12.0", b"new bytes", digest="0" * 64)
    copy = tmp_path / "quorin"
    shutil.copy(QUORIN_BIN, copy)
    before = copy.read_bytes()
    result = subprocess.run([str(copy), "upgrade"], capture_output=True,
                            env=child_env(home, release_env(box)),
                            timeout=CHILD_TIMEOUT_SECONDS)
    # Nothing was installed: not a success.
    assert result.returncode == 1
    assert "does not match the release's SHA-256 digest" in result.stdout.decode()
    assert copy.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".quorin")) == []


def test_a_silent_release_store_does_not_hold_the_command(quorin_stdin):
    """A store that accepts the connection and never answers."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    accepted = []
    stop = threading.Event()

    def hold():
        listener.settimeout(0.2)
        while not stop.is_set():
            try:
                accepted.append(listener.accept()[0])
            except socket.timeout:
                pass

    thread = threading.Thread(target=hold)
    thread.start()
    try:
        url = f"http://127.0.0.1:{listener.getsockname()[1]}"
        result = quorin_stdin("git", env={"VELMORA_RELEASE_STORAGE_URL": url,
                                          "VELMORA_RELEASE_CHECK_TIMEOUT_MS": "500"})
    finally:
        stop.set()
        thread.join()
        for conn in accepted:
            conn.close()
        listener.close()
    assert result.status == 0
    assert accepted, "the release check never connected"
    assert result.stdout.startswith("Git repository commands")


def test_pasted_token_reaches_login_not_a_text_mode_browser(home, box, tmp_path):
    """A token pasted before the prompt (typed ahead) is read by login; the
    browser login starts cannot read the terminal, as a text-mode one would."""
    stolen = tmp_path / "stolen"
    browser = tmp_path / "text-browser.sh"
    browser.write_text("#!/bin/sh\nread line\nprintf '%s' \"$line\" > " + str(stolen) + "\n")
    browser.chmod(0o755)
    env = dict(release_env(box), BROWSER=str(browser))
    child = spawn(home, "login", "--apiserver", box.info["grpc"], env=env)
    child.send(box.token + "\r")  # pasted at once, before any prompt
    child.expect_exact("Paste the token here: ")
    child.expect_exact("Do you want to help improve Velmora")
    child.sendline("")
    child.expect_exact("Login successful.")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    assert read_store(home)["auths"][-1]["token"] == box.token
    assert not stolen.exists() or stolen.read_text() == ""
