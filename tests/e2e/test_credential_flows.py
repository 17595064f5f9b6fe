"""`credential create -p gce|azure` at a terminal, against stand-ins of
Google's and Microsoft's APIs written here (127.0.0.1, ephemeral ports, every
request recorded) and velmora-onebox as the platform."""

import base64
import hashlib
import io
import json
import os
import sqlite3
import stat
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import CHILD_TIMEOUT_SECONDS, assert_no_sanitizer_report, \
    child_env, unique

# ------------------------------------------------------------ stand-in server


class Recorded:
    def __init__(self, method, path, query, headers, body):
        self.method = method
        self.path = path
        self.query = query
        self.headers = headers
        self.body = body

    def form(self):
        return dict(urllib.parse.parse_qsl(self.body.decode()))

    def json(self):
        return json.loads(self.body.decode())

    def __repr__(self):
        return f"{self.method} {self.path}"


class StandIn:
    """An HTTP server on 127.0.0.1 that answers from `route(request)` and
    records every request in arrival order. `route` returns (status, body);
    a dict body is sent as JSON."""

    def __init__(self, route):
        self.route = route
        self.requests = []
        self.lock = threading.Lock()
        stand_in = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def handle_one(self):
                split = urllib.parse.urlsplit(self.path)
                length = int(self.headers.get("Content-Length") or 0)
                request = Recorded(
                    self.command, split.path,
                    dict(urllib.parse.parse_qsl(split.query)),
                    {k.lower(): v for k, v in self.headers.items()},
                    self.rfile.read(length))
                with stand_in.lock:
                    stand_in.requests.append(request)
                status, body, *extra = stand_in.route(request)
                headers = extra[0] if extra else {}
                data = json.dumps(body).encode() if isinstance(body, (dict, list)) \
                    else (body or "").encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                for key, value in headers.items():
                    self.send_header(key, value)
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = handle_one

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()

    def seen(self, method=None, prefix=""):
        return [r for r in self.requests
                if (method is None or r.method == method)
                and r.path.startswith(prefix)]


def bearer(request):
    return request.headers.get("authorization", "")


# -------------------------------------------------------------- terminal run

def spawn(quorin_bin, home, args, env):
    import pexpect
    child = pexpect.spawn(str(quorin_bin), list(args), env=child_env(home, env),
                          timeout=CHILD_TIMEOUT_SECONDS, encoding="utf-8")
    child.logfile_read = io.StringIO()  # everything it printed, in order
    return child


def finish(child):
    import pexpect
    child.expect(pexpect.EOF)
    child.close()
    output = child.logfile_read.getvalue()
    assert_no_sanitizer_report(output)
    return child.exitstatus, output


def stored_credential(box, name):
    """The data map the platform stored for `name` (None when absent)."""
    path = box.data_dir / "onebox.db"
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        row = db.execute("SELECT provider, data FROM cloud_credentials "
                         "WHERE name = ?", (name,)).fetchone()
    return None if row is None else (row[0], json.loads(row[1]))


def write_browser(tmp_path, body):
    """An executable BROWSER script; it gets the URL as its argument and
    writes what it did to the file named by BROWSER_LOG."""
    path = tmp_path / "browser.py"
    path.write_text("#!/usr/bin/python3\n" + body)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


# A browser that follows the authorization URL to the stand-in, tries the
# callback with a wrong state and an icon request first, then delivers the
# real redirect. Every step and answer goes to BROWSER_LOG as JSON lines.
FOLLOWING_BROWSER = r'''
import json, os, sys, urllib.error, urllib.parse, urllib.request

log = open(os.environ["BROWSER_LOG"], "a")
def note(**entry):
    log.write(json.dumps(entry) + "\n"); log.flush()

class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None

opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                     NoRedirect())
def get(url):
    try:
        with opener.open(url, timeout=30) as reply:
            return reply.status, reply.headers, reply.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read().decode()

note(argv=sys.argv[1:])
status, headers, _ = get(sys.argv[1])
location = headers["Location"]
note(step="authorize", status=status)
split = urllib.parse.urlsplit(location)
query = dict(urllib.parse.parse_qsl(split.query))
wrong = dict(query, state="not-" + query["state"])
base = f"{split.scheme}://{split.netloc}{split.path}"
for step, url in [("wrong-state", base + "?" + urllib.parse.urlencode(wrong)),
                  ("icon", f"{split.scheme}://{split.netloc}/favicon.ico"),
                  ("callback", location)]:
    status, _, body = get(url)
    note(step=step, status=status, body=body)
'''


