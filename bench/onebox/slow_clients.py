#!/usr/bin/env python3
"""How velmora-onebox's HTTP listeners (Conduit, and the clusters'
Kubernetes API over TLS) answer a valid caller while 2,000 other connections
are held open: silent ones (connected, nothing sent) or trickling ones (one
byte of a request head, or of a TLS ClientHello, each second). The 2,000
come either from four other loopback addresses or from the caller's own
address. For each case it prints how long five valid calls took (the goal:
each under 1 s) and how many of the 2,000 the server still held at the end.
Loopback only; about half a minute in all.

Usage: bench/onebox/slow_clients.py [path/to/velmora-onebox]
"""

import http.client
import resource
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/onebox/velmora-onebox"
CONNECTIONS = 2000
CALLS = 5
CALL_TIMEOUT = 10.0


def start(data_dir):
    proc = subprocess.Popen([binary, "--data-dir", data_dir],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    info = {}
    for line in proc.stdout:
        key, _, value = line.decode().strip().partition(": ")
        if key == "ready":
            break
        info[key] = value
    return proc, info


def port_of(url):
    parsed = urllib.parse.urlsplit(url)
    assert parsed.hostname == "127.0.0.1", url
    return parsed.port


def client_hello():
    """The first bytes a TLS client sends, to trickle at a TLS listener."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def valid_call(info, listener):
    """Seconds until a valid call is answered; None when it is not in time."""
    began = time.monotonic()
    try:
        if listener == "conduit":
            connection = http.client.HTTPConnection(
                "127.0.0.1", port_of(info["conduit"]), timeout=CALL_TIMEOUT)
            connection.request(
                "POST", "/api/user.whoami",
                body=urllib.parse.urlencode({"api.token": info["token"]}),
                headers={"Content-Type": "application/x-www-form-urlencoded"})
            ok = connection.getresponse().status == 200
        else:
            context = ssl.create_default_context(cafile=info["ca"])
            context.check_hostname = False
            connection = http.client.HTTPSConnection(
                "127.0.0.1", port_of(info["kube"]), timeout=CALL_TIMEOUT,
                context=context)
            # No such cluster: answered 401 without a token.
            connection.request("GET", "/k8s/onebox/none/version")
            ok = connection.getresponse().status == 401
        connection.close()
    except (OSError, http.client.HTTPException):
        return None
    return time.monotonic() - began if ok else None


def still_open(sock):
    sock.setblocking(False)  # a socket with a timeout would wait instead
    try:
        return sock.recv(1, socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def run_case(info, listener, kind, spread):
    port = port_of(info[listener])
    sources = ([f"127.0.0.{i}" for i in range(2, 6)] if spread
               else ["127.0.0.1"])
    head = (client_hello() if listener == "kube" else
            b"GET /api/user.whoami HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "
            + b"a" * 4096)
    socks = []
    for i in range(CONNECTIONS):
        sock = socket.socket()
        sock.bind((sources[i % len(sources)], 0))
        sock.settimeout(CALL_TIMEOUT)
        try:
            sock.connect(("127.0.0.1", port))
        except OSError:
            sock.close()
            continue
        socks.append(sock)
    stop = threading.Event()

    def trickle():
        sent = 0
        while not stop.wait(1.0):
            for sock in socks:
                try:
                    sock.send(head[sent:sent + 1], socket.MSG_DONTWAIT)
                except OSError:
                    pass
            sent = min(sent + 1, len(head) - 1)

    trickler = threading.Thread(target=trickle)
    if kind == "trickle":
        trickler.start()
    time.sleep(1.5)  # the server has taken them all, tricklers have sent
    times = []
    for _ in range(CALLS):
        times.append(valid_call(info, listener))
        time.sleep(0.5)
    stop.set()
    if kind == "trickle":
        trickler.join()
    held = sum(1 for sock in socks if still_open(sock))
    for sock in socks:
        sock.close()
    answered = [t for t in times if t is not None]
    where = "4 other addresses" if spread else "the caller's address"
    figures = (f"median {statistics.median(answered):.3f} s, "
               f"max {max(answered):.3f} s" if answered else "")
    missed = CALLS - len(answered)
    print(f"{listener:>7}, {len(socks)} {kind:>7} connections from {where}: "
          f"{len(answered)}/{CALLS} calls answered{', ' if figures else ''}"
          f"{figures}{f'; {missed} not within {CALL_TIMEOUT:.0f} s' if missed else ''}"
          f"; {held} of the {len(socks)} still held", flush=True)
    time.sleep(0.5)  # the server cleans up before the next case


soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
with tempfile.TemporaryDirectory() as data_dir:
    proc, info = start(data_dir)
    try:
        for listener in ("conduit", "kube"):
            if listener not in info:
                print(f"{listener}: not announced by this onebox", flush=True)
                continue
            for kind in ("silent", "trickle"):
                for spread in (True, False):
                    run_case(info, listener, kind, spread)
    finally:
        proc.terminate()
        proc.wait()
