#!/usr/bin/env bash
# Whole-download benchmark: posts about 1 GiB (10 files) to the local INN (scripts/start-inn.sh),
# then times `tarvik-cli get` with 8 connections to the authenticated reader and reports wall
# seconds, CPU seconds and peak memory, per GiB. Not part of the tests.
#
#   bench/download_bench.sh [BUILD_DIR]     (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
work=$(mktemp -d /tmp/tarvik-bench-XXXXXX)
trap 'kill $indexd_pid 2>/dev/null || true; rm -rf "$work"' EXIT

files=${TARVIK_BENCH_FILES:-10}
size=${TARVIK_BENCH_FILE_SIZE:-107374182}
connections=${TARVIK_BENCH_CONNECTIONS:-8}

bash "$root/scripts/start-inn.sh" >/dev/null
echo "posting $files files of $size bytes ..."
/usr/bin/python3 "$root/scripts/post-to-news.py" --out "$work/post" --files "$files" --size "$size" --connections 4

# The index service only answers the login check here.
"$build/src/tarvik-indexd" --db "$work/index.db" add-user bench bench-password >/dev/null
"$build/src/tarvik-indexd" --db "$work/index.db" serve --listen 127.0.0.1:0 >"$work/indexd.out" 2>/dev/null &
indexd_pid=$!
for _ in $(seq 1 50); do grep -q "Listening on" "$work/indexd.out" 2>/dev/null && break; sleep 0.1; done
url=$(grep -o 'http://[0-9.:]*' "$work/indexd.out" | head -1)

cli="$build/src/tarvik-cli"
"$cli" --profile "$work/profile" set ServiceURL="$url" Username=bench Password=bench-password \
  Server1Hostname=127.0.0.1 Server1Port=1119 Server1Auth=1 Server1Username=tarvik \
  Server1Password=tarvik-secret Server1Connect="$connections" >/dev/null

sync
/usr/bin/time -f "%e %U %S %M" -o "$work/time" \
  "$cli" --profile "$work/profile" get -o "$work/out" "$work/post/post.nzb" >"$work/get.out" 2>"$work/get.err" || {
  cat "$work/get.out" "$work/get.err"; exit 1; }

bad=0
for original in "$work/post/originals"/*; do
  cmp -s "$original" "$work/out/alt.binaries.tarvik/$(basename "$original")" || bad=$((bad + 1))
done
read -r wall user sys peak_kb <"$work/time"
total=$(du -cb "$work/post/originals"/* | tail -1 | cut -f1)
/usr/bin/python3 - "$wall" "$user" "$sys" "$peak_kb" "$total" "$bad" <<'PY'
import sys
wall, user, sys_, peak_kb, total, bad = map(float, sys.argv[1:])
gib = total / 2**30
print(f"downloaded {gib:.2f} GiB, {int(bad)} files differ")
print(f"wall {wall:.2f} s ({wall / gib:.2f} s/GiB), CPU {user + sys_:.2f} s ({(user + sys_) / gib:.2f} s/GiB), "
      f"peak memory {peak_kb / 1024:.0f} MB, {total / 2**20 / wall:.0f} MiB/s")
PY
