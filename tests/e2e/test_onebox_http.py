"""velmora-onebox's HTTP side under real sizes and hostile input: large and
oversized bodies with and without a content type, form keys nested 30,000
deep, forms of 100,000 fields, half-sent requests, and the Conduit codes a
client without a token gets."""

import base64
import hashlib
import json
import os
import resource
import select
import socket
import ssl
import time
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


@pytest.fixture(scope="module")
def patient(tmp_path_factory):
    """A onebox that lets a connection idle for an hour: only the connection
    limits can make room."""
    root = tmp_path_factory.mktemp("patient")
    box = Onebox(onebox_binary(), root / "data", root / "run",
                 extra_args=["--request-seconds", "3600"]).start()
    yield box
    assert box.stop() == 0, box.stderr()


@pytest.fixture(scope="module")
def crowded(tmp_path_factory):
    """A onebox that keeps 64 connections, 32 from one address."""
    root = tmp_path_factory.mktemp("crowded")
    box = Onebox(onebox_binary(), root / "data", root / "run",
                 extra_args=["--request-seconds", "3600",
                             "--max-connections", "64",
                             "--max-connections-per-address", "32"]).start()
    yield box
    assert box.stop() == 0, box.stderr()


def address(box, listener="conduit"):
    url = urllib.parse.urlsplit(box.info[listener])
    assert url.hostname == "127.0.0.1"
    return url.hostname, url.port


def connect(box, listener="conduit", source="127.0.0.1"):
    """A connection to one of the onebox's HTTP listeners (the Kubernetes
    API one over TLS), from a loopback `source` address."""
    sock = socket.create_connection(address(box, listener),
                                    timeout=CHILD_TIMEOUT_SECONDS,
                                    source_address=(source, 0))
    if listener != "kube":
        return sock
    context = ssl.create_default_context(cafile=box.info["ca"])
    context.check_hostname = False
    return context.wrap_socket(sock)


def shut_by_server(sock):
    """Whether the server has closed `sock` (without waiting)."""
    sock.setblocking(False)  # with a timeout, recv would wait for it
    try:
        return sock.recv(1, socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True


def room_for(count):
    """Raises this process's descriptor limit so it can hold `count`
    connections, as far as the hard limit allows."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = count + 256
    if soft < wanted:
        if hard != resource.RLIM_INFINITY and hard < wanted:
            pytest.skip(f"needs {wanted} descriptors; the hard limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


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


@pytest.mark.parametrize("listener", ["conduit", "kube"])
def test_headers_that_trickle_past_the_request_time_are_cut(limited, listener):
    """A header byte every 0.3 s keeps the connection busy, but its head never
    ends: the server closes it once the request time (2 s) since the accept
    has passed, without waiting for the head."""
    with connect(limited, listener) as sock:
        sock.sendall(b"GET /api/user.whoami HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     b"X-Slow: ")
        closed = False
        for _ in range(200):  # a minute at most; the server cuts after 2 s
            try:
                sock.sendall(b"a")
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                closed = True
                break
            readable, _, _ = select.select([sock], [], [], 0.3)
            if readable:
                try:
                    data = sock.recv(4096)
                except (ConnectionResetError, ssl.SSLError):
                    data = b""
                assert data == b"", data
                closed = True
                break
        assert closed


@pytest.mark.parametrize("listener", ["conduit", "kube"])
def test_1100_silent_connections_leave_room_for_a_caller(patient, listener):
    """More silent connections than libmicrohttpd keeps by default, none of
    which times out: the caller still gets its answer."""
    room_for(1200)
    idle = []
    try:
        for _ in range(1100):
            idle.append(socket.create_connection(
                address(patient, listener), timeout=CHILD_TIMEOUT_SECONDS))
        if listener == "conduit":
            answer = conduit_call(patient.conduit, "user.whoami",
                                  {"api.token": patient.token})
            assert answer["error_code"] is None, answer
        else:
            with connect(patient, "kube") as sock:
                sock.sendall(b"GET /k8s/onebox/none/version HTTP/1.1\r\n"
                             b"Host: 127.0.0.1\r\n"
                             b"Connection: close\r\n\r\n")
                status, _, _ = read_answer(sock)
                assert status == 401  # no such cluster, but answered
    finally:
        for sock in idle:
            sock.close()


def test_connections_past_the_limits_close_the_oldest_waiters(crowded):
    """100 silent connections from one address keep their 32 youngest; 20
    from another stay; a caller from a third gets in; none of them idles
    out (the request time is an hour)."""
    flood, others = [], []
    try:
        for _ in range(100):
            flood.append(connect(crowded, source="127.0.0.2"))
        for _ in range(20):
            others.append(connect(crowded, source="127.0.0.3"))
        answer = conduit_call(crowded.conduit, "user.whoami",
                              {"api.token": crowded.token})
        assert answer["error_code"] is None, answer
        deadline = time.monotonic() + CHILD_TIMEOUT_SECONDS
        while time.monotonic() < deadline:
            shut = [shut_by_server(sock) for sock in flood]
            if shut.count(False) <= 32:
                break
            time.sleep(0.1)
        assert shut.count(False) == 32
        # The oldest went: the youngest (give or take the order in which the
        # server's threads took them) stayed.
        assert shut[-16:] == [False] * 16
        assert not any(shut_by_server(sock) for sock in others)
    finally:
        for sock in flood + others:
            sock.close()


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
