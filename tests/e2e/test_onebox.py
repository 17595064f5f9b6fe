"""velmora-onebox as the end-to-end tests use it: its announcement, its TLS
certificate, the Conduit user.whoami token check and a restart."""

import socket
import ssl
import urllib.parse

import pytest

from conftest import CHILD_TIMEOUT_SECONDS, conduit_call


def test_announcement_names_loopback_listeners(onebox):
    ports = set()
    for key, scheme in (("grpc", "http"), ("grpcs", "https"),
                        ("conduit", "http"), ("kube", "https")):
        url = urllib.parse.urlsplit(onebox.info[key])
        assert (url.scheme, url.hostname) == (scheme, "127.0.0.1")
        assert 0 < url.port < 65536
        ports.add(url.port)
    assert len(ports) == 4
    assert onebox.token.startswith("api-")
    with open(onebox.info["ca"]) as ca:
        assert ca.read().startswith("-----BEGIN CERTIFICATE-----")


def test_tls_listener_is_trusted_through_the_printed_ca(onebox):
    context = ssl.create_default_context(cafile=onebox.info["ca"])
    context.set_alpn_protocols(["h2"])
    port = urllib.parse.urlsplit(onebox.info["grpcs"]).port
    with socket.create_connection(("127.0.0.1", port),
                                  timeout=CHILD_TIMEOUT_SECONDS) as raw:
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
            assert tls.selected_alpn_protocol() == "h2"


@pytest.mark.parametrize("params, accepted", [
    (lambda token: {"api.token": token}, True),
    (lambda token: {"api.token": token + "x"}, False),
    (lambda token: {"api.token": "api-" + "0" * 28}, False),
    (lambda token: {"api.token": ""}, False),
    (lambda token: {}, False),
], ids=["good-token", "altered-token", "unknown-token", "empty-token",
        "no-token"])
def test_whoami_checks_the_token(onebox, params, accepted):
    answer = conduit_call(onebox.conduit, "user.whoami", params(onebox.token))
    if accepted:
        assert answer["error_code"] is None
        user = answer["result"]
        assert user["userName"]
        assert user["phid"].startswith("PHID-USER-")
        assert isinstance(user["roles"], list)
    else:
        assert answer["error_code"] is not None
        assert answer.get("result") is None


def test_restart_keeps_the_token(start_onebox, tmp_path):
    data_dir = tmp_path / "data"
    first = start_onebox(data_dir)
    token = first.token
    user = conduit_call(first.conduit, "user.whoami",
                        {"api.token": token})["result"]
    assert first.stop() == 0, first.stderr()

    second = start_onebox(data_dir)
    assert second.token == token
    assert second.info["ca"] == first.info["ca"]
    again = conduit_call(second.conduit, "user.whoami", {"api.token": token})
    assert again["error_code"] is None
    assert (again["result"]["userName"], again["result"]["phid"]) == (
        user["userName"], user["phid"])
    assert second.stop() == 0, second.stderr()
