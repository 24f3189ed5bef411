#!/usr/bin/env bash
# Sets up the machine, builds Tarvik and opens its window.
#
# When the settings name no index service that answers, a local one (tarvik-indexd) is started on
# loopback with an account of its own, which is written into the settings; it stops when the
# window closes. Arguments go to the program (for instance --screenshot FILE.png).
# TARVIK_PROFILE=DIR uses DIR for the settings and the queue instead of the program's folder;
# TARVIK_BUILD_DIR=DIR builds in DIR instead of build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup-deps.sh
build_dir=${TARVIK_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target tarvik tarvik-cli tarvik-indexd

program=$build_dir/src/tarvik
profile=${TARVIK_PROFILE:-$(cd "$(dirname "$program")" && pwd)}
mkdir -p "$profile"
cli() { "$build_dir/src/tarvik-cli" --profile "$profile" "$@"; }

# True when something accepts connections at the host and port of an http(s) address.
answers() {
    local url=$1 rest host port
    rest=${url#*://}
    rest=${rest%%/*}
    host=${rest%:*}
    port=${rest##*:}
    if [ "$host" = "$rest" ]; then
        case $url in https://*) port=443 ;; *) port=80 ;; esac
    fi
    # The address is handed over as arguments, never as part of the command text.
    timeout 3 bash -c 'exec 3<>"/dev/tcp/$0/$1"' "$host" "$port" 2>/dev/null
}

service_url=$(cli show | sed -n 's/^ServiceURL=//p')
username=$(cli show | sed -n 's/^Username=//p')
indexd_pid=""
stop_indexd() {
    [ -n "$indexd_pid" ] || return 0
    kill "$indexd_pid" 2>/dev/null || true
    wait "$indexd_pid" 2>/dev/null || true
}
trap stop_indexd EXIT

# A service that answers is kept even when it refuses the account: the window then says so.
if ! cli login >/dev/null 2>&1 && { [ -z "$username" ] || [ -z "$service_url" ] || ! answers "$service_url"; }; then
    echo "run: no index service answers at ${service_url:-(none)}; starting a local one on loopback"
    db="$profile/tarvik-indexd.db"
    log="$profile/tarvik-indexd.log"
    account=tarvik
    password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
    "$build_dir/src/tarvik-indexd" --db "$db" add-user "$account" - <<<"$password" >/dev/null
    for listen in 127.0.0.1:8119 127.0.0.1:0; do
        : >"$log"
        "$build_dir/src/tarvik-indexd" --db "$db" serve --listen "$listen" >"$log" 2>&1 &
        indexd_pid=$!
        address=""
        for _ in $(seq 50); do
            address=$(sed -n 's/^Listening on //p' "$log")
            [ -n "$address" ] || ! kill -0 "$indexd_pid" 2>/dev/null || { sleep 0.2; continue; }
            break
        done
        [ -z "$address" ] || break
        stop_indexd
        indexd_pid=""
    done
    if [ -z "$address" ]; then
        echo "run: the local index service did not start; see $log" >&2
        exit 1
    fi
    cli set "Username=$account" "ServiceURL=$address" --stdin Password <<<"$password" >/dev/null
    echo "run: local index service at $address (account \"$account\", database $db)"
fi

# Without a desktop the window can only be drawn into a file.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    if command -v xvfb-run >/dev/null; then
        xvfb-run -a "$program" --profile "$profile" "$@"
        exit
    fi
    case " $* " in
    *" --screenshot "*) QT_QPA_PLATFORM=offscreen "$program" --profile "$profile" "$@"; exit ;;
    esac
    echo "run: no display to open the window on (DISPLAY is not set)" >&2
    exit 1
fi
"$program" --profile "$profile" "$@"
