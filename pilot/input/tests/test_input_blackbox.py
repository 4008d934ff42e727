"""The real pilot with this test playing the radio co-processor and the
handheld remote on ttyS2 (its own frame encoder and decoder, Python's
struct), reading queue 1236 through ctypes, the external port on ttyS1
and the harness's reboot stand-in: the init frame, keys and commands once
per new sequence number, the client role, the telemetry replies, frames
that must change nothing, and the stick path in `pilot debug RC`."""
import ctypes
import os
import pty
import re
import select
import struct
import threading
import time
import tty

import drone_harness as h

IPC_NOWAIT = 0o4000
_libc = ctypes.CDLL(None, use_errno=True)
_libc.msgget.argtypes = [ctypes.c_int, ctypes.c_int]
_libc.msgrcv.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long, ctypes.c_int]
_libc.msgrcv.restype = ctypes.c_ssize_t


IMAGE_POLL = bytes([13, 0, 0, 0, 2, 0, 0, 0])  # pilot's poll of the image process


def queue_messages(key):
    """Every (type, body) waiting on a System V queue, without pilot's
    image-process polls (sent every 0.5 s on 1236 until it answers)."""
    qid = _libc.msgget(key, 0)
    out = []
    if qid < 0:
        return out
    buf = ctypes.create_string_buffer(8 + 64)
    while True:
        n = _libc.msgrcv(qid, buf, 64, 0, IPC_NOWAIT)
        if n < 0:
            return out
        body = buf.raw[8:8 + n]
        if key != 1236 or body != IMAGE_POLL:
            out.append((struct.unpack_from("<q", buf.raw, 0)[0], body))


def frame(tag, payload):
    """FD FD tag payload[12] sum, as the co-processor sends it."""
    p = bytes(payload).ljust(12, b"\0")
    return bytes([0xFD, 0xFD, tag]) + p + bytes([(tag + sum(p)) & 0xFF])


def sticks(seq, ch=(500, 500, 500, 500), key=0, sub=0):
    return frame(seq, struct.pack("<BB4HBB", 1, 0, *ch, key, sub))


def command(seq, code, args=b""):
    return frame(seq, bytes([2, code]) + bytes(args))


def replies(data):
    """(type, data[12]) of pilot's FC FC frames, checking each checksum."""
    out = []
    for i in range(0, len(data) - len(data) % 16, 16):
        f = data[i:i + 16]
        assert f[0] == 0xFC and f[1] == 0xFC, f.hex()
        assert (sum(f[2:15]) & 0xFF) == f[15], f.hex()
        out.append((f[2], f[3:15]))
    return out


def band(v):
    """The dead band the RC module promises, on a stick value."""
    v = max(-1.0, min(1.0, v))
    if abs(v) <= 0.05:
        return 0.0
    return (v - 0.05) / 0.95 if v > 0 else (v + 0.05) / 0.95


class Peer:
    """The co-processor: sends the current frame every 20 ms (the remote
    repeats its frames), and any queued bytes once; keeps what pilot wrote."""

    def __init__(self, master):
        self.master = master
        self.current = None
        self.once = []
        self.rx = bytearray()
        self.sent = 0
        self.lock = threading.Lock()
        self.stop_flag = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        nxt = time.monotonic()
        while not self.stop_flag:
            with self.lock:
                out = b"".join(self.once) + (self.current or b"")
                self.once = []
                if self.current:
                    self.sent += 1
            if out:
                try:
                    os.write(self.master, out)
                except BlockingIOError:
                    pass
            while select.select([self.master], [], [], 0)[0]:
                try:
                    data = os.read(self.master, 4096)
                except OSError:
                    break
                with self.lock:
                    self.rx += data
            nxt += 0.02
            time.sleep(max(0.0, nxt - time.monotonic()))

    def repeat(self, data, frames=0):
        """Sends `data` every 20 ms from now on; waits until it went `frames` times."""
        with self.lock:
            self.current = data
            start = self.sent
        if frames:
            h.wait_until(lambda: self.sent - start >= frames, timeout=10, what="frames sent")

    def send_once(self, data):
        with self.lock:
            self.once.append(data)

    def received(self):
        with self.lock:
            return bytes(self.rx)

    def close(self):
        self.stop_flag = True
        self.thread.join(timeout=5)


