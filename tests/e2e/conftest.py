"""Shared fixtures for the black-box tests of the quorin binary.

Binaries come from QUORIN_BIN and ONEBOX_BIN (defaults: the ASan build).
Every child runs with a private HOME, a minimal environment and proxies
disabled; every server listens on 127.0.0.1 only.
"""

import json
import os
import select
import signal
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid
from dataclasses import dataclass
from pathlib import Path

import pytest

QUORIN_BIN = Path(os.environ.get("QUORIN_BIN", "/work/main/build/asan/quorin"))
ONEBOX_BIN = Path(os.environ.get(
    "ONEBOX_BIN", "/work/main/build/asan/onebox/velmora-onebox"))

# How long to wait for a binary that is being rebuilt, and for a child that
# hangs. These guard against hangs only; no test asserts on durations.
BINARY_WAIT_SECONDS = 300
CHILD_TIMEOUT_SECONDS = 60
ONEBOX_START_SECONDS = 60

SANITIZER_MARKERS = (
    "ERROR: AddressSanitizer",
    "ERROR: LeakSanitizer",
    "runtime error:",  # UndefinedBehaviorSanitizer
)


CLOSED_LOOPBACK = "http://127.0.0.1:9"


def child_env(home, extra=None):
    """A minimal environment: nothing of the caller's leaks into the child."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(home),
        "LANG": "C.UTF-8",
        "ASAN_OPTIONS": "detect_leaks=0",
        "UBSAN_OPTIONS": "print_stacktrace=1",
        "NO_PROXY": "*",
        "no_proxy": "*",
        # Every outside service quorin knows of points at a closed loopback
        # port, so no test can reach beyond this machine.
        "VELMORA_PROD_API_HOST": "127.0.0.1",
        "VELMORA_QA_API_HOST": "127.0.0.1",
        "VELMORA_RELEASE_STORAGE_URL": CLOSED_LOOPBACK,
        "VELMORA_RELEASE_CDN_URL": CLOSED_LOOPBACK,
        "VELMORA_GA_ENDPOINT": CLOSED_LOOPBACK + "/collect",
        "VELMORA_GOOGLE_AUTH_URL": CLOSED_LOOPBACK + "/auth",
        "VELMORA_GOOGLE_TOKEN_URL": CLOSED_LOOPBACK + "/token",
        "VELMORA_GOOGLE_RESOURCE_MANAGER_URL": CLOSED_LOOPBACK,
        "VELMORA_GOOGLE_IAM_URL": CLOSED_LOOPBACK,
        "VELMORA_AZURE_LOGIN_URL": CLOSED_LOOPBACK,
        "VELMORA_AZURE_MANAGEMENT_URL": CLOSED_LOOPBACK,
        "VELMORA_AZURE_GRAPH_URL": CLOSED_LOOPBACK,
        "VELMORA_SALTSTACK_REPO_HOST": CLOSED_LOOPBACK.split("://", 1)[1],
        "VELMORA_GOOGLE_APT_HOST": CLOSED_LOOPBACK.split("://", 1)[1],
        "BROWSER": "true",
    }
    env.update(extra or {})
    return env


def assert_no_sanitizer_report(text):
    for marker in SANITIZER_MARKERS:
        assert marker not in text, f"sanitizer report in output:\n{text}"


def wait_for_binary(path):
    deadline = time.monotonic() + BINARY_WAIT_SECONDS
    while not os.access(path, os.X_OK):
        if time.monotonic() > deadline:
            pytest.fail(f"binary {path} did not appear")
        time.sleep(1)
    return path


@dataclass
class Result:
    status: int
    stdout: str
    stderr: str


@pytest.fixture(scope="session")
def quorin_bin():
    return wait_for_binary(QUORIN_BIN)


@pytest.fixture
def home(tmp_path):
    path = tmp_path / "home"
    path.mkdir()
    return path


def run_quorin(quorin_bin, home, args, input=None, env=None):
    """Runs quorin once with the test's HOME; `input` (text) is piped to
    standard input, which is /dev/null without it."""
    proc = subprocess.run(
        [str(quorin_bin), *args],
        input=None if input is None else input.encode(),
        stdin=subprocess.DEVNULL if input is None else None,
        capture_output=True,
        env=child_env(home, env),
        timeout=CHILD_TIMEOUT_SECONDS,
    )
    result = Result(proc.returncode,
                    proc.stdout.decode("utf-8", "replace"),
                    proc.stderr.decode("utf-8", "replace"))
    assert_no_sanitizer_report(result.stderr)
    return result


@pytest.fixture
def quorin(quorin_bin, home):
    """Runs quorin with piped standard streams and the test's HOME."""

    def run(*args, env=None):
        return run_quorin(quorin_bin, home, args, env=env)

    return run


