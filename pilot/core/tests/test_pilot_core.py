"""pilot's entry, loop, console, parameter files and serial pump, black-box.

Starts the real program under a temporary board root with stand-ins for
blockdev and reboot, pseudo-terminals as serial ports, and reads what it
prints and writes."""
import os
import pty
import re
import shutil
import signal
import subprocess
import termios
import time
import tty

import drone_harness as h

BANNERS = ["[INFO][MAIN]=====DUvodar(500Hz)=====", "[INFO][MAIN]=====Version(0.1.0)====="]
FLUSH = ["blockdev", "--flushbufs", "/dev/mtdblock4"]
LINE = re.compile(rb"^([A-Za-z0-9_]+) (-?\d+\.\d{4}) \r\n$")

# Calibration entries, their defaults and their order at a first start.
CALIB_DEFAULTS = [
    ("ACC_OFFSET_X", 0.0), ("ACC_OFFSET_Y", 0.0), ("ACC_OFFSET_Z", 0.0),
    ("ACC_SCALE_X", 1.0), ("ACC_SCALE_Y", 1.0), ("ACC_SCALE_Z", 1.0),
    ("ACC_CALIB_STATUS", 0.0), ("ACC_CALIB_MODE", 0.0),
    ("MAG_OFFSET_X", 0.0), ("MAG_OFFSET_Y", 0.0), ("MAG_OFFSET_Z", 0.0),
    ("MAG_RADIUS", 468.0), ("MAG_CALIB_STATUS", 0.0),
]
LISTING = re.compile(r"^\[DEBUG\]\[PARAM\]\s*(\d+)  (\S+)\s+  (-?[\d.]+|-?inf|-?nan)$")


def parse_lines(data):
    """The (name, value) lines of a parameter file, each checked for its form."""
    out = []
    for raw in data.splitlines(keepends=True):
        m = LINE.match(raw)
        if not m:
            raise AssertionError("malformed parameter line %r" % raw)
        out.append((m.group(1).decode(), float(m.group(2))))
    return out


