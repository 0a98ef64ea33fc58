#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each on a copy of its seed corpus
# (fuzz/corpus/<target>/) plus its regression inputs (fuzz/regressions/<target>/),
# with the limits of fuzz/<target>.options, then prints one line per target:
# executions, final corpus size, coverage features, peak RSS and findings.
#
# Usage: scripts/run-fuzz.sh [seconds-per-target] [target...]
#   KAVRO_FUZZ_RUNS=N   stop each target after N executions instead (seconds then
#                       only bound the run)
#   KAVRO_FUZZ_KEEP=dir keep each target's grown corpus and findings under dir
# Exits 1 when any target reported a finding (crash, leak, time-out, OOM).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${KAVRO_SKIP_DEPS:-0} != 1 ]]; then bash scripts/install-deps.sh; fi
SECONDS_EACH=${1:-30}
shift || true
BUILD_DIR=build/fuzz
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# The tests are configured (never built here) because some targets drive the engine
# through the tests' support library.
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVRO_FUZZ=ON -DKAVRO_TESTS=ON -DKAVRO_BENCH=OFF "${launcher[@]}" >/dev/null
if [[ $# -gt 0 ]]; then targets=("$@"); else
  targets=()
  for corpus in fuzz/corpus/*/; do targets+=("$(basename "$corpus")"); done
fi
cmake --build "$BUILD_DIR" -j "$(nproc)" --target "${targets[@]}"

# The [libfuzzer] section of an options file as -key=value flags; a dict path is
# taken relative to fuzz/.
options_of() {
  local file=fuzz/$1.options section="" line key value
  [[ -f $file ]] || return 0
  while IFS= read -r line || [[ -n $line ]]; do
    line=${line%%#*}
    [[ $line =~ ^[[:space:]]*$ ]] && continue
    if [[ $line =~ ^\[(.*)\]$ ]]; then section=${BASH_REMATCH[1]}; continue; fi
    [[ $section == libfuzzer ]] || continue
    key=$(echo "${line%%=*}" | xargs)
    value=$(echo "${line#*=}" | xargs)
    [[ $key == dict ]] && value=fuzz/$value
    printf -- '-%s=%s\n' "$key" "$value"
  done <"$file"
}

report=()
total_findings=0
for name in "${targets[@]}"; do
  work=$(mktemp -d)
  mkdir -p "$work/corpus" "$work/findings"
  cp -r "fuzz/corpus/$name/." "$work/corpus/"
  if [[ -d fuzz/regressions/$name ]]; then cp -r "fuzz/regressions/$name/." "$work/corpus/"; fi
  mapfile -t opts < <(options_of "$name")
  runs=()
  [[ -n ${KAVRO_FUZZ_RUNS:-} ]] && runs=(-runs="$KAVRO_FUZZ_RUNS")
  echo "== $name ${opts[*]} ${runs[*]}"
  set +e
  "$BUILD_DIR/bin/$name" "${opts[@]}" "${runs[@]}" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
    -artifact_prefix="$work/findings/" "$work/corpus" 2>"$work/log"
  status=$?
  set -e
  tail -n 20 "$work/log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$work/log" | tail -1)
  features=$(grep -oE 'ft: [0-9]+' "$work/log" | tail -1 | cut -d' ' -f2)
  corpus_files=$(find "$work/corpus" -type f | wc -l)
  findings=$(find "$work/findings" -type f | wc -l)
  if [[ $status -ne 0 && $findings -eq 0 ]]; then findings=1; fi
  total_findings=$((total_findings + findings))
  report+=("$(printf '%-24s %12s %8s %9s %9s %9s' "$name" "${execs:-?}" "$corpus_files" "${features:-?}" \
    "${rss:-?}" "$findings")")
  if [[ -n ${KAVRO_FUZZ_KEEP:-} ]]; then
    mkdir -p "$KAVRO_FUZZ_KEEP/$name"
    cp -r "$work/." "$KAVRO_FUZZ_KEEP/$name/"
  fi
  rm -rf "$work"
done

echo
printf '%-24s %12s %8s %9s %9s %9s\n' target executions corpus features peak_MB findings
printf '%s\n' "${report[@]}"
[[ $total_findings -eq 0 ]]
