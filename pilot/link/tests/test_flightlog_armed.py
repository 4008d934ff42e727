"""The flight log of one short armed flight in the lockstep simulator: take-off
by the remote's key, a brief hover, landing; then a second take-off ended by
kill -9 while armed. The log is decoded here with struct: each armed type's
count against its rate and the armed time, ATT's attitude and ALT's height
against the simulator's truth, and the killed pilot's file readable up to its
last whole record."""
import os
import signal
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.environ.get("DRONE_SOURCE", ""), "sim", "tests"))

import drone_harness as h  # noqa: E402
import flight  # noqa: E402
import simtest as st  # noqa: E402
from test_flight_modes import take_off, wait_for  # noqa: E402
from test_flightlog import HEADER, LENGTHS, NAMES, STRUCTS, decode, text  # noqa: E402

# Types written while armed (outside the mission mode) and their rates (Hz).
ARMED_RATES = {
    "ALT": 10, "ATT": 20, "AHRS": 10, "RCMF": 5, "RCI": 10, "RCO": 10, "IMU": 20,
    "MAG": 10, "PIDVX": 10, "PIDVY": 10, "PIDIT": 10, "BARO": 5, "POS": 10, "VEL": 10,
    "NAV1": 10, "NAV2": 10, "NAV3": 10, "NAV4": 10, "NAV5": 10, "BAT": 2, "FLOW": 10,
    "SENS": 5, "RF": 10, "UWB": 25, "LOC": 10, "APRIL": 10, "MISSION": 20,
}
HOVER_S = 2.5
# Indices in a decoded record's values (T first): ATT's rc (pc follows), ALT's arc.
ATT_RC = 7
ALT_ARC = 7


