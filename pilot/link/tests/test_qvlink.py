"""pilot's ground link, black-box: the real program under a temporary root,
talked to over loopback (in the test's own network namespace) by the
independent peer of qvlink_peer.py."""
import os
import re
import shutil
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import drone_harness as h  # noqa: E402
from qvlink_peer import Peer, StreamDecoder, crc16, frame  # noqa: E402

LENGTHS = [53, 19, 25, 6, 2, 16, 32, 10, 20, 8, 21]
ONLINE = r"^\[INFO\]\[SYS\]qvlink online$"
OFFLINE = r"^\[INFO\]\[SYS\]qvlink offline$"


class Link(h.TestCase):
    def pilot(self, role=None, pilot_id=None):
        if role is not None:
            self.root.write("/netPrivate/wifiActor", role)
        if pilot_id is not None:
            self.root.write("/tmp/pilot_id", pilot_id)
        proc = self.root.start("pilot")
        proc.wait_line(r"^\[INFO\]\[MAIN\]pilot main:$", timeout=30)
        return proc

    def peer(self, port=9696):
        p = Peer(port)
        self.addCleanup(p.close)
        return p

    def online(self, proc, peer):
        mark = proc.mark()
        peer.heartbeats(True)
        proc.wait_line(ONLINE, timeout=5, start=mark)

    # -- framing --------------------------------------------------------------
    def test_framing_table(self):
        proc = self.pilot()
        peer = self.peer()
        self.online(proc, peer)
        peer.connect_tcp()
        proc.wait_line(r"^\[INFO\]\[NET\]TCP accept:127\.0\.0\.1,\d+$", timeout=5)
        ver = frame(0, 2)
        two_flow = frame(0, 1, b"\x01") + frame(0, 1)
        swapped = bytearray(frame(0, 2))
        swapped[-1], swapped[-2] = swapped[-2], swapped[-1]
        for how in ("udp", "tcp"):
            with self.subTest(how=how):
                send = peer.send_udp if how == "udp" else peer.tcp.sendall
                # Heartbeats share the UDP channel's parser: none may fall
                # between the pieces (the link stays online for 3 s).
                peer.heartbeats(how == "tcp")
                time.sleep(0.2)
                mark = peer.rx.mark()
                # Garbage, then a start byte whose empty frame fails its checksum.
                send(b"\x00\x13\xfb" + b"\xfa\x00\x01\x00\x02\x00\x00")
                send(ver[:3])
                time.sleep(0.05)
                send(ver[3:])
                send(two_flow)
                got = peer.rx.wait(0, 1, count=2, start=mark)
                time.sleep(0.2)
                v = peer.rx.select(0, 2, start=mark)
                self.assertEqual(len(v), 1)
                self.assertEqual(len(v[0][5]), 27)
                self.assertEqual(v[0][4], b"0.0.2" + bytes(15))
                self.assertEqual(len(peer.rx.select(0, 1, start=mark)), 2)
                for f in got:
                    self.assertEqual(f[4], struct.pack("<HHI", 2, 0, 0))
                # Replies come in request order.
                order = [(f[2], f[3]) for f in peer.rx.select(0, None, start=mark) if f[3] != 3]
                self.assertEqual(order, [(0, 2), (0, 1), (0, 1)])
                # Swapped checksum: nothing; the next good frame is answered.
                mark = peer.rx.mark()
                send(bytes(swapped))
                time.sleep(0.3)
                self.assertEqual(peer.rx.select(0, 2, start=mark), [])
                send(ver)
                peer.rx.wait(0, 2, start=mark)

    # -- liveness -------------------------------------------------------------
    def test_heartbeats_and_online_rule(self):
        proc = self.pilot()
        peer = self.peer()
        # A connection before the first heartbeat waits in the backlog.
        early = socket.create_connection(("127.0.0.1", 9697), timeout=5)
        self.addCleanup(early.close)
        peer.send(0, 2)  # makes pilot know its peer, but is no heartbeat
        peer.rx.wait(0, 3, count=3, timeout=5)
        time.sleep(0.5)
        self.assertFalse([l for l in proc.output() if "TCP accept" in l or "qvlink online" in l])
        self.online(proc, peer)
        proc.wait_line(r"TCP accept:127\.0\.0\.1", timeout=5)
        out = proc.output()
        self.assertLess(out.index("[INFO][SYS]qvlink online"),
                        [i for i, l in enumerate(out) if "TCP accept" in l][0])
        # 0/3 every 0.05 s: 38-42 in 2 s.
        first = peer.rx.wait(0, 3, count=1)[-1][0]
        time.sleep(2.3)
        beats = [f for f in peer.rx.select(0, 3) if first <= f[0] < first + 2.0]
        self.assertGreaterEqual(len(beats), 38)
        self.assertLessEqual(len(beats), 42)
        self.assertEqual(beats[0][5], bytes.fromhex("FA0101000300 1F0D".replace(" ", "")))
        # Silence: offline 3 s later, the connection ends.
        peer.connect_tcp()
        proc.wait_line(r"TCP accept", timeout=5, start=proc.mark() - 1)
        mark = proc.mark()
        peer.heartbeats(False)
        quiet = time.monotonic()
        proc.wait_line(OFFLINE, timeout=6, start=mark)
        gone = time.monotonic() - quiet
        self.assertGreater(gone, 2.7)
        self.assertLess(gone, 4.0)
        self.assertTrue(peer.tcp_eof.wait(2), "no end of file on the connection")
        proc.wait_line(r"^\[INFO\]\[NET\]TCP shutdown$", timeout=2, start=mark)
        # Heartbeats again: a new connection is accepted and served.
        self.online(proc, peer)
        mark = proc.mark()
        peer.connect_tcp()
        proc.wait_line(r"TCP accept", timeout=5, start=mark)
        rx = peer.rx.mark()
        peer.tcp.sendall(frame(0, 2))
        peer.rx.wait(0, 2, start=rx)

    # -- streams --------------------------------------------------------------
    def test_stream_rate_ack_and_period(self):
        proc = self.pilot()
        peer = self.peer()
        self.online(proc, peer)
        mark = peer.rx.mark()
        peer.send(2, 1, bytes([0, 10]))
        ack = peer.rx.wait(0, 0, start=mark)[0]
        self.assertEqual(ack[4], b"\x00\x02\x01")
        first = peer.rx.wait(1, 0, start=mark)[0]
        # The acknowledgement goes out before the stream starts.
        self.assertLess(peer.rx.select(None, None, start=mark).index(ack),
                        peer.rx.select(None, None, start=mark).index(first))
        got = peer.rx.wait(1, 0, count=31, timeout=6, start=mark)
        times = [f[0] for f in got[:31]]
        mean = (times[-1] - times[0]) / 30
        self.assertAlmostEqual(mean, 0.1, delta=0.002)
        self.assertEqual(len(got[0][4]), 53)
        peer.send(2, 1, bytes([0, 0]))
        time.sleep(0.3)
        after = peer.rx.mark()
        time.sleep(0.5)
        self.assertEqual(peer.rx.select(1, 0, start=after), [])

    def test_all_slots_lengths_and_fixed_content(self):
        proc = self.pilot(pilot_id="0x1a2b3c4d\n")
        peer = self.peer()
        self.online(proc, peer)
        mark = peer.rx.mark()
        for slot in range(11):
            peer.send(2, 1, bytes([slot, 20]))
        peer.rx.wait(0, 0, count=11, start=mark)
        for slot in range(11):
            with self.subTest(slot=slot):
                got = peer.rx.wait(1, slot, count=3, start=mark)
                self.assertEqual({len(f[4]) for f in got}, {LENGTHS[slot]})
        self.assertEqual(peer.rx.select(1, 9, start=mark)[0][4], bytes.fromhex("0115010000000000"))
        p8 = peer.rx.select(1, 8, start=mark)[0][4]
        self.assertEqual(struct.unpack_from("<I", p8, 12)[0], 0x1A2B3C4D)
        p10 = peer.rx.select(1, 10, start=mark)[0][4]
        self.assertEqual(p10[16], 255)
        p0 = peer.rx.select(1, 0, start=mark)[0][4]
        self.assertEqual(p0[52], 2)
        self.assertEqual(p0[42], 0)  # disarmed
        # Slot 11 is refused and changes nothing.
        mark = proc.mark()
        peer.send(2, 1, bytes([11, 5]))
        proc.wait_line(r"^\[INFO\]\[LINK\]qvlink_stream_set_rate 11 >= 11$", timeout=5,
                       start=mark)
        # A message too short for its fields is ignored.
        peer.send(2, 1, bytes([3]))
        for slot in range(11):
            peer.send(2, 1, bytes([slot, 0]))
        time.sleep(0.3)
        after = peer.rx.mark()
        time.sleep(0.4)
        self.assertEqual(peer.rx.select(1, None, start=after), [])

    # -- client role ----------------------------------------------------------
    def test_role_from_mode_file(self):
        cases = [
            (b"WifiActor=CLIENT", "client"),
            (b"WifiActor=CLIENTxyz", "client"),
            (b"WifiActor=SERVER", "server"),
            (b"WifiActor=CLIEN", "server"),
            (b"", "server"),
            (None, "server"),
        ]
        for content, role in cases:
            with self.subTest(content=content):
                path = self.root.p("/netPrivate/wifiActor")
                if os.path.exists(path):
                    os.unlink(path)
                if content is not None:
                    self.root.write("/netPrivate/wifiActor", content)
                proc = self.root.start("pilot")
                proc.wait_line(r"^\[INFO\]\[NET\](client|server) mode$", timeout=30)
                self.assertIn("[INFO][NET]%s mode" % role, proc.output())
                proc.wait_line(r"^\[INFO\]\[NET\]UDP init ok$", timeout=10)
                port = 13146 if role == "client" else 9696
                probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                with self.assertRaises(OSError):
                    probe.bind(("0.0.0.0", port))
                probe.close()
                proc.stop()

    def listener(self):
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind(("127.0.0.1", 18001))
        srv.listen(1)
        srv.settimeout(5)
        self.addCleanup(srv.close)
        return srv

    def test_client_connects_to_the_address_and_streams_there(self):
        srv = self.listener()
        proc = self.pilot(role=b"WifiActor=CLIENT")
        peer = self.peer(13146)
        peer.send(3, 3, bytes([127, 0, 0, 1]))
        conn, _ = srv.accept()
        self.addCleanup(conn.close)
        peer.adopt_tcp(conn)
        proc.wait_line(r"^\[INFO\]\[NET\]TCP ip:127\.0\.0\.1 port:18001 init$", timeout=5)
        proc.wait_line(ONLINE, timeout=5)
        mark = peer.rx.mark()
        peer.heartbeats(True)
        peer.send(2, 1, bytes([0, 20]))
        peer.send(2, 1, bytes([9, 20]))
        ack = peer.rx.wait(0, 0, count=2, start=mark, source="tcp")
        self.assertEqual(ack[0][4], b"\x00\x02\x01")
        peer.rx.wait(1, 0, count=5, start=mark, source="tcp")
        peer.rx.wait(1, 9, count=5, start=mark, source="tcp")
        # Everything on the connection; no heartbeat from the aircraft.
        self.assertEqual(peer.udp_datagrams, [])
        self.assertEqual(peer.rx.select(0, 3), [])
        # A second address while connected is ignored.
        peer.send(3, 3, bytes([127, 0, 0, 2]))
        time.sleep(1.5)
        self.assertEqual(len([l for l in proc.output() if "TCP ip:" in l]), 1)
        self.assertEqual(peer.tcp_decoder.skipped, 0)

    def test_client_failed_connect_is_reported_once_and_retried_on_request(self):
        proc = self.pilot(role=b"WifiActor=CLIENT")
        peer = self.peer(13146)
        peer.send(3, 3, bytes([127, 0, 0, 1]))  # nobody listens on 18001
        proc.wait_line(r"^\[INFO\]\[NET\]TCP connect failed$", timeout=5)
        time.sleep(5)
        self.assertEqual(len([l for l in proc.output() if "TCP ip:" in l]), 1)
        self.assertEqual(len([l for l in proc.output() if "TCP connect failed" in l]), 1)
        srv = self.listener()
        peer.send(3, 3, bytes([127, 0, 0, 1]))
        conn, _ = srv.accept()
        conn.close()
        h.wait_until(lambda: len([l for l in proc.output() if "TCP ip:" in l]) == 2, timeout=5,
                     what="a second attempt")

    def test_stalled_reader_never_stalls_the_loop(self):
        self.root.write("/dev/STM8s", b"")
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind(("127.0.0.1", 18001))
        srv.listen(1)
        srv.settimeout(5)
        self.addCleanup(srv.close)
        proc = self.pilot(role=b"WifiActor=CLIENT")
        peer = self.peer(13146)
        peer.heartbeats(True)
        peer.send(3, 3, bytes([127, 0, 0, 1]))
        conn, _ = srv.accept()
        self.addCleanup(conn.close)
        for slot in range(11):
            peer.send(2, 1, bytes([slot, 200]))
        # Nobody reads for a while.
        stall = 8.0
        size0, t0 = os.path.getsize(self.root.p("/dev/STM8s")), time.monotonic()
        errs0 = len([l for l in proc.output() if l.startswith("[ERR][MAIN]run:")])
        time.sleep(stall)
        size1, t1 = os.path.getsize(self.root.p("/dev/STM8s")), time.monotonic()
        reports = [l for l in proc.output() if l.startswith("[ERR][MAIN]run:")][errs0:]
        rate = (size1 - size0) / 6 / (t1 - t0)
        # A send that waited for the stalled reader would make one cycle's
        # work last as long as the stall; a loaded machine only delays a
        # cycle now and then by a few milliseconds.
        runs = [float(re.match(r"\[ERR\]\[MAIN\]run:([0-9.]+)ms", l).group(1)) for l in reports]
        self.assertLess(max(runs, default=0.0), 1000.0, reports[:5])
        if not h.is_emulated() and not h.sanitized():
            self.assertGreater(rate, 450)
            self.assertLess(len(reports), 250 * stall, reports[:5])
        self.assertGreater(rate, 100)
        self.assertTrue(proc.running())
        self.assertNotIn("[INFO][NET]TCP shutdown", proc.output())
        # Reading again: every frame parses, none cut.
        dec = StreamDecoder()
        conn.settimeout(1.0)
        frames = []
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            try:
                data = conn.recv(65536)
            except socket.timeout:
                break
            if not data:
                break
            frames += dec.feed(data)
        self.assertGreater(len(frames), 1000)
        self.assertEqual(dec.skipped, 0)
        self.assertEqual({f[1] for f in frames if f[0] == 1}, set(range(11)))
        for g, i, p, _ in frames:
            if g == 1:
                self.assertEqual(len(p), LENGTHS[i])

    # -- nothing before a peer -------------------------------------------------
    def test_nothing_is_sent_before_a_peer(self):
        if h.is_emulated() or not shutil.which("strace"):
            self.skipTest("needs strace on the host")
        trace = self.root.p("/tmp/net.trace")
        proc = self.root.start("pilot", wrapper=("strace", "-f", "-qq", "-o", trace, "-e",
                                                 "trace=sendto,sendmsg,write"))
        proc.wait_line(r"^\[INFO\]\[MAIN\]pilot main:$", timeout=30)
        time.sleep(1.0)  # twenty heartbeat periods
        with open(trace) as f:
            self.assertEqual([l for l in f if "sendto(" in l or "sendmsg(" in l], [])
        peer = self.peer()
        peer.send(0, 2)
        peer.rx.wait(0, 3, count=2)
        h.wait_until(lambda: "sendto(" in open(trace).read(), timeout=5, what="a traced send")

    # -- start-up failure -------------------------------------------------------
    def test_udp_port_taken_exits_1(self):
        taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        taken.bind(("0.0.0.0", 9696))
        self.addCleanup(taken.close)
        proc = self.root.run("pilot", timeout=30)
        self.assertEqual(proc.rc, 1)
        text = proc.text()
        self.assertIn("UDP connect failed", text)
        self.assertIn(os.strerror(98), text)
        self.assertNotIn("pilot main:", text)


if __name__ == "__main__":
    assert crc16(b"123456789") == 0x6F91
    assert frame(0, 3, b"\x00") == bytes.fromhex("FA010100030 01F0D".replace(" ", ""))
    assert frame(2, 1, b"\x00\x0a") == bytes.fromhex("FA020102010 00A92C7".replace(" ", ""))
    h.main()