# ---------------------------------------------------------------- login store

def store_path(home):
    return Path(home) / ".velmora" / "quorinrc.json"


def make_auth(env, team_id="acme", base_addr="example.test", **fields):
    """One login as the program writes it."""
    auth = {
        "apiserver": "https://127.0.0.1:3443",
        "env": env,
        "team_id": team_id,
        "username": "alice",
        "email": "alice@example.test",
        "token": "api-secret",
        "phid": "PHID-USER-alice",
        "settings": {"collect_analytics": False, "time_zone": "UTC",
                     "time_format": "24h", "date_format": "iso"},
        "network": {
            "cluster_urls": {"scheme": "https", "base_addr": "k8s." + base_addr},
            "public_urls": {"scheme": "https", "base_addr": base_addr},
            "team_urls": {"scheme": "https", "base_addr": base_addr},
        },
    }
    auth.update(fields)
    return auth


def write_store(home, content, mode=0o600):
    """Writes the login store; `content` is a JSON-able value or raw text."""
    path = store_path(home)
    path.parent.mkdir(parents=True, exist_ok=True)
    text = content if isinstance(content, str) else json.dumps(content, indent=2)
    path.write_text(text)
    os.chmod(path, mode)
    return path


# --------------------------------------------------------------------- onebox

class Onebox:
    """A velmora-onebox child on 127.0.0.1 with ephemeral ports."""

    def __init__(self, binary, data_dir, work_dir, extra_args=()):
        self.binary = Path(binary)
        self.extra_args = list(extra_args)
        self.data_dir = Path(data_dir)
        self.work_dir = Path(work_dir)
        self.work_dir.mkdir(parents=True, exist_ok=True)
        self.log_path = self.work_dir / "onebox.stderr"
        self.proc = None
        self.info = {}

    def start(self):
        home = self.work_dir / "home"
        home.mkdir(exist_ok=True)
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(
                [str(self.binary), "--data-dir", str(self.data_dir),
                 "--grpc-port", "0", "--grpcs-port", "0", "--http-port", "0",
                 *self.extra_args],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
                env=child_env(home))
        self.info = self._read_announcement()
        for key in ("grpc", "grpcs", "conduit", "kube"):
            host = urllib.parse.urlsplit(self.info[key]).hostname
            assert host == "127.0.0.1", f"{key} listens on {host}"
        return self

    def _read_announcement(self):
        fd = self.proc.stdout.fileno()
        buffer = b""
        deadline = time.monotonic() + ONEBOX_START_SECONDS
        while b"ready\n" not in buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                self.proc.kill()
                self.proc.wait()
                pytest.fail(f"onebox not ready; printed {buffer!r}; "
                            f"stderr: {self.stderr()}")
            readable, _, _ = select.select([fd], [], [], left)
            if not readable:
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                status = self.proc.wait()
                pytest.fail(f"onebox exited with {status} before ready; "
                            f"printed {buffer!r}; stderr: {self.stderr()}")
            buffer += chunk
        info = {}
        for line in buffer.decode().splitlines():
            key, sep, value = line.partition(": ")
            if sep:
                info[key] = value
        missing = {"grpc", "grpcs", "ca", "conduit", "kube", "token"} - info.keys()
        assert not missing, f"announcement lacks {missing}: {buffer!r}"
        return info

    def stderr(self):
        return self.log_path.read_text(errors="replace") \
            if self.log_path.exists() else ""

    def stop(self):
        """Sends SIGTERM, waits and returns the exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=CHILD_TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            pytest.fail("onebox ignored SIGTERM")
        self.proc.stdout.close()
        self.proc = None
        assert_no_sanitizer_report(self.stderr())
        return status

    @property
    def token(self):
        return self.info["token"]

    @property
    def conduit(self):
        return self.info["conduit"]


def onebox_binary():
    if not ONEBOX_BIN.exists():
        pytest.skip(f"velmora-onebox is not built at {ONEBOX_BIN} "
                    "(set ONEBOX_BIN or build the velmora-onebox target)")
    return wait_for_binary(ONEBOX_BIN)


@pytest.fixture(scope="session")
def onebox(tmp_path_factory):
    binary = onebox_binary()
    root = tmp_path_factory.mktemp("onebox")
    box = Onebox(binary, root / "data", root / "run").start()
    yield box
    assert box.stop() == 0, f"onebox exit status; stderr: {box.stderr()}"


@pytest.fixture
def start_onebox(tmp_path):
    """Starts extra oneboxes for one test; stops any still running after it."""
    boxes = []

    def start(data_dir):
        box = Onebox(onebox_binary(), data_dir,
                     tmp_path / f"run{len(boxes)}").start()
        boxes.append(box)
        return box

    yield start
    for box in boxes:
        if box.proc is not None:
            box.stop()


def conduit_call(base_url, method, params):
    """POSTs a Conduit form to a loopback server and decodes the JSON reply."""
    url = f"{base_url}/api/{method}"
    assert urllib.parse.urlsplit(url).hostname == "127.0.0.1", url
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    data = urllib.parse.urlencode(params).encode()
    try:
        with opener.open(url, data=data, timeout=CHILD_TIMEOUT_SECONDS) as reply:
            body = reply.read()
    except urllib.error.HTTPError as error:
        # Conduit clients read the body whatever the HTTP status is.
        body = error.read()
    return json.loads(body.decode())


# ------------------------------------------- platform commands against onebox

def onebox_login(home, box, username="admin"):
    """Logs `home` in to `box`'s platform API over plaintext gRPC, as the
    login store would hold it (until `quorin login` writes it)."""
    grpcs = urllib.parse.urlsplit(box.info["grpcs"])
    conduit = urllib.parse.urlsplit(box.conduit)
    return write_store(home, {"context": conduit.netloc, "auths": [{
        "apiserver": box.info["grpc"], "env": "onebox", "team_id": "onebox",
        "username": username, "email": "admin@onebox.test",
        "token": box.token, "settings": {"time_zone": "UTC"},
        "network": {
            "cluster_urls": {"scheme": "https", "base_addr": grpcs.netloc},
            "team_urls": {"scheme": "http", "base_addr": conduit.netloc}}}]})


@pytest.fixture
def quorin_stdin(quorin_bin, home):
    """Like `quorin`, with text piped to standard input."""

    def run(*args, input="", env=None):
        return run_quorin(quorin_bin, home, args, input=input, env=env)

    return run


def run_in_terminal(quorin_bin, home, *args, env=None):
    """Runs quorin on a pseudo-terminal; returns (status, output)."""
    import pexpect
    child = pexpect.spawn(str(quorin_bin), list(args), env=child_env(home, env),
                          timeout=CHILD_TIMEOUT_SECONDS, encoding="utf-8")
    output = child.read()
    child.close()
    assert_no_sanitizer_report(output)
    return child.exitstatus, output


@pytest.fixture
def run(quorin, quorin_stdin):
    """quorin, with `input` piped to it when given."""

    def go(*args, input=None, env=None):
        if input is None:
            return quorin(*args, env=env)
        return quorin_stdin(*args, input=input, env=env)

    return go


@pytest.fixture
def logged_in(home, onebox):
    onebox_login(home, onebox)
    return onebox


def unique(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:8]}"
