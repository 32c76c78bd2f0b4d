#!/usr/bin/env bash
# The long checks (make check-deep):
#   1. the whole test suite built with AddressSanitizer + UndefinedBehaviorSanitizer;
#   2. the threaded tests built with ThreadSanitizer;
#   3. every libFuzzer target for FUZZ_SECONDS (default 60) each.
# Prints a summary and exits non-zero on any finding or failure.
# Environment: FUZZ_SECONDS, JOBS (parallel build jobs), DEEP_STEPS (default "asan tsan fuzz"),
# BUILD_ROOT (where build-asan, build-tsan and build-fuzz go; default the source root).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
steps=${DEEP_STEPS:-asan tsan fuzz}
fuzz_seconds=${FUZZ_SECONDS:-60}
build_root=${BUILD_ROOT:-$root}
sup="$root/tests/sanitizers"

# Stop at the first report; a report anywhere fails the test that caused it.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_init_order=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$sup/lsan.supp:print_suppressions=0"
# QProcess forks from a threaded process; its children exec at once, so that is safe.
# Qt is not instrumented: accesses inside it are not checked (see tests/sanitizers/tsan.supp).
export TSAN_OPTIONS="halt_on_error=1:die_after_fork=0:ignore_noninstrumented_modules=1:second_deadlock_stack=1:suppressions=$sup/tsan.supp:print_suppressions=0"
# The crash-safety test's child processes are instrumented too; fewer kills keep it short.
export TOLVANE_CRASH_TRIALS=${TOLVANE_CRASH_TRIALS:-250}

# The threaded parts: scan worker, update worker, scheduler loop, real-time threads,
# store lock, catalogue swap (and the quarantine's own serialisation).
THREADED='test_thread_inbox|test_clamav_scanner|test_engine_host|test_scan_roots_window|test_hostile_names|test_scan_page|test_definition_updater|test_database_install|test_updates_page|test_scan_scheduler|test_scheduler_page|test_realtime|test_store_lock|test_i18n|test_quarantine|test_crash_safety'

results=()
failed=0
record() {  # name, status, detail
  results+=("$(printf '%-8s %-6s %s' "$1" "$2" "$3")")
  [ "$2" = PASS ] || failed=1
}

configure_and_build() {  # dir, cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug "$@" >"$dir.configure.log" 2>&1 \
    && cmake --build "$dir" -j"$jobs" ${build_targets:+--target $build_targets} >"$dir.build.log" 2>&1
}

# The unit tests that ctest arguments select (each test is the program of its name).
selected_tests() {  # dir, ctest args...
  local dir=$1; shift
  ctest --test-dir "$dir" -N "$@" | sed -n 's/^ *Test *#[0-9]*: *//p' | tr '\n' ' '
}

run_ctest() {  # dir, log, extra ctest args...
  local dir=$1 log=$2; shift 2
  if [ $# -eq 0 ]; then
    # The whole suite: run-tests.sh gives the end-to-end tests their X server.
    "$root/scripts/run-tests.sh" "$dir" >"$log" 2>&1
  else
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 900 "$@" >"$log" 2>&1
  fi
}

sanitizer_reports() {  # log
  grep -cE '^(==[0-9]+==ERROR: |SUMMARY: (Address|UndefinedBehavior|Thread|Leak)Sanitizer|WARNING: ThreadSanitizer)|runtime error: ' "$1"
}

summarize_ctest() {  # log
  local line
  line=$(grep -E '^[0-9]+% tests passed' "$1" | tail -1)
  echo "${line:-no ctest summary}; $(sanitizer_reports "$1") sanitizer report(s)"
}

# One sanitizer build and its tests: name, title, -fsanitize list, what runs, the lines of a
# failed log worth showing, then extra ctest arguments (none: the whole suite).
sanitizer_step() {
  local name=$1 title=$2 sanitize=$3 what=$4 pattern=$5; shift 5
  local dir="$build_root/build-$name" log
  echo "== $title: building $dir"
  local build_targets=
  if [ $# -gt 0 ]; then
    # Only what runs is built: on two cores the rest would take as long again.
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE="$sanitize" >"$dir.configure.log" 2>&1 \
      && build_targets=$(selected_tests "$dir" "$@")
    if [ -z "$build_targets" ]; then
      record "$name" FAIL "no tests selected, see $dir.configure.log"
      return
    fi
  fi
  if ! configure_and_build "$dir" -DTOLVANE_SANITIZE="$sanitize"; then
    record "$name" FAIL "build failed, see $dir.build.log"
    return
  fi
  echo "== $title: $what"
  log="$dir/check-deep-tests.log"
  if run_ctest "$dir" "$log" "$@" && [ "$(sanitizer_reports "$log")" -eq 0 ]; then
    record "$name" PASS "$(summarize_ctest "$log")"
  else
    record "$name" FAIL "$(summarize_ctest "$log"); log $log"
    grep -E "$pattern" "$log" | head -20 | sed 's/^/    /'
    # The first report whole, so a run that fails once elsewhere still tells where.
    awk '/WARNING: ThreadSanitizer|ERROR: (Address|Leak)Sanitizer|runtime error: /{on=1}
         on{print "    | " $0; if (++n >= 80 || /SUMMARY: /) exit}' "$log"
  fi
}

for step in $steps; do
  case "$step" in
  asan)
    sanitizer_step asan "ASan+UBSan" address,undefined "whole suite" \
      'Failed|\*\*\*Timeout|\(Failed\)|runtime error|ERROR: .*Sanitizer'
    ;;
  tsan)
    sanitizer_step tsan "TSan" thread "threaded tests ($THREADED)" \
      'Failed|\(Failed\)|WARNING: ThreadSanitizer|SUMMARY' -R "$THREADED"
    ;;
  fuzz)
    dir="$build_root/build-fuzz"
    echo "== Fuzzing: building $dir (clang)"
    if ! command -v clang++ >/dev/null 2>&1; then
      record fuzz FAIL "clang++ not found (TOLVANE_DEEP=1 scripts/install-deps.sh installs it)"; continue
    fi
    if ! { cmake -S "$root" -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
             -DTOLVANE_FUZZ=ON -DTOLVANE_BUILD_TESTS=OFF >"$dir.configure.log" 2>&1 \
           && cmake --build "$dir" -j"$jobs" --target fuzzers >"$dir.build.log" 2>&1; }; then
      record fuzz FAIL "build failed, see $dir.build.log"; continue
    fi
    log="$dir/check-deep-fuzz.log"
    "$root/scripts/run-fuzzers.sh" "$dir" "$fuzz_seconds" | tee "$log"
    if [ "${PIPESTATUS[0]}" -eq 0 ]; then
      record fuzz PASS "$(grep -cE ' clean$' "$log") targets clean, ${fuzz_seconds}s each"
    else
      record fuzz FAIL "see the table above; inputs in $dir/fuzz-work/artifacts"
    fi
    ;;
  *) record "$step" FAIL "unknown step (asan, tsan, fuzz)" ;;
  esac
done

echo
echo "check-deep summary"
printf '%s\n' "${results[@]}"
[ "$failed" -eq 0 ] && echo "all clean" || echo "FINDINGS: see above"
exit "$failed"
