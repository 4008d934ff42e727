"""The simulator in lockstep with the full pilot, unpaced (--speed 0), over
the 60 s benchmark scenario: simulated seconds per wall second, wall time per
cycle (pilot, simulator, handshake) and the handshake's p50 and p99, as the
simulator counts them.

    /usr/bin/python3 bench/sim_lockstep/run.py [--runs N] [--replay] [--paced] [--hover]

--paced adds a run at --speed 1 (a minute of wall time); --replay also checks that the runs give the same trace (truth, motor
outputs, served sensor values, estimate, counters) and the same stamped
console lines. --hover flies instead of holding the vehicle by hand: take-off by
the remote's key, position hold and landing (scenario_hover.txt); each run
must then show the take-off, the hold and the disarm. Run it on a quiet
machine and beside `stress-ng --cpu N` for the loaded figure."""
import os
import re
import statistics
import sys

import drone_harness as h

HERE = os.path.dirname(os.path.abspath(__file__))
REPORT = re.compile(r"^\[sim\] lockstep: (\d+) cycles, ([\d.]+) s simulated in ([\d.]+) s wall \(([\d.]+)x\); "
                    r"per cycle ([\d.]+) us wall: pilot ([\d.]+), simulator ([\d.]+), handshake ([\d.]+) "
                    r"\(p50 (\d+) us, p99 (\d+) us\)$")
STAMP = re.compile(r"^\[\d+\.\d{3}\] ")
VARYING = ("tel_roll", "tel_pitch", "tel_yaw")  # read back from the line in wall time


SCENARIO = "scenario_60s.txt"
FLOWN = (r"\[CON\]takeoff now", r"\[CON\]poshold init", r"\[CON\]land done", r"\[SYS\]disarm")


def one_run(index, speed="0"):
    root = h.DroneRoot()
    try:
        trace = root.p("/trace.csv")
        sim = root.start("dronesim", "--no-skyrelay", "--speed", speed, "--status", "0", "--trace", trace,
                         "--scenario", os.path.join(HERE, SCENARIO), "--", "debug", "ATT")
        rc = sim.wait(timeout=600)
        if rc != 0:
            raise SystemExit("run %d: dronesim ended with %d:\n%s" % (index, rc, sim.text()[-3000:]))
        report = None
        for line in sim.output():
            m = REPORT.match(line)
            if m:
                report = m
        if not report:
            raise SystemExit("run %d: no lockstep report:\n%s" % (index, sim.text()[-3000:]))
        with open(trace) as f:
            rows = f.read().splitlines()
        head = rows[0].split(",")
        keep = [i for i, name in enumerate(head) if name not in VARYING]
        table = [",".join(r.split(",")[i] for i in keep) for r in rows]
        # The log writer's lines are left out: that thread runs beside the
        # cycle, so the instant it opens the file varies by a cycle or so.
        lines = [l for l in sim.output() if STAMP.match(l) and "[LOG]" not in l]
        if SCENARIO != "scenario_60s.txt":
            for want in FLOWN:
                if not any(re.search(want, l) for l in lines):
                    raise SystemExit("run %d: no line %r: the flight did not happen:\n%s"
                                     % (index, want, sim.text()[-3000:]))
        return report, table, lines
    finally:
        root.cleanup()


def main():
    global SCENARIO
    h.isolate()
    if "--hover" in sys.argv:
        SCENARIO = "scenario_hover.txt"
    runs = 3
    if "--runs" in sys.argv:
        runs = int(sys.argv[sys.argv.index("--runs") + 1])
    results = [one_run(i) for i in range(runs)]
    if "--paced" in sys.argv:  # one more at the wall clock's pace (60 s)
        results.append(one_run(runs, "1"))
        runs += 1
    print("run  cycles  simulated  wall     speed   us/cycle  pilot  sim    handshake  p50  p99")
    for i, (m, _, _) in enumerate(results):
        print("%-4d %-7s %-10s %-8s %-7s %-9s %-6s %-6s %-10s %-4s %s" % (
            i, m.group(1), m.group(2), m.group(3), m.group(4) + "x", m.group(5), m.group(6), m.group(7),
            m.group(8), m.group(9), m.group(10)))
    speeds = [float(m.group(4)) for m, _, _ in results]
    print("median speed %.1fx simulated seconds per wall second" % statistics.median(speeds))
    if "--replay" in sys.argv:
        _, table0, lines0 = results[0]
        for i, (_, table, lines) in enumerate(results[1:], 1):
            if table != table0:
                bad = next(k for k, (a, b) in enumerate(zip(table, table0)) if a != b) if len(table) == len(
                    table0) else min(len(table), len(table0))
                raise SystemExit("run %d: trace differs from run 0 at line %d" % (i, bad))
            if lines != lines0:
                k = next((k for k, (a, b) in enumerate(zip(lines, lines0)) if a != b),
                         min(len(lines), len(lines0)))
                raise SystemExit("run %d: stamped console lines differ from run 0 at line %d:\n  %s\n  %s"
                                 % (i, k, lines0[k] if k < len(lines0) else "(none)",
                                    lines[k] if k < len(lines) else "(none)"))
        print("replay: %d runs, identical trace (%d lines) and stamped console lines (%d)" % (
            runs, len(table0), len(lines0)))


if __name__ == "__main__":
    main()
