"""Flight tests: the real pilot flown by the simulator in lockstep.

How to write a flight test. Subclass `flight.FlightTest` (a harness test
case with a fresh board root) and start a run with `f = self.fly(...)`: it
starts `dronesim` under the test's root at `--speed 0` (as fast as the
machine goes; simulated time is the same at any speed) and holds the run at
t = 0 before pilot's first cycle. While the run is held you may queue
scenario actions with `f.act("cut imu", "sticks 0 0 0 1")`; they apply at
the held simulated time exactly. Move on with `f.run_to(3.0)` (holds again
at t = 3.000 s, before pilot's cycle of that time) or `f.run_until(r"regex")`
(holds in the cycle in which pilot prints a matching line; the run resumes
with the next cycle). End with `f.finish()` (or `f.finish(at=10.0)`), then
check: `f.trace()` gives the trace as numpy arrays by column (`tr["t"]`,
`tr["heater"]`, ...), `f.lines(pattern)` pilot's console lines as
(simulated time, text), and the figures `settled`, `rms`, `drift`, `rate`,
`between` and `first_time` compute what the checks compare. Every wait has a
wall-clock limit but asserts in simulated time, never by sleeping. When a
test fails, its trace, plot and the simulator's output are left in
build/<config>/Testing/flight/<test>/. Run the file through `simtest.main()`
so that it gets its own mount, PID, network and IPC namespaces.

    class Heater(flight.FlightTest):
        def test_heater_stops_without_samples(self):
            f = self.fly(ambient=-30, trace_rate=500)
            f.run_to(3.0)
            f.act("cut imu")
            f.finish(at=4.0)
            tr = f.trace()
            ...
"""
import os
import re
import shutil
import subprocess
import sys

import numpy as np

import drone_harness as h

# Wall-clock limit of each wait for the simulator (they assert nothing about
# wall time; they only keep a broken run from hanging the test).
WAIT_S = 120.0 if h.sanitized() else 60.0

STAMP = re.compile(r"^\[(\d+\.\d{3})\] (.*)$")
HELD = r"^\[sim\] held at t=(\d+\.\d{3})"


