"""Shell completion: the scripts `quorin completion bash|zsh|fish` prints are
loaded in the real shells and asked for completions, as a user's Tab would."""

import re
import shutil
import subprocess

import pytest

from conftest import CHILD_TIMEOUT_SECONDS, child_env

SHELLS = ("bash", "zsh", "fish")

# The line before the cursor, and what completion must offer there: a set is
# the exact offer, a ("has", set) tuple a part of it, ("lacks", set) words it
# must not offer.
CASES = [
    ("quorin clu", {"cluster"}),
    ("quorin cluster ",
     {"create", "delete", "reconfigure", "list", "use", "ssh", "backup"}),
    ("quorin cluster create --pro", {"--provider"}),
    ("quorin cluster create --provider ", {"aws", "gce", "cc"}),
    ("quorin cluster create --provider=g", {"gce"}),
    ("quorin cluster create --provider=", {"aws", "gce", "cc"}),
    ("quorin credential create -p ", {"aws", "gce", "azure"}),
    ("quorin credential update --name x -p a", {"aws", "azure"}),
    ("quorin cluster list -o ", {"table", "json", "yaml"}),
    ("quorin credential list --output j", {"json"}),
    ("quorin config ", {"docker", "maven", "mvn", "npm"}),
    ("quorin completion ", {"bash", "zsh", "fish"}),
    ("quorin help cl", {"cluster"}),
    ("quorin composer ", {"add"}),
    ("quorin composer add --pass", {"--password", "--password-stdin"}),
    # A flag's value is not a command word; a boolean flag takes none.
    ("quorin -v 3 cluster l", {"list"}),
    ("quorin --logtostderr cluster u", {"use"}),
    ("quorin --v=2 composer ", {"add"}),
    ("quorin cluster create --",
     ("has", {"--provider", "--zone", "--nodes", "--do-not-delete", "--help",
              "--v", "--logtostderr", "--vmodule"})),
    ("quorin cluster create --k", ("lacks", {"--kubelet-version",
                                              "--kube-starter-version"})),
    ("quorin ", ("lacks", {"__man"})),
    ("quorin __", ("lacks", {"__man"})),
]


def shell_or_skip(shell):
    path = shutil.which(shell)
    if not path:
        pytest.skip(f"{shell} is not installed (scripts/install-deps.sh)")
    return path


@pytest.fixture(scope="module")
def scripts(quorin_bin, tmp_path_factory):
    folder = tmp_path_factory.mktemp("completion")
    home = folder / "home"
    home.mkdir()
    paths = {}
    for shell in SHELLS:
        proc = subprocess.run([str(quorin_bin), "completion", shell],
                              capture_output=True, env=child_env(home),
                              timeout=CHILD_TIMEOUT_SECONDS)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        paths[shell] = folder / f"quorin.{shell}"
        paths[shell].write_bytes(proc.stdout)
    return paths


def bash_words(line):
    """COMP_WORDS as bash builds them: "=" is a word of its own."""
    words = []
    for word in line.split(" "):
        if "=" in word and word.startswith("-"):
            name, _, value = word.partition("=")
            words += [name, "="] + ([value] if value else [])
        else:
            words.append(word)
    return words


def run_shell(argv, script_text):
    proc = subprocess.run(argv, input=script_text.encode(), capture_output=True,
                          timeout=CHILD_TIMEOUT_SECONDS,
                          env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent",
                               "LANG": "C.UTF-8"})
    assert proc.returncode == 0, proc.stderr.decode()
    return proc.stdout.decode()


def bash_complete(script, line):
    words = bash_words(line)
    quoted = " ".join("'" + w.replace("'", "'\\''") + "'" for w in words)
    out = run_shell(["bash", "--norc", "--noprofile"], f"""
source {script}
COMP_WORDS=({quoted})
COMP_CWORD={len(words) - 1}
COMP_LINE='{line}'
COMP_POINT=${{#COMP_LINE}}
_quorin
printf '%s\\n' "${{COMPREPLY[@]}}"
""")
    return {w for w in out.splitlines() if w}


