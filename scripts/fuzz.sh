#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and runs
# them: every target, or the one named, for SECONDS each (default 60).
#
#   scripts/fuzz.sh                      # every target, 60 s each
#   scripts/fuzz.sh fuzz_nzb 600         # one target for ten minutes
#   scripts/fuzz.sh all 20               # what CI runs
#   scripts/fuzz.sh --list               # the target names
#
# Each target starts from its seeds in tests/fuzz/corpus/<target>/ and from what earlier runs
# found, kept in <build>/corpus/<target>/ (the seeds are never written to). A crash, leak, time-out
# or failed check leaves its input in <build>/artifacts/ and makes the script fail; rerun it with
#   <build>/tests/fuzz/<target> <build>/artifacts/<file>
# Environment: TARVIK_FUZZ_BUILD_DIR (default build-fuzz), TARVIK_FUZZ_JOBS (build jobs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build_dir=${TARVIK_FUZZ_BUILD_DIR:-build-fuzz}
target=${1:-all}
seconds=${2:-60}
targets=(fuzz_data_packet fuzz_join_decode fuzz_nzb fuzz_search_answer fuzz_segment_list fuzz_nntp
         fuzz_settings fuzz_queue_file fuzz_index_request fuzz_index_nzb fuzz_newznab_request
         fuzz_par2_set fuzz_newznab_answer fuzz_rar5_headers)

if [ "$target" = --list ]; then
  printf '%s\n' "${targets[@]}"
  exit 0
fi
if [ "$target" != all ]; then
  found=0
  for t in "${targets[@]}"; do [ "$t" = "$target" ] && found=1; done
  if [ $found = 0 ]; then
    echo "unknown fuzz target: $target (scripts/fuzz.sh --list)" >&2
    exit 2
  fi
  targets=("$target")
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVIK_FUZZ=ON -DTARVIK_BUILD_TESTS=OFF -DTARVIK_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build_dir" -j "${TARVIK_FUZZ_JOBS:-$(nproc)}" --target "${targets[@]}"

# Files the targets write go to memory where there is some: the settings and queue writes flush
# to disk, which would make a disk-bound target of a parser.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

mkdir -p "$build_dir/artifacts" "$build_dir/fuzz-logs"
failed=()
printf '%-20s %12s %10s %8s  %s\n' target executions exec/s corpus result
for t in "${targets[@]}"; do
  work="$build_dir/corpus/$t"
  log="$build_dir/fuzz-logs/$t.log"
  mkdir -p "$work"
  status=0
  "$build_dir/tests/fuzz/$t" "$work" "tests/fuzz/corpus/$t" -max_total_time="$seconds" -timeout=30 \
    -rss_limit_mb=2560 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$build_dir/artifacts/$t-" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  result=ok
  if [ $status != 0 ]; then
    result="FAILED ($(grep -m1 -E 'check failed|ERROR|SUMMARY|==[0-9]+==' "$log" | cut -c1-80); see $log)"
    failed+=("$t")
    # The log stays in the build folder, which a CI machine does not keep: its end goes to stderr.
    { echo "--- end of $log:"; grep -v -E '^#[0-9]+' "$log" | tail -n 25; } >&2
  fi
  printf '%-20s %12s %10s %8s  %s\n' "$t" "${runs:-?}" "${rate:-?}" "$(ls "$work" | wc -l)" "$result"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]} (inputs in $build_dir/artifacts/)" >&2
  exit 1
fi
