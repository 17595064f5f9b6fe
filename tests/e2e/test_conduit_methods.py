"""The code-review Conduit methods of velmora-onebox, called as quorin and
Phabricator's own client call them: files, diffs and their properties,
repositories and build targets, in the flat form and the JSON "params" form.
"""

import base64
import hashlib
import json
import subprocess
import uuid

import pytest

from conftest import Onebox, child_env, conduit_call, onebox_binary

REMOTE_URI = "ssh://git@127.0.0.1/team/quorin.git"


def RepositoryOnebox(binary, data_dir, work_dir, repositories):
    """A onebox that registers `repositories` (name -> remote URI) at start."""
    flags = [f"--repository={name}={uri}" for name, uri in repositories.items()]
    return Onebox(binary, data_dir, work_dir, extra_args=flags)


@pytest.fixture(scope="module")
def box(tmp_path_factory):
    root = tmp_path_factory.mktemp("conduit")
    started = RepositoryOnebox(onebox_binary(), root / "data", root / "run",
                               {"quorin": REMOTE_URI}).start()
    yield started
    assert started.stop() == 0, started.stderr()


def flat(box, method, params, token=None):
    """The flat form: every parameter a form field, the token in api.token."""
    fields = dict(params)
    fields["api.token"] = box.token if token is None else token
    return conduit_call(box.conduit, method, fields)


def as_params(box, method, params, token=None):
    """Phabricator's own form: one JSON "params" field, token inside it."""
    body = dict(params)
    body["__conduit__"] = {"token": box.token if token is None else token}
    return conduit_call(box.conduit, method, {
        "params": json.dumps(body), "output": "json", "__conduit__": "1"})


def ok(answer):
    assert answer["error_code"] is None, answer
    return answer["result"]


def failed(answer):
    assert answer["error_code"], answer
    assert isinstance(answer["error_info"], str) and answer["error_info"]
    assert answer["result"] is None
    return answer["error_code"]


def allocate(box, content):
    return ok(flat(box, "file.allocate", {
        "name": "blob.bin", "contentLength": str(len(content)),
        "contentHash": hashlib.sha1(content).hexdigest()}))


# ---------------------------------------------------------------------- files

@pytest.mark.parametrize("content", [
    bytes(range(256)),
    "grüße\r\n".encode() * 3,
    b"",
], ids=["all-bytes", "utf8-crlf", "empty"])
def test_file_allocate_upload_download_round_trip(box, content):
    # A fresh prefix keeps the content new to the module's onebox; the empty
    # case stays empty.
    if content:
        content = uuid.uuid4().bytes + content
    assert allocate(box, content) == {"upload": True, "filePHID": None}

    phid = ok(flat(box, "file.upload", {
        "name": "blob.bin",
        "data_base64": base64.b64encode(content).decode()}))
    assert phid.startswith("PHID-FILE-") and len(phid) == len("PHID-FILE-") + 20
    assert phid[len("PHID-FILE-"):].isalnum()
    assert phid[len("PHID-FILE-"):] == phid[len("PHID-FILE-"):].lower()

    assert allocate(box, content) == {"upload": False, "filePHID": phid}
    # Same hash, other length: not the stored file.
    other = ok(flat(box, "file.allocate", {
        "name": "blob.bin", "contentLength": str(len(content) + 1),
        "contentHash": hashlib.sha1(content).hexdigest()}))
    assert other["upload"] is True

    data = ok(flat(box, "file.download", {"phid": phid}))
    assert base64.b64decode(data, validate=True) == content


@pytest.mark.parametrize("method, params", [
    ("file.upload", {"name": "x", "data_base64": "abc"}),
    ("file.upload", {"name": "x", "data_base64": "ab=c"}),
    ("file.upload", {"name": "x", "data_base64": "ab\x00c"}),
    ("file.upload", {"name": "x", "data_base64": "YQ==YQ=="}),
    ("file.upload", {"name": "x"}),
    ("file.download", {"phid": "PHID-FILE-" + "0" * 20}),
    ("file.download", {}),
    ("file.allocate", {"name": "x", "contentLength": "ten",
                       "contentHash": "0" * 40}),
], ids=["short", "inner-padding", "nul", "data-after-padding", "no-data",
        "unknown-phid", "no-phid", "bad-length"])
