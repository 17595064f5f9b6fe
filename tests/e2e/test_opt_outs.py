"""The environment's opt-outs: NO_COLOR turns colour off even on a terminal;
DO_NOT_TRACK sends no usage event whatever the login agreed to. Both are
named in `quorin --help`."""

import http.server
import threading
import urllib.parse

import pytest

from conftest import make_auth, run_in_terminal, write_store

ONEBOX_LINES = "Using env: onebox\nLogged into team: 127.0.0.1:8443\n"


@pytest.fixture
def consenting_login(home):
    auth = make_auth("onebox", team_id="box", base_addr="127.0.0.1:8443")
    auth["settings"]["collect_analytics"] = True
    write_store(home, {"context": "127.0.0.1:8443", "auths": [auth]})


@pytest.fixture
def collector():
    """An analytics collection endpoint on loopback that keeps every event."""
    events = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):  # noqa: N802 (the library's name)
            length = int(self.headers.get("Content-Length", "0"))
            events.append(urllib.parse.parse_qs(self.rfile.read(length).decode()))
            self.send_response(200)
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    url = f"http://127.0.0.1:{server.server_address[1]}/collect"
    yield url, events
    server.shutdown()
    server.server_close()
    thread.join()


@pytest.mark.parametrize("value, sent", [
    (None, 1), ("0", 1), ("1", 0), ("true", 0)])
def test_do_not_track_sends_no_event(quorin, consenting_login, collector,
                                     value, sent):
    url, events = collector
    env = {"VELMORA_GA_KEY": "UA-1-1", "VELMORA_GA_ENDPOINT": url}
    if value is not None:
        env["DO_NOT_TRACK"] = value
    # `quorin ci` prints the group's help: a command that completes, so the
    # post-run runs and a consenting login would send its event.
    result = quorin("ci", env=env)
    assert result.status == 0, result.stdout
    assert len(events) == sent, events
    if sent:
        assert events[0]["ea"] == ["quorin ci"] and events[0]["ec"] == ["box"]


@pytest.mark.parametrize("value, term, coloured", [
    (None, "xterm", True), ("", "xterm", True), ("1", "xterm", False),
    ("yes please", "xterm", False),
    # A dumb terminal shows escape sequences as they are.
    (None, "dumb", False), ("", "dumb", False)])
def test_no_color_on_a_terminal(quorin_bin, home, consenting_login, value,
                                term, coloured):
    env = {"TERM": term}
    if value is not None:
        env["NO_COLOR"] = value
    status, output = run_in_terminal(quorin_bin, home, env=env)
    assert status == 0
    assert ("\x1b[" in output) == coloured
    lines = output.replace("\r\n", "\n")
    if not coloured:
        assert lines.startswith(ONEBOX_LINES)


def test_help_names_the_variables(quorin):
    text = quorin("--help").stdout
    section = text[text.index("\nEnvironment:\n"):]
    for name in ("NO_COLOR", "DO_NOT_TRACK"):
        assert f"\n  {name} " in section
    # Only the root's help carries the section, after the usage.
    assert "Environment:" not in quorin("cluster", "--help").stdout
    assert text.index("Available Commands:") < text.index("Environment:")