class PilotCore(h.TestCase):
    def start(self, *args, **kw):
        proc = self.root.start("pilot", *args, **kw)
        return proc

    def running_loop(self, *args, **kw):
        proc = self.start(*args, **kw)
        proc.wait_line(r"^\[INFO\]\[MAIN\]pilot main:$", timeout=30)
        return proc

    # -- command line -----------------------------------------------------
    def test_debug_alone_lists_modules_and_exits(self):
        wrapper = ()
        trace = self.root.p("/tmp/trace.log")
        if shutil.which("strace") and not h.is_emulated():
            wrapper = ("strace", "-f", "-qq", "-o", trace, "-e", "trace=clone,clone3,fork,vfork")
        proc = self.root.run("pilot", "debug", wrapper=wrapper)
        self.assertEqual(proc.rc, 0)
        out = proc.output("out")
        self.assertEqual(out[:3], BANNERS + ["modules:"])
        self.assertEqual(out[3], "[0][NULL]")
        self.assertEqual(out[12], "[9][MOTOR]")
        self.assertEqual(out[27], "[24][INTD]")
        self.assertEqual(len(out), 28)
        self.assertEqual(os.listdir(self.root.p("/netPrivate")), [])
        self.assertEqual([f for f in os.listdir(self.root.p("/tmp")) if f != "trace.log"], [])
        self.assertEqual(self.root.calls(), [])
        if wrapper:
            with open(trace) as f:
                self.assertEqual([l for l in f if "clone" in l or "fork" in l], [])

    def test_debug_selection(self):
        cases = [
            (["debug", "IN"], ["debug module:[13][INAV]", "debug module:[24][INTD]"]),
            (["debug", "MOTOR"], ["debug module:[9][MOTOR]"]),
            (["debug", "XYZ"], []),
            (["debug", "a", "b"], []),
            (["debugger"], None),      # one argument beginning "debug": the list
            (["fly"], []),
        ]
        for args, selected in cases:
            with self.subTest(args=args):
                if selected is None:
                    proc = self.root.run("pilot", *args)
                    self.assertEqual(proc.rc, 0)
                    self.assertIn("modules:", proc.output())
                    continue
                proc = self.running_loop(*args)
                out = proc.output("out")
                self.assertEqual(out[:2], BANNERS)
                self.assertEqual([l for l in out if l.startswith("debug module:")], selected)
                time.sleep(0.3)
                self.assertTrue(proc.running())
                # DEBUG lines come from the chosen module only.
                tag = selected[-1].split("][")[-1].rstrip("]") if selected else None
                self.assertEqual([l for l in proc.output() if l.startswith("[DEBUG]")
                                  and not l.startswith("[DEBUG][%s]" % tag)], [])
                if tag == "MOTOR":
                    proc.wait_line(r"^\[DEBUG\]\[MOTOR\]control\(0\.000,0\.000,0\.000,0\.000\) "
                                   r"out\(0\.000,0\.000,0\.000,0\.000\)$", timeout=5)
                proc.stop()

    def test_debug_param_shows_creations_and_listing(self):
        proc = self.running_loop("debug", "PARAM")
        out = proc.output("out")
        self.assertIn("[DEBUG][PARAM]create:MOTOR__GROUP_NUM(1.000000)", out)
        listing = [LISTING.match(l).groups() for l in out if LISTING.match(l)]
        self.assertIn(("0", "count"), [g[:2] for g in listing])
        self.assertIn(("1", "MOTOR__GROUP_NUM", "1.000000"), listing)

    # -- parameter files ----------------------------------------------------
    def test_first_start_writes_the_files(self):
        proc = self.running_loop()
        out = proc.output("out")
        self.assertIn("[ERR][PARAM]param_load load failed,can not open file", out)
        self.assertIn("[INFO][PARAM]param_save done", out)
        self.assertIn("[INFO][PARAM]param_calib_save done", out)
        self.assertIn("[INFO][SYS]init id:0", out)

        param = self.root.read("/netPrivate/param")
        self.assertTrue(param.startswith(b"MOTOR__GROUP_NUM 1.0000 \r\n"), param)
        parse_lines(param)
        calib = parse_lines(self.root.read("/netPrivate/param_calib"))
        known = [(n, v) for (n, v) in calib if n in dict(CALIB_DEFAULTS)]
        self.assertEqual(known, [e for e in CALIB_DEFAULTS if e[0] in dict(known)])
        self.assertEqual(self.root.read("/netPrivate/record_use"), b"0 0 \r\n\0")
        self.assertEqual(self.root.read("/tmp/pilot_version"), b"  2:2022-03-28 16:37:58 \0")
        self.assertEqual(os.stat(self.root.p("/netPrivate/param")).st_mode & 0o777, 0)
        # One flush per save: param, param_calib, record_use.
        self.assertEqual([c.argv for c in self.root.calls()], [FLUSH] * 3)
        self.assertEqual([f for f in os.listdir(self.root.p("/netPrivate")) if f.endswith(".new")], [])

    def test_saves_replace_files_atomically(self):
        if not shutil.which("strace") or h.is_emulated():
            self.skipTest("needs strace on the host build")
        self.root.write("/netPrivate/param", b"MOTOR__GROUP_NUM 2.0000 \r\n")
        log = self.root.p("/tmp/strace.log")
        wrapper = ("strace", "-f", "-qq", "-o", log, "-e",
                   "trace=openat,write,fsync,rename,renameat,renameat2,execve,sync")
        proc = self.start(wrapper=wrapper)
        proc.wait_line(r"^\[INFO\]\[MAIN\]pilot main:$", timeout=30)
        proc.stop()
        with open(log) as f:
            lines = f.read().splitlines()
        target = self.root.p("/netPrivate/param_calib")
        steps = []
        for l in lines:
            if target + ".new" in l and "openat(" in l:
                steps.append("open-new")
            elif "fsync(" in l and steps and steps[-1] == "open-new":
                steps.append("fsync")
            elif "rename" in l and target in l:
                steps.append("rename")
            elif "sync()" in l and steps and steps[-1] == "rename":
                steps.append("sync")
            elif "execve(" in l and "blockdev" in l and steps and steps[-1] == "sync":
                steps.append("blockdev")
        self.assertEqual(steps, ["open-new", "fsync", "rename", "sync", "blockdev"], lines[-40:])
        # The general file exists and is only read.
        self.assertFalse([l for l in lines if self.root.p("/netPrivate/param.new") in l])
        self.assertEqual(self.root.read("/netPrivate/param"), b"MOTOR__GROUP_NUM 2.0000 \r\n")

    def test_descriptor_zero_is_a_file_like_any_other(self):
        # With standard input closed the first file pilot opens gets
        # descriptor 0; the saves and the serial ports must still work.
        m, sl = pty.openpty()
        self.addCleanup(os.close, m)
        self.addCleanup(os.close, sl)
        os.symlink(os.ttyname(sl), self.root.p("/dev/ttyS0"))
        wrapper = ("sh", "-c", 'exec "$@" <&-', "sh")
        proc = self.root.start("pilot", "debug", "HAL", wrapper=wrapper)
        proc.wait_line(r"^\[INFO\]\[MAIN\]pilot main:$", timeout=30)
        out = proc.output()
        self.assertIn("[INFO][PARAM]param_save done", out)
        self.assertNotIn("[INFO][HAL]uart0 open failed", out)
        self.assertEqual(self.root.read("/netPrivate/param")[:26], b"MOTOR__GROUP_NUM 1.0000 \r\n")
        self.assertEqual(self.root.read("/netPrivate/record_use"), b"0 0 \r\n\0")
        os.write(m, b"hi")
        proc.wait_line(r"^\[DEBUG\]\[HAL\]uart0 rx:2 68 69$")

    def test_second_start_keeps_the_files(self):
        self.root.write("/netPrivate/record_use", b"12 3 \r\n\0")
        self.root.write("/tmp/pilot_id", "0x1A2b")
        proc = self.running_loop()
        proc.wait_line(r"^\[INFO\]\[PARAM\]arm,fail:12,3$")
        proc.wait_line(r"^\[INFO\]\[SYS\]init id:1a2b$")
        proc.stop()
        self.root.write("/tmp/pilot_id", "12g4")
        proc = self.running_loop()
        proc.wait_line(r"^\[INFO\]\[SYS\]init id:ffffffff$")
        self.assertEqual(self.root.read("/netPrivate/record_use"), b"12 3 \r\n\0")
        # The first start saved param and param_calib; the second saves nothing.
        self.assertEqual(len(self.root.calls("blockdev")), 2)

    def test_hand_written_files_load(self):
        n40 = "N" * 40
        cases = [
            (b"MOTOR__GROUP_NUM 4.0000 \r\n", "4.000000"),
            (b"MOTOR__GROUP_NUM -0.5000 \r\n", "-0.500000"),
            (b"MOTOR__GROUP_NUM 1e2\n", "100.000000"),
            (b"MOTOR__GROUP_NUM 25E-1\r\n", "2.500000"),
            (b"MOTOR__GROUP_NUM 3\nMOTOR__GROUP_NUM 7", "3.000000"),   # no final newline
            (b"UNKNOWN_NAME 5\n" + n40.encode() + b"X 6\n", "1.000000"),
            (b"MOTOR__GROUP_NUM 1" + b"0" * 40 + b"\n", "1.000000"),     # 41-character token
            (b"MOTOR__GROUP_NUM 0." + b"0" * 37 + b"9\n", "0.000000"),   # 40 characters
            (b"count 99\nMOTOR__GROUP_NUM x\n", "1.000000"),
            (b"\t MOTOR__GROUP_NUM\t\t2.25 junk\r\n", "2.250000"),
        ]
        for data, expect in cases:
            with self.subTest(data=data):
                self.root.write("/netPrivate/param", data)
                proc = self.running_loop("debug", "PARAM")
                out = proc.output("out")
                self.assertIn("[INFO][PARAM]param_load done", out)
                listing = {g[1]: g[2] for g in (LISTING.match(l).groups() for l in out if LISTING.match(l))}
                self.assertEqual(listing["MOTOR__GROUP_NUM"], expect)
                general = [LISTING.match(l).groups() for l in out if LISTING.match(l)]
                general = general[:len(general) - self.calib_entries(out)]
                self.assertEqual(float(dict((g[1], g[2]) for g in general)["count"]), float(len(general) - 1))
                proc.stop()
                self.assertEqual(self.root.read("/netPrivate/param"), data)   # loading writes nothing

    @staticmethod
    def calib_entries(out):
        # Both stores print their listing; the second starts again at index 0.
        idx = [int(LISTING.match(l).group(1)) for l in out if LISTING.match(l)]
        second = idx.index(0, 1) if 0 in idx[1:] else len(idx)
        return len(idx) - second

    # -- serial ports -------------------------------------------------------
    def test_serial_ports_raw_and_one_cycle(self):
        masters = []
        slaves = []
        for i in range(2):
            m, s = pty.openpty()
            masters.append(m)
            slaves.append(s)
            os.symlink(os.ttyname(s), self.root.p("/dev/ttyS%d" % i))
            self.addCleanup(os.close, m)
            self.addCleanup(os.close, s)
        proc = self.running_loop("debug", "HAL")
        self.assertIn("[INFO][HAL]uart2 open failed", proc.output())
        self.assertNotIn("[INFO][HAL]uart0 open failed", proc.output())
        for i in range(2):
            st = subprocess.run(["stty", "-F", self.root.p("/dev/ttyS%d" % i), "-a"],
                                capture_output=True, text=True, check=True).stdout
            self.assertIn("speed 115200 baud", st)
            for flag in ("-icanon", "-echo", "-isig", "-opost", "-icrnl", "-ixon", "cs8",
                         "-cstopb", "-parenb", "clocal", "cread", "-crtscts", "ignpar"):
                self.assertRegex(st, r"(^|\s)%s(\s|$)" % re.escape(flag), flag)
        mark = proc.mark()
        os.write(masters[1], b"\x55\xaa\r\n\x03")
        proc.wait_line(r"^\[DEBUG\]\[HAL\]uart1 rx:5 55 aa 0d 0a 03$", start=mark)
        time.sleep(0.3)
        rx = [l for l in proc.output()[mark:] if "rx:" in l]
        self.assertEqual(rx, ["[DEBUG][HAL]uart1 rx:5 55 aa 0d 0a 03"])
        self.assertTrue(proc.running())

    # -- threads and timing -------------------------------------------------
    def thread_table(self, pid):
        out = subprocess.run(["ps", "-L", "-o", "comm=,cls=,rtprio=", "-p", str(pid)],
                             capture_output=True, text=True).stdout
        return [l.split() for l in out.splitlines() if l.strip()]

    def test_realtime_threads_and_locked_memory(self):
        proc = self.running_loop()
        table = h.wait_until(lambda: (lambda t: t if ["pilot-log", "FF", "20"] in t else None)(
            self.thread_table(proc.pid)), timeout=10, what="pilot-log thread")
        self.assertIn(["pilot-main", "FF", "99"], table)
        self.assertIn(["pilot-log", "FF", "20"], table)
        self.assertTrue(any(t[0] == "pilot-io" and t[1] == "TS" for t in table), table)
        if not h.sanitized():
            with open("/proc/%d/status" % proc.pid) as f:
                vmlck = [int(l.split()[1]) for l in f if l.startswith("VmLck:")][0]
            self.assertGreater(vmlck, 1024)
        self.assertFalse([l for l in proc.output() if "unable to start" in l])

    def test_without_realtime_privilege(self):
        wrapper = ("setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice", "--")
        proc = self.start(wrapper=wrapper)
        proc.wait_line(r"^\[INFO\]\[HAL\]warning: unable to start$", timeout=30)
        proc.wait_line(r"^\[INFO\]\[MAIN\]pilot main:$", timeout=30)
        time.sleep(1.5)
        self.assertTrue(proc.running())
        table = self.thread_table(proc.pid)
        self.assertIn(["pilot-main", "TS", "-"], table)

    def test_memory_lock_failure_ends_the_start(self):
        if h.sanitized() or h.is_emulated():
            self.skipTest("memory is locked only in the plain host and board builds")
        wrapper = ("setpriv", "--inh-caps=-ipc_lock", "--bounding-set=-ipc_lock", "--",
                   "prlimit", "--memlock=0", "--")
        proc = self.root.run("pilot", wrapper=wrapper)
        self.assertEqual(proc.rc, 254)   # exit status -2
        self.assertTrue(proc.output("err")[0].startswith("mlockall failed: "), proc.output())
        self.assertEqual(proc.output("out"), [])
        self.assertEqual(os.listdir(self.root.p("/netPrivate")), [])

    def test_stop_gives_one_report_and_no_catch_up(self):
        proc = self.running_loop("debug", "MAIN")
        stats = r"^\[DEBUG\]\[MAIN\]loop t:([\d.]+) n:(\d+) skip:(\d+)"
        proc.wait_line(stats, timeout=10)
        mark = proc.mark()
        before = proc.wait_line(stats, timeout=10, start=mark)
        proc.send(signal.SIGSTOP)
        time.sleep(0.5)
        proc.send(signal.SIGCONT)
        mark = proc.mark()
        after = proc.wait_line(stats, timeout=10, start=mark)
        time.sleep(0.5)
        long_reports = []
        for l in proc.output():
            m = re.match(r"^\[ERR\]\[MAIN\]run:([\d.]+)ms,dt:([\d.]+)ms$", l)
            if m and max(float(m.group(1)), float(m.group(2))) > 300:
                long_reports.append((float(m.group(1)), float(m.group(2))))
        # The stop lands in the sleep (a long dt, the cycle skipped) or, rarely,
        # in the updates (a long run); either way one report.
        self.assertEqual(len(long_reports), 1, long_reports)
        run, dt = long_reports[0]
        self.assertGreater(max(run, dt), 450)
        t0, n0, s0 = float(before.group(1)), int(before.group(2)), int(before.group(3))
        t1, n1, s1 = float(after.group(1)), int(after.group(2)), int(after.group(3))
        self.assertEqual(s1 - s0, 1 if dt > 300 else 0)
        # At most one cycle per 2 ms of the time the process was running.
        self.assertLessEqual(n1 - n0, (t1 - t0 - 0.45) * 500 + 5)


if __name__ == "__main__":
    h.main()
