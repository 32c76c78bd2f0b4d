#!/usr/bin/env python3
"""Median time of each start-up phase from traced runs, as a Markdown table.

Input lines: "<run> <probe µs> <phase words...> <ms since previous mark> <ms since first mark>".
Marks after "window shown" (work deferred until the window is on the screen) are listed
apart: they are not part of the start-up the probe measures.
"""
import statistics
import sys

SHOWN = "window shown"
runs, order = {}, []
for line in open(sys.argv[1]):
    run, total, *rest = line.split()
    phase, step, since_first = " ".join(rest[:-2]), float(rest[-2]), float(rest[-1])
    r = runs.setdefault(run, {"total": int(total) / 1000, "phases": {}, "end": 0.0, "shown": None})
    r["phases"][phase] = step
    if r["shown"] is None:
        r["end"] = since_first
    if phase == SHOWN:
        r["shown"] = since_first
    if phase not in order:
        order.append(phase)
if not runs:
    print("(no traced runs)")
    sys.exit(0)


def median_of(phase):
    return statistics.median(r["phases"].get(phase, 0.0) for r in runs.values())


before = order[1 : order.index(SHOWN) + 1] if SHOWN in order else order[1:]
after = order[order.index(SHOWN) + 1 :] if SHOWN in order else []
print("| phase (from the previous mark) | median ms |")
print("|---|---|")
for phase in before:
    print("| %s | %.1f |" % (phase, median_of(phase)))
outside = statistics.median(r["total"] - r["end"] for r in runs.values())
print("| outside the marks: exec, loading the libraries, the map reaching the probe | %.1f |" % outside)
print("| whole start-up as the probe saw it | %.1f |" % statistics.median(r["total"] for r in runs.values()))
for phase in after:
    print("| after the window is shown: %s | %.1f |" % (phase, median_of(phase)))
