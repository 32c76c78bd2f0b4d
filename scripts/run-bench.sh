#!/usr/bin/env bash
# Runs every benchmark against the programs of a build directory and writes
# bench/RESULTS.md: the machine, the date, the exact commands and the figures.
# Every program runs with a temporary HOME. Knobs (environment):
#   TOLVANE_BENCH_RUNS           runs per side for the adapter overhead (5)
#   TOLVANE_BENCH_STARTUP_RUNS   start-up runs per program (9)
#   TOLVANE_BENCH_RSS_RUNS       idle-memory runs per program (3)
#   TOLVANE_BENCH_IDLE_SECONDS   length of the idle-cost window (300)
#   TOLVANE_BENCH_SIGNATURES     size of the generated database (2000000)
#   TOLVANE_BENCH_ONLY=startup   only the start-up and idle-memory measures: their section
#                                goes to standard output, RESULTS.md is left alone
#   TOLVANE_BENCH_LOAD_RUNS      quick scans per side for the signature loads (5)
#   TOLVANE_BENCH_BUSY_RUNS      scans started while the resident engine loads (3)
set -euo pipefail

build=$(cd "${1:?usage: run-bench.sh BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$build/bench
app=$build/tolvane-antivirus
minimal=$bin/bench_minimal_window
text=$bin/bench_text_window
work=$root/bench/work
results=$root/bench/RESULTS.md
STARTUP_RUNS=${TOLVANE_BENCH_STARTUP_RUNS:-9}
RSS_RUNS=${TOLVANE_BENCH_RSS_RUNS:-3}
IDLE_SECONDS=${TOLVANE_BENCH_IDLE_SECONDS:-300}
SIGNATURES=${TOLVANE_BENCH_SIGNATURES:-2000000}
export TOLVANE_BENCH_RUNS=${TOLVANE_BENCH_RUNS:-5}

for tool in Xvfb python3 clamscan; do
  command -v "$tool" >/dev/null 2>&1 || { echo "run-bench.sh needs $tool (scripts/install-deps.sh)" >&2; exit 1; }
done

# The benchmark programs are not part of the default build: build them when one is missing.
for program in "$app" "$bin"/bench_{adapter,engine_cost,event_flood,minimal_window,on_demand,realtime_burst,realtime_latency,scan_loads,text_window,update_memory,window_probe}; do
  [ -x "$program" ] && continue
  echo "run-bench.sh: $(basename "$program") is not built; building the benchmarks (cmake --build $build --target benchmarks)" >&2
  cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" --target tolvane-antivirus benchmarks \
    || { echo "run-bench.sh: the benchmarks did not build; run 'make bench' to see why" >&2; exit 1; }
  break
done

mkdir -p "$work"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-bench.XXXXXX")
pids=()
idle_minimal= idle_app=
cleanup() {
  for p in $idle_minimal $idle_app; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# A private X server (and a tray host, as a desktop has) for the window measures.
# shellcheck source=scripts/xvfb.sh
. "$(dirname "$0")/xvfb.sh"
start_xvfb
pids+=("$XVFB_PID")
display=$XVFB_DISPLAY
export DISPLAY=$display
unset QT_QPA_PLATFORM WAYLAND_DISPLAY XDG_CONFIG_HOME
if command -v trayer >/dev/null 2>&1; then
  trayer --edge top --align right --widthtype request >/dev/null 2>&1 &
  pids+=($!)
  sleep 0.5
fi

now_us() { echo $(($(date +%s%N) / 1000)); }
median() { sort -n | awk '{v[NR]=$1} END {if (NR==0) {print 0} else if (NR%2) {print v[(NR+1)/2]} else {print (v[NR/2]+v[NR/2+1])/2}}'; }
minmax() { sort -n | awk 'NR==1{lo=$1} {hi=$1} END {printf "min %s, max %s", lo, hi}'; }
rss_mib() { awk '/^VmRSS:/ {printf "%.1f", $2/1024}' "/proc/$1/status"; }
stop_program() {
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# A home like a user's after some use: a full scan history (100 entries, the cap).
make_home() {
  local home=$scratch/$1
  mkdir -p "$home/.config/Tolvane_Antivirus" "$home/Downloads" "$home/Desktop"
  python3 - "$home/.config/Tolvane_Antivirus/scan_history.json" <<'EOF'
import json, sys
entries = [{"date": "2024-05-%02dT10:%02d:00" % (1 + i % 28, i % 60), "type": ["quick", "full", "custom"][i % 3],
            "files_scanned": 1000 + i, "threats_found": i % 4, "duration_seconds": 60 + i,
            "paths": ["/home/user/Downloads"]} for i in range(100)]
json.dump(entries, open(sys.argv[1], "w"), indent=2)
EOF
  echo "$home"
}

# bench_window_probe starts a program, prints "<µs from exec to the window mapped> <pid>
# [<RSS MiB>]" and ends it (see its source); the probe is the same for both programs.
probe() { # home title program [probe options]
  local home=$1 title=$2 program=$3; shift 3
  HOME=$home "$bin/bench_window_probe" "$@" "$title" "$program" 2>>"$scratch/program.log"
}
# The same home with a quarantine of 10,000 entries (each a file and its record).
make_quarantine_home() {
  local home
  home=$(make_home "$1")
  python3 - "$home/.config/Tolvane_Antivirus/quarantine" <<'EOF'
import os, sys
folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
for i in range(10000):
    name = "file%05d.bin" % i
    for suffix, content in ((".quarantine", b"x" * 64),
                            (".meta", ("/home/user/Downloads/" + name + "\0mode=0644\0size=64").encode())):
        with open(os.path.join(folder, name + suffix), "wb") as f:
            f.write(content)
        os.chmod(os.path.join(folder, name + suffix), 0o600)
EOF
  echo "$home"
}
minimal_home=$(make_home minimal)
text_home=$(make_home text)
app_home=$(make_home app)
quarantine_home=$(make_quarantine_home quarantine)
app_title="Tolvane Antivirus"
minimal_title="Tolvane Bench Minimal Window"
text_title="Tolvane Bench Text Window"

echo "== start-up ($STARTUP_RUNS runs each, alternating)" >&2
# One start of each first: page cache, font cache, the data directory's first creation.
probe "$minimal_home" "$minimal_title" "$minimal" >/dev/null
probe "$text_home" "$text_title" "$text" >/dev/null
probe "$app_home" "$app_title" "$app" >/dev/null
probe "$quarantine_home" "$app_title" "$app" >/dev/null
: >"$scratch/start_minimal"; : >"$scratch/start_text"; : >"$scratch/start_app"; : >"$scratch/start_quarantine"
for _ in $(seq "$STARTUP_RUNS"); do
  probe "$minimal_home" "$minimal_title" "$minimal" | cut -d' ' -f1 >>"$scratch/start_minimal"
  probe "$text_home" "$text_title" "$text" | cut -d' ' -f1 >>"$scratch/start_text"
  probe "$app_home" "$app_title" "$app" | cut -d' ' -f1 >>"$scratch/start_app"
  probe "$quarantine_home" "$app_title" "$app" | cut -d' ' -f1 >>"$scratch/start_quarantine"
done

# Where the program's start-up goes: the same runs again with the program's own phase
# marks (TOLVANE_STARTUP_TRACE), kept apart so the timed runs above carry no tracing.
: >"$scratch/trace_app"
for run in $(seq "$STARTUP_RUNS"); do
  total=$(HOME=$app_home TOLVANE_STARTUP_TRACE=1 "$bin/bench_window_probe" "$app_title" "$app" \
    2>"$scratch/trace_run" | cut -d' ' -f1)
  sed -n "s/^startup-trace: /$run $total /p" "$scratch/trace_run" >>"$scratch/trace_app"
done

echo "== idle memory ($RSS_RUNS runs each, RSS 5 s after the window is mapped)" >&2
: >"$scratch/rss_minimal"; : >"$scratch/rss_app"
for _ in $(seq "$RSS_RUNS"); do
  probe "$minimal_home" "$minimal_title" "$minimal" --rss-after 5 | cut -d' ' -f3 >>"$scratch/rss_minimal"
  probe "$app_home" "$app_title" "$app" --rss-after 5 | cut -d' ' -f3 >>"$scratch/rss_app"
done

ms() { awk '{printf "%.0f\n", $1 / 1000}'; }
s_min=$(median <"$scratch/start_minimal"); s_text=$(median <"$scratch/start_text"); s_app=$(median <"$scratch/start_app")
s_quarantine=$(median <"$scratch/start_quarantine")
quarantine_ratio=$(awk -v q="$s_quarantine" -v a="$s_app" 'BEGIN {printf "%.2f", q / a}')
quarantine_ok=$(awk -v q="$s_quarantine" -v a="$s_app" 'BEGIN {print (q <= 1.5 * a) ? "met" : "**missed**"}')
r_min=$(median <"$scratch/rss_minimal"); r_app=$(median <"$scratch/rss_app")
start_ratio=$(awk -v a="$s_app" -v m="$s_text" 'BEGIN {printf "%.2f", a / m}')
start_ok=$(awk -v a="$s_app" -v m="$s_text" 'BEGIN {print (a <= 1.5 * m) ? "met" : "**missed**"}')
empty_ratio=$(awk -v a="$s_app" -v m="$s_min" 'BEGIN {printf "%.2f", a / m}')
rss_extra=$(awk -v a="$r_app" -v m="$r_min" 'BEGIN {printf "%.1f", a - m}')
rss_ok=$(awk -v a="$r_app" -v m="$r_min" 'BEGIN {print (a <= m + 15) ? "met" : "**missed**"}')
startup_section() {
  echo "## 1. Start-up and idle memory"
  echo
  echo "From exec to the window being mapped: \`bench_window_probe\` listens for MapNotify on the root window"
  echo "before it spawns the program and stops the clock when a window with the program's title is mapped"
  echo "(no polling). References: \`bench_minimal_window\`, one empty QWidget of the same size, and"
  echo "\`bench_text_window\`, one QLabel of the same size under a one-rule style sheet (the least any window"
  echo "that draws styled text does). $STARTUP_RUNS alternating runs each after one warm-up start of each."
  echo
  echo "| program | start-up (median) | idle RSS after 5 s (median of $RSS_RUNS) |"
  echo "|---|---|---|"
  echo "| minimal Qt Widgets window (reference) | $(echo "$s_min" | ms) ms ($(ms <"$scratch/start_minimal" | minmax)) | $r_min MiB |"
  echo "| one styled label (start-up reference) | $(echo "$s_text" | ms) ms ($(ms <"$scratch/start_text" | minmax)) | |"
  echo "| tolvane-antivirus | $(echo "$s_app" | ms) ms ($(ms <"$scratch/start_app" | minmax)) | $r_app MiB |"
  echo "| tolvane-antivirus, 10,000 quarantine entries | $(echo "$s_quarantine" | ms) ms ($(ms <"$scratch/start_quarantine" | minmax)) | |"
  echo
  echo "- Start-up ratio: ${start_ratio}× the styled-label window (${empty_ratio}× the empty one); target ≤ 1.5×: $start_ok."
  echo "- With 10,000 quarantine entries (same run, alternating): ${quarantine_ratio}× the empty quarantine; target ≤ 1.5×: $quarantine_ok."
  echo "- Idle memory: the minimal window + $rss_extra MiB; target ≤ + 15 MiB: $rss_ok."
  echo
  echo "Where tolvane-antivirus's start-up goes: $STARTUP_RUNS more runs with its own phase marks"
  echo "(\`TOLVANE_STARTUP_TRACE=1\`, written to standard error; \`bench/startup_phases.py\`); the pages other"
  echo "than the dashboard are built when first needed, the installed fonts are read on a second thread while"
  echo "the window is built, and the window icon, the tray icon and the engine probe are set up right after the window is shown: their"
  echo "marks follow \"window shown\" and lie outside the measured start-up. The CPU column is the interface"
  echo "thread's own CPU time in the phase: where a phase takes longer, the thread waited (in \"sidebar\", Qt's"
  echo "accessibility bridge looks for the session bus when the first label gets its text, as in the references)."
  echo "Page faults count memory the thread touched for the first time."
  echo
  python3 "$root/bench/startup_phases.py" "$scratch/trace_app"
}
if [ "${TOLVANE_BENCH_ONLY:-}" = startup ]; then
  startup_section
  exit 0
fi

# What an idle program does: context switches of every thread (each one a wake-up from
# a blocking wait; only timers can wake an idle program here) and CPU time, both
# programs side by side over the same window.
ctx_total() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches:/ {s+=$2} END {print s+0}'; }
ctx_by_thread() {
  for t in /proc/"$1"/task/*; do
    printf '%s\t%s\t%s\n' "${t##*/}" "$(cat "$t/comm")" "$(awk '/^(non)?voluntary_ctxt_switches:/ {s+=$2} END {print s+0}' "$t/status")"
  done 2>/dev/null
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
echo "== idle cost (${IDLE_SECONDS} s)"
idle_minimal=$(probe "$minimal_home" "$minimal_title" "$minimal" --keep | cut -d' ' -f2)
idle_app=$(probe "$app_home" "$app_title" "$app" --keep | cut -d' ' -f2)
sleep 10
m_ctx0=$(ctx_total "$idle_minimal"); a_ctx0=$(ctx_total "$idle_app")
m_cpu0=$(cpu_ticks "$idle_minimal"); a_cpu0=$(cpu_ticks "$idle_app")
ctx_by_thread "$idle_app" >"$scratch/threads0"
sleep "$IDLE_SECONDS"
m_ctx1=$(ctx_total "$idle_minimal"); a_ctx1=$(ctx_total "$idle_app")
m_cpu1=$(cpu_ticks "$idle_minimal"); a_cpu1=$(cpu_ticks "$idle_app")
ctx_by_thread "$idle_app" >"$scratch/threads1"
stop_program "$idle_minimal"; stop_program "$idle_app"
idle_minimal= idle_app=
tck=$(getconf CLK_TCK)
per_min() { awk -v d="$1" -v s="$IDLE_SECONDS" 'BEGIN {printf "%.1f", d * 60 / s}'; }
cpu_s() { awk -v d="$1" -v t="$tck" 'BEGIN {printf "%.2f", d / t}'; }
thread_rows=$(join -t $'\t' <(sort "$scratch/threads0") <(sort "$scratch/threads1") |
  awk -F'\t' -v s="$IDLE_SECONDS" '{printf "%s: %.1f/min; ", $2, ($5 - $3) * 60 / s}')

echo "== adapter overhead"
"$bin/bench_adapter" >"$scratch/adapter.md"
echo "== engine cost (generating $SIGNATURES signatures when needed)"
python3 "$root/bench/make_md5_db.py" "$work/md5_signatures.hdb" "$SIGNATURES"
"$bin/bench_engine_cost" "$work/md5_signatures.hdb" >"$scratch/engine.md"
echo "== on-demand scans of whole trees"
"$bin/bench_on_demand" "$work/md5_signatures.hdb" /usr/include /usr/lib/x86_64-linux-gnu >"$scratch/trees.md"
echo "== real-time latency"
"$bin/bench_realtime_latency" "$work/md5_signatures.hdb" >"$scratch/realtime.md"
echo "== signature loads per scan"
QT_QPA_PLATFORM=offscreen "$bin/bench_scan_loads" "$work/md5_signatures.hdb" >"$scratch/loads.md"
echo "== real-time burst"
"$bin/bench_realtime_burst" "$work/md5_signatures.hdb" >"$scratch/burst.md"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  TMPDIR=/dev/shm TOLVANE_BENCH_BURST_ONLY=1k "$bin/bench_realtime_burst" "$work/md5_signatures.hdb" |
    grep -E '^\| (999|1,000) ' >"$scratch/burst_tmpfs.md" || true
fi
echo "== event flood"
QT_QPA_PLATFORM=offscreen "$bin/bench_event_flood" >"$scratch/flood.md"
# The same with HOME on tmpfs: what is left without the disk (quarantine moves and
# their atomic metadata writes are the file-system part).
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  TMPDIR=/dev/shm QT_QPA_PLATFORM=offscreen "$bin/bench_event_flood" | grep '^| o' >"$scratch/flood_tmpfs.md" || true
fi

echo "== update memory"
"$bin/bench_update_memory" 300 >"$scratch/update.md"

# ---- RESULTS.md ----
cpu_model=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
ram=$(awk '/^MemTotal:/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)
qt=$(dpkg-query -W -f='${Version}' qt6-base-dev 2>/dev/null || echo unknown)
clam=$(clamscan --version | head -1)
build_type=$(awk -F= '/^CMAKE_BUILD_TYPE:/ {print $2}' "$build/CMakeCache.txt")
compiler=$(awk -F= '/^CMAKE_CXX_COMPILER:/ {print $2}' "$build/CMakeCache.txt")
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
{
  echo "# Benchmark results"
  echo
  echo "Written by \`scripts/run-bench.sh\`; every figure below comes from one invocation."
  echo
  echo "- Date: $(date '+%Y-%m-%d %H:%M %Z')"
  echo "- Machine: $(nproc) CPUs ($cpu_model), $ram RAM, Linux $(uname -r); shared with other work, so"
  echo "  timings are medians and every target is a ratio against a reference run in the same invocation."
  echo "- Software: Qt $qt, $clam, $("$compiler" --version | head -1), build type $build_type, commit $commit."
  echo "- Commands: \`make bench BUILD_DIR=${build#"$root"/}\` (= \`cmake --build ${build#"$root"/} --target benchmarks\`"
  echo "  then \`scripts/run-bench.sh ${build#"$root"/}\`), with TOLVANE_BENCH_RUNS=$TOLVANE_BENCH_RUNS,"
  echo "  TOLVANE_BENCH_STARTUP_RUNS=$STARTUP_RUNS, TOLVANE_BENCH_RSS_RUNS=$RSS_RUNS,"
  echo "  TOLVANE_BENCH_IDLE_SECONDS=$IDLE_SECONDS, TOLVANE_BENCH_SIGNATURES=$SIGNATURES."
  echo "- Every program ran with a temporary HOME. The window measures ran on Xvfb ($display, 1400x900x24)"
  echo "  with a tray host (trayer), no window manager; the start-up homes hold a full scan history (100 entries)."
  echo
  startup_section
  echo
  echo "## 2. Adapter overhead"
  echo
  cat "$scratch/adapter.md"
  echo
  echo "## 3. Engine cost per scan"
  echo
  cat "$scratch/engine.md"
  echo
  echo "### On-demand scans of whole trees"
  echo
  cat "$scratch/trees.md"
  echo
  echo "## 4. Event flood"
  echo
  cat "$scratch/flood.md"
  if [ -s "$scratch/flood_tmpfs.md" ]; then
    echo
    echo "The same with the temporary HOME on tmpfs (\`/dev/shm\`), which takes the disk out of the quarantine moves:"
    echo
    echo "| automatic quarantine | total | worst stall | threat rows | files / threats reported | target |"
    echo "|---|---|---|---|---|---|"
    cat "$scratch/flood_tmpfs.md"
  fi
  echo
  echo "## 5. Real-time latency"
  echo
  cat "$scratch/realtime.md"
  echo
  echo "## 6. Idle cost"
  echo
  echo "Both programs idle side by side for $IDLE_SECONDS s (from 10 s after their windows were mapped), no input."
  echo "Wake-ups: context switches of all threads (\`/proc/<pid>/task/*/status\`, voluntary + involuntary; an"
  echo "idle thread switches only when a timer or an event wakes it). CPU: utime + stime of \`/proc/<pid>/stat\`."
  echo
  echo "| program | wake-ups per minute | CPU seconds over $IDLE_SECONDS s |"
  echo "|---|---|---|"
  echo "| minimal Qt Widgets window (reference) | $(per_min $((m_ctx1 - m_ctx0))) | $(cpu_s $((m_cpu1 - m_cpu0))) |"
  echo "| tolvane-antivirus | $(per_min $((a_ctx1 - a_ctx0))) | $(cpu_s $((a_cpu1 - a_cpu0))) |"
  echo
  echo "By thread (tolvane-antivirus): ${thread_rows%; }."
  echo
  echo "## 7. Real-time burst"
  echo
  cat "$scratch/burst.md"
  if [ -s "$scratch/burst_tmpfs.md" ]; then
    echo
    echo "Each quarantined threat's record is synced to disk before the threat is reported; threats found"
    echo "together share those waits (records of a group synced side by side, one sync of the quarantine"
    echo "folder for the group's moves, the blocked count written once per burst). The 1,000-file bursts"
    echo "again with the temporary HOME on tmpfs (\`/dev/shm\`), which takes the disk out of the quarantine"
    echo "moves and their synced records:"
    echo
    echo "| files | writing took | last file closed → last threat quarantined (median) | files scanned / threats quarantined | target |"
    echo "|---|---|---|---|---|"
    cat "$scratch/burst_tmpfs.md"
  fi
  echo
  echo "## 8. Update memory"
  echo
  echo "\`bench_update_memory 300\`: the updater downloads one 300 MiB database from a local HTTPS server (the"
  echo "tests' server and certificates), verifies it (header, MD5 of the body, version, a stand-in for"
  echo "\`sigtool\`, which cannot verify a database not signed with the official key) and installs it. Peak"
  echo "resident set of the process (VmHWM after resetting it) against the idle process before the download."
  echo
  cat "$scratch/update.md"
  echo
  echo "## 9. Signature loads per scan"
  echo
  cat "$scratch/loads.md"
} >"$results"
echo "Written: $results"
