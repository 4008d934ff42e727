#!/usr/bin/python3
"""Live-view latency and CPU cost, Skyrelay against a plain gst-launch-1.0
pipeline with the same encoder settings, in one run on loopback.

    /usr/bin/python3 bench/rtsp_latency/run.py [seconds] [build dir]

1. Skyrelay (the real program, simulated camera 1632x928 at 30 fps, live
   view 1280x720): CPU time per streamed second while one RTSP client
   plays, and per second idle (the stand-in camera draws its pictures
   inside the process, so idle is mostly the camera).
2. The same live path (camera, live-view encoder, RTSP server) in
   rtsp_latency_server, which also logs each frame's capture time: delay
   from capture to the decoded frame at an RTSP client over TCP and UDP.
3. Baseline: rtsp_latency_frames draws the same pictures at the same rate
   into gst-launch-1.0 (rawvideoparse, videoscale, x264enc ultrafast /
   zerolatency, 2560 kbit/s, key frame every 30, constrained baseline,
   rtph264pay, udpsink); the same client decodes it.
Run as root (it makes its own network namespace).
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SRC, "tests", "harness"))
if len(sys.argv) > 2:
    os.environ["DRONE_BUILD"] = os.path.abspath(sys.argv[2])
os.environ.setdefault("DRONE_BUILD", os.path.join(SRC, "build", "release"))

import drone_harness as h  # noqa: E402

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 20.0
URL = "rtsp://127.0.0.1:7070/H264VideoSMS"
TICK = os.sysconf("SC_CLK_TCK")
BIN = os.path.join(os.environ["DRONE_BUILD"], "bin")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100.0 * (len(xs) - 1))))]


def client(*args):
    out = subprocess.run([os.path.join(BIN, "rtsp_latency_client")] + list(args),
                         capture_output=True, text=True, timeout=SECONDS + 60)
    arrivals = {}
    for line in out.stdout.splitlines():
        n, t = line.split()
        if int(n) >= 0:
            arrivals.setdefault(int(n), int(t))
    return arrivals


def captures(path):
    got = {}
    with open(path) as f:
        for line in f:
            n, t = line.split()
            if int(n) >= 0:
                got.setdefault(int(n), int(t))
    return got


def latency(caps, arrivals):
    d = [(arrivals[n] - caps[n]) / 1000.0 for n in arrivals if n in caps]
    if not d:
        return "no frames"
    return "p50 %.1f ms, p99 %.1f ms, mean %.1f ms (%d frames)" % (
        pct(d, 50), pct(d, 99), statistics.mean(d), len(d))


def new_root():
    root = h.DroneRoot()
    root.write("/dev/video0", "")
    root.write("/netPrivate/config.ini", "[image_trans]\nwidth=1280\nheight=720\n")
    return root


def skyrelay_cpu():
    root = new_root()
    try:
        sky = root.start("Skyrelay")
        sky.wait_line(r"^Play this stream using the URL")
        time.sleep(2.0)
        c0, t0 = cpu_seconds(sky.pid), time.monotonic()
        time.sleep(min(5.0, SECONDS))
        idle = (cpu_seconds(sky.pid) - c0) / (time.monotonic() - t0)
        c0, t0 = cpu_seconds(sky.pid), time.monotonic()
        frames = client("rtsp", URL, "tcp", str(SECONDS))
        busy = (cpu_seconds(sky.pid) - c0) / (time.monotonic() - t0)
        return idle, busy, len(frames)
    finally:
        root.cleanup()


def skyrelay_latency(transport):
    root = new_root()
    try:
        log = root.p("/tmp/captures.txt")
        srv = root.start("rtsp_latency_server", log)
        srv.wait_line(r"^Play this stream using the URL")
        time.sleep(1.5)
        c0, t0 = cpu_seconds(srv.pid), time.monotonic()
        arrivals = client("rtsp", URL, transport, str(SECONDS))
        cpu = (cpu_seconds(srv.pid) - c0) / (time.monotonic() - t0)
        srv.stop()
        return latency(captures(log), arrivals), cpu
    finally:
        root.cleanup()


def baseline():
    tmp = tempfile.mkdtemp(prefix="rtsp-bench-")
    log = os.path.join(tmp, "captures.txt")
    frames = subprocess.Popen([os.path.join(BIN, "rtsp_latency_frames"), "1632", "928", "30",
                               str(SECONDS + 4), log], stdout=subprocess.PIPE)
    gst = subprocess.Popen(
        ["gst-launch-1.0", "-q", "fdsrc", "fd=0", "blocksize=2271744", "!", "rawvideoparse",
         "width=1632", "height=928", "format=i420", "framerate=30/1", "!", "videoscale", "!",
         "video/x-raw,width=1280,height=720", "!", "x264enc", "speed-preset=ultrafast",
         "tune=zerolatency", "bitrate=2560", "key-int-max=30", "threads=1",
         "vbv-buf-capacity=1000", "qp-min=10", "!", "video/x-h264,profile=constrained-baseline",
         "!", "rtph264pay", "pt=96", "config-interval=-1", "!", "udpsink", "host=127.0.0.1",
         "port=5600", "sync=false"], stdin=frames.stdout)
    frames.stdout.close()
    try:
        time.sleep(1.0)
        g0, f0, t0 = cpu_seconds(gst.pid), cpu_seconds(frames.pid), time.monotonic()
        arrivals = client("rtp", "5600", str(SECONDS))
        dt = time.monotonic() - t0
        gcpu = (cpu_seconds(gst.pid) - g0) / dt
        fcpu = (cpu_seconds(frames.pid) - f0) / dt
    finally:
        gst.kill()
        frames.kill()
        gst.wait()
        frames.wait()
    return latency(captures(log), arrivals), gcpu, fcpu


def main():
    h.isolate()
    print("streaming %.0f s per measurement, 1632x928 camera -> 1280x720 at 30 fps" % SECONDS)
    idle, busy, n = skyrelay_cpu()
    print("Skyrelay CPU: %.3f s per streamed second (%d frames decoded), %.3f s per second idle"
          % (busy, n, idle))
    for transport in ("tcp", "udp"):
        lat, cpu = skyrelay_latency(transport)
        print("Skyrelay live path, RTSP/%s: capture -> decoded %s; server CPU %.3f s/s"
              % (transport.upper(), lat, cpu))
    lat, gcpu, fcpu = baseline()
    print("gst-launch-1.0 baseline, RTP/UDP: capture -> decoded %s" % lat)
    print("gst-launch-1.0 CPU: %.3f s per streamed second (+ %.3f s/s drawing the frames)"
          % (gcpu, fcpu))


if __name__ == "__main__":
    main()
