"""pilot's height, position, velocity and battery estimates in the
simulator, disarmed, with the vehicle carried by hand; every time is
simulated time. pilot's own views are its DEBUG lines (`pilot debug NAV`,
`BATT`), the truth is the simulator's trace."""
import itertools
import math
import re
import struct

import numpy as np

import flight
import simtest as st

CYCLE = 0.002
NAV = re.compile(r"^\[DEBUG\]\[NAV\]alt:(\S+),(\S+),(\S+) vel:(\S+),(\S+),(\S+) rel:(\S+),(\S+) "
                 r"valid:([01]{6}) drive:([01]{6})")
# Flag positions in the NAV line.
POS_REL, ALT_ABS, ALT_REL = 2, 3, 5


def odd_tick(t):
    """The first 10 ms instant at or after t between two 50 Hz flow messages."""
    return math.ceil((t - 0.01) / 0.02 - 1e-9) * 0.02 + 0.01


def nav_lines(f):
    """pilot's NAV lines as dicts with the simulated time."""
    out = []
    for t, text in f.lines(r"^\[DEBUG\]\[NAV\]"):
        m = NAV.match(text)
        if not m:
            continue
        g = m.groups()
        out.append({"t": t, "alt_abs": float(g[0]), "alt_rel": float(g[2]),
                    "vel": (float(g[3]), float(g[4]), float(g[5])), "rel": (float(g[6]), float(g[7])),
                    "valid": [c == "1" for c in g[8]], "drive": [c == "1" for c in g[9]]})
    return out


def at(lines, t):
    """The last NAV line at or before t."""
    before = [n for n in lines if n["t"] <= t + 1e-9]
    return before[-1]


def truth_at(tr, column, t):
    """The trace's value of the cycle at t (a row at t shows the cycle 2 ms before it)."""
    i = int(np.argmin(np.abs(tr["t"] - (t + CYCLE))))
    return float(tr[column][i])


