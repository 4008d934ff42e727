"""Live view end to end: Skyrelay with the simulated camera, watched with
ffprobe, ffmpeg and a packet-level RTSP client, steered over the command
port."""

import json
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import drone_harness as h  # noqa: E402
from rtsp_client import URL, RtspClient  # noqa: E402

SPS, PPS, IDR = 7, 8, 5
CONFIG = "[image_trans]\nwidth=1280\nheight=720\n"


def ffprobe(transport="tcp"):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-rtsp_transport", transport, "-print_format", "json",
         "-show_streams", "-show_format", URL],
        capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def counters(path, width, height):
    """Frame numbers of the simulated camera: 16 cells across the top
    eighth of the picture, white = 1, most significant bit left."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-fps_mode", "passthrough", "-vf", "setpts=N/(30*TB)", "-f", "rawvideo", "-pix_fmt",
                          "gray", "-"], capture_output=True, timeout=120)
    assert raw.returncode == 0 and raw.stderr == b"", raw.stderr
    size = width * height
    cy = height // 16
    out = []
    for i in range(len(raw.stdout) // size):
        base = i * size + cy * width
        n = 0
        for c in range(16):
            n = (n << 1) | (raw.stdout[base + (2 * c + 1) * width // 32] > 128)
        out.append(n)
    return out


class Command:
    """A client of the command port."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", 4646), timeout=10)
        self.buf = b""

    def send(self, cmd, param=None, timeout=10):
        req = {"CMD": cmd}
        if param is not None:
            req["PARAM"] = param
        self.sock.sendall(json.dumps(req).encode())
        self.sock.settimeout(timeout)
        while b"\0" not in self.buf:
            data = self.sock.recv(4096)
            if not data:
                raise ConnectionError("closed")
            self.buf += data
        text, self.buf = self.buf.split(b"\0", 1)
        return json.loads(text)

    def close(self):
        self.sock.close()


