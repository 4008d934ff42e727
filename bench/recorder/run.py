#!/usr/bin/env python3
"""Recorder benchmark: Skyrelay records camera 0 (1632x928 -> 1920x1080,
30 frames/s) onto an exFAT card image for a number of seconds (default 600).

Prints the frames recorded, the frames dropped (gaps in the camera's frame
numbers read back from the MP4 files) and the CPU seconds of Skyrelay per
recorded second (and while idle, for comparison). Run as root, with a
release build:
    bench/recorder/run.py [seconds] [build dir]"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import bench_setup  # noqa: E402
SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 600.0
bench_setup.use(sys.argv[2] if len(sys.argv) > 2 else None,
                "skyrelay/core/tests", "skyrelay/media/tests")

import drone_harness as h  # noqa: E402
from skyrelay_client import Client  # noqa: E402
from test_recorder import counters, duration  # noqa: E402


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def command(c, text, number):
    c.send(text)
    prefix = ('{ "CMD": %d,' % number).encode()
    while True:
        msg = c.reply(30)
        assert msg is not None, text
        if msg.startswith(prefix):
            return msg


def main():
    h.isolate()
    root = h.DroneRoot()
    try:
        size = int(SECONDS * 1.9) + 256  # about 1.7 MB/s of video
        proc = bench_setup.start_skyrelay(root, size)
        c = Client()
        idle0, t0 = cpu_seconds(proc.pid), time.monotonic()
        time.sleep(10)
        idle = (cpu_seconds(proc.pid) - idle0) / (time.monotonic() - t0)
        cpu0 = cpu_seconds(proc.pid)
        assert b'"RESULT": 0' in command(c, '{"CMD":4}', 4)
        time.sleep(SECONDS)
        assert b'"RESULT": 0' in command(c, '{"CMD":5}', 5)
        cpu = cpu_seconds(proc.pid) - cpu0
        c.close()
        proc.stop()
        video = root.p("/mnt/video")
        files = sorted(f for f in os.listdir(video) if f.endswith(".mp4"))
        frames, recorded, dropped, last = 0, 0.0, 0, None
        for f in files:
            path = os.path.join(video, f)
            recorded += duration(path)
            got = counters(path)
            frames += len(got)
            for n in got:
                if last is not None:
                    dropped += max(0, ((n - last) & 0xffff) - 1)
                last = n
        print("files: %d, recorded %.1f s, %d frames, %d dropped (%.2f %%)"
              % (len(files), recorded, frames, dropped, 100.0 * dropped / max(1, frames + dropped)))
        print("Skyrelay CPU: %.3f s per recorded second (idle %.3f s per second)"
              % (cpu / max(recorded, 1e-9), idle))
        print("fsck.exfat: %s" % ("clean" if root.fsck_card()[0] == 0 else "NOT clean"))
    finally:
        root.cleanup()


if __name__ == "__main__":
    main()
