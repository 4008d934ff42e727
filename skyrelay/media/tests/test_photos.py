"""Photo bursts (command 11) end to end: Skyrelay with the simulated camera's
still mode, an exFAT card image and the LED class files as write logs; the
photos checked with exiftool, the capture requests in the camera's log."""

import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "core",
                                "tests"))

import drone_harness as h  # noqa: E402
from skyrelay_client import connect, start_service  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rtsp_client import RtspClient  # noqa: E402

LED = "/sys/class/leds/led1/"
PHOTOS, THUMBS = "/mnt/photo/", "/mnt/photo/thumb/"
STILL = "S_PARM mode=3"


def exif(path, *args):
    out = subprocess.run(["exiftool", "-j", "-n", *args, path], check=True, capture_output=True,
                         text=True, timeout=60).stdout
    return json.loads(out)[0]


class PhotosBase(h.TestCase):
    card = True

    def setUp(self):
        super().setUp()
        self.root.write("/dev/video0", "")
        self.leds = {n: self.root.write_log(LED + n) for n in ("switch", "blink", "default_state")}
        if self.card:
            self.root.add_card("exfat", size_mib=128)
        self.proc = start_service(self)
        if self.card:
            self.proc.wait_line(r"^card mount success !$")
        self.c = connect(self, self.proc)
        self.leds["default_state"].wait_data(b"1")

    def tearDown(self):
        self.proc.stop()
        if self.card:
            rc, out = self.root.fsck_card()
            self.assertEqual(rc, 0, out)

    def photos(self, num, delay, timeout=60.0):
        """Sends command 11 and returns (RESULT, seconds it took)."""
        t0 = time.monotonic()
        self.c.send(json.dumps({"CMD": 11, "PARAM": {"num": num, "delay": delay}}))
        deadline = t0 + timeout
        while True:
            msg = self.c.reply(max(0.05, deadline - time.monotonic()))
            self.assertIsNotNone(msg, "no reply to command 11")
            if msg.startswith(b'{ "CMD": 11,'):
                return json.loads(msg[:-1])["RESULT"], time.monotonic() - t0

    def reply_to(self, text, number, timeout=10.0):
        """The reply to a request; reports that come first are skipped."""
        self.c.send(text)
        deadline = time.monotonic() + timeout
        while True:
            msg = self.c.reply(max(0.05, deadline - time.monotonic()))
            self.assertIsNotNone(msg, "no reply to %s" % text)
            if msg.startswith(('{ "CMD": %d,' % number).encode()):
                return json.loads(msg[:-1])

    def camera_log(self):
        return self.root.read("/dev/video0.log", binary=False).splitlines()

    def files(self, folder):
        path = self.root.p(folder)
        return sorted(f for f in os.listdir(path) if os.path.isfile(os.path.join(path, f)))

    def video_again(self, mark_line):
        """Video streams again after the stills: video mode, then STREAMON."""
        def again():
            log = self.camera_log()[mark_line:]
            still = max((i for i, l in enumerate(log) if l.startswith(STILL)), default=-1)
            video = [i for i, l in enumerate(log) if l.startswith("S_PARM mode=2") and i > still]
            return bool(video) and "STREAMON" in log[video[-1]:]
        h.wait_until(again, 10, what="video restarted")


