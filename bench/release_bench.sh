#!/usr/bin/env bash
# Release benchmark: a post of files with a PAR2 recovery set (Debian's par2) on the local INN
# (scripts/start-inn.sh), some of its data articles left out, fetched by `tarvik-cli get`, which
# verifies, fetches held recovery volumes only as needed and repairs. Prints the wall time, CPU
# seconds and peak memory of the run, the recovery bytes fetched against all that was posted, and
# whether every file came out byte for byte; then the time a verify takes that reads the
# downloaded set again, which the run itself saves where every article of a file came in whole
# (its CRC runs give the slices' CRCs). Not part of the tests.
#
#   bench/release_bench.sh [BUILD_DIR]      (default: build)
#
# TARVIK_RELEASE_FILES (20) files of TARVIK_RELEASE_FILE_SIZE bytes (10 MB), TARVIK_RELEASE_REDUNDANCY
# percent of recovery (5), TARVIK_RELEASE_MISSING articles left out (1; each from another file,
# from the first file on), TARVIK_BENCH_CONNECTIONS (8).
# TARVIK_RELEASE_ARCHIVE=1 posts one file of FILES x FILE_SIZE bytes packed into FILES 7z volumes
# instead (the release is then unpacked, and the time from the last entry to the unpacked file is
# printed as tail_s); TARVIK_RELEASE_MISSING_PERCENT leaves out that share of the data articles,
# spread evenly over the volumes, in place of TARVIK_RELEASE_MISSING. TARVIK_RELEASE_DIRECT=0 turns
# the unpack beside the download (DirectUnpack) off, to compare.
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
archive=${TARVIK_RELEASE_ARCHIVE:-0}
part_size=768000
if [ "$archive" = 1 ]; then
  head -c $((files * size)) /dev/urandom >"$work/movie.mkv"
  (cd "$work" && 7zz a -bd -mx0 -v"${size}b" "$release/rel.7z" movie.mkv >/dev/null)
  par2 create -q -q -r"$redundancy" -B "$release" "$release/rel.par2" "$release"/rel.7z.*
  data_files=("$release"/rel.7z.*)
else
  for i in $(seq -f "%02g" 1 "$files"); do
    head -c "$size" /dev/urandom >"$release/data$i.bin"
  done
  par2 create -q -q -r"$redundancy" -B "$release" "$release/rel.par2" "$release"/data*.bin
  data_files=("$release"/data*.bin)
fi
skips=()
if [ -n "${TARVIK_RELEASE_MISSING_PERCENT:-}" ]; then
  # Every k-th data article across the volumes, k from the share: spread, never two in a row.
  mapfile -t skips < <(/usr/bin/python3 - "$TARVIK_RELEASE_MISSING_PERCENT" "$part_size" "${data_files[@]}" <<'PY'
import os, sys
share, part = float(sys.argv[1]), int(sys.argv[2])
articles = [(os.path.basename(f), n) for f in sys.argv[3:] for n in range(1, -(-os.path.getsize(f) // part) + 1)]
left_out = max(1, round(len(articles) * share / 100))
step = len(articles) / left_out
for i in range(left_out):
    name, n = articles[int(i * step + step / 2)]
    print("--skip-file"); print(f"{name}:{n}")
PY
)
  missing="$(( ${#skips[@]} / 2 )) of $(( ( $(cat "${data_files[@]}" | wc -c) + part_size - 1) / part_size ))"
else
  for i in $(seq 1 "$missing"); do
    skips+=(--skip-file "$(basename "${data_files[$((i - 1))]}"):2")
  done
fi
/usr/bin/python3 "$root/scripts/post-to-news.py" --out "$work/post" --from-dir "$release" \
  --part-size "$part_size" --connections "$connections" "${skips[@]}" >/dev/null

"$build/src/tarvik-indexd" --db "$work/index.db" add-user bench bench-password >/dev/null
"$build/src/tarvik-indexd" --db "$work/index.db" serve --listen 127.0.0.1:0 >"$work/indexd.out" 2>/dev/null &
indexd_pid=$!
for _ in $(seq 1 50); do grep -q "Listening on" "$work/indexd.out" 2>/dev/null && break; sleep 0.1; done
service_url=$(grep -o 'http://[0-9.:]*' "$work/indexd.out" | head -1)

profile="$work/profile" out="$work/out"
"$cli" --profile "$profile" set ServiceURL="$service_url" Username=bench Password=bench-password \
  Server1Hostname=127.0.0.1 Server1Port=119 Server1Auth=0 Server1Connect="$connections" \
  DirectUnpack="${TARVIK_RELEASE_DIRECT:-1}" >/dev/null
sync
status=0
# Each line the run writes to stderr (a plain line per finished entry, a line per release phase)
# with the time it came.
/usr/bin/time -f "%e %U %S %M" -o "$work/time" \
  "$cli" --profile "$profile" get -o "$out" "$work/post/post.nzb" >"$work/get.out" \
  2> >(/usr/bin/python3 -u -c '
import sys, time
for line in sys.stdin:
    sys.stdout.write("%.3f %s" % (time.time(), line))
' >"$work/get.err") || status=$?
sleep 0.5
read -r wall user system peak < <(tail -1 "$work/time")

group="$out/alt.binaries.tarvik"
posted=0 fetched=0
# A volume came down when its row ended "Complete" (an unpack may have deleted it since).
for volume in "$release"/rel.vol*.par2; do
  bytes=$(stat -c %s "$volume")
  posted=$((posted + bytes))
  grep -q "^Complete	$(basename "$volume")\$" "$work/get.out" && fetched=$((fetched + bytes))
done
bad=0
if [ "$archive" = 1 ]; then
  cmp -s "$work/movie.mkv" "$group/post/movie.mkv" || bad=1
  # From the last entry that finished to the release's last phase line.
  last_entry=$(grep '^[0-9.]* Complete ' "$work/get.err" | tail -1 | cut -d' ' -f1 || true)
  done_at=$(grep ': post: ' "$work/get.err" | tail -1 | cut -d' ' -f1 || true)
  echo "tail_s=$(echo "$done_at - $last_entry" | bc) (last entry to the release's end)"
  # Each phase of the release, in seconds after the last entry.
  grep ': post: ' "$work/get.err" | while read -r at rest; do
    echo "  $(echo "$at - $last_entry" | bc) ${rest#tarvik-cli get: post: }"
  done
else
  for original in "$release"/data*.bin; do
    cmp -s "$original" "$group/$(basename "$original")" || bad=$((bad + 1))
  done
fi
grep '^Release ' "$work/get.out" || true
echo "files=$files size=$size redundancy=$redundancy% missing_articles=$missing connections=$connections"
echo "exit=$status wall_s=$wall cpu_s=$(echo "$user + $system" | bc) peak_kb=$peak"
echo "recovery_fetched_bytes=$fetched recovery_posted_bytes=$posted files_differing=$bad"
if [ "$archive" != 1 ]; then
  /usr/bin/time -f "%e" -o "$work/verify.time" "$cli" verify --quiet "$group/rel.par2" >/dev/null 2>&1 || true
  echo "verify_by_reading_wall_s=$(cat "$work/verify.time")"
fi
