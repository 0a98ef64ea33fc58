#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short while on its seed corpus.
# Usage: scripts/run-fuzz.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
SECONDS_EACH=${1:-30}
BUILD_DIR=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DKAVRO_FUZZ=ON -DKAVRO_TESTS=OFF -DKAVRO_BENCH=OFF
cmake --build "$BUILD_DIR" -j "$(nproc)"
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  work=$(mktemp -d)
  cp -r "$corpus". "$work"/
  echo "== $name"
  "$BUILD_DIR/bin/$name" -max_total_time="$SECONDS_EACH" "$work"
  rm -rf "$work"
done
