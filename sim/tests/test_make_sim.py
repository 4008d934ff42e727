"""What `make sim` runs (scripts/sim): the simulator with pilot and, when
built, Skyrelay; the devices found, what to connect to, the trace and its
plot, the system tools kept to stand-ins, and nothing left afterwards."""
import os
import shutil
import signal
import subprocess
import unittest

import drone_harness as h
import simtest as st


def processes_naming(path):
    needle = path.encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                env = f.read()
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        if needle in env or needle in cmd:
            found.append(int(entry))
    return found


class MakeSim(h.TestCase):
    def script(self):
        return os.path.join(h.source_dir(), "scripts", "sim")

    def test_duration_run(self):
        out = self.root.p("/simout")
        run = self.root.run(["sh", self.script(), "--duration", "4", "--out", out], timeout=60)
        text = run.text()
        self.assertEqual(run.rc, 0, text)
        for line in ("[HAL]use icm imu", "[HAL]use dps280 baro", "[HAL]use stm8s motor driver:6",
                     "[sim] duration reached: stopping",
                     "[sim] qvlink: udp port 9696 (server role)",
                     "[sim] qvlink: tcp port 9697 (server role); ground station: "
                     "build/release/bin/qvground --host 127.0.0.1", "[sim] pilot exited with status 0",
                     "[sim] clean: unmounted, queue removed, no program left",
                     "make sim: trace %s/trace.csv, plot %s/trace.png" % (out, out)):
            self.assertIn(line, text)
        if os.path.exists(os.path.join(h.build_dir(), "bin", "Skyrelay")):
            self.assertIn("[sim] Skyrelay JSON commands: tcp 127.0.0.1:4646", text)
            self.assertFalse(os.path.exists(os.path.join(out, "root", "dev", "video0")))
        with open(os.path.join(out, "trace.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        # pilot saved its parameters: the flush went to the stand-in, not to this machine.
        with open(os.path.join(out, "tools.log")) as f:
            self.assertIn("blockdev --flushbufs /dev/mtdblock4", f.read())
        self.assertEqual(self.root.calls(), [])
        self.assertEqual(processes_naming(out), [])
        self.assertEqual(st.mounted_under(out), [])

    @unittest.skipUnless(os.path.exists(os.path.join(h.build_dir(), "bin", "Skyrelay")) and shutil.which("ffprobe"),
                         "Skyrelay is not built")
    def test_live_view_beside_pilot(self):
        out = self.root.p("/simout")
        run = self.root.start(["sh", self.script(), "--out", out])
        url = run.wait_line(r"^\[sim\] Skyrelay live view: (rtsp://\S+)", timeout=40).group(1)
        probe = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                "stream=codec_name,width,height", "-of", "csv=p=0", url],
                               capture_output=True, text=True, timeout=40)
        self.assertEqual(probe.returncode, 0, probe.stderr)
        codec, width, height = probe.stdout.strip().splitlines()[0].split(",")
        self.assertEqual(codec, "h264")
        self.assertGreater(int(width), 0)
        run.wait_line(r"\[HAL\]use icm imu", timeout=10)
        os.killpg(run.pid, signal.SIGINT)
        run.wait(timeout=30)
        self.assertIn("[sim] clean: unmounted, queue removed, no program left", run.text())
        h.wait_until(lambda: not processes_naming(out), timeout=10, what="no process left")

    @unittest.skipUnless(os.geteuid() == 0, "the run gets its own namespaces only as root")
    def test_thread_names_in_the_runs_own_proc(self):
        # The run has its own PID namespace and its own /proc, so each thread
        # of pilot carries its name where the host's tools look for it.
        out = self.root.p("/simout")
        run = self.root.start(["sh", self.script(), "--out", out, "--no-skyrelay"])
        run.wait_line(r"\[INFO\]\[MAIN\]pilot main:", timeout=30)

        def pilot_threads():
            for pid in processes_naming(out):
                try:
                    with open("/proc/%d/comm" % pid) as f:
                        if f.read().strip() != "pilot":
                            continue
                    names = set()
                    for task in os.listdir("/proc/%d/task" % pid):
                        with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                            names.add(f.read().strip())
                    return names
                except OSError:
                    continue
            return set()
        names = h.wait_until(lambda: {"pilot-main", "pilot-log", "pilot-io"} <= pilot_threads() and pilot_threads(),
                             timeout=20, what="pilot's threads by name")
        self.assertIn("pilot", names)
        os.killpg(run.pid, signal.SIGINT)
        self.assertEqual(run.wait(timeout=20), 0, run.text())

    def test_interrupt(self):
        out = self.root.p("/simout")
        run = self.root.start(["sh", self.script(), "--out", out, "--no-skyrelay"])
        run.wait_line(r"^\[sim\] ready", timeout=30)
        run.wait_line(r"motor frames", timeout=10)
        os.killpg(run.pid, signal.SIGINT)  # Ctrl-C in the terminal
        self.assertEqual(run.wait(timeout=20), 0, run.text())
        text = run.text()
        self.assertIn("[sim] signal 2: stopping", text)
        self.assertIn("[sim] clean: unmounted, queue removed, no program left", text)
        h.wait_until(lambda: not processes_naming(out), timeout=10, what="no process left")


if __name__ == "__main__":
    st.main()
