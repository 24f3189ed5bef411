#!/usr/bin/env bash
# The header scan's two speed-ups, measured end to end (tarvik-indexd scan from an empty index):
#   link      over a shaped link (../shared/tools/shaped-link.sh: TARVIK_SCAN_RATE Mbit/s, 50, and
#             TARVIK_SCAN_RTT ms, 20) with and without COMPRESS DEFLATE, into SQLite: headers per
#             second, bytes that crossed the link per header, and the ratio compressed/uncompressed;
#             one group on one connection, and every group side by side; from INN at the far end
#             (the link's own nnrpd) and from the same overviews replayed from memory there
#             (bench/overview_replay.py, which compresses at zlib's fastest level), since on a small
#             machine INN's processor rather than the link limits a compressed scan. Needs root,
#             iproute2 and gcc.
#   loopback  from the local INN into SQLite and PostgreSQL: the groups one after the other
#             (--connections 1) and side by side (--connections N), uncompressed and compressed.
#             TARVIK_SCAN_BASELINE (the tarvik-indexd of another build, such as one from before the
#             groups went side by side) adds its rows with the same --connections.
# The local INN gets TARVIK_SCAN_GROUPS groups (4) of TARVIK_SCAN_ARTICLES binary post headers
# (50000) once (bench/post_headers.py). Each row is the median of TARVIK_SCAN_RUNS runs (3).
#
#   bench/scan_link_bench.sh [BUILD_DIR]      (default: build)
#
# TARVIK_SCAN_CASES ("link loopback"), TARVIK_SCAN_CONNECTIONS (4), TARVIK_SCAN_POSTGRES (the libpq
# address of a server to make the databases on; without it a throw-away server is started),
# NZBGET_TOOLS (the folder of shaped-link.sh, ../shared/tools), TARVIK_SCAN_LINK_NICE (-10: the
# nice value of the link's delay line and of the servers at its far end; empty leaves them as
# started): on a busy machine a starved delay line or server, not the link, would be measured.
# TARVIK_SCAN_NICE (empty): the nice value of the scans themselves, for a machine whose other work
# would otherwise set their pace.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
indexd=$build/src/tarvik-indexd
tools=${NZBGET_TOOLS:-$root/../shared/tools}
cases=${TARVIK_SCAN_CASES:-link loopback}
rate=${TARVIK_SCAN_RATE:-50}
rtt=${TARVIK_SCAN_RTT:-20}
group_count=${TARVIK_SCAN_GROUPS:-4}
articles=${TARVIK_SCAN_ARTICLES:-50000}
connections=${TARVIK_SCAN_CONNECTIONS:-4}
runs=${TARVIK_SCAN_RUNS:-3}
baseline=${TARVIK_SCAN_BASELINE:-}
link_nice=${TARVIK_SCAN_LINK_NICE--10}
scan_nice=${TARVIK_SCAN_NICE:-}

work=$(mktemp -d /tmp/tarvik-scan-link-XXXXXX)
shaped_up=0
replay_pid=""
pg_folder=""
pg_address=${TARVIK_SCAN_POSTGRES:-}
cleanup() {
  [ -n "$replay_pid" ] && kill "$replay_pid" 2>/dev/null || true
  [ "$shaped_up" = 1 ] && bash "$tools/shaped-link.sh" down 2>/dev/null || true
  [ -n "$pg_folder" ] && bash "$root/scripts/start-test-postgres.sh" --stop "$pg_folder" && rm -rf "$pg_folder"
  rm -rf "$work"
}
trap cleanup EXIT

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
bash "$root/scripts/start-inn.sh" >/dev/null

groups=()
for g in $(seq 1 "$group_count"); do
  groups+=("alt.binaries.tarvik.scan$g")
