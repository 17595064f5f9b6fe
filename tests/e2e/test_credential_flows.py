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
from datetime import datetime, timedelta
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


# ---------------------------------------------------------------------- Azure

AZURE_CLIENT_ID = "0c0a0b0d-1111-4222-8333-444455556666"
CONTRIBUTOR = "b24988ac-6180-42a0-ab88-20f7382dd24c"
GENERATED_SECRET = "Zx8Q~generated.by-the-service_0123456789abcdef"
ARM_SCOPE = "https://management.core.windows.net//user_impersonation"
GRAPH_SCOPE = "https://graph.microsoft.com/Application.ReadWrite.All"


class Azure:
    """Microsoft identity platform (v2.0), Resource Manager and Microsoft
    Graph as the flow uses them."""

    def __init__(self, tenants=("tenant-a", "tenant-b"), subscriptions=None,
                 pending_polls=1, expire=False, principal_missing=1,
                 graph_consented=True):
        self.graph_consented = graph_consented
        self.tenants = list(tenants)
        self.subscriptions = (["sub-0001"] if subscriptions is None
                              else subscriptions)
        self.pending_polls = pending_polls
        self.expire = expire
        self.principal_missing = principal_missing
        self.polls = 0
        self.assignments = []

    def page(self, server_url, r, items, field, size):
        start = int(r.query.get("$skiptoken", "0"))
        body = {"value": [{field: i, "id": f"/{field}/{i}"}
                          for i in items[start:start + size]]}
        if start + size < len(items):
            body["nextLink"] = (f"{server_url}{r.path}?api-version="
                                f"{r.query['api-version']}&$skiptoken="
                                f"{start + size}")
        return 200, body

    def route(self, r, server_url):
        if r.path == "/organizations/oauth2/v2.0/devicecode":
            return 200, {
                "device_code": "device-code-secret", "user_code": "QRST-9876",
                "verification_uri": "https://microsoft.example/devicelogin",
                "expires_in": 900, "interval": 1,
                "message": "To sign in, use a web browser to open the page "
                           "https://microsoft.example/devicelogin and enter "
                           "the code QRST-9876 to authenticate."}
        if r.path == "/organizations/oauth2/v2.0/token":
            self.polls += 1
            if self.expire and self.polls >= 2:
                return 400, {"error": "expired_token",
                             "error_description": "AADSTS70020: expired"}
            if self.expire or self.polls <= self.pending_polls:
                return 400, {"error": "authorization_pending",
                             "error_description": "AADSTS70016: pending"}
            return 200, {"access_token": "signin-token",
                         "refresh_token": "refresh-0", "token_type": "Bearer"}
        if r.path.endswith("/oauth2/v2.0/token"):
            tenant = r.path.split("/")[1]
            scope = r.form()["scope"].split()[0]
            kind = "arm" if scope == ARM_SCOPE else "graph"
            if kind == "graph" and not self.graph_consented:
                # What a tenant that keeps consent to its administrators
                # answers.
                return 400, {
                    "error": "invalid_grant",
                    "error_description":
                        "AADSTS65001: The user or administrator has not "
                        f"consented to use the application with ID "
                        f"'{AZURE_CLIENT_ID}' named 'quorin'. Send an "
                        "interactive authorization request for this user "
                        "and resource.",
                    "error_codes": [65001], "suberror": "consent_required"}
            return 200, {"access_token": f"{kind}-token-{tenant}",
                         "refresh_token": f"refresh-{kind}"}
        if r.path == "/tenants":
            assert bearer(r) == "Bearer signin-token"
            return self.page(server_url, r, self.tenants, "tenantId", 1)
        if r.path == "/subscriptions":
            assert bearer(r) == "Bearer arm-token-tenant-a"
            return self.page(server_url, r, self.subscriptions,
                             "subscriptionId", 500)
        if r.path.startswith("/v1.0/"):
            assert bearer(r) == "Bearer graph-token-tenant-a"
            if r.path == "/v1.0/applications":
                return 201, {"id": "app-object-1", "appId": "app-client-1",
                             "displayName": r.json()["displayName"]}
            if r.path == "/v1.0/applications/app-object-1/addPassword":
                return 200, {"keyId": "k1", "secretText": GENERATED_SECRET,
                             "hint": "Zx8"}
            if r.path == "/v1.0/servicePrincipals":
                return 201, {"id": "sp-object-1", "appId": r.json()["appId"]}
        if r.path.endswith("/roleDefinitions"):
            return 200, {"value": [{
                "id": f"/subscriptions/sub-0001/providers/Microsoft."
                      f"Authorization/roleDefinitions/{CONTRIBUTOR}",
                "properties": {"roleName": "Contributor"}}]}
        if "/roleAssignments/" in r.path and r.method == "PUT":
            self.assignments.append(r)
            if len(self.assignments) <= self.principal_missing:
                return 400, {"error": {
                    "code": "PrincipalNotFound",
                    "message": "Principal sp-object-1 does not exist in the "
                               "directory tenant-a."}}
            return 201, {"id": r.path}
        return 404, {"error": {"code": "NotFound", "message": r.path}}


