"""Revision status on the onebox: differential.revision.edit moves a revision
to accepted or closed, and differential.query / differential.revision.search
answer that status, across restarts."""

import json

import pytest

from conftest import conduit_call
from review_loop import add_team_user, review_onebox


def call(box, method, params, token=None):
    return conduit_call(box.conduit, method,
                        {**params, "api.token": token or box.token})


def ok(answer):
    assert answer["error_code"] is None, answer
    return answer["result"]


def new_revision(box, title):
    diff = ok(call(box, "differential.creatediff", {"changes": "[]"}))
    revision = ok(call(box, "differential.createrevision", {
        "fields": json.dumps({"title": title}), "diffid": str(diff["diffid"])}))
    return int(revision["revisionid"])


def edit(box, identifier, *types, token=None):
    return call(box, "differential.revision.edit", {
        "objectIdentifier": identifier,
        "transactions": json.dumps([{"type": t, "value": True} for t in types])},
        token)


def legacy(box, number):
    found = ok(call(box, "differential.query", {"ids[]": str(number)}))
    assert len(found) == 1, found
    return found[0]["status"], found[0]["statusName"]


def searched(box, constraints):
    result = ok(call(box, "differential.revision.search",
                     {"constraints": json.dumps(constraints)}))
    return {entry["id"]: entry["fields"]["status"]["value"]
            for entry in result["data"]}


def test_accept_and_close_are_answered_and_kept_across_restarts(tmp_path):
    box = review_onebox(tmp_path / "data", tmp_path / "run").start()
    try:
        first = new_revision(box, "First")
        second = new_revision(box, "Second")
        third = new_revision(box, "Third")
        assert legacy(box, first) == ("0", "Needs Review")
        # By "D<n>", by number and by PHID, also by another user of the team.
        other_token, _ = add_team_user(box, "reviewer")
        ok(edit(box, f"D{first}", "accept", token=other_token))
        ok(edit(box, str(second), "accept", "close"))
        phid = ok(call(box, "differential.query",
                       {"ids[]": str(third)}))[0]["phid"]
        ok(edit(box, phid, "accept", "reopen"))
        assert legacy(box, first) == ("2", "Accepted")
        assert legacy(box, second) == ("3", "Closed")
        assert legacy(box, third) == ("0", "Needs Review")
        assert searched(box, {}) == {first: "accepted", second: "published",
                                     third: "needs-review"}
        assert searched(box, {"ids": [first, third]}) == {
            first: "accepted", third: "needs-review"}
        assert searched(box, {"statuses": ["accepted"]}) == {first: "accepted"}
        open_ids = {int(r["id"]) for r in ok(call(
            box, "differential.query", {"status": "status-open"}))}
        assert open_ids == {first, third}
        accepted_ids = {int(r["id"]) for r in ok(call(
            box, "differential.query", {"status": "status-accepted"}))}
        assert accepted_ids == {first}
    finally:
        assert box.stop() == 0, box.stderr()
    box = review_onebox(tmp_path / "data", tmp_path / "run2").start()
    try:
        assert legacy(box, first) == ("2", "Accepted")
        assert legacy(box, second) == ("3", "Closed")
    finally:
        assert box.stop() == 0, box.stderr()


@pytest.mark.parametrize("identifier,types", [
    ("D999", ["accept"]),          # no such revision
    ("", ["accept"]),              # creating through edit is not kept
    ("D1", ["resign"]),            # a transaction the onebox does not keep
])
def test_edit_refuses_and_changes_nothing(tmp_path, identifier, types):
    box = review_onebox(tmp_path / "data", tmp_path / "run").start()
    try:
        number = new_revision(box, "Only")
        answer = edit(box, identifier, *types)
        assert answer["error_code"], answer
        assert answer["result"] is None
        assert legacy(box, number) == ("0", "Needs Review")
        wrong = edit(box, f"D{number}", "accept", token="api-wrong")
        assert wrong["error_code"], wrong
        assert legacy(box, number) == ("0", "Needs Review")
    finally:
        assert box.stop() == 0, box.stderr()
