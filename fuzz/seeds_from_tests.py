#!/usr/bin/env python3
"""Refreshes the seed corpora (corpus/<target>/) from the unit tests'
fixtures: the string literals of the tests that exercise each parser.

Run from anywhere: python3 fuzz/seeds_from_tests.py. Only literals of at
least 12 bytes are taken; files are named by the SHA-1 of their content, so
running it again adds nothing twice. Seeds written by hand (realistic-size
inputs) stay as they are.
"""
import hashlib
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src" / "quorin"

# target -> (test files, prefix byte put before each seed, or None)
TARGETS = {
    "diff_parser": (["review/diff_parser_test.cpp", "review/change_records_test.cpp"], None),
    "server_patch": (["review/patch_text_test.cpp", "review/change_test.cpp",
                      "review/server_patch_test.cpp", "review/hunk_splitter_test.cpp"], None),
    "conduit_answer": (["review/conduit_test.cpp"], None),
    "credential": (["credential/cloud_credential_test.cpp", "credential/csv_test.cpp",
                    "credential/ini_test.cpp"], b"\x00"),
    "login_store": (["login/auth_test.cpp", "login/store_test.cpp"], b"\x00"),
    "kubeconfig": (["cluster/kubeconfig_test.cpp", "util/yaml_test.cpp"], None),
    "docker_config": (["artifacts/docker_config_test.cpp"], None),
    "maven_settings": (["artifacts/maven_settings_test.cpp"], None),
    "npmrc": (["artifacts/npmrc_test.cpp"], None),
    "commit_message": (["review/commit_message_test.cpp", "review/revision_message_test.cpp"], None),
    "kube_lists": (["cluster/backup_plan_test.cpp", "cluster/backup_test.cpp"], None),
    "ci_params": (["ci/params_test.cpp"], None),
}

RAW = re.compile(r'R"([^(\s]*)\((.*?)\)\1"', re.S)
PLAIN_RUN = re.compile(r'(?:"(?:[^"\\\n]|\\.)*"\s*)+')
PLAIN = re.compile(r'"((?:[^"\\\n]|\\.)*)"')


def literals(text):
    for m in RAW.finditer(text):
        yield m.group(2).encode()
    text = RAW.sub("", text)
    for run in PLAIN_RUN.finditer(text):
        joined = "".join(PLAIN.findall(run.group(0)))
        try:
            yield joined.encode("latin-1", "backslashreplace").decode(
                "unicode_escape").encode("latin-1", "replace")
        except (UnicodeDecodeError, UnicodeEncodeError):
            continue


def main():
    for target, (files, prefix) in TARGETS.items():
        out = ROOT / "fuzz" / "corpus" / target
        out.mkdir(parents=True, exist_ok=True)
        for name in files:
            path = SRC / name
            if not path.exists():
                continue
            for seed in literals(path.read_text(errors="replace")):
                if len(seed) < 12:
                    continue
                if prefix:
                    seed = prefix + seed
                digest = hashlib.sha1(seed).hexdigest()
                (out / digest).write_bytes(seed)


if __name__ == "__main__":
    main()
