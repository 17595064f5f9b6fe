#!/usr/bin/env bash
# Start-up benchmark: quorin against Debian's arcanist and git, in one run.
# Usage: bench/startup/run.sh [path/to/quorin]
set -euo pipefail

quorin=$(realpath "${1:-build/release/quorin}")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
store_pid=
cleanup() {
  if [ -n "$store_pid" ]; then kill "$store_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# No login and an API server that cannot be reached: nothing to talk to.
export HOME="$work"
export VELMORA_PROD_API_HOST=127.0.0.1

# The release check before each command that runs an action asks a store on
# loopback, which answers with an index holding this build's version only.
version=$("$quorin" version | sed -n 's/^Version = //p' | head -n 1)
/usr/bin/python3 "$here/release_store.py" "${version:-0.0.0}" "$work/port" &
store_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
store="http://127.0.0.1:$(cat "$work/port")"
export VELMORA_RELEASE_STORAGE_URL="$store" VELMORA_RELEASE_CDN_URL="$store"

# arcanist's help ends with status 77, so failures are checked here instead.
"$quorin" --help >/dev/null
"$quorin" version >/dev/null
"$quorin" ci >/dev/null

hyperfine -N -i --warmup 20 --runs "${RUNS:-300}" --export-json "$work/startup.json" \
  --command-name "quorin --help" "$quorin --help" \
  --command-name "quorin version" "$quorin version" \
  --command-name "quorin ci" "$quorin ci" \
  --command-name "arcanist help --" "arcanist help --" \
  --command-name "git --version" "git --version" \
  --command-name "true" "/bin/true" >/dev/null

/usr/bin/python3 "$here/report.py" "$work/startup.json"
