#!/usr/bin/env bash
# Unpack benchmark: a release of SIZE MiB of random files packed by 7-Zip in store mode into
# volumes of SIZE/20 (as releases are posted); times `tarvik-cli unpack` against `7zz x` on the
# same volumes (wall, CPU, peak memory, best of RUNS), both checked against the original bytes.
#
#   bench/unpack_bench.sh [BUILD_DIR]
#   TARVIK_UNPACK_BENCH_MB=1024 (default) the size in MiB; TARVIK_UNPACK_BENCH_FILES (default 4) the
#   number of files; TARVIK_UNPACK_BENCH_RUNS (default 3); TMPDIR the folder it works in (needs
#   about 4x the size free).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cli=$build/src/tarvik-cli
size_mb=${TARVIK_UNPACK_BENCH_MB:-1024}
files=${TARVIK_UNPACK_BENCH_FILES:-4}
runs=${TARVIK_UNPACK_BENCH_RUNS:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-unpack-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

command -v 7zz >/dev/null || { echo "7zz is not installed (scripts/setup-deps.sh)" >&2; exit 2; }
[ -x "$cli" ] || { echo "build tarvik-cli first: $cli" >&2; exit 2; }

mkdir -p "$work/orig" "$work/release"
per_file=$(( size_mb * 1024 * 1024 / files ))
for i in $(seq 1 "$files"); do
  head -c "$per_file" /dev/urandom >"$work/orig/file$i.bin"
done
volume_kb=$(( size_mb * 1024 / 20 + 1 ))
(cd "$work/orig" && 7zz a -bd -mx0 "-v${volume_kb}k" "$work/release/release.7z" file*.bin >/dev/null)
echo "release: $size_mb MiB in $files files, $(ls "$work/release" | wc -l) volumes of ${volume_kb} KiB (7z, store)" >&2

# Runs a command and prints wall seconds, CPU seconds and peak memory (MiB).
measure() {
  local label=$1
  shift
  /usr/bin/time -o "$work/time" -f '%e %U %S %M' "$@" >/dev/null 2>&1 || { echo "$label failed" >&2; exit 1; }
  read -r wall user sys rss <<<"$(tail -1 "$work/time")"
  printf '%-20s wall %7.2f s  cpu %7.2f s  peak %6.1f MiB  %7.0f MiB/s\n' "$label" "$wall" \
    "$(echo "$user + $sys" | bc)" "$(echo "scale=1; $rss / 1024" | bc)" \
    "$(echo "scale=1; $size_mb / ($wall + 0.001)" | bc)" >&2
  echo "$wall"
}

check() {
  for i in $(seq 1 "$files"); do
    cmp -s "$work/orig/file$i.bin" "$1/file$i.bin" || { echo "$2: file$i.bin differs" >&2; exit 1; }
  done
}

best_tarvik=999999 best_7zz=999999
for run in $(seq 1 "$runs"); do
  rm -rf "$work/out-t" "$work/out-7"
  sync
  t=$(measure "tarvik-cli unpack" "$cli" unpack "$work/release" --keep --to "$work/out-t")
  check "$work/out-t" "tarvik-cli unpack"
  rm -rf "$work/out-t"
  sync
  s=$(measure "7zz x" 7zz x -bd -y "-o$work/out-7" "$work/release/release.7z.001")
  check "$work/out-7" "7zz x"
  best_tarvik=$(echo "if ($t < $best_tarvik) $t else $best_tarvik" | bc)
  best_7zz=$(echo "if ($s < $best_7zz) $s else $best_7zz" | bc)
done
echo "best of $runs: tarvik-cli unpack $best_tarvik s, 7zz x $best_7zz s, ratio $(echo "scale=2; $best_tarvik / $best_7zz" | bc)"
