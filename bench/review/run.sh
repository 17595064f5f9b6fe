#!/usr/bin/env bash
# Change-record benchmark: building the records of a 2,000-file review range
# against the one git diff call they start from.
# Usage: bench/review/run.sh [path/to/review_bench]
set -euo pipefail

bench=$(realpath "${1:-build/release/bench/review_bench}")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 "$here/make_repo.py" "$work/repo"
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
"$bench" "$work/repo" HEAD^ "${RUNS:-5}"
