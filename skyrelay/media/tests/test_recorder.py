"""Recording end to end: Skyrelay with the simulated camera records onto an
exFAT card image (FUSE, private mount namespace); commands over port 4646;
the files checked with ffprobe, ffmpeg and fsck.exfat. Long recordings use
the camera's scripted clock ("jump" lines in its node text)."""

import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "core",
                                "tests"))

import drone_harness as h  # noqa: E402
from skyrelay_client import connect, start_service  # noqa: E402

NAME = re.compile(r"^\d{12}_\d{2}\.mp4$")
VIDEO, THUMBS = "/mnt/video/", "/mnt/video/thumb/"


def probe(path, *args):
    out = subprocess.run(["ffprobe", "-v", "error", "-of", "json", *args, path],
                         check=True, capture_output=True, text=True, timeout=60).stdout
    return json.loads(out)


def video_stream(path):
    return probe(path, "-select_streams", "v:0", "-show_entries",
                 "stream=codec_name,width,height,r_frame_rate")["streams"][0]


def duration(path):
    return float(probe(path, "-show_entries", "format=duration")["format"]["duration"])


def first_packet_flags(path):
    return probe(path, "-select_streams", "v:0", "-read_intervals", "%+#1", "-show_entries",
                 "packet=flags")["packets"][0]["flags"]


def clean_decode(path):
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", path, "-f", "null",
                        "-"], capture_output=True, text=True, timeout=120)
    return r.returncode, r.stderr


def fill_card(root, leave_bytes):
    """Writes a filler file so that about `leave_bytes` stay free."""
    st = os.statvfs(root.p("/mnt/"))
    free = st.f_bfree * st.f_frsize
    with open(root.p("/mnt/filler.bin"), "wb") as f:
        f.truncate(max(0, free - leave_bytes))
        f.flush()
        os.fsync(f.fileno())


