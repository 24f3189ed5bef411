#!/usr/bin/env bash
# Crash and restart: posts a multi-file post to the local INN (scripts/start-inn.sh), starts
# `tarvik-cli get` on its NZB and kills it with SIGKILL at a random moment (while it fetches,
# decodes or saves the queue), then runs `tarvik-cli download` and kills that too, again and
# again. After every kill the saved queue must load and hold every entry exactly once; whenever a
# run gets to its end, every file must be there byte for byte and no temporary file may be left
# outside PartialDownloads; then the round starts over with `get`.
#
#   bench/crash_restart.sh [BUILD_DIR] [KILLS]     (defaults: build, 100)
#
# Environment: TARVIK_CRASH_FILES (8), TARVIK_CRASH_FILE_SIZE (12000000 bytes),
# TARVIK_CRASH_PART_SIZE (400000), TARVIK_CRASH_CONNECTIONS (4), TARVIK_CRASH_SEED (random),
# TARVIK_KEEP=1 keeps the work folder. Exits 1 when any check failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
kills_wanted=${2:-100}
files=${TARVIK_CRASH_FILES:-8}
size=${TARVIK_CRASH_FILE_SIZE:-12000000}
part_size=${TARVIK_CRASH_PART_SIZE:-400000}
connections=${TARVIK_CRASH_CONNECTIONS:-4}
RANDOM=${TARVIK_CRASH_SEED:-$$}
work=$(mktemp -d /tmp/tarvik-crash-XXXXXX)
# shellcheck source=bench/lib/crash_kit.sh
. "$root/bench/lib/crash_kit.sh"
trap crash_kit_cleanup EXIT
crash_kit_prepare

# After a run that ended by itself: every file whole, nothing left over, every entry Complete.
check_finished() {
  check_download_folder
  if grep -qv $'^Complete\t' "$work/run.out"; then fail "not every entry ended Complete: $(cat "$work/run.out")"; fi
}

# One run without a kill gives the time over which kills are spread.
start=$(date +%s%N)
"$cli" --profile "$profile" get -o "$out" "$post/post.nzb" >"$work/run.out" 2>"$work/run.err" ||
  { cat "$work/run.out" "$work/run.err"; exit 1; }
whole_ms=$((($(date +%s%N) - start) / 1000000))
check_finished
echo "an uninterrupted run takes ${whole_ms} ms; kills are spread over 0..$((whole_ms * 6 / 5)) ms"

kills=0 rounds=0 gets=0 downloads=0 early_kills=0 environment_retries=0
new_round() {
  rm -rf "$out" "$profile/tarvik.DAT"
  mode=get
}
new_round
while [ "$kills" -lt "$kills_wanted" ]; do
  if [ "$mode" = get ]; then
    args=(get -o "$out" "$post/post.nzb")
    gets=$((gets + 1))
  else
    args=(download -o "$out")
    downloads=$((downloads + 1))
  fi
  "$cli" --profile "$profile" "${args[@]}" >"$work/run.out" 2>"$work/run.err" &
  pid=$!
  delay_ms=$((RANDOM * 32768 + RANDOM))
  delay_ms=$((delay_ms % (whole_ms * 6 / 5 + 1)))
  sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
  killed=0
  if kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null; then killed=1; fi
  status=0
  { wait "$pid"; } 2>/dev/null || status=$?
  if [ "$killed" = 1 ] && [ "$status" -eq 137 ]; then
    kills=$((kills + 1))
    environment_retries=0
    check_queue
    # Until the import of the round is saved, the round goes on with `get`.
    if [ "$rows" -gt 0 ]; then mode=download; elif [ "$mode" = get ]; then early_kills=$((early_kills + 1)); fi
  elif [ "$status" -ne 0 ] && grep -q 'no news server connection could be opened' "$work/run.err"; then
    # The shared news server was restarted or full: not the program's fault; the same run again.
    environment_retries=$((environment_retries + 1))
    [ "$environment_retries" -lt 20 ] || { echo "the news server stays unreachable"; exit 1; }
    sleep 2
    continue
  else
    environment_retries=0
    if [ "$status" -ne 0 ]; then fail "${args[0]} ended with $status: $(tail -3 "$work/run.err")"; fi
    check_queue
    check_finished
    rounds=$((rounds + 1))
    new_round
  fi
done

echo "kills: $kills ($early_kills of them before get had saved its import), runs of get: $gets," \
  "runs of download: $downloads, rounds finished: $rounds, files corrupt: $corrupt, failed checks: $failures"
[ "$failures" -eq 0 ]
