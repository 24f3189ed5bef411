#!/usr/bin/env bash
# Release benchmark: a post of files with a PAR2 recovery set (Debian's par2) on the local INN
# (scripts/start-inn.sh), some of its data articles left out, fetched by `tarvik-cli get`, which
# verifies, fetches held recovery volumes only as needed and repairs. Prints the wall time, CPU
# seconds and peak memory of the run, the recovery bytes fetched against all that was posted, and
# whether every file came out byte for byte. Not part of the tests.
#
#   bench/release_bench.sh [BUILD_DIR]      (default: build)
#
# TARVIK_RELEASE_FILES (20) files of TARVIK_RELEASE_FILE_SIZE bytes (10 MB), TARVIK_RELEASE_REDUNDANCY
# percent of recovery (5), TARVIK_RELEASE_MISSING articles left out (1; each from another file,
# from the first file on), TARVIK_BENCH_CONNECTIONS (8).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=$(mktemp -d /tmp/tarvik-release-bench-XXXXXX)
indexd_pid=""
cleanup() {
  [ -n "$indexd_pid" ] && kill "$indexd_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

files=${TARVIK_RELEASE_FILES:-20}
size=${TARVIK_RELEASE_FILE_SIZE:-10485760}
redundancy=${TARVIK_RELEASE_REDUNDANCY:-5}
missing=${TARVIK_RELEASE_MISSING:-1}
connections=${TARVIK_BENCH_CONNECTIONS:-8}
cli="$build/src/tarvik-cli"

bash "$root/scripts/start-inn.sh" >/dev/null

release="$work/release"
mkdir -p "$release"
for i in $(seq -f "%02g" 1 "$files"); do
  head -c "$size" /dev/urandom >"$release/data$i.bin"
done
par2 create -q -q -r"$redundancy" -B "$release" "$release/rel.par2" "$release"/data*.bin
skips=()
for i in $(seq -f "%02g" 1 "$missing"); do
  skips+=(--skip-file "data$i.bin:2")
done
/usr/bin/python3 "$root/scripts/post-to-news.py" --out "$work/post" --from-dir "$release" \
  --connections "$connections" "${skips[@]}" >/dev/null

"$build/src/tarvik-indexd" --db "$work/index.db" add-user bench bench-password >/dev/null
"$build/src/tarvik-indexd" --db "$work/index.db" serve --listen 127.0.0.1:0 >"$work/indexd.out" 2>/dev/null &
indexd_pid=$!
for _ in $(seq 1 50); do grep -q "Listening on" "$work/indexd.out" 2>/dev/null && break; sleep 0.1; done
service_url=$(grep -o 'http://[0-9.:]*' "$work/indexd.out" | head -1)

profile="$work/profile" out="$work/out"
"$cli" --profile "$profile" set ServiceURL="$service_url" Username=bench Password=bench-password \
  Server1Hostname=127.0.0.1 Server1Port=119 Server1Auth=0 Server1Connect="$connections" >/dev/null
sync
status=0
/usr/bin/time -f "%e %U %S %M" -o "$work/time" \
  "$cli" --profile "$profile" get --quiet -o "$out" "$work/post/post.nzb" >"$work/get.out" 2>"$work/get.err" || status=$?
read -r wall user system peak <"$work/time"

group="$out/alt.binaries.tarvik"
posted=0 fetched=0
for volume in "$release"/rel.vol*.par2; do
  bytes=$(stat -c %s "$volume")
  posted=$((posted + bytes))
  [ -f "$group/$(basename "$volume")" ] && fetched=$((fetched + bytes))
done
bad=0
for original in "$release"/data*.bin; do
  cmp -s "$original" "$group/$(basename "$original")" || bad=$((bad + 1))
done
grep '^Release ' "$work/get.out" || true
echo "files=$files size=$size redundancy=$redundancy% missing_articles=$missing connections=$connections"
echo "exit=$status wall_s=$wall cpu_s=$(echo "$user + $system" | bc) peak_kb=$peak"
echo "recovery_fetched_bytes=$fetched recovery_posted_bytes=$posted files_differing=$bad"
