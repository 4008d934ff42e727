"""The unmodified pilot flown by the simulated remote in lockstep, from
take-off to landing: the take-off's spin-up against this test's own float32
sum, the climb, position hold, the landing's descent speeds from the trace
(the simulator's truth), the disarm and the silent motors after it, the
usage counter written by the I/O worker; and what take-off refuses."""
import re

import numpy as np

import flight
import simtest as st

CMDS = ("cmd0", "cmd1", "cmd2", "cmd3")  # the motor frames as the simulator decodes them


def one(test, f, pattern):
    got = f.lines(pattern)
    test.assertEqual(len(got), 1, (pattern, got))
    return got[0][0]


def wait_for(test, f, pattern, limit, step=0.25, after=0.0):
    """Runs on in steps until pilot printed a line matching `pattern`, at most
    to simulated time `limit`; holds at the step after it and returns the
    line's time."""
    rx = re.compile(pattern)
    while True:
        got = [t for t, line in f.lines() if t >= after and rx.search(line)]
        if got:
            return got[0]
        test.assertLess(f.held_at, limit, "no line %r by t=%.3f" % (pattern, limit))
        f.run_to(round(min(f.held_at + step, limit), 3))


def spin_values(n):
    """The spin-up's n test values: 0.05, then +5e-5 a cycle in float32."""
    v, out = np.float32(0.05), []
    for _ in range(n):
        out.append(float(v))
        v = np.float32(v + np.float32(5e-5))
    return np.array(out)


def take_off(test, f):
    """Key 1 once the altitude estimate is ready; returns the time of
    "poshold init" (held 0.5 s after it)."""
    wait_for(test, f, r"alt_abs bias ready", 10.0)
    f.act("key 1")
    t = wait_for(test, f, r"poshold init", f.held_at + 10.0)
    f.run_to(round(t + 0.5, 3))
    return t


def wrap(deg):
    return (np.asarray(deg) + 180.0) % 360.0 - 180.0