done
# How many articles a group holds now: GROUP's count.
count_articles() {
  /usr/bin/python3 - "$1" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", 119)); f = s.makefile("rwb")
f.readline()
f.write(f"GROUP {sys.argv[1]}\r\n".encode()); f.flush()
print(f.readline().split()[1].decode())
PY
}
for g in $(seq 1 "$group_count"); do
  group=${groups[$((g - 1))]}
  grep -q "^$group " /var/lib/news/active || $SUDO /usr/lib/news/bin/ctlinnd newgroup "$group" y >/dev/null
  have=$(count_articles "$group")
  if [ "$have" -lt "$articles" ]; then
    /usr/bin/python3 "$root/bench/post_headers.py" --group "$group" --articles $((articles - have)) --seed "$g" >/dev/null
    sleep 1
  fi
done
echo "groups: ${groups[*]} ($articles articles each); load average $(cut -d' ' -f1-3 /proc/loadavg)"

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# run_scan LABEL DB PROGRAM [PREFIX...] -- SCAN ARGS...: one scan from an empty index; appends
# "headers seconds" to $work/LABEL.
run_scan() {
  local label=$1 db=$2 program=$3
  shift 3
  local prefix=()
  while [ "$1" != -- ]; do prefix+=("$1"); shift; done
  shift
  [ -n "$scan_nice" ] && prefix=(nice -n "$scan_nice" "${prefix[@]}")
  /usr/bin/time -o "$work/time.txt" -f "%e %U %S" "${prefix[@]}" "$program" --db "$db" scan "$@" \
    >"$work/out.txt" 2>"$work/err.txt" || {
    echo "scan failed ($label):" >&2; cat "$work/out.txt" "$work/err.txt" >&2; exit 1; }
  local headers wall user sys
  headers=$(grep -o ': [0-9]* headers,' "$work/out.txt" | grep -o '[0-9]*' | awk '{s += $1} END {print s}')
  read -r wall user sys <"$work/time.txt"
  echo "$headers $wall $(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}')" >>"$work/$label"
}

# report LABEL [BYTES_FILE]: the median headers/s of the label's runs, the scan's CPU time per
# header (user and system), and the link's bytes per header.
report() {
  local label=$1
  local rates headers cpu
  headers=$(head -1 "$work/$label" | cut -d' ' -f1)
  rates=$(awk '{printf "%.0f\n", $1 / $2}' "$work/$label" | median)
  cpu=$(awk '{printf "%.2f\n", $3 * 1000000 / $1}' "$work/$label" | median)
  printf "%-58s %8s headers/s, %5s us CPU/header" "$label" "$rates" "$cpu"
  if [ -n "${2:-}" ]; then
    printf ", %5.1f link bytes/header" "$(median <"$2" | awk -v h="$headers" '{print $1 / h}')"
  fi
  printf "  (%d headers; runs: %s)\n" "$headers" "$(awk '{printf "%.0f ", $1 / $2}' "$work/$label")"
  echo "$rates" >"$work/$label.rate"
}

