#!/usr/bin/env bash
# The index service under load and attack. Fills a database with 100,000 posted files, serves it,
# and measures with wrk (Debian package `wrk`):
#   - search and segment-list requests with a valid account: requests per second and p99 latency;
#   - the same with a wrong password and without credentials, also under load: no answer may carry
#     data (counted, must be 0); wrong passwords from one address soon get 429 instead of 401;
#   - a member's segment lists alone, then beside 32 connections that guess passwords from another
#     address (127.0.0.2): the member's p99 should stay as it was alone;
# then attacks it: oversized bodies and headers, malformed segment-list bodies, slow and silent
# clients that hold connections open (beside them normal requests and a search load must be answered,
# and the service must cut them); after each the service must still answer a normal request at once; and
# its memory (VmRSS, VmHWM) is reported before and after.
#
#   bench/indexd_load.sh [BUILD_DIR]       (default: build)
#
# Environment: TARVIK_LOAD_FILES (100000), TARVIK_LOAD_SECONDS (10 per run), TARVIK_LOAD_CONNECTIONS
# (32), TARVIK_LOAD_THREADS (2), TARVIK_LOAD_SLOW_CLIENTS (64). Exits 1 when a check failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
files=${TARVIK_LOAD_FILES:-100000}
seconds=${TARVIK_LOAD_SECONDS:-10}
connections=${TARVIK_LOAD_CONNECTIONS:-32}
threads=${TARVIK_LOAD_THREADS:-2}
slow_clients=${TARVIK_LOAD_SLOW_CLIENTS:-64}
indexd="$build/src/tarvik-indexd"
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 2; }

work=$(mktemp -d /tmp/tarvik-load-XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

echo "making an NZB of $files files ..."
/usr/bin/python3 - "$work/load.nzb" "$files" <<'PY'
import random, sys
path, count = sys.argv[1], int(sys.argv[2])
words = ["holiday", "linux", "iso", "movie", "music", "album", "backup", "photos", "debian", "archive",
         "season", "episode", "collection", "documents", "video", "mp3", "flac", "dvd", "remaster", "draft"]
rng = random.Random(18)
with open(path, "w") as f:
    f.write('<?xml version="1.0" encoding="iso-8859-1" ?>\n<nzb xmlns="http://www.newzbin.com/DTD/2003/nzb">\n')
    for i in range(count):
        name = "-".join(rng.sample(words, 3)) + f".{i:06d}"
        parts = rng.randint(1, 8)
        f.write(f'<file poster="poster{i % 97}@example.com" date="{1700000000 + i}" '
                f'subject="[{i}] &quot;{name}.rar&quot; yEnc (1/{parts})">\n'
                f'<groups><group>alt.binaries.load{i % 7}</group></groups>\n<segments>\n')
        for p in range(1, parts + 1):
            f.write(f'<segment bytes="768000" number="{p}">part{p}of{parts}.{i}@load.example</segment>\n')
        f.write('</segments>\n</file>\n')
    f.write('</nzb>\n')
PY
db="$work/index.db"
start=$(date +%s)
"$indexd" --db "$db" add-nzb "$work/load.nzb" >/dev/null
echo "indexed in $(($(date +%s) - start)) s; database $(du -m "$db" | cut -f1) MB"
"$indexd" --db "$db" add-user loader load-password >/dev/null

"$indexd" --db "$db" serve --listen 127.0.0.1:0 --quiet >"$work/serve.out" 2>"$work/serve.err" &
pid=$!
for _ in $(seq 1 100); do grep -q "Listening on" "$work/serve.out" 2>/dev/null && break; sleep 0.1; done
url=$(grep -o 'http://[0-9.:]*' "$work/serve.out" | head -1)
[ -n "$url" ] || { cat "$work/serve.out" "$work/serve.err"; exit 1; }
good="Authorization: Basic $(printf 'loader:load-password' | base64)"
bad="Authorization: Basic $(printf 'loader:wrong-password' | base64)"

memory() { grep -E '^(VmRSS|VmHWM)' "/proc/$pid/status" | tr -s ' \t' ' ' | tr '\n' ' '; }
alive() { # a normal request answered within 3 s
  curl -s -o /dev/null -m 3 -w '%{http_code}' -H "$good" "$url/members/msgsearch.php?search=linux" | grep -q 200
}
echo "memory at start: $(memory)"

# Counts the answers by status and prints them with wrk's latency figures.
cat >"$work/count.lua" <<'LUA'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args)
  ok, refused, throttled, other = 0, 0, 0, 0
  if args[1] == "segments" then
    counter = 0
    wrk.method = "POST"
    wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
  end
  mode = args[1]