class RadioInput(h.TestCase):
    def start(self, *args, client=False):
        self.masters = []
        for i in range(3):
            m, s = pty.openpty()
            tty.setraw(m)
            os.set_blocking(m, False)
            os.symlink(os.ttyname(s), self.root.p("/dev/ttyS%d" % i))
            self.masters.append(m)
            self.addCleanup(os.close, s)
            self.addCleanup(os.close, m)
        if client:
            self.root.write("/netPrivate/wifiActor", "WifiActor=CLIENT")
        self.proc = self.root.start("pilot", *args)
        self.proc.wait_line(r"^\[INFO\]\[MAIN\]pilot main:$", timeout=30)
        self.peer = Peer(self.masters[2])
        self.addCleanup(self.peer.close)
        self.ext = bytearray()
        self.ext_open_seen = False
        h.wait_until(lambda: self.ext_bytes() == b"" and self.ext_open_seen, timeout=10,
                     what="the external port's open bytes")
        return self.proc

    def ext_bytes(self):
        """What pilot wrote on ttyS1 since the last call, after its 16 zero bytes of open."""
        m = self.masters[1]
        while select.select([m], [], [], 0)[0]:
            try:
                self.ext += os.read(m, 4096)
            except OSError:
                break
        if not self.ext_open_seen:
            if len(self.ext) < 16:
                return b""
            self.assertEqual(bytes(self.ext[:16]), bytes(16))
            del self.ext[:16]
            self.ext_open_seen = True
        # The status light shares the line: its frames (CD 03 c1 c2 c3 06,
        # five zeros, their sum) are left out; a cut one waits for its rest.
        out, i, ext = bytearray(), 0, bytes(self.ext)
        while i < len(ext):
            f = ext[i:i + 12]
            if f[:2] == b"\xcd\x03" and len(f) < 12:
                break
            if (len(f) == 12 and f[:2] == b"\xcd\x03" and f[5:11] == bytes([6, 0, 0, 0, 0, 0])
                    and sum(f[1:11]) & 0xFF == f[11]):
                i += 12
                continue
            out.append(ext[i])
            i += 1
        del self.ext[:i]
        return bytes(out)

    def settle(self, data, frames=15):
        """Sends a frame until pilot has surely seen it several times."""
        self.peer.repeat(data, frames)

    def test_init_frame_and_its_lines(self):
        proc = self.start()
        h.wait_until(lambda: len(self.peer.received()) >= 16, timeout=10, what="init frame")
        self.assertEqual(self.peer.received()[:16], bytes([0xFC, 0xFC, 0xFB]) + bytes(12) + bytes([0xFB]))
        out = proc.text()
        self.assertEqual(out.count("[INFO][RC]xn297l stm32 link init ok"), 1)
        self.assertEqual(out.count("[INFO][RC]use xn297l stm32 link"), 1)

    def test_keys_once_per_new_sequence(self):
        proc = self.start()
        self.settle(sticks(10, key=4))  # the first frame only sets the sequence
        self.assertNotIn("calibration started", proc.text())
        self.settle(sticks(11, key=4), 40)  # repeated over many frames
        proc.wait_line(r"\[IMU\]imu acc calibration started", timeout=10)
        self.settle(sticks(11, key=0), 10)
        self.assertEqual(proc.text().count("imu acc calibration started"), 1)
        # Keys 31, 32, 33: one 8-byte message each on queue 1236.
        queue_messages(1236)
        seq = 12
        for key in (31, 32, 33):
            self.settle(sticks(seq, key=key), 20)
            seq += 1
        msgs = []
        h.wait_until(lambda: msgs.extend(queue_messages(1236)) or len(msgs) >= 3, timeout=10, what="3 messages")
        self.settle(sticks(seq - 1), 10)
        msgs.extend(queue_messages(1236))
        self.assertEqual(msgs, [(1, bytes([4, 0, 0, 0, 0, 0, 0, 0])), (1, bytes([2, 0, 0, 0, 0, 0, 0, 0])),
                                (1, bytes([3, 0, 0, 0, 0, 0, 0, 0]))])
        # Key 38: the sub-code's three bytes, framed, on ttyS1; 250 sends nothing.
        self.ext_bytes()
        for sub, body in ((251, [2, 0, 1]), (252, [2, 0, 0]), (253, [4, 50, 11]), (254, [4, 50, 7]), (250, None)):
            self.settle(sticks(seq, key=38, sub=sub), 20)
            seq += 1
            if body is None:
                self.settle(sticks(seq - 1), 10)
                self.assertEqual(self.ext_bytes(), b"", sub)
                continue
            got = bytearray()
            h.wait_until(lambda: got.extend(self.ext_bytes()) or len(got) >= 6, timeout=10, what="framed bytes")
            self.assertEqual(bytes(got), bytes([0xAD, 0xFA] + body + [sum(body) & 0xFF]), sub)
        # Key 43: the client role and one reboot.
        self.settle(sticks(seq, key=43), 20)
        self.root.wait_call("reboot", timeout=15)
        self.assertEqual(self.root.read("/netPrivate/wifiActor"), b"WifiActor=CLIENT")
        self.settle(sticks(seq), 10)
        self.assertEqual(len(self.root.calls("reboot")), 1)

    def test_bad_frames_change_nothing_and_a_split_frame_counts_once(self):
        proc = self.start()
        self.settle(sticks(20))
        bad = bytearray(sticks(21, key=4))
        bad[15] ^= 0x10
        other = bytearray(sticks(21, key=4))
        other[2] = 150
        other[15] = (other[15] - 21 + 150) & 0xFF
        self.settle(bytes(bad), 10)
        self.settle(bytes(other), 10)
        self.settle(sticks(20), 5)
        self.assertNotIn("calibration started", proc.text())
        f = sticks(22, key=4)
        self.peer.repeat(None)
        self.peer.send_once(f[:7])
        time.sleep(0.05)  # the rest in a later cycle (the assertion holds however they fall)
        self.peer.send_once(f[7:])
        proc.wait_line(r"\[IMU\]imu acc calibration started", timeout=10)
        self.settle(sticks(22), 10)
        self.assertEqual(proc.text().count("imu acc calibration started"), 1)

    def test_commands_once_per_sequence_in_the_access_point_role(self):
        proc = self.start()
        self.settle(command(30, 4))
        self.assertNotIn("calibration started", proc.text())
        self.settle(command(31, 4), 30)
        proc.wait_line(r"\[IMU\]imu acc calibration started", timeout=10)
        queue_messages(1236)
        self.settle(command(32, 31), 20)
        self.ext_bytes()
        args = bytes(range(10, 20))
        self.settle(command(33, 38, args), 20)
        self.settle(command(33, 38, args), 5)
        got = bytearray()
        h.wait_until(lambda: got.extend(self.ext_bytes()) or len(got) >= 13, timeout=10, what="framed bytes")
        self.assertEqual(bytes(got), bytes([0xAD, 0xFA]) + args + bytes([sum(args) & 0xFF]))
        self.assertEqual(queue_messages(1236), [(1, bytes([4, 0, 0, 0, 0, 0, 0, 0]))])  # sent before 38
        self.assertEqual(proc.text().count("imu acc calibration started"), 1)
        # A new key sequence resets the command stream: its next new number
        # only sets the sequence again.
        self.settle(sticks(1))
        self.settle(sticks(2))
        self.settle(command(34, 31), 10)
        self.assertEqual(queue_messages(1236), [])
        self.settle(command(35, 31), 10)
        msgs = []
        h.wait_until(lambda: msgs.extend(queue_messages(1236)) or msgs, timeout=10, what="a message")
        self.settle(command(35, 31), 10)
        msgs.extend(queue_messages(1236))
        self.assertEqual(msgs, [(1, bytes([4, 0, 0, 0, 0, 0, 0, 0]))])

    def test_no_command_in_the_client_role(self):
        proc = self.start(client=True)
        queue_messages(1236)
        self.ext_bytes()
        seq = 40
        for code in (4, 31, 38, 4, 31, 38):
            self.settle(command(seq, code, bytes([1, 2, 3])), 8)
            seq += 1
        self.assertNotIn("calibration started", proc.text())
        self.assertEqual(queue_messages(1236), [])
        self.assertEqual(self.ext_bytes(), b"")

    def test_one_reply_per_relayed_message(self):
        self.start()
        h.wait_until(lambda: len(self.peer.received()) >= 16, timeout=10, what="init frame")
        sent = []
        own = frame(0xFB, [5, 100, 0, 0xD0, 0x07, 0, 0, 3, 32])
        for i in range(12):
            seq = 50 + i
            f = sticks(seq) if i % 3 else command(seq, 0)
            sent.append(seq)
            self.peer.send_once(f + own)  # the co-processor's own messages get no reply
            h.wait_until(lambda: len(self.peer.received()) >= 16 * (2 + i), timeout=10, what="reply")
        # One more frame, answered last: nothing else came in between.
        self.peer.send_once(sticks(99))
        sent.append(99)
        h.wait_until(lambda: len(self.peer.received()) >= 16 * 14, timeout=10, what="reply")
        got = replies(self.peer.received()[16:])
        self.assertEqual([t for t, _ in got], sent)
        kinds = [d[0] for _, d in got]
        # kind 10 falls back to 9 without an IMU report
        self.assertEqual(kinds, [9, 9, 1, 9] * 3 + [9])
        for _, d in got:
            if d[0] == 9:
                struct.unpack("<B3b3h2x", d)
            else:
                _, roll, pitch, heading, batt, mode, two, axis, three = struct.unpack("<B3h5B", d)
                self.assertEqual((two, axis, three), (2, 40, 3))

    def test_stick_path_in_the_debug_line(self):
        proc = self.start("debug", "RC")
        pattern = re.compile(r"^\[DEBUG\]\[RC\]([-+]\d+\.\d{3}),([-+]\d+\.\d{3}),([-+]\d+\.\d{3}),([-+]\d+\.\d{3}),(\d+\.\d{3})$")
        table = (500, 520, 480, 763, 237, 1000, 0, 1100)
        # Eight cases, each value of the table once on every axis.
        for i in range(len(table)):
            ch = [table[(i + k) % len(table)] for k in range(4)]
            want = [band((c - 500) / 500.0) for c in ch]
            want[1] = band(-(ch[1] - 500) / 500.0)  # the pitch channel is reversed
            self.peer.repeat(sticks(7, ch))
            deadline = time.monotonic() + 10
            mark = proc.mark()
            last = None
            while time.monotonic() < deadline:
                m = proc.wait_line(pattern, timeout=10, start=mark)
                mark = proc.mark()
                last = [float(m.group(k)) for k in range(1, 5)]
                if all(abs(a - b) <= 0.0011 for a, b in zip(last, want)):
                    break
            self.assertTrue(all(abs(a - b) <= 0.0011 for a, b in zip(last, want)), (ch, last, want))
            self.assertEqual(m.group(5), "10.000")


if __name__ == "__main__":
    h.main()
