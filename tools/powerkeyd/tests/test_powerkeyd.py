"""powerkeyd with a FIFO as the key device and stand-ins for killall and poweroff."""
import os
import shutil
import subprocess
import time

import drone_harness as h


class PowerKey(h.TestCase):
    def start_daemon(self, wrapper=()):
        self.key = self.root.mkfifo("/dev/key_pwr")
        # Held open for writing (and reading, so the open never blocks) by the test.
        self.key_fd = os.open(self.key, os.O_RDWR)
        self.addCleanup(os.close, self.key_fd)
        if wrapper:
            # strace follows the daemon and ends with it.
            self.traced = self.root.start("powerkeyd", wrapper=wrapper)
        else:
            launcher = self.root.run("powerkeyd", timeout=20)
            self.assertEqual(launcher.rc, 0)   # the first parent exits at once
        self.daemon = h.wait_until(self.waiting_daemon, timeout=10, what="daemon waiting on the key")

    def waiting_daemon(self):
        for pid in self.root.pids():
            try:
                fds = os.listdir("/proc/%d/fd" % pid)
                if any(os.readlink("/proc/%d/fd/%s" % (pid, fd)) == self.key for fd in fds):
                    return pid
            except OSError:
                pass
        return None

    def test_zero_byte_is_ignored_then_press_shuts_down(self):
        strace_log = self.root.p("/tmp/strace.log")
        wrapper = ()
        if shutil.which("strace"):
            wrapper = ("strace", "-f", "-qq", "-o", strace_log, "-e", "trace=umount2,execve")
        self.start_daemon(wrapper)
        os.write(self.key_fd, b"\0")
        time.sleep(0.5)
        self.assertEqual(self.root.calls(), [])

        os.write(self.key_fd, b"\x01")
        poweroff = self.root.wait_call("poweroff", timeout=15)[0]
        calls = self.root.calls()
        self.assertEqual([c.argv for c in calls],
                         [["killall", "Skyrelay", "-s", "SIGTERM"], ["poweroff", "-f"]])
        self.assertGreaterEqual(poweroff.time - calls[0].time, 1.0)
        h.wait_until(lambda: not self.root.pids(), timeout=10, what="daemon ended")

        if wrapper:
            self.traced.wait(10)
            with open(strace_log) as f:
                events = [l for l in f if "umount2(" in l or ("execve(" in l and "= 0" in l)]
            order = ["killall" if "killall" in l else "poweroff" if "poweroff" in l
                     else "umount" if "umount2(" in l else None for l in events]
            order = [o for o in order if o]
            self.assertEqual(order, ["killall", "umount", "poweroff"], events)
            self.assertTrue(any(self.root.p("/netPrivate") in l for l in events if "umount2(" in l))

    def test_missing_device_ends_the_daemon(self):
        launcher = self.root.run("powerkeyd", timeout=20)
        self.assertEqual(launcher.rc, 0)
        h.wait_until(lambda: not self.root.pids(), timeout=10, what="daemon ended")
        self.assertEqual(self.root.calls(), [])

    def test_detached_from_terminal_and_root(self):
        self.start_daemon()
        pid = self.daemon
        self.assertEqual(os.readlink("/proc/%d/cwd" % pid), "/")
        # Second child of a new session: not its leader, so no terminal can attach.
        self.assertNotEqual(os.getsid(pid), os.getsid(0))
        self.assertNotEqual(os.getsid(pid), pid)
        fds = os.listdir("/proc/%d/fd" % pid)
        # Only the key device stays open (the emulator may hold its own files).
        targets = [os.readlink("/proc/%d/fd/%s" % (pid, fd)) for fd in fds]
        self.assertIn(self.key, targets)
        if not h.is_emulated():
            self.assertEqual(targets, [self.key])
            with open("/proc/%d/status" % pid) as f:
                umask = [l.split()[1] for l in f if l.startswith("Umask:")][0]
            self.assertEqual(umask, "0000")