end
function request()
  if mode == "segments" then
    counter = counter + 1
    return wrk.format(nil, nil, nil, "sid=" .. tostring((counter * 7919) % FILES + 1) .. "\r\n")
  end
  return wrk.request()
end
function response(status, headers, body)
  if status == 200 then ok = ok + 1
  elseif status == 401 then refused = refused + 1
  elseif status == 429 then throttled = throttled + 1
  else other = other + 1 end
end
function done(summary, latency, requests)
  local o, r, t4, x = 0, 0, 0, 0
  for _, t in ipairs(threads) do
    o = o + t:get("ok"); r = r + t:get("refused"); t4 = t4 + t:get("throttled"); x = x + t:get("other")
  end
  io.write(string.format("RESULT rps=%.0f p50=%.2fms p99=%.2fms ok=%d refused=%d throttled=%d other=%d errors=%d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    o, r, t4, x, summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
LUA
sed -i "s/FILES/$files/" "$work/count.lua"

load() { # NAME MODE HEADER PATH [CONNECTIONS]
  local line
  line=$(wrk -t"$threads" -c"${5:-$connections}" -d"${seconds}s" --latency -s "$work/count.lua" ${3:+-H "$3"} \
    "$url$4" -- "$2" 2>&1 | grep '^RESULT' || true)
  printf '%-28s %s\n' "$1" "${line#RESULT }"
  LAST="$line"
}
field() { echo "$LAST" | grep -o "$1=[0-9.]*" | cut -d= -f2; }

echo "--- load: $threads threads, $connections connections, $seconds s each"
load "search (1 word)" search "$good" "/members/msgsearch.php?search=linux"
[ "$(field ok)" -gt 0 ] || fail "no search was answered"
load "search (3 words)" search "$good" "/members/msgsearch.php?search=holiday+linux+iso"
load "segment list" segments "$good" "/members/msgids.php"
[ "$(field ok)" -gt 0 ] || fail "no segment list was answered"

# A member fetching segment lists (4 connections from 127.0.0.1) alone, then beside a password
# guesser on 127.0.0.2: 32 connections, each sending a search with a wrong password as soon as the
# previous one is answered.
member_connections=4
[ "$threads" -le "$member_connections" ] || member_connections=$threads
load "member alone" segments "$good" "/members/msgids.php" "$member_connections"
alone_p99=$(field p99)
/usr/bin/python3 - "${url#http://}" "$connections" "$((seconds + 2))" "$bad" "$work/guesser.txt" <<'PY' &
import socket, sys, threading, time
host, port = sys.argv[1].split(":")
count, seconds, auth, report = int(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5]
request = (b"GET /members/msgsearch.php?search=linux HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
           auth.encode() + b"\r\n\r\n")
lock = threading.Lock()
statuses, latencies = {}, []
end = time.time() + seconds
def guess():
    while time.time() < end:
        began = time.time()
        status = "error"
        try:
            with socket.socket() as s:
                s.settimeout(60)
                s.bind(("127.0.0.2", 0))
                s.connect((host, int(port)))
                s.sendall(request)
                answer = b""
                while True:
                    data = s.recv(4096)
                    if not data:
                        break
                    answer += data
            status = answer[9:12].decode(errors="replace") or "none"
        except OSError:
            pass
        with lock:
            statuses[status] = statuses.get(status, 0) + 1
            latencies.append(time.time() - began)
workers = [threading.Thread(target=guess) for _ in range(count)]
for w in workers:
    w.start()
for w in workers:
    w.join()
latencies.sort()
p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] if latencies else 0
with open(report, "w") as f:
    f.write(f"rps={len(latencies) / seconds:.0f} p99={p99 * 1000:.2f}ms " +
            " ".join(f"{k}={v}" for k, v in sorted(statuses.items())) + "\n")
PY
guesser_pid=$!
sleep 1
load "member beside a guesser" segments "$good" "/members/msgids.php" "$member_connections"
beside_p99=$(field p99)
[ "$(field ok)" -gt 0 ] || fail "the member was not answered beside the password guesser"
wait "$guesser_pid" 2>/dev/null || true
printf '%-28s %s\n' "guesser (127.0.0.2)" "$(cat "$work/guesser.txt" 2>/dev/null)"
grep -q ' 200=' "$work/guesser.txt" && fail "wrong passwords were answered with data"
grep -q ' 429=' "$work/guesser.txt" || fail "the password guesser was never held back (429)"
echo "member's p99: ${alone_p99} ms alone, ${beside_p99} ms beside the guesser"

load "search, wrong password" search "$bad" "/members/msgsearch.php?search=linux"
[ "$(field ok)" -eq 0 ] || fail "$(field ok) searches with a wrong password were answered with data"
load "segments, wrong password" segments "$bad" "/members/msgids.php"
[ "$(field ok)" -eq 0 ] || fail "$(field ok) segment lists with a wrong password were answered with data"
# The wrong passwords came from 127.0.0.1 as well: its members wait for one failure of the
# budget to come back before they are served again.
waited=0
until alive; do
  waited=$((waited + 1))
  [ "$waited" -le 60 ] || { fail "127.0.0.1 was not served again within 60 s"; break; }
  sleep 1
done
echo "127.0.0.1 served again after about $waited s"
load "search, no credentials" search "" "/members/msgsearch.php?search=linux"
[ "$(field ok)" -eq 0 ] || fail "$(field ok) searches without credentials were answered with data"
echo "memory after load: $(memory)"

echo "--- attacks"
code=$(head -c 10000000 /dev/zero | tr '\0' 'a' | curl -s -o /dev/null -m 10 -w '%{http_code}' -H "$good" \
  --data-binary @- "$url/members/msgids.php" || true)
echo "10 MB segment-list body: $code"
case "$code" in 413 | 400 | 000) ;; *) fail "a 10 MB body got $code" ;; esac
alive || fail "no answer after the oversized body"
printf 'X-Filler: %s\n' "$(head -c 200000 /dev/zero | tr '\0' 'b')" >"$work/header.txt"
code=$(curl -s -o /dev/null -m 10 -w '%{http_code}' -H "$good" -H @"$work/header.txt" \
  "$url/members/msgsearch.php?search=linux" || true)
