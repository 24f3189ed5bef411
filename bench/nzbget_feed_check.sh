#!/usr/bin/env bash
# A client that nobody here wrote reads tarvik-indexd's newznab API: NZBGet (Debian `nzbget`) is
# given an RSS feed on tarvik-indexd's /api?t=search, picks up the release that tarvik-indexd
# scanned from the local INN, fetches its NZB through the feed's link and downloads it from INN;
# the files must come out byte for byte.
#
#   bench/nzbget_feed_check.sh [BUILD_DIR]     # default build/
#
# Prints "nzbget feed check: ok" and exits 0 when every posted file came out whole; exits 1 on a
# mismatch or a time-out, and 77 (skipped) when nzbget is not installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
indexd="$build/src/tarvik-indexd"
[ -x "$indexd" ] || { echo "no $indexd: build first" >&2; exit 2; }
if ! command -v nzbget >/dev/null; then
  echo "nzbget feed check: skipped (nzbget is not installed: apt-get install nzbget)"
  exit 77
fi

work=$(mktemp -d /tmp/tarvik-nzbget-feed-XXXXXX)
indexd_pid=""
nzbget_conf=""
cleanup() {
  [ -n "$nzbget_conf" ] && nzbget -c "$nzbget_conf" -Q >/dev/null 2>&1 || true
  [ -n "$indexd_pid" ] && kill "$indexd_pid" 2>/dev/null || true
  [ "${KEEP_WORK:-0}" = 1 ] && echo "work folder kept: $work" || rm -rf "$work"
}
trap cleanup EXIT

bash "$root/scripts/start-inn.sh" >/dev/null
group=alt.binaries.tarvik
echo "posting 2 files to the local INN ..."
/usr/bin/python3 "$root/scripts/post-to-news.py" --out "$work/post" --files 2 --size 400000 --connections 2 >/dev/null

db="$work/index.db"
"$indexd" --db "$db" add-user feeder feeder-password >/dev/null
echo tarvik-secret | "$indexd" --db "$db" scan --server 127.0.0.1:1119 --user tarvik --password-stdin "$group" \
  >"$work/scan.out"
key=$("$indexd" --db "$db" api-key feeder | head -1)
"$indexd" --db "$db" serve --listen 127.0.0.1:0 >"$work/indexd.out" 2>&1 &
indexd_pid=$!
for _ in $(seq 1 50); do grep -q "Listening on" "$work/indexd.out" 2>/dev/null && break; sleep 0.1; done
service=$(grep -o 'http://[0-9.:]*' "$work/indexd.out" | head -1)
[ -n "$service" ] || { cat "$work/indexd.out" >&2; exit 1; }

# The post's own word: its files are named tarvik-test-RUN-NN.bin.
first=$(ls "$work/post/originals" | head -1)
word=$(echo "$first" | sed -n 's/^tarvik-test-\([^-]*\)-.*/\1/p')
[ -n "$word" ] || { echo "cannot tell the post's word from $first" >&2; exit 1; }
feed="$service/api?t=search&q=$word&apikey=$key"
listed=$(curl -s "$feed" | grep -c "<item>" || true)
echo "the feed lists $listed release(s)"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
control_port=$(free_port)
out="$work/downloads"
mkdir -p "$work/nzbget"/{queue,tmp,nzb} "$out"
nzbget_conf="$work/nzbget/nzbget.conf"
cat >"$nzbget_conf" <<EOF
MainDir=$work/nzbget
DestDir=$out
InterDir=
NzbDir=$work/nzbget/nzb
QueueDir=$work/nzbget/queue
TempDir=$work/nzbget/tmp
ScriptDir=
WebDir=
ConfigTemplate=/usr/share/nzbget/webui/nzbget.conf
LockFile=$work/nzbget/nzbget.lock
LogFile=$work/nzbget/nzbget.log
Server1.Active=yes
Server1.Name=local
Server1.Level=0
Server1.Host=127.0.0.1
Server1.Port=1119
Server1.Username=tarvik
Server1.Password=tarvik-secret
Server1.Encryption=no
Server1.Connections=4
ControlIP=127.0.0.1
ControlPort=$control_port
ControlUsername=nzbget
ControlPassword=check
UpdateCheck=none
AppendCategoryDir=no
DupeCheck=no
ParCheck=manual
ParRepair=no
Unpack=no
HealthCheck=none
Feed1.Name=tarvik-indexd
Feed1.URL=$feed
Feed1.Filter=
Feed1.Backlog=no
Feed1.PauseNzb=no
Feed1.Interval=1
WriteLog=append
ErrorTarget=both
WarningTarget=both
InfoTarget=log
DetailTarget=log
DebugTarget=none
OutputMode=loggable
EOF
echo "nzbget reads $service/api?t=search&q=$word&apikey=<key> ..."
nzbget -c "$nzbget_conf" -D >/dev/null

# Feed1.Backlog=no: the releases listed at the first fetch are taken too, not passed over as old.
# Done when every posted file lies in the download folder with its size.
deadline=$((SECONDS + ${NZBGET_FEED_TIMEOUT:-180}))
while [ $SECONDS -lt $deadline ]; do
  whole=1
  for original in "$work/post/originals"/*; do
    got=$(find "$out" -type f -name "$(basename "$original")" | head -1)
    if [ -z "$got" ] || [ "$(stat -c %s "$got")" != "$(stat -c %s "$original")" ]; then whole=0; break; fi
  done
  [ $whole = 1 ] && break
  sleep 1
done

status=0
for original in "$work/post/originals"/*; do
  got=$(find "$out" -type f -name "$(basename "$original")" | head -1)
  if [ -z "$got" ]; then
    echo "missing: $(basename "$original")"
    status=1
  elif ! cmp -s "$got" "$original"; then
    echo "differs: $(basename "$original")"
    status=1
  fi
done
if [ $status != 0 ]; then
  echo "--- nzbget log:"
  tail -n 30 "$work/nzbget/nzbget.log" 2>/dev/null || true
  echo "nzbget feed check: FAILED"
  exit 1
fi
echo "nzbget feed check: ok ($(ls "$work/post/originals" | wc -l) files byte for byte)"
