#!/usr/bin/env bash
# The onebox's side of `quorin git diff --create` of a 2,000-file range:
# differential.creatediff of the records quorin builds, then querydiffs.
# Usage: bench/onebox/creatediff.sh [path/to/creatediff_bench]
set -euo pipefail

bench=$(realpath "${1:-build/release/bench/creatediff_bench}")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 "$here/../review/make_repo.py" "$work/repo"
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
"$bench" "$work/repo" HEAD^ "${RUNS:-7}"
