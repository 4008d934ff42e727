"""Black-box test harness for the drone's programs.

A test makes a `DroneRoot` (a temporary directory standing for "/" of the
board, passed to the programs as DRONE_ROOT), starts the real program with
`root.start(...)`, reads its output line by line, talks to it over its real
ports, queues and files, and stops it.  Shell tools that the programs run
(reboot, killall, mount, ...) are replaced by recording stand-ins that sit
first on PATH; every call is logged and can be read with `root.calls()`.

    import drone_harness as h

    class PowerKey(h.TestCase):
        def test_press(self):
            proc = self.root.start("powerkeyd")
            ...

    if __name__ == "__main__":
        h.main()

`main()` re-runs the test script in fresh network and IPC namespaces when
the machine allows it (as root), so fixed ports and queue keys never clash
between tests running in parallel.
"""

import errno
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# Tools that must never run for real from a test.
GUARDED_TOOLS = (
    "reboot", "poweroff", "halt", "shutdown", "killall", "mount", "umount",
    "blockdev", "hostapd_cli", "mkfs.vfat", "hwclock",
)

# Directories a program expects under its root.
DEFAULT_DIRS = ("dev", "netPrivate", "mnt", "tmp", "sys", "etc", "proc")

SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                     "runtime error:", "ERROR: UndefinedBehaviorSanitizer",
                     "WARNING: ThreadSanitizer")

_FIELD = "\x1f"
_RECORD = "\x1e\n"

_STANDIN = r"""#!/bin/sh
# Recording stand-in made by the test harness: logs its argv, prints the
# canned output if any, exits with the canned status (0 by default).
tool=$(basename "$0")
dir='@DIR@'
{
  printf 'CALL\037%s\037%s' "$(date +%s.%N)" "$tool"
  for a in "$@"; do printf '\037%s' "$a"; done
  printf '\036\n'
} >> '@LOG@' 2>/dev/null
[ -f "$dir/$tool.out" ] && cat "$dir/$tool.out"
if [ -f "$dir/$tool.rc" ]; then exit "$(cat "$dir/$tool.rc")"; fi
exit 0
"""


# The card tools.  `mount <device> <dir>` with both paths inside the test's
# root mounts a card image by FUSE (the host kernel has no vfat): blkid picks
# the driver, exFAT through mount.exfat-fuse on a loop device that clears
# itself when the daemon lets go, FAT through fusefat on the file itself.
# Any other mount call is only logged.  `mkfs.vfat` runs the real tool, and
# only on an image inside the root, once no FUSE daemon holds it any more.
# A canned status (add_standin(tool, rc=N)) answers without doing anything.
_STANDIN_LOG = r"""#!/bin/sh
tool=$(basename "$0")
dir='@DIR@'
root='@ROOT@'
{
  printf 'CALL\037%s\037%s' "$(date +%s.%N)" "$tool"
  for a in "$@"; do printf '\037%s' "$a"; done
  printf '\036\n'
} >> '@LOG@' 2>/dev/null
[ -f "$dir/$tool.out" ] && cat "$dir/$tool.out"
if [ -f "$dir/$tool.rc" ]; then exit "$(cat "$dir/$tool.rc")"; fi
inside() {
  p=$(realpath -m -- "$1") || return 1
  case "$p" in "$root"/*) return 0 ;; esac
  echo "$tool stand-in: $1 is outside the test root" >&2
  return 1
}
held() {
  fuser -s -- "$1" 2>/dev/null && return 0
  [ -n "$(losetup -j "$1" 2>/dev/null)" ]
}
"""

_CARD_BODIES = {
    "mount": r"""
[ $# -eq 2 ] || exit 0
inside "$1" && inside "$2" || exit 32
src=$(realpath -- "$1") && dst=$(realpath -- "$2") || exit 32
[ -f "$src" ] || exit 0
# A daemon of an earlier mount may still be letting go of the image.
n=0
while held "$src" && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
case "$(blkid -p -o value -s TYPE -- "$src" 2>/dev/null)" in
exfat)
  loop=$(losetup -f --show -- "$src") || exit 32
  mount.exfat-fuse "$loop" "$dst" >/dev/null 2>&1
  rc=$?
  losetup -d "$loop"
  [ $rc -eq 0 ] || exit 32 ;;
vfat)
  fusefat -o rw+ "$src" "$dst" >/dev/null 2>&1 || exit 32 ;;
*)
  echo "mount: $1: wrong fs type" >&2
  exit 32 ;;
esac
exit 0
""",
    "mkfs.vfat": r"""
eval "image=\${$#}"
[ $# -ge 1 ] && inside "$image" && [ -f "$image" ] || exit 1
n=0
while held "$image" && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
real=$(PATH=/usr/sbin:/sbin:/usr/bin:/bin command -v mkfs.vfat) || exit 1
exec "$real" "$@"
""",
}


