"""pilot's radio input in the lockstep simulator, checked in simulated time
on the simulator's serial capture (decoded here with struct, not with the
simulator's code): the init frame, the remote's loss 1.0 s after its last
frame, keys and commands through the simulated remote exactly once, the
telemetry replies against the simulator's truth, and the range filters of
`pilot debug RF` against this test's own computation."""
import struct
import time

import drone_harness as h
import flight
import simtest as st

RAD = 1.7e-4  # laser metres per count


def capture(root):
    """(t, port, dir, bytes) records of .sim/serial.cap."""
    with open(root.p("/.sim/serial.cap"), "rb") as f:
        data = f.read()
    out, i = [], 0
    while i + 12 <= len(data):
        t, port, d, n = struct.unpack_from("<dBBH", data, i)
        i += 12
        out.append((t, port, d, data[i:i + n]))
        i += n
    return out


def stream(recs, port, d):
    """The bytes of one direction of a port with the time of each byte's record."""
    data, times = bytearray(), []
    for t, p, dd, b in recs:
        if p == port and dd == d:
            data += b
            times += [t] * len(b)
    return bytes(data), times


def image_command():
    """The next message on queue 1236 other than pilot's image-process poll
    (command 13, sent every 0.5 s until the process answers), or None."""
    while True:
        m = st.queue_receive(1236)
        if m is None or m[1] != bytes([13, 0, 0, 0, 2, 0, 0, 0]):
            return m


def without_light(data):
    """The bytes of ttyS1 without the status light's frames (CD 03 c1 c2 c3 06
    00 00 00 00 00 and their sum), which share the line."""
    out, i = bytearray(), 0
    while i < len(data):
        f = data[i:i + 12]
        if (len(f) == 12 and f[0] == 0xCD and f[1] == 3 and f[5:11] == bytes([6, 0, 0, 0, 0, 0])
                and sum(f[1:11]) & 0xFF == f[11]):
            i += 12
            continue
        out.append(data[i])
        i += 1
    return bytes(out)


def incoming(recs):
    """(t, tag, payload) of the co-processor's frames with a good checksum."""
    data, times = stream(recs, 2, 0)
    out, i = [], 0
    while i + 16 <= len(data):
        f = data[i:i + 16]
        if f[0] == 0xFD and f[1] == 0xFD and (sum(f[2:15]) & 0xFF) == f[15]:
            out.append((times[i], f[2], f[3:15]))
            i += 16
        else:
            i += 1
    return out


def outgoing(recs):
    """(t, type, data) of every FC FC frame pilot wrote on ttyS2 (checksums asserted)."""
    data, times = stream(recs, 2, 1)
    assert len(data) % 16 == 0, len(data)
    out = []
    for i in range(0, len(data), 16):
        f = data[i:i + 16]
        assert f[:2] == b"\xfc\xfc" and (sum(f[2:15]) & 0xFF) == f[15], f.hex()
        out.append((times[i], f[2], f[3:15]))
    return out


def hexframe(tag, payload):
    p = bytes(payload).ljust(12, b"\0")
    return (bytes([0xFD, 0xFD, tag]) + p + bytes([(tag + sum(p)) & 0xFF])).hex()


def sonar(count, quality, batt=800):
    return hexframe(0xFB, struct.pack("<BHH2x", 5, count, quality) + bytes([batt >> 8, batt & 0xFF]))


def laser(metres):
    return hexframe(0xFB, bytes([3]) + struct.pack(">I", round(metres / RAD)))


