"""Power-off end to end: Skyrelay records onto an exFAT card with a tmpfs as
/netPrivate, the power key is pressed, and powerkeyd stops the service,
waits for it, unmounts /netPrivate and powers off. The MP4 must be whole.

Runs as the first process of its own PID namespace with a private mount
namespace (as CTest runs it): powerkeyd sees this namespace's processes
through <root>/proc, and the killall stand-in signals this root's Skyrelay."""
import json
import os
import subprocess
import sys
import time

import drone_harness as h
from test_powerkeyd import isolate_board

sys.path.insert(0, os.path.join(h.source_dir(), "skyrelay", "core", "tests"))
from skyrelay_client import connect, start_service  # noqa: E402


def probe_duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_entries",
                          "format=duration", path], check=True, capture_output=True, text=True,
                         timeout=60).stdout
    return float(json.loads(out)["format"]["duration"])


def mounted(path):
    out = subprocess.run(["findmnt", "-rn", "-o", "TARGET"], capture_output=True, text=True).stdout
    return path in out.splitlines()


class PowerOff(h.TestCase):
    def setUp(self):
        super().setUp()
        if h.is_emulated():
            self.skipTest("Skyrelay is built for the host only")
        try:
            h.program_path("Skyrelay")
        except FileNotFoundError:
            self.skipTest("Skyrelay is not built")
        isolate_board(self)
        self.root.write("/dev/video0", "")
        self.root.add_card("exfat", size_mib=128)

    def test_the_recording_is_closed_before_power_off(self):
        proc = start_service(self)
        proc.wait_line(r"^card mount success !$")
        c = connect(self, proc)
        mark = proc.mark()
        self.assertEqual(c.command('{"CMD":4}'), b'{ "CMD": 4, "RESULT": 0 }\0')
        t_start = time.time()
        name = proc.wait_line(r"^get video file name:(\S+)$", start=mark).group(1)
        proc.wait_line(r"^save thumb file ", start=mark, timeout=15)

        key = self.root.mkfifo("/dev/key_pwr")
        key_fd = os.open(key, os.O_RDWR)
        self.addCleanup(os.close, key_fd)
        self.assertEqual(self.root.run("powerkeyd", timeout=20).rc, 0)
        time.sleep(max(0.0, t_start + 2.0 - time.time()))
        os.write(key_fd, b"\x01")

        self.assertEqual(proc.wait(15), 0)
        self.assertIn("terminate: get signal 15", proc.output())
        poweroff = self.root.wait_call("poweroff", timeout=15)[0]
        self.assertEqual(poweroff.args, ["-f"])
        killall = self.root.calls("killall")[0]
        self.assertEqual(killall.args, ["Skyrelay", "-s", "SIGTERM"])
        self.assertLess(poweroff.time - killall.time, 9.0)   # it did not wait for the bound
        self.assertFalse(mounted(self.root.p("/netPrivate")))

        rc, out = self.root.fsck_card()
        self.assertEqual(rc, 0, out)
        self.root.add_standin("mount")
        image = self.root.p("/dev/mmcblk0p1")
        # The card's file, read with the harness's FUSE mount once more.
        subprocess.run([os.path.join(self.root.standin_dir, "mount"), image, self.root.p("/mnt/")],
                       env=self.root.env(), check=True)
        path = self.root.p(name)
        recorded = killall.time - t_start
        self.assertAlmostEqual(probe_duration(path), recorded, delta=1.0)
        r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", path, "-f", "null",
                            "-"], capture_output=True, text=True, timeout=120)
        self.assertEqual((r.returncode, r.stderr), (0, ""))


if __name__ == "__main__":
    h.main()