def test_file_methods_refuse_bad_input(box, method, params):
    failed(flat(box, method, params))


# ---------------------------------------------------------------------- diffs

def change_records():
    """Change records as quorin sends them: a text change with two hunks
    (non-ASCII and CRLF text), a rename pair and a binary file with
    metadata whose members are not in sorted order."""
    return {
        "docs/ünï.txt": {
            "awayPaths": None, "commitHash": "", "currentPath": "docs/ünï.txt",
            "fileType": "1", "metadata": None,
            "hunks": [
                {"addLines": 1, "corpus": " a\r\n-b\r\n+β\r\n",
                 "delLines": 1, "isMissingNewNewline": False,
                 "isMissingOldNewline": False, "newLength": "2",
                 "newOffset": "1", "oldLength": "2", "oldOffset": "1"},
                {"addLines": 2, "corpus": "+x\n+y\n\\ No newline at end of file\n",
                 "delLines": 0, "isMissingNewNewline": False,
                 "isMissingOldNewline": False, "newLength": "2",
                 "newOffset": "10", "oldLength": "0", "oldOffset": "9"},
            ],
            "newProperties": {"unix:filemode": "100755"}, "oldPath": "docs/ünï.txt",
            "oldProperties": {"unix:filemode": "100644"}, "type": "2"},
        "new/name.c": {
            "awayPaths": None, "commitHash": "", "currentPath": "new/name.c",
            "fileType": "1", "metadata": None,
            "hunks": [{"addLines": 0, "corpus": " int x;\n", "delLines": 0,
                       "isMissingNewNewline": False,
                       "isMissingOldNewline": False, "newLength": "1",
                       "newOffset": "1", "oldLength": "1", "oldOffset": "0"}],
            "newProperties": {}, "oldPath": "old/name.c",
            "oldProperties": {}, "type": "6"},
        "old/name.c": {
            "awayPaths": ["new/name.c"], "commitHash": "",
            "currentPath": "old/name.c", "fileType": "1", "metadata": None,
            "hunks": [], "newProperties": {}, "oldPath": "",
            "oldProperties": {}, "type": "4"},
        "img/logo.png": {
            "awayPaths": None, "commitHash": "", "currentPath": "img/logo.png",
            "fileType": "2",
            "metadata": {"new:file:size": 67, "new:file:mime-type": "image/png",
                         "new:binary-phid": "PHID-FILE-aaaaaaaaaaaaaaaaaaaa"},
            "hunks": [], "newProperties": {"unix:filemode": "100644"},
            "oldPath": "img/logo.png", "oldProperties": {}, "type": "1"},
    }


# What querydiffs gives back for each record above, in the order sent:
# (currentPath, oldPath, type, fileType, awayPaths, addLines, delLines,
#  oldProperties, newProperties, hunk offsets and lengths).
EXPECTED_CHANGES = [
    ("docs/ünï.txt", "docs/ünï.txt", "2", "1", [], "3", "1",
     {"unix:filemode": "100644"}, {"unix:filemode": "100755"},
     [("1", "1", "2", "2", "1", "1"), ("9", "10", "0", "2", "2", "0")]),
    ("new/name.c", "old/name.c", "6", "1", [], "0", "0", {}, {},
     [("0", "1", "1", "1", "0", "0")]),
    ("old/name.c", "", "4", "1", ["new/name.c"], "0", "0", {}, {}, []),
    ("img/logo.png", "img/logo.png", "1", "2", [], "0", "0", {},
     {"unix:filemode": "100644"}, []),
]

DIFF_FIELDS = {
    "sourceMachine": "pc", "sourcePath": "/home/dev/quorin", "branch": "main",
    "sourceControlSystem": "git",
    "sourceControlBaseRevision": "0123456789abcdef0123456789abcdef01234567",
    "creationMethod": "quorin", "lintStatus": "none", "unitStatus": "none",
}


def create_diff(box, form):
    """Creates the diff of change_records() in one of the accepted forms."""
    records = change_records()
    if form.startswith("list"):
        records = list(records.values())
    if form.endswith("text"):
        return flat(box, "differential.creatediff",
                    {**DIFF_FIELDS, "changes": json.dumps(records)})
    return as_params(box, "differential.creatediff",
                     {**DIFF_FIELDS, "changes": records})


