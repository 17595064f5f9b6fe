"""`make demo`'s script from a checkout under /tmp: the ci init part runs
in a namespace with a scratch /tmp of its own, which must not hide the
checkout's programs from it."""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import (CHILD_TIMEOUT_SECONDS, ONEBOX_BIN, assert_no_sanitizer_report,
                      child_env, onebox_binary)

CHECKOUT = Path(__file__).resolve().parents[2]


def namespaces_permitted():
    if os.geteuid() != 0:
        return False
    probe = subprocess.run(["unshare", "--mount", "--net", "true"],
                           capture_output=True)
    return probe.returncode == 0


def test_demo_from_a_checkout_under_tmp(quorin_bin):
    onebox_binary()
    if not namespaces_permitted():
        pytest.skip("the ci init part of the demo runs as root in namespaces")
    checkout = Path(tempfile.mkdtemp(prefix="quorin-checkout.", dir="/tmp"))
    try:
        shutil.copytree(CHECKOUT / "scripts", checkout / "scripts")
        (checkout / "build").mkdir()
        shutil.copy2(quorin_bin, checkout / "build" / "quorin")
        shutil.copy2(ONEBOX_BIN, checkout / "build" / "velmora-onebox")
        home = checkout / "home"
        home.mkdir()
        result = subprocess.run(
            ["bash", "scripts/demo.sh", "build/quorin", "build/velmora-onebox"],
            cwd=checkout, env=child_env(home), stdin=subprocess.DEVNULL,
            capture_output=True, timeout=10 * CHILD_TIMEOUT_SECONDS)
    finally:
        shutil.rmtree(checkout, ignore_errors=True)
    out = result.stdout.decode(errors="replace")
    err = result.stderr.decode(errors="replace")
    assert_no_sanitizer_report(out + err)
    assert result.returncode == 0, f"stdout:\n{out[-4000:]}\nstderr:\n{err[-4000:]}"
    assert "ci init demo finished." in out
    assert out.rstrip().endswith("Demo finished.")