echo "200 kB header: $code"
[ "$code" != 200 ] || fail "a 200 kB header was served"
alive || fail "no answer after the oversized header"
for body in "sid=" "sid=abc" "sid=-1" "sid=99999999999999999999" "sid=1&sid=2" $'\x00\xff\xfe' "sid=1 OR 1=1"; do
  code=$(printf '%s' "$body" | curl -s -o /dev/null -m 5 -w '%{http_code}' -H "$good" --data-binary @- \
    "$url/members/msgids.php" || true)
  echo "segment-list body $(printf '%q' "$body"): $code"
  case "$code" in 400 | 404) ;; *) fail "body $(printf '%q' "$body") got $code" ;; esac
done
code=$(curl -s -o /dev/null -m 5 -w '%{http_code}' -H "$good" "$url/members/msgsearch.php?search=$(head -c 5000 /dev/zero | tr '\0' 'x')" || true)
echo "5000-byte search: $code"
[ "$code" = 400 ] || fail "a 5000-byte search got $code"
alive || fail "no answer after the malformed requests"

# Slow clients, for 25 s: a third send nothing, a third their request head a byte every 2 s (within
# the time any single read may take), a third a whole head and then their body a byte every 2 s; a
# client the service cuts comes back at once on a new connection. Beside them normal requests and a
# search load must be answered, and the service must cut each of them (408) in bounded time.
/usr/bin/python3 - "${url#http://}" "$slow_clients" "$good" "$work/slow.txt" <<'PY' &
import socket, sys, time
host, port = sys.argv[1].split(":")
count, auth, report = int(sys.argv[2]), sys.argv[3], sys.argv[4]
openings = [b"", b"GET /members/msgsearch.php?search=linux HTTP/1.1\r\nHost: x\r\nX-Slow: ",
            b"POST /members/msgids.php HTTP/1.1\r\nHost: x\r\n" + auth.encode() +
            b"\r\nContent-Length: 100\r\n\r\nsid="]
