#!/usr/bin/env bash
# The index service at scale, on each store: fills an index of N files straight through its store
# (bench/indexd_fill), serves it, and measures with wrk (32 connections):
#   - searches of one word, three words and broad ones ("a", "1", "the", "mp3", "linux"): requests
#     per second, p50, p99, and answers other than 200 (a search out of time answers 503);
#   - segment lists and logins alone, then beside 28 connections of broad searches: their p99;
#   - database bytes per stored segment (header).
#
#   bench/indexd_scale.sh [BUILD_DIR]            (default: build)
#
# Environment: TARVIK_SCALE_FILES (1000000), TARVIK_SCALE_SECONDS (10), TARVIK_SCALE_STORES
# ("sqlite postgres"), TARVIK_SCALE_SQLITE (an index file to reuse instead of filling one),
# TARVIK_SCALE_POSTGRES (the libpq address of a server: a database is made on it and dropped, or,
# with dbname=..., an index database to reuse); without it a throw-away server is started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
files=${TARVIK_SCALE_FILES:-1000000}
seconds=${TARVIK_SCALE_SECONDS:-10}
stores=${TARVIK_SCALE_STORES:-sqlite postgres}
indexd="$build/src/tarvik-indexd"
fill="$build/bench/indexd_fill"
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 2; }

work=$(mktemp -d /tmp/tarvik-scale-XXXXXX)
pid=""
pg_folder=""
made_db=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  [ -n "$made_db" ] && psql "$TARVIK_SCALE_POSTGRES" -qc "DROP DATABASE IF EXISTS $made_db WITH (FORCE)" || true
  [ -n "$pg_folder" ] && bash "$root/scripts/start-test-postgres.sh" --stop "$pg_folder" && rm -rf "$pg_folder"
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/mix.lua" <<'LUA'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args)
  mode, counter, ok, other = args[1], 0, 0, 0
  words = {}
  for i = 2, #args do table.insert(words, args[i]) end
  if mode == "segments" then
    wrk.method = "POST"
    wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
  end
end
function request()
  counter = counter + 1
  if mode == "segments" then
    return wrk.format(nil, "/members/msgids.php", nil, "sid=" .. tostring((counter * 7919) % FILES + 1) .. "\r\n")
  elseif mode == "login" then
    return wrk.format(nil, "/members/msgsearch.php")
  end
  return wrk.format(nil, "/members/msgsearch.php?search=" .. words[(counter % #words) + 1])
end
function response(status) if status == 200 then ok = ok + 1 else other = other + 1 end end
function done(summary, latency)
  local o, x = 0, 0
  for _, t in ipairs(threads) do o = o + t:get("ok"); x = x + t:get("other") end
  io.write(string.format("RESULT rps=%.0f p50=%.1fms p99=%.1fms ok=%d not200=%d errors=%d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    o, x, summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
LUA
sed -i "s/FILES/$files/" "$work/mix.lua"

run_load() { # NAME CONNECTIONS MODE [WORDS...]
  local name=$1 conns=$2
  shift 2
  local line
  line=$(wrk -t2 -c"$conns" -d"${seconds}s" --latency --timeout 10s -s "$work/mix.lua" -H "$auth" "$url" -- "$@" 2>&1 \
    | grep '^RESULT' || true)
  printf '  %-34s %s\n' "$name" "${line#RESULT }"
}

serve() { # DB
  "$indexd" --db "$1" serve --listen 127.0.0.1:0 --quiet >"$work/serve.out" 2>"$work/serve.err" &
  pid=$!
  for _ in $(seq 1 100); do grep -q "Listening on" "$work/serve.out" 2>/dev/null && break; sleep 0.1; done
  url=$(grep -o 'http://[0-9.:]*' "$work/serve.out" | head -1)
  [ -n "$url" ] || { cat "$work/serve.out" "$work/serve.err"; exit 1; }
}

measure() { # STORE DB
  local store=$1 db=$2
  "$indexd" --db "$db" add-user loader load-password >/dev/null
  auth="Authorization: Basic $(printf 'loader:load-password' | base64)"
  serve "$db"
  echo "--- $store: $files files; 32 connections, ${seconds} s each"
  run_load "search, 1 word" 32 search linux holiday music debian
  run_load "search, 3 words" 32 search holiday+linux+iso music+album+flac season+episode+dvd
  run_load "search, broad" 32 search a 1 the mp3 linux
  run_load "segment lists alone" 4 segments
  run_load "logins alone" 4 login
  wrk -t2 -c28 -d"$((seconds + 2))s" --timeout 10s -s "$work/mix.lua" -H "$auth" "$url" -- search a 1 the mp3 linux \
    >"$work/broad.txt" 2>&1 &
  local broad=$!
  sleep 1
  run_load "segment lists beside broad" 4 segments
  run_load "logins beside broad" 4 login
  wait "$broad" || true
  printf '  %-34s %s\n' "(the broad searches meanwhile)" "$(grep '^RESULT' "$work/broad.txt" | cut -c8-)"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}

for store in $stores; do
  case $store in
  sqlite)
    db=${TARVIK_SCALE_SQLITE:-$work/index.db}
    [ -e "$db" ] || "$fill" --db "$db" --files "$files"
    measure sqlite "$db"
    bytes=$(( $(stat -c %s "$db") + $(stat -c %s "$db-wal" 2>/dev/null || echo 0) ))
    segments=$(python3 -c "import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute('SELECT count(*) FROM segments').fetchone()[0])" "$db")
    ;;
  postgres)
    if [ -z "${TARVIK_SCALE_POSTGRES:-}" ]; then
      pg_folder=$(mktemp -d /tmp/tarvik-scale-pg-XXXXXX)
      TARVIK_SCALE_POSTGRES=$(bash "$root/scripts/start-test-postgres.sh" "$pg_folder")
    fi
    db=$TARVIK_SCALE_POSTGRES
    if [[ "$db" != *dbname=* ]]; then
      made_db=tarvik_scale_$$
      psql "$TARVIK_SCALE_POSTGRES" -qc "CREATE DATABASE $made_db"
      db="$TARVIK_SCALE_POSTGRES dbname=$made_db"
      "$fill" --db "$db" --files "$files"
      psql "$db" -qc "VACUUM ANALYZE"
    fi
    measure postgres "$db"
    bytes=$(psql "$db" -tAc "SELECT pg_database_size(current_database())")
    segments=$(psql "$db" -tAc "SELECT count(*) FROM segments")
    ;;
  esac
  echo "  database: $bytes bytes for $segments segments: $((bytes / segments)) bytes per header"
done
