#!/usr/bin/env bash
# Installs what the project needs, builds everything with AddressSanitizer + UBSan and runs
# every test through CTest. Exits non-zero when any step or any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=${KAVRO_TEST_BUILD_DIR:-build/test}
JOBS=${KAVRO_JOBS:-$(nproc)}

cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVRO_SANITIZE=ON -DKAVRO_TESTS=ON -DKAVRO_BENCH=ON
cmake --build "$BUILD_DIR" -j "$JOBS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 900
