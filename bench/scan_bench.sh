#!/usr/bin/env bash
# Header scan benchmark: tarvik-indexd scans a group of the local INN that holds ARTICLES binary
# post headers (posted once by bench/post_headers.py, without reading anything back), from an
# empty database. Reports headers per second end to end, peak memory, database size per header,
# and the time a search over the result takes through the running service. TARVIK_SCAN_POSTGRES
# (a libpq server address) adds a scan of the replayed overview into PostgreSQL.
#
#   bench/scan_bench.sh [BUILD_DIR] [ARTICLES] [CONNECTIONS]    (defaults: build, 200000, 1)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
articles=${2:-200000}
connections=${3:-1}
group=alt.binaries.tarvik.bench
indexd=$build/src/tarvik-indexd
work=$(mktemp -d /tmp/tarvik-scan-bench.XXXXXX)
trap 'kill $serve_pid 2>/dev/null || true; rm -rf "$work"' EXIT
serve_pid=

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
"$root/scripts/start-inn.sh" >/dev/null
grep -q "^$group " /var/lib/news/active || $SUDO /usr/lib/news/bin/ctlinnd newgroup "$group" y >/dev/null

# How many articles the group holds now: GROUP's count.
count_articles() {
  /usr/bin/python3 - "$group" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", 119)); f = s.makefile("rwb")
f.readline()
f.write(f"GROUP {sys.argv[1]}\r\n".encode()); f.flush()
print(f.readline().split()[1].decode())
PY
}
have=$(count_articles)
if [ "$have" -lt "$articles" ]; then
  /usr/bin/python3 "$root/bench/post_headers.py" --group "$group" --articles $((articles - have))
  sleep 1
fi
have=$(count_articles)
echo "group $group: $have articles"

db=$work/index.db
echo "load average before the scan: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/time -v "$indexd" --db "$db" scan --server 127.0.0.1:119 --connections "$connections" "$group" \
  >"$work/scan.txt" 2>"$work/time.txt"
cat "$work/scan.txt"
headers=$(grep -o '[0-9]* headers,' "$work/scan.txt" | head -1 | grep -o '[0-9]*')
wall=$(grep "Elapsed (wall clock)" "$work/time.txt" | awk '{print $NF}')
peak=$(grep "Maximum resident set size" "$work/time.txt" | awk '{print $NF}')
seconds=$(/usr/bin/python3 -c "p='$wall'.split(':'); print(sum(float(x)*60**i for i,x in enumerate(reversed(p))))")
# The write-ahead log is folded into the database when the last connection closes.
bytes=$(stat -c %s "$db")
echo "scan on $connections connection(s): $headers headers in $seconds s wall: $(/usr/bin/python3 -c "print(round($headers/$seconds))") headers/s"
echo "peak memory: $((peak / 1024)) MB"
echo "database: $bytes bytes, $(/usr/bin/python3 -c "print(round($bytes/$headers, 1))") bytes per header"

# The same overview replayed from memory by a minimal server: the scan's own pace, when the news
# server is not what limits it.
/usr/bin/python3 "$root/bench/overview_replay.py" --group "$group" >"$work/replay.txt" 2>&1 &
replay_pid=$!
for _ in $(seq 1 300); do grep -q Listening "$work/replay.txt" && break; sleep 0.1; done
replay_port=$(sed -n 's/^Listening on //p' "$work/replay.txt")
/usr/bin/time -o "$work/replay-time.txt" -f "%e %U %S %M" "$indexd" --db "$work/replay.db" scan \
  --server "127.0.0.1:$replay_port" "$group" >"$work/replay-scan.txt" 2>&1
read -r rwall ruser rsys rpeak <"$work/replay-time.txt"
echo "replayed overview: $(/usr/bin/python3 -c "print(round($headers/$rwall))") headers/s wall," \
  "$ruser s user + $rsys s system CPU, peak $((rpeak / 1024)) MB"
# With TARVIK_SCAN_POSTGRES (the libpq address of a server), the replayed overview is scanned into
# a PostgreSQL database made on it as well, and the database's bytes per header reported.
if [ -n "${TARVIK_SCAN_POSTGRES:-}" ]; then
  pgdb=tarvik_scan_bench_$$
  psql "$TARVIK_SCAN_POSTGRES" -qc "CREATE DATABASE $pgdb"
  /usr/bin/time -o "$work/pg-time.txt" -f "%e %U %S %M" "$indexd" --db "$TARVIK_SCAN_POSTGRES dbname=$pgdb" \
    scan --server "127.0.0.1:$replay_port" "$group" >"$work/pg-scan.txt" 2>&1
  read -r pwall puser psys ppeak <"$work/pg-time.txt"
  pbytes=$(psql "$TARVIK_SCAN_POSTGRES dbname=$pgdb" -tAc "SELECT pg_database_size(current_database())")
  echo "replayed overview into PostgreSQL: $(/usr/bin/python3 -c "print(round($headers/$pwall))") headers/s" \
    "wall, $puser s user + $psys s system CPU in the scan, peak $((ppeak / 1024)) MB;" \
    "$(/usr/bin/python3 -c "print(round($pbytes/$headers, 1))") database bytes per header"
  psql "$TARVIK_SCAN_POSTGRES" -qc "DROP DATABASE $pgdb WITH (FORCE)"
fi
kill $replay_pid

# A second scan finds nothing new: the cost of looking.
/usr/bin/time -f "%e s, %M kB" "$indexd" --db "$db" scan --server 127.0.0.1:119 "$group" 2>&1 | tail -2

# Search latency through the service, on the scanned database.
"$indexd" --db "$db" add-user bench bench-password >/dev/null
"$indexd" --db "$db" serve --listen 127.0.0.1:0 --quiet >"$work/serve.txt" 2>&1 &
serve_pid=$!
for _ in $(seq 1 100); do grep -q Listening "$work/serve.txt" && break; sleep 0.05; done
url=$(sed -n 's/^Listening on //p' "$work/serve.txt")
# Every members request checks the account's password digest first (PBKDF2, on purpose slow): the
# account check alone shows that part of a search's time.
best=""
for _ in 1 2 3 4 5; do
  t=$(curl -s -o /dev/null -w '%{time_total}' -u bench:bench-password "$url/members/msgsearch.php")
  best=$(/usr/bin/python3 -c "print(min(float('$t'), float('${best:-9}')))")
done
echo "account check alone, best of 5: $(/usr/bin/python3 -c "print(round($best*1000,1))") ms"
for words in linux "holiday rar" "mirror iso" "backup 7z" docs; do
  query=${words// /+}
  best=""
  for _ in 1 2 3 4 5; do
    t=$(curl -s -o "$work/answer" -w '%{time_total}' -u bench:bench-password "$url/members/msgsearch.php?search=$query")
    best=$(/usr/bin/python3 -c "print(min(float('$t'), float('${best:-9}')))")
  done
  found=$(/usr/bin/python3 -c "import struct;d=open('$work/answer','rb').read();print(struct.unpack('<i',d[8:12])[0])")
  echo "search \"$words\": $found files, best of 5: $(/usr/bin/python3 -c "print(round($best*1000,1))") ms"
done
