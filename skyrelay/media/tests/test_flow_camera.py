"""The flow camera over the live view: Skyrelay creates the shared objects,
a stand-in producer (flow_producer) publishes frames, command 81 switches
the live view, and the RTSP picture shows the producer's pattern. Checked
with ipcs and ffmpeg, in the test's own IPC namespace."""

import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "core",
                                "tests"))

import drone_harness as h  # noqa: E402
from skyrelay_client import connect, start_service  # noqa: E402

URL = "rtsp://127.0.0.1:7070/H264VideoSMS"
W, H = 640, 480


def ipcs(kind):
    """{key: mode} of the semaphore sets (-s) or segments (-m)."""
    out = subprocess.run(["ipcs", kind], check=True, capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        m = re.match(r"^(0x[0-9a-f]+)\s+\d+\s+\S+\s+(\d+)", line)
        if m:
            found[int(m.group(1), 16)] = int(m.group(2), 8)
    return found


class FlowCamera(h.TestCase):
    def setUp(self):
        super().setUp()
        self.root.write("/dev/video0", "")
        self.proc = start_service(self, config="[image_trans]\nwidth=%d\nheight=%d\n" % (W, H))
        self.c = connect(self, self.proc)

    def tearDown(self):
        self.proc.stop()

    def switch(self, camera):
        reply = self.c.request('{"CMD":81,"PARAM":%d}' % camera, timeout=10)
        self.assertIsNotNone(reply)
        return json.loads(reply[:-1])["RESULT"]

    def halves(self):
        """Mean luma of the left and right halves of a frame from the stream."""
        raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", URL,
                              "-frames:v", "5", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                             check=True, capture_output=True, timeout=60).stdout
        f = raw[-W * H:]
        left = [f[r * W + x] for r in range(0, H, 8) for x in range(W // 8, 3 * W // 8, 4)]
        right = [f[r * W + x] for r in range(0, H, 8) for x in range(5 * W // 8, 7 * W // 8, 4)]
        return sum(left) / len(left), sum(right) / len(right)

    def test_objects_switch_and_picture(self):
        sems, shms = ipcs("-s"), ipcs("-m")
        self.assertEqual((sems.get(0x8ba), sems.get(0x8bb)), (0o666, 0o666))
        self.assertEqual((shms.get(0x309), shms.get(0x30a)), (0, 0))
        mark = self.proc.mark()
        self.assertEqual(self.switch(1), -1, "no descriptor yet")
        self.proc.wait_line(r"^camera1 start failed!$", start=mark)
        producer = self.root.start("flow_producer", "320", "240", "30")
        producer.wait_line(r"^flow_producer: 320x240")
        mark = self.proc.mark()
        self.assertEqual(self.switch(1), 0)
        self.proc.wait_line(r"^camera1: fps = 30, width = 320, height = 240$", start=mark)
        self.assertEqual(self.switch(1), -1, "the current camera")
        left, right = self.halves()
        self.assertGreater(left, 170)
        self.assertLess(right, 70)
        self.assertEqual(self.switch(0), 0)
        left, right = self.halves()
        self.assertFalse(left > 170 and right < 70, (left, right))
        producer.stop()


if __name__ == "__main__":
    h.main()