def azure_run(quorin_bin, home, azure, name, tmp_path, verbose=False,
              **extra):
    server = StandIn(lambda r: azure.route(r, server.url))
    with server:
        env = {"VELMORA_AZURE_CLIENT_ID": AZURE_CLIENT_ID,
               "VELMORA_AZURE_LOGIN_URL": server.url,
               "VELMORA_AZURE_MANAGEMENT_URL": server.url,
               "VELMORA_AZURE_GRAPH_URL": server.url,
               "BROWSER": write_browser(tmp_path, FOLLOWING_BROWSER),
               "BROWSER_LOG": str(tmp_path / "browser.log")}
        env.update(extra)
        args = ["credential", "create", "-p", "azure", name]
        if verbose:
            args += ["-v", "3"]
        status, output = finish(spawn(quorin_bin, home, args, env))
        return status, output, list(server.requests)


def test_azure_flow_registers_service_principal(quorin_bin, home, logged_in,
                                                tmp_path):
    # 2,000 subscriptions over four pages; tenants over two.
    azure = Azure(subscriptions=[f"sub-{i:04d}" for i in range(1, 2001)])
    name = unique("az")
    status, output, requests = azure_run(quorin_bin, home, azure, name,
                                         tmp_path, verbose=True)
    assert status == 0, output
    assert ("To sign in, use a web browser to open the page "
            "https://microsoft.example/devicelogin and enter the code "
            "QRST-9876 to authenticate.\r\n") in output
    assert f"Credential {name} created." in output

    assert [(r.method, r.path) for r in requests] == [
        ("POST", "/organizations/oauth2/v2.0/devicecode"),
        ("POST", "/organizations/oauth2/v2.0/token"),  # pending
        ("POST", "/organizations/oauth2/v2.0/token"),
        ("GET", "/tenants"), ("GET", "/tenants"),
        ("POST", "/tenant-a/oauth2/v2.0/token"),
        ("GET", "/subscriptions"), ("GET", "/subscriptions"),
        ("GET", "/subscriptions"), ("GET", "/subscriptions"),
        ("POST", "/tenant-a/oauth2/v2.0/token"),
        ("POST", "/v1.0/applications"),
        ("POST", "/v1.0/applications/app-object-1/addPassword"),
        ("POST", "/v1.0/servicePrincipals"),
        ("GET", "/subscriptions/sub-0001/providers/Microsoft.Authorization/"
                "roleDefinitions"),
        ("PUT", azure.assignments[0].path),  # PrincipalNotFound
        ("PUT", azure.assignments[1].path),
    ]
    start = requests[0].form()
    assert start == {"client_id": AZURE_CLIENT_ID,
                     "scope": ARM_SCOPE + " offline_access"}
    assert requests[2].form()["device_code"] == "device-code-secret"
    assert [r.query.get("$skiptoken") for r in requests[6:10]] == \
        [None, "500", "1000", "1500"]
    assert requests[5].form() == {
        "grant_type": "refresh_token", "client_id": AZURE_CLIENT_ID,
        "refresh_token": "refresh-0", "scope": ARM_SCOPE + " offline_access"}
    assert requests[10].form()["scope"] == GRAPH_SCOPE + " offline_access"
    assert requests[11].json() == {"displayName": name,
                                   "signInAudience": "AzureADMyOrg"}
    password = requests[12].json()["passwordCredential"]
    assert set(password) == {"displayName", "startDateTime", "endDateTime"}
    begin, end = (datetime.strptime(password[k], "%Y-%m-%dT%H:%M:%SZ")
                  for k in ("startDateTime", "endDateTime"))
    assert end - begin == timedelta(hours=8760)
    assert requests[13].json() == {"appId": "app-client-1",
                                   "accountEnabled": True}
    assert requests[14].query == {"$filter": "roleName eq 'Contributor'",
                                  "api-version": "2022-04-01"}
    first, second = azure.assignments
    assert first.path != second.path  # a new assignment name each attempt
    assert second.json() == {"properties": {
        "roleDefinitionId": f"/subscriptions/sub-0001/providers/Microsoft."
                            f"Authorization/roleDefinitions/{CONTRIBUTOR}",
        "principalId": "sp-object-1", "principalType": "ServicePrincipal"}}
    assert second.path.startswith(
        "/subscriptions/sub-0001/providers/Microsoft.Authorization/"
        "roleAssignments/")

    assert stored_credential(logged_in, name) == ("azure", {
        "subscription_id": "sub-0001", "tenant_id": "tenant-a",
        "client_id": "app-client-1", "client_secret": GENERATED_SECRET})
    row = next(line for line in run_list(quorin_bin, home).splitlines()
               if name in line)
    assert "azure" in row and "Keys: client_id, client_secret," in row
    for secret in (GENERATED_SECRET, "device-code-secret", "signin-token",
                   "refresh-0", "arm-token-tenant-a", "graph-token-tenant-a"):
        assert secret not in output
    assert not (tmp_path / "browser.log").exists()  # nothing opened


