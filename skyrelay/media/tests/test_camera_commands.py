"""Camera setting commands over Skyrelay's JSON port: the controls the
simulated capture device records, the replies, and the settings query."""

import json
import os
import sys

import drone_harness as h

sys.path.insert(0, os.path.join(h.source_dir(), "skyrelay", "core", "tests"))
from skyrelay_client import connect, start_service  # noqa: E402

WB = 0x009A0914
EXPOSURE_AUTO = 0x009A0901
EXPOSURE = 0x00980911
BIAS = 0x009A0913
CONTRAST = 0x00980901


class CameraCommands(h.TestCase):
    def start(self, node=""):
        if node is not None:
            self.root.write("/dev/video0", node)
        self.proc = start_service(self)
        self.client = connect(self, self.proc)

    def log(self):
        if not self.root.exists("/dev/video0.log"):
            return []
        return self.root.read("/dev/video0.log", binary=False).splitlines()

    def command(self, cmd, param=None, raw=None):
        """Sends one request; the reply's RESULT and the control writes it made."""
        before = len(self.log())
        req = {"CMD": cmd} if param is None else {"CMD": cmd, "PARAM": param}
        reply = self.client.request(raw if raw is not None else json.dumps(req))
        self.assertIsNotNone(reply, "no reply to %r" % (raw or req))
        self.assertTrue(reply.endswith(b"}\0"), reply)
        obj = json.loads(reply[:-1])
        self.assertEqual(list(obj), ["CMD", "RESULT"])
        self.assertEqual(obj["CMD"], cmd)
        writes = []
        for line in self.log()[before:]:
            f = line.split()
            if f[0] in ("S_CTRL", "G_CTRL"):
                writes.append((f[0], int(f[1], 16), int(f[2])))
        return obj["RESULT"], writes

    def settings(self):
        reply = self.client.request(json.dumps({"CMD": 0}))
        return json.loads(reply[:-1])["PARAM"]

    def test_settings_write_the_controls_and_answer(self):
        self.start()
        cases = [
            # (CMD, PARAM, RESULT, control requests)
            (17, 3, 0, [("S_CTRL", WB, 5)]),            # horizon
            (17, 0, 0, [("S_CTRL", WB, 1)]),            # auto
            (17, 5, 0, [("S_CTRL", WB, 3)]),            # fluorescent
            (17, 6, -1, []),
            (17, -1, -1, []),
            (17, "3", -1, []),
            (17, None, -1, []),
            # Manual exposure reads its base once: 800 in the device.
            (18, 2, 0, [("G_CTRL", EXPOSURE, 800), ("S_CTRL", EXPOSURE_AUTO, 1), ("S_CTRL", EXPOSURE, 1000)]),
            (18, -2, 0, [("S_CTRL", EXPOSURE, 600)]),
            (18, -9, 0, [("S_CTRL", EXPOSURE, -100)]),  # truncation toward zero: 800 - 900
            # Brightness returns to automatic exposure first ...
            (22, 1, 0, [("S_CTRL", EXPOSURE_AUTO, 0), ("S_CTRL", BIAS, 1)]),
            # ... so the next step reads a fresh base (the device now holds -100).
            (22, -2, 0, [("S_CTRL", BIAS, -2)]),
            (23, 0, 0, [("S_CTRL", CONTRAST, 12)]),
            (23, -3, 0, [("S_CTRL", CONTRAST, 0)]),
            (23, 2, 0, [("S_CTRL", CONTRAST, 20)]),
            # Large integers never wrap into a control value.
            (23, 2147483647, -1, []),
            (18, 9223372036854775807, -1, []),
            (22, -2147483649, -1, []),
            (18, 0, 0, [("S_CTRL", EXPOSURE_AUTO, 0)]),
        ]
        for cmd, param, result, writes in cases:
            with self.subTest(cmd=cmd, param=param):
                self.assertEqual(self.command(cmd, param), (result, writes))
        s = self.settings()
        self.assertEqual((s["M_AWB"], s["M_AE"], s["M_BHT"], s["M_CTS"]), (5, 0, -2, 2))

        # A fresh base after brightness: set the device's exposure, step again.
        self.command(22, 0)
        self.root.write("/dev/video0", "")
        r, w = self.command(18, 4)
        self.assertEqual(r, 0)
        self.assertEqual(w[0][:2], ("G_CTRL", EXPOSURE))
        base = w[0][2]
        self.assertEqual(w[-1], ("S_CTRL", EXPOSURE, base + 4 * base // 8 if base >= 0 else base + int(4 * base / 8)))

        # A step so large that the exposure would not fit 32 bits.
        self.assertEqual(self.command(18, 1000000000)[0], -1)

    def test_reset_tries_all_four_and_answers_their_or(self):
        self.start("fail S_CTRL 0x009a0913\n")
        self.assertEqual(self.command(23, 1), (0, [("S_CTRL", CONTRAST, 16)]))
        result, writes = self.command(38)
        self.assertEqual(result, -1)
        self.assertEqual(writes, [("S_CTRL", WB, 1), ("S_CTRL", BIAS, 0),
                                  ("S_CTRL", EXPOSURE_AUTO, 0), ("S_CTRL", CONTRAST, 12)])
        s = self.settings()
        self.assertEqual((s["M_AWB"], s["M_BHT"], s["M_CTS"]), (0, 0, 0))
        self.root.write("/dev/video0", "")
        self.assertEqual(self.command(38)[0], 0)
        # Unrelated PARAM on the reset is ignored.
        self.assertEqual(self.command(38, {"x": 1})[0], 0)

    def test_without_camera_0_every_setting_answers_minus_1(self):
        self.start(node=None)
        self.proc.wait_line(r"^camera_dev_register: camera0 init error !!!$")
        for cmd, param in ((17, 1), (18, 2), (22, 1), (23, 0), (38, None)):
            with self.subTest(cmd=cmd):
                self.assertEqual(self.command(cmd, param), (-1, []))
        self.assertNotIn("M_AWB", self.settings())


if __name__ == "__main__":
    h.main()
