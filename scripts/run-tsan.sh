#!/usr/bin/env bash
# Builds the thread-heavy test programs with ThreadSanitizer (build/tsan) and runs
# their tests. Too slow for the ordinary test command on CI's two cores, so it is
# run on its own, before a merge that touches threads, locks, sockets or the
# transport.
#
# Usage: scripts/run-tsan.sh [ctest -R regex]
# The default regex selects the kernel objects, threads, locks, sockets and the
# TCP client, the transport, the engine's threads, the change detection's churn test,
# the window core's queues, timers and shell (posts, timers, bubbles, lights and
# sounds from several threads), the COM class table, the edit control, presenters,
# journal boxes and audio, and every test whose name says it is a stress test;
# later concurrency stress tests join by naming their suite "*Stress*" or by
# being added to TSAN_TESTS below.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${KAVRO_SKIP_DEPS:-0} != 1 ]]; then bash scripts/install-deps.sh; fi

BUILD_DIR=${KAVRO_TSAN_BUILD_DIR:-build/tsan}
JOBS=${KAVRO_JOBS:-$(nproc)}
TSAN_PROGRAMS=(test_platform test_baselib test_kavrolib test_gui)
TSAN_TESTS='^(Kernel|MultiLockSlots|MultiWait|OsThreadRuns|WaitResults|SyncLock|RMSync|RMThread|RMSocket|CancelFromOtherThread|ConnectionDrop|TCPClient|Ntw|EngineThreads|WindowTimers|WindowTree|ShellTest|BubbleTest|ComClassesTest|EditTest|Presenter|AudioTest|JournalBoxes|InteractivePresenter)[A-Za-z]*\.|^ChangeTest\.ReportsAndStatisticsFromOtherThreads|Stress'
REGEX=${1:-$TSAN_TESTS}

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVRO_TSAN=ON -DKAVRO_TESTS=ON -DKAVRO_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${TSAN_PROGRAMS[@]}"

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 900 -R "$REGEX"
