"""A small client of Skyrelay's command port for the black-box tests."""
import os
import socket
import time

import drone_harness as h

PORT = 4646
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


class Client:
    """One TCP connection; replies are split at their zero bytes."""

    def __init__(self, port=PORT, timeout=10.0, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock.connect(("127.0.0.1", port))
                break
            except (ConnectionRefusedError, OSError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
                self.sock.close()
                self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                if rcvbuf:
                    self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.buf = b""

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.sock.sendall(data)

    def reply(self, timeout=5.0):
        """The next message with its zero byte, or None when none came in time."""
        deadline = time.monotonic() + timeout
        while b"\0" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                return None
            self.buf += chunk
        msg, self.buf = self.buf.split(b"\0", 1)
        return msg + b"\0"

    def read_exact(self, n, timeout=5.0):
        """Exactly `n` raw bytes (replies that are not JSON), or what came in time."""
        deadline = time.monotonic() + timeout
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def request(self, data, timeout=5.0):
        self.send(data)
        return self.reply(timeout)

    def command(self, data, timeout=5.0):
        """The reply to a request, passing over reports ({"REPORT": ...})
        that the service may send at any time (storage, signal)."""
        self.send(data)
        deadline = time.monotonic() + timeout
        while True:
            msg = self.reply(max(0.0, deadline - time.monotonic()))
            if msg is None or not msg.startswith(b'{ "REPORT":'):
                return msg

    def closed_by_peer(self, timeout=5.0):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


def start_service(test, config=None, hostapd=None, env=None, wrapper=()):
    """Starts Skyrelay under the test's root with the fixture settings."""
    test.root.write("/netPrivate/config.ini", config if config is not None else fixture("config_in.ini"))
    test.root.write("/netPrivate/hostapd.conf", hostapd if hostapd is not None else fixture("hostapd.conf"))
    e = {"TZ": "UTC"}
    if env:
        e.update(env)
    proc = test.root.start("Skyrelay", env=e, wrapper=wrapper)
    proc.wait_line(r"enter tcp Server", timeout=30)
    return proc


def send_handled(proc, client, body, timeout=10.0):
    """Sends a request that gets no reply and waits until the service has
    taken it, so that the next request is not read together with it."""
    mark = proc.mark()
    client.send(body)
    proc.wait_line(r"^cmd_handle: cmd = ", start=mark, timeout=timeout)


def connect(test, proc, **kw):
    """A client admitted by the service (waits for its admission line)."""
    mark = proc.mark()
    c = Client(**kw)
    test.addCleanup(c.close)
    proc.wait_line(r"TcpClientOpen: clientSocket = \d+", start=mark)
    return c