@pytest.mark.parametrize("azure_args, message", [
    (dict(tenants=[]), "The signed-in Azure account sees no tenant."),
    (dict(subscriptions=[]),
     "Azure tenant tenant-a has no subscription the signed-in account can see"),
    (dict(expire=True),
     "Failed to retrieve token: Failed to finish device auth flow: the device "
     "code expired before the sign-in ended"),
], ids=["no-tenant", "no-subscription", "device-code-expired"])
def test_azure_failures_send_nothing(quorin_bin, home, logged_in, tmp_path,
                                     azure_args, message):
    azure = Azure(**azure_args)
    name = unique("az")
    status, output, requests = azure_run(quorin_bin, home, azure, name,
                                         tmp_path)
    assert status == 1, output
    assert message in " ".join(output.split()), output
    assert not any(r.path.startswith("/v1.0/") for r in requests)
    assert stored_credential(logged_in, name) is None


def test_azure_without_graph_consent_says_what_an_administrator_grants(
        quorin_bin, home, logged_in, tmp_path):
    azure = Azure(graph_consented=False)
    name = unique("az")
    status, output, requests = azure_run(quorin_bin, home, azure, name,
                                         tmp_path)
    assert status == 1, output
    flat = " ".join(output.split())
    login_url = "http://" + requests[0].headers["host"]
    assert (f"Azure tenant tenant-a has not granted the application "
            f"{AZURE_CLIENT_ID} the Microsoft Graph permission it needs to "
            f"create the cluster's application ({GRAPH_SCOPE}); in most "
            "tenants only an administrator can grant it. Ask an administrator "
            f"of the tenant to open {login_url}/tenant-a/adminconsent?"
            f"client_id={AZURE_CLIENT_ID}, sign in and accept the "
            "permissions; then run `quorin credential create -p azure "
            f"{name}` again.") in flat, flat
    assert not any(r.path.startswith("/v1.0/") for r in requests)
    assert stored_credential(logged_in, name) is None


def test_azure_role_assignment_that_keeps_failing_is_bounded_and_reported(
        quorin_bin, home, logged_in, tmp_path):
    azure = Azure(principal_missing=10 ** 6)
    name = unique("az")
    status, output, _ = azure_run(quorin_bin, home, azure, name, tmp_path,
                                  VELMORA_AZURE_ROLE_RETRY_LIMIT_S="2")
    assert status == 0, output
    assert 1 < len(azure.assignments) < 10
    flat = " ".join(output.split())
    assert ("The Contributor role could not be given to application "
            "app-client-1 on subscription sub-0001") in flat
    assert "PrincipalNotFound" in flat
    # Registered all the same: the role can be granted later.
    assert stored_credential(logged_in, name)[1]["client_id"] == "app-client-1"


def test_azure_without_client_says_what_is_missing(quorin_bin, home,
                                                   logged_in, tmp_path):
    name = unique("az")
    status, output, requests = azure_run(quorin_bin, home, Azure(), name,
                                         tmp_path, VELMORA_AZURE_CLIENT_ID="")
    assert status == 1
    assert "VELMORA_AZURE_CLIENT_ID" in output
    assert requests == []
