#!/usr/bin/env bash
# The synchronisation benchmark: kavro-server + kavro-sync beside an IMAP anchor
# (dovecot + mbsync) on the same machine, same generated Maildir, one run.
#   bash bench/sync/run-sync-bench.sh
# Environment: KAVRO_BENCH_BIN=DIR uses programs built already (no build);
# KAVRO_BENCH_COUNT=N generates N mails instead of 10,000 (quick checks only: the
# goals are stated for 10,000). Exits 1 when a goal is missed.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT_DIR=$(pwd)
if [[ -n "${KAVRO_BENCH_BIN:-}" ]]; then
  BIN=$(cd "$KAVRO_BENCH_BIN" && pwd)
else
  bash scripts/install-deps.sh
  cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRO_TESTS=OFF -DKAVRO_BENCH=OFF
  cmake --build build/rel --target kavro-server kavro-sync kavro-mailgen kavro-device -j "$(nproc)"
  BIN=$ROOT_DIR/build/rel/bin
fi

# The anchor: dovecot and mbsync, installed without starting the system's dovecot.
if ! command -v mbsync >/dev/null || ! [ -x /usr/sbin/dovecot ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "run-sync-bench: dovecot-imapd and isync are missing; run as root" >&2
    exit 2
  fi
  POLICY=/usr/sbin/policy-rc.d
  HAD_POLICY=0
  [ -e "$POLICY" ] && HAD_POLICY=1 && cp "$POLICY" "$POLICY.kavro-bench"
  printf '#!/bin/sh\nexit 101\n' > "$POLICY"
  chmod 755 "$POLICY"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends dovecot-imapd isync || {
    apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends dovecot-imapd isync; }
  if [ "$HAD_POLICY" = 1 ]; then mv "$POLICY.kavro-bench" "$POLICY"; else rm -f "$POLICY"; fi
fi

SCRATCH=$(mktemp -d /var/tmp/kavro-sync-bench-XXXXXX)
chmod 755 "$SCRATCH"
export KAVRO_BENCH_SCRATCH=$SCRATCH KAVRO_BENCH_BINDIR=$BIN
status=0
python3 "$ROOT_DIR/bench/sync/sync_bench.py" || status=$?
rm -rf "$SCRATCH"
exit $status
