#!/usr/bin/env bash
# Crash and restart of the window: queues a multi-file post from the local INN
# (scripts/start-inn.sh) with `tarvik-cli import`, starts the window on that profile (offscreen,
# `--download` presses "Download"), kills it with SIGKILL at a random moment (while it fetches,
# decodes or saves the queue) and starts it again, cycle after cycle. After every kill the saved
# queue must load and hold every entry exactly once, and the next start must take the profile (the
# killed window's lock and socket must not stop it); now and then a second start checks that the
# new window answers on its socket. Once the saved queue shows every entry "Complete",
# `tarvik-cli download` ends the round, every file must be there byte for byte and no temporary
# file may be left outside PartialDownloads; the next round queues the post again. After the last
# cycle the window runs until the queue is complete and the same checks follow.
#
#   bench/window_crash_restart.sh [BUILD_DIR] [CYCLES]     (defaults: build, 20)
#
# Environment: TARVIK_CRASH_FILES (8), TARVIK_CRASH_FILE_SIZE (12000000 bytes),
# TARVIK_CRASH_PART_SIZE (400000), TARVIK_CRASH_CONNECTIONS (4), TARVIK_CRASH_SEED (random),
# TARVIK_KEEP=1 keeps the work folder, TARVIK_VERBOSE=1 prints a line a cycle. Exits 1 when any check failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cycles_wanted=${2:-20}
files=${TARVIK_CRASH_FILES:-8}
size=${TARVIK_CRASH_FILE_SIZE:-12000000}
part_size=${TARVIK_CRASH_PART_SIZE:-400000}
connections=${TARVIK_CRASH_CONNECTIONS:-4}
RANDOM=${TARVIK_CRASH_SEED:-$$}
window="$build/src/tarvik"
work=$(mktemp -d /tmp/tarvik-window-crash-XXXXXX)
window_pid=""
# shellcheck source=bench/lib/crash_kit.sh
. "$root/bench/lib/crash_kit.sh"
cleanup() {
  [ -n "$window_pid" ] && kill -KILL "$window_pid" 2>/dev/null || true
  crash_kit_cleanup
}
trap cleanup EXIT

export QT_QPA_PLATFORM=offscreen
# The window's socket goes to a runtime folder of the run's own, where what a killed window
# leaves can be seen.
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
crash_kit_prepare
mkdir -p "$out"
"$cli" --profile "$profile" set DownloadDirectory="$out" >/dev/null

lost=0 doubled=0 strays=0 compared=0 missing=0 rounds=0

now_ms() { echo $(($(date +%s%N) / 1000000)); }
sleep_ms() { sleep "$(printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)))"; }

start_window() {
  "$window" --profile "$profile" --download >"$work/window.out" 2>&1 &
  window_pid=$!
}

# Kills the window; true when it was still running (a window never ends by itself).
kill_window() {
  local status=0 alive=0
  kill -0 "$window_pid" 2>/dev/null && kill -KILL "$window_pid" 2>/dev/null && alive=1
  { wait "$window_pid"; } 2>/dev/null || status=$?
  window_pid=""
  if [ "$alive" = 0 ] || [ "$status" -ne 137 ]; then
    fail "the window ended by itself (exit $status): $(tail -3 "$work/window.out")"
    return 1
  fi
}

# The saved queue after a kill: loads, every entry once. Sets `complete` when all are "Complete".
check_saved_queue() {
  check_queue
  lost=$((lost + queue_lost)) doubled=$((doubled + queue_doubled))
  complete=0
  if [ "$rows" -eq 0 ]; then
    fail "the saved queue lost every entry"
    lost=$((lost + files))
    return 0
  fi
  if [ "$(queue_column Status | grep -cvx Complete)" -eq 0 ]; then complete=1; fi
}

# Only a check of the queue file that does not fail the run: while the window runs.
queue_complete() {
  "$cli" --profile "$profile" queue >"$work/poll.txt" 2>/dev/null || return 1
  [ "$(tail -n +2 "$work/poll.txt" | wc -l)" -eq "$files" ] &&
    [ "$(tail -n +2 "$work/poll.txt" | cut -f4 | grep -cvx Complete)" -eq 0 ]
}

# Runs the window until its saved queue shows every entry "Complete" (at most `limit` ms), then
# kills it. Sets `took_ms`, and `fetch_from_ms` and `fetch_to_ms` to when part files were first and
# last seen.
run_window_to_the_end() {
  local limit=$1 started
  started=$(now_ms)
  fetch_from_ms="" fetch_to_ms=""
  start_window
  until queue_complete; do
    if [ -n "$(find "$out" -path '*/PartialDownloads/*' 2>/dev/null)" ]; then
      [ -n "$fetch_from_ms" ] || fetch_from_ms=$(($(now_ms) - started))
      fetch_to_ms=$(($(now_ms) - started))
    fi
    if [ $(($(now_ms) - started)) -gt "$limit" ]; then
      fail "the window did not complete the queue within $limit ms"
      break
    fi
    kill -0 "$window_pid" 2>/dev/null || break
    sleep 0.2
  done
  took_ms=$(($(now_ms) - started))
  kill_window || true
}