def browser_log(path):
    return [json.loads(line) for line in open(path)]


# ------------------------------------------------------------------------ GCE

GCE_CLIENT_ID = "1234-desktop.apps.googleusercontent.test"
GCE_CLIENT_SECRET = "gce-client-secret-value"
GCE_ACCESS_TOKEN = "ya29.stand-in-access-token"
GCE_CODE = "4/stand-in-authorization-code"


def key_file(project_id):
    # A key file of realistic size: a 2048-bit key's PEM is ~1.7 kB.
    pem_body = base64.encodebytes(os.urandom(1218)).decode()
    return {
        "type": "service_account",
        "project_id": project_id,
        "private_key_id": "0f" * 20,
        "private_key": "-----BEGIN PRIVATE KEY-----\n" + pem_body +
                       "-----END PRIVATE KEY-----\n",
        "client_email": f"quorin@{project_id}.iam.gserviceaccount.com",
        "client_id": "109876543210987654321",
        "auth_uri": "https://accounts.google.com/o/oauth2/auth",
        "token_uri": "https://oauth2.googleapis.com/token",
        "auth_provider_x509_cert_url":
            "https://www.googleapis.com/oauth2/v1/certs",
        "client_x509_cert_url":
            "https://www.googleapis.com/robot/v1/metadata/x509/quorin",
        "universe_domain": "googleapis.com",
    }


class Google:
    """Google OAuth, Resource Manager and IAM as the flow uses them."""

    def __init__(self, projects, page_size=500, account_exists=False,
                 lookup_status=None, key_refusal=None):
        self.projects = projects
        self.page_size = page_size
        self.accounts = set()
        self.account_exists = account_exists
        self.lookup_status = lookup_status
        self.key_refusal = key_refusal
        self.challenge = None
        self.keys = []

    def route(self, r):
        if r.path == "/o/oauth2/auth":
            self.challenge = r.query.get("code_challenge")
            target = r.query["redirect_uri"] + "?" + urllib.parse.urlencode(
                {"state": r.query["state"], "code": GCE_CODE,
                 "scope": r.query["scope"]})
            return 302, "", {"Location": target}
        if r.path == "/token":
            form = r.form()
            verifier = form.get("code_verifier", "")
            digest = hashlib.sha256(verifier.encode()).digest()
            if (form.get("code") != GCE_CODE
                    or base64.urlsafe_b64encode(digest).rstrip(b"=").decode()
                    != self.challenge):
                return 400, {"error": "invalid_grant"}
            return 200, {"access_token": GCE_ACCESS_TOKEN, "expires_in": 3599,
                         "token_type": "Bearer"}
        if bearer(r) != "Bearer " + GCE_ACCESS_TOKEN:
            return 401, {"error": {"code": 401, "status": "UNAUTHENTICATED",
                                   "message": "no token"}}
        if r.path == "/v1/projects":
            start = int(r.query.get("pageToken", "0"))
            page = self.projects[start:start + self.page_size]
            body = {"projects": [{"projectId": p, "name": n,
                                  "lifecycleState": "ACTIVE"}
                                 for p, n in page]}
            if start + self.page_size < len(self.projects):
                body["nextPageToken"] = str(start + self.page_size)
            return 200, body
        parts = r.path.split("/")
        # /v1/projects/<p>/serviceAccounts[/<email>[/keys]]
        project = parts[3]
        if r.method == "GET" and len(parts) == 6:
            if self.lookup_status:
                return self.lookup_status, {"error": {
                    "code": self.lookup_status, "status": "PERMISSION_DENIED",
                    "message": "Permission iam.serviceAccounts.get denied"}}
            if self.account_exists or project in self.accounts:
                return 200, {"name": r.path[4:], "email": parts[5]}
            return 404, {"error": {"code": 404, "status": "NOT_FOUND",
                                   "message": "Unknown service account"}}
        if r.method == "POST" and len(parts) == 5:
            self.accounts.add(project)
            return 200, {"name": f"projects/{project}/serviceAccounts/"
                                 f"quorin@{project}.iam.gserviceaccount.com"}
        if r.method == "POST" and len(parts) == 7 and parts[6] == "keys":
            if self.key_refusal:
                return 400, self.key_refusal
            key = key_file(project)
            self.keys.append(key)
            data = base64.b64encode(json.dumps(key).encode()).decode()
            return 200, {"name": r.path[4:] + "/abc", "privateKeyData": data,
                         "privateKeyType": "TYPE_GOOGLE_CREDENTIALS_FILE"}
        return 404, {"error": {"code": 404, "message": "no route " + r.path}}


