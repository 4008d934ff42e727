"""The harness's own checks: stand-ins, the PATH guard, output capture, isolation."""
import os
import socket
import subprocess
import sys
import time

import drone_harness as h


class Harness(h.TestCase):
    def test_standins_record_argv_and_answer(self):
        self.root.add_standin("hostapd_cli", rc=3, out="OK\n")
        proc = self.root.run(["sh", "-c", 'reboot -f; hostapd_cli "a b" ""; echo rc=$?'])
        self.assertEqual(proc.rc, 0)
        self.assertIn("OK", proc.output())
        self.assertIn("rc=3", proc.output())
        self.assertEqual([c.argv for c in self.root.calls()],
                         [["reboot", "-f"], ["hostapd_cli", "a b", ""]])

    def test_refuses_without_standins_first(self):
        with self.assertRaises(RuntimeError):
            self.root.start(["true"], env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})

    def test_lines_are_timed_and_awaited(self):
        proc = self.root.start(["sh", "-c", "echo one; sleep 0.3; echo two >&2; exec sleep 30"])
        proc.wait_line("^two$", timeout=5, stream="err")
        t_one, t_two = proc.line_times("one") + proc.line_times("two")
        self.assertGreater(t_two - t_one, 0.2)
        self.assertLess(proc.stop(), 0)

    def test_program_sees_its_root(self):
        proc = self.root.run(["sh", "-c", 'echo "$DRONE_ROOT"'])
        self.assertEqual(proc.output(), [self.root.path])

    def test_left_daemons_are_found(self):
        self.root.run(["sh", "-c", "(sleep 60 &) ; exit 0"])
        h.wait_until(lambda: self.root.pids(), timeout=5, what="daemon seen")

    def test_isolated_loopback(self):
        if os.environ.get("DRONE_ISOLATED") != "1":
            self.skipTest("no namespaces here")
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 4646))
        s.listen()
        c = socket.create_connection(("127.0.0.1", 4646), timeout=2)
        c.close()
        s.close()


class CardStandins(h.TestCase):
    def test_card_tools_refuse_paths_outside_the_root(self):
        image = self.root.add_card("vfat", size_mib=8)
        outside = self.root.p("/../outside-%d.img" % os.getpid())
        with open(outside, "wb") as f:
            f.truncate(8 << 20)
        self.addCleanup(os.unlink, outside)
        mnt = self.root.p("/mnt")
        # (tool and arguments, exit status)
        cases = ((["mount", outside, mnt], 32), (["mount", image, "/tmp"], 32),
                 (["mount", self.root.p("/dev/../../x"), mnt], 32),
                 (["mkfs.vfat", "-s", "8", outside], 1), (["mkfs.vfat", "/dev/null"], 1),
                 (["mount", "-t", "debugfs", "none", "/sys/kernel/debug"], 0))
        for argv, rc in cases:
            with self.subTest(argv=argv):
                proc = self.root.run(argv)
                self.assertEqual(proc.rc, rc, proc.output())
                self.assertEqual(self.root.mounts(), {})
        with open(outside, "rb") as f:
            self.assertEqual(f.read(4096), bytes(4096))
        # Inside the root the card mounts, and a format waits for its daemon.
        self.assertEqual(self.root.run(["mount", image, mnt]).rc, 0)
        self.assertEqual(self.root.mounts()["/mnt"][1], "fuse.fusefat")
        subprocess.call(["umount", mnt])
        self.assertEqual(self.root.run(["mkfs.vfat", "-s", "8", image]).rc, 0)
        self.assertEqual(self.root.fsck_card()[0], 0)


if __name__ == "__main__":
    h.main()