new_round() {
  rm -rf "$out" "$profile/tarvik.DAT"
  mkdir "$out"
  "$cli" --profile "$profile" import "$post/post.nzb" >/dev/null
}

# A round ends with tarvik-cli downloading what the window left (nothing, when the window got to
# the end): every entry Complete, every file byte-exact, nothing left over.
finish_round() {
  if ! "$cli" --profile "$profile" download -o "$out" >"$work/run.out" 2>"$work/run.err"; then
    fail "tarvik-cli download after the window ended with an error: $(tail -3 "$work/run.err")"
  elif grep -qv $'^Complete\t' "$work/run.out"; then
    fail "not every entry ended Complete: $(cat "$work/run.out")"
  fi
  check_download_folder
  rounds=$((rounds + 1))
}

# One run of the window without a kill gives the time over which kills are spread.
new_round
run_window_to_the_end 600000
whole_ms=$took_ms
# The busy part: from a little before the first part file to the queue save after the last one.
busy_from_ms=$(((${fetch_from_ms:-0} > 500 ? ${fetch_from_ms:-0} : 500) - 500))
busy_to_ms=$((${fetch_to_ms:-$whole_ms} + 3500))
[ "$busy_to_ms" -le "$whole_ms" ] || busy_to_ms=$whole_ms
check_saved_queue
finish_round
echo "an uninterrupted window run takes ${whole_ms} ms, part files seen from ${fetch_from_ms:-?} to" \
  "${fetch_to_ms:-?} ms; three kills in four fall in ${busy_from_ms}..${busy_to_ms} ms, the others in" \
  "0..$((whole_ms * 6 / 5)) ms"

cycles=0 fetch_kills=0 decoding_kills=0 save_kills=0 other_kills=0 hand_overs=0 checks=0
new_round
while [ "$cycles" -lt "$cycles_wanted" ]; do
  cycles=$((cycles + 1))
  # Most kills fall while the window downloads, decodes and saves; start-up takes much of a run.
  delay_ms=$((RANDOM * 32768 + RANDOM))
  if [ $((RANDOM % 4)) -ne 0 ]; then
    delay_ms=$((busy_from_ms + delay_ms % (busy_to_ms - busy_from_ms + 1)))
  else
    delay_ms=$((delay_ms % (whole_ms * 6 / 5 + 1)))
  fi
  started=$(now_ms)
  start_window
  # Now and then a second start, which must hand itself to the window that took the profile
  # after a killed one, and end at once.
  if [ "$delay_ms" -gt 3000 ] && [ $((cycles % 3)) -eq 0 ]; then
    sleep 1.5
    if timeout 30 "$window" --profile "$profile" >"$work/second.out" 2>&1; then
      hand_overs=$((hand_overs + 1))
    else
      fail "a second start did not reach the restarted window: $(tail -3 "$work/second.out")"
    fi
  fi
  left_ms=$((delay_ms - ($(now_ms) - started)))
  [ "$left_ms" -le 0 ] || sleep_ms "$left_ms"
  kill_window || true

  # What the killed window was doing, from what it left behind.
  fetching=0 decoding=0 saving=0
  if [ -n "$(find "$out" -path '*/PartialDownloads/*' -type f 2>/dev/null)" ]; then fetching=1; fi
  for original in "$post/originals"/*; do
    made="$out/$group/$(basename "$original")"
    if [ -f "$made" ] && ! cmp -s "$original" "$made"; then decoding=1; fi
  done
  if [ -n "$(find "$profile" -name 'tarvik.DAT.tmp*')" ]; then saving=1; fi
  fetch_kills=$((fetch_kills + fetching)) decoding_kills=$((decoding_kills + decoding))
  save_kills=$((save_kills + saving))
  [ $((fetching + decoding + saving)) -ne 0 ] || other_kills=$((other_kills + 1))

  check_saved_queue
  checks=$((checks + 1))
  if [ "${TARVIK_VERBOSE:-0}" = 1 ]; then
    echo "cycle $cycles: killed at $delay_ms ms; fetching $fetching, decoding $decoding, saving $saving;" \
      "statuses: $(queue_column Status | sort | uniq -c | tr -s ' \n' ' ')"
  fi
  if [ "$complete" = 1 ]; then
    finish_round
    new_round
  fi
done

# The last round: the window runs to the end.
run_window_to_the_end $((whole_ms * 10 + 60000))
check_saved_queue
finish_round

echo "cycles: $cycles, kills during fetch: $fetch_kills, during decoding: $decoding_kills," \
  "during a queue save: $save_kills, at other moments: $other_kills; rows: $files a round" \
  "(saved queue checked $checks times), rounds: $rounds, files compared: $compared," \
  "corrupt: $corrupt, lost: $((lost + missing)), doubled: $doubled, stray files: $strays," \
  "hand-overs to a restarted window: $hand_overs, failed checks: $failures"
[ "$failures" -eq 0 ]
