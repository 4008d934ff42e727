"""Saves that survive a kill: pilot's param, param_calib and record_use, and
Skyrelay's config.ini and hostapd.conf edits. Each probe makes one
generation of saves; the test kills it (SIGKILL, strace fault injection)
before each of its file system calls in turn, so every moment between the
writer's steps is hit once. Afterwards every file is exactly the old or the
new content, the program starts on it, and the next save completes."""
import collections
import os
import re
import shutil
import subprocess
import unittest

import drone_harness as h

CALLS = ("openat", "write", "fsync", "fdatasync", "close", "rename", "renameat", "renameat2",
         "unlink", "ftruncate")
PILOT_FILES = ("param", "param_calib", "record_use")
RELAY_FILES = ("config.ini", "hostapd.conf")
TIMEOUT_S = 60.0 if h.sanitized() else 20.0
SOURCE = os.environ.get("DRONE_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
FIXTURES = os.path.join(SOURCE, "skyrelay", "core", "tests", "fixtures")


class KillDuringSave(h.TestCase):
    def run_probe(self, probe, gen, wrapper=()):
        env = self.root.env({"ASAN_OPTIONS": "detect_leaks=0:halt_on_error=1"})
        self.root.check_path(env)
        argv = list(wrapper) + [h.program_path(probe), str(gen)]
        r = subprocess.run(argv, env=env, cwd=self.root.path, capture_output=True, text=True,
                           timeout=TIMEOUT_S)
        for marker in h.SANITIZER_MARKERS:
            self.assertNotIn(marker, r.stdout + r.stderr)
        return r

    def snapshot(self, names):
        out = {}
        for n in names:
            with open(self.root.p("/netPrivate/" + n), "rb") as f:
                out[n] = f.read()
        return out

    def restore(self, files):
        folder = self.root.p("/netPrivate")
        shutil.rmtree(folder)
        os.makedirs(folder)
        for n, data in files.items():
            with open(os.path.join(folder, n), "wb") as f:
                f.write(data)

    def calls_of(self, probe, gen):
        """How often the save run makes each call of CALLS."""
        log = self.root.p("/tmp/calls.log")
        r = self.run_probe(probe, gen, ["strace", "-qq", "-o", log, "-e",
                                        "trace=" + ",".join(CALLS)])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        counts = collections.Counter()
        with open(log) as f:
            for line in f:
                m = re.match(r"(\w+)\(", line)
                if m:
                    counts[m.group(1)] += 1
        return counts

    def kill_everywhere(self, probe, names, old, started, again=None):
        """Kills generation 2 before each call; checks the files each time."""
        self.restore(old)
        r = self.run_probe(probe, 2)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        new = self.snapshot(names)
        for n in names:
            self.assertNotEqual(old[n], new[n], n)
        self.restore(old)
        counts = self.calls_of(probe, 2)
        self.assertGreater(counts["rename"] + counts["renameat"] + counts["renameat2"], 0)
        kills = 0
        for call, count in sorted(counts.items()):
            for k in range(1, count + 1):
                with self.subTest(call=call, k=k):
                    self.restore(old)
                    inject = "inject=%s:signal=SIGKILL:when=%d" % (call, k)
                    r = self.run_probe(probe, 2, ["strace", "-qq", "-o", "/dev/null",
                                                  "-e", "trace=" + call, "-e", inject])
                    self.assertNotIn("saved 2", r.stdout, "not killed")
                    kills += 1
                    now = self.snapshot(names)
                    for n in names:
                        self.assertIn(now[n], (old[n], new[n]), "%s after a kill at %s #%d"
                                      % (n, call, k))
                    started(now)
                    # The next save completes on what the kill left.
                    r = self.run_probe(probe, 2)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertEqual(self.snapshot(names), again(now, new) if again else new)
        return kills

    def test_pilot_saves(self):
        self.assertEqual(self.run_probe("save_probe_pilot", 1).returncode, 0)
        old = self.snapshot(PILOT_FILES)

        def started(now):
            # pilot starts on the files and reads one whole generation.
            r = self.run_probe("save_probe_pilot", 0)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            values = dict(line.split(" ", 1) for line in r.stdout.splitlines()
                          if re.match(r"^[A-Z_]+ -?[0-9.]+$", line))
            gens = {v.split(".")[0][:-1] for k, v in values.items()
                    if k in ("PID_ROLL_P", "PID_ROLL_I", "ALT_HOLD_SPEED")}
            self.assertEqual(len(gens), 1, r.stdout)
            self.assertRegex(r.stdout, r"usage [12] 0")

        def again(now, new):
            # One more take-off on top of the count the kill left.
            arm = int(now["record_use"].split()[0])
            return dict(new, record_use=b"%d 0 \r\n\0" % (arm + 1))

        kills = self.kill_everywhere("save_probe_pilot", PILOT_FILES, old, started, again)
        print("pilot: %d kills" % kills)
        self.assertGreaterEqual(kills, 3 * 4)

    def test_relay_edits(self):
        old = {}
        for n in RELAY_FILES:
            with open(os.path.join(FIXTURES, "config_in.ini" if n == "config.ini" else n),
                      "rb") as f:
                old[n] = f.read()

        def started(now):
            self.assertIn(b"[image_trans]", now["config.ini"])
            self.assertRegex(now["hostapd.conf"], rb"(?m)^ssid=\S+$")

        kills = self.kill_everywhere("save_probe_relay", RELAY_FILES, old, started)
        print("skyrelay: %d kills" % kills)
        self.assertGreaterEqual(kills, 2 * 4)


if __name__ == "__main__":
    h.main()
