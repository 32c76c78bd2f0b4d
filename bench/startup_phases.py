#!/usr/bin/env python3
"""Median time of each start-up phase from traced runs, as a Markdown table.

Input lines: "<run> <probe µs> <phase words...> <ms since previous mark> <ms since first mark>".
"""
import statistics
import sys

runs, order = {}, []
for line in open(sys.argv[1]):
    run, total, *rest = line.split()
    phase, step, since_first = " ".join(rest[:-2]), float(rest[-2]), float(rest[-1])
    r = runs.setdefault(run, {"total": int(total) / 1000, "phases": {}, "end": 0.0})
    r["phases"][phase] = step
    r["end"] = since_first
    if phase not in order:
        order.append(phase)
if not runs:
    print("(no traced runs)")
    sys.exit(0)

print("| phase (from the previous mark) | median ms |")
print("|---|---|")
for phase in order[1:]:
    print("| %s | %.1f |" % (phase, statistics.median(r["phases"].get(phase, 0.0) for r in runs.values())))
outside = statistics.median(r["total"] - r["end"] for r in runs.values())
print("| outside the marks: exec, loading the libraries, the map reaching the probe | %.1f |" % outside)
print("| whole start-up as the probe saw it | %.1f |" % statistics.median(r["total"] for r in runs.values()))
