#!/usr/bin/env python3
"""Catalogue benchmark: 10,000 thumbnails on an exFAT card image.

Prints the refresh time at mount and on a card change (SIGUSR2 to the
storage report), and p50/p99 of command 77 pages (names and bytes, first
and last page).  Run as root; the card is mounted by FUSE in a private
mount namespace, as in the tests."""
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import bench_setup  # noqa: E402
bench_setup.use(sys.argv[1] if len(sys.argv) > 1 else None, "skyrelay/core/tests")

import drone_harness as h  # noqa: E402
from skyrelay_client import Client  # noqa: E402

FILES = 10000
SIZE = 2000
REPEAT = 200


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p / 100))]


def populate(root):
    """Mounts the card with the harness's mount stand-in and writes the files."""
    env = root.env()
    subprocess.run([os.path.join(root.standin_dir, "mount"), root.p("/dev/mmcblk0p1"),
                    root.p("/mnt/")], env=env, check=True)
    thumbs = root.p("/mnt/photo/thumb")
    os.makedirs(thumbs)
    os.makedirs(root.p("/mnt/video/thumb"))
    for i in range(FILES):
        name = "%012d_00.jpg" % (220101000000 + i)
        with open(os.path.join(thumbs, name), "wb") as f:
            f.write(os.urandom(SIZE))
    root.unmount_all(timeout=60)
    open(root.call_log, "w").close()


def timed(client, body, raw_bytes=None):
    t0 = time.perf_counter()
    if raw_bytes is None:
        msg = client.request(body, timeout=10)
        assert msg and b'"RESULT": 0' in msg, msg
    else:
        client.send(body)
        assert len(client.read_exact(raw_bytes, 10)) == raw_bytes
    return (time.perf_counter() - t0) * 1000.0


def main():
    h.isolate()
    root = h.DroneRoot()
    try:
        root.add_card("exfat", size_mib=256)
        populate(root)
        root.write("/netPrivate/hostapd.conf", b"ssid=bench\n")
        proc = root.start("Skyrelay", env={"TZ": "UTC"})
        proc.wait_line(r"enter tcp Server", timeout=60)
        (t_thumb,) = proc.line_times(r"refresh /mnt/photo/thumb/ folder")
        (t_next,) = proc.line_times(r"refresh /mnt/video/thumb/ folder")
        print("refresh at mount (10,000 thumbnails): %.1f ms" % ((t_next - t_thumb) * 1000))
        c = Client()
        time.sleep(0.5)
        while c.reply(0.1) is not None:
            pass
        t0 = time.monotonic()
        proc.send(signal.SIGUSR2)
        assert c.reply(10).startswith(b'{ "REPORT": 0')
        print("refresh on a card change, signal to report: %.1f ms" % ((time.monotonic() - t0) * 1000))
        pages = FILES // 10
        for kind, listtype in (("names", 0), ("bytes", 1)):
            for label, page in (("first", 1), ("last", pages)):
                body = ('{"CMD":77,"PARAM":{"filetype":1,"listtype":%d,"pagenum":%d,"pagesize":10}}'
                        % (listtype, page))
                raw = 10 * SIZE if listtype == 1 else None
                times = [timed(c, body, raw) for _ in range(REPEAT)]
                print("command 77 %s, %s page: p50 %.2f ms, p99 %.2f ms" %
                      (kind, label, pct(times, 50), pct(times, 99)))
        c.close()
        proc.stop()
    finally:
        root.cleanup()


if __name__ == "__main__":
    main()
