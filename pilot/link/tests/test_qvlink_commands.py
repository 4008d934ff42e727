"""pilot's parameter and flight-log messages, black-box: the real program
under a temporary root, driven over TCP by the independent peer of
qvlink_peer.py; the log file is compared byte for byte and decoded with
struct."""
import os
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import drone_harness as h  # noqa: E402
from qvlink_peer import Peer, frame  # noqa: E402

ONLINE = r"^\[INFO\]\[SYS\]qvlink online$"


def record(name, value, total=0, index=0):
    n = name.encode() if isinstance(name, str) else name
    return struct.pack("<HH", total, index) + n[:40].ljust(40, b"\0") + struct.pack("<f", value)


def unpack_record(p):
    total, index = struct.unpack_from("<HH", p, 0)
    name = p[4:44].split(b"\0")[0].decode()
    return total, index, name, struct.unpack_from("<f", p, 44)[0]


def unpack_chunk(p):
    total, index, count = struct.unpack_from("<iiB", p, 0)
    return total, index, count, p[9:9 + count], p[9 + count:]


def param_file(data):
    values = {}
    for line in data.decode().split("\r\n"):
        parts = line.split()
        if len(parts) == 2:
            values[parts[0]] = float(parts[1])
    return values


class Commands(h.TestCase):
    def setUp(self):
        super().setUp()
        if not os.path.exists(self.root.p("/mnt")):
            os.makedirs(self.root.p("/mnt"))

    def start(self, pilot_id=None):
        if pilot_id is not None:
            self.root.write("/tmp/pilot_id", pilot_id)
        proc = self.root.start("pilot")
        proc.wait_line(r"^\[INFO\]\[MAIN\]pilot main:$", timeout=30)
        peer = Peer()
        self.addCleanup(peer.close)
        mark = proc.mark()
        peer.heartbeats(True)
        proc.wait_line(ONLINE, timeout=5, start=mark)
        peer.connect_tcp()
        proc.wait_line(r"TCP accept:127\.0\.0\.1", timeout=5)
        return proc, peer

    def get(self, peer, name, count=1):
        """4/1 for a name, then one for the store's head entry "count" as a
        probe: returns the replies for `name` once the probe's has arrived
        (requests are answered in order)."""
        mark = peer.rx.mark()
        peer.tcp.sendall(frame(4, 1, struct.pack("<h", 0) + name))
        peer.tcp.sendall(frame(4, 1, struct.pack("<h", 0) + b"count"))
        got = peer.rx.wait(4, 2, start=mark, count=1, timeout=5)
        deadline = time.monotonic() + 5
        while not any(unpack_record(f[4])[2] == "count" for f in got):
            self.assertLess(time.monotonic(), deadline, "probe reply missing")
            got = peer.rx.wait(4, 2, start=mark, count=len(got) + 1, timeout=5)
        return [unpack_record(f[4]) for f in got if unpack_record(f[4])[2] != "count"]

    # -- parameters -----------------------------------------------------------
    def test_parameters_set_get_list_save(self):
        proc, peer = self.start()
        h.wait_until(lambda: self.root.exists("/netPrivate/param")
                     and len(self.root.read("/netPrivate/param")) > 0, timeout=10,
                     what="first parameter file")
        first = param_file(self.root.read("/netPrivate/param"))
        names = [n for n in first if n != "count"]
        self.assertGreaterEqual(len(names), 1)
        target = names[-1]

        cases = [
            # (what, payload sent as 4/2, value expected afterwards)
            ("good", record(target, 1.25), 1.25),
            ("short by one byte", record(target, 7.5)[:47], 1.25),
            ("extra bytes", record(target, -3.5) + b"\x01\x02\x03", -3.5),
            ("name of 40 bytes, no terminator", record(target.encode().ljust(40, b"X"), 9.0), -3.5),
            ("empty name", record(b"", 4.0), -3.5),
        ]
        for what, payload, want in cases:
            with self.subTest(what=what):
                peer.tcp.sendall(frame(4, 2, payload))
                got = self.get(peer, target.encode())
                self.assertEqual(len(got), 1, got)
                self.assertEqual(got[0], (0, 0, target, want))
        # Unknown names, and a name cut at 40 bytes, get no reply.
        for name in (b"NO_SUCH_PARAMETER", target.encode() + b"Y" * 40, b""):
            with self.subTest(unknown=name):
                self.assertEqual(self.get(peer, name), [])
        # A name from offset 2 to the end, with a terminator and junk after it.
        self.assertEqual(self.get(peer, target.encode() + b"\0junk"), [(0, 0, target, -3.5)])

        # The whole list: records 1..count in order, each total = count.
        mark = peer.rx.mark()
        peer.tcp.sendall(frame(4, 1, struct.pack("<h", -1)))
        count = len(names)
        got = [unpack_record(f[4]) for f in peer.rx.wait(4, 2, start=mark, count=count)]
        time.sleep(0.2)
        got = [unpack_record(f[4]) for f in peer.rx.select(4, 2, start=mark)]
        self.assertEqual([g[1] for g in got], list(range(1, count + 1)))
        self.assertEqual({g[0] for g in got}, {count})
        listed = {g[2]: g[3] for g in got}
        self.assertEqual(set(listed), set(names))
        self.assertEqual(listed[target], -3.5)
        # After a list, single replies carry its total.
        self.assertEqual(self.get(peer, target.encode()), [(count, 0, target, -3.5)])

        # 4/3 1 does not save, 4/3 0 saves what the list showed.
        peer.tcp.sendall(frame(4, 3, b"\x01"))
        peer.tcp.sendall(frame(4, 3, b"\x00"))
        h.wait_until(lambda: param_file(self.root.read("/netPrivate/param")).get(target) == -3.5,
                     timeout=5, what="saved parameter file")
        saved = param_file(self.root.read("/netPrivate/param"))
        for name, value in listed.items():
            self.assertAlmostEqual(saved[name], value, places=4, msg=name)
        proc.stop()
        proc.check_sanitizers()

    # -- flight log -----------------------------------------------------------
    def wait_log(self, path, size):
        h.wait_until(lambda: os.path.exists(self.root.p(path))
                     and os.path.getsize(self.root.p(path)) >= size, timeout=15,
                     what="%s of %d bytes" % (path, size))

    def chunks(self, peer, indices):
        """Single-chunk requests, then chunk 1 as an end marker; returns the
        replies to `indices` once the marker has come back."""
        mark = peer.rx.mark()
        for k in indices:
            peer.tcp.sendall(frame(5, 0, struct.pack("<i", k)))
        peer.tcp.sendall(frame(5, 0, struct.pack("<i", 1)))
        got = peer.rx.wait(5, 1, start=mark)
        deadline = time.monotonic() + 5
        while unpack_chunk(got[-1][4])[1] != 1 or len(got) <= indices.count(1):
            self.assertLess(time.monotonic(), deadline, "end marker missing")
            got = peer.rx.wait(5, 1, start=mark, count=len(got) + 1)
        return [unpack_chunk(f[4]) for f in got[:-1]]

    def test_log_download_and_single_chunks(self):
        proc, peer = self.start()
        path = "/mnt/log.bin"
        self.wait_log(path, 5400)

        # Single chunks: the first, one inside, the end, past the end, bad indices.
        size = os.path.getsize(self.root.p(path))
        last_full = size // 230
        got = self.chunks(peer, [1, 7, last_full + 50, 0, -2, 2 ** 31 - 1])
        data = self.root.read(path)
        self.assertEqual([(g[1], g[2]) for g in got], [(1, 230), (7, 230)])
        self.assertEqual(got[0][3], data[:230])
        self.assertEqual(got[1][3], data[6 * 230:7 * 230])
        self.assertEqual(got[0][0], 0)  # no download yet

        # The whole file as it was when asked.
        mark = peer.rx.mark()
        before = os.path.getsize(self.root.p(path))
        peer.tcp.sendall(frame(5, 0, struct.pack("<i", -1)))
        first = peer.rx.wait(5, 1, start=mark)[0]
        total = unpack_chunk(first[4])[0]
        after = os.path.getsize(self.root.p(path))
        self.assertGreaterEqual(total, before // 230 + 1)
        self.assertLessEqual(total, after // 230 + 1)
        got = [unpack_chunk(f[4]) for f in peer.rx.wait(5, 1, start=mark, count=total, timeout=20)]
        self.assertEqual([g[1] for g in got], list(range(1, total + 1)))
        self.assertEqual({g[0] for g in got}, {total})
        for g in got:
            self.assertEqual(g[4], bytes(230 - g[2]))  # zeros past the count
        self.assertEqual({g[2] for g in got[:-1]}, {230})
        self.assertLess(got[-1][2], 230)
        blob = b"".join(g[3] for g in got)
        self.assertEqual(len(blob) // 230 + 1, total)
        out = os.path.join(self.root.path, "download.bin")
        with open(out, "wb") as f:
            f.write(blob)
        cmp = subprocess.run(["cmp", "-n", str(len(blob)), out, self.root.p(path)])
        self.assertEqual(cmp.returncode, 0)
        # Nothing more once it is done; single chunks now carry its total.
        self.assertEqual(self.chunks(peer, [2])[0][:3], (total, 2, 230))
        self.assertEqual(len(peer.rx.select(5, 1, start=mark)), total + 2)
        proc.stop()
        proc.check_sanitizers()

    def test_the_tmp_log_is_served(self):
        os.rmdir(self.root.p("/mnt"))
        self.root.write("/mnt", b"not a folder")
        proc, peer = self.start()
        self.wait_log("/tmp/log.bin", 1000)
        got = self.chunks(peer, [2])
        self.assertEqual(got[0][3], self.root.read("/tmp/log.bin")[230:460])
        proc.stop()
        proc.check_sanitizers()


    # -- upload ---------------------------------------------------------------
    def upload_start(self, peer, path, count, action=0):
        raw = path if isinstance(path, bytes) else path.encode()
        peer.tcp.sendall(frame(6, 0, bytes([action]) + raw[:80].ljust(80, b"\0")
                               + struct.pack("<H", count)))

    def chunk(self, peer, index, data):
        peer.tcp.sendall(frame(6, 1, struct.pack("<H", index) + data))

    def statuses(self, peer, start):
        return [struct.unpack("<HB", f[4][:3]) for f in peer.rx.select(6, 2, start=start)]

    def wait_status(self, peer, start, want, timeout=5):
        deadline = time.monotonic() + timeout
        while True:
            got = [s for s in self.statuses(peer, start) if s[1] in want]
            if got:
                return got[0], time.monotonic()
            self.assertLess(time.monotonic(), deadline, "no upload status %s" % (want,))
            time.sleep(0.01)

    def test_upload_is_written_beside_the_target_and_renamed(self):
        trace = os.path.join(self.root.path, "strace.txt")
        proc = self.root.start("pilot", wrapper=(
            "strace", "-f", "-qq", "-o", trace, "-e", "trace=openat,fsync,rename,renameat,renameat2"))
        proc.wait_line(r"^\[INFO\]\[MAIN\]pilot main:$", timeout=60)
        peer = Peer()
        self.addCleanup(peer.close)
        peer.heartbeats(True)
        proc.wait_line(ONLINE, timeout=10)
        peer.connect_tcp()
        proc.wait_line(r"TCP accept:127\.0\.0\.1", timeout=10)
        data = os.urandom(100000)
        mark = peer.rx.mark()
        self.upload_start(peer, "/netPrivate/upload.bin", 500)
        for i in range(500):
            self.chunk(peer, i + 1, data[i * 200:(i + 1) * 200])
        self.chunk(peer, 0, bytes(200))    # outside 1..count: ignored
        self.chunk(peer, 501, bytes(200))
        status, _ = self.wait_status(peer, mark, (2, 3), timeout=10)
        self.assertEqual(status, (500, 2))
        proc.wait_line(r"^\[INFO\]\[LINK\]qvlink file done$", timeout=5)
        target = self.root.p("/netPrivate/upload.bin")
        self.assertEqual(subprocess.run(["sha256sum", target], capture_output=True).stdout.split()[0],
                         subprocess.run(["sha256sum"], input=data, capture_output=True).stdout.split()[0])
        self.assertFalse(os.path.exists(target + ".new"))
        proc.stop()
        with open(trace) as f:
            lines = f.read().splitlines()
        tmp = [i for i, l in enumerate(lines) if "upload.bin.new" in l and "openat" in l and "O_CREAT" in l]
        self.assertTrue(tmp, "no temporary opened")
        ren = [i for i, l in enumerate(lines) if "rename" in l and "upload.bin.new" in l]
        self.assertTrue(ren, "no rename")
        fsyncs = [i for i, l in enumerate(lines) if "fsync(" in l]
        self.assertTrue(any(tmp[0] < i < ren[0] for i in fsyncs), "no fsync before the rename")
        self.assertTrue(any(i > ren[0] for i in fsyncs), "no folder fsync after the rename")

    def test_stalled_and_refused_uploads_leave_the_old_file(self):
        proc, peer = self.start()
        old = b"the old file\n" * 10
        self.root.write("/netPrivate/target.bin", old)
        # Stopped chunks: progress every 0.2 s, then failure 1 s after the last.
        mark = peer.rx.mark()
        self.upload_start(peer, "/netPrivate/target.bin", 3)
        self.chunk(peer, 1, b"x" * 200)
        self.chunk(peer, 2, b"y" * 200)
        sent = time.monotonic()
        status, when = self.wait_status(peer, mark, (2, 3), timeout=5)
        self.assertEqual(status, (2, 3))
        self.assertGreater(when - sent, 0.8)
        self.assertLess(when - sent, 2.0)
        progress = [s for s in self.statuses(peer, mark) if s[1] == 1]
        self.assertGreaterEqual(len(progress), 3)
        self.assertLessEqual(len(progress), 6)
        proc.wait_line(r"^\[INFO\]\[LINK\]qvlink file fail$", timeout=2)
        self.assertEqual(self.root.read("/netPrivate/target.bin"), old)
        self.assertEqual(sorted(os.listdir(self.root.p("/netPrivate"))).count("target.bin.new"), 0)
        # Chunks after the failure change nothing.
        self.chunk(peer, 3, b"z" * 200)

        bad = [
            ("relative", b"netPrivate/x.bin", 1),
            ("empty", b"", 1),
            ("dot-dot", b"/netPrivate/../x.bin", 1),
            ("dot-dot at the end", b"/netPrivate/..", 1),
            ("folder", b"/netPrivate/", 1),
            ("not terminated", b"/" + b"a" * 79, 1),
            ("count 0", b"/netPrivate/x.bin", 0),
            ("count too large", b"/netPrivate/x.bin", 65535),
        ]
        for what, path, count in bad:
            with self.subTest(what=what):
                before = sorted(os.listdir(self.root.path))
                mark = peer.rx.mark()
                self.upload_start(peer, path, count)
                self.chunk(peer, 1, b"q" * 200)
                status, _ = self.wait_status(peer, mark, (1, 2, 3), timeout=5)
                self.assertEqual(status, (0, 3))
                self.assertEqual(sorted(os.listdir(self.root.path)), before)
                self.assertEqual(os.listdir(self.root.p("/netPrivate")).count("x.bin"), 0)
        # A short start is ignored: no status at all, then a good one works.
        mark = peer.rx.mark()
        peer.tcp.sendall(frame(6, 0, b"\0/netPrivate/x.bin"))
        self.upload_start(peer, "/netPrivate/target.bin", 1, action=1)
        self.chunk(peer, 1, b"n" * 200)
        status, _ = self.wait_status(peer, mark, (2, 3), timeout=5)
        self.assertEqual(status, (1, 2))
        self.assertEqual(self.root.read("/netPrivate/target.bin"), b"n" * 200)
        # Action 1 ends pilot normally.
        self.assertEqual(proc.wait(timeout=10), 0)
        proc.check_sanitizers()


    # -- missions -------------------------------------------------------------
    def test_mission_items_checksum_and_clear(self):
        device_id = 0x12345678
        proc, peer = self.start(pilot_id="0x%08x\n" % device_id)
        items = [(1, 50, 1, (120, 0, 0, 0, 0, 0)), (2, 100, 3, (150, -50, 0, 0, 0, 0)),
                 (3, 150, 2, (0,) * 6), (4, 25, 50, struct.unpack("<6h", bytes([3, 0, 0xA1, 0xB2, 0xC3]) + bytes(6) + b"\xff"))]

        def item(count, index, time_, type_, p):
            return struct.pack("<HHHB6h", count, index, time_, type_, *p)

        for index, time_, type_, p in items:
            peer.tcp.sendall(frame(3, 2, item(4, index, time_, type_, p)))
        # 1/8 carries the checksum at offset 8: 1 + 3 + 2 + 50.
        peer.tcp.sendall(frame(2, 1, bytes([8, 20])))

        def checksum(start):
            f = peer.rx.wait(1, 8, start=start)[-1]
            return struct.unpack_from("<H", f[4], 8)[0]

        def one(index):
            mark = peer.rx.mark()
            peer.tcp.sendall(frame(3, 1, struct.pack("<H", index)))
            return struct.unpack("<HHHB6h", peer.rx.wait(3, 2, start=mark)[0][4])

        def listing(n):
            """The whole list: n items, each carrying the count n; a single
            get afterwards comes after the last of them."""
            mark = peer.rx.mark()
            peer.tcp.sendall(frame(3, 1, struct.pack("<H", 0xFFFF)))
            peer.rx.wait(3, 2, start=mark, count=n)
            one(1024)
            got = [struct.unpack("<HHHB6h", f[4]) for f in peer.rx.select(3, 2, start=mark)][:-1]
            self.assertEqual(len(got), n)
            self.assertEqual({g[0] for g in got} | {n}, {n})
            return got

        h.wait_until(lambda: checksum(peer.rx.mark()) == 56, timeout=5, what="checksum 56")
        got = listing(4)
        self.assertEqual([g[1:] for g in got], [(i, t, ty) + p for i, t, ty, p in items])
        # A count of 1025 is ignored (the item is stored); index 0 and 1025 are not.
        peer.tcp.sendall(frame(3, 2, item(1025, 1024, 7, 9, (1,) * 6)))
        peer.tcp.sendall(frame(3, 2, item(4, 0, 7, 9, (1,) * 6)))
        peer.tcp.sendall(frame(3, 2, item(4, 1025, 7, 9, (1,) * 6)))
        peer.tcp.sendall(frame(3, 2, item(4, 3, 150, 2, (0,) * 6)[:18]))  # short: ignored
        got = listing(4)
        self.assertEqual([g[1:] for g in got], [(i, t, ty) + p for i, t, ty, p in items])
        self.assertEqual(one(1024), (4, 1024, 7, 9) + (1,) * 6)
        self.assertEqual(checksum(peer.rx.mark()), 56)
        # Addressed writes and clears: a foreign id changes nothing.
        pid = device_id ^ 1
        peer.tcp.sendall(frame(3, 5, struct.pack("<I", pid) + item(4, 1, 50, 5, (0,) * 6)))
        peer.tcp.sendall(frame(3, 0, b"\x02" + struct.pack("<I", pid)))
        self.assertEqual(listing(4), got)
        # Our own id: 3/5 writes, 3/0 with selector 2 clears.
        peer.tcp.sendall(frame(3, 5, struct.pack("<I", device_id) + item(4, 1, 51, 6, (0,) * 6)))
        self.assertEqual(one(1), (4, 1, 51, 6) + (0,) * 6)
        h.wait_until(lambda: checksum(peer.rx.mark()) == 61, timeout=5, what="checksum 61")
        peer.tcp.sendall(frame(3, 0, b"\x02" + struct.pack("<I", device_id)))
        self.assertEqual(listing(0), [])
        self.assertEqual(one(1024), (0, 1024, 0, 0) + (0,) * 6)
        h.wait_until(lambda: checksum(peer.rx.mark()) == 0, timeout=5, what="checksum 0")
        proc.stop()
        proc.check_sanitizers()


    # -- control messages -----------------------------------------------------
    def test_headfree_addressed_and_wifi_role(self):
        self.root.add_standin("reboot")
        device_id = 0x0BADCAFE
        proc, peer = self.start(pilot_id="0x%08x\n" % device_id)
        line = r"^\[INFO\]\[RC\]headfree:%d$"
        cases = [
            # (what, message, head-free value that follows, or None)
            ("direct", frame(2, 7, b"\x01"), 1),
            ("extra bytes", frame(2, 7, b"\x00\x05\x06"), 0),
            ("short", frame(2, 7, b""), None),
            ("addressed here", frame(2, 15, struct.pack("<IB", device_id, 7) + b"\x01" + bytes(15)), 1),
            ("foreign id", frame(2, 15, struct.pack("<IB", device_id ^ 1, 7) + b"\x00" + bytes(15)), None),
            ("inner id 15", frame(2, 15, struct.pack("<IB", device_id, 15)
                                  + struct.pack("<IB", device_id, 7) + b"\x00" + bytes(11)), None),
            ("addressed, short", frame(2, 15, struct.pack("<IB", device_id, 7) + b"\x00" + bytes(14)), None),
        ]
        state = 0
        for what, msg, want in cases:
            with self.subTest(what=what):
                mark = proc.mark()
                peer.tcp.sendall(msg)
                # A toggle afterwards shows that the case was handled first.
                probe = 1 - (state if want is None else want)
                peer.tcp.sendall(frame(2, 7, bytes([probe])))
                proc.wait_line(line % probe, timeout=5, start=mark)
                got = [l for l in proc.output()[mark:] if "headfree:" in l]
                expect = ([] if want is None else ["[INFO][RC]headfree:%d" % want])
                self.assertEqual(got, expect + ["[INFO][RC]headfree:%d" % probe])
                state = probe
        # 2/10: a 20-byte name with no terminator and a passphrase: the
        # client role is written and the system restarts once.
        peer.tcp.sendall(frame(2, 10, b"\x01" + b"N" * 20 + b"secretpass"))
        self.root.wait_call("reboot", timeout=10)
        self.assertEqual(self.root.read("/netPrivate/wifiActor"), b"WifiActor=CLIENT")
        conf = self.root.read("/netPrivate/wpa_supplicant.conf")
        self.assertIn(b'"' + b"N" * 20 + b'"', conf)
        self.assertNotIn("secretpass", proc.text())
        proc.stop()
        proc.check_sanitizers()


if __name__ == "__main__":
    h.main()
