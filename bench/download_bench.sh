#!/usr/bin/env bash
# Whole-download benchmark against a peer downloader: posts to the local INN (scripts/start-inn.sh),
# then, on the same post, times `tarvik-cli get` and right after it NZBGet (Debian package
# `nzbget`, run by ../shared/tools/run-nzbget.sh, a yardstick only) with the same number of
# connections, and prints both rows and the ratios tarvik / NZBGet. Not part of the tests.
#
#   bench/download_bench.sh [BUILD_DIR]     (default: build)
#
# Cases (TARVIK_BENCH_CASES, default "files onefile shaped"):
#   files    TARVIK_BENCH_FILES files of TARVIK_BENCH_FILE_SIZE bytes (10 x 100 MB) over loopback
#   onefile  one file of 1 GiB over loopback
#   slowdisk the post of "files" over loopback into an ext4 file system on a loop device whose
#            writes are limited to TARVIK_BENCH_DISK_RATE MB/s (150, a hard disk's pace; the block
#            I/O controller's throttle); each program's wall time runs until its bytes are on that
#            disk (a sync of it after the program ends), so bytes written twice cost their time.
#            Needs root, losetup and mkfs.ext4 and the controller, and is skipped with a note
#            otherwise.
#   shaped   the post of "files" over a link of TARVIK_BENCH_RATE Mbit/s and TARVIK_BENCH_RTT ms
#            round trip (../shared/tools/shaped-link.sh); needs root, iproute2 and gcc, and is
#            skipped with a note otherwise. Prints each program's share of the link's rate. The link's
#            delay line and its news server run at nice TARVIK_BENCH_LINK_NICE (-10; empty: as
#            started): on a busy machine a starved delay line stretches the round trip and the link,
#            not the programs, would be measured. Both programs run over the same link.
# Each case runs TARVIK_BENCH_RUNS times (3) on one post and ends with the medians. Ratios of one
# run are what count: the page cache and the other work of the machine change between runs.
# TARVIK_BENCH_CONNECTIONS (8). NZBGET_TOOLS: the folder of run-nzbget.sh (../shared/tools).
# A case's figures: wall seconds, CPU seconds (user + system) and peak memory of each program, and
# for tarvik the bytes given to the disk per byte of article bodies fetched (write_bytes of
# /proc/PID/io, bench/lib/run_measured.py), also without what was cancelled before write-back.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
tools=${NZBGET_TOOLS:-$root/../shared/tools}
work=$(mktemp -d /tmp/tarvik-bench-XXXXXX)
indexd_pid=""
shaped_up=0
slow_mount=""
slow_loop=""
slow_throttle=""
cleanup() {
  [ -n "$indexd_pid" ] && kill "$indexd_pid" 2>/dev/null || true
  [ -n "$slow_throttle" ] && echo "${slow_throttle%% *} 0" >"$(throttle_file)" 2>/dev/null || true
  [ -n "$slow_mount" ] && umount "$slow_mount" 2>/dev/null || true
  [ -n "$slow_loop" ] && losetup -d "$slow_loop" 2>/dev/null || true
  [ "$shaped_up" = 1 ] && bash "$tools/shaped-link.sh" down 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# Where the block I/O controller takes a device's write limit: version 1's root group, whose limit
# also holds for the kernel's write-back of every process.
throttle_file() { echo /sys/fs/cgroup/blkio/blkio.throttle.write_bps_device; }

cases=${TARVIK_BENCH_CASES:-files onefile shaped}
runs=${TARVIK_BENCH_RUNS:-3}
files=${TARVIK_BENCH_FILES:-10}
size=${TARVIK_BENCH_FILE_SIZE:-107374182}
connections=${TARVIK_BENCH_CONNECTIONS:-8}
rate=${TARVIK_BENCH_RATE:-200}
rtt=${TARVIK_BENCH_RTT:-20}
link_nice=${TARVIK_BENCH_LINK_NICE--10}
disk_rate=${TARVIK_BENCH_DISK_RATE:-150}
out_base="$work" # where the programs write; the slow disk's case moves it
sync_after=0     # 1: a program's time runs until a sync of out_base ends
cli="$build/src/tarvik-cli"
have_nzbget=1
command -v nzbget >/dev/null && [ -x "$tools/run-nzbget.sh" ] || {
  have_nzbget=0
  echo "note: nzbget or $tools/run-nzbget.sh missing: tarvik rows only"
}
results="$work/results"
: >"$results"

bash "$root/scripts/start-inn.sh" >/dev/null

# post NAME FILES SIZE: posts into $work/NAME and writes the sums NZBGet's runner checks. A post
# made before (the folder post-to-news.py wrote) may be given instead in TARVIK_BENCH_POST_FILES or
# TARVIK_BENCH_POST_ONEFILE: posting a GiB to INN takes minutes on a busy machine.
post() {
  local given
  given=$([ "$1" = files ] && echo "${TARVIK_BENCH_POST_FILES:-}" || echo "${TARVIK_BENCH_POST_ONEFILE:-}")
  if [ -n "$given" ] && [ -f "$given/post.nzb" ]; then
    echo "using the post in $given"
    ln -sfn "$(cd "$given" && pwd)" "$work/$1"
  else
    echo "posting $2 file(s) of $3 bytes ..."
    /usr/bin/python3 "$root/scripts/post-to-news.py" --out "$work/$1" --files "$2" --size "$3" --connections 4 >/dev/null
  fi
  [ -f "$work/$1/sha256sums.txt" ] || (cd "$work/$1/originals" && sha256sum -- * | sed 's/ \*/  /') >"$work/$1/sha256sums.txt"
}

# An index service for the login check; in the client's network namespace when one is given.
start_indexd() {
  local ns=("$@")
  [ -n "$indexd_pid" ] && kill "$indexd_pid" 2>/dev/null && wait "$indexd_pid" 2>/dev/null || true
  rm -f "$work/index.db" "$work/indexd.out"
  "$build/src/tarvik-indexd" --db "$work/index.db" add-user bench bench-password >/dev/null
  "${ns[@]}" "$build/src/tarvik-indexd" --db "$work/index.db" serve --listen 127.0.0.1:0 >"$work/indexd.out" 2>/dev/null &
  indexd_pid=$!
  for _ in $(seq 1 50); do grep -q "Listening on" "$work/indexd.out" 2>/dev/null && break; sleep 0.1; done
  service_url=$(grep -o 'http://[0-9.:]*' "$work/indexd.out" | head -1)
}

# run_tarvik CASE RUN POSTDIR HOST PORT AUTH [NETNS...]
run_tarvik() {
  local name=$1 run=$2 postdir=$3 host=$4 port=$5 auth=$6
  shift 6
  local ns=("$@") profile="$work/profile-$name-$run" out="$out_base/out-tarvik"
  rm -rf "$profile" "$out"
  local credentials=(Server1Auth=0)
  [ "$auth" = 1 ] && credentials=(Server1Auth=1 Server1Username=tarvik Server1Password=tarvik-secret)
  "$cli" --profile "$profile" set ServiceURL="$service_url" Username=bench Password=bench-password \
    Server1Hostname="$host" Server1Port="$port" "${credentials[@]}" Server1Connect="$connections" >/dev/null
  sync
  /usr/bin/python3 "$root/bench/lib/run_measured.py" "$work/time" "${ns[@]}" \
    "$cli" --profile "$profile" get -o "$out" "$postdir/post.nzb" >"$work/get.out" 2>"$work/get.err" || {
    cat "$work/get.out" "$work/get.err"
    exit 1
  }
  local synced=0
  [ "$sync_after" = 1 ] && synced=$(sync_seconds)
  local bad=0 original
  for original in "$postdir/originals"/*; do
    cmp -s "$original" "$out/alt.binaries.tarvik/$(basename "$original")" || bad=$((bad + 1))
  done
  read -r wall user sys peak_kb written cancelled <"$work/time"
  [ "$sync_after" = 1 ] && wall=$(echo "$wall + $synced" | bc -l)
  # Bytes given to the disk per byte of article bodies fetched.
  local per_byte
  per_byte=$(echo "scale=3; $written / $(wire_bytes "$postdir")" | bc -l)
  local per_byte_kept
  per_byte_kept=$(echo "scale=3; ($written - $cancelled) / $(wire_bytes "$postdir")" | bc -l)
  echo "$name $run tarvik $wall $(echo "$user + $sys" | bc -l) $peak_kb $bad $per_byte $per_byte_kept" >>"$results"
  rm -rf "$out" "$profile"
}

# run_nzbget CASE RUN POSTDIR [shaped]
run_nzbget() {
  local name=$1 run=$2 postdir=$3 how=${4:-}
  [ "$have_nzbget" = 1 ] || return 0
  local out="$out_base/out-nzbget"
  rm -rf "$out"
  sync
  local runner=(env NNTP_HOST=127.0.0.1 NNTP_PORT=1119 NNTP_USER=tarvik NNTP_PASS=tarvik-secret "$tools/run-nzbget.sh")
  # The server at the far end of the link asks for no login.
  [ "$how" = shaped ] && runner=(env -u NNTP_USER -u NNTP_PASS "$tools/shaped-link.sh" run)
  # On the slow disk the runner's own check would read the files while the disk still takes them
  # in: the sync comes first, and the check after it.
  [ "$sync_after" = 1 ] && runner=(env SHA256SUMS=/nonexistent "${runner[@]}")
  if ! "${runner[@]}" "$postdir/post.nzb" "$out" "$connections" >"$work/nzbget.out" 2>&1; then
    tail -5 "$work/nzbget.out"
  fi
  local synced=0
  [ "$sync_after" = 1 ] && synced=$(sync_seconds)
  local line bad=0
  line=$(grep '^RESULT' "$work/nzbget.out" | tail -1)
  if [ "$sync_after" = 1 ]; then
    local first folder
    first=$(awk 'NR == 1 {print $2}' "$postdir/sha256sums.txt")
    folder=$(dirname "$(find "$out" -type f -name "$first" | head -1)")
    [[ "$line" == *exit=0* ]] && (cd "$folder" && sha256sum --quiet -c "$postdir/sha256sums.txt") >/dev/null 2>&1 || bad=1
  else
    [[ "$line" == *sha256=OK* ]] || bad=1
  fi
  local wall cpu rss
  wall=$(sed -E 's/.*wall_s=([0-9.]+).*/\1/' <<<"$line")
  [ "$sync_after" = 1 ] && wall=$(echo "$wall + $synced" | bc -l)
  cpu=$(sed -E 's/.*cpu_s=([0-9.]+).*/\1/' <<<"$line")
  rss=$(sed -E 's/.*peak_rss_kb=([0-9]+).*/\1/' <<<"$line")
  echo "$name $run nzbget $wall $cpu $rss $bad - -" >>"$results"
  rm -rf "$out"
}

# Seconds a sync of the programs' file system takes: what the disk still had to take in.
sync_seconds() {
  local begin end
  begin=$(date +%s.%N)
  sync -f "$out_base"
  end=$(date +%s.%N)
  echo "$end - $begin" | bc -l
}

# The bytes of every article body on the wire, from the NZB: what the link must carry.
wire_bytes() {
  grep -o 'bytes="[0-9]*"' "$1/post.nzb" | tr -dc '0-9\n' | awk '{s += $1} END {print s}'
}

report() { # CASE [LINK_SECONDS]
  /usr/bin/python3 - "$results" "$1" "${2:-0}" <<'PY'
import statistics, sys
path, case, link = sys.argv[1], sys.argv[2], float(sys.argv[3])
rows = {}
for line in open(path):
    name, run, prog, wall, cpu, rss, bad, written, kept = line.split()
    if name == case:
        rows.setdefault(int(run), {})[prog] = (float(wall), float(cpu), int(rss), int(bad),
                                               float("nan") if written == "-" else float(written),
                                               float("nan") if kept == "-" else float(kept))
def show(label, r):
    wall, cpu, rss, bad, written, kept = r
    text = f"{label:8s} wall {wall:7.2f} s  CPU {cpu:6.2f} s  peak {rss / 1024:6.0f} MB"
    if written == written:
        text += f"  written {written:.3f} B/B ({kept:.3f} not cancelled)"
    if link:
        text += f"  {100 * link / wall:5.1f}% of the link"
    if bad:
        text += f"  ({bad} file(s) WRONG)"
    print(text)
ratios = []
for run in sorted(rows):
    print(f"-- {case}, run {run}")
    got = rows[run]
    for prog in ("tarvik", "nzbget"):
        if prog in got:
            show(prog, got[prog])
    if "tarvik" in got and "nzbget" in got:
        t, n = got["tarvik"], got["nzbget"]
        r = (t[0] / n[0], t[1] / n[1] if n[1] else float("nan"), t[2] / n[2] if n[2] else float("nan"))
        ratios.append(r)
        print(f"ratio    wall {r[0]:.2f}x  CPU {r[1]:.2f}x  memory {r[2]:.2f}x")
print(f"== {case}: medians of {len(rows)} run(s)")
for prog in ("tarvik", "nzbget"):
    got = [rows[run][prog] for run in rows if prog in rows[run]]
    if got:
        medians = [statistics.median(v[i] for v in got) for i in (0, 1, 2, 4, 5)]
        show(prog, tuple(medians[:3]) + (sum(v[3] for v in got),) + tuple(medians[3:]))
if ratios:
    m = [statistics.median(r[i] for r in ratios) for i in range(3)]
    print(f"ratio    wall {m[0]:.2f}x  CPU {m[1]:.2f}x  memory {m[2]:.2f}x (medians of the runs' ratios)")
PY
}

for name in $cases; do
  echo "== case $name; load: $(uptime | sed 's/.*load average/load average/')"
  case $name in
  files | onefile)
    if [ "$name" = files ]; then post files "$files" "$size"; else post onefile 1 1073741824; fi
    start_indexd
    for run in $(seq 1 "$runs"); do
      run_tarvik "$name" "$run" "$work/$name" 127.0.0.1 1119 1
      run_nzbget "$name" "$run" "$work/$name"
    done
    report "$name"
    ;;
  slowdisk)
    if [ "$(id -u)" != 0 ] || ! command -v losetup >/dev/null || ! command -v mkfs.ext4 >/dev/null ||
      [ ! -w "$(throttle_file)" ]; then
      echo "skipped: the slow disk needs root, losetup, mkfs.ext4 and the block I/O controller ($(throttle_file))"
      continue
    fi
    [ -d "$work/files" ] || post files "$files" "$size"
    truncate -s 4G "$work/slowdisk.img"
    slow_loop=$(losetup -f --show "$work/slowdisk.img")
    mkfs.ext4 -q -F "$slow_loop"
    slow_mount="$work/slowdisk"
    mkdir -p "$slow_mount"
    mount "$slow_loop" "$slow_mount"
    slow_throttle="$(lsblk -dno MAJ:MIN "$slow_loop" | tr -d ' ') $((disk_rate * 1000000))"
    echo "$slow_throttle" >"$(throttle_file)"
    echo "disk: ext4 on $slow_loop, writes limited to $disk_rate MB/s; times run until a sync of it ends"
    start_indexd
    out_base="$slow_mount"
    sync_after=1
    for run in $(seq 1 "$runs"); do
      run_tarvik slowdisk "$run" "$work/files" 127.0.0.1 1119 1
      run_nzbget slowdisk "$run" "$work/files"
    done
    out_base="$work"
    sync_after=0
    report slowdisk
    echo "${slow_throttle%% *} 0" >"$(throttle_file)"
    slow_throttle=""
    umount "$slow_mount"
    slow_mount=""
    losetup -d "$slow_loop"
    slow_loop=""
    rm -f "$work/slowdisk.img"
    ;;
  shaped)
    if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null || ! command -v tc >/dev/null || ! command -v gcc >/dev/null; then
      echo "skipped: the shaped link needs root, iproute2 (ip, tc) and gcc"
      continue
    fi
    [ -d "$work/files" ] || post files "$files" "$size"
    bash "$tools/shaped-link.sh" up "$rate" "$rtt"
    shaped_up=1
    if [ -n "$link_nice" ]; then
      for pidfile in /tmp/nzbshape/delayline.pid /run/news/nnrpd.pid; do
        [ -f "$pidfile" ] && renice -n "$link_nice" -p "$(cat "$pidfile")" >/dev/null
      done
      echo "the link's delay line and news server run at nice $link_nice"
    fi
    start_indexd ip netns exec nzbcli
    link=$(echo "$(wire_bytes "$work/files") * 8 / ($rate * 1000000)" | bc -l)
    printf 'link: %s Mbit/s, %s ms round trip; the post at the link rate: %.1f s\n' "$rate" "$rtt" "$link"
    for run in $(seq 1 "$runs"); do
      run_tarvik shaped "$run" "$work/files" 198.18.0.2 119 0 ip netns exec nzbcli
      run_nzbget shaped "$run" "$work/files" shaped
    done
    report shaped "$link"
    bash "$tools/shaped-link.sh" down
    shaped_up=0
    ;;
  *)
    echo "unknown case $name"
    ;;
  esac
  echo "== end of case $name; load: $(uptime | sed 's/.*load average/load average/')"
done
