"""An independent qvlink peer for the tests: frames, checksum, decoding.

Written from the protocol description, sharing no code with pilot: the
checksum is computed bit by bit here and checked against python3-crcmod.
"""
import socket
import struct
import threading
import time

import crcmod

_CRCMOD = crcmod.mkCrcFun(0x11021, initCrc=0xFFFF, rev=True, xorOut=0x0000)


def crc16(data):
    """CRC-16/MCRF4XX: reflected polynomial 0x1021 (0x8408), start 0xFFFF, no final xor."""
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    assert crc == _CRCMOD(bytes(data)), "crc disagrees with crcmod"
    return crc


def frame(group, msg_id, payload=b"", seq=1):
    body = bytes([len(payload), seq, group, msg_id]) + bytes(payload)
    return b"\xfa" + body + struct.pack("<H", crc16(body))


class StreamDecoder:
    """Cuts a byte stream into frames; counts the bytes that belong to none."""

    def __init__(self):
        self.buf = b""
        self.skipped = 0

    def feed(self, data):
        self.buf += data
        out = []
        while True:
            i = self.buf.find(b"\xfa")
            if i < 0:
                self.skipped += len(self.buf)
                self.buf = b""
                return out
            self.skipped += i
            self.buf = self.buf[i:]
            if len(self.buf) < 7:
                return out
            n = self.buf[1]
            if len(self.buf) < n + 7:
                return out
            raw = self.buf[:n + 7]
            if struct.unpack_from("<H", raw, n + 5)[0] != crc16(raw[1:n + 5]):
                self.skipped += 1
                self.buf = self.buf[1:]
                continue
            out.append((raw[3], raw[4], raw[5:5 + n], raw))
            self.buf = self.buf[n + 7:]


def decode_attitude(p):
    """Message 1/0 as a dict."""
    roll, pitch, yaw, vx, vy, vz, px, py, height = struct.unpack_from("<9f", p, 0)
    _, mode, pct, volt, _, headfree, armed = struct.unpack_from("<7B", p, 36)
    lx, ly = struct.unpack_from("<2f", p, 43)
    axis, last = p[51], p[52]
    return dict(roll=roll, pitch=pitch, yaw=yaw, vel=(vx, vy, vz), pos=(px, py), height=height,
                mode=mode, battery_percent=pct, battery_voltage=volt / 10.0, headfree=headfree,
                armed=armed, loc=(lx, ly), axis=axis, last=last)


class Received:
    """Frames received, with arrival times, waited on with deadlines."""

    def __init__(self):
        self.frames = []  # (time, source, group, id, payload, raw)
        self.cond = threading.Condition()

    def add(self, source, frames):
        now = time.monotonic()
        with self.cond:
            for g, i, p, raw in frames:
                self.frames.append((now, source, g, i, p, raw))
            self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.frames)

    def select(self, group=None, msg_id=None, start=0, source=None):
        with self.cond:
            return [f for f in self.frames[start:]
                    if (group is None or f[2] == group) and (msg_id is None or f[3] == msg_id)
                    and (source is None or f[1] == source)]

    def wait(self, group, msg_id, count=1, timeout=5.0, start=0, source=None):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                got = self.select(group, msg_id, start, source)
                if len(got) >= count:
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %d x %d/%d within %.1f s (got %d)"
                                         % (count, group, msg_id, timeout, len(got)))
                self.cond.wait(min(left, 0.1))


class Peer:
    """The app's side: a UDP socket towards pilot, an optional TCP connection,
    a heartbeat sender, and receiver threads that decode everything."""

    def __init__(self, port=9696, host="127.0.0.1"):
        self.addr = (host, port)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.udp.settimeout(0.1)
        self.rx = Received()
        self.udp_datagrams = []  # (time, bytes)
        self.tcp = None
        self.tcp_decoder = StreamDecoder()
        self.tcp_eof = threading.Event()
        self._beat = threading.Event()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._udp_loop, daemon=True),
                         threading.Thread(target=self._beat_loop, daemon=True)]
        for t in self._threads:
            t.start()

    def close(self):
        self._stop.set()
        self._beat.clear()
        for t in self._threads:
            t.join(2)
        self.udp.close()
        if self.tcp:
            self.tcp.close()

    # -- sending ------------------------------------------------------------
    def send_udp(self, data):
        self.udp.sendto(data, self.addr)

    def send(self, group, msg_id, payload=b""):
        self.send_udp(frame(group, msg_id, payload))

    def heartbeats(self, on):
        if on:
            self._beat.set()
        else:
            self._beat.clear()

    def _beat_loop(self):
        nxt = time.monotonic()
        while not self._stop.is_set():
            if not self._beat.wait(0.1):
                nxt = time.monotonic()
                continue
            self.send(0, 3, b"\x00")
            nxt += 0.05
            time.sleep(max(0.0, nxt - time.monotonic()))

    def _udp_loop(self):
        while not self._stop.is_set():
            try:
                data, _ = self.udp.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            self.udp_datagrams.append((time.monotonic(), data))
            dec = StreamDecoder()
            self.rx.add("udp", dec.feed(data))

    # -- TCP ----------------------------------------------------------------
    def connect_tcp(self, port=9697, host="127.0.0.1"):
        if self.tcp:
            self.tcp.close()
        self.tcp = socket.create_connection((host, port), timeout=5)
        self.tcp_eof.clear()
        self.tcp_decoder = StreamDecoder()
        threading.Thread(target=self._tcp_loop, args=(self.tcp,), daemon=True).start()
        return self.tcp

    def adopt_tcp(self, sock):
        """Reads frames from a connection that pilot opened (client role)."""
        if self.tcp:
            self.tcp.close()
        self.tcp = sock
        self.tcp_eof.clear()
        self.tcp_decoder = StreamDecoder()
        threading.Thread(target=self._tcp_loop, args=(sock,), daemon=True).start()

    def _tcp_loop(self, sock):
        sock.settimeout(0.1)
        while not self._stop.is_set():
            try:
                data = sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            self.rx.add("tcp", self.tcp_decoder.feed(data))
        self.tcp_eof.set()