def counters(path, w=1920, h=1080):
    """The camera's frame numbers (top band of 16 cells) of every frame."""
    band = h // 8
    rows = band // 2 * 2  # the crop keeps an even height
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-fps_mode",
                          "passthrough", "-vf", "crop=%d:%d:0:0" % (w, rows), "-f", "rawvideo",
                          "-pix_fmt", "gray", "-"], check=True, capture_output=True,
                         timeout=120).stdout
    size = w * rows
    out = []
    for i in range(0, len(raw) - size + 1, size):
        f = raw[i:i + size]
        value = 0
        for c in range(16):
            v = f[(band // 2) * w + (2 * c + 1) * w // 32]
            value = value << 1 | (1 if v > 128 else 0)
        out.append(value)
    return out


class RecorderBase(h.TestCase):
    card = True

    def setUp(self):
        super().setUp()
        self.root.write("/dev/video0", "")
        if self.card:
            self.root.add_card("exfat", size_mib=128)
        self.proc = start_service(self)
        if self.card:
            self.proc.wait_line(r"^card mount success !$")
        self.c = connect(self, self.proc)

    def tearDown(self):
        self.proc.stop()
        if self.card:
            rc, out = self.root.fsck_card()
            self.assertEqual(rc, 0, out)

    def cmd(self, text, number, timeout=10.0):
        """Sends a request and returns its reply (reports are skipped)."""
        self.c.send(text)
        deadline = time.monotonic() + timeout
        prefix = ('{ "CMD": %d,' % number).encode()
        while True:
            msg = self.c.reply(max(0.1, deadline - time.monotonic()))
            if msg is None:
                raise AssertionError("no reply to %s" % text)
            if msg.startswith(prefix):
                return json.loads(msg[:-1])

    def start_recording(self):
        mark = self.proc.mark()
        self.assertEqual(self.cmd('{"CMD":4}', 4)["RESULT"], 0)
        name = self.proc.wait_line(r"^get video file name:(\S+)$", start=mark).group(1)
        self.proc.wait_line(r"^save thumb file ", start=mark, timeout=15)
        return name

    def videos(self):
        return sorted(f for f in os.listdir(self.root.p(VIDEO)) if f.endswith(".mp4"))

    def listed(self):
        reply = self.cmd('{"CMD":77,"PARAM":{"filetype":2}}', 77)
        self.assertEqual(reply["RESULT"], 0, reply)
        return sorted(f["name"] for f in reply["PARAM"]["filelist"])

    def check_file(self, board):
        path = self.root.p(board)
        s = video_stream(path)
        self.assertEqual((s["codec_name"], s["width"], s["height"], s["r_frame_rate"]),
                         ("h264", 1920, 1080, "30/1"))
        self.assertEqual(clean_decode(path), (0, ""))
        self.assertTrue(first_packet_flags(path).startswith("K"))
        got = counters(path)
        self.assertGreater(len(got), 0)
        self.assertTrue(all(b > a for a, b in zip(got, got[1:])), got)
        return got


class Recorder(RecorderBase):
    def test_start_twice_stop_and_the_file(self):
        name = self.start_recording()
        self.assertEqual(self.cmd('{"CMD":4}', 4)["RESULT"], -1)
        self.proc.wait_line(r"recorder maybe started already!")
        time.sleep(1.0)  # about a second of video
        mark = self.proc.mark()
        self.assertEqual(self.cmd('{"CMD":5}', 5)["RESULT"], 0)
        self.proc.wait_line(r"^_action_recorder_stop$", start=mark)
        base = os.path.basename(name)
        self.assertRegex(base, NAME)
        self.assertEqual(self.videos(), [base])
        self.check_file(name)
        thumb = THUMBS + base[:-4] + ".jpg"
        t = probe(self.root.p(thumb), "-show_entries", "stream=width,height")["streams"][0]
        self.assertEqual((t["width"], t["height"]), (320, 240))
        self.assertEqual(self.listed(), [base[:-4] + ".jpg"])
        mark = self.proc.mark()
        self.assertEqual(self.cmd('{"CMD":5}', 5)["RESULT"], 0)
        self.proc.wait_line(r"action_recorder_stop:recorder is not init", start=mark)

    def test_stop_at_once_and_with_a_stalled_camera(self):
        for stall in (False, True):
            with self.subTest(stall=stall):
                self.assertEqual(self.cmd('{"CMD":4}', 4)["RESULT"], 0)
                if stall:
                    self.root.write("/dev/video0", "stall\n")
                t0 = time.monotonic()
                self.assertEqual(self.cmd('{"CMD":5}', 5, timeout=5)["RESULT"], 0)
                self.assertLess(time.monotonic() - t0, 3.0)
                self.root.write("/dev/video0", "")
        for f in self.videos():
            self.assertEqual(clean_decode(self.root.p(VIDEO + f)), (0, ""))

    def test_three_files_in_31_minutes(self):
        first = self.start_recording()
        node = "/dev/video0"
        script = ""
        for jump in ("899", "899"):
            mark = self.proc.mark()
            script += "jump %s\n" % jump
            self.root.write(node, script)
            self.proc.wait_line(r"^get file name:", start=mark, timeout=15)
            self.proc.wait_line(r"^save thumb file ", start=mark, timeout=15)
        script += "jump 60\n"
        self.root.write(node, script)
        time.sleep(0.5)
        self.assertEqual(self.cmd('{"CMD":5}', 5)["RESULT"], 0)
        files = self.videos()
        self.assertEqual(len(files), 3, files)
        self.assertEqual(files[0], os.path.basename(first))
        self.assertAlmostEqual(duration(self.root.p(VIDEO + files[0])), 900.17, delta=0.1)
        self.assertAlmostEqual(duration(self.root.p(VIDEO + files[1])), 900.17, delta=0.1)
        last = []
        for f in files:
            got = self.check_file(VIDEO + f)
            if last:
                self.assertEqual(got[0], last[-1] + 1, "frames continue: %r ... %r" % (last[-5:], got[:5]))
            last = got
        thumbs = [f[:-4] + ".jpg" for f in files]
        for f, t in zip(files, thumbs):
            first = counters(self.root.p(VIDEO + f))[0]
            self.assertEqual(counters(self.root.p(THUMBS + t), 320, 240)[0], first,
                             "the thumbnail shows the file's first frame")
        self.assertEqual(self.listed(), sorted(thumbs))
        for f in files:
            mark = self.proc.mark()
            reply = self.cmd('{"CMD":78,"PARAM":{"folder":"mnt/video","filelist":["%s"]}}' % f, 78)
            self.assertEqual(reply["RESULT"], 0, reply)
            self.assertNotIn("please update file list", "\n".join(self.proc.output()[mark:]))
        self.assertEqual(self.videos(), [])
        self.assertEqual(os.listdir(self.root.p(THUMBS)), [])

    def test_card_removal_and_sigterm_leave_playable_files(self):
        self.start_recording()
        time.sleep(0.5)
        os.unlink(self.root.p("/dev/mmcblk0"))
        mark = self.proc.mark()
        self.proc.send(signal.SIGUSR2)
        self.proc.wait_line(r"^_action_recorder_stop$", start=mark, timeout=15)
        self.proc.wait_line(r"card unmount success", start=mark, timeout=15)
        rc, out = self.root.fsck_card()
        self.assertEqual(rc, 0, out)
        # The card comes back; SIGTERM ends a recording with exit 0.
        self.root.unmount_all()
        open(self.root.p("/dev/mmcblk0"), "wb").close()
        mark = self.proc.mark()
        self.proc.send(signal.SIGUSR2)
        self.proc.wait_line(r"^card mount success !$", start=mark)
        files = self.videos()
        self.assertEqual(len(files), 1)
        self.check_file(VIDEO + files[0])
        self.start_recording()
        t0 = time.monotonic()
        time.sleep(1.0)
        self.assertEqual(self.proc.stop(signal.SIGTERM), 0)
        recorded = time.monotonic() - t0
        files = self.videos()
        self.assertEqual(len(files), 2)
        self.check_file(VIDEO + files[1])
        self.assertGreater(duration(self.root.p(VIDEO + files[1])), 0.9)
        self.assertLess(duration(self.root.p(VIDEO + files[1])), recorded + 2.0)


    def test_low_space_stops_and_9_mib_refuses(self):
        self.start_recording()
        mark = self.proc.mark()
        fill_card(self.root, 6 << 20)
        self.proc.wait_line(r"^_action_recorder_stop$", start=mark, timeout=10)
        files = self.videos()
        self.assertEqual(len(files), 1)
        self.check_file(VIDEO + files[0])
        os.unlink(self.root.p("/mnt/filler.bin"))
        fill_card(self.root, 9 << 20)
        mark = self.proc.mark()
        self.assertEqual(self.cmd('{"CMD":4}', 4)["RESULT"], -1)
        self.proc.wait_line(r"card is not online or off-space!", start=mark)

    def test_a_thumbnail_that_cannot_be_saved_leaves_a_complete_file(self):
        thumbs = self.root.p(THUMBS)
        os.rmdir(thumbs)
        open(thumbs.rstrip("/"), "wb").close()  # no folder to save into
        mark = self.proc.mark()
        self.assertEqual(self.cmd('{"CMD":4}', 4)["RESULT"], 0)
        self.proc.wait_line(r"recorder_thumb_save\(\):open \S+ file fail", start=mark, timeout=15)
        time.sleep(0.5)
        self.assertEqual(self.cmd('{"CMD":5}', 5)["RESULT"], 0)
        files = self.videos()
        self.assertEqual(len(files), 1)
        self.check_file(VIDEO + files[0])


class RecorderRefusals(RecorderBase):
    card = False

    def tearDown(self):
        self.proc.stop()

    def test_no_card_or_9_mib_free(self):
        self.assertEqual(self.cmd('{"CMD":4}', 4)["RESULT"], -1)
        self.proc.wait_line(r"card is not online or off-space!")


if __name__ == "__main__":
    h.main()