class EstimationFlight(flight.FlightTest):
    def test_at_rest_carried_up_and_down_and_the_range_hand_over(self):
        f = self.fly(trace_rate=500, pilot_args=("debug", "NAV"))
        f.act("hold 0 0", "accel_error 0.3")
        t_ready, line = f.run_until("alt_abs bias ready")
        # Up 2 m, down to 1 m, later down to the ground, at 0.5 m/s, still
        # for 5 s after each leg (disarmed, the vertical speed comes from the
        # measurements alone: the at-rest bias takes up the accelerometer).
        f.act("carry 0 0 2 0.5")
        up_end = f.run_to(t_ready + 9.25)
        f.act("carry 0 0 -1 0.5")
        one_m = f.run_to(up_end + 7.25)
        t_cut = f.run_to(one_m + 0.51)
        f.act("cut sonar")
        t_back = f.run_to(t_cut + 2.0)
        f.act("restore sonar")
        down = f.run_to(t_back + 1.5)
        f.act("carry 0 0 -1 0.5")
        ground = f.run_to(down + 7.25)
        f.finish(at=ground)
        tr = f.trace()
        nav = nav_lines(f)

        # At rest: each line once; ready 0.5 s after both the quiet check and
        # the gyro calibration, with the vertical accelerometer error.
        for pattern in (r"\[BARO\]ground:", r"\[INAV\]reinit", r"\[INAV\]alt_abs acc check done",
                        r"\[IMU\]gyro cal done", r"\[INAV\]alt_abs bias ready"):
            self.assertEqual(len(f.lines(pattern)), 1, pattern)
        later = max(f.first_time("alt_abs acc check done"), f.first_time("gyro cal done"))
        self.assertAlmostEqual(t_ready - later, 0.5, delta=CYCLE + 1e-6)
        bias = float(re.search(r"bias ready (\S+)", line).group(1))
        self.assertAlmostEqual(bias, 0.3, delta=0.02)
        self.assertTrue(all(not n["valid"][ALT_ABS] for n in nav if n["t"] < t_ready))
        self.assertTrue(all(n["valid"][ALT_ABS] for n in nav if n["t"] > t_ready))

        # The barometric altitude's change over each leg, against the true
        # change (pilot's zero is its first, noisy, pressure reading), each
        # the mean of the last 0.5 s of the still periods.
        def still(t):
            est = np.mean([n["alt_abs"] for n in nav if t - 0.5 <= n["t"] <= t])
            return est, np.mean(f.window("alt", t - 0.5 + CYCLE, t + CYCLE)[1])

        stills = [still(t) for t in (t_ready, up_end, one_m, ground)]
        for (e0, a0), (e1, a1) in zip(stills, stills[1:]):
            self.assertAlmostEqual(e1 - e0, a1 - a0, delta=0.1, msg=(e0, e1, a0, a1))
        self.assertAlmostEqual(stills[1][1], 2.0, delta=1e-6)

        # At 1 m the range finder drives the vertical speed and is its height.
        held = at(nav, t_cut)
        self.assertTrue(held["valid"][ALT_REL] and held["drive"][ALT_REL])
        self.assertFalse(held["drive"][ALT_ABS])
        self.assertAlmostEqual(held["alt_rel"], truth_at(tr, "sonar", t_cut), delta=0.05)
        # Cut: within 0.1 s alt_rel is invalid and the barometer drives, smoothly.
        # (the flags of a cycle's drivers are chosen before its corrections:
        # the barometer drives from the cycle after alt_rel went invalid)
        gone = next(n for n in nav if n["t"] >= t_cut and not n["valid"][ALT_REL])
        baro = next(n for n in nav if n["t"] >= t_cut and n["drive"][ALT_ABS])
        self.assertLessEqual(baro["t"] - t_cut, 0.1 + 1e-6)
        self.assertAlmostEqual(baro["t"] - gone["t"], CYCLE, delta=1e-6)
        self.assertFalse(baro["drive"][ALT_REL])
        window = [n for n in nav if t_cut - 0.1 <= n["t"] <= t_back]
        self.assertLess(max(abs(n["alt_abs"] - held["alt_abs"]) for n in window), 0.2)
        # No step of the vertical speed at the cut nor when the range comes
        # back (its rate is taken between accepted heights only).
        around = [n for n in nav if t_cut - 0.1 <= n["t"] <= t_back + 1.0]
        steps = [abs(b["vel"][2] - a["vel"][2]) for a, b in zip(around, around[1:])]
        self.assertLess(max(steps), 0.1)
        self.assertTrue(all(not n["valid"][ALT_REL] for n in window if n["t"] >= gone["t"]))
        # Back: valid again at the measured height.
        back = next(n for n in nav if n["t"] >= t_back and n["valid"][ALT_REL])
        self.assertLessEqual(back["t"] - t_back, 0.06)
        self.assertAlmostEqual(back["alt_rel"], truth_at(tr, "sonar", back["t"]), delta=0.05)
        self.assertTrue(at(nav, t_back + 0.5)["drive"][ALT_REL])

    def test_flow_velocity_position_heading_rocking_and_staleness(self):
        f = self.fly(trace_rate=500, pilot_args=("debug", "NAV"))
        f.act("hold 0 0", "cut flow")
        first = f.run_to(3.01)  # the next flow message goes out at 3.02
        f.act("restore flow")
        t_ready, _ = f.run_until("alt_abs bias ready")
        f.act("carry 0 0 1 0.5")
        rock = f.run_to(t_ready + 5.25)
        for k in range(6):  # +-10 degrees of pitch at 1 Hz, in place at 1 m
            f.act("hold 0 %d 0" % (10 if k % 2 == 0 else -10))
            f.run_to(rock + 0.5 * (k + 1))
        f.act("hold 0 0 0")
        north0 = f.run_to(rock + 4.0)
        f.act("carry 3 0 0 0.3")  # 10.15 s
        north0_end = f.run_to(north0 + 11.0)
        f.act("hold 0 0 90")  # 1.5 s to turn
        north90 = f.run_to(north0_end + 3.0)
        f.act("carry 3 0 0 0.3")
        t_cut = f.run_to(odd_tick(north90 + 11.0))
        f.act("cut flow")  # the last message went out at t_cut - 0.01
        f.finish(at=t_cut + 5.2)
        tr = f.trace()
        nav = nav_lines(f)

        # No flow until the first message: pos_rel is not valid.
        self.assertTrue(nav and all(not n["valid"][POS_REL] for n in nav if n["t"] < first + 0.01))
        valid = next(n for n in nav if n["valid"][POS_REL])
        self.assertAlmostEqual(valid["t"], first + 0.01, delta=CYCLE + 1e-6)

        def leg(t0):
            """Constant-speed part of a 3 m carry at 0.3 m/s from t0."""
            lines = [n for n in nav if t0 + 1.0 <= n["t"] <= t0 + 9.0]
            vn = np.mean([n["vel"][0] for n in lines])
            ve = np.mean([n["vel"][1] for n in lines])
            true_vn = np.mean([truth_at(tr, "vn", n["t"]) for n in lines])
            moved = (at(nav, t0 + 11.0)["rel"][0] - at(nav, t0)["rel"][0],
                     at(nav, t0 + 11.0)["rel"][1] - at(nav, t0)["rel"][1])
            return vn, ve, true_vn, moved

        for t0 in (north0, north90):  # heading 0, then 90: north stays north
            vn, ve, true_vn, moved = leg(t0)
            self.assertAlmostEqual(true_vn, 0.3, delta=1e-6)
            self.assertAlmostEqual(vn, 0.3, delta=0.03, msg=t0)
            self.assertLess(abs(ve), 0.03, t0)
            self.assertAlmostEqual(moved[0], 3.0, delta=0.3, msg=t0)
            self.assertLess(abs(moved[1]), 0.3, t0)

        # Rocked in place: the vehicle's own rotation is not a speed.
        rocking = [n for n in nav if rock + 0.2 <= n["t"] <= rock + 3.0]
        self.assertLess(max(math.hypot(n["vel"][0], n["vel"][1]) for n in rocking), 0.05)

        # Flow silenced: pos_rel invalid 5 s after the last message.
        last = t_cut - 0.01
        gone = next(n for n in nav if n["t"] > t_cut and not n["valid"][POS_REL])
        self.assertAlmostEqual(gone["t"] - last, 5.0, delta=CYCLE + 1e-6)


