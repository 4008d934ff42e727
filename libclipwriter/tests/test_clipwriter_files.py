"""libclipwriter's MP4 files, checked with ffprobe, ffmpeg and an atom walk.

`clip_drive` feeds numbered frames (the counter in the top band, four
chroma bars in the lower half) from the physical arena and prints every
callback; the recorder stand-in is made slow to release each frame and the
driver wipes each frame as write_yuv returns, so a frame read after its
release would show up as a wrong number or wrong colours."""

import json
import os
import struct
import subprocess

import drone_harness as h

SRC = (384, 256)
OUT = (320, 240)
BARS = [(64, 64), (192, 64), (64, 192), (192, 192)]


def probe(path, *args):
    out = subprocess.run(["ffprobe", "-v", "error", "-of", "json", *args, path],
                         check=True, capture_output=True, text=True, timeout=60).stdout
    return json.loads(out)


def stream_info(path):
    return probe(path, "-count_frames", "-select_streams", "v:0", "-show_entries",
                 "stream=codec_name,width,height,r_frame_rate,nb_read_frames")["streams"][0]


def packets(path):
    return probe(path, "-select_streams", "v:0", "-show_entries",
                 "packet=pts_time,flags")["packets"]


def clean_decode(path):
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"],
                       capture_output=True, text=True, timeout=60)
    return r.returncode, r.stderr


def frames_yuv(path, w, h):
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-fps_mode", "passthrough", "-f", "rawvideo",
                          "-pix_fmt", "yuv420p", "-"], check=True, capture_output=True,
                         timeout=60).stdout
    size = w * h * 3 // 2
    return [raw[i:i + size] for i in range(0, len(raw) - size + 1, size)]