def build_dir():
    return os.environ.get("DRONE_BUILD", os.path.join(source_dir(), "build", "release"))


def source_dir():
    return os.environ.get("DRONE_SOURCE",
                          os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def program_path(name):
    """Path of a built program (or library) of the current build."""
    for sub in ("bin", "lib"):
        p = os.path.join(build_dir(), sub, name)
        if os.path.exists(p):
            return p
    raise FileNotFoundError("%s is not built in %s" % (name, build_dir()))


def run_prefix():
    """Emulator prefix for the ARM build ("" on the host)."""
    return shlex.split(os.environ.get("DRONE_RUN_PREFIX", ""))


def is_emulated():
    return bool(run_prefix())


def sanitized():
    return os.environ.get("DRONE_SANITIZE", "0") in ("1", "ON", "TRUE", "true")


class Call:
    """One recorded call of a stand-in tool."""

    def __init__(self, when, tool, args):
        self.time = when
        self.tool = tool
        self.args = args

    @property
    def argv(self):
        return [self.tool] + self.args

    @property
    def line(self):
        return " ".join(self.argv)

    def __repr__(self):
        return "Call(%r @ %.3f)" % (self.line, self.time)


class Program:
    """A running program: its output lines with arrival times, and its end."""

    def __init__(self, argv, env, cwd, name, stdin=subprocess.DEVNULL):
        self.name = name
        self.argv = argv
        self.lines = []          # (monotonic time, stream, text)
        self._cond = threading.Condition()
        self._ended_streams = 0
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True)
        self.pid = self.proc.pid
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, "out"), daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, "err"), daemon=True),
        ]
        for t in self._readers:
            t.start()

    def _read(self, stream, tag):
        buf = b""
        while True:
            try:
                chunk = stream.read1(65536)
            except (OSError, ValueError):
                break
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                self._add(tag, line)
        if buf:
            self._add(tag, buf)
        with self._cond:
            self._ended_streams += 1
            self._cond.notify_all()

    def _add(self, tag, raw):
        text = raw.decode("utf-8", "replace").rstrip("\r")
        with self._cond:
            self.lines.append((time.monotonic(), tag, text))
            self._cond.notify_all()

    # -- output ---------------------------------------------------------
    def output(self, stream=None):
        """All lines so far (stream "out", "err" or both)."""
        with self._cond:
            return [t for (_, s, t) in self.lines if stream is None or s == stream]

    def text(self, stream=None):
        return "\n".join(self.output(stream))

    def wait_line(self, pattern, timeout=10.0, start=0, stream=None):
        """Waits for a line matching the regular expression; returns the match.

        `start` is an index into the line list, to wait for lines after a
        point (see `mark()`)."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            i = start
            while True:
                while i < len(self.lines):
                    _, s, t = self.lines[i]
                    i += 1
                    if stream is None or s == stream:
                        m = rx.search(t)
                        if m:
                            return m
                left = deadline - time.monotonic()
                if left <= 0 or (self._ended_streams == 2 and i >= len(self.lines)):
                    raise AssertionError("%s: no line matching %r within %.1f s; output:\n%s"
                                         % (self.name, pattern, timeout, self._tail()))
                self._cond.wait(min(left, 0.2))

    def line_times(self, pattern, stream=None):
        """Arrival times of the lines matching the pattern."""
        rx = re.compile(pattern)
        with self._cond:
            return [when for (when, s, t) in self.lines
                    if (stream is None or s == stream) and rx.search(t)]

    def mark(self):
        with self._cond:
            return len(self.lines)

    def _tail(self, n=60):
        with self._cond:
            return "\n".join("[%s] %s" % (s, t) for (_, s, t) in self.lines[-n:])

    # -- life -----------------------------------------------------------
    def running(self):
        return self.proc.poll() is None

    def wait(self, timeout=10.0):
        """Waits for the end; returns the exit status (negative: signal)."""
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("%s did not end within %.1f s; output:\n%s"
                                 % (self.name, timeout, self._tail()))
        self._join_readers()
        self.check_sanitizers()
        return rc

    def send(self, sig):
        if self.running():
            os.kill(self.pid, sig)

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        """Sends `sig`, waits, kills after `timeout`; returns the exit status."""
        if self.running():
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.pid, signal.SIGKILL)
                self.proc.wait(5)
        self._join_readers()
        self.check_sanitizers()
        return self.proc.returncode

    def kill(self):
        if self.running():
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(5)

    def _join_readers(self):
        # A daemon the program left behind may hold the pipes open: give the
        # readers a moment to drain, then go on.
        for t in self._readers:
            t.join(1.0)

    def close(self):
        for stream in (self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass

    def check_sanitizers(self):
        text = self.text()
        for marker in SANITIZER_MARKERS:
            if marker in text:
                raise AssertionError("%s: sanitizer report:\n%s" % (self.name, self._tail(200)))


class WriteLog:
    """Reads a FIFO on a thread and keeps each chunk written with its time."""

    def __init__(self, path):
        self.path = path
        self._fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        self._writes = []
        self._cond = threading.Condition()
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        import select
        while not self._stop:
            ready, _, _ = select.select([self._fd], [], [], 0.1)
            if not ready:
                continue
            try:
                data = os.read(self._fd, 4096)
            except BlockingIOError:
                continue
            except OSError:
                break
            with self._cond:
                self._writes.append((time.time(), data))
                self._cond.notify_all()

    def writes(self):
        """[(time, bytes)] in order."""
        with self._cond:
            return list(self._writes)

    def data(self):
        return b"".join(d for _, d in self.writes())

    def wait_data(self, want, timeout=10.0):
        """Waits until the bytes written so far end with `want`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not b"".join(d for _, d in self._writes).endswith(want):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("%s: %r not written within %.1f s; got %r"
                                         % (self.path, want, timeout, self.data()))
                self._cond.wait(min(left, 0.2))

    def close(self):
        self._stop = True
        self._thread.join(1.0)
        try:
            os.close(self._fd)
        except OSError:
            pass