def query_diffs(box, **lists):
    """querydiffs with each list sent as name[0], name[1], ..."""
    fields = {}
    for name, values in lists.items():
        for index, value in enumerate(values):
            fields[f"{name}[{index}]"] = str(value)
    return ok(flat(box, "differential.querydiffs", fields))


@pytest.mark.parametrize("form", [
    "map-text", "list-text", "map-json", "list-json"])
def test_creatediff_changes_come_back_from_querydiffs(box, form):
    created = ok(create_diff(box, form))
    diff_id = created["diffid"]
    assert diff_id.isdigit()
    assert created["phid"].startswith("PHID-DIFF-")
    assert created["uri"] == f"{box.conduit}/differential/diff/{diff_id}/"

    answer = query_diffs(box, ids=[diff_id])
    assert list(answer) == [diff_id]
    diff = answer[diff_id]
    assert list(diff)[:13] == [
        "id", "revisionID", "dateCreated", "dateModified",
        "sourceControlBaseRevision", "sourceControlPath",
        "sourceControlSystem", "branch", "bookmark", "creationMethod",
        "description", "unitStatus", "lintStatus"]
    assert (diff["id"], diff["revisionID"]) == (diff_id, "")
    assert diff["dateCreated"].isdigit() and diff["dateModified"].isdigit()
    answered = ("branch", "sourceControlSystem", "sourceControlBaseRevision",
                "creationMethod", "lintStatus", "unitStatus")
    assert {name: diff[name] for name in answered} == {
        name: DIFF_FIELDS[name] for name in answered}
    assert diff["bookmark"] is None and diff["sourceControlPath"] is None
    assert (diff["authorName"], diff["authorEmail"]) == (
        "admin", "admin@onebox.test")
    assert diff["properties"] == {}

    sent = list(change_records().values())
    assert len(diff["changes"]) == len(EXPECTED_CHANGES)
    ids = set()
    for change, original, expected in zip(diff["changes"], sent,
                                          EXPECTED_CHANGES):
        (current, old, kind, file_type, away, adds, dels, old_props,
         new_props, hunks) = expected
        ids.add(change["id"])
        assert (change["currentPath"], change["oldPath"], change["type"],
                change["fileType"], change["awayPaths"], change["addLines"],
                change["delLines"], change["oldProperties"],
                change["newProperties"], change["commitHash"]) == (
            current, old, kind, file_type, away, adds, dels, old_props,
            new_props, "")
        # Metadata comes back as sent, member order included.
        assert change["metadata"] == original["metadata"]
        if original["metadata"] is not None:
            assert list(change["metadata"]) == list(original["metadata"])
        assert [(h["oldOffset"], h["newOffset"], h["oldLength"],
                 h["newLength"], h["addLines"], h["delLines"])
                for h in change["hunks"]] == hunks
        # Byte-exact corpus: non-ASCII, CR LF and the no-newline marker.
        assert [h["corpus"] for h in change["hunks"]] == [
            h["corpus"] for h in original["hunks"]]
        assert all(h["isMissingOldNewline"] is False and
                   h["isMissingNewNewline"] is False
                   for h in change["hunks"])
    assert len(ids) == len(EXPECTED_CHANGES)
    assert all(change_id.isdigit() for change_id in ids)


@pytest.mark.parametrize("params", [
    {},
    {"changes": "{not json"},
    {"changes": "\"a string\""},
    {"changes": "[1, 2]"},
    {"changes": json.dumps({"a": {"currentPath": "a", "hunks": "x"}})},
], ids=["missing", "undecodable", "not-a-collection", "records-not-objects",
        "hunks-not-a-list"])
def test_creatediff_refuses_unreadable_changes(box, params):
    before = query_diffs(box)
    failed(flat(box, "differential.creatediff", {**DIFF_FIELDS, **params}))
    assert query_diffs(box) == before