def counter(frame, w, h):
    band = max(h // 8, 2)
    value = 0
    for c in range(16):
        x = (2 * c + 1) * w // 32
        v = frame[(band // 2) * w + x]
        if 80 <= v <= 170:
            return -1
        value = value << 1 | (1 if v > 170 else 0)
    return value


def bar_means(frame, w, h):
    cw, ch = w // 2, h // 2
    u0, v0 = w * h, w * h + cw * ch
    row = ch * 3 // 4
    out = []
    for b in range(4):
        xs = range(b * cw // 4 + cw // 16, (b + 1) * cw // 4 - cw // 16)
        us = [frame[u0 + row * cw + x] for x in xs]
        vs = [frame[v0 + row * cw + x] for x in xs]
        out.append((sum(us) / len(us), sum(vs) / len(vs)))
    return out


def atoms(data, start=0, end=None):
    """(type, offset, size) of the boxes in data[start:end]."""
    end = len(data) if end is None else end
    out, pos = [], start
    while pos + 8 <= end:
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if size == 1:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
        if size < 8 or pos + size > end:
            raise AssertionError("box %r at %d of size %d runs past %d" % (kind, pos, size, end))
        out.append((kind.decode("latin-1"), pos, size))
        pos += size
    return out, pos


def find_box(data, path, start=0, end=None):
    """The first box along a path such as ["moov", "trak", ...]."""
    CONTAINERS = {"moov", "trak", "mdia", "minf", "stbl"}
    boxes, _ = atoms(data, start, end)
    for kind, pos, size in boxes:
        if kind == path[0]:
            if len(path) == 1:
                return pos, size
            inner = pos + 8
            if kind == "stsd":
                inner = pos + 16
            elif kind == "avc1":
                inner = pos + 8 + 78
            if kind in CONTAINERS or kind in ("stsd", "avc1"):
                return find_box(data, path[1:], inner, pos + size)
    return None


def avcc_parameter_sets(data):
    found = find_box(data, ["moov", "trak", "mdia", "minf", "stbl", "stsd", "avc1", "avcC"])
    assert found is not None, "no avcC"
    pos, size = found
    b = data[pos + 8:pos + size]
    sets, i = [], 6
    nsps = b[5] & 0x1f
    for _ in range(nsps):
        n = struct.unpack(">H", b[i:i + 2])[0]
        sets.append(b[i + 2:i + 2 + n])
        i += 2 + n
    npps = b[i]
    i += 1
    for _ in range(npps):
        n = struct.unpack(">H", b[i:i + 2])[0]
        sets.append(b[i + 2:i + 2 + n])
        i += 2 + n
    return sets


def annexb_units(data):
    units, parts = [], data.split(b"\x00\x00\x01")
    for p in parts[1:]:
        units.append(p.rstrip(b"\x00"))
    return units


class ClipwriterFiles(h.TestCase):
    def drive(self, *args, env=None, timeout=60):
        proc = self.root.run("clip_drive", "src=%dx%d" % SRC, "size=%dx%d" % OUT,
                             "names=" + self.root.p("/mnt"), *args, env=env, timeout=timeout)
        self.assertEqual(proc.rc, 0, proc.text())
        return proc

    def callbacks(self, proc):
        return [l.split(" ", 2)[1:] for l in proc.output("out") if l.startswith("CB ")]

    def indices(self, path):
        return [counter(f, *OUT) for f in frames_yuv(path, *OUT)]

    def test_frames_read_before_release_and_a_clean_file(self):
        out = self.root.p("/mnt/first.mp4")
        with open(out, "wb") as f:  # an older, longer file of the same name
            f.write(b"\xaa" * 3_000_000)
        n = 45
        proc = self.drive("out=" + out, "frames=%d" % n, "wipe=1", "extradata=1",
                          env={"DRONE_QV_READ_DELAY_MS": "15"})
        info = stream_info(out)
        self.assertEqual((info["codec_name"], info["width"], info["height"]), ("h264",) + OUT)
        self.assertEqual(info["r_frame_rate"], "30/1")
        self.assertEqual(int(info["nb_read_frames"]), n)
        self.assertEqual(clean_decode(out), (0, ""))
        pk = packets(out)
        self.assertTrue(pk[0]["flags"].startswith("K"), pk[0])
        times = [float(p["pts_time"]) for p in pk]
        for a, b in zip(times, times[1:]):
            self.assertAlmostEqual(b - a, 1 / 30, delta=0.002)
        frames = frames_yuv(out, *OUT)
        self.assertEqual([counter(f, *OUT) for f in frames], list(range(n)))
        for f in (frames[0], frames[n // 2], frames[-1]):
            for (u, v), (eu, ev) in zip(bar_means(f, *OUT), BARS):
                self.assertAlmostEqual(u, eu, delta=12)
                self.assertAlmostEqual(v, ev, delta=12)

        data = open(out, "rb").read()
        boxes, end = atoms(data)
        kinds = [k for k, _, _ in boxes]
        for k in ("ftyp", "mdat", "moov"):
            self.assertIn(k, kinds)
        self.assertEqual(kinds[0], "ftyp")
        self.assertEqual(end, len(data), "bytes after the last box")
        extradata = bytes.fromhex(next(l.split()[1] for l in proc.output("out")
                                       if l.startswith("EXTRADATA ")))
        self.assertEqual(avcc_parameter_sets(data), annexb_units(extradata))
        self.assertEqual(self.callbacks(proc), [["5", out]])

    def test_switch_at_900_seconds(self):
        out = self.root.p("/mnt/long.mp4")
        proc = self.drive("out=" + out, "ranges=0-9,26995-27014", "duration=900", timeout=90)
        second = self.root.p("/mnt/clip_01.mp4")
        self.assertEqual(self.callbacks(proc),
                         [["2", second], ["4", out], ["3", second], ["5", second]])
        self.assertEqual(self.indices(out), list(range(10)) + list(range(26995, 27006)))
        self.assertEqual(self.indices(second), list(range(27006, 27015)))
        self.assertTrue(packets(second)[0]["flags"].startswith("K"))
        for f in (out, second):
            self.assertEqual(clean_decode(f), (0, ""))
        self.assertAlmostEqual(float(probe(out, "-show_entries", "format=duration")
                                     ["format"]["duration"]), 900.2, delta=0.05)

    def test_file_periods(self):
        """Each case: the type-1 answers, the frames fed, and the frames of
        each file made (None: the name was refused)."""
        mnt = self.root.p("/mnt")
        # 1 s files: a period ends with the first frame at 1166 ms or more
        # after its start (frame 35 from 0, frame 70 from 1166 ms).
        cases = [
            ("duration 0 keeps one file", ["duration=0", "frames=40"],
             [("a", range(0, 40))]),
            ("a new answer applies at the next switch",
             ["duration=1", "duration_after=5:2", "frames=110"],
             [("a", range(0, 36)), ("clip_01", range(36, 101)), ("clip_02", range(101, 110))]),
            ("a switch without a name keeps the file", ["duration=1", "noname=1", "frames=40"],
             [("a", range(0, 40))]),
            ("a failed reopen releases the name", ["duration=1", "badname=1", "frames=80"],
             [("a", range(0, 36)), (None, range(36, 71)), ("clip_02", range(71, 80))]),
        ]
        for name, args, files in cases:
            with self.subTest(name):
                for f in os.listdir(mnt):
                    os.unlink(os.path.join(mnt, f))
                out = os.path.join(mnt, "a.mp4")
                proc = self.drive("out=" + out, *args)
                made = sorted(f for f in os.listdir(mnt) if f.endswith(".mp4"))
                self.assertEqual(made, sorted(f + ".mp4" for f, _ in files if f))
                for f, frames in files:
                    if f is None:
                        continue
                    path = os.path.join(mnt, f + ".mp4")
                    self.assertEqual(self.indices(path), list(frames), f)
                    self.assertTrue(packets(path)[0]["flags"].startswith("K"), f)
                cbs = self.callbacks(proc)
                names = [p for t, p in cbs if t == "2" and p != "null"]
                released = [p for t, p in cbs if t == "3"]
                self.assertEqual(names, released, "every name given is released once")
                if "duration=0" in args:
                    self.assertEqual(len(proc.line_times("encode duration is 0")), 40)
                if "badname=1" in args:
                    self.assertIn("init muxer error", proc.text())
                if "noname=1" in args:
                    self.assertIn("get file name fail", proc.text())


if __name__ == "__main__":
    h.main()