def zsh_complete(script, line):
    words = line.split(" ")
    quoted = " ".join("'" + w + "'" for w in words)
    # compadd and _files stand in for the completion system's own; the
    # prefix filter is what zsh applies to what compadd is given.
    out = run_shell(["zsh", "-f"], f"""
compdef() {{ : }}
_files() {{ print -r -- '<files>' }}
compadd() {{
  local prefix=""
  while [[ $1 == -* ]]; do
    case $1 in
      -P) prefix=$2; shift 2 ;;
      --) shift; break ;;
      *) shift ;;
    esac
  done
  local w
  for w in "$@"; do print -r -- "$prefix$w"; done
}}
source {script}
words=({quoted})
CURRENT={len(words)}
_quorin
""")
    current = words[-1]
    offered = {w for w in out.splitlines() if w.startswith(current)}
    return {strip_flag(current, w) for w in offered}


def fish_complete(script, line):
    out = run_shell(["fish", "--no-config"],
                    f"source {script}\ncomplete -C '{line}'\n")
    current = line.split(" ")[-1]
    return {strip_flag(current, w.split("\t")[0]) for w in out.splitlines() if w}


def strip_flag(current, word):
    """zsh and fish offer "--flag=value" where bash offers "value"."""
    if current.startswith("-") and "=" in current:
        return word[len(current.partition("=")[0]) + 1:]
    return word


COMPLETERS = {"bash": bash_complete, "zsh": zsh_complete, "fish": fish_complete}


@pytest.mark.parametrize("shell", SHELLS)
def test_scripts_offer_the_command_tree(scripts, shell):
    shell_or_skip(shell)
    failures = []
    for line, want in CASES:
        got = COMPLETERS[shell](scripts[shell], line)
        if isinstance(want, set):
            ok = got == want
        elif want[0] == "has":
            ok = want[1] <= got
        else:
            ok = not (want[1] & got)
        if not ok:
            failures.append(f"{line!r}: want {want}, got {sorted(got)}")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("shell", SHELLS)
def test_scripts_parse(scripts, shell):
    shell_or_skip(shell)
    proc = subprocess.run([shell, "-n", str(scripts[shell])],
                          capture_output=True, timeout=CHILD_TIMEOUT_SECONDS)
    assert proc.returncode == 0, proc.stderr.decode()


def test_top_level_offer_is_the_help_s_command_list(quorin, scripts):
    """Every command the root help lists, and nothing else, is completed."""
    shell_or_skip("bash")
    helped = set(re.findall(r"^  (\S+) ", quorin("--help").stdout.split(
        "Available Commands:")[1].split("Flags:")[0], re.M))
    assert {"cluster", "completion", "help", "upgrade"} <= helped
    assert bash_complete(scripts["bash"], "quorin ") == helped


def test_a_flag_without_known_values_falls_back_to_file_names(scripts):
    shell_or_skip("zsh")
    words = "quorin credential update -f ".split(" ")
    out = run_shell(["zsh", "-f"], f"""
compdef() {{ : }}
_files() {{ print -r -- '<files>' }}
compadd() {{ print -r -- "$@" }}
source {scripts['zsh']}
words=({' '.join(repr(w) for w in words)})
CURRENT={len(words)}
_quorin
""")
    assert out.splitlines() == ["<files>"]


@pytest.mark.parametrize("argv, fragment", [
    (["completion"], "Error: name a shell: bash, zsh or fish"),
    (["completion", "tcsh"], 'Error: unknown shell "tcsh": use bash, zsh or fish'),
])
def test_unknown_shell_is_an_error(quorin, argv, fragment):
    result = quorin(*argv)
    assert result.status == 1
    assert fragment in result.stdout