class DroneRoot:
    """A temporary root for one test: folders, stand-ins, started programs."""

    def __init__(self, dirs=DEFAULT_DIRS):
        self.path = tempfile.mkdtemp(prefix="drone-root-")
        for d in dirs:
            os.makedirs(os.path.join(self.path, d), exist_ok=True)
        self.standin_dir = os.path.join(self.path, ".standins")
        self.call_log = os.path.join(self.standin_dir, "calls.log")
        os.makedirs(self.standin_dir)
        open(self.call_log, "w").close()
        for tool in GUARDED_TOOLS:
            self.add_standin(tool)
        self.programs = []
        self._write_logs = []

    # -- files ----------------------------------------------------------
    def p(self, path):
        """Host path of a board path: "/netPrivate/param" -> <root>/netPrivate/param."""
        return os.path.join(self.path, path.lstrip("/"))

    def write(self, path, data, mode=None):
        full = self.p(path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        if mode is not None:
            os.chmod(full, mode)
        return full

    def read(self, path, binary=True):
        with open(self.p(path), "rb" if binary else "r") as f:
            return f.read()

    def exists(self, path):
        return os.path.lexists(self.p(path))

    def mkfifo(self, path):
        full = self.p(path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        os.mkfifo(full)
        return full

    # -- stand-ins ------------------------------------------------------
    def add_standin(self, tool, rc=None, out=None):
        """Puts (or re-arms) a recording stand-in for `tool` first on PATH."""
        script = os.path.join(self.standin_dir, tool)
        if tool in _CARD_BODIES:
            text = _STANDIN_LOG + _CARD_BODIES[tool]
        else:
            text = _STANDIN
        text = text.replace("@DIR@", self.standin_dir).replace("@LOG@", self.call_log)
        with open(script, "w") as f:
            f.write(text.replace("@ROOT@", os.path.realpath(self.path)))
        os.chmod(script, 0o755)
        for suffix, value in ((".rc", rc), (".out", out)):
            side = os.path.join(self.standin_dir, tool + suffix)
            if value is None:
                if os.path.exists(side):
                    os.unlink(side)
            else:
                with open(side, "w") as f:
                    f.write(str(value))
        return script

    def add_standin_script(self, tool, body):
        """A stand-in that logs its call like the others, answers a canned
        status if one is set, and otherwise runs the shell text `body`
        (with $root the test's root)."""
        script = os.path.join(self.standin_dir, tool)
        text = (_STANDIN_LOG + body).replace("@DIR@", self.standin_dir).replace("@LOG@", self.call_log)
        with open(script, "w") as f:
            f.write(text.replace("@ROOT@", os.path.realpath(self.path)))
        os.chmod(script, 0o755)
        return script

    def calls(self, tool=None):
        """Recorded stand-in calls, oldest first."""
        with open(self.call_log, "r", errors="replace") as f:
            data = f.read()
        out = []
        for rec in data.split(_RECORD):
            if not rec.startswith("CALL" + _FIELD):
                continue
            fields = rec.split(_FIELD)
            c = Call(float(fields[1]), fields[2], fields[3:])
            if tool is None or c.tool == tool:
                out.append(c)
        return out

    def wait_call(self, tool, timeout=10.0, count=1):
        deadline = time.monotonic() + timeout
        while True:
            got = self.calls(tool)
            if len(got) >= count:
                return got
            if time.monotonic() > deadline:
                raise AssertionError("no call of %s within %.1f s; calls: %r"
                                     % (tool, timeout, self.calls()))
            time.sleep(0.05)

    def write_log(self, path):
        """Makes `path` a FIFO whose every write is logged with its time
        (time.time()); returns the WriteLog.  Programs that open the file
        for writing never block: the log holds it open for reading."""
        log = WriteLog(self.mkfifo(path))
        self._write_logs.append(log)
        return log

    # -- the card -------------------------------------------------------
    def add_card(self, kind="exfat", size_mib=64, claim_mib=None, partition=True):
        """Makes a card: an image of `size_mib` formatted `kind` ("exfat",
        "vfat" or None for none) at /dev/mmcblk0p1 (or /dev/mmcblk0 when
        `partition` is false), the disk node and a size file claiming
        `claim_mib` (default: the image's size).  Returns the image path."""
        if os.environ.get("DRONE_ISOLATED") != "1":
            raise unittest.SkipTest("a card is mounted only in a private mount namespace")
        image = self.p("/dev/mmcblk0p1" if partition else "/dev/mmcblk0")
        os.makedirs(os.path.dirname(image), exist_ok=True)
        with open(image, "wb") as f:
            f.truncate(size_mib << 20)
        if partition:
            open(self.p("/dev/mmcblk0"), "wb").close()
        if kind == "exfat":
            subprocess.run(["mkfs.exfat", image], check=True, stdout=subprocess.DEVNULL)
        elif kind == "vfat":
            subprocess.run(["mkfs.vfat", image], check=True, stdout=subprocess.DEVNULL)
        self.write("/sys/class/block/mmcblk0/size",
                   "%d\n" % ((claim_mib if claim_mib is not None else size_mib) * 2048))
        return image

    def remove_card(self):
        """Unmounts and deletes the card's nodes and size file."""
        self.unmount_all()
        for path in ("/dev/mmcblk0p1", "/dev/mmcblk0", "/sys/class/block/mmcblk0/size"):
            if os.path.lexists(self.p(path)):
                os.unlink(self.p(path))

    def mounts(self):
        """Mounts under this root: {board path: (source, fstype)}."""
        out = subprocess.run(["findmnt", "-rn", "-o", "TARGET,SOURCE,FSTYPE"],
                             capture_output=True, text=True).stdout
        base = os.path.realpath(self.path)
        found = {}
        for line in out.splitlines():
            parts = line.split(" ")
            if len(parts) >= 3 and (parts[0] + "/").startswith(base + "/"):
                target = parts[0][len(base):] or "/"
                found[target] = (parts[1], parts[2])
        return found

    def unmount_all(self, timeout=10.0):
        """Unmounts everything under this root and waits until no FUSE daemon
        or loop device holds a card image."""
        for target in sorted(self.mounts(), key=len, reverse=True):
            subprocess.call(["umount", "-l", self.p(target)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        images = [self.p(p) for p in ("/dev/mmcblk0p1", "/dev/mmcblk0") if os.path.isfile(self.p(p))]

        def released():
            for image in images:
                if subprocess.call(["fuser", "-s", image], stderr=subprocess.DEVNULL) == 0:
                    return False
                if subprocess.run(["losetup", "-j", image], capture_output=True).stdout.strip():
                    return False
            return True
        wait_until(released, timeout, what="card image released")

    def fsck_card(self, image=None):
        """Unmounts the card and checks its file system read-only; returns
        (exit status, output)."""
        self.unmount_all()
        image = image or (self.p("/dev/mmcblk0p1") if os.path.exists(self.p("/dev/mmcblk0p1"))
                          else self.p("/dev/mmcblk0"))
        kind = subprocess.run(["blkid", "-p", "-o", "value", "-s", "TYPE", image],
                              capture_output=True, text=True).stdout.strip()
        tool = {"exfat": "fsck.exfat", "vfat": "fsck.vfat"}.get(kind)
        if tool is None:
            return 1, "no file system on %s (%r)" % (image, kind)
        r = subprocess.run([tool, "-n", image], capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr

    # -- programs -------------------------------------------------------
    def env(self, extra=None):
        env = dict(os.environ)
        env["DRONE_ROOT"] = self.path
        env["PATH"] = self.standin_dir + os.pathsep + env.get("PATH", "/usr/bin:/bin")
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0:halt_on_error=1")
        env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
        if extra:
            env.update(extra)
        return env

    def check_path(self, env):
        """Refuses to go on unless every guarded tool resolves to a stand-in."""
        for tool in GUARDED_TOOLS:
            found = shutil.which(tool, path=env["PATH"])
            if found is None or os.path.dirname(os.path.abspath(found)) != self.standin_dir:
                raise RuntimeError("refusing to start: %s would run %s, not the stand-in"
                                   % (tool, found))

    def start(self, program, *args, env=None, cwd=None, wrapper=(), stdin=subprocess.DEVNULL):
        """Starts a built program (name) or a command (list) under this root.

        `wrapper` is put in front (e.g. ["strace", "-f", ...]); the ARM
        build's emulator goes between the wrapper and the program."""
        e = self.env(env)
        if wrapper and os.path.basename(wrapper[0]) in ("strace", "gdb", "ltrace"):
            # LeakSanitizer cannot run under a tracer.
            e["ASAN_OPTIONS"] = e["ASAN_OPTIONS"].replace("detect_leaks=1", "detect_leaks=0")
        self.check_path(e)
        if isinstance(program, (list, tuple)):
            argv = list(program) + list(args)
            name = os.path.basename(argv[0])
        else:
            argv = run_prefix() + [program_path(program)] + list(args)
            name = program
        argv = list(wrapper) + argv
        proc = Program(argv, e, cwd or self.path, name, stdin=stdin)
        self.programs.append(proc)
        return proc

    def run(self, program, *args, env=None, timeout=30.0, wrapper=(), stdin=subprocess.DEVNULL):
        """Starts a program and waits for its end; returns the Program."""
        proc = self.start(program, *args, env=env, wrapper=wrapper, stdin=stdin)
        proc.rc = proc.wait(timeout)
        return proc

    def pids(self):
        """Processes (ours or daemons they left) whose environment names this root."""
        needle = ("DRONE_ROOT=" + self.path + "\0").encode()
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if needle in f.read() + b"\0":
                        found.append(int(entry))
            except OSError:
                pass
        return found

    def cleanup(self):
        errors = []
        for proc in self.programs:
            try:
                proc.stop(signal.SIGTERM, timeout=5)
            except AssertionError as exc:
                errors.append(str(exc))
            except OSError:
                pass
        if os.path.exists(self.call_log):
            try:
                self.unmount_all(timeout=5)
            except AssertionError as exc:
                errors.append(str(exc))
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for proc in self.programs:
            proc.close()
        for log in self._write_logs:
            log.close()
        shutil.rmtree(self.path, ignore_errors=True)
        if errors:
            raise AssertionError("\n".join(errors))


class TestCase(unittest.TestCase):
    """A test with a fresh `self.root`, cleaned up (programs stopped) after."""

    root_dirs = DEFAULT_DIRS

    def setUp(self):
        self.root = DroneRoot(self.root_dirs)
        self.addCleanup(self.root.cleanup)


def wait_until(predicate, timeout=10.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("%s not reached within %.1f s" % (what, timeout))
        time.sleep(interval)


def _can_isolate():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    return subprocess.call(["unshare", "--net", "--ipc", "--mount", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) == 0


def isolate():
    """Re-runs this script in fresh network, IPC and mount namespaces, loopback up.

    Without the privilege the script runs as it is; CTest then runs such
    tests one at a time."""
    if os.environ.get("DRONE_ISOLATED") == "1":
        ip = shutil.which("ip") or "/usr/sbin/ip"
        if os.path.exists(ip):
            subprocess.call([ip, "link", "set", "lo", "up"])
        return
    if os.environ.get("DRONE_NO_ISOLATE") == "1" or not _can_isolate():
        return
    env = dict(os.environ, DRONE_ISOLATED="1")
    # A private mount namespace: card images are mounted only in there.
    os.execvpe("unshare", ["unshare", "--net", "--ipc", "--mount", "--propagation", "private", "--",
                           sys.executable] + sys.argv, env)


def main():
    isolate()
    unittest.main(verbosity=2)