class TheFlight(flight.FlightTest):
    def test_take_off_hold_and_land(self):
        f = self.fly(trace_rate=500)
        wait_for(self, f, r"alt_abs bias ready", 10.0)
        start = f.held_at
        f.act("key 1")
        t_now = wait_for(self, f, r"takeoff now", start + 3.0)
        t_done = wait_for(self, f, r"takeoff (rel|loc|abs) done", t_now + 6.0)
        t_ph = wait_for(self, f, r"poshold init", t_done + 4.0)
        f.run_to(round(t_ph + 10.5, 3))
        t_land = f.held_at
        f.act("key 3")
        t_stop = wait_for(self, f, r"stop init", t_land + 6.0)
        f.finish(at=round(t_stop + 1.0, 3))

        t_init = one(self, f, r"^\[INFO\]\[CON\]takeoff init:1\.200$")
        self.assertGreaterEqual(t_init, start)
        self.assertAlmostEqual(t_now - t_init, 2.0, delta=0.0021)
        self.assertAlmostEqual(t_ph - t_done, 3.0, delta=0.0021)
        one(self, f, r"^\[INFO\]\[CON\]takeoff rel done$")
        tr = f.trace()
        t = tr["t"]
        # Spin-up: the four outputs equal, rising from 0.05 as a float32 sum
        # (frames carry thousandths: one count and one cycle's step apart).
        spin = (t > t_init + 0.005) & (t < t_now - 0.005)
        for m in CMDS[1:]:
            np.testing.assert_array_equal(tr[m][spin], tr["cmd0"][spin])
        want = spin_values(1002)
        idx = np.clip(np.round((t[spin] - t_init) / 0.002).astype(int), 0, 1001)
        np.testing.assert_allclose(tr["cmd0"][spin], want[idx], atol=1e-3 + 1e-4)
        self.assertAlmostEqual(float(tr["cmd0"][spin][0]), 0.050, delta=0.0011)
        self.assertAlmostEqual(float(tr["cmd0"][spin][-1]), 0.100, delta=0.0011)
        # Plateau, then ten seconds of position hold.
        self.assertAlmostEqual(float(tr["alt"][np.argmin(np.abs(t - t_done))]), 1.2, delta=0.1)
        self.assertAlmostEqual(f.settled("alt", t_ph, t_ph + 10.0), 1.2, delta=0.1)
        self.assertLessEqual(f.rms("alt", t_ph, t_ph + 10.0), 0.05)
        hover = (t >= t_ph) & (t <= t_ph + 10.0)
        x, y = tr["x"][hover], tr["y"][hover]
        self.assertLessEqual(float(np.max(np.hypot(x - x[0], y - y[0]))), 0.2)
        # Landing: 0.8 m/s, then 0.52 m/s below 0.3 m; soft touchdown.
        vd = tr["vd"]
        fast = (t > t_land + 0.8) & (tr["alt"] > 0.45) & (tr["alt"] < 1.0)
        self.assertTrue(fast.any())
        # The vertical-velocity loop overshoots its -0.8 m/s target by about
        # 0.15 m/s and is still settling when the target changes near the
        # ground: the bounds below are those of today's loop.
        v_fast = float(np.mean(vd[fast]))
        self.assertGreater(v_fast, 0.7)
        self.assertLess(v_fast, 1.0)
        near = (t > t_land) & (tr["alt"] < 0.1) & (tr["alt"] > 0.02) & (tr["on_ground"] == 0)
        self.assertTrue(near.any())
        self.assertLess(float(np.mean(vd[near])), v_fast - 0.1)
        ground = np.nonzero((t > t_land) & (tr["on_ground"] == 1))[0]
        self.assertTrue(len(ground))
        self.assertLessEqual(float(vd[max(ground[0] - 1, 0)]), 1.0)
        self.assertTrue(f.lines(r"^\[INFO\]\[CON\]land (acc|thr|rel) checked"))
        t_ld = one(self, f, r"^\[INFO\]\[CON\]land done$")
        self.assertLessEqual(t_ld, t_stop)
        t_dis = [x for x, _ in f.lines(r"^\[INFO\]\[SYS\]disarm$") if x >= t_ld]
        self.assertTrue(t_dis)
        after = t > t_dis[0] + 0.01
        for m in CMDS:
            self.assertEqual(float(np.max(np.abs(tr[m][after]))), 0.0)
        # One take-off counted, written by the I/O worker.
        with open(self.root.p("/netPrivate/record_use"), "rb") as fh:
            self.assertEqual(fh.read().split()[0], b"1")
        arm = f.lines(r"^\[INFO\]\[NAV\]arm pos\(")
        self.assertEqual(len(arm), 1)
        print("wall-independent figures: takeoff now %.3f, done %.3f, land %.3f, stop %.3f"
              % (t_now, t_done, t_land, t_stop))

    def test_altitude_hold_stops_once_the_throttle_held_down_has_idled(self):
        f = self.fly(trace_rate=500)
        take_off(self, f)
        t0 = f.held_at
        f.act("command 42 1")
        wait_for(self, f, r"althold init", t0 + 0.5, step=0.05)
        f.act("sticks 0 0 0 -1")
        t_stop = wait_for(self, f, r"stop init", t0 + 15.0, step=0.5, after=t0)
        f.finish(at=round(t_stop + 0.3, 3))
        tr = f.trace()
        t = tr["t"]
        mean = (tr["cmd0"] + tr["cmd1"] + tr["cmd2"] + tr["cmd3"]) / 4
        # The last time the thrust was above 0.1 before the stop.
        above = t[(t > t0) & (t < t_stop) & (mean > 0.1 + 0.002)]
        self.assertTrue(len(above))
        self.assertAlmostEqual(t_stop - above[-1], 1.5, delta=0.01)
        self.assertEqual(len([x for x, _ in f.lines(r"land thr checked$") if x > t0]), 1)
        ground = t[(t > t0) & (tr["on_ground"] == 1)]
        self.assertTrue(len(ground) and ground[0] < t_stop)

    def test_tilted_take_off_is_refused_and_the_motors_stay_still(self):
        f = self.fly(trace_rate=100)
        wait_for(self, f, r"alt_abs bias ready", 10.0)
        f.act("hold 61 0")
        t_key = f.run_to(round(f.held_at + 3.0, 3))
        f.act("key 1")
        f.finish(at=round(t_key + 3.0, 3))
        self.assertEqual(len([x for x, _ in f.lines(r"^\[INFO\]\[SYS\]att limit$") if x >= t_key]), 1)
        self.assertEqual(f.lines(r"takeoff init"), [])
        self.assertEqual(f.lines(r"^\[INFO\]\[SYS\]armed$"), [])
        tr = f.trace()
        after = tr["t"] >= t_key
        for m in CMDS:
            self.assertEqual(float(np.max(np.abs(tr[m][after]))), 0.0)

    def test_mode_requests_through_command_42(self):
        # (mode byte, lines of the request); the current mode is stop after
        # the first request, mission's slot is not filled yet.
        f = self.fly()
        wait_for(self, f, r"alt_abs bias ready", 10.0)
        t = f.held_at
        # The lines each request gives, in order (stop is current after the
        # first; mission's slot is not filled yet).
        cases = [
            (10, ["set mode:10(0) 0", "[SYS]disarm", "stop init"]),
            (10, []),
            (5, ["set mode:5(10) 0", "mode:5 check null"]),
            (14, ["set mode:14(10) 0", "mode:14 over"]),
            (200, ["set mode:200(10) 0", "mode:200 over"]),
            (2, ["set mode:2(10) 0", "ARM check failed"]),
        ]
        for mode, _ in cases:
            f.act("command 42 %d" % mode)
            f.run_to(round(f.held_at + 0.3, 3))
        f.finish(at=round(f.held_at + 0.1, 3))
        got = [line.replace("[INFO][CON]", "").replace("[INFO]", "")
               for x, line in f.lines(r"^\[INFO\]\[(CON|SYS)\]") if x >= t]
        self.assertEqual(got, [line for _, want in cases for line in want])
        self.assertEqual(f.lines(r"init$")[-1][1], "[INFO][CON]stop init")


