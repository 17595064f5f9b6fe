#!/usr/bin/env bash
# Start-up benchmark: quorin against Debian's arcanist and git, in one run.
# Usage: bench/startup/run.sh [path/to/quorin]
set -euo pipefail

quorin=$(realpath "${1:-build/release/quorin}")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# No login and an API server that cannot be reached: nothing to talk to.
export HOME="$work"
export VELMORA_PROD_API_HOST=127.0.0.1
# The release check before each command meets a closed loopback port.
export VELMORA_RELEASE_STORAGE_URL=http://127.0.0.1:9 VELMORA_RELEASE_CDN_URL=http://127.0.0.1:9

# arcanist's help ends with status 77, so failures are checked here instead.
"$quorin" --help >/dev/null
"$quorin" version >/dev/null

hyperfine -N -i --warmup 20 --runs "${RUNS:-300}" --export-json "$work/startup.json" \
  --command-name "quorin --help" "$quorin --help" \
  --command-name "quorin version" "$quorin version" \
  --command-name "arcanist help --" "arcanist help --" \
  --command-name "git --version" "git --version" >/dev/null

/usr/bin/python3 "$here/report.py" "$work/startup.json"
