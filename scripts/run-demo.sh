#!/usr/bin/env bash
# The main job as far as the system goes today: builds the platform tools (Release) and
# walks a fresh simulated handset through what works end to end on it — a device root,
# a provisioned mail account, a MIME message imported into its Inbox, read and exported
# again, contacts and a calendar imported from vCard and iCalendar files, and the
# device's event journal.
# Usage: scripts/run-demo.sh [device-root]   (default: a new temporary directory)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=build/demo
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRO_TESTS=OFF -DKAVRO_BENCH=OFF
cmake --build "$BUILD_DIR" --target kavro-device handset -j "$(nproc)"

ROOT=${1:-$(mktemp -d /tmp/kavro-demo-XXXXXX)/device}
export KAVRO_DEVICE_ROOT="$ROOT"
DEVICE="$BUILD_DIR/bin/kavro-device"
HANDSET="$BUILD_DIR/bin/handset"
FIXTURES=tests/tools/fixtures
STORE="Demo Mail"

step() { printf '\n== %s\n' "$*"; }

step "a new handset in $ROOT"
"$DEVICE" create --owner "Demo User"
step "a mail account, provisioned as the account set-up does it"
"$DEVICE" add-account "$STORE" --address demo.user@example.org
"$HANDSET" stores
step "a MIME message imported into the Inbox"
"$HANDSET" import-eml "$STORE" Inbox "$FIXTURES/multipart.eml"
ENTRY=$("$HANDSET" --json list "$STORE" Inbox | python3 -c 'import json,sys; print(json.load(sys.stdin)["messages"][0]["entryid"])')
"$HANDSET" show "$ENTRY"
step "the user reads it; exported again as MIME"
"$HANDSET" read "$ENTRY"
"$HANDSET" export-eml "$ENTRY" "$ROOT/exported.eml"
head -n 12 "$ROOT/exported.eml"
step "contacts from a vCard file, appointments from an iCalendar file"
"$HANDSET" import-vcard "$FIXTURES/contacts.vcf"
"$HANDSET" contacts
"$HANDSET" import-ical "$FIXTURES/calendar.ics"
"$HANDSET" appointments
step "other programs open the mail program: a folder and the message"
"$HANDSET" mail-folder "$STORE" Inbox
"$HANDSET" mail-show "$ENTRY"
step "the device and its event journal"
"$DEVICE" show
"$HANDSET" journal