F32 = np.float32
CELL_V = [3.35, 3.40, 3.50, 3.55, 3.75, 3.85, 3.90, 3.95, 4.00, 4.10, 4.20]
CELL_PCT = [0, 5, 5, 20, 40, 10, 10, 5, 5, 0, 0]
BATT = re.compile(r"^\[DEBUG\]\[BATT\]batt_update:(\d+),(\S+),(\d+),(\d+),(\d+)")


def battery_values(filtered):
    """volr, vol and cap of a filtered count, in the monitor's float32 steps."""
    volr = F32(filtered) * F32(0.0088623045)
    vol = min(int(volr * F32(10)), 255)
    c = (volr * F32(1000)) * F32(0.001)
    cap = 0
    if c > F32(2) * F32(CELL_V[0]):
        cap, total = 100, F32(0)
        for i in range(1, 11):
            hi, lo = F32(2) * F32(CELL_V[i]), F32(2) * F32(CELL_V[i - 1])
            if c <= hi:
                cap = int(total + F32(CELL_PCT[i]) * (c - lo) / (hi - lo))
                break
            total = total + F32(CELL_PCT[i])
    return volr, vol, cap


def spike_frame(count):
    """The co-processor's id-5 message: 3 cm of sonar, quality 2000, `count`."""
    payload = bytes([5, 3, 0, 0xD0, 0x07, 0, 0, count >> 8, count & 0xFF, 0, 0, 0])
    return bytes([0xFD, 0xFD, 0xFB]) + payload + bytes([(0xFB + sum(payload)) & 0xFF])


