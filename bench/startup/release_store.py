#!/usr/bin/env python3
"""Serves a release index on 127.0.0.1 at an ephemeral port that holds no
newer version than the build's, so the release check before each command
finds nothing to announce. Writes the port to PORT_FILE once listening and
serves until killed.

Usage: release_store.py VERSION PORT_FILE
"""
import http.server
import json
import os
import sys

version, port_file = sys.argv[1], sys.argv[2]
index = json.dumps({version: {"release_date": 0, "changesets": []}}).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        found = self.path.endswith("/binaries/quorin/versions.json")
        body = index if found else b"not found\n"
        self.send_response(200 if found else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