def test_querydiffs_selects_by_ids(box):
    first = ok(create_diff(box, "map-text"))["diffid"]
    second = ok(create_diff(box, "list-json"))["diffid"]
    assert set(query_diffs(box, ids=[first, second])) == {first, second}
    assert list(query_diffs(box, ids=[second])) == [second]
    assert {first, second} <= set(query_diffs(box))
    assert query_diffs(box, ids=[10 ** 9]) == {}
    # No revision holds these diffs.
    assert query_diffs(box, revisionIDs=[first]) == {}


def test_setdiffproperty_shows_in_querydiffs(box):
    diff_id = ok(create_diff(box, "map-text"))["diffid"]
    commits = {"abc": {"message": "first\n", "parents": ["def"]}}
    for data in ({"old": True}, commits):
        assert ok(flat(box, "differential.setdiffproperty", {
            "diff_id": diff_id, "name": "local:commits",
            "data": json.dumps(data)})) is None
    assert ok(as_params(box, "differential.setdiffproperty", {
        "diff_id": int(diff_id), "name": "arc:unit", "data": "[]"})) is None
    properties = query_diffs(box, ids=[diff_id])[diff_id]["properties"]
    assert properties == {"local:commits": commits, "arc:unit": []}


@pytest.mark.parametrize("params", [
    {"diff_id": "999999999", "name": "local:commits", "data": "{}"},
    {"diff_id": "one", "name": "local:commits", "data": "{}"},
    {"name": "local:commits", "data": "{}"},
    {"diff_id": "DIFF", "name": "", "data": "{}"},
    {"diff_id": "DIFF", "name": "local:commits", "data": "{broken"},
], ids=["unknown-diff", "bad-id", "no-id", "no-name", "undecodable-data"])
def test_setdiffproperty_refuses(box, params):
    diff_id = ok(create_diff(box, "map-text"))["diffid"]
    if params.get("diff_id") == "DIFF":
        params = {**params, "diff_id": diff_id}
    failed(flat(box, "differential.setdiffproperty", params))
    assert query_diffs(box, ids=[diff_id])[diff_id]["properties"] == {}


# --------------------------------------------------------------- repositories

def test_repository_query_by_remote_uri(box):
    found = ok(flat(box, "repository.query", {"remoteURIs[]": REMOTE_URI}))
    assert len(found) == 1
    repo = found[0]
    assert repo["id"].isdigit()
    assert repo["phid"].startswith("PHID-REPO-")
    assert repo == {
        "id": repo["id"], "name": "quorin", "phid": repo["phid"],
        "callsign": "QUORIN", "monogram": "rQUORIN", "vcs": "git",
        "uri": f"{box.conduit}/source/quorin/", "remoteURI": REMOTE_URI,
        "description": None, "isActive": True, "isHosted": False,
        "isImporting": False, "encoding": None,
        "staging": {"supported": False, "prefix": "", "uri": None}}


@pytest.mark.parametrize("params, found", [
    ({"remoteURIs[]": REMOTE_URI + "x"}, False),
    ({"remoteURIs[]": REMOTE_URI.upper()}, False),
    ({"remoteURIs[0]": "https://127.0.0.1/other.git",
      "remoteURIs[1]": REMOTE_URI}, True),
    ({"phids[]": "PHID"}, True),
    ({"phids[]": "PHID-REPO-" + "0" * 20}, False),
    ({"callsigns[]": "QUORIN"}, True),
    ({"callsigns[]": "QUORIN", "remoteURIs[]": "https://other"}, False),
    ({}, True),
], ids=["other-uri", "case-differs", "one-of-two", "by-phid", "unknown-phid",
        "by-callsign", "all-filters-must-hold", "no-filter"])
def test_repository_query_filters(box, params, found):
    phid = ok(flat(box, "repository.query",
                   {"remoteURIs[]": REMOTE_URI}))[0]["phid"]
    if params.get("phids[]") == "PHID":
        params = {"phids[]": phid}
    phids = [repo["phid"] for repo in ok(flat(box, "repository.query", params))]
    assert (phid in phids) == found