def gce_env(server, tmp_path, browser_body=FOLLOWING_BROWSER, **extra):
    env = {
        "VELMORA_GCE_OAUTH_CLIENT_ID": GCE_CLIENT_ID,
        "VELMORA_GCE_OAUTH_CLIENT_SECRET": GCE_CLIENT_SECRET,
        "VELMORA_GOOGLE_AUTH_URL": server.url + "/o/oauth2/auth",
        "VELMORA_GOOGLE_TOKEN_URL": server.url + "/token",
        "VELMORA_GOOGLE_RESOURCE_MANAGER_URL": server.url,
        "VELMORA_GOOGLE_IAM_URL": server.url,
        "VELMORA_GOOGLE_CONSOLE_URL": "https://console.example.test",
        "BROWSER": write_browser(tmp_path, browser_body),
        "BROWSER_LOG": str(tmp_path / "browser.log"),
    }
    env.update(extra)
    return env


def gce_run(quorin_bin, home, env, name, choice=None, verbose=False):
    args = ["credential", "create", "-p", "gce", name]
    if verbose:
        args += ["-v", "3"]
    child = spawn(quorin_bin, home, args, env)
    if choice is not None:
        child.expect_exact("Select option: ")
        child.sendline(str(choice))
    return finish(child)


def test_gce_flow_creates_key_in_chosen_project(quorin_bin, home, logged_in,
                                                tmp_path):
    # 1,200 projects over three pages; the choice is on the last page.
    projects = [(f"proj-{i:04d}", f"Project {i}") for i in range(1200)]
    google = Google(projects)
    name = unique("gce")
    with StandIn(google.route) as server:
        env = gce_env(server, tmp_path)
        status, output = gce_run(quorin_bin, home, env, name, choice=1150,
                                 verbose=True)
        requests = list(server.requests)
    assert status == 0, output
    assert "Oauth2 callback receiver listening on 127.0.0.1:" in output
    assert "Auhtorization code URL: " + server.url + "/o/oauth2/auth?" in output
    assert "[1150] Project 1149\r\n" in output and "[1200] Project 1199" in output
    assert f"Credential {name} created." in output

    chosen = "proj-1149"
    email = f"quorin@{chosen}.iam.gserviceaccount.com"
    assert [(r.method, r.path) for r in requests] == [
        ("GET", "/o/oauth2/auth"),
        ("POST", "/token"),
        ("GET", "/v1/projects"), ("GET", "/v1/projects"),
        ("GET", "/v1/projects"),
        ("GET", f"/v1/projects/{chosen}/serviceAccounts/{email}"),
        ("POST", f"/v1/projects/{chosen}/serviceAccounts"),
        ("POST", f"/v1/projects/{chosen}/serviceAccounts/{email}/keys"),
    ]
    auth = requests[0].query
    assert auth["client_id"] == GCE_CLIENT_ID
    assert auth["response_type"] == "code"
    assert auth["prompt"] == "select_account"
    assert auth["code_challenge_method"] == "S256"
    assert auth["scope"].split() == [
        "https://www.googleapis.com/auth/cloudplatformprojects.readonly",
        "https://www.googleapis.com/auth/iam"]
    assert auth["redirect_uri"].startswith("http://127.0.0.1:")
    token = requests[1].form()
    assert token["grant_type"] == "authorization_code"
    assert token["redirect_uri"] == auth["redirect_uri"]
    assert token["client_secret"] == GCE_CLIENT_SECRET
    assert [r.query.get("pageToken") for r in requests[2:5]] == \
        [None, "500", "1000"]
    assert requests[6].json() == {"accountId": "quorin",
                                  "serviceAccount": {"displayName": "quorin"}}

    steps = {e["step"]: e for e in browser_log(tmp_path / "browser.log")
             if "step" in e}
    assert steps["authorize"]["status"] == 302
    assert steps["wrong-state"]["status"] == 400
    assert steps["icon"] == {"step": "icon", "status": 200, "body": ""}
    assert steps["callback"]["status"] == 200
    assert "Signed in" in steps["callback"]["body"]

    assert stored_credential(logged_in, name) == ("gce", google.keys[0])
    listed = run_list(quorin_bin, home)
    row = next(line for line in listed.splitlines() if name in line)
    assert "gce" in row and "Keys: auth_provider_x509_cert_url," in row

    # No secret in the browser's argv or anything quorin printed or logged.
    argv = browser_log(tmp_path / "browser.log")[0]["argv"]
    for secret in (GCE_CLIENT_SECRET, GCE_ACCESS_TOKEN, GCE_CODE,
                   token["code_verifier"], google.keys[0]["private_key"][40:80],
                   google.keys[0]["private_key_id"]):
        assert secret not in output
        assert secret not in json.dumps(argv)