class RadioInputInTheSim(flight.FlightTest):
    def test_init_frame_and_the_remote_lost_after_one_second(self):
        f = self.fly(pilot_args=("debug", "RC"))
        f.act("sticks 0.5 0.5 0 0.5")
        f.run_to(2.0)
        f.act("remote off")
        f.run_to(4.0)
        # Off: a frame with a new number and a key only sets the sequence;
        # then a frame split over two instants runs its key once, a bad
        # checksum and tag 150 change nothing, the next good number runs.
        def key31(seq):
            return hexframe(seq, struct.pack("<BB4HBB", 1, 0, 500, 500, 500, 500, 31, 0))
        bad = bytearray.fromhex(key31(35))
        bad[15] ^= 1
        tag150 = bytearray.fromhex(key31(36))
        tag150[2] = 150
        tag150[15] = (tag150[15] - 36 + 150) & 0xFF
        for t, raw in ((4.0, key31(33)), (4.1, key31(34)[:14]), (4.12, key31(34)[14:]), (4.2, bad.hex()),
                       (4.3, tag150.hex()), (4.4, key31(37))):
            f.run_to(t)
            f.act("radio " + raw)
        f.finish(at=4.6)
        recs = capture(self.root)
        out, _ = stream(recs, 2, 1)
        self.assertEqual(out[:16], bytes([0xFC, 0xFC, 0xFB]) + bytes(12) + bytes([0xFB]))
        self.assertEqual(len(f.lines(r"^\[INFO\]\[RC\]xn297l stm32 link init ok$")), 1)
        self.assertEqual(len(f.lines(r"^\[INFO\]\[RC\]use xn297l stm32 link$")), 1)
        last = max(t for t, tag, p in incoming(recs) if tag < 100 and p[0] == 1 and t < 4.0)
        lost = f.lines(r"RC REMOTE LOST")
        self.assertEqual(len(lost), 1)
        # Read in the cycle after it was written (up to 2 ms), lost 1.0 s
        # later within a cycle.
        self.assertGreaterEqual(lost[0][0] - last, 0.998)
        self.assertLessEqual(lost[0][0] - last, 1.0 + 0.002 + 0.0021)
        rc_lost = f.lines(r"^\[ERR\]\[RC\]RC LOST$")
        self.assertEqual(len(rc_lost), 1)
        self.assertAlmostEqual(rc_lost[0][0], lost[0][0], delta=0.0021)
        dbg = [(t, l) for t, l in f.lines(r"^\[DEBUG\]\[RC\]") if t > lost[0][0] + 0.2]
        self.assertTrue(dbg)
        for _, line in dbg:  # the filters' last trace may show as -0.000
            self.assertRegex(line, r"^\[DEBUG\]\[RC\][-+]0\.000,[-+]0\.000,[-+]0\.000,\+0\.000,10\.000$")
        before = [l for t, l in f.lines(r"^\[DEBUG\]\[RC\]") if 1.0 < t < 2.0]
        self.assertTrue(before)
        want = "%+.3f" % ((0.5 - 0.05) / 0.95)
        for line in before:
            self.assertEqual(line, "[DEBUG][RC]%s,%s,+0.000,%s,10.000" % (want, want, want))
        msgs = [image_command() for _ in range(3)]
        self.assertEqual(msgs, [(1, bytes([4] + [0] * 7))] * 2 + [None])
        sent = [tag for t, tag, p in incoming(recs) if t > 3.9 and tag != 0xFB]
        self.assertEqual(sent, [33, 34, 150, 37])  # the split frame whole; the bad one is no frame

    def test_keys_and_commands_run_once_each(self):
        f = self.fly()
        f.run_to(1.5)
        f.act("key 4")
        f.run_to(2.5)
        f.act("key 31", "command 31")  # at the same instant: both run once
        f.run_to(2.8)
        f.act("command 38 9 8 7")
        f.run_to(3.0)
        f.act("key 32")
        f.run_to(3.04)
        f.act("command 32")
        f.run_to(3.5)
        f.act("key 33")
        for t, sub in ((3.8, 251), (4.0, 252), (4.2, 253), (4.4, 254), (4.6, 250)):
            f.run_to(t)
            f.act("key 38 %d" % sub)
        f.run_to(5.0)
        f.act("key 43")
        # The role is written and the reboot follows the flush and 1 s. The
        # flush runs a program, which takes wall time whatever the simulated
        # clock does: step on until the reboot comes.
        t = 5.0
        deadline = time.monotonic() + 60
        while not self.root.calls("reboot"):
            self.assertLess(time.monotonic(), deadline, "no reboot after key 43")
            t = f.run_to(t + 0.1)
        f.finish(at=t + 0.5)
        calib = f.lines(r"imu acc calibration started")
        self.assertEqual(len(calib), 1, f.lines(r"IMU"))
        msgs = []
        while True:
            m = image_command()
            if m is None:
                break
            msgs.append(m)
        self.assertEqual(msgs, [(1, bytes([c, 0, 0, 0, 0, 0, 0, 0])) for c in (4, 4, 2, 2, 3)])
        ext = without_light(stream(capture(self.root), 1, 1)[0])
        self.assertEqual(ext[:16], bytes(16))
        want = bytes([0xAD, 0xFA, 9, 8, 7] + [0] * 7 + [24])
        for body in ([2, 0, 1], [2, 0, 0], [4, 50, 11], [4, 50, 7]):
            want += bytes([0xAD, 0xFA] + body + [sum(body) & 0xFF])
        self.assertEqual(ext[16:], want)
        self.assertEqual(self.root.read("/netPrivate/wifiActor"), b"WifiActor=CLIENT")
        self.assertEqual(len(self.root.calls("reboot")), 1)

    def test_no_command_in_the_client_role(self):
        self.root.write("/netPrivate/wifiActor", "WifiActor=CLIENT")
        f = self.fly()
        for t, cmd in ((1.5, "command 4"), (1.8, "command 31"), (2.1, "command 38 1 2 3")):
            f.run_to(t)
            f.act(cmd)
        f.finish(at=2.6)
        self.assertEqual(f.lines(r"imu acc calibration started"), [])
        self.assertIsNone(image_command())
        ext = without_light(stream(capture(self.root), 1, 1)[0])
        self.assertEqual(ext, bytes(16))
        relayed = [p for _, tag, p in incoming(capture(self.root)) if tag < 100 and p[0] == 2]
        self.assertGreaterEqual(len(relayed), 30)  # they did come

    def test_telemetry_one_reply_per_relayed_frame(self):
        f = self.fly()
        f.act("hold 20 -20 0")
        f.run_to(2.0)
        f.act("command 0")
        f.finish(at=6.0)
        recs = capture(self.root)
        relayed = [(t, tag) for t, tag, p in incoming(recs) if tag < 100 and p[0] in (1, 2)]
        replies = outgoing(recs)[1:]  # after the init frame
        self.assertGreater(len(replies), 250)
        self.assertLessEqual(len(relayed) - len(replies), 2)  # the last ones may be in flight at the end
        self.assertEqual([tag for _, tag, _ in replies], [tag for _, tag in relayed[:len(replies)]])
        kinds = [d[0] for _, _, d in replies]
        self.assertEqual(kinds, ([9, 9, 1, 9] * len(kinds))[:len(kinds)])
        tr = f.trace()
        checked = 0
        for t, _, d in replies:
            if d[0] == 9:
                struct.unpack("<3b3h", d[1:10])
                self.assertEqual(d[10:], b"\0\0")
                continue
            _, roll, pitch, heading, batt, mode, two, axis, three = struct.unpack("<B3h5B", d)
            self.assertEqual((two, axis, three), (2, 40, 3))
            if t > 4.0:
                i = int(abs(tr["t"] - t).argmin())
                self.assertAlmostEqual(roll / 10.0, tr["roll"][i], delta=1.0)
                self.assertAlmostEqual(pitch / 10.0, tr["pitch"][i], delta=1.0)
                self.assertAlmostEqual(tr["roll"][i], 20.0, delta=0.01)
                checked += 1
        self.assertGreater(checked, 10)

    def test_range_filters_in_the_debug_line(self):
        f = self.fly(pilot_args=("debug", "RF"))
        f.act("range off")
        t = f.run_to(3.0)  # the attitude estimate is up, the vehicle level
        # (frame, taken?) in order; this test's own filter follows them.
        steps = [(sonar(150, 2000), "s"), (sonar(200, 2000), "s"), (sonar(250, 100), "x"),
                 (sonar(250, 101), "s"), (sonar(300, 65500), "s"), (sonar(2, 2000), "x"),
                 (sonar(3, 2000), "s"), (sonar(900, 2000), "s"), (sonar(901, 2000), "x"),
                 (sonar(420, 2000), "s")]
        want = []
        filt, restart = 0.0, True
        for hexf, kind in steps:
            f.act("radio " + hexf)
            count = struct.unpack_from("<H", bytes.fromhex(hexf), 4)[0]
            if kind == "s":
                v = count / 100.0
                filt = v if restart else 0.2 * v + 0.8 * filt
                restart = False
            else:
                restart = True
            t = f.run_to(t + 0.25)
            want.append((t, filt))
        # Laser: ten differing outliers about 1.0 m take the reading at the
        # tenth (from 4.2 m); 1.70 m never; ten identical 2 m never.
        for k in range(9):
            f.act("radio " + laser(1.0 + 0.002 * k))
            t = f.run_to(t + 0.02)
        t = f.run_to(t + 0.25)
        want.append((t, filt))
        f.act("radio " + laser(1.0 + 0.002 * 9))
        t = f.run_to(t + 0.25)
        filt = round((1.0 + 0.002 * 9) / RAD) * RAD
        want.append((t, filt))
        for metres in [1.70] * 12 + [2.0] * 12:
            f.act("radio " + laser(metres))
            t = f.run_to(t + 0.02)
        t = f.run_to(t + 0.25)
        want.append((t, filt))
        f.finish(at=t + 0.01)
        lines = f.lines(r"^\[DEBUG\]\[RF\]range:")
        for when, value in want:
            # The DEBUG lines (every 0.2 s) of the last 0.2 s before the check
            # time; the cycle of the check time itself already reads the next frame.
            got = [l for tl, l in lines if when - 0.2 <= tl < when - 0.001]
            self.assertTrue(got, when)
            shown = float(got[-1].split(":")[1])
            self.assertAlmostEqual(shown, value, delta=0.0015, msg=(when, got))


if __name__ == "__main__":
    st.main()
