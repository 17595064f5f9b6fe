#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz for SECONDS each (default 60), one at
# a time: the seeds in fuzz/corpus/<target>/ are read, new inputs go to
# build/fuzz/corpus/<target>/ so the committed seeds stay small. A crash,
# leak, sanitizer report, broken property or timeout fails the run, and the
# input that caused it is left in build/fuzz/findings/.
#   fuzz/run.sh [SECONDS] [TARGET...]
# FUZZ_SEED fixes libFuzzer's seed so a short run explores the same inputs
# every time (0, the default, lets libFuzzer pick one).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
bin=build/fuzz/fuzz
targets=("$@")
if ((${#targets[@]} == 0)); then
  for t in "$bin"/fuzz_*; do targets+=("${t#"$bin"/fuzz_}"); done
fi
mkdir -p build/fuzz/findings
failed=()
passed=0
for name in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$name"
  log="build/fuzz/findings/$name.log"
  if "$bin/fuzz_$name" -max_total_time="$seconds" -seed="${FUZZ_SEED:-0}" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/findings/$name-" \
      "build/fuzz/corpus/$name" "fuzz/corpus/$name" >"$log" 2>&1; then
    passed=$((passed + 1))
    echo "fuzz $name: ok, $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs in ${seconds}s"
  else
    failed+=("$name")
    echo "fuzz $name: FAILED (log: $log)"
    grep -E 'ERROR|property broken|runtime error|Test unit written' "$log" | head -5 || true
  fi
done
echo "fuzz: ${passed} passed, ${#failed[@]} failed"
((${#failed[@]} == 0))