def test_repository_flag_keeps_one_repository_across_restarts(tmp_path):
    data_dir = tmp_path / "data"
    phids = []
    for uri in (REMOTE_URI, "https://127.0.0.1/moved.git"):
        started = RepositoryOnebox(onebox_binary(), data_dir, tmp_path / "run",
                                   {"quorin": uri, "tools-2": uri}).start()
        try:
            repos = ok(flat(started, "repository.query", {"remoteURIs[]": uri}))
        finally:
            assert started.stop() == 0, started.stderr()
        assert [r["name"] for r in repos] == ["tools-2", "quorin"]
        # A name that is not all letters has no callsign.
        assert [(r["callsign"], r["monogram"][0]) for r in repos] == [
            (None, "R"), ("QUORIN", "r")]
        phids.append([r["phid"] for r in repos])
    assert phids[0] == phids[1]


@pytest.mark.parametrize("flag", [
    "--repository=quorin", "--repository==uri", "--repository=a/b=uri",
    "--repository=q="])
def test_bad_repository_flag_exits_2(tmp_path, flag):
    proc = subprocess.run(
        [str(onebox_binary()), "--data-dir", str(tmp_path / "d"), flag],
        stdin=subprocess.DEVNULL, capture_output=True, env=child_env(tmp_path),
        timeout=60)
    assert proc.returncode == 2
    assert b"--repository" in proc.stderr


# ---------------------------------------------------------------- harbormaster

def autotargets(box, object_phid, keys):
    fields = {"objectPHID": object_phid}
    for index, key in enumerate(keys):
        fields[f"targetKeys[{index}]"] = key
    return flat(box, "harbormaster.queryautotargets", fields)


def test_autotargets_are_stable_and_take_messages(box):
    diff = ok(create_diff(box, "map-text"))["phid"]
    other = ok(create_diff(box, "map-text"))["phid"]
    keys = ["arcanist.lint", "arcanist.unit"]
    first = ok(autotargets(box, diff, keys))["targetMap"]
    assert list(first) == keys
    assert all(phid.startswith("PHID-HMBT-") for phid in first.values())
    assert len(set(first.values())) == 2
    assert ok(autotargets(box, diff, keys))["targetMap"] == first
    assert ok(autotargets(box, diff, keys[1:]))["targetMap"] == {
        "arcanist.unit": first["arcanist.unit"]}
    elsewhere = ok(autotargets(box, other, keys))["targetMap"]
    assert not set(elsewhere.values()) & set(first.values())

    for target, kind, results in ((first["arcanist.lint"], "pass",
                                   {"lint": "[]"}),
                                  (first["arcanist.unit"], "fail",
                                   {"unit": json.dumps([{"name": "t",
                                                         "result": "fail"}])}),
                                  (first["arcanist.unit"], "work", {})):
        assert ok(flat(box, "harbormaster.sendmessage", {
            "buildTargetPHID": target, "type": kind, **results})) is None


@pytest.mark.parametrize("method, params", [
    ("harbormaster.queryautotargets",
     {"objectPHID": "PHID-DIFF-" + "0" * 20, "targetKeys[0]": "arcanist.lint"}),
    ("harbormaster.queryautotargets", {"targetKeys[0]": "arcanist.lint"}),
    ("harbormaster.sendmessage",
     {"buildTargetPHID": "PHID-HMBT-" + "0" * 20, "type": "pass"}),
    ("harbormaster.sendmessage", {"buildTargetPHID": "TARGET", "type": "ok"}),
    ("harbormaster.sendmessage",
     {"buildTargetPHID": "TARGET", "type": "pass", "lint": "[oops"}),
], ids=["unknown-object", "no-object", "unknown-target", "bad-type",
        "undecodable-lint"])
def test_harbormaster_refuses(box, method, params):
    diff = ok(create_diff(box, "map-text"))["phid"]
    target = ok(autotargets(box, diff, ["arcanist.lint"]))["targetMap"][
        "arcanist.lint"]
    if params.get("buildTargetPHID") == "TARGET":
        params = {**params, "buildTargetPHID": target}
    failed(flat(box, method, params))