# Sends the signal to this root's processes of that name only.
KILLALL = r"""
name=$1
sig=${3#SIG}
for p in /proc/[0-9]*; do
  [ "$(cat "$p/comm" 2>/dev/null)" = "$name" ] || continue
  tr '\0' '\n' < "$p/environ" 2>/dev/null | grep -qxF "DRONE_ROOT=$root" || continue
  kill -s "$sig" "${p#/proc/}" 2>/dev/null
done
exit 0
"""


def isolate_board(test):
    """Every process named Skyrelay that powerkeyd can see must be the test's:
    the test is the first process of its own PID namespace (as CTest runs it)
    and in a private mount namespace, the board root gets this namespace's
    /proc and a tmpfs as /netPrivate, and killall is the stand-in above."""
    if os.environ.get("DRONE_ISOLATED") != "1" or os.getpid() != 1:
        test.skipTest("needs its own PID and mount namespaces (run it through CTest)")
    subprocess.run(["mount", "--bind", "/proc", test.root.p("/proc")], check=True)
    test.addCleanup(subprocess.call, ["umount", "-l", test.root.p("/proc")],
                    stderr=subprocess.DEVNULL)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", test.root.p("/netPrivate")], check=True)
    test.addCleanup(subprocess.call, ["umount", "-l", test.root.p("/netPrivate")],
                    stderr=subprocess.DEVNULL)
    test.root.add_standin_script("killall", KILLALL)


# A process named Skyrelay that ends as told on SIGTERM.
MEDIA = {
    "exits at once": "trap 'exit 0' TERM",
    "takes 3 s": "trap 'sleep 3; exit 0' TERM",
    "ignores SIGTERM": "trap '' TERM",
}


class WaitsForTheMediaService(h.TestCase):
    """powerkeyd sees this namespace's processes through <root>/proc."""

    def setUp(self):
        super().setUp()
        self.key = self.root.mkfifo("/dev/key_pwr")
        isolate_board(self)

    def test_power_off_follows_the_end_of_the_media_service(self):
        # (stand-in, lowest and highest delay from the signal to power-off)
        cases = (("exits at once", 1.0, 1.6), ("takes 3 s", 2.95, 3.8), ("ignores SIGTERM", 9.9, 11.0))
        for kind, low, high in cases:
            with self.subTest(kind=kind):
                open(self.root.call_log, "w").close()
                if not any(m[0] == self.root.p("/netPrivate") for m in self.mounts()):
                    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", self.root.p("/netPrivate")],
                                   check=True)
                script = self.root.write("/tmp/Skyrelay", "#!/bin/sh\n%s\nwhile :; do sleep 0.05; done\n"
                                         % MEDIA[kind], mode=0o755)
                media = self.root.start([script])
                h.wait_until(lambda: self.comm(media.pid) == "Skyrelay", what="stand-in running")
                key_fd = os.open(self.key, os.O_RDWR)
                try:
                    self.assertEqual(self.root.run("powerkeyd", timeout=20).rc, 0)
                    h.wait_until(self.waiting_daemon, timeout=10, what="daemon waiting on the key")
                    os.write(key_fd, b"\x01")
                    poweroff = self.root.wait_call("poweroff", timeout=20)[0]
                finally:
                    os.close(key_fd)
                killall = self.root.calls("killall")[0]
                delay = poweroff.time - killall.time
                self.assertTrue(low <= delay <= high, "%s: %.2f s" % (kind, delay))
                self.assertNotIn(self.root.p("/netPrivate"), [m[0] for m in self.mounts()])
                if kind != "ignores SIGTERM":
                    self.assertFalse(media.running() and self.comm(media.pid) == "Skyrelay")
                media.kill()
                h.wait_until(lambda: self.waiting_daemon() is None, what="daemon ended")

    waiting_daemon = PowerKey.waiting_daemon

    def comm(self, pid):
        try:
            with open("/proc/%d/comm" % pid) as f:
                return f.read().strip()
        except OSError:
            return None

    def mounts(self):
        out = subprocess.run(["findmnt", "-rn", "-o", "TARGET"], capture_output=True, text=True).stdout
        return [(line,) for line in out.splitlines()]


if __name__ == "__main__":
    h.main()
