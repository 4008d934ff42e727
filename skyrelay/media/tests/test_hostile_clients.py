"""Skyrelay against hostile and careless clients on the command port (4646)
and the live view (7070): while one misbehaves, an app client must still be
answered within 1 s and a viewer must still play."""

import contextlib
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import drone_harness as h  # noqa: E402
from rtsp_client import URL  # noqa: E402

CONFIG = "[image_trans]\nwidth=%s\nheight=%s\n"
STARTED = r"^width = (\d+), height = (\d+), bit rate = \d+bps$"
ANSWER_S = 1.0


class App(threading.Thread):
    """An app client asking {"CMD":0} every 0.2 s; records the slowest answer
    and any failure."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", 4646), timeout=5)
        self.buf = b""
        self.slowest = 0.0
        self.answers = 0
        self.error = None
        self.halt = threading.Event()

    def ask(self, req, timeout=5.0):
        """Sends a request; returns its reply (reports are passed over)."""
        self.sock.settimeout(timeout)
        self.sock.sendall(json.dumps(req).encode())
        while True:
            while b"\0" not in self.buf:
                data = self.sock.recv(65536)
                if not data:
                    raise ConnectionError("closed")
                self.buf += data
            text, self.buf = self.buf.split(b"\0", 1)
            reply = json.loads(text)
            if reply.get("CMD") == req["CMD"]:
                return reply

    def run(self):
        try:
            while not self.halt.is_set():
                t = time.monotonic()
                reply = self.ask({"CMD": 0})
                if reply.get("CMD") != 0:
                    raise AssertionError("unexpected reply %r" % reply)
                self.slowest = max(self.slowest, time.monotonic() - t)
                self.answers += 1
                self.halt.wait(0.2)
        except Exception as exc:  # noqa: BLE001 - reported by finish()
            self.error = exc

    def finish(self):
        self.halt.set()
        self.join(10)
        self.sock.close()
        return self.error, self.slowest, self.answers


def view(seconds=2, transport="tcp"):
    """Starts an ffmpeg viewer decoding `seconds` of the stream."""
    return subprocess.Popen(
        ["ffmpeg", "-nostdin", "-v", "error", "-stats", "-rtsp_transport", transport,
         "-i", URL, "-t", str(seconds), "-f", "null", "-"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def viewed(viewer, timeout=60):
    """(return code, frames decoded, error lines) of a finished viewer."""
    try:
        _, err = viewer.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        viewer.kill()
        _, err = viewer.communicate()
    frames = 0
    for part in err.replace("\r", "\n").split("\n"):
        if part.startswith("frame="):
            frames = max(frames, int(part.split("=", 1)[1].split()[0]))
    errors = [ln for ln in err.splitlines() if ln and not ln.startswith("frame=")
              and "frame=" not in ln]
    return viewer.returncode, frames, errors


def probed_size(transport="tcp"):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-rtsp_transport", transport, "-print_format", "json",
         "-show_streams", URL], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    s = json.loads(out.stdout)["streams"][0]
    return s["width"], s["height"]


class Hostile(h.TestCase):
    def setUp(self):
        super().setUp()
        self.root.write("/dev/video0", "")
        self.root.write("/netPrivate/config.ini", CONFIG % (320, 240))

    def start(self, wrapper=()):
        proc = self.root.start("Skyrelay", wrapper=wrapper)
        proc.wait_line(r'^Play this stream using the URL "rtsp://[0-9.]+:7070/H264VideoSMS"$',
                       timeout=20)
        h.wait_until(self._port_open, timeout=20, what="command port")
        return proc

    @staticmethod
    def _port_open():
        try:
            socket.create_connection(("127.0.0.1", 4646), timeout=1).close()
            return True
        except OSError:
            return False

    @contextlib.contextmanager
    def served(self, seconds=3):
        """An app client and a viewer run through the block; afterwards every
        app answer came within ANSWER_S and the viewer decoded frames."""
        app = App()
        app.start()
        viewer = view(seconds)
        try:
            yield app
        finally:
            rc, frames, errors = viewed(viewer)
            error, slowest, answers = app.finish()
        self.assertIsNone(error)
        self.assertGreater(answers, 0)
        self.assertLess(slowest, ANSWER_S)
        self.assertEqual(rc, 0, errors)
        self.assertGreater(frames, 0, errors)

    def assert_plays(self):
        rc, frames, errors = viewed(view(1))
        self.assertEqual(rc, 0, errors)
        self.assertGreater(frames, 0, errors)

    def test_an_urgent_byte_held_open_on_the_command_port(self):
        proc = self.start()
        with self.served():
            mark = proc.mark()
            for payload in (b"x", b"{\"CMD\":x"):
                hostile = socket.create_connection(("127.0.0.1", 4646), timeout=5)
                hostile.send(payload, socket.MSG_OOB)
                # The server takes the byte in line (a request that does not
                # parse) and goes on; the sender stays connected while the
                # app keeps asking.
                proc.wait_line(r"^json parse err$", start=mark)
                time.sleep(1.0)
                mark = proc.mark()
                hostile.close()
                proc.wait_line(r"client disconnect! ClientCount = 1", start=mark)
        self.assert_plays()

    @staticmethod
    def cpu_seconds(pid):
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def cpu_share(self, pid, seconds):
        t0, c0 = time.monotonic(), self.cpu_seconds(pid)
        time.sleep(seconds)
        return (self.cpu_seconds(pid) - c0) / (time.monotonic() - t0)

    def test_idle_connections_holding_every_descriptor(self):
        proc = self.start(wrapper=("prlimit", "--nofile=256"))
        pid = proc.pid
        with self.served(seconds=8):
            proc.wait_line(STARTED)
            base = self.cpu_share(pid, 1.0)
            idle = []
            try:
                # In batches the listener's queue can take at once.
                fds = lambda: len(os.listdir("/proc/%d/fd" % pid))  # noqa: E731
                while len(idle) < 253 and not proc.line_times(r"accept\(\) failed"):
                    start = fds()
                    for _ in range(min(16, 253 - len(idle))):
                        c = socket.socket()
                        c.setblocking(False)
                        c.connect_ex(("127.0.0.1", 7070))
                        idle.append(c)
                    h.wait_until(lambda: fds() >= min(start + 16, 255)
                                 or proc.line_times(r"accept\(\) failed"),
                                 timeout=5, what="connections taken")
                h.wait_until(lambda: proc.line_times(r"accept\(\) failed"),
                             what="the shortage line")
                # While they sit the service does not spin.
                busy = self.cpu_share(pid, 2.0)
                self.assertLess(busy - base, 0.10, (base, busy))
            finally:
                for c in idle:
                    c.close()
        self.assertLessEqual(len(proc.line_times(r"accept\(\) failed")), 4)
        self.assert_plays()

    def test_a_describe_held_open_and_twenty_viewers_at_once(self):
        proc = self.start()
        d = socket.create_connection(("127.0.0.1", 7070), timeout=10)
        d.sendall(("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n"
                   % URL).encode())
        reply = b""
        while b"\r\n\r\n" not in reply:
            reply += d.recv(65536)
        self.assertTrue(reply.startswith(b"RTSP/1.0 200 OK"), reply)
        # Describing alone never starts the encoder (a start would come
        # before the answer); a viewer plays beside it and, once it leaves,
        # the encoder stops although the describing client stays.
        time.sleep(0.5)
        self.assertEqual(proc.line_times(STARTED), [])
        with self.served():
            pass
        h.wait_until(lambda: self.stopped(proc), what="encoder stop")
        rounds = 1 if h.sanitized() else 2
        for transport in ("tcp", "udp"):
            for n in range(rounds):
                with self.subTest(transport=transport, round=n):
                    viewers = [view(2, transport) for _ in range(20)]
                    results = [viewed(v) for v in viewers]
                    for rc, frames, errors in results:
                        self.assertEqual(rc, 0, errors)
                        self.assertGreater(frames, 0, errors)
                    h.wait_until(lambda: self.stopped(proc), what="encoder stop")
        d.close()

    def test_a_viewer_joining_a_running_stream_starts_on_a_key_frame(self):
        proc = self.start()
        running = view(60)
        try:
            proc.wait_line(STARTED, timeout=30)
            for transport in ("tcp", "udp"):
                with self.subTest(transport=transport):
                    out = os.path.join(self.root.path, "joined-%s.h264" % transport)
                    rc = subprocess.run(
                        ["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", transport,
                         "-i", URL, "-map", "0:v", "-c", "copy", "-copyinkf", "-frames:v", "4",
                         "-f", "h264", "-y", out],
                        capture_output=True, text=True, timeout=60)
                    self.assertEqual(rc.returncode, 0, rc.stderr)
                    with open(out, "rb") as f:
                        nals = f.read().split(b"\0\0\1")[1:]
                    # Supplemental information and delimiters carry no picture.
                    types = [n[0] & 0x1F for n in nals if n and n[0] & 0x1F not in (6, 9)]
                    # The shared stream holds no frame back per viewer: the one
                    # frame already on its way to the network when the viewer
                    # joined may reach it first; every later one waits for
                    # the key frame with the header in front.
                    if types[:1] in ([1], [5]):
                        types = types[1:]
                    self.assertEqual(types[:3], [7, 8, 5], types[:10])
        finally:
            running.kill()
            running.communicate()

    @staticmethod
    def rss_kib(pid):
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def test_a_declared_body_beyond_the_limit_closes_the_connection(self):
        proc = self.start()
        with self.served():
            before = self.rss_kib(proc.pid)
            c = socket.create_connection(("127.0.0.1", 7070), timeout=10)
            size = 25 << 20
            c.sendall(("SET_PARAMETER %s RTSP/1.0\r\nCSeq: 1\r\nContent-Type: text/parameters"
                       "\r\nContent-Length: %d\r\n\r\n" % (URL, size)).encode())
            sent, closed = 0, False
            chunk = b"x" * 65536
            try:
                while sent < size:
                    sent += c.send(chunk)
            except OSError:
                closed = True
            if not closed:
                c.settimeout(10)
                try:
                    closed = c.recv(65536) == b""
                except OSError:
                    closed = True
            c.close()
            # The server gave up on it long before the whole body came.
            self.assertTrue(closed)
            self.assertLess(sent, size)
            if not h.sanitized():
                h.wait_until(lambda: self.rss_kib(proc.pid) < before + 10240,
                             what="memory back after the connection")
        self.assert_plays()

    @staticmethod
    def stopped(proc):
        """The encoder has stopped as often as it started."""
        return (len(proc.line_times(STARTED)) == len(proc.line_times(r"^LIVE_H264_IMG_QUIT$")))

    def test_resolution_command_takes_both_keys_or_neither(self):
        proc = self.start()
        app = App()
        ini = "/netPrivate/config.ini"
        for width, height in ((641, 480), (321, 241), (1279, 719)):
            with self.subTest(size=(width, height)):
                before = self.root.read(ini)
                reply = app.ask({"CMD": 73, "PARAM": {"width": width, "height": height}})
                self.assertEqual(reply, {"CMD": 73, "RESULT": -1})
                self.assertEqual(self.root.read(ini), before)
        # Settings the edit cannot rewrite whole: nothing changes and the
        # reply says so.
        for text in ("[image_trans]\nwidth=1280\nheight=720",
                     "[image_trans]\nwidth=1280\n",
                     "[image_trans]\nheight=720\nwidth=1280"):
            with self.subTest(config=text):
                self.root.write(ini, text)
                reply = app.ask({"CMD": 73, "PARAM": {"width": 640, "height": 480}})
                self.assertEqual(reply, {"CMD": 73, "RESULT": -1})
                self.assertEqual(self.root.read(ini).decode(), text)
        self.root.write(ini, "[image_trans]\nheight=720\nwidth=1280\n")
        self.assertEqual(app.ask({"CMD": 73, "PARAM": {"width": 320, "height": 240}}),
                         {"CMD": 73, "RESULT": 0})
        self.assertEqual(self.root.read(ini).decode(),
                         "[image_trans]\nheight=240\nwidth=320 \n")
        self.assertEqual(app.ask({"CMD": 73, "PARAM": {"width": 640, "height": 480}}),
                         {"CMD": 73, "RESULT": 0})
        self.assertEqual(probed_size(), (640, 480))
        app.sock.close()

    def test_settings_the_encoder_cannot_take_stream_at_the_default_size(self):
        proc = self.start()
        line = r"^image_trans: the size (-?\d+)x(-?\d+) cannot be encoded, " \
               r"the live view uses 1280x720$"
        for width, height, said in (("0", "0", True), ("-640", "480", True),
                                    ("4098", "480", True), ("640", "2147483647", True),
                                    ("2", "2", True), ("641", "480", True),
                                    ("99999999999", "720", False), ("abc", "480", False)):
            with self.subTest(size=(width, height)):
                self.root.write("/netPrivate/config.ini", CONFIG % (width, height))
                mark = proc.mark()
                self.assertEqual(probed_size(), (1280, 720))
                proc.wait_line(STARTED, start=mark)
                h.wait_until(lambda: self.stopped(proc), what="encoder stop")
                said_lines = [t for t in proc.output()[mark:] if re.search(line, t)]
                # One line at each start of the encoder.
                starts = len([t for t in proc.output()[mark:] if re.search(STARTED, t)])
                want = ["image_trans: the size %sx%s cannot be encoded, the live view uses "
                        "1280x720" % (width, height)] if said else []
                self.assertEqual(said_lines, want * starts)


if __name__ == "__main__":
    h.main()
