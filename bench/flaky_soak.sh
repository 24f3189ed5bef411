#!/usr/bin/env bash
# The flaky-server soak in its long form: runs the download engine's soak test (three news servers
# on loopback that cut bodies off, answer slowly, lack articles on the first server, refuse
# connections for a while and drop them all now and then) ROUNDS times with a new seed each, with
# ENTRIES queue entries per round, and sums up. The test suite runs one short round of 50 entries.
#
#   bench/flaky_soak.sh [BUILD_DIR] [ROUNDS] [ENTRIES]     (defaults: build, 10, 50)
#
# Each round must end within TARVIK_SOAK_BOUND_SECONDS (default 300); TARVIK_SOAK_DROP_ALL=0 leaves
# out the servers' dropping of all their connections. Exits 1 when a round failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-10}
entries=${3:-50}
tests="$build/tests/tarvik_download_tests"
[ -x "$tests" ] || { echo "build the tests first: $tests is missing" >&2; exit 2; }

failed=0 complete=0 wrong=0 expected_failures=0 missing_group=0 total=0 seconds=0
for round in $(seq 1 "$rounds"); do
  seed=$((round * 7919 + ${TARVIK_SOAK_SEED_BASE:-0}))
  status=0
  output=$(TARVIK_SOAK_ENTRIES=$entries TARVIK_SOAK_SEED=$seed TARVIK_SOAK_DROP_ALL=${TARVIK_SOAK_DROP_ALL:-1} \
    TARVIK_SOAK_BOUND_SECONDS=${TARVIK_SOAK_BOUND_SECONDS:-300} \
    "$tests" --gtest_filter='FlakySoakTest.*' 2>&1) || status=$?
  line=$(echo "$output" | grep '^soak:' || true)
  echo "round $round (seed $seed): ${line#soak: }$([ $status = 0 ] || echo '  FAILED')"
  if [ $status != 0 ]; then
    failed=$((failed + 1))
    echo "$output" | grep -E 'Failure|Expected|Which is|entry ' | head -20
  fi
  read -r n c w f g s <<<"$(echo "$line" | sed -E 's/soak: ([0-9]+) entries, ([0-9]+) complete, ([0-9]+) with wrong bytes, ([0-9]+) failed as they should, ([0-9]+) missing group, ([0-9.]+) s/\1 \2 \3 \4 \5 \6/')"
  total=$((total + ${n:-0})); complete=$((complete + ${c:-0})); wrong=$((wrong + ${w:-0}))
  expected_failures=$((expected_failures + ${f:-0})); missing_group=$((missing_group + ${g:-0}))
  seconds=$(echo "$seconds + ${s:-0}" | bc)
done
echo "soak: $rounds rounds, $total entries, $complete complete, $wrong with wrong bytes," \
  "$expected_failures failed as they should (no server had them), $missing_group ended \"Missing Group\"," \
  "$failed rounds failed, ${seconds} s in all"
[ "$failed" -eq 0 ]
