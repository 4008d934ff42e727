#!/usr/bin/env python3
"""The live view's conversion (1632x928 YU12 -> 1280x720 H.264, 30 frames/s,
libx264 ultrafast/zerolatency, no B-frames, a key frame each second, one
thread) by our host engine and by ffmpeg with libx264 and its scaler,
pinned to one core, in alternating runs. Prints frames per second of both
and their ratio (goal: ours >= 0.95 x ffmpeg's).
    bench/media_encode/vs_ffmpeg.py [build dir] [runs] [core]"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(SOURCE, "build", "release")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
CORE = sys.argv[3] if len(sys.argv) > 3 else "2"
W, H, DW, DH, RATE, FRAMES, ENCODES = 1632, 928, 1280, 720, 4000000, 60, 600


def ours(raw, root):
    env = dict(os.environ, DRONE_ROOT=root)
    out = subprocess.run(["taskset", "-c", CORE, os.path.join(BUILD, "bin", "bench_h264_raw"), raw,
                          str(W), str(H), str(DW), str(DH), str(RATE), str(ENCODES)],
                         env=env, check=True, capture_output=True, text=True).stdout
    return float(out.strip().splitlines()[-1])


def ffmpeg(raw):
    loops = ENCODES // FRAMES - 1
    t0 = time.perf_counter()
    subprocess.run(["taskset", "-c", CORE, "ffmpeg", "-nostdin", "-v", "error", "-threads", "1",
                    "-stream_loop", str(loops), "-f", "rawvideo", "-pix_fmt", "yuv420p",
                    "-s", "%dx%d" % (W, H), "-r", "30", "-i", raw,
                    "-vf", "scale=%d:%d:flags=bilinear" % (DW, DH), "-c:v", "libx264",
                    "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0", "-g", "30",
                    "-b:v", str(RATE), "-x264-params", "threads=1", "-filter_threads", "1",
                    "-f", "null", "-"], check=True)
    return ENCODES / (time.perf_counter() - t0)


def main():
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "tmp"))
        raw = os.path.join(root, "frames.yuv")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=%dx%d:rate=30" % (W, H), "-frames:v", str(FRAMES),
                        "-pix_fmt", "yuv420p", "-f", "rawvideo", raw], check=True)
        a, b = [], []
        for _ in range(RUNS):
            a.append(ours(raw, root))
            b.append(ffmpeg(raw))
        a.sort()
        b.sort()
        ma, mb = a[len(a) // 2], b[len(b) // 2]
        print("ours:   %s frames/s (median %.1f)" % (" ".join("%.1f" % x for x in a), ma))
        print("ffmpeg: %s frames/s (median %.1f)" % (" ".join("%.1f" % x for x in b), mb))
        print("ratio: %.3f (goal >= 0.95)" % (ma / mb))


if __name__ == "__main__":
    main()