if [[ " $cases " == *" link "* ]]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null || ! command -v gcc >/dev/null; then
    echo "link: skipped (needs root, iproute2 and gcc)"
  else
    bash "$tools/shaped-link.sh" up "$rate" "$rtt" >/dev/null 2>"$work/link.txt" || {
      cat "$work/link.txt" >&2; exit 1; }
    shaped_up=1
    # The same overviews served from memory at the far end as well: INN spends a core on each
    # compressed connection, the replay (compressing as fast as zlib can) shows what the link and
    # the scan allow when the server's processor does not set the pace.
    /usr/bin/python3 "$root/bench/overview_replay.py" "${groups[@]/#/--group=}" --save "$work/replay.pickle" \
      --no-serve
    ip netns exec nzbsrv /usr/bin/python3 "$root/bench/overview_replay.py" --load "$work/replay.pickle" \
      --listen-host 198.18.0.2 >"$work/replay.txt" 2>&1 &
    replay_pid=$!
    for _ in $(seq 1 300); do grep -q Listening "$work/replay.txt" && break; sleep 0.1; done
    replay_port=$(sed -n 's/^Listening on //p' "$work/replay.txt")
    if [ -n "$link_nice" ]; then
      for pid in "$(cat /tmp/nzbshape/delayline.pid)" "$(cat /run/news/nnrpd.pid)" "$replay_pid"; do
        renice -n "$link_nice" -p "$pid" >/dev/null
      done
    fi
    echo "link: ${rate} Mbit/s, ${rtt} ms round trip (shaped-link.sh), into SQLite;" \
      "delay line and servers at nice ${link_nice:-as started}"
    rx() { ip netns exec nzbcli cat /sys/class/net/dlc/statistics/rx_bytes; }
    for server in "INN 119" "replay $replay_port"; do
      server_name=${server% *}
      server_port=${server#* }
      for layout in "1" "$connections"; do
        if [ "$layout" = 1 ]; then
          on=("${groups[0]}")
          what="1 group on 1 connection"
        else
          on=("${groups[@]}")
          what="$group_count groups on $connections connections"
        fi
        for mode in --no-compress --compress; do
          label="link, $server_name, $what, ${mode#--}"
          for _ in $(seq 1 "$runs"); do
            rm -f "$work"/link.db*
            before=$(rx)
            run_scan "$label" "$work/link.db" "$indexd" ip netns exec nzbcli -- \
              --server "198.18.0.2:$server_port" --connections "$layout" "$mode" "${on[@]}"
            echo $(($(rx) - before)) >>"$work/$label.bytes"
          done
          report "$label" "$work/$label.bytes"
        done
        plain=$(cat "$work/link, $server_name, $what, no-compress.rate")
        packed=$(cat "$work/link, $server_name, $what, compress.rate")
        ceiling() { # the headers/s that the link's rate alone allows at the label's bytes per header
          median <"$work/$1.bytes" | awk -v h="$(head -1 "$work/$1" | cut -d' ' -f1)" -v r="$rate" \
            '{printf "%.0f", r * 125000 / ($1 / h)}'
        }
        echo "  compressed / uncompressed: $(awk -v a="$packed" -v b="$plain" 'BEGIN {printf "%.2f", a / b}')x;" \
          "the link alone allows $(ceiling "link, $server_name, $what, no-compress") and" \
          "$(ceiling "link, $server_name, $what, compress") headers/s"
      done
    done
    kill "$replay_pid"
    bash "$tools/shaped-link.sh" down 2>/dev/null
    shaped_up=0
  fi
fi

if [[ " $cases " == *" loopback "* ]]; then
  if [ -z "$pg_address" ]; then
    pg_folder=$(mktemp -d /tmp/tarvik-scan-pg-XXXXXX)
    pg_address=$(bash "$root/scripts/start-test-postgres.sh" "$pg_folder")
  fi
  echo "loopback: the local INN, $group_count groups"
  # Every row's runs take turns, so that the machine's other work weighs on each row alike.
  rows=()
  for layout in 1 "$connections"; do
    rows+=("new|$indexd|$layout|--no-compress" "new|$indexd|$layout|--compress")
    # An older program knows neither switch; it never compresses.
    [ -n "$baseline" ] && rows+=("baseline|$baseline|$layout|")
  done
  label_of() { # STORE ROW
    local name layout mode
    IFS='|' read -r name _ layout mode <<<"$2"
    echo "loopback, $1, $name, --connections $layout${mode:+, ${mode#--}}"
  }
  for store in sqlite postgres; do
    for run in $(seq 1 "$runs"); do
      for row in "${rows[@]}"; do
        IFS='|' read -r _ program layout mode <<<"$row"
        if [ "$store" = sqlite ]; then
          rm -f "$work"/loop.db*
          db=$work/loop.db
        else
          database=tarvik_scan_link_$$
          psql "$pg_address" -qc "CREATE DATABASE $database"
          db="$pg_address dbname=$database"
        fi
        run_scan "$(label_of "$store" "$row")" "$db" "$program" -- --server 127.0.0.1:119 \
          --connections "$layout" ${mode:+"$mode"} "${groups[@]}"
        [ "$store" = postgres ] && psql "$pg_address" -qc "DROP DATABASE $database WITH (FORCE)"
      done
    done
    for row in "${rows[@]}"; do
      report "$(label_of "$store" "$row")"
    done
  done
fi
