#!/usr/bin/env bash
# The main job: a real synchronisation. Builds (Release) the reference server, the
# headless sync host, the mail generator, the device tool and the handset simulator,
# then, printing each step: generates a 200-mail Maildir, serves it with kavro-server
# on a free loopback port, creates a fresh handset, synchronises it with
# `kavro-sync --once`, shows the result with `handset`, runs `kavro-sync --push` and
# drops a new mail into the Maildir to show it arriving, then tries the handset's own
# changes (a mail read, a mail sent) and says whether they reached the server.
# Everything it starts is ended on any exit.
# Usage: scripts/run-demo.sh [directory]   (default: a new temporary directory)
# KAVRO_DEMO_BIN=DIR uses programs built already in DIR (no install, no build).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -n "${KAVRO_DEMO_BIN:-}" ]]; then
  BIN=$KAVRO_DEMO_BIN
else
  bash scripts/install-deps.sh
  BUILD_DIR=build/demo
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRO_TESTS=OFF -DKAVRO_BENCH=OFF
  cmake --build "$BUILD_DIR" --target kavro-server kavro-sync kavro-mailgen kavro-device handset -j "$(nproc)"
  BIN=$BUILD_DIR/bin
fi
BIN=$(cd "$BIN" && pwd)

DIR=${1:-$(mktemp -d /tmp/kavro-demo-XXXXXX)}
mkdir -p "$DIR"
DIR=$(cd "$DIR" && pwd)
MAIL=$DIR/mail
ROOT=$DIR/device
export KAVRO_DEVICE_ROOT=$ROOT
STORE=demo@example.org
PIDS=()
# Ends what the script started, the last started first (the host before its server).
cleanup() {
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    kill -TERM "${PIDS[i]}" 2>/dev/null || true
    wait "${PIDS[i]}" 2>/dev/null || true
  done
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
# The first $1 lines of what "$2..." prints.
first() {
  local n=$1; shift
  "$@" > "$DIR/shown.txt"
  head -n "$n" "$DIR/shown.txt"
}
# Waits up to $1 seconds for the command "$2..." to succeed.
wait_for() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    (( SECONDS >= end )) && return 1
    sleep 0.2
  done
}

step "a 200-mail Maildir with a subfolder in $MAIL"
"$BIN/kavro-mailgen" "$MAIL" --count 200 --seed 1 --profile small
echo "$(find "$MAIL" -type f | wc -l) files, $(du -sh "$MAIL" | cut -f1)"

step "kavro-server on a free loopback port"
umask 077
echo "demo-password" > "$DIR/password"
cat > "$DIR/server.ini" <<INI
[server]
listen = 127.0.0.1:0
state = $DIR/server-state
rescan_interval = 1
[account demo]
user = $STORE
password_file = $DIR/password
email = $STORE
maildir = $MAIL
policy.days_back = 3650
INI
"$BIN/kavro-server" --config "$DIR/server.ini" --port-file "$DIR/port" --events "$DIR/server-events.jsonl" \
  > "$DIR/server.log" 2>&1 &
PIDS+=($!)
wait_for 30 test -s "$DIR/port"
PORT=$(cat "$DIR/port")
echo "listening on 127.0.0.1:$PORT"

step "a fresh handset in $ROOT"
"$BIN/kavro-device" create --owner "Demo User"

SYNC=("$BIN/kavro-sync" --account demo --server "127.0.0.1:$PORT" --user "$STORE"
      --password-file "$DIR/password" --email "$STORE" --days-back 3650)
step "kavro-sync --once --expect 200"
"${SYNC[@]}" --once --expect 200

step "the handset: stores, folders, the Inbox's first lines"
"$BIN/handset" stores
"$BIN/handset" folders "$STORE"
first 20 "$BIN/handset" list "$STORE" Inbox
step "one message with its attachment list"
ENTRY=$("$BIN/handset" --json list "$STORE" Inbox | python3 -c '
import json, sys
msgs = json.load(sys.stdin)["messages"]
print(msgs[min(3, len(msgs) - 1)]["entryid"])')
first 40 "$BIN/handset" show "$ENTRY"
step "contacts and appointments"
echo "(the server does not serve contacts and calendars yet: the handset has none from it)"
"$BIN/handset" contacts
"$BIN/handset" appointments

step "kavro-sync --push; a new mail is delivered into the Maildir"
"${SYNC[@]}" --push --events "$DIR/sync-events.jsonl" > "$DIR/sync-push.log" 2>&1 &
PIDS+=($!)
wait_for 60 grep -qs '"status":9' "$DIR/sync-events.jsonl"
"$BIN/kavro-mailgen" "$MAIL" --count 1 --seed 4242 --new
cat "$MAIL"/new/4242.* "$MAIL"/cur/4242.* 2>/dev/null > "$DIR/new-mail.eml" || true
grep -m 1 '^Subject:' "$DIR/new-mail.eml" || true
wait_for 60 grep -qs '"event":"stored"' "$DIR/sync-events.jsonl"
echo "arrived on the handset:"
grep '"event":"stored"' "$DIR/sync-events.jsonl" | tail -n 1
first 8 "$BIN/handset" list "$STORE" Inbox

step "the user reads a mail on the handset"
UNREAD=$("$BIN/handset" --json list "$STORE" Inbox | python3 -c '
import json, sys
for m in json.load(sys.stdin)["messages"]:
    if m["read"] == "no":
        print(m["entryid"]); break')
"$BIN/handset" read "$UNREAD"
if wait_for 15 grep -q '"UPDATE READ"' "$DIR/server-events.jsonl"; then
  echo "the server's file gained S:"
  grep '"UPDATE READ"' "$DIR/server-events.jsonl" | tail -n 1
else
  echo "not sent yet: the handset's own changes reach the engine once change detection is built"
fi

step "the user sends a mail from the handset"
DRAFT=$("$BIN/handset" compose "$STORE" --to friend@example.com --subject "Hello from the handset" \
  --body "Sent with kavro." | awk '/^entryid:/ {print $2; exit}')
"$BIN/handset" send "$DRAFT"
if wait_for 15 sh -c "ls '$MAIL'/.Sent/cur 2>/dev/null | grep -q ."; then
  echo "in the server's Sent folder:"
  grep -h '^Subject:' "$MAIL"/.Sent/cur/*
else
  echo "not sent yet: the Outbox reaches the engine once change detection is built"
fi

step "stopping kavro-sync and kavro-server"
cleanup
PIDS=()
tail -n 3 "$DIR/sync-push.log"
step "the files"
echo "Maildir:        $MAIL"
echo "device root:    $ROOT (kavro-sync's files in \"$ROOT/Program Files/Kavro\")"
echo "server log:     $DIR/server.log, events $DIR/server-events.jsonl"
echo "sync events:    $DIR/sync-events.jsonl"
