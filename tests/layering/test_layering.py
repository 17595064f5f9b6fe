"""Each folder of src/quorin may include only the folders below it."""
import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src" / "quorin"
INCLUDE = re.compile(r'^\s*#\s*include\s+"quorin/([a-z_]+)/', re.M)

# Folder -> folders its (non-test) code may include, itself included.
ALLOWED = {
    "util": {"util"},
    "diag": {"diag", "util"},
    "term": {"term", "diag", "util"},
    "login": {"login", "term", "diag", "util"},
    "platform": {"platform", "login", "term", "diag", "util"},
    "sys": {"sys", "util"},
}
COMMANDS_MAY_USE = {"platform", "login", "term", "diag", "util", "sys"}


def sources():
    for path in sorted(SRC.rglob("*")):
        if path.suffix in (".h", ".cpp") and not path.name.endswith("_test.cpp"):
            yield path


def allowed_for(folder):
    if folder == "cli":
        return None  # the top: it wires every command folder
    # A command folder (cluster, review, ...) uses the layers below cli and itself.
    return ALLOWED.get(folder, COMMANDS_MAY_USE | {folder})


@pytest.mark.parametrize("path", list(sources()), ids=lambda p: str(p.relative_to(SRC)))
def test_includes_point_down(path):
    rel = path.relative_to(SRC)
    if len(rel.parts) < 2:
        return  # main.cpp
    allowed = allowed_for(rel.parts[0])
    if allowed is None:
        return
    used = set(INCLUDE.findall(path.read_text()))
    assert used <= allowed, f"{rel} includes {sorted(used - allowed)}"


def test_the_table_knows_every_folder():
    folders = {p.name for p in SRC.iterdir() if p.is_dir()}
    assert {"util", "diag", "term", "login", "platform", "sys", "cli"} <= folders
