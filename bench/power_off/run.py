#!/usr/bin/env python3
"""Power-off benchmark: key press -> "poweroff -f" with a 10-minute recording
open (the simulated camera's clock jumps 598 s after 2 s of real frames, or
with --real 600 s of real frames are recorded).

Prints key press -> killall, SIGTERM -> service end, key press -> poweroff
(against the 10 s bound) and the MP4's duration. Re-runs itself in its own
PID, mount, network and IPC namespaces (as root)."""
import json
import os
import subprocess
import sys
import time

if os.environ.get("POWER_OFF_BENCH_INNER") != "1":
    env = dict(os.environ, POWER_OFF_BENCH_INNER="1")
    sys.exit(subprocess.call(["unshare", "--pid", "--fork", "--kill-child", "--mount", "--mount-proc",
                              "--", sys.executable] + sys.argv, env=env))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import bench_setup  # noqa: E402
REAL = "--real" in sys.argv   # record 600 s of real frames instead of a clock jump
ARGS = [a for a in sys.argv[1:] if a != "--real"]
bench_setup.use(ARGS[0] if ARGS else None, "skyrelay/core/tests", "tools/powerkeyd/tests")

import drone_harness as h  # noqa: E402
from skyrelay_client import Client  # noqa: E402
from test_powerkeyd import KILLALL  # noqa: E402


def main():
    h.isolate()
    root = h.DroneRoot()
    try:
        subprocess.run(["mount", "--bind", "/proc", root.p("/proc")], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", root.p("/netPrivate")], check=True)
        root.add_standin_script("killall", KILLALL)
        root.write("/dev/video0", "")
        root.add_card("exfat", size_mib=4096 if REAL else 512)
        root.write("/netPrivate/hostapd.conf", b"ssid=bench\n")
        proc = root.start("Skyrelay", env={"TZ": "UTC"})
        proc.wait_line(r"enter tcp Server", timeout=60)
        c = Client()
        c.send('{"CMD":4}')
        name = proc.wait_line(r"^get video file name:(\S+)$", timeout=20).group(1)
        proc.wait_line(r"^save thumb file ", timeout=20)
        if REAL:
            time.sleep(600.0)
        else:
            time.sleep(2.0)
            root.write("/dev/video0", "jump 598\n")
            time.sleep(1.0)
        key = root.mkfifo("/dev/key_pwr")
        key_fd = os.open(key, os.O_RDWR)
        root.run("powerkeyd", timeout=20)
        time.sleep(0.5)
        press = time.time()
        os.write(key_fd, b"\x01")
        proc.wait(30)
        end = time.time()
        poweroff = root.wait_call("poweroff", timeout=20)[0]
        killall = root.calls("killall")[0]
        print("key press -> killall: %.3f s" % (killall.time - press))
        print("SIGTERM -> service end: %.3f s (as seen by the bench)" % (end - killall.time))
        print("key press -> poweroff -f: %.3f s (bound 10 s)" % (poweroff.time - press))
        rc, out = root.fsck_card()
        print("fsck.exfat: %s" % ("clean" if rc == 0 else out))
        subprocess.run([os.path.join(root.standin_dir, "mount"), root.p("/dev/mmcblk0p1"),
                        root.p("/mnt/")], env=root.env(), check=True)
        path = root.p(name)
        out = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_entries",
                              "format=duration:format=size", path], capture_output=True, text=True).stdout
        fmt = json.loads(out)["format"]
        print("MP4: %.2f s, %.1f MB" % (float(fmt["duration"]), int(fmt["size"]) / 1e6))
        os.close(key_fd)
    finally:
        root.cleanup()


if __name__ == "__main__":
    main()
