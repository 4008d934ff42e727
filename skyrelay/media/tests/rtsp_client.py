"""A small RTSP/RTP client for the live-stream tests.

Speaks just enough RTSP (DESCRIBE, SETUP over TCP-interleaved or UDP,
PLAY, TEARDOWN) to look at what the server says and sends, packet by
packet, which ffmpeg does not show.
"""

import re
import socket
import struct
import time

URL = "rtsp://127.0.0.1:7070/H264VideoSMS"


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        return self.headers.get(name.lower())


def nal_types(payload):
    """NAL unit types carried by one H.264 RTP payload (RFC 6184)."""
    if not payload:
        return []
    t = payload[0] & 0x1F
    if t == 24:  # STAP-A
        out, i = [], 1
        while i + 2 <= len(payload):
            n = struct.unpack(">H", payload[i:i + 2])[0]
            if i + 2 < len(payload):
                out.append(payload[i + 2] & 0x1F)
            i += 2 + n
        return out
    if t == 28:  # FU-A: report the type at the start fragment only
        if len(payload) > 1 and payload[1] & 0x80:
            return [payload[1] & 0x1F]
        return []
    return [t]


class RtspClient:
    def __init__(self, url=URL, host="127.0.0.1", port=7070, timeout=10.0):
        self.url = url
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.cseq = 0
        self.buf = b""
        self.session = None
        self.track = None
        self.rtp = []          # (arrival time, channel, rtp payload bytes)
        self.udp = None

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
        if self.udp:
            for s in self.udp:
                s.close()

    # -- RTSP ------------------------------------------------------------
    def request(self, method, url=None, headers=None):
        self.cseq += 1
        lines = ["%s %s RTSP/1.0" % (method, url or self.url), "CSeq: %d" % self.cseq,
                 "User-Agent: drone-test"]
        if self.session:
            lines.append("Session: %s" % self.session)
        for k, v in (headers or {}).items():
            lines.append("%s: %s" % (k, v))
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        while True:
            resp = self._read_message()
            if resp is not None:
                return resp

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("server closed the connection")
        self.buf += data

    def _read_message(self):
        """Reads one RTSP response; interleaved RTP met on the way is kept."""
        while True:
            if self.buf.startswith(b"$"):
                if len(self.buf) < 4:
                    self._fill()
                    continue
                ch, n = self.buf[1], struct.unpack(">H", self.buf[2:4])[0]
                if len(self.buf) < 4 + n:
                    self._fill()
                    continue
                self._keep(ch, self.buf[4:4 + n])
                self.buf = self.buf[4 + n:]
                continue
            if b"\r\n\r\n" not in self.buf:
                self._fill()
                continue
            head, rest = self.buf.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            headers = {}
            for ln in lines[1:]:
                if ":" in ln:
                    k, v = ln.split(":", 1)
                    headers[k.strip().lower()] = v.strip()
            n = int(headers.get("content-length", "0"))
            while len(rest) < n:
                self._fill()
                head, rest = self.buf.split(b"\r\n\r\n", 1)
            body = rest[:n]
            self.buf = rest[n:]
            if not lines[0].startswith("RTSP/1.0"):
                continue  # a request from the server: ignore
            status = int(lines[0].split()[1])
            return Response(status, headers, body.decode("latin-1"))

    def _keep(self, channel, packet):
        if channel % 2 == 0 and len(packet) >= 12:
            self.rtp.append((time.monotonic(), channel, self._rtp_payload(packet)))

    @staticmethod
    def _rtp_payload(packet):
        cc = packet[0] & 0x0F
        off = 12 + 4 * cc
        if packet[0] & 0x10 and len(packet) >= off + 4:
            off += 4 + 4 * struct.unpack(">H", packet[off + 2:off + 4])[0]
        return packet[off:]

    def describe(self):
        r = self.request("DESCRIBE", headers={"Accept": "application/sdp"})
        m = re.search(r"^a=control:(\S+)", r.body.split("m=video", 1)[-1], re.M)
        if m:
            ctl = m.group(1)
            self.track = ctl if ctl.startswith("rtsp:") else self.url + "/" + ctl
        return r

    def setup(self, transport="tcp"):
        if self.track is None:
            self.describe()
        if transport == "tcp":
            tr = "RTP/AVP/TCP;unicast;interleaved=0-1"
        else:
            self.udp = []
            # An even/odd pair of local ports.
            while True:
                a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                a.bind(("127.0.0.1", 0))
                p = a.getsockname()[1]
                if p % 2:
                    a.close()
                    continue
                b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                try:
                    b.bind(("127.0.0.1", p + 1))
                except OSError:
                    a.close()
                    b.close()
                    continue
                self.udp = [a, b]
                break
            tr = "RTP/AVP;unicast;client_port=%d-%d" % (p, p + 1)
        r = self.request("SETUP", url=self.track, headers={"Transport": tr})
        if r.status == 200:
            self.session = r.header("session").split(";")[0]
        return r

    def play(self):
        return self.request("PLAY", headers={"Range": "npt=0.000-"})

    def teardown(self):
        return self.request("TEARDOWN")

    # -- RTP ---------------------------------------------------------------
    def receive(self, seconds):
        """Collects RTP for a while (interleaved or UDP)."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if self.udp:
                self.udp[0].settimeout(max(0.01, end - time.monotonic()))
                try:
                    pkt = self.udp[0].recv(65536)
                except socket.timeout:
                    continue
                self._keep(0, pkt)
            else:
                self.sock.settimeout(max(0.01, end - time.monotonic()))
                try:
                    self._fill()
                except socket.timeout:
                    continue
                while self.buf.startswith(b"$") and len(self.buf) >= 4:
                    n = struct.unpack(">H", self.buf[2:4])[0]
                    if len(self.buf) < 4 + n:
                        break
                    self._keep(self.buf[1], self.buf[4:4 + n])
                    self.buf = self.buf[4 + n:]
        self.sock.settimeout(10.0)
        return self.rtp

    def receive_until(self, predicate, timeout=5.0):
        """Collects RTP until predicate(nal types so far) holds."""
        end = time.monotonic() + timeout
        while time.monotonic() < end and not predicate(self.nal_sequence()):
            self.receive(0.1)
        return self.nal_sequence()

    def nal_sequence(self):
        out = []
        for _, _, payload in self.rtp:
            out.extend(nal_types(payload))
        return out
