"""The RTSP live server, fed by a libx264 stand-in for the live-view encoder
(rtsp_feed), checked with ffprobe, ffmpeg and a packet-level RTSP client."""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import drone_harness as h  # noqa: E402
from rtsp_client import URL, RtspClient  # noqa: E402

SPS, PPS, IDR = 7, 8, 5


def ffprobe(transport):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-rtsp_transport", transport, "-print_format", "json",
         "-show_streams", "-show_format", URL],
        capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout), out.stderr


def frame_counters(path, width, height):
    """Frame numbers drawn by rtsp_feed into the decoded frames."""
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", path, "-fps_mode", "passthrough", "-vf", "setpts=N/(30*TB),crop=256:16:0:0", "-f", "rawvideo",
         "-pix_fmt", "gray", "-"], capture_output=True, timeout=60)
    assert raw.returncode == 0 and raw.stderr == b"", raw.stderr
    data = raw.stdout
    size = 256 * 16
    out = []
    for i in range(len(data) // size):
        frame = data[i * size:(i + 1) * size]
        n = 0
        for bit in range(16):
            n = (n << 1) | (frame[8 * 256 + bit * 16 + 8] > 128)
        out.append(n)
    return out


class LiveServer(h.TestCase):
    def start_feed(self, *args):
        proc = self.root.start("rtsp_feed", *args, stdin=subprocess.PIPE)
        proc.wait_line(r'^Play this stream using the URL "rtsp://[0-9.]+:7070/H264VideoSMS"$')
        return proc

    def command(self, proc, text):
        proc.proc.stdin.write((text + "\n").encode())
        proc.proc.stdin.flush()

    def starts(self, proc):
        return len(proc.line_times(r"^feed start"))

    def stops(self, proc):
        return len(proc.line_times(r"^feed stop"))

    def test_probe_over_tcp_and_udp(self):
        proc = self.start_feed("640", "480", "30")
        proc.wait_line(r"^liver running$")
        for transport in ("tcp", "udp"):
            info, _ = ffprobe(transport)
            streams = info["streams"]
            self.assertEqual(len(streams), 1, streams)
            self.assertEqual(streams[0]["codec_name"], "h264")
            self.assertEqual((streams[0]["width"], streams[0]["height"]), (640, 480))
            tags = info["format"]["tags"]
            self.assertEqual(tags["title"], 'Session streamed by "OnDemandRTSPServer"')
            self.assertEqual(tags["comment"], "H264VideoSMS")
        # Every client has left: the encoder is stopped.
        h.wait_until(lambda: self.starts(proc) == self.stops(proc), what="encoder stop")

    def test_session_description(self):
        proc = self.start_feed()
        c = RtspClient()
        r = c.describe()
        self.assertEqual(r.status, 200)
        sdp = r.body
        self.assertIn('\r\ns=Session streamed by "OnDemandRTSPServer"\r\n', sdp)
        self.assertIn("\r\ni=H264VideoSMS\r\n", sdp)
        video = sdp.split("m=video", 1)[1]
        self.assertIn("b=AS:4096\r\n", video)
        self.assertRegex(video, r"a=rtpmap:96 H264/90000")
        self.assertRegex(video, r"a=fmtp:96 .*sprop-parameter-sets=")
        # A client that only describes never starts the encoder, even while
        # it stays connected.
        time.sleep(0.5)
        self.assertEqual((self.starts(proc), self.stops(proc)), (0, 0))
        c.close()

    def test_setup_reply(self):
        self.start_feed()
        c = RtspClient()
        r = c.setup("udp")
        self.assertEqual(r.status, 200)
        self.assertRegex(r.header("transport"), r"server_port=6970-6971")
        self.assertRegex(r.header("session"), r";timeout=65$")
        c.teardown()
        c.close()

    def test_record_ten_seconds_frames_in_order(self):
        self.start_feed("1280", "720", "30")
        path = os.path.join(self.root.path, "rec.ts")
        rec = subprocess.run(
            ["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", URL, "-t", "10", "-c", "copy",
             "-f", "mpegts", "-y", path], capture_output=True, text=True, timeout=60)
        self.assertEqual(rec.returncode, 0, rec.stderr)
        self.assertEqual(rec.stderr, "")
        counters = frame_counters(path, 1280, 720)
        self.assertGreater(len(counters), 100 if h.sanitized() else 250)
        steps = [b - a for a, b in zip(counters, counters[1:])]
        self.assertTrue(all(s >= 1 for s in steps), counters)
        if not h.sanitized():
            # Pacing drops frames at the source only now and then on loopback.
            self.assertGreater(steps.count(1), len(steps) * 0.75)

    def test_second_viewer_gets_header_and_shares_encoder(self):
        proc = self.start_feed()
        first = RtspClient()
        first.setup("tcp")
        self.assertEqual(first.play().status, 200)
        seq = first.receive_until(lambda s: IDR in s)
        self.assertEqual(seq[:2], [SPS, PPS], seq[:10])
        self.assertIn(IDR, seq)
        starts = self.starts(proc)

        second = RtspClient()
        second.setup("udp")
        self.assertEqual(second.play().status, 200)
        seq2 = second.receive_until(lambda s: IDR in s)
        # The new viewer's stream begins with the header (a frame that was
        # already on its way may come before it).
        self.assertIn(SPS, seq2[:4], seq2[:10])
        self.assertEqual(seq2[seq2.index(SPS) + 1], PPS)
        self.assertEqual(self.starts(proc), starts, "the encoder was restarted")
        self.assertEqual(self.stops(proc), starts - 1)

        first.teardown()
        first.close()
        second.receive(0.5)
        self.assertEqual(self.stops(proc), starts - 1, "stopped while a viewer plays")
        second.teardown()
        second.close()
        h.wait_until(lambda: self.stops(proc) == starts, what="encoder stop")
        proc.wait_line(r"^--------H264referenceCount--------::$")

        # A new viewer starts it again.
        third = RtspClient()
        third.setup("tcp")
        third.play()
        self.assertIn(IDR, third.receive_until(lambda s: IDR in s))
        self.assertGreater(self.starts(proc), starts)
        third.close()

    def test_close_request_ends_stream_until_cleared(self):
        proc = self.start_feed()
        c = RtspClient()
        c.setup("tcp")
        c.play()
        c.receive(0.5)
        self.command(proc, "close")
        proc.wait_line(r"^midLiver close$")
        with self.assertRaises((ConnectionError, OSError)):
            c.receive(3.0)
            c.request("OPTIONS")
        c.close()
        h.wait_until(lambda: self.starts(proc) == self.stops(proc), what="encoder stop")
        self.command(proc, "clear")
        proc.wait_line(r"^close cleared$")
        info, _ = ffprobe("tcp")
        self.assertEqual(info["streams"][0]["codec_name"], "h264")

    def test_client_gone_without_teardown_stops_the_encoder(self):
        proc = self.start_feed("640", "480", "30")
        for transport in ("tcp", "udp"):
            with self.subTest(transport=transport):
                c = RtspClient()
                c.setup(transport)
                c.play()
                self.assertIn(IDR, c.receive_until(lambda s: IDR in s))
                starts = self.starts(proc)
                self.assertEqual(self.stops(proc), starts - 1)
                c.close()  # the phone app is killed: no TEARDOWN
                h.wait_until(lambda: self.stops(proc) == starts, timeout=5, what="encoder stop")

    def test_port_taken_ends_the_process(self):
        import socket
        taken = socket.socket()
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("0.0.0.0", 7070))
        taken.listen(1)
        proc = self.root.start("rtsp_feed")
        self.assertEqual(proc.wait(15), 1)
        self.assertRegex(proc.text("err"), r"(?m)^Failed to create RTSP server: .+")
        taken.close()

    def test_dead_client_is_reclaimed(self):
        # Reclamation shortened to 2 s for this test.
        proc = self.start_feed("640", "480", "30", "2")
        c = RtspClient()
        r = c.setup("udp")
        self.assertRegex(r.header("session"), r";timeout=2$")
        c.play()
        c.receive(0.3)
        self.assertEqual((self.starts(proc), self.stops(proc)), (1, 0))  # the PLAY started it
        # The client goes silent: no RTCP, no RTSP, no TEARDOWN.
        t0 = time.monotonic()
        h.wait_until(lambda: self.stops(proc) == 1, timeout=15, what="session reclaimed")
        self.assertGreater(time.monotonic() - t0, 1.5)
        c.close()


if __name__ == "__main__":
    h.main()
