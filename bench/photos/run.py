#!/usr/bin/env python3
"""Photo benchmark: seconds per photo in a 15-photo burst, and the live-view
gap (the longest time without RTP packets at a viewer) around a one-photo
request, beside the longest gap in the seconds before it. Run as root with a
release build (exFAT card image by FUSE in a private mount namespace):
    bench/photos/run.py [runs] [build dir]"""
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import bench_setup  # noqa: E402
RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
bench_setup.use(sys.argv[2] if len(sys.argv) > 2 else None,
                "skyrelay/core/tests", "skyrelay/media/tests")

import drone_harness as h  # noqa: E402
from rtsp_client import RtspClient  # noqa: E402
from skyrelay_client import Client  # noqa: E402


def photos(c, num):
    c.send(json.dumps({"CMD": 11, "PARAM": {"num": num, "delay": 0}}))
    while True:
        msg = c.reply(120)
        assert msg is not None
        if msg.startswith(b'{ "CMD": 11,'):
            assert json.loads(msg[:-1])["RESULT"] == 0, msg
            return


def longest_gap(times, start, end):
    inside = [t for t in times if start <= t <= end]
    return max((b - a for a, b in zip(inside, inside[1:])), default=end - start)


def one_run():
    root = h.DroneRoot()
    try:
        proc = bench_setup.start_skyrelay(root, 512)
        c = Client()
        t0 = time.monotonic()
        photos(c, 15)
        per_photo = (time.monotonic() - t0) / 15
        viewer = RtspClient()
        viewer.setup("tcp")
        viewer.play()
        stop = threading.Event()
        thread = threading.Thread(target=lambda: [viewer.receive(0.05) for _ in iter(stop.is_set, True)])
        thread.start()
        time.sleep(3.0)
        before = time.monotonic()
        photos(c, 1)
        after = time.monotonic()
        time.sleep(2.0)
        stop.set()
        thread.join()
        times = [t for t, _, _ in viewer.rtp]
        gap = longest_gap(times, before - 0.5, after + 1.5)
        quiet = longest_gap(times, before - 2.5, before - 0.5)
        viewer.close()
        c.close()
        proc.stop()
        return per_photo, gap, quiet
    finally:
        root.cleanup()


def main():
    h.isolate()
    for i in range(RUNS):
        per_photo, gap, quiet = one_run()
        print("run %d: %.3f s per photo (15-photo burst); live-view gap around one photo %.3f s "
              "(longest gap in the 2 s before: %.3f s)" % (i + 1, per_photo, gap, quiet))


if __name__ == "__main__":
    main()
