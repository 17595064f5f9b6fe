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

"$onebox" --data-dir "$work/onebox" >"$work/onebox.out" 2>"$work/onebox.err" &
onebox_pid=$!
cleanup() {
  kill -TERM "$onebox_pid" 2>/dev/null && wait "$onebox_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for _ in $(seq 100); do
  grep -q '^ready$' "$work/onebox.out" 2>/dev/null && break
  sleep 0.1
done
grep -q '^ready$' "$work/onebox.out" || { cat "$work/onebox.err" >&2; exit 1; }
field() { sed -n "s/^$1: //p" "$work/onebox.out"; }

step() {
  printf '\n\033[1m$ quorin %s\033[0m\n' "$*"
  "$quorin" "$@" || printf '(exit status %d)\n' "$?"
}

echo "velmora-onebox is serving the platform API on $(field grpcs) and Conduit on $(field conduit)."
step --help
step cluster
step clustr

# Until `quorin login` exists, a login to the onebox is written by hand.
conduit=$(field conduit)
mkdir -p "$HOME/.velmora"
cat >"$HOME/.velmora/quorinrc.json" <<JSON
{"context": "${conduit#http://}", "auths": [{"apiserver": "$(field grpcs)", "env": "onebox",
 "team_id": "onebox", "username": "admin", "token": "$(field token)",
 "settings": {}, "network": {"cluster_urls": {}, "public_urls": {},
 "team_urls": {"scheme": "http", "base_addr": "${conduit#http://}"}}}]}
JSON
chmod 600 "$HOME/.velmora/quorinrc.json"
step git
step -v 1 composer
echo
echo "Demo finished."
