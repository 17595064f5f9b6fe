"""`make install`'s files: the build's install step into a DESTDIR, under
two prefixes; the completion scripts and the manual page quorin.1 it
installs, generated from the command tree, checked with man and groff."""

import gzip
import os
import re
import shutil
import subprocess

import pytest

from conftest import CHILD_TIMEOUT_SECONDS, QUORIN_BIN, child_env

BUILD_DIR = QUORIN_BIN.parent

INSTALLED = [
    "bin/quorin",
    "bin/velmora-onebox",
    "share/bash-completion/completions/quorin",
    "share/doc/quorin/changelog.gz",
    "share/doc/quorin/copyright",
    "share/fish/vendor_completions.d/quorin.fish",
    "share/lintian/overrides/quorin",
    "share/man/man1/quorin.1.gz",
    "share/zsh/vendor-completions/_quorin",
]
# zsh has no vendor-completions folder outside /usr: its fpath holds
# <prefix>/share/zsh/site-functions for /usr/local.
ELSEWHERE = sorted(f.replace("zsh/vendor-completions", "zsh/site-functions")
                   for f in INSTALLED)


def install(destdir, prefix):
    if not (BUILD_DIR / "cmake_install.cmake").exists():
        pytest.skip(f"no CMake build at {BUILD_DIR}")
    env = dict(os.environ, DESTDIR=str(destdir))
    proc = subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix",
                           prefix], capture_output=True, text=True, env=env,
                          timeout=CHILD_TIMEOUT_SECONDS)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return sorted(str(p.relative_to(destdir)) for p in destdir.rglob("*")
                  if p.is_file())


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    root = tmp_path_factory.mktemp("destdir")
    files = install(root, "/usr")
    return root / "usr", files


def test_install_puts_exactly_these_files_under_the_prefix(installed,
                                                           tmp_path):
    _, files = installed
    assert files == ["usr/" + f for f in INSTALLED]
    other = install(tmp_path, "/opt/quorin")
    assert other == ["opt/quorin/" + f for f in ELSEWHERE]
    for name in ("bin/quorin", "bin/velmora-onebox"):
        assert os.access(tmp_path / "opt/quorin" / name, os.X_OK)


def test_installed_programs_run(installed, tmp_path):
    usr, _ = installed
    home = tmp_path / "home"
    home.mkdir()
    proc = subprocess.run([str(usr / "bin/quorin"), "completion", "bash"],
                          capture_output=True, text=True, env=child_env(home),
                          timeout=CHILD_TIMEOUT_SECONDS)
    assert proc.returncode == 0
    assert proc.stdout == (usr / "share/bash-completion/completions/quorin"
                           ).read_text()
    proc = subprocess.run([str(usr / "bin/velmora-onebox"), "--help"],
                          capture_output=True, text=True, env=child_env(home),
                          timeout=CHILD_TIMEOUT_SECONDS)
    assert "--data-dir" in proc.stdout + proc.stderr


def search_path(shell, script, env):
    proc = subprocess.run([shell, "-c", script], capture_output=True,
                          text=True, env=env, timeout=CHILD_TIMEOUT_SECONDS)
    assert proc.returncode == 0, proc.stderr
    return [line for line in proc.stdout.splitlines() if line]


@pytest.mark.parametrize("prefix", ["/usr", "/usr/local"])
def test_zsh_and_fish_find_the_completion_under_the_prefix(tmp_path, prefix):
    """The shells' own search paths, as they start with a clean
    environment, point at the installed scripts (moved under DESTDIR)."""
    if shutil.which("zsh") is None or shutil.which("fish") is None:
        pytest.skip("zsh and fish are installed by scripts/install-deps.sh")
    install(tmp_path, prefix)
    home = tmp_path / "home"
    home.mkdir()
    env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "LANG": "C.UTF-8"}
    fpath = search_path("zsh", "print -l $fpath", env)
    assert any((tmp_path / d.lstrip("/") / "_quorin").is_file()
               for d in fpath), fpath
    # fish reads vendor folders below each of XDG_DATA_DIRS, whose default
    # (when a session sets it) lists /usr/local/share before /usr/share.
    fish_env = dict(env, XDG_DATA_DIRS="/usr/local/share:/usr/share")
    complete = search_path("fish", "string join \\n $fish_complete_path",
                           fish_env)
    assert any((tmp_path / d.lstrip("/") / "quorin.fish").is_file()
               for d in complete), complete


def command_paths(quorin_bin, home):
    """Every command `quorin help` shows, walked group by group."""
    paths, todo = [], [[]]
    while todo:
        path = todo.pop()
        proc = subprocess.run([str(quorin_bin), *path, "--help"],
                              capture_output=True, text=True,
                              env=child_env(home),
                              timeout=CHILD_TIMEOUT_SECONDS)
        if "Available Commands:" not in proc.stdout:
            continue
        block = proc.stdout.split("Available Commands:\n")[1].split("\n\n")[0]
        for name in re.findall(r"^  (\S+)", block, re.M):
            paths.append(path + [name])
            todo.append(path + [name])
    return sorted(" ".join(["quorin", *p]) for p in paths)


@pytest.fixture(scope="module")
def manual(installed):
    usr, _ = installed
    return gzip.decompress((usr / "share/man/man1/quorin.1.gz").read_bytes())


def test_manual_has_a_section_per_command(manual, quorin_bin, tmp_path):
    if shutil.which("man") is None:
        pytest.skip("man is not installed (scripts/install-deps.sh)")
    page = tmp_path / "quorin.1"
    page.write_bytes(manual)
    proc = subprocess.run(["man", "-l", str(page)], capture_output=True,
                          text=True, timeout=CHILD_TIMEOUT_SECONDS,
                          env={"PATH": "/usr/bin:/bin", "MANPAGER": "cat",
                               "MANWIDTH": "100", "LANG": "C.UTF-8"})
    assert proc.returncode == 0, proc.stderr
    rendered = proc.stdout
    for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS",
                    "GLOBAL FLAGS", "ENVIRONMENT"):
        assert f"\n{heading}\n" in rendered, heading
    home = tmp_path / "home"
    home.mkdir()
    commands = command_paths(quorin_bin, home)
    assert "quorin cluster create" in commands and len(commands) > 25
    subsections = re.findall(r"^   (quorin(?: \S+)+)$", rendered, re.M)
    assert sorted(subsections) == commands
    assert "__man" not in rendered
    assert "--provider" in rendered and "NO_COLOR" in rendered


def test_manual_has_no_groff_warnings(manual):
    if shutil.which("groff") is None:
        pytest.skip("groff is not installed (scripts/install-deps.sh)")
    proc = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"],
                          input=manual, capture_output=True,
                          timeout=CHILD_TIMEOUT_SECONDS)
    assert proc.returncode == 0
    assert proc.stderr.decode() == ""
