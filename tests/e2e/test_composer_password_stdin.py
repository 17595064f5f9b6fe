"""`composer add --password-stdin`: the source repository's password from
standard input instead of the command line."""

from conftest import run_quorin
from test_artifacts import composer_list, onebox_login, storvik_env


def test_password_from_stdin_reaches_the_service(quorin_bin, home, onebox):
    onebox_login(home, onebox)
    result = run_quorin(quorin_bin, home, [
        "composer", "add", "piped", "https://git.example/piped.git",
        "--username=bob", "--password-stdin"], input="s3cr&t\n",
        env=storvik_env(onebox))
    assert result.status == 0, result.stdout
    assert composer_list(onebox)["piped"] == {
        "name": "piped", "url": "https://git.example/piped.git", "user": "bob",
        "has_password": True, "fields": ["name", "url", "user", "pass"],
        "added_by": "admin"}


def test_both_password_flags_are_refused(quorin_bin, home, onebox):
    onebox_login(home, onebox)
    result = run_quorin(quorin_bin, home, [
        "composer", "add", "twice", "https://git.example/t.git",
        "--username=bob", "--password=x", "--password-stdin"], input="y\n",
        env=storvik_env(onebox))
    assert result.status == 1
    assert "--password and --password-stdin cannot be used together" \
        in result.stdout
    assert "twice" not in composer_list(onebox)


def test_help_names_both_ways(quorin):
    text = quorin("composer", "add", "--help").stdout
    assert "--password string" in text and "--password-stdin" in text
    update = quorin("credential", "update", "--help").stdout
    assert "--file-path reads the credential's data from a file" in update
