#!/usr/bin/env python3
"""Median time of each start-up phase from traced runs, as a Markdown table.

Input lines: "<run> <probe µs> <phase words...> <ms since previous mark> <ms since first mark>
cpu=<ms> faults=<n>": the last two are the interface thread's CPU time and page faults in
the phase (for the first mark, from the start of the process; -1 where not known).
Marks after "window shown" (work deferred until the window is on the screen) are listed
apart: they are not part of the start-up the probe measures.
"""
import statistics
import sys

SHOWN = "window shown"
runs, order = {}, []
for line in open(sys.argv[1]):
    run, total, *rest = line.split()
    extra = {}
    while rest and "=" in rest[-1]:
        key, value = rest.pop().split("=", 1)
        extra[key] = float(value)
    phase, step, since_first = " ".join(rest[:-2]), float(rest[-2]), float(rest[-1])
    r = runs.setdefault(run, {"total": int(total) / 1000, "phases": {}, "end": 0.0, "shown": None})
    r["phases"][phase] = (step, extra.get("cpu", -1), extra.get("faults", -1))
    if r["shown"] is None:
        r["end"] = since_first
    if phase == SHOWN:
        r["shown"] = since_first
    if phase not in order:
        order.append(phase)
if not runs:
    print("(no traced runs)")
    sys.exit(0)


def median_of(phase, field):
    values = [r["phases"][phase][field] for r in runs.values() if phase in r["phases"]]
    values = [v for v in values if v >= 0]
    return statistics.median(values) if values else None


def cells(phase):
    step, cpu, faults = (median_of(phase, i) for i in range(3))
    return "%.1f | %s | %s" % (step or 0.0, "%.1f" % cpu if cpu is not None else "", "%d" % faults if faults is not None else "")


before = order[1 : order.index(SHOWN) + 1] if SHOWN in order else order[1:]
after = order[order.index(SHOWN) + 1 :] if SHOWN in order else []
print("| phase (from the previous mark) | median ms | interface thread CPU ms | page faults |")
print("|---|---|---|---|")
first = order[0]
_, cpu, faults = (median_of(first, i) for i in range(3))
if cpu is not None:
    print("| before the first mark: exec, loading the libraries (CPU and faults only) | | %.1f | %d |" % (cpu, faults or 0))
for phase in before:
    print("| %s | %s |" % (phase, cells(phase)))
outside = statistics.median(r["total"] - r["end"] for r in runs.values())
print("| outside the marks: exec, loading the libraries, the map reaching the probe | %.1f | | |" % outside)
print("| whole start-up as the probe saw it | %.1f | | |" % statistics.median(r["total"] for r in runs.values()))
for phase in after:
    print("| after the window is shown: %s | %s |" % (phase, cells(phase)))
