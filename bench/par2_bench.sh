#!/usr/bin/env bash
# Recovery-set benchmark: a set of files with 5% recovery made by the reference par2 program, 3% of
# its slices damaged across the files; times `tarvik-cli repair` against `par2 repair` on copies
# of the same damaged set (wall, CPU, peak memory), and `tarvik-cli verify` / `par2 verify` of the
# intact set. Both repairs must give the original bytes.
#
#   bench/par2_bench.sh [BUILD_DIR]
#   TARVIK_PAR2_BENCH_MB=1024 (default) sets the size of the set in MiB; TARVIK_PAR2_BENCH_FILES
#   (default 8) the number of files; TMPDIR the folder it works in (needs 4x the size free).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cli=$build/src/tarvik-cli
size_mb=${TARVIK_PAR2_BENCH_MB:-1024}
files=${TARVIK_PAR2_BENCH_FILES:-8}
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-par2-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

command -v par2 >/dev/null || { echo "par2 is not installed (scripts/setup-deps.sh)" >&2; exit 2; }
[ -x "$cli" ] || { echo "build tarvik-cli first: $cli" >&2; exit 2; }

mkdir -p "$work/orig"
per_file=$(( size_mb * 1024 * 1024 / files ))
for i in $(seq 1 "$files"); do
  head -c "$per_file" /dev/urandom >"$work/orig/file$i.bin"
done
(cd "$work/orig" && par2 create -q -q -r5 set.par2 file*.bin)
slice=$(python3 - "$work/orig/set.par2" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
i = data.find(b"PAR 2.0\0Main\0\0\0\0")
print(struct.unpack_from("<Q", data, i + 16)[0])
PY
)
echo "set: $size_mb MiB in $files files, slice size $slice bytes, 5% recovery"

# 3% of the slices, spread over the files: one byte flipped in each.
damage() {
  python3 - "$1" "$slice" "$files" <<'PY'
import os, random, sys
folder, slice_size, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
random.seed(7)
names = [os.path.join(folder, f"file{i}.bin") for i in range(1, files + 1)]
slices = [(n, k) for n in names for k in range((os.path.getsize(n) + slice_size - 1) // slice_size)]
chosen = random.sample(slices, max(1, len(slices) * 3 // 100))
for name, k in chosen:
    with open(name, "r+b") as f:
        f.seek(k * slice_size)
        b = f.read(1)
        f.seek(k * slice_size)
        f.write(bytes([b[0] ^ 0xFF]))
print(len(chosen), "of", len(slices), "slices damaged", file=sys.stderr)
PY
}

# Runs a command in a folder and prints wall seconds, CPU seconds and peak memory (MiB).
measure() {
  local label=$1 dir=$2
  shift 2
  (cd "$dir" && /usr/bin/time -o "$work/time" -f '%e %U %S %M' "$@" >/dev/null 2>&1) || true
  read -r wall user sys rss <<<"$(tail -1 "$work/time")"
  printf '%-22s wall %7.2f s  cpu %7.2f s  peak %6.1f MiB\n' "$label" "$wall" \
    "$(echo "$user + $sys" | bc)" "$(echo "scale=1; $rss / 1024" | bc)" >&2
  echo "$wall"
}

sync
cp -r "$work/orig" "$work/intact"
v_tarvik=$(measure "tarvik-cli verify" "$work/intact" "$cli" verify set.par2)
v_par2=$(measure "par2 verify" "$work/intact" par2 verify -q set.par2)
rm -rf "$work/intact"

cp -r "$work/orig" "$work/a"
damage "$work/a"
cp -r "$work/a" "$work/b"
r_tarvik=$(measure "tarvik-cli repair" "$work/a" "$cli" repair set.par2)
r_par2=$(measure "par2 repair" "$work/b" par2 repair -q set.par2)
for i in $(seq 1 "$files"); do
  cmp -s "$work/orig/file$i.bin" "$work/a/file$i.bin" || { echo "tarvik-cli repair: file$i.bin differs" >&2; exit 1; }
  cmp -s "$work/orig/file$i.bin" "$work/b/file$i.bin" || { echo "par2 repair: file$i.bin differs" >&2; exit 1; }
done
echo "repair wall ratio tarvik/par2: $(echo "scale=3; $r_tarvik / $r_par2" | bc)"
echo "verify wall ratio tarvik/par2: $(echo "scale=3; $v_tarvik / $v_par2" | bc)"
