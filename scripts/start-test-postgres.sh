#!/usr/bin/env bash
# A throw-away PostgreSQL server for the tests: made in FOLDER (initdb), started on a free loopback
# port (pg_ctl), open to the local user "postgres" without a password. Prints the libpq address;
# the tests make a database of their own on it for each test.
#
#   scripts/start-test-postgres.sh FOLDER         start; the address is also written to FOLDER/address
#   scripts/start-test-postgres.sh --stop FOLDER  stop it (the folder is left to the caller)
#
# As root the server runs as the unprivileged user "postgres", which the server package makes.
set -euo pipefail

stop=0
if [ "${1:-}" = --stop ]; then
  stop=1
  shift
fi
folder=${1:?give a folder}
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -n "$bin" ] && [ -x "$bin/initdb" ] || { echo "PostgreSQL is not installed (apt-get install postgresql)" >&2; exit 2; }

as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

if [ $stop = 1 ]; then
  [ -f "$folder/data/postmaster.pid" ] && as_server "$bin/pg_ctl" -D "$folder/data" -m immediate stop >/dev/null
  exit 0
fi

mkdir -p "$folder"
[ "$(id -u)" -eq 0 ] && chown postgres "$folder"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
as_server "$bin/initdb" -D "$folder/data" -U postgres --auth=trust --no-sync -E UTF8 --locale=C.UTF-8 \
  >"$folder/initdb.log" 2>&1 || { cat "$folder/initdb.log" >&2; exit 1; }
# Test data need not survive a crash of the machine; many tests run side by side.
as_server "$bin/pg_ctl" -D "$folder/data" -l "$folder/server.log" -w -t 60 start -o \
  "-c listen_addresses=127.0.0.1 -p $port -k $folder -c fsync=off -c synchronous_commit=off \
   -c full_page_writes=off -c max_connections=300" >/dev/null || { cat "$folder/server.log" >&2; exit 1; }
echo "host=127.0.0.1 port=$port user=postgres" | tee "$folder/address"