class Flight:
    """One simulator run under a test's board root."""

    def __init__(self, test, args):
        self.test = test
        self.root = test.root
        self.trace_path = self.root.p("/flight-trace.csv")
        self.control = self.root.p("/.sim/control")
        argv = ["--no-skyrelay", "--paused", "--trace", self.trace_path] + list(args)
        self.sim = self.root.start("dronesim", *argv)
        self.held_at = self._wait_held(0)
        self.ended = False
        self.rc = None

    # -- holding and moving on ------------------------------------------------
    def _wait_held(self, mark):
        m = self.sim.wait_line(HELD, timeout=WAIT_S, start=mark)
        return float(m.group(1))

    def _write(self, *lines):
        if self.held_at is None:
            raise AssertionError("control lines are only written while the run is held")
        with open(self.control, "w") as f:
            f.write("".join(line + "\n" for line in lines))

    def act(self, *actions):
        """Scenario actions without their time, applied at the held time."""
        self._write(*actions)

    def run_to(self, t):
        """Lets the run go on and holds it again at simulated time t (s)."""
        mark = self.sim.mark()
        self._write("pause-at %.3f" % t, "go")
        self.held_at = None
        self.held_at = self._wait_held(mark)
        return self.held_at

    def run_until(self, pattern):
        """Lets the run go on until pilot prints a line matching `pattern`
        (POSIX extended regular expression) and holds it in that cycle;
        returns (simulated time, line)."""
        mark = self.sim.mark()
        self._write("pause-on " + pattern, "go")
        self.held_at = None
        m = self.sim.wait_line(HELD + r" on: (.*)$", timeout=WAIT_S, start=mark)
        self.held_at = float(m.group(1))
        return self.held_at, m.group(2)

    def finish(self, at=None):
        """Ends the run (at simulated time `at` when given) and waits for the
        simulator to leave; returns its exit status."""
        if at is not None:
            self.run_to(at)
        self._write("end", "go")
        self.held_at = None
        self.rc = self.sim.wait(timeout=WAIT_S)
        self.ended = True
        self.test.assertEqual(self.rc, 0, self.sim.text()[-3000:])
        return self.rc

    # -- what the run left ------------------------------------------------------
    def output(self):
        return self.sim.output()

    def lines(self, pattern=None):
        """pilot's (and Skyrelay's) console lines as (simulated time, text)."""
        rx = re.compile(pattern) if pattern else None
        out = []
        for text in self.sim.output("out"):
            m = STAMP.match(text)
            if m and (rx is None or rx.search(m.group(2))):
                out.append((float(m.group(1)), m.group(2)))
        return out

    def trace(self):
        """The trace as a dict of numpy arrays, one per column (empty: NaN)."""
        data = np.genfromtxt(self.trace_path, delimiter=",", names=True, dtype=float,
                             invalid_raise=False)
        return {name: np.atleast_1d(data[name]) for name in data.dtype.names}

    # -- figures ----------------------------------------------------------------
    def window(self, column, t0, t1):
        tr = self.trace()
        sel = (tr["t"] >= t0 - 1e-9) & (tr["t"] <= t1 + 1e-9)
        return tr["t"][sel], tr[column][sel]

    def settled(self, column, t0, t1):
        """Mean of a trace column over [t0, t1]."""
        return float(np.mean(self.window(column, t0, t1)[1]))

    def rms(self, column, t0, t1, about=None):
        """Root mean square of a column's deviation from `about` (default: its mean)."""
        v = self.window(column, t0, t1)[1]
        ref = np.mean(v) if about is None else about
        return float(np.sqrt(np.mean((v - ref) ** 2)))

    def drift(self, column, t0, t1):
        """Least-squares slope of a column over [t0, t1], per simulated second."""
        t, v = self.window(column, t0, t1)
        return float(np.polyfit(t, v, 1)[0])

    def rate(self, pattern, t0, t1):
        """pilot's lines matching `pattern` per simulated second in [t0, t1)."""
        n = sum(1 for t, _ in self.lines(pattern) if t0 <= t < t1)
        return n / (t1 - t0)

    def first_time(self, pattern, after=0.0):
        """Simulated time of the first line matching `pattern` at or after `after`."""
        for t, _ in self.lines(pattern):
            if t >= after:
                return t
        raise AssertionError("no line matching %r after t=%.3f" % (pattern, after))

    def between(self, first, then):
        """Simulated time from the first line matching `first` to the next matching `then`."""
        t0 = self.first_time(first)
        return self.first_time(then, after=t0) - t0

    # -- when a test fails ------------------------------------------------------
    def keep(self, where):
        """Copies the trace, its plot and the simulator's output to `where`."""
        os.makedirs(where, exist_ok=True)
        with open(os.path.join(where, "output.txt"), "w") as f:
            f.write(self.sim.text() + "\n")
        if os.path.exists(self.trace_path):
            shutil.copy(self.trace_path, os.path.join(where, "trace.csv"))
            plot = os.path.join(h.source_dir(), "sim", "plot_trace.py")
            subprocess.call(["/usr/bin/python3", plot, self.trace_path, os.path.join(where, "trace.png")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def artefact_dir(test):
    """build/<config>/Testing/flight/<Class.test> of a test."""
    name = "%s.%s" % (type(test).__name__, test._testMethodName)
    return os.path.join(h.build_dir(), "Testing", "flight", name)


def _failed(test):
    outcome = getattr(test, "_outcome", None)
    if outcome is None:
        return False
    if hasattr(outcome, "errors"):  # Python before 3.11
        return any(exc for _, exc in outcome.errors)
    result = getattr(outcome, "result", None)
    if result is None:
        return False
    return any(t is test for t, _ in result.failures + result.errors) or not outcome.success


class FlightTest(h.TestCase):
    """A harness test that flies; see the module's description."""

    def fly(self, *args, ambient=None, trace_rate=None, speed=0, seed=None, status=None, pilot_args=()):
        argv = ["--speed", "%g" % speed]
        if ambient is not None:
            argv += ["--ambient", "%g" % ambient]
        if trace_rate is not None:
            argv += ["--trace-rate", "%g" % trace_rate]
        if seed is not None:
            argv += ["--seed", str(seed)]
        if status is not None:
            argv += ["--status", "%g" % status]
        argv += list(args)
        if pilot_args:
            argv += ["--"] + list(pilot_args)
        f = Flight(self, argv)
        # Runs after the root's clean-up has been registered, so before it.
        self.addCleanup(self._keep_on_failure, f)
        return f

    def _keep_on_failure(self, f):
        where = artefact_dir(self)
        if _failed(self):
            f.keep(where)
            sys.stderr.write("flight: trace, plot and output kept in %s\n" % where)
        elif os.path.isdir(where):
            shutil.rmtree(where, ignore_errors=True)