class Photos(PhotosBase):
    def viewer(self):
        """An RTSP viewer collecting packets in a thread until the test ends."""
        self.proc.wait_line(r'^Play this stream using the URL "rtsp://', timeout=15)
        v = RtspClient()
        v.setup("tcp")
        v.play()
        stop = threading.Event()
        t = threading.Thread(target=lambda: [v.receive(0.05) for _ in iter(stop.is_set, True)])
        t.start()
        self.addCleanup(v.close)
        self.addCleanup(t.join)
        self.addCleanup(stop.set)
        h.wait_until(lambda: len(v.rtp) > 0, 10, what="the stream")
        return v

    def test_burst_of_three_with_countdown(self):
        view = self.viewer()
        mark_line = len(self.camera_log())
        result, _ = self.photos(3, 2)
        self.assertEqual(result, 0)
        replied = time.monotonic()
        h.wait_until(lambda: any(t > replied + 1.0 for t, _, _ in list(view.rtp)), 10,
                     what="the viewer's stream after the burst")
        switch = self.leds["switch"].writes()
        self.assertEqual([d for _, d in switch], [b"0", b"1", b"1"])
        for a, b in zip(switch, switch[1:]):
            self.assertAlmostEqual(b[0] - a[0], 1.0, delta=0.3)
        self.leds["blink"].wait_data(b"03")
        # After the countdown (the two logs are read by separate threads, so
        # their times are compared with a margin, not for order).
        self.assertGreater(self.leds["blink"].writes()[0][0] - switch[0][0], 2 - 0.3)
        photos = self.files(PHOTOS)
        self.assertEqual(len(photos), 3, photos)
        self.assertEqual(self.files(THUMBS), photos)
        stamp = photos[0][:12]
        for i, name in enumerate(photos):
            self.assertEqual(name, "%s_%02d.jpg" % (stamp, i) if name[:12] == stamp else name)
            path = self.root.p(PHOTOS + name)
            t = exif(path)
            self.assertEqual((t["Make"], t["Model"]), ("QUORVANIX", "VX210"))
            self.assertEqual((t["ImageWidth"], t["ImageHeight"]), (3264, 2448))
            taken = time.mktime(time.strptime(t["DateTimeOriginal"], "%Y:%m:%d %H:%M:%S"))
            named = time.mktime(time.strptime(name[:12], "%y%m%d%H%M%S"))
            self.assertLessEqual(abs(taken - named), 1)
            embedded = subprocess.run(["exiftool", "-b", "-ThumbnailImage", path], check=True,
                                      capture_output=True, timeout=60).stdout
            self.assertEqual(embedded, self.root.read(THUMBS + name))
            thumb = exif(self.root.p(THUMBS + name))
            self.assertEqual((thumb["ImageWidth"], thumb["ImageHeight"]), (320, 240))
            v = exif(path, "-validate", "-warning", "-a")
            self.assertNotIn("Error", str(v.get("Validate", "")), v)
        listed = self.reply_to('{"CMD":77,"PARAM":{"filetype":1}}', 77)
        self.assertEqual(sorted(f["name"] for f in listed["PARAM"]["filelist"]), photos)
        self.assertIn(STILL, " ".join(self.camera_log()[mark_line:]))
        self.video_again(mark_line)

    def test_refusals_and_failures(self):
        # (what, request, camera node text, still requests expected)
        cases = [
            ("num 0", (0, 1), "", 0),
            ("num 16", (16, 1), "", 0),
            ("a still capture that stalls", (2, 0), "stall\n", 1),
        ]
        for what, (num, delay), node, stills in cases:
            with self.subTest(what):
                mark_line = len(self.camera_log())
                if node:
                    h.wait_until(lambda: self.camera_log()[-1:] != [], 5, what="camera log")
                    self.root.write("/dev/video0", node)
                result, took = self.photos(num, delay)
                self.root.write("/dev/video0", "")
                self.assertEqual(result, -1)
                if num in (0, 16):
                    self.assertGreaterEqual(took, delay - 0.1, "refused after the countdown")
                    self.proc.wait_line(r"action_run_take_photos: invalid number!")
                log = self.camera_log()[mark_line:]
                self.assertEqual(sum(1 for l in log if l.startswith(STILL)), stills, log)
                self.assertEqual(self.files(PHOTOS), [])
                self.assertEqual(self.files(THUMBS), [])
                if stills:
                    self.video_again(mark_line)

    def test_negative_delay_and_led_mode_0(self):
        result, took = self.photos(1, -5)
        self.assertEqual(result, 0)
        self.assertLess(took, 5)
        self.assertEqual(self.leds["switch"].data(), b"")
        mark = self.proc.mark()
        self.c.send('{"CMD":32,"PARAM":0}')
        self.proc.wait_line(r'cmd = \{"CMD":32', start=mark)
        self.reply_to('{"CMD":0}', 0)
        before = self.leds["blink"].data()
        result, _ = self.photos(1, 0)
        self.assertEqual(result, 0)
        self.assertEqual(self.leds["blink"].data(), before, "nothing written to blink in mode 0")
        self.assertEqual(len(self.files(PHOTOS)), 2)

    def test_nine_mib_free_refuses_before_the_camera(self):
        st = os.statvfs(self.root.p("/mnt/"))
        with open(self.root.p("/mnt/filler.bin"), "wb") as f:
            f.truncate(st.f_bfree * st.f_frsize - (9 << 20))
        mark_line = len(self.camera_log())
        result, _ = self.photos(1, 0)
        self.assertEqual(result, -1)
        self.proc.wait_line(r"card is not online or off-space!")
        self.assertFalse(any(l.startswith(STILL) for l in self.camera_log()[mark_line:]))
        self.assertEqual(self.files(PHOTOS), [])


class PhotosWithoutCard(PhotosBase):
    card = False

    def test_no_card_refuses(self):
        result, _ = self.photos(1, 0)
        self.assertEqual(result, -1)
        self.proc.wait_line(r"card is not online or off-space!")
        self.assertFalse(any(l.startswith(STILL) for l in self.camera_log()))


if __name__ == "__main__":
    h.main()
