"""Runs the real pilot for a while (20 s by default) under a temporary board
root and prints the p50, p99 and maximum of the measured cycle time dt and
of the per-cycle work time, as pilot's loop statistics (DEBUG MAIN) count
them over every cycle of the run.

    /usr/bin/python3 bench/pilot_loop/run_pilot_loop.py [seconds]

Run it on a quiet machine; the figures are those of the machine, not of the
board."""
import os
import re
import sys
import time

import drone_harness as h

STATS = re.compile(r"^\[DEBUG\]\[MAIN\]loop t:([\d.]+) n:(\d+) skip:(\d+) late:(\d+) "
                   r"dt p50:([\d.]+) p99:([\d.]+) max:([\d.]+) "
                   r"run p50:([\d.]+) p99:([\d.]+) max:([\d.]+)$")


def main():
    h.isolate()
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 20.0
    root = h.DroneRoot()
    ptys = []
    try:
        # Serial ports that are open but quiet, as on the board between frames.
        for i in range(3):
            m, s = os.openpty()
            ptys += [m, s]
            os.symlink(os.ttyname(s), root.p("/dev/ttyS%d" % i))
        proc = root.start("pilot", "debug", "MAIN")
        proc.wait_line(r"pilot main:", timeout=30)
        first = proc.wait_line(STATS.pattern, timeout=10)
        mark = proc.mark()
        time.sleep(seconds)
        last = None
        for line in proc.output()[mark:]:
            m = STATS.match(line)
            if m:
                last = m
        proc.stop()
        if not last:
            print("no loop statistics printed")
            return 1
        t0, n0 = float(first.group(1)), int(first.group(2))
        t1, n1 = float(last.group(1)), int(last.group(2))
        late = int(last.group(4))
        print("pilot loop: %d cycles in %.1f s since start, %.1f Hz over the last %.1f s, "
              "%d late-cycle reports" % (n1, t1 - t0 + 1.0, (n1 - n0) / (t1 - t0), t1 - t0, late))
        print("%-10s %8s %8s %8s" % ("", "p50 ms", "p99 ms", "max ms"))
        print("%-10s %8s %8s %8s" % ("dt", last.group(5), last.group(6), last.group(7)))
        print("%-10s %8s %8s %8s" % ("work", last.group(8), last.group(9), last.group(10)))
        return 0
    finally:
        root.cleanup()
        for fd in ptys:
            os.close(fd)


if __name__ == "__main__":
    sys.exit(main())