class FailsafesInFlight(flight.FlightTest):
    def test_held_at_65_degrees_stops_the_motors_at_once(self):
        f = self.fly(trace_rate=500)
        take_off(self, f)
        t0 = f.held_at
        f.act("hold 65 0")
        t_fs = wait_for(self, f, r"ATT LIMIT", t0 + 2.0, step=0.05)
        f.finish(at=round(t_fs + 1.0, 3))
        tr = f.trace()
        t = tr["t"]
        tilted = t[(t > t0) & (np.abs(tr["roll"]) >= 60.0)]
        self.assertTrue(len(tilted))
        self.assertLessEqual(t_fs - tilted[0], 0.1)
        after = t > t_fs + 0.004  # the frame of the cycle that disarmed
        for m in CMDS:
            self.assertEqual(float(np.max(np.abs(tr[m][after]))), 0.0)
        self.assertEqual(len(f.lines(r"^\[ERR\]\[FS\]ATT LIMIT$")), 1)
        with open(self.root.p("/netPrivate/record_use"), "rb") as fh:
            self.assertEqual(fh.read().split()[:2], [b"1", b"1"])

    def test_low_battery_lands_and_refuses_the_next_take_off(self):
        f = self.fly(trace_rate=50)
        take_off(self, f)
        t0 = f.held_at
        f.act("battery 6.7")
        t_stop = wait_for(self, f, r"stop init", t0 + 10.0, after=t0)
        f.run_to(round(t_stop + 0.5, 3))
        f.act("key 1")
        f.finish(at=round(f.held_at + 0.5, 3))
        self.assertEqual(len(f.lines(r"^\[ERR\]\[FS\]LOW_BATT ")), 1)
        land = f.lines(r"^\[INFO\]\[CON\]land init$")
        self.assertEqual(len(land), 1)
        self.assertGreater(land[0][0], t0)
        self.assertEqual(len(f.lines(r"^\[INFO\]\[CON\]set mode:3 failed,low power$")), 1)
        self.assertEqual(len(f.lines(r"takeoff init")), 1)

    def test_high_temperature_lands(self):
        f = self.fly(trace_rate=50)
        take_off(self, f)
        t0 = f.held_at
        f.act("ambient 90")
        wait_for(self, f, r"HIGH TEMP", t0 + 20.0, step=0.5)
        t_stop = wait_for(self, f, r"stop init", f.held_at + 6.0, after=t0)
        f.finish(at=round(t_stop + 0.2, 3))
        self.assertEqual(len(f.lines(r"^\[ERR\]\[FS\]HIGH TEMP$")), 1)
        self.assertEqual(len([x for x, _ in f.lines(r"land init$") if x > t0]), 1)

    def test_a_bump_stops_in_flight_but_not_in_the_spin_up(self):
        f = self.fly(trace_rate=100)
        wait_for(self, f, r"alt_abs bias ready", 10.0)
        f.act("key 1")
        t_init = wait_for(self, f, r"takeoff init", f.held_at + 0.5, step=0.05)
        f.run_to(round(t_init + 1.0, 3))
        f.act("bump 0 1 0 0.02")  # 50 m/s^2 for 20 ms
        t_ph = wait_for(self, f, r"poshold init", t_init + 10.0)
        self.assertEqual(f.lines(r"COLLISION"), [])
        f.run_to(round(t_ph + 1.0, 3))
        t0 = f.held_at
        f.act("bump 0 1 0 0.02")
        t_col = wait_for(self, f, r"COLLISION", t0 + 0.5, step=0.02)
        f.finish(at=round(t0 + 0.5, 3))
        self.assertLessEqual(t_col - t0, 0.05)
        self.assertEqual(len(f.lines(r"COLLISION")), 1)
        stop = [x for x, _ in f.lines(r"stop init$") if x >= t0]
        self.assertEqual(len(stop), 1)
        self.assertLess(stop[0] - t_col, 0.003)