def connect(kind):
    s = socket.create_connection((host, int(port)), timeout=5)
    s.sendall(openings[kind])
    s.setblocking(False)
    return [s, kind, time.time(), b""]
start = time.time()
socks = [connect(i % 3) for i in range(count)]
opened, lifetimes, timeouts = count, [], 0
while time.time() < start + 25:
    for n, c in enumerate(socks):
        gone = False
        try:
            data = c[0].recv(4096)
            c[3] += data
            gone = not data
        except BlockingIOError:
            pass
        except OSError:
            gone = True
        if not gone and c[1]:
            try:
                c[0].send(b"1")
            except BlockingIOError:
                pass
            except OSError:
                gone = True
        if gone:
            lifetimes.append(time.time() - c[2])
            timeouts += c[3].startswith(b"HTTP/1.1 408")
            c[0].close()
            socks[n] = connect(c[1])
            opened += 1
    time.sleep(2)
oldest = max(time.time() - c[2] for c in socks)
lifetimes.sort()
with open(report, "w") as f:
    f.write(f"{opened} connections in 25 s, {len(lifetimes)} cut by the service ({timeouts} with 408) "
            f"after {lifetimes[0] if lifetimes else 0:.0f} to {lifetimes[-1] if lifetimes else 0:.0f} s; "
            f"oldest still open at the end: {oldest:.0f} s\n")
for c in socks:
    c[0].close()
PY
slow_pid=$!
sleep 2
load "search beside slow clients" search "$good" "/members/msgsearch.php?search=linux"
[ "$(field ok)" -gt 0 ] || fail "no search was answered beside the slow clients"
answered=0
slowest=0
for _ in $(seq 1 8); do
  start=$(date +%s%N)
  if alive; then
    answered=$((answered + 1))
    took=$((($(date +%s%N) - start) / 1000000))
    [ "$took" -gt "$slowest" ] && slowest=$took
  fi
  sleep 0.5
done
echo "normal requests beside $slow_clients slow clients: $answered of 8 answered within 3 s, slowest $slowest ms"
[ "$answered" -eq 8 ] || fail "$((8 - answered)) normal requests were not answered within 3 s beside $slow_clients slow clients"
echo "memory with the slow clients: $(memory)"
wait "$slow_pid" 2>/dev/null || true
echo "slow clients: $(cat "$work/slow.txt" 2>/dev/null)"
oldest=$(grep -o 'oldest still open at the end: [0-9]*' "$work/slow.txt" | grep -o '[0-9]*$' || echo 99)
[ "$oldest" -le 15 ] || fail "a slow client stayed connected for $oldest s"
alive || fail "no answer after the slow clients left"
kill -0 "$pid" 2>/dev/null || fail "the service is gone"
echo "memory at the end: $(memory)"
[ "$failures" -eq 0 ]