def serial_times(path, frame):
    """Simulated times at which `frame` went to pilot on ttyS2 (serial capture)."""
    with open(path, "rb") as fh:
        data = fh.read()
    out, i = [], 0
    while i + 12 <= len(data):
        t, port, direction, n = struct.unpack_from("<dBBH", data, i)
        chunk = data[i + 12:i + 12 + n]
        if port == 2 and direction == 0 and frame in chunk:
            out.append(round(t, 3))
        i += 12 + n
    return out


class BatteryFlight(flight.FlightTest):
    def test_filtered_voltage_and_capacity_from_the_counts_sent(self):
        f = self.fly(trace_rate=500, pilot_args=("debug", "BATT"))
        f.act("battery 8.0")
        # One spike frame (5000 counts) taken by the fourth sample after the
        # first evaluation: it goes out at the 10 ms instant at or before that
        # sample, after the regular frame of that instant, if any, and before
        # the next one (every 40 ms).
        first, _ = f.run_until("batt_update")

        def spike_before(sample):
            tick = math.floor(sample / 0.01 + 1e-6) * 0.01
            f.run_to(tick - 0.004)
            f.act("radio " + spike_frame(5000).hex())
            return round(tick, 3)

        spikes = [spike_before(first + 0.8)]
        f.run_to(3.0)
        f.act("battery 7.5")
        f.run_to(6.0)
        f.act("battery 7.0")
        # Two spikes in one evaluation do show: this is how the samples are timed.
        double = first + 7.0
        spikes += [spike_before(double - 0.4), spike_before(double - 0.2)]
        f.run_to(9.0)
        f.act("battery 6.7")
        t = 12.0
        v = 8.0
        while v > 6.5:  # a slow sag, 0.01 V every 0.1 s
            f.run_to(t)
            f.act("battery %.2f" % v)
            t, v = t + 0.1, v - 0.01
        t_cut = f.run_to(t + 1.0)
        f.act("cut radio")
        f.finish(at=t_cut + 3.0)
        tr = f.trace()
        lines = [(t, BATT.match(x).groups()) for t, x in f.lines(r"^\[DEBUG\]\[BATT\]")]
        self.assertGreater(len(lines), 25)
        sent = tr["batt_raw"]

        def counts_at(t):
            """The count pilot can hold at cycle t: the last frame sent by
            then, or the one before it when a frame arrives in that cycle."""
            i = int(np.argmin(np.abs(tr["t"] - (t + CYCLE))))
            return {int(sent[i]), int(sent[max(i - 1, 0)])} - {-1}

        exact = 0
        for t, (filt, volr, vol, volf, cap) in lines:
            filt = int(filt)
            # One evaluation a second from the last five samples, 0.2 s apart.
            samples = [counts_at(t - 0.2 * k) for k in range(5)]
            if t < 1.5 or any(not c for c in samples) or abs(t - double) < 1e-6:
                continue
            possible = {sum(sorted(combo)[1:4]) // 3 for combo in itertools.product(*samples)}
            self.assertIn(filt, possible, (t, samples))
            exact += len(possible) == 1
            want_volr, want_vol, want_cap = battery_values(filt)
            self.assertEqual(volr, "%3.2f" % want_volr, t)
            self.assertEqual((int(vol), int(cap), int(volf)), (want_vol, want_cap, 0), t)
        self.assertGreater(exact, 15)
        # The spike went out where it was meant to, and changed nothing.
        self.assertEqual(serial_times(f.root.p("/.sim/serial.cap"), spike_frame(5000)), spikes)
        after_spike = [int(g[0]) for s, g in lines if first < s <= first + 1.0 + 1e-6]
        self.assertEqual(after_spike, [round(8.0 / 0.0088623045)])
        c = round(7.0 / 0.0088623045)
        self.assertEqual([int(g[0]) for s, g in lines if abs(s - double) < 1e-6], [(2 * c + 5000) // 3])
        # The table's steps: the pack's count, and its capacity (7.5 V sends
        # 846 counts, 7.4975 V: 69 %).
        def at_end(t):
            g = [g for s, g in lines if s <= t][-1]
            return int(g[0]), int(g[4])
        steps = [at_end(t) for t in (2.9, 5.9, 7.5, 11.9)]
        self.assertEqual([c for c, _ in steps], [round(v / 0.0088623045) for v in (8.0, 7.5, 7.0, 6.7)])
        self.assertEqual([p for _, p in steps], [100, 69, 10, 0])
        # Radio cut: the values stay.
        after = [g for s, g in lines if s > t_cut + 1.1]
        before = [g for s, g in lines if s <= t_cut][-1]
        self.assertGreaterEqual(len(after), 1)
        self.assertTrue(all(g == before for g in after), (before, after))


BARO = re.compile(r"^\[DEBUG\]\[BARO\]alt:(\S+) pres:")


class BaroFlight(flight.FlightTest):
    def test_altitude_is_the_pressure_formula_on_what_was_served(self):
        f = self.fly(trace_rate=500, pilot_args=("debug", "BARO"))
        f.act("hold 0 0")
        t0 = f.run_to(2.0)
        f.act("carry 0 0 2 0.5")
        f.run_to(t0 + 5.0)
        f.act("carry 0 0 -2 0.5")
        f.finish(at=t0 + 10.0)
        tr = f.trace()

        def served(t):  # the pressure of the last read by cycle t
            return float(tr["baro_pa"][int(np.argmin(np.abs(tr["t"] - (t + CYCLE))))])

        # The reference pressure is the first reading after 1 s of run time,
        # the one the ground line comes from.
        (t_ground, line), = f.lines(r"\[BARO\]ground:")
        self.assertEqual(line, "[INFO][BARO]ground:0.000")
        p0 = served(t_ground)
        lines = [(t, float(BARO.match(x).group(1))) for t, x in f.lines(r"^\[DEBUG\]\[BARO\]")]
        checked = [(t, a) for t, a in lines if t > t_ground]
        self.assertGreater(len(checked), 40)
        for t, alt in checked:
            want = 44330.0 * (1.0 - (served(t) / p0) ** 0.19029495)
            self.assertAlmostEqual(alt, want, delta=0.01, msg=t)
        self.assertGreater(max(a for _, a in checked), 1.8)
        # Every 0.2 s.
        gaps = np.diff([t for t, _ in lines])
        self.assertTrue(np.all(np.abs(gaps - 0.2) < CYCLE + 1e-6), gaps)


FLOW = re.compile(r"^\[DEBUG\]\[FLOW\]vel\((\S+),(\S+)\) quality:(\S+) version:(\d+)")


class FlowLineFlight(flight.FlightTest):
    def test_flow_line_shows_each_message_as_received(self):
        f = self.fly(trace_rate=500, pilot_args=("debug", "FLOW"))
        f.act("hold 0 0")
        t0 = f.run_to(1.0)
        f.act("carry 0 0 1 0.5")
        f.run_to(t0 + 2.5)
        f.act("carry 1 0.5 0 0.3", "hold 0 5 30")
        f.finish(at=t0 + 7.0)
        tr = f.trace()
        lines = [(t, FLOW.match(x).groups()) for t, x in f.lines(r"^\[DEBUG\]\[FLOW\]")]
        self.assertGreater(len(lines), 30)
        gaps = np.diff([t for t, _ in lines])
        self.assertTrue(np.all(np.abs(gaps - 0.2) < CYCLE + 1e-6), gaps)
        moving = 0
        for t, (x, y, quality, version) in lines:
            sent = math.floor(t / 0.02 + 1e-6) * 0.02  # the last message by then
            fx, fy = truth_at(tr, "flow_x", sent), truth_at(tr, "flow_y", sent)
            self.assertAlmostEqual(float(x), fx / 0.0015, delta=0.06, msg=t)
            self.assertAlmostEqual(float(y), fy / 0.0015, delta=0.06, msg=t)
            h = truth_at(tr, "sonar", sent)
            self.assertEqual(quality, "0.85" if 0.1 < h < 4.0 else "0.10", t)
            self.assertEqual(version, "1")
            moving += abs(fx) > 0.1
        self.assertGreater(moving, 10)


if __name__ == "__main__":
    st.main()
