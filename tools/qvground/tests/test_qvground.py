"""qvground against the real pilot, black-box: its terminal line under a
pseudo-terminal, its JSON lines against a relay that decodes the same
frames with the test's own peer code, and the offline exit."""
import json
import os
import pty
import select
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.environ.get("DRONE_SOURCE", "."), "pilot", "link", "tests"))

import drone_harness as h  # noqa: E402
from qvlink_peer import StreamDecoder, decode_attitude  # noqa: E402

RELAY_PORT = 19696


class Relay:
    """UDP relay between qvground and pilot that decodes what pilot sends."""

    def __init__(self):
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.1", RELAY_PORT))
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.bind(("127.0.0.1", 0))
        self.client = None
        self.attitude = []   # decoded 1/0 in arrival order
        self.position = []   # 1/8 payloads
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            ready, _, _ = select.select([self.front, self.back], [], [], 0.1)
            for s in ready:
                data, addr = s.recvfrom(4096)
                if s is self.front:
                    self.client = addr
                    self.back.sendto(data, ("127.0.0.1", 9696))
                    continue
                for g, i, p, _ in StreamDecoder().feed(data):
                    if (g, i) == (1, 0):
                        self.attitude.append(decode_attitude(p))
                    elif (g, i) == (1, 8):
                        self.position.append(p)
                if self.client:
                    self.front.sendto(data, self.client)

    def close(self):
        self.stop.set()
        self.thread.join(2)
        self.front.close()
        self.back.close()


class Qvground(h.TestCase):
    def pilot(self):
        self.root.write("/tmp/pilot_id", "0xc0ffee\n")
        proc = self.root.start("pilot")
        proc.wait_line(r"^\[INFO\]\[MAIN\]pilot main:$", timeout=30)
        return proc

    def qvground(self, *args, timeout=20):
        return self.root.run([h.program_path("qvground")],
                             *args, timeout=timeout)

    def test_json_agrees_with_the_relay(self):
        self.pilot()
        relay = Relay()
        self.addCleanup(relay.close)
        proc = self.qvground("--udp-port", str(RELAY_PORT), "--json", "--duration", "3")
        self.assertEqual(proc.rc, 0, proc.text())
        objs = [json.loads(l) for l in proc.output("out")]
        self.assertGreaterEqual(len(objs), 12)
        last = objs[-1]
        self.assertEqual(last["link"], "online")
        self.assertEqual(last["version"], "0.0.2")
        self.assertTrue(last["tcp"])
        self.assertAlmostEqual(last["heart_rate"], 20.0, delta=2.5)
        self.assertAlmostEqual(last["rates"]["1/0"], 10.0, delta=1.5)
        self.assertGreater(len(relay.attitude), 10)
        seen = relay.attitude[-1]
        for key in ("roll", "pitch", "yaw", "height"):
            self.assertAlmostEqual(last[key], seen[key], places=2)
        self.assertEqual((last["mode"], last["armed"]), (seen["mode"], seen["armed"]))
        self.assertEqual(last["device_id"], struct.unpack_from("<I", relay.position[-1], 12)[0])
        self.assertEqual(last["device_id"], 0xC0FFEE)

    def test_terminal_line_is_rewritten_in_place(self):
        self.pilot()
        master, slave = pty.openpty()
        proc = subprocess.Popen([h.program_path("qvground"), "--duration", "2"], stdout=slave,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        os.close(slave)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        data = b""
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            r, _, _ = select.select([master], [], [], 0.2)
            if r:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                data += chunk
            elif proc.poll() is not None:
                break
        os.close(master)
        self.assertEqual(proc.wait(5), 0)
        text = data.decode()
        refreshes = text.split("\r\x1b[K")
        self.assertGreaterEqual(len(refreshes), 8)
        # Every refresh overwrites the same line; only the end adds one.
        self.assertEqual(text.rstrip("\r\n").count("\n"), 0)
        self.assertIn("online", refreshes[-1])
        self.assertIn("disarmed", refreshes[-1])

    def test_no_aircraft_offline_exit_1(self):
        start = time.monotonic()
        proc = self.qvground("--json")
        self.assertEqual(proc.rc, 1)
        self.assertLess(time.monotonic() - start, 8)
        self.assertEqual(json.loads(proc.output("out")[-1])["link"], "offline")

    def test_command_is_acknowledged(self):
        self.pilot()
        proc = self.qvground("--json", "--duration", "5", "takeoff", "1.5")
        reports = [json.loads(l) for l in proc.output("out") if '"command"' in l]
        self.assertEqual(len(reports), 1)
        self.assertEqual(reports[0]["command"], 3)
        self.assertTrue(reports[0]["ack"])


if __name__ == "__main__":
    h.main()