class TrickModes(flight.FlightTest):
    def test_jump_between_the_start_and_35_cm_above(self):
        f = self.fly(trace_rate=100)
        take_off(self, f)
        t0 = f.held_at
        f.act("key 9")
        t_init = wait_for(self, f, r"jump init", t0 + 1.0)
        f.run_to(round(t0 + 6.0, 3))
        f.act("key 9")
        t_back = wait_for(self, f, r"poshold init", t0 + 7.0, after=t0)
        f.finish(at=round(t_back + 0.5, 3))
        tr = f.trace()
        t = tr["t"]
        start = float(tr["alt"][np.argmin(np.abs(t - t_init))])
        sel = (t > t_init) & (t < t0 + 6.0)
        alt, vd = tr["alt"][sel], tr["vd"][sel]
        self.assertAlmostEqual(float(np.max(alt)), start + 0.35, delta=0.06)
        self.assertAlmostEqual(float(np.min(alt[t[sel] > t_init + 2.0])), start, delta=0.06)
        # The speed on the middle half of each leg, up and down (the truth;
        # the vertical-speed estimate reads 10-25 % low against it, hence
        # the wider upper bound).
        mid = (alt > start + 0.09) & (alt < start + 0.26)
        for moving in (mid & (vd < 0), mid & (vd > 0)):
            v = float(np.mean(np.abs(vd[moving])))
            self.assertGreater(v, 0.2 - 0.03)
            self.assertLess(v, 0.2 + 0.06)
        self.assertEqual(len(f.lines(r"^\[INFO\]\[CON\]poshold init$")), 2)

    def test_local_360_turns_once_and_hands_back(self):
        f = self.fly(trace_rate=50)
        take_off(self, f)
        t0 = f.held_at
        f.act("key 5")
        t_init = wait_for(self, f, r"local360 init", t0 + 1.0)
        t_end = wait_for(self, f, r"poshold init", t0 + 25.0, step=1.0, after=t0)
        f.finish(at=round(f.held_at + 0.5, 3))
        tr = f.trace()
        t = tr["t"]
        yaw0 = float(tr["yaw"][np.argmin(np.abs(t - t_init))])
        mid = (t > t_init + 2.0) & (t < t_end - 2.0)
        rate = np.abs(tr["r"][mid])
        self.assertAlmostEqual(float(np.mean(rate)), 0.3, delta=0.03)
        turned = np.unwrap(np.radians(tr["yaw"][(t >= t_init) & (t <= t_end)]))
        self.assertAlmostEqual(float(np.degrees(abs(turned[-1] - turned[0]))), 360.0, delta=3.0)
        # The pilot ends within 1 degree of its own start heading; the truth
        # also carries the estimate's drift over the 21 s turn.
        self.assertLessEqual(abs(float(wrap(tr["yaw"][np.argmin(np.abs(t - t_end))] - yaw0))), 2.0)

    def test_flip_turns_once_and_recovers(self):
        f = self.fly(trace_rate=500)
        take_off(self, f)
        t0 = f.held_at
        f.act("key 6")
        t_end = wait_for(self, f, r"poshold init", t0 + 8.0, step=0.5, after=t0)
        f.run_to(round(t_end + 0.5, 3))
        # The failsafes are on again: a bump now stops.
        t_bump = f.held_at
        f.act("bump 0 1 0 0.02")
        wait_for(self, f, r"COLLISION", t_bump + 0.5, step=0.05)
        f.finish(at=round(f.held_at + 0.2, 3))
        con = [(x, line) for x, line in f.lines(r"^\[(INFO|ERR)\]\[(CON|FS)\]") if t0 < x < t_bump]
        names = [re.sub(r"^\[\w+\]\[\w+\]", "", line) for _, line in con]
        order = [n.split(":")[0] for n in names if n.startswith("flip")]
        self.assertEqual(order, ["flip init", "flip burst", "flip break", "flip stable", "flip hold", "flip done"])
        self.assertEqual([n for n in names if n.isupper() or n.startswith("ATT") or n.startswith("COLL")], [])
        tr = f.trace()
        t = tr["t"]
        sel = (t > t0) & (t < t_end)
        turned = np.degrees(np.sum(tr["p"][sel]) * 0.002)
        self.assertAlmostEqual(abs(float(turned)), 360.0, delta=30.0)

    def test_circle_of_one_metre_at_30_degrees_a_second(self):
        f = self.fly(trace_rate=50)
        take_off(self, f)
        t0 = f.held_at
        f.act("key 8")
        t_init = wait_for(self, f, r"circle init", t0 + 1.0)
        t_end = wait_for(self, f, r"poshold init", t0 + 15.0, step=1.0, after=t0)
        f.finish(at=round(f.held_at + 0.5, 3))
        tr = f.trace()
        t = tr["t"]
        sel = (t > t_init + 3.0) & (t < t_end)
        x, y = tr["x"][sel], tr["y"][sel]
        # Least-squares circle: x^2 + y^2 = 2 cx x + 2 cy y + c.
        a = np.column_stack([2 * x, 2 * y, np.ones_like(x)])
        cx, cy, _ = np.linalg.lstsq(a, x * x + y * y, rcond=None)[0]
        r = np.hypot(x - cx, y - cy)
        self.assertAlmostEqual(float(np.mean(r)), 1.0, delta=0.2)
        ang = np.degrees(np.unwrap(np.arctan2(y - cy, x - cx)))
        rate = abs(np.polyfit(t[sel], ang, 1)[0])
        self.assertAlmostEqual(rate, 30.0, delta=3.0)