def pilot_pid(sim_pid):
    """The pid of the simulator's child named pilot."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if name == "pilot" and ppid == sim_pid:
            return int(entry)
    raise AssertionError("no pilot under the simulator %d" % sim_pid)


def records_at(data):
    """(name, values, offset) of every whole data record."""
    out, at = [], HEADER
    while at + 3 <= len(data):
        assert data[at:at + 2] == b"\xab\xcd", "no record start at %d" % at
        n = LENGTHS[data[at + 2]]
        if at + n > len(data):
            break
        out.append((NAMES[data[at + 2]], STRUCTS[data[at + 2]].unpack_from(data, at)[3:], at))
        at += n
    return out


class ArmedLog(flight.FlightTest):
    def fly_once(self):
        """The flight, shared by the checks: (flight, times, log before the kill, log after)."""
        f = self.fly(trace_rate=100)
        t_ph = take_off(self, f)
        f.run_to(round(t_ph + HOVER_S, 3))
        t_land = f.held_at
        f.act("key 3")
        t_dis = wait_for(self, f, r"^\[INFO\]\[SYS\]disarm$", t_land + 6.0, after=t_land)
        # Landing resets the estimators: the second take-off waits for them.
        wait_for(self, f, r"alt_abs bias ready", t_dis + 8.0, after=t_dis)
        trace = f.trace()
        lines = f.lines()
        # The second take-off: killed once its motors run.
        t_again = f.held_at
        f.act("key 1")
        wait_for(self, f, r"takeoff now", t_again + 4.0, after=t_again)
        f.run_to(round(f.held_at + 0.5, 3))
        before = self.root.read("/mnt/log.bin")
        pid = pilot_pid(f.sim.pid)
        # Killed while it runs and writes: the run goes on (held again at
        # most 5 s later) until the file has grown past what it held.
        f._write("pause-at %.3f" % (f.held_at + 5.0), "go")
        f.held_at = None
        deadline = time.monotonic() + flight.WAIT_S
        while os.path.getsize(self.root.p("/mnt/log.bin")) <= len(before) + 4096:
            self.assertLess(time.monotonic(), deadline, "the log stopped growing")
            time.sleep(0.001)
        os.kill(pid, signal.SIGKILL)
        f.sim.wait(timeout=flight.WAIT_S)
        f.ended = True
        after = self.root.read("/mnt/log.bin")
        return f, t_ph, t_land, t_dis, trace, lines, before, after

    def test_armed_records_against_the_truth_and_a_kill(self):
        f, t_ph, t_land, t_dis, tr, lines, before, after = self.fly_once()
        recs, rest = decode(before)
        self.assertLess(rest, 72)
        # Clocks aligned on arming: the console's "armed" line and its MSG record.
        t_arm = [t for t, line in lines if line == "[INFO][SYS]armed"]
        self.assertTrue(t_arm, lines[-40:])
        msgs = [(r[1][0], text(r[1][2]).rstrip("\r\n")) for r in recs if r[0] == "MSG"]
        T_arm = [T for T, m in msgs if m == "[SYS]armed"]
        T_dis = [T for T, m in msgs if m == "[SYS]disarm" and T > T_arm[0]]
        self.assertTrue(T_arm and T_dis, msgs[-20:])
        offset = t_arm[0] - T_arm[0]
        self.assertAlmostEqual(T_dis[0] + offset, t_dis, delta=0.0021)
        armed_s = T_dis[0] - T_arm[0]
        first = [r for r in recs if r[1][0] <= T_dis[0] + 0.05]
        counts = {}
        for name, _ in first:
            counts[name] = counts.get(name, 0) + 1
        with self.subTest("per-type counts"):
            stamps = [r[1][0] for r in recs]
            self.assertEqual(stamps, sorted(stamps))
            self.assertEqual(set(counts) - set(ARMED_RATES) - {"SYS", "MSG"}, set())
            for name, rate in ARMED_RATES.items():
                got = sum(1 for n, v in first if n == name and T_arm[0] <= v[0] <= T_dis[0])
                self.assertAlmostEqual(got, rate * armed_s, delta=1.0 + 1e-6,
                                       msg="%s: %d in %.3f s" % (name, got, armed_s))
        t = tr["t"]
        with self.subTest("attitude against the truth"):
            att = [(v[0] + offset, v) for n, v in first
                   if n == "ATT" and t_arm[0] + 0.5 <= v[0] + offset <= t_land]
            self.assertGreater(len(att), 20)
            for ts, v in att:
                roll = float(np.interp(ts, t, tr["roll"]))
                pitch = float(np.interp(ts, t, tr["pitch"]))
                self.assertAlmostEqual(v[ATT_RC], roll, delta=1.0, msg="t=%.3f" % ts)
                self.assertAlmostEqual(v[ATT_RC + 1], pitch, delta=1.0, msg="t=%.3f" % ts)
        with self.subTest("height against the truth in hover"):
            alt = [(v[0] + offset, v) for n, v in first
                   if n == "ALT" and t_ph <= v[0] + offset <= t_ph + HOVER_S]
            self.assertGreater(len(alt), 15)
            for ts, v in alt:
                self.assertAlmostEqual(v[ALT_ARC], float(np.interp(ts, t, tr["alt"])), delta=0.1,
                                       msg="t=%.3f" % ts)
        with self.subTest("kill -9 while armed"):
            # The file ends in whole records and at most one cut one, which
            # is not taken for a record; the armed records went on to the end.
            whole = records_at(after)
            self.assertGreaterEqual(len(after), len(before))
            self.assertEqual(after[:len(before)], before)
            end = whole[-1][2] + LENGTHS[after[whole[-1][2] + 2]]
            self.assertLess(len(after) - end, 72)
            if len(after) > end:
                self.assertEqual(after[end:end + 2], b"\xab\xcd"[:len(after) - end])
            T_again = [v[0] for n, v, _ in whole if n == "MSG"
                       and text(v[2]).rstrip("\r\n") == "[SYS]armed"]
            self.assertEqual(len(T_again), 2)
            self.assertTrue(any(n == "ATT" and v[0] > T_again[1] for n, v, _ in whole))
        print("armed %.3f s; ATT %d, IMU %d, BAT %d; killed: %d bytes, %d whole records, %d bytes cut"
              % (armed_s, counts.get("ATT", 0), counts.get("IMU", 0), counts.get("BAT", 0),
                 len(after), len(whole), len(after) - end))
        with self.subTest("flightlog reads the same records"):
            tool = os.path.join(h.source_dir(), "scripts", "flightlog")
            run = self.root.run(["/usr/bin/python3", tool, "info", self.root.p("/mnt/log.bin")])
            counts = {l.split()[1]: int(l.split()[4]) for l in run.output("out")[2:-1]}
            mine = {}
            for n, _, _ in whole:
                mine[n] = mine.get(n, 0) + 1
            self.assertEqual({n: c for n, c in counts.items() if c and n != "VER"}, mine)


if __name__ == "__main__":
    st.main()