def test_buildables_keep_the_status_set_and_answer_both_queries(box):
    diff = ok(create_diff(box, "map-text"))["phid"]
    other = ok(create_diff(box, "map-text"))["phid"]
    # A diff without a build status has no buildable.
    query = {"buildablePHIDs[]": diff, "manualBuildables": "false"}
    assert ok(flat(box, "harbormaster.querybuildables", query))["data"] == []
    set_to = lambda phid, status: ok(flat(box, "onebox.buildable.setstatus", {
        "objectPHID": phid, "status": status}))
    first = set_to(diff, "building")
    set_to(other, "failed")
    assert set_to(diff, "passed")["id"] == first["id"]  # one per diff, updated
    answer = ok(flat(box, "harbormaster.querybuildables", query))
    assert answer["cursor"] == {"limit": 100, "after": None, "before": None}
    [found] = answer["data"]
    assert list(found) == ["id", "phid", "monogram", "uri", "buildableStatus",
                           "buildableStatusName", "buildablePHID",
                           "containerPHID", "isManualBuildable"]
    assert found["phid"].startswith("PHID-HMBB-")
    assert found["monogram"] == "B" + found["id"]
    assert found["uri"] == f"{box.conduit}/B{found['id']}"
    assert (found["buildableStatus"], found["buildableStatusName"]) == (
        "passed", "Passed")
    assert found["buildablePHID"] == diff and found["isManualBuildable"] is False
    # The list may come as the JSON text of a list, and in the params form.
    both = ok(as_params(box, "harbormaster.querybuildables",
                        {"buildablePHIDs": [diff, other]}))["data"]
    assert {b["buildablePHID"]: b["buildableStatus"] for b in both} == {
        diff: "passed", other: "failed"}
    text = ok(flat(box, "harbormaster.querybuildables",
                   {"buildablePHIDs[]": json.dumps([other])}))["data"]
    assert [b["buildableStatus"] for b in text] == ["failed"]
    manual = ok(flat(box, "harbormaster.querybuildables",
                     {"buildablePHIDs[]": diff, "manualBuildables": "true"}))
    assert manual["data"] == []
    searched = ok(as_params(box, "harbormaster.buildable.search", {
        "constraints": {"objectPHIDs": [other]}}))["data"]
    assert [(b["type"], b["fields"]["objectPHID"],
             b["fields"]["buildableStatus"]["value"]) for b in searched] == [
        ("HMBB", other, "failed")]


@pytest.mark.parametrize("params", [
    {"objectPHID": "PHID-DIFF-" + "0" * 20, "status": "passed"},
    {"objectPHID": "DIFF", "status": "done"},
    {"status": "passed"},
], ids=["unknown-diff", "bad-status", "no-object"])
def test_buildable_status_refuses(box, params):
    diff = ok(create_diff(box, "map-text"))["phid"]
    if params.get("objectPHID") == "DIFF":
        params = {**params, "objectPHID": diff}
    failed(flat(box, "onebox.buildable.setstatus", params))
    assert ok(flat(box, "harbormaster.querybuildables",
                   {"buildablePHIDs[]": diff}))["data"] == []


# ------------------------------------------------------------ authentication

@pytest.mark.parametrize("send", [flat, as_params], ids=["flat", "params"])
def test_wrong_token_is_refused_and_stores_nothing(box, send):
    wrong = box.token[:-1] + ("0" if box.token[-1] != "0" else "1")
    content = uuid.uuid4().bytes
    diffs_before = query_diffs(box)
    created = ok(create_diff(box, "map-text"))
    diff_id, diff_phid = created["diffid"], created["phid"]

    calls = [
        ("file.upload", {"name": "x",
                         "data_base64": base64.b64encode(content).decode()}),
        ("differential.creatediff",
         {**DIFF_FIELDS, "changes": json.dumps(change_records())}),
        ("differential.setdiffproperty",
         {"diff_id": diff_id, "name": "local:commits", "data": "{}"}),
        ("harbormaster.queryautotargets",
         {"objectPHID": diff_phid, "targetKeys[0]": "arcanist.lint"}),
        ("repository.query", {}),
        ("differential.querydiffs", {}),
        ("file.download", {"phid": "PHID-FILE-" + "0" * 20}),
    ]
    for method, params in calls:
        # No token asks the client to log in; a wrong one is refused.
        for token, code in ((wrong, "ERR-INVALID-AUTH"),
                            ("", "ERR-INVALID-SESSION")):
            answer = send(box, method, params, token=token)
            assert answer["error_code"] == code, method
            assert answer["result"] is None

    assert allocate(box, content)["upload"] is True
    after = query_diffs(box)
    assert set(after) == set(diffs_before) | {diff_id}
    assert after[diff_id]["properties"] == {}
