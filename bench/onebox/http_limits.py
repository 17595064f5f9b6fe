#!/usr/bin/env python3
"""How velmora-onebox's HTTP side copes with size: the time a Conduit form
of N fields takes (25,000 to 200,000: the growth shows whether parsing stays
linear), a form key nested 30,000 deep, and the largest body accepted.

Usage: bench/onebox/http_limits.py [path/to/velmora-onebox]
"""

import http.client
import json
import subprocess
import sys
import tempfile
import time
import urllib.parse

binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/onebox/velmora-onebox"


def start(data_dir):
    proc = subprocess.Popen([binary, "--data-dir", data_dir],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    info = {}
    for line in proc.stdout:
        key, _, value = line.decode().strip().partition(": ")
        if key == "ready":
            break
        info[key] = value
    return proc, int(info["conduit"].rsplit(":", 1)[1]), info["token"]


def post(port, method, body, content_type="application/x-www-form-urlencoded"):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    headers = {"Content-Type": content_type} if content_type else {}
    began = time.monotonic()
    connection.request("POST", f"/api/{method}", body=body, headers=headers)
    reply = connection.getresponse()
    data = reply.read()
    return reply.status, json.loads(data)["error_code"], time.monotonic() - began


with tempfile.TemporaryDirectory() as data_dir:
    proc, port, token = start(data_dir)
    try:
        for n in (25_000, 50_000, 100_000, 200_000):
            fields = [("api.token", token)] + [(f"f{i}", "v") for i in range(n)]
            body = urllib.parse.urlencode(fields).encode()
            status, code, seconds = post(port, "user.whoami", body)
            print(f"form of {n:>7} fields ({len(body):>9} bytes): "
                  f"HTTP {status} {code}, {seconds:.2f} s")
        key = "a" + "[]" * 30_000
        body = (urllib.parse.quote(key, safe="[]") + "=1").encode()
        status, code, seconds = post(port, "user.whoami", body)
        print(f"key nested 30,000 deep, no token: HTTP {status} {code}, "
              f"{seconds:.2f} s")
        limit = 64 << 20
        prefix = f"api.token={token}&pad=".encode()
        body = prefix + b"x" * (limit - len(prefix))
        status, code, seconds = post(port, "user.whoami", body, None)
        print(f"body of {len(body)} bytes (the default limit), no content "
              f"type: HTTP {status} {code}, {seconds:.2f} s")
    finally:
        proc.terminate()
        proc.wait()
