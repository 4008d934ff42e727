"""The remote's motor test (command 12) and frame-type request (command 13)
on a disarmed pilot in the lockstep simulator. The motor outputs are the
simulator's decoding of the frames pilot wrote (trace columns cmd0..cmd3),
at simulated times."""

import numpy as np

import flight
import simtest as st


def outputs(tr, t0, t1):
    rows = (tr["t"] > t0) & (tr["t"] <= t1)
    return np.stack([tr["cmd%d" % c][rows] for c in range(4)], axis=1)


class RemoteMotorCommands(flight.FlightTest):
    def test_motor_test_bytes_drive_every_motor_and_zeros_stop(self):
        f = self.fly(trace_rate=500)
        f.run_to(1.0)
        f.act("command 12 125 125 125 125 125 125 125 125")
        f.run_to(1.6)
        f.act("command 12 255 255 255 255 255 255 255 255")
        f.run_to(2.2)
        f.act("command 12 0 0 0 0 0 0 0 0")
        f.finish(at=2.8)
        tr = f.trace()
        self.assertTrue((outputs(tr, 0.5, 1.0) == 0.0).all())  # disarmed: motors off
        # A byte of 125 is 0.5 (frame bytes 7D, low bits 0); 255 is above 1
        # and is sent as 1.0 (FA); the command needs a few cycles to arrive.
        self.assertTrue((outputs(tr, 1.1, 1.6) == 0.5).all())
        self.assertTrue((outputs(tr, 1.7, 2.2) == 1.0).all())
        self.assertTrue((outputs(tr, 2.3, 2.8) == 0.0).all())

    def test_frame_type_request(self):
        self.root.write("/netPrivate/param", "MOTOR__GROUP_NUM 1.0000 \r\n")
        f = self.fly()
        f.run_to(1.0)
        f.act("command 13 41")
        f.run_to(1.5)
        self.assertEqual([t for _, t in f.lines(r"axis_type")], ["[INFO][MOTOR]axis_type need:41"])
        self.assertEqual(self.root.calls("reboot"), [])
        f.act("command 13 40")
        f.run_to(2.0)
        self.assertEqual([t for _, t in f.lines(r"axis_type")],
                         ["[INFO][MOTOR]axis_type need:41", "[INFO][MOTOR]axis_type need:40",
                          "[INFO][MOTOR]axis_type found:1 40"])
        # The storage worker saves, flushes, waits 1 s of simulated time and
        # reboots; it runs beside the loop, so the run goes on in short
        # steps until the reboot stand-in has been called.
        t = f.held_at
        while not self.root.calls("reboot") and t < 30.0:
            t = f.run_to(t + 0.25)
        self.root.wait_call("reboot", timeout=20)
        f.finish(at=t + 0.5)
        tools = [c.tool for c in self.root.calls()]
        self.assertEqual(tools.count("reboot"), 1)
        self.assertIn("blockdev", tools[:tools.index("reboot")])  # flushed first
        self.assertTrue(self.root.read("/netPrivate/param").startswith(b"MOTOR__GROUP_NUM 1.0000 \r\n"))


if __name__ == "__main__":
    st.main()
