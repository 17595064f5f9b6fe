"""The login store as bare `quorin` reads it: the environment and team lines
of the pre-run, damaged stores, and the permissions of the file."""

import json
import stat

import pytest

from conftest import make_auth, store_path, write_store

HELP_START = "Velmora command line interface\n"


def store(context, *auths):
    return {"context": context, "auths": list(auths)}


# Store contents, then the lines the pre-run prints before the help.
LOGINS = [
    pytest.param(store("acme.velmora.example",
                       make_auth("prod", base_addr="velmora.example")),
                 "Logged into team: acme.velmora.example\n", id="prod"),
    pytest.param(store("acme.qa.example", make_auth("qa", base_addr="qa.example")),
                 "Using env: qa\nLogged into team: acme.qa.example\n", id="qa"),
    pytest.param(store("acme.dev.example",
                       make_auth("dev", base_addr="dev.example")),
                 "Using env: dev\nLogged into team: acme.dev.example\n",
                 id="dev"),
    pytest.param(store("box.example:8443",
                       make_auth("onebox", base_addr="box.example:8443")),
                 "Using env: onebox\nLogged into team: box.example:8443\n",
                 id="onebox-base-address-alone"),
    pytest.param(store("127.0.0.1:9000",
                       make_auth("boxdev", team_id="ignored",
                                 base_addr="127.0.0.1:9000")),
                 "Using env: boxdev\nLogged into team: 127.0.0.1:9000\n",
                 id="boxdev-ignores-team-id"),
    pytest.param(store("beta.qa.example",
                       make_auth("prod", team_id="alpha", base_addr="qa.example"),
                       make_auth("qa", team_id="beta", base_addr="qa.example"),
                       make_auth("dev", team_id="gamma", base_addr="qa.example")),
                 "Using env: qa\nLogged into team: beta.qa.example\n",
                 id="context-selects-among-logins"),
    pytest.param(store("acme.example.test", make_auth("staging")),
                 "Using env: dev\nLogged into team: acme.example.test\n",
                 id="unknown-env-reads-as-dev"),
    pytest.param(store("acme.box.example",
                       make_auth("Onebox", base_addr="box.example")),
                 "Using env: dev\nLogged into team: acme.box.example\n",
                 id="env-is-case-sensitive"),
]


@pytest.mark.parametrize("content, lines", LOGINS)
def test_current_login_lines(quorin, home, content, lines):
    write_store(home, content)
    result = quorin()
    assert result.status == 0
    assert result.stdout.startswith(lines + HELP_START)


def test_environment_variable_does_not_override_login(quorin, home):
    write_store(home, store("box.example", make_auth("onebox",
                                                     base_addr="box.example")))
    result = quorin(env={"VELMORA_ENV": "qa"})
    assert result.stdout.startswith(
        "Using env: onebox\nLogged into team: box.example\n" + HELP_START)


VALID = store("acme.example.test", make_auth("qa"))
QA_LINES = "Using env: qa\nLogged into team: acme.example.test\n"


def replace_first_auth(**fields):
    return store("acme.example.test", {**make_auth("qa"), **fields})


# Damaged or unusual stores: raw text or JSON value, then the expected lines.
DAMAGED = [
    pytest.param(None, "", id="missing"),
    pytest.param(json.dumps(VALID)[:-7], "", id="truncated-json"),
    pytest.param("", "", id="empty-file"),
    pytest.param("not json at all", "", id="not-json"),
    pytest.param([], "", id="top-level-list"),
    pytest.param(replace_first_auth(env=5), "", id="env-is-number"),
    pytest.param(replace_first_auth(env=None), "", id="env-is-null"),
    pytest.param(replace_first_auth(env={"name": "qa"}), "", id="env-is-object"),
    pytest.param({"context": "acme.example.test", "auths": make_auth("qa")},
                 "", id="auths-not-a-list"),
    pytest.param(store("other.example.test", make_auth("qa")), "",
                 id="context-names-no-login"),
    pytest.param(store("", make_auth("qa")), "", id="empty-context"),
    pytest.param({"auths": [make_auth("qa")]}, "", id="no-context"),
    pytest.param({"context": "acme.example.test"}, "", id="no-auths"),
    pytest.param({**VALID, "extra": [1, 2]}, QA_LINES, id="unknown-key-ignored"),
    pytest.param(replace_first_auth(env="staging"),
                 "Using env: dev\nLogged into team: acme.example.test\n",
                 id="env-staging-reads-as-dev"),
]


@pytest.mark.parametrize("content, lines", DAMAGED)
def test_damaged_store_never_breaks_the_command(quorin, home, content, lines):
    if content is not None:
        write_store(home, content)
    before = store_path(home).read_bytes() if content is not None else None
    result = quorin()
    assert result.status == 0, result.stdout
    assert result.stdout.startswith(lines + HELP_START)
    assert "Error" not in result.stdout
    # Reading the store never rewrites or creates it.
    if content is None:
        assert not store_path(home).parent.exists()
    else:
        assert store_path(home).read_bytes() == before


def test_store_path_that_is_a_directory(quorin, home):
    store_path(home).mkdir(parents=True)
    result = quorin()
    assert result.status == 0
    assert result.stdout.startswith(HELP_START)


@pytest.mark.parametrize("mode", [0o644, 0o666, 0o604, 0o400])
@pytest.mark.parametrize("content", [VALID, "{broken"], ids=["valid", "broken"])
def test_loading_narrows_permissions_to_owner_only(quorin, home, mode, content):
    path = write_store(home, content, mode)
    before = path.read_bytes()
    assert quorin().status == 0
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert path.read_bytes() == before
