"""velmora-onebox's HTTP side under real sizes and hostile input: large and
oversized bodies with and without a content type, form keys nested 30,000
deep, forms of 100,000 fields, half-sent requests, and the Conduit codes a
client without a token gets."""

import base64
import hashlib
import json
import os
import socket
import urllib.parse

import pytest

from conftest import (CHILD_TIMEOUT_SECONDS, Onebox, conduit_call,
                      onebox_binary)

SMALL_LIMIT = 1 << 20  # the body limit of the onebox started with a setting


@pytest.fixture(scope="module")
def limited(tmp_path_factory):
    """A onebox with a 1 MiB body limit and a 2 s request bound."""
    root = tmp_path_factory.mktemp("limited")
    box = Onebox(onebox_binary(), root / "data", root / "run",
                 extra_args=["--max-body-bytes", str(SMALL_LIMIT),
                             "--request-seconds", "2"]).start()
    yield box
    assert box.stop() == 0, box.stderr()


def address(box):
    url = urllib.parse.urlsplit(box.conduit)
    assert url.hostname == "127.0.0.1"
    return url.hostname, url.port


def exchange(box, head, body=b"", read=True):
    """Sends raw bytes; returns (status, headers text, body) of the answer."""
    with socket.create_connection(address(box),
                                  timeout=CHILD_TIMEOUT_SECONDS) as sock:
        sock.sendall(head)
        try:
            if body:
                sock.sendall(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # answered before the body was read: the answer is there
        return read_answer(sock) if read else None


def read_answer(sock):
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
        head, sep, rest = data.partition(b"\r\n\r\n")
        if sep:
            length = [int(line.split(b":")[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:")]
            if length and len(rest) >= length[0]:
                break
    head, _, rest = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1]) if head else 0
    return status, head.decode(errors="replace"), rest


def post(box, method, body, content_type="application/x-www-form-urlencoded",
         query=""):
    headers = [f"POST /api/{method}{query} HTTP/1.1", "Host: 127.0.0.1",
               f"Content-Length: {len(body)}", "Connection: close"]
    if content_type:
        headers.append(f"Content-Type: {content_type}")
    return exchange(box, ("\r\n".join(headers) + "\r\n\r\n").encode(), body)


def form(fields):
    return urllib.parse.urlencode(fields).encode()


def envelope(answer):
    status, _, body = answer
    return status, json.loads(body)


# ------------------------------------------------------------- body limits

@pytest.mark.parametrize("content_type", [
    "application/x-www-form-urlencoded", None], ids=["form", "no-type"])
def test_a_large_upload_arrives_whole_and_comes_back(onebox, content_type):
    """6 MB of form (a 4.5 MB binary in base64), far above the 8 KB that the
    previous HTTP library allowed for a form."""
    content = os.urandom(4_500_000)
    body = form({"api.token": onebox.token, "name": "big.bin",
                 "data_base64": base64.b64encode(content).decode()})
    assert len(body) > 6_000_000
    status, answer = envelope(post(onebox, "file.upload", body, content_type))
    assert (status, answer["error_code"]) == (200, None), answer
    phid = answer["result"]
    downloaded = conduit_call(onebox.conduit, "file.download",
                              {"api.token": onebox.token, "phid": phid})
    assert base64.b64decode(downloaded["result"]) == content
    allocated = conduit_call(onebox.conduit, "file.allocate", {
        "api.token": onebox.token, "name": "big.bin",
        "contentLength": str(len(content)),
        "contentHash": hashlib.sha1(content).hexdigest()})
    assert allocated["result"]["filePHID"] == phid


def chunked(payload, size=65536):
    out = b""
    for start in range(0, len(payload), size):
        piece = payload[start:start + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"


@pytest.mark.parametrize("how", ["declared", "chunked", "declared-no-type"])
def test_a_body_over_the_limit_gets_a_conduit_error(limited, how):
    payload = b"api.token=x&data=" + b"A" * SMALL_LIMIT
    head = ["POST /api/file.upload HTTP/1.1", "Host: 127.0.0.1",
            "Connection: close"]
    if how != "declared-no-type":
        head.append("Content-Type: application/x-www-form-urlencoded")
    if how == "chunked":
        head.append("Transfer-Encoding: chunked")
        body = chunked(payload)
    else:
        head.append(f"Content-Length: {len(payload)}")
        body = payload
    status, answer = envelope(
        exchange(limited, ("\r\n".join(head) + "\r\n\r\n").encode(), body))
    assert status == 413
    assert answer["result"] is None
    assert answer["error_code"] == "ERR-CONDUIT-CORE"
    assert str(SMALL_LIMIT) in answer["error_info"]
    # The server goes on serving.
    assert conduit_call(limited.conduit, "user.whoami",
                        {"api.token": limited.token})["error_code"] is None


def test_a_body_of_exactly_the_limit_is_accepted(limited):
    filler = "x" * (SMALL_LIMIT - len(form({"api.token": limited.token,
                                              "pad": ""})))
    body = form({"api.token": limited.token, "pad": filler})
    assert len(body) == SMALL_LIMIT
    status, answer = envelope(post(limited, "user.whoami", body, None))
    assert (status, answer["error_code"]) == (200, None)


def test_the_default_limit_refuses_a_declared_256_mib_body_unread(onebox):
    """Answered from the headers alone: nothing of the body is sent."""
    head = ("POST /api/user.whoami HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Content-Length: {256 << 20}\r\nConnection: close\r\n\r\n")
    status, answer = envelope(exchange(onebox, head.encode()))
    assert status == 413
    assert str(64 << 20) in answer["error_info"]


def test_other_routes_get_a_plain_413(limited):
    head = ("POST /storvik/composer HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Content-Length: {SMALL_LIMIT + 1}\r\nConnection: close\r\n\r\n")
    status, _, body = exchange(limited, head.encode())
    assert status == 413
    assert b"exceeds the limit" in body


# ------------------------------------------------------------ hostile forms

def test_a_key_nested_30000_deep_is_answered_not_crashed_on(onebox):
    key = "a" + "[]" * 30000
    body = (urllib.parse.quote(key, safe="[]") + "=1").encode()
    assert len(body) > 60_000
    status, answer = envelope(post(onebox, "user.whoami", body))
    assert (status, answer["error_code"]) == (200, "ERR-INVALID-SESSION")

    authed = form({"api.token": onebox.token}) + b"&" + body
    status, answer = envelope(post(onebox, "user.whoami", authed))
    assert answer["error_code"] == "ERR-CONDUIT-CORE"
    assert "nests deeper" in answer["error_info"]

    deep_json = form({"params": '{"x":' + "[" * 30000 + "]" * 30000 + "}"})
    status, answer = envelope(post(onebox, "user.whoami", deep_json))
    assert answer["error_code"] == "ERR-CONDUIT-CORE"
    assert conduit_call(onebox.conduit, "user.whoami",
                        {"api.token": onebox.token})["error_code"] is None


def test_a_form_of_100000_fields_is_read_whole(onebox):
    """Distinct names and a long list: both were quadratic before. The
    time it takes is reported by bench/, not asserted here."""
    fields = [("api.token", onebox.token)]
    fields += [(f"field{i}", "v") for i in range(50_000)]
    fields += [("ids[]", str(10_000_000 + i)) for i in range(50_000)]
    body = form(fields)
    assert len(body) > 800_000
    status, answer = envelope(post(onebox, "differential.querydiffs", body))
    assert (status, answer["error_code"]) == (200, None), answer
    assert len(answer["result"]) == 0  # none of those diffs exists


# ---------------------------------------------------------- slow requests

def test_half_sent_requests_do_not_hold_up_valid_callers(onebox):
    idle = []
    try:
        for _ in range(64):
            sock = socket.create_connection(address(onebox),
                                            timeout=CHILD_TIMEOUT_SECONDS)
            sock.sendall(b"POST /api/user.whoami HTTP/1.1\r\nHost: 127.0.0.1"
                         b"\r\nContent-Length: 100\r\n\r\napi.tok")
            idle.append(sock)
        for _ in range(5):
            answer = conduit_call(onebox.conduit, "user.whoami",
                                  {"api.token": onebox.token})
            assert answer["error_code"] is None
    finally:
        for sock in idle:
            sock.close()


@pytest.mark.parametrize("trickle", [False, True], ids=["silent", "trickle"])
def test_a_request_that_does_not_arrive_in_time_is_dropped(limited, trickle):
    """Silent: the connection idles past the bound. Trickle: a byte every
    0.3 s keeps it busy, but the whole request takes longer than the
    bound. Either way the server closes the connection unanswered."""
    with socket.create_connection(address(limited),
                                  timeout=CHILD_TIMEOUT_SECONDS) as sock:
        sock.sendall(b"POST /api/user.whoami HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     b"Content-Length: 1000\r\n\r\na")
        closed = False
        for _ in range(200):
            if trickle:
                try:
                    sock.sendall(b"a")
                except (BrokenPipeError, ConnectionResetError):
                    closed = True
                    break
                sock.settimeout(0.3)
            try:
                data = sock.recv(4096)
            except socket.timeout:
                continue
            except ConnectionResetError:
                data = b""
            assert data == b"", data
            closed = True
            break
        assert closed


# ------------------------------------------------------------ auth codes

@pytest.mark.parametrize("fields, code", [
    ({}, "ERR-INVALID-SESSION"),
    ({"api.token": ""}, "ERR-INVALID-SESSION"),
    ({"params": json.dumps({"__conduit__": {}})}, "ERR-INVALID-SESSION"),
    ({"api.token": "api-" + "0" * 28}, "ERR-INVALID-AUTH"),
    ({"params": json.dumps({"__conduit__": {"token": "api-" + "1" * 28}})},
     "ERR-INVALID-AUTH"),
], ids=["none", "empty", "params-without-token", "unknown", "params-unknown"])
def test_missing_and_wrong_tokens_get_phabricators_codes(onebox, fields, code):
    answer = conduit_call(onebox.conduit, "differential.querydiffs", fields)
    assert answer["error_code"] == code
    assert answer["result"] is None


# ----------------------------------------------------------------- routing

@pytest.mark.parametrize("method, path, status", [
    ("GET", "/nowhere", 404),
    ("DELETE", "/api/user.whoami", 405),
    ("PUT", "/storvik/composer", 405),
    ("GET", "/storvik/composerx", 404),
    ("POST", "/api/", 404),
    ("POST", "/api/user.whoami/extra", 404),
    ("GET", "/binaries/quorin/../../etc/passwd", 404),
    ("HEAD", "/binaries/quorin/missing.json", 404),
    ("HEAD", "/storvik/composer", 401),
])
def test_routes_answer_by_method_and_path(onebox, method, path, status):
    head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n")
    got, _, body = exchange(onebox, head.encode())
    assert got == status, body
    if method == "HEAD":
        assert body == b""
