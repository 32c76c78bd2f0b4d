#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a while and reports what it found.
#   scripts/run-fuzzers.sh <fuzz build dir> [seconds per target]   (FUZZ_SECONDS, default 60)
# Working corpora and crash inputs stay in the build directory; the seeds in
# tests/fuzz/corpus are only read. Exit status 1 when any target found something.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: run-fuzzers.sh <fuzz build dir> [seconds]}
seconds=${2:-${FUZZ_SECONDS:-60}}
work="$build/fuzz-work"
mkdir -p "$work"

declare -A seeds=(
  [fuzz_config_file]=config [fuzz_history_file]=history [fuzz_schedule_file]=schedule
  [fuzz_scan_line]=scan_line [fuzz_translation_file]=translations [fuzz_t]= [fuzz_exclude_pattern]= [fuzz_database_download]=
)
targets=(fuzz_config_file fuzz_history_file fuzz_schedule_file fuzz_translation_file fuzz_t fuzz_scan_line
         fuzz_exclude_pattern fuzz_database_download)

summary=()
failed=0
for t in "${targets[@]}"; do
  bin="$build/tests/fuzz/$t"
  if [ ! -x "$bin" ]; then
    summary+=("$(printf '%-24s %14s  %s' "$t" "-" "NOT BUILT")")
    failed=1
    continue
  fi
  corpus="$work/corpus/$t"
  artifacts="$work/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  case "${seeds[$t]}" in
    "") ;;
    translations) cp -n "$root"/i18n/translations/*.json "$corpus"/ 2>/dev/null || true ;;
    *) cp -n "$root/tests/fuzz/corpus/${seeds[$t]}"/* "$corpus"/ 2>/dev/null || true ;;
  esac
  dict=()
  case "$t" in fuzz_scan_line|fuzz_exclude_pattern|fuzz_database_download) ;; *) dict=(-dict="$root/tests/fuzz/json.dict") ;; esac
  log="$work/$t.log"
  before=$(find "$artifacts" -type f | wc -l)
  echo "== $t: ${seconds}s"
  "$bin" "$corpus" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 -close_fd_mask=1 >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  after=$(find "$artifacts" -type f | wc -l)
  found=$((after - before))
  status="clean"
  if [ "$rc" -ne 0 ] || [ "$found" -gt 0 ]; then
    status="FINDING (exit $rc, $found new input(s) in $artifacts; log $log)"
    grep -m3 -E 'ERROR: |runtime error|property violated' "$log" | sed 's/^/    /'
    failed=1
  fi
  summary+=("$(printf '%-24s %14s  %s' "$t" "${execs:-?}" "$status")")
done

echo
echo "Fuzzing summary (${seconds}s per target)"
printf '%-24s %14s  %s\n' "target" "executions" "result"
printf '%s\n' "${summary[@]}"
exit $failed
