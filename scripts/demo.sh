#!/usr/bin/env bash
# A short scripted quorin session against a velmora-onebox on loopback.
# Usage: scripts/demo.sh <quorin> <velmora-onebox>
set -euo pipefail

quorin=$(realpath "$1")
onebox=$(realpath "$2")
work=$(mktemp -d)
export HOME="$work/home"
export NO_PROXY='*' no_proxy='*'
mkdir -p "$HOME"

# The team's repository, under the onebox's public base "onebox.test" (a
# name that never resolves; git reaches it through scripts/git-ssh-local.sh).
origin=ssh://git@git.onebox.test/onebox/r.git
"$onebox" --data-dir "$work/onebox" --repository "r=$origin" \
  >"$work/onebox.out" 2>"$work/onebox.err" &
onebox_pid=$!
second_pid=""
cleanup() {
  for pid in "$onebox_pid" $second_pid; do
    kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

for _ in $(seq 100); do
  grep -q '^ready$' "$work/onebox.out" 2>/dev/null && break
  sleep 0.1
done
grep -q '^ready$' "$work/onebox.out" || { cat "$work/onebox.err" >&2; exit 1; }
field() { sed -n "s/^$1: //p" "$work/onebox.out"; }
# Everything quorin reaches stays on this machine: the onebox plays the
# release store too, logins use its CA, and no browser is opened.
export VELMORA_RELEASE_STORAGE_URL=$(field conduit) VELMORA_RELEASE_CDN_URL=$(field conduit)
export VELMORA_PROD_API_HOST=127.0.0.1 VELMORA_QA_API_HOST=127.0.0.1
export SSL_CERT_FILE=$(field ca) BROWSER=true

step() {
  printf '\n\033[1m$ quorin %s\033[0m\n' "$*"
  "$quorin" "$@" || printf '(exit status %d)\n' "$?"
}

echo "velmora-onebox is serving the platform API on $(field grpcs) and Conduit on $(field conduit)."
step --help
step cluster
step clustr

conduit=$(field conduit)
echo
echo "Logging in with the token the onebox printed, piped as a script would:"
printf '%s\n' "$(field token)" | step login --apiserver "$(field grpcs)"
step version

# A second team, on a second onebox, then back to the first with switch.
"$onebox" --data-dir "$work/second" --team second >"$work/second.out" 2>"$work/second.err" &
second_pid=$!
for _ in $(seq 100); do
  grep -q '^ready$' "$work/second.out" 2>/dev/null && break
  sleep 0.1
done
second() { sed -n "s/^$1: //p" "$work/second.out"; }
SSL_CERT_FILE=$(second ca) step login --apiserver "$(second grpcs)" <<<"$(second token)"
first_choice=$(printf '%s\n%s\n' "${conduit#http://}" "$(second conduit | sed 's#http://##')" |
  sort | grep -n -x -F "${conduit#http://}" | cut -d: -f1)
step switch <<<"$first_choice"
step git
step -v 1 composer

# --- Artifact repositories: Docker, Maven and npm pointed at Storvik, and a
# repository added to the onebox's Storvik Composer service. The tools'
# settings go to a throwaway HOME of their own; the Storvik hosts are names of
# the onebox's domain, the Composer service is the onebox itself.
(
  tools_home="$work/tools-home"
  mkdir -p "$tools_home/.velmora" "$tools_home/.m2"
  cp -p "$HOME/.velmora/quorinrc.json" "$tools_home/.velmora/"
  export HOME="$tools_home"
  export VELMORA_STORVIK_DOCKER_HOST=docker.storvik.onebox.test
  export VELMORA_STORVIK_MAVEN_HOST=maven.storvik.onebox.test
  export VELMORA_STORVIK_NPM_HOST=npm.storvik.onebox.test
  export VELMORA_STORVIK_COMPOSER_URL="$conduit/storvik/composer"
  step config docker
  step config maven
  step config npm
  # Tokens are masked: this is a demo, but it may be screen-shared.
  mask() { sed -E 's/("auth": ")[^"]*/\1…/; s/(_password=").*/\1…"/; s#(<password>)[^<]*#\1…#'; }
  for f in .docker/config.json .m2/settings.xml .npmrc; do
    printf '\n~/%s:\n' "$f"
    mask <"$HOME/$f"
  done
  step composer add my-packages 'https://git.example/packages.git?ref=main&depth=1'
  printf '\nThe onebox now lists the team'"'"'s Composer repositories:\n'
  # The credential goes to curl on its standard input, not on its command line.
  printf 'user = "onebox.admin:bearer:%s"\n' "$(field token)" |
    curl -s --noproxy '*' -K - "$conduit/storvik/composer" || true
  echo
)

# --- Cloud credentials and clusters: a credential piped in as JSON, a cluster
# created with AWS keys piped in, and its kubeconfig entry selected for kubectl
# (in the throwaway HOME). The login talks TLS to the onebox's own CA.
(
  export SSL_CERT_FILE="$(field ca)"
  piped() {
    local text=$1
    shift
    printf '\n\033[1m$ printf ... | quorin %s\033[0m\n' "$*"
    printf '%s' "$text" | "$quorin" "$@" || printf '(exit status %d)\n' "$?"
  }
  piped '{"client_id": "demo-client", "project_id": "demo-project"}' \
    credential create -p gce demo-gce
  step credential list
  piped $'[default]\naws_access_key_id = AKIADEMO\naws_secret_access_key = demo\n' \
    cluster create --provider=aws --zone=us-east-1a --nodes=t3.small:2,t3.large:1 demo
  step cluster list
  step cluster use demo
  printf '\n\033[1m$ kubectl config current-context\033[0m\n'
  if command -v kubectl >/dev/null 2>&1; then
    kubectl config current-context || true
  else
    echo "(kubectl is not installed: scripts/install-deps.sh brings it)"
  fi
  step cluster backup --cluster-name=demo --backup-dir="$work/backup" --sanitize
  printf '\n\033[1m$ find backup -type f | sort\033[0m\n'
  (cd "$work" && find backup -type f | sort)
)
# --- Review loop: a revision created from a 3-commit branch, updated by a
# second `git diff` once the branch has grown, patched into a second clone,
# accepted and landed. The origin is a bare
# repository on this machine; the editor is a script that writes the message.
(
  export GIT_SSH_COMMAND="$(cd "$(dirname "$0")" && pwd)/git-ssh-local.sh"
  export ONEBOX_GIT_ROOT="$work/git" GIT_CONFIG_NOSYSTEM=1
  export GIT_AUTHOR_NAME="Onebox Admin" GIT_AUTHOR_EMAIL=admin@onebox.test
  export GIT_COMMITTER_NAME="Onebox Admin" GIT_COMMITTER_EMAIL=admin@onebox.test
  export EDITOR="$work/editor.sh"
  printf '#!/bin/sh\ncp "%s/message" "$1"\n' "$work" >"$EDITOR"
  chmod +x "$EDITOR"
  git init -q --bare -b master "$ONEBOX_GIT_ROOT/onebox/r.git"
  git clone -q "$origin" "$work/r" 2>/dev/null
  cd "$work/r"
  git checkout -q -b master
  echo "A project" >README && git add README && git commit -q -m "Base"
  git push -q origin master
  git checkout -q -b topic
  for n in 1 2 3; do
    echo "part $n" >"part$n.txt" && git add "part$n.txt" && git commit -q -m "Add part $n"
  done
  printf 'Add three parts\n\nSummary: the parts of the project.\n\nTest Plan: read them.\n\nReviewers: admin\n' \
    >"$work/message"
  printf '\n\033[1m$ git log --oneline origin/master..topic\033[0m\n'
  git log --oneline origin/master..topic
  # Enter takes origin/master as the default base of the range.
  step git diff <<<""
  printf '\n\033[1m$ git log -1 --format=%%B\033[0m\n'
  git log -1 --format=%B
  echo "part 4" >part4.txt && git add part4.txt && git commit -q -m "Add part 4"
  printf 'Add a fourth part\n\nAsked for in review.\n' >"$work/message"
  step git diff </dev/null
  # A second clone applies the revision as the reviewer would see it.
  git clone -q "$origin" "$work/r2" 2>/dev/null
  (cd "$work/r2" && step git patch D1 && printf '\n\033[1m$ git log --stat -1\033[0m\n' &&
    git log --stat -1 | cat)
  # The reviewer accepts: a Conduit call, as on a real server.
  printf '\n\033[1m$ (reviewer accepts D1: differential.revision.edit)\033[0m\n'
  python3 - "$(field conduit)" "$(field token)" <<'PY'
import json, sys, urllib.parse, urllib.request
body = urllib.parse.urlencode({
    "api.token": sys.argv[2], "objectIdentifier": "D1",
    "transactions": json.dumps([{"type": "accept", "value": True}])}).encode()
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
answer = json.load(opener.open(sys.argv[1] + "/api/differential.revision.edit", body, timeout=30))
print("D1 accepted" if answer["error_code"] is None else answer)
PY
  step git land
  printf '\n\033[1m$ git log --format="%%h %%an %%s" origin/master\033[0m\n'
  git log --format="%h %an %s" origin/master
)
step logout
# CI installation of a master and an agent, in a namespace (root only).
bash "$(dirname "$0")/demo-ci.sh" "$quorin" "$onebox"
echo
echo "Demo finished."