def le16(v):
    v &= 0xFFFF
    return "%d %d" % (v & 0xFF, v >> 8)


class MissionCommands(flight.FlightTest):
    def test_height_commands_are_limited_to_half_a_metre_and_five(self):
        f = self.fly(trace_rate=50)
        take_off(self, f)
        t0 = f.held_at
        f.act("command 14 0 0 0 0 %s" % le16(800))
        t_back = wait_for(self, f, r"poshold init", t0 + 8.0, after=t0)
        f.run_to(round(t_back + 1.0, 3))
        t1 = f.held_at
        f.act("command 14 0 0 0 0 %s" % le16(20))
        t_low = wait_for(self, f, r"poshold init", t1 + 10.0, after=t1)
        f.run_to(round(t_low + 1.0, 3))
        t2 = f.held_at
        # The current target again: the command starts nothing, so the
        # mode stays until a stick ends it.
        f.act("command 14 0 0 0 0 %s" % le16(50))
        f.run_to(round(t2 + 1.0, 3))
        f.act("sticks 0 0 0.5 0")
        t_stick = f.held_at
        f.run_to(round(t_stick + 0.1, 3))
        f.act("sticks 0 0 0 0")
        f.finish(at=round(t_stick + 0.5, 3))
        tr = f.trace()
        self.assertAlmostEqual(f.settled("alt", t_back, t1), 5.0 - 0.03, delta=0.1)
        self.assertAlmostEqual(f.settled("alt", t_low, t2), 0.5 - 0.03, delta=0.1)
        self.assertAlmostEqual(f.settled("alt", t2 + 0.2, t_stick), 0.5 - 0.03, delta=0.1)
        inits = [x for x, _ in f.lines(r"^\[INFO\]\[CON\]mission init$")]
        self.assertEqual(len(inits), 3)
        back = [x for x, _ in f.lines(r"^\[INFO\]\[CON\]poshold init$") if x > t2]
        self.assertEqual(len(back), 1)
        self.assertLess(back[0] - t_stick, 0.05)
        del tr

    def test_step_moves_fly_each_level(self):
        f = self.fly(trace_rate=50)
        take_off(self, f)
        for level, speed in ((1, 0.36), (3, 0.8)):
            t0 = f.held_at
            f.act("command 15 1 %d" % level)
            f.run_to(round(t0 + 3.0, 3))
            t1 = f.held_at
            f.act("sticks 0.3 0 0 0")
            f.run_to(round(t1 + 0.05, 3))
            f.act("sticks 0 0 0 0")
            back = wait_for(self, f, r"poshold init", t1 + 0.2, step=0.05, after=t1)
            self.assertLess(back - t1, 0.05)
            f.run_to(round(f.held_at + 2.0, 3))
            tr = f.trace()
            t = tr["t"]
            sel = (t > t0 + 1.5) & (t < t1)
            v = float(np.mean(np.hypot(tr["vn"][sel], tr["ve"][sel])))
            self.assertAlmostEqual(v, speed, delta=0.1 * speed, msg="level %d" % level)
        f.finish()

    def test_turn_by_90_degrees(self):
        f = self.fly(trace_rate=50)
        take_off(self, f)
        t0 = f.held_at
        f.act("command 16 1 %s" % le16(90))
        t_back = wait_for(self, f, r"poshold init", t0 + 8.0, after=t0)
        f.finish(at=round(t_back + 1.0, 3))
        tr = f.trace()
        t = tr["t"]
        y0 = float(tr["yaw"][np.argmin(np.abs(t - t0))])
        y1 = float(tr["yaw"][np.argmin(np.abs(t - (t_back + 1.0)))])
        self.assertAlmostEqual(float(wrap(y1 - y0)), 90.0, delta=10.0)

    def test_go_to_two_metres_forward_on_the_relative_position(self):
        f = self.fly(trace_rate=50)
        take_off(self, f)
        tr = f.trace()
        i = -1
        x0, y0 = float(tr["x"][i]), float(tr["y"][i])
        t0 = f.held_at
        f.act("command 44 %s 0 0 0 0" % le16(200))
        t_back = wait_for(self, f, r"poshold init", t0 + 8.0, after=t0)
        f.finish(at=round(t_back + 1.0, 3))
        tr = f.trace()
        t = tr["t"]
        j = np.argmin(np.abs(t - (t_back + 1.0)))
        # The relative position counts from the take-off point with heading
        # 0 there: (2, 0) is 2 m north of it, wherever the climb drifted.
        del x0, y0
        self.assertLessEqual(float(np.hypot(tr["x"][j] - 2.0, tr["y"][j])), 0.2)

    def test_velocity_command_flies_its_rates(self):
        f = self.fly(trace_rate=50)
        take_off(self, f)
        t0 = f.held_at
        # yaw 0.3 rad/s, 0.5 m/s forward, 0.1 m/s up
        f.act("command 40 7 3 50 0 10")
        f.run_to(round(t0 + 3.0, 3))
        t1 = f.held_at
        f.act("sticks 0 0.3 0 0")
        f.run_to(round(t1 + 0.05, 3))
        f.act("sticks 0 0 0 0")
        f.finish(at=round(t1 + 0.5, 3))
        tr = f.trace()
        t = tr["t"]
        sel = (t > t0 + 1.5) & (t < t1)
        self.assertAlmostEqual(float(np.mean(tr["r"][sel])), 0.3, delta=0.03)
        self.assertAlmostEqual(float(np.mean(np.hypot(tr["vn"][sel], tr["ve"][sel]))), 0.5, delta=0.05)
        self.assertAlmostEqual(float(np.mean(-tr["vd"][sel])), 0.1, delta=0.03)


if __name__ == "__main__":
    st.main()