class LiveView(h.TestCase):
    def setUp(self):
        super().setUp()
        self.root.write("/dev/video0", "")
        self.root.write("/netPrivate/config.ini", CONFIG)

    def start(self):
        proc = self.root.start("Skyrelay")
        proc.wait_line(r'^Play this stream using the URL "rtsp://[0-9.]+:7070/H264VideoSMS"$')
        h.wait_until(self._port_open, what="command port")
        return proc

    @staticmethod
    def _port_open():
        try:
            socket.create_connection(("127.0.0.1", 4646), timeout=1).close()
            return True
        except OSError:
            return False

    @staticmethod
    def starts(proc):
        return len(proc.line_times(r"^width = \d+, height = \d+, bit rate = \d+bps$"))

    @staticmethod
    def quits(proc):
        return len(proc.line_times(r"^LIVE_H264_IMG_QUIT$"))

    def test_probe_and_record(self):
        proc = self.start()
        for transport in ("tcp", "udp"):
            info = ffprobe(transport)
            self.assertEqual(len(info["streams"]), 1)
            s = info["streams"][0]
            self.assertEqual((s["codec_name"], s["width"], s["height"]), ("h264", 1280, 720))
            tags = info["format"]["tags"]
            self.assertEqual(tags["title"], 'Session streamed by "OnDemandRTSPServer"')
            self.assertEqual(tags["comment"], "H264VideoSMS")
        proc.wait_line(r"^width = 1280, height = 720, bit rate = 2621440bps$")

        path = os.path.join(self.root.path, "live.ts")
        rec = subprocess.run(["ffmpeg", "-v", "error", "-rtsp_transport", "udp", "-i", URL, "-t", "10",
                              "-c", "copy", "-f", "mpegts", "-y", path],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual((rec.returncode, rec.stderr), (0, ""))
        seen = counters(path, 1280, 720)
        self.assertGreater(len(seen), 100 if h.sanitized() else 250)
        steps = [b - a for a, b in zip(seen, seen[1:])]
        self.assertTrue(all(s >= 1 for s in steps), seen)
        if not h.sanitized():
            # Frames are dropped at the camera only now and then at full speed.
            self.assertGreater(steps.count(1), len(steps) * 0.75, steps)
        h.wait_until(lambda: self.starts(proc) == self.quits(proc), what="encoder stop")

    def test_stop_while_the_camera_streams(self):
        # The camera streams from start-up on; a stop now still ends cleanly.
        proc = self.start()
        self.assertEqual(ffprobe("tcp")["streams"][0]["width"], 1280)
        self.assertEqual(proc.stop(), 0)
        proc.wait_line(r"^terminate: get signal 15$")

    def test_viewers_share_one_encoder(self):
        proc = self.start()
        # A client that only describes never starts the encoder.
        d = RtspClient()
        self.assertEqual(d.describe().status, 200)
        time.sleep(0.5)
        self.assertEqual((self.starts(proc), self.quits(proc)), (0, 0))
        d.close()

        first = RtspClient()
        first.setup("tcp")
        first.play()
        seq = first.receive_until(lambda s: IDR in s)
        self.assertEqual(seq[:2], [SPS, PPS])
        starts = self.starts(proc)
        second = RtspClient()
        second.setup("udp")
        second.play()
        seq = second.receive_until(lambda s: IDR in s)
        self.assertIn(SPS, seq[:4], seq[:10])
        self.assertIn(IDR, seq)
        self.assertEqual(self.starts(proc), starts, "encoder restarted for the second viewer")
        first.teardown()
        first.close()
        second.receive(0.3)
        self.assertEqual(self.quits(proc), starts - 1)
        second.teardown()
        second.close()
        h.wait_until(lambda: self.quits(proc) == starts, what="encoder stop")
        # A new viewer starts it again.
        self.assertEqual(ffprobe()["streams"][0]["codec_name"], "h264")
        self.assertGreater(self.starts(proc), starts)

    def test_resolution_command(self):
        proc = self.start()
        cmd = Command()
        for param, result in (({"width": 1281, "height": 720}, -1),
                              ({"width": 320, "height": 239}, -1),
                              ({"width": 1280, "height": 721}, -1),
                              ({"width": 319, "height": 240}, -1),
                              ({"width": "640", "height": 480}, -1),
                              ({"width": 640}, -1),
                              (None, -1)):
            with self.subTest(param=param):
                self.assertEqual(cmd.send(73, param), {"CMD": 73, "RESULT": result})
        h.wait_until(lambda: len(proc.line_times(r"^unsupported format!$")) == 4,
                     what="four refusals")
        cfg = self.root.read("/netPrivate/config.ini").decode()
        self.assertIn("width=1280", cfg)

        self.assertEqual(cmd.send(73, {"width": 320, "height": 240}), {"CMD": 73, "RESULT": 0})
        cfg = self.root.read("/netPrivate/config.ini").decode()
        self.assertIn("width=320", cfg)
        self.assertIn("height=240", cfg)
        s = ffprobe("udp")["streams"][0]
        self.assertEqual((s["width"], s["height"]), (320, 240))
        proc.wait_line(r"^width = 320, height = 240, bit rate = 217600bps$")

        # Refused while a client plays.
        c = RtspClient()
        c.setup("tcp")
        c.play()
        c.receive(0.3)
        self.assertEqual(cmd.send(73, {"width": 640, "height": 480})["RESULT"], -1)
        proc.wait_line(r"^image transfer is running")
        c.teardown()
        c.close()
        h.wait_until(lambda: self.starts(proc) == self.quits(proc), what="encoder stop")

        # A height that is not a multiple of 16 is encoded rounded up.
        self.assertEqual(cmd.send(73, {"width": 640, "height": 700})["RESULT"], 0)
        s = ffprobe()["streams"][0]
        self.assertEqual((s["width"], s["height"]), (640, 704))
        proc.wait_line(r"^width = 640, height = 704, bit rate = \d+bps$")
        cmd.close()

    def test_missing_settings_file_gives_the_default_size(self):
        os.unlink(self.root.p("/netPrivate/config.ini"))
        proc = self.start()
        s = ffprobe()["streams"][0]
        self.assertEqual((s["width"], s["height"]), (1280, 720))
        proc.wait_line(r"^width = 1280, height = 720, bit rate = 2621440bps$")
        proc.wait_line(r"iniparser: cannot open /netPrivate/config.ini")
        self.assertFalse(self.root.exists("/netPrivate/config.ini"))
        # Nowhere to keep a new size: the command says so.
        h.wait_until(lambda: self.starts(proc) == self.quits(proc), what="encoder stop")
        cmd = Command()
        self.assertEqual(cmd.send(73, {"width": 640, "height": 480})["RESULT"], -1)
        cmd.close()

    def test_camera_switch_command(self):
        proc = self.start()
        cmd = Command()
        self.assertEqual(cmd.send(81, 0), {"CMD": 81, "RESULT": -1})
        proc.wait_line(r"same camera, do nonthing!")
        self.assertEqual(cmd.send(81, 7), {"CMD": 81, "RESULT": -1})
        proc.wait_line(r"image_trans_camera_init:get camera device error")
        self.assertEqual(cmd.send(81, "1"), {"CMD": 81, "RESULT": -1})
        # While streaming it waits about 2 s for the stream to end, then
        # refuses.
        c = RtspClient()
        c.setup("tcp")
        c.play()
        t0 = time.monotonic()
        self.assertEqual(cmd.send(81, 7)["RESULT"], -1)
        self.assertGreater(time.monotonic() - t0, 1.8)
        proc.wait_line(r"image trans is running\.\.\.\.\.\.")
        c.close()
        cmd.close()

    def test_teardown_with_stalled_camera(self):
        proc = self.start()
        c = RtspClient()
        c.setup("tcp")
        c.play()
        # (the camera manager looks at a newly started camera within 1 s)
        self.assertIn(IDR, c.receive_until(lambda s: IDR in s))
        # The camera stops delivering frames (as during a still capture):
        # the teardown and the encoder stop still complete.
        self.root.write("/dev/video0", "stall\n")
        time.sleep(0.3)
        t0 = time.monotonic()
        self.assertEqual(c.teardown().status, 200)
        c.close()
        proc.wait_line(r"^LIVE_H264_IMG_QUIT$", timeout=3)
        self.assertLess(time.monotonic() - t0, 2.0)
        # The server is still alive and streams again once frames come.
        self.root.write("/dev/video0", "")
        self.assertEqual(ffprobe()["streams"][0]["codec_name"], "h264")


if __name__ == "__main__":
    h.main()
