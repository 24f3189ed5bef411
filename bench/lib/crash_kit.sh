# Shared by the crash-and-restart runs (sourced, not run): a multi-file post on the local INN
# (scripts/start-inn.sh), an index service on loopback that answers the login check, a profile that
# names both, and the checks made after a kill and after a finished download.
#
# Before sourcing, set: root (the source tree), build (the build folder), work (an empty work
# folder), files, size, part_size, connections. After crash_kit_prepare: group, post (the folder
# holding post.nzb and originals/), profile, out (the download folder), url (the index service),
# cli (tarvik-cli).

cli="$build/src/tarvik-cli"
group=alt.binaries.tarvik
post="$work/post"
profile="$work/profile"
out="$work/out"
indexd_pid=""
failures=0
corrupt=0

crash_kit_cleanup() {
  [ -n "$indexd_pid" ] && kill "$indexd_pid" 2>/dev/null || true
  if [ "${TARVIK_KEEP:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}

crash_kit_prepare() {
  bash "$root/scripts/start-inn.sh" >/dev/null
  # The news server's load watch throttles it while the machine's load is high (a "loadav"
  # refusal), which a busy build machine is no reason for: as root the server is told to go on,
  # otherwise the post is tried again for a while.
  local attempt
  for attempt in $(seq 1 60); do
    rm -rf "$post"
    /usr/bin/python3 "$root/scripts/post-to-news.py" --out "$post" --files "$files" --size "$size" \
      --part-size "$part_size" --connections 4 >/dev/null 2>"$work/post.err" && break
    if ! grep -q loadav "$work/post.err" || [ "$attempt" -eq 60 ]; then
      cat "$work/post.err" >&2
      return 1
    fi
    if [ "$(id -u)" -eq 0 ] && /usr/lib/news/bin/ctlinnd -t 5 go '' >/dev/null 2>&1; then sleep 1; else sleep 10; fi
  done

  # The index service only answers the login check here.
  "$build/src/tarvik-indexd" --db "$work/index.db" add-user crash crash-password >/dev/null
  "$build/src/tarvik-indexd" --db "$work/index.db" serve --listen 127.0.0.1:0 >"$work/indexd.out" 2>/dev/null &
  indexd_pid=$!
  for _ in $(seq 1 50); do grep -q "Listening on" "$work/indexd.out" 2>/dev/null && break; sleep 0.1; done
  url=$(grep -o 'http://[0-9.:]*' "$work/indexd.out" | head -1)

  "$cli" --profile "$profile" set ServiceURL="$url" Username=crash Password=crash-password \
    Server1Hostname=127.0.0.1 Server1Port=1119 Server1Auth=1 Server1Username=tarvik \
    Server1Password=tarvik-secret Server1Connect="$connections" >/dev/null
}

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Checks the saved queue: it loads and holds the post's entries once each. Sets `rows` (0 when
# there is no queue file yet), `queue_lost` and `queue_doubled`; $work/queue.txt holds the listing.
check_queue() {
  rows=0 queue_lost=0 queue_doubled=0
  [ -f "$profile/tarvik.DAT" ] || return 0
  if ! "$cli" --profile "$profile" queue >"$work/queue.txt" 2>"$work/queue.err"; then
    fail "the saved queue does not load: $(cat "$work/queue.err")"
    return 0
  fi
  rows=$(($(wc -l <"$work/queue.txt") - 1))
  local distinct
  distinct=$(tail -n +2 "$work/queue.txt" | cut -f1 | sort -u | wc -l)
  if [ "$rows" -ne 0 ] && [ "$rows" -ne "$files" ]; then fail "the queue holds $rows entries, not $files"; fi
  if [ "$distinct" -ne "$rows" ]; then
    fail "the queue holds an entry twice"
    queue_doubled=$((rows - distinct))
  fi
  if [ "$rows" -ne 0 ] && [ "$distinct" -lt "$files" ]; then queue_lost=$((files - distinct)); fi
}

# The column of the queue listing named `name`, one value a row.
queue_column() {
  awk -F'\t' -v name="$1" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == name) c = i; next } c { print $c }' \
    "$work/queue.txt"
}

# After every entry ended: each original is in the download folder byte for byte, nothing else is
# there or in the profile (no temporary file outside PartialDownloads, no second copy), and no part
# file is left. Adds to `compared`, `corrupt`, `missing` and `strays`.
check_download_folder() {
  local name
  for original in "$post/originals"/*; do
    name=$(basename "$original")
    compared=$((${compared:-0} + 1))
    if [ ! -f "$out/$group/$name" ]; then
      fail "$name is missing"
      missing=$((${missing:-0} + 1))
    elif ! cmp -s "$original" "$out/$group/$name"; then
      fail "$name is not byte-exact"
      corrupt=$((corrupt + 1))
    fi
  done
  local extra
  extra=$(cd "$work" && find profile out -type f ! -path 'out/PartialDownloads/*' ! -name tarvik.INI ! -name tarvik.lock \
    ! -name tarvik.DAT | while read -r f; do
      [ -f "post/originals/$(basename "$f")" ] && [ "$(dirname "$f")" = "out/$group" ] || echo "$f"
    done)
  if [ -n "$extra" ]; then
    fail "files left over: $extra"
    strays=$((${strays:-0} + $(echo "$extra" | wc -l)))
  fi
  if [ -d "$out/PartialDownloads" ] && [ -n "$(find "$out/PartialDownloads" -type f)" ]; then
    fail "part files left after every entry was complete"
  fi
}