def run_list(quorin_bin, home):
    import subprocess
    proc = subprocess.run([str(quorin_bin), "credential", "list"],
                          stdin=subprocess.DEVNULL, capture_output=True,
                          env=child_env(home), timeout=CHILD_TIMEOUT_SECONDS)
    assert proc.returncode == 0, proc.stdout
    return proc.stdout.decode()


def test_gce_second_run_reuses_the_service_account(quorin_bin, home,
                                                   logged_in, tmp_path):
    google = Google([("only-project", "Only")], account_exists=True)
    name = unique("gce")
    with StandIn(google.route) as server:
        status, output = gce_run(quorin_bin, home, gce_env(server, tmp_path),
                                 name, choice=1)
        posts = [r.path for r in server.seen("POST", "/v1/")]
    assert status == 0, output
    assert posts == ["/v1/projects/only-project/serviceAccounts/"
                     "quorin@only-project.iam.gserviceaccount.com/keys"]
    assert stored_credential(logged_in, name) == ("gce", google.keys[0])


KEY_POLICY_REFUSAL = {"error": {
    "code": 400, "status": "FAILED_PRECONDITION",
    "message": "Key creation is not allowed on this service account.",
    "details": [{
        "@type": "type.googleapis.com/google.rpc.PreconditionFailure",
        "violations": [{
            "type": "constraints/iam.disableServiceAccountKeyCreation",
            "subject": "projects/p1?configvalue=quorin%40p1.iam.gserviceaccount.com",
            "description": "Key creation is not allowed on this service "
                           "account."}]}]}}


@pytest.mark.parametrize("google_args, choice, message", [
    (dict(projects=[]), None,
     "No Google cloud project exists. Please create new Google Cloud project "
     "from web console: https://console.example.test"),
    (dict(projects=[("p1", "P1")], key_refusal=KEY_POLICY_REFUSAL), 1,
     "the organization policy iam.disableServiceAccountKeyCreation forbids "
     "service account keys in project p1"),
    (dict(projects=[("p1", "P1")], lookup_status=403), 1,
     "Google IAM refused the lookup of service account "
     "quorin@p1.iam.gserviceaccount.com (HTTP 403): PERMISSION_DENIED: "
     "Permission iam.serviceAccounts.get denied"),
], ids=["no-projects", "key-policy", "lookup-refused"])
def test_gce_failures_send_nothing(quorin_bin, home, logged_in, tmp_path,
                                   google_args, choice, message):
    google = Google(**google_args)
    name = unique("gce")
    with StandIn(google.route) as server:
        status, output = gce_run(quorin_bin, home, gce_env(server, tmp_path),
                                 name, choice=choice)
        created = server.seen("POST", "/v1/projects/p1/serviceAccounts")
    assert status == 1, output
    assert message in " ".join(output.split()), output
    assert stored_credential(logged_in, name) is None
    if google_args.get("lookup_status"):
        assert created == [], "a refused lookup must not create the account"


def test_gce_gives_up_when_the_browser_never_comes_back(quorin_bin, home,
                                                        logged_in, tmp_path):
    google = Google([("p1", "P1")])
    name = unique("gce")
    silent = "import sys\n"  # opens nothing, as when the user closes it
    with StandIn(google.route) as server:
        env = gce_env(server, tmp_path, browser_body=silent,
                      VELMORA_GCE_CALLBACK_TIMEOUT_S="1")
        status, output = gce_run(quorin_bin, home, env, name)
        requests = list(server.requests)
    assert status == 1
    assert "No sign-in reached http://127.0.0.1:" in output
    assert "within 1 seconds; run the command again to retry." in output
    assert requests == []
    assert stored_credential(logged_in, name) is None


def test_gce_without_oauth_client_says_what_is_missing(quorin_bin, home,
                                                       logged_in, tmp_path):
    name = unique("gce")
    with StandIn(Google([]).route) as server:
        env = gce_env(server, tmp_path, VELMORA_GCE_OAUTH_CLIENT_ID="")
        status, output = gce_run(quorin_bin, home, env, name)
        requests = list(server.requests)
    assert status == 1
    assert "VELMORA_GCE_OAUTH_CLIENT_ID" in output
    assert requests == []
    assert not (tmp_path / "browser.log").exists()
