"""Skyrelay's microSD card: mount, storage reports, free-space watch, format.

The card is an image file at the board root's /dev/mmcblk0p1; the harness's
mount stand-in mounts it by FUSE inside this test's private mount namespace.
"""
import json
import os
import signal
import subprocess
import time

import drone_harness as h
from skyrelay_client import connect, start_service

MIB = 1 << 20
REMOVED = b'{ "REPORT": 0, "PARAM": { "online": 0 } }\0'
THUMB_FAIL = b'{ "CMD": 77, "PARAM": -1, "RESULT": -1 }\0'


def decode(msg):
    """A reply without its zero byte, as (key, value) pairs in order."""
    assert msg is not None and msg.endswith(b"\0"), msg
    return json.loads(msg[:-1], object_pairs_hook=list)


def statvfs_mib(path):
    s = os.statvfs(path)
    total = s.f_blocks * s.f_frsize >> 20
    free = s.f_bfree * s.f_frsize >> 20
    return [("online", 1), ("freeSpace", free), ("usedSpace", (s.f_blocks - s.f_bfree) * s.f_frsize >> 20),
            ("totalSpace", total)]


def m_card(client):
    reply = dict(decode(client.command('{"CMD":0}')))
    return dict(reply["PARAM"])["M_CARD"]


def next_report(client, timeout=8.0):
    """The next storage report, skipping nothing else (reports only)."""
    msg = client.reply(timeout)
    assert msg is not None, "no storage report within %.1f s" % timeout
    return msg


def reset(test):
    """Between cases: programs stopped, card gone, call log empty."""
    for proc in test.root.programs:
        proc.stop()
    test.root.remove_card()
    open(test.root.call_log, "w").close()


class Card(h.TestCase):
    reset = reset

    def assert_card_clean(self):
        rc, out = self.root.fsck_card()
        self.assertEqual(rc, 0, out)

    def start(self, **kw):
        proc = start_service(self, **kw)
        return proc

    def test_start_up_mounts_each_kind_through_the_fallback(self):
        for kind, fstype in (("exfat", "fuseblk"), ("vfat", "fuse.fusefat")):
            with self.subTest(kind=kind):
                self.root.add_card(kind)
                proc = self.start()
                proc.wait_line(r"^card mount success !$")
                proc.wait_line(r"^card_mount:\d+-mount /dev/mmcblk0p1\(exFAT\) success!$")
                mount = self.root.calls("mount")
                self.assertEqual([c.args for c in mount],
                                 [[self.root.p("/dev/mmcblk0p1"), self.root.p("/mnt/")]])
                self.assertEqual(self.root.mounts()["/mnt"][1], fstype)
                for d in ("photo", "video", "photo/thumb", "video/thumb"):
                    self.assertTrue(os.path.isdir(self.root.p("/mnt/" + d)), d)
                c = connect(self, proc)
                self.assertEqual(m_card(c), statvfs_mib(self.root.p("/mnt")))
                c.close()
                self.assertEqual(proc.stop(), 0)
                self.assert_card_clean()
                self.reset()

    def test_no_card(self):
        proc = self.start()
        proc.wait_line(r"^storage_mgr_init: card no detect!$")
        c = connect(self, proc)
        self.assertEqual(m_card(c), [("online", 0)])
        self.assertEqual(self.root.calls("mount"), [])

    def test_size_limit_and_whole_disk_node(self):
        # (claimed MiB, partition node, online, mount called)
        cases = ((65536, True, 1, "/dev/mmcblk0p1"), (65537, True, 2, None),
                 (64, False, 1, "/dev/mmcblk0"))
        for claim, partition, online, device in cases:
            with self.subTest(claim=claim, partition=partition):
                self.root.add_card("exfat", claim_mib=claim, partition=partition)
                proc = self.start()
                c = connect(self, proc)
                got = m_card(c)
                if online == 1:
                    self.assertEqual(got, statvfs_mib(self.root.p("/mnt")))
                    self.assertEqual([x.args[0] for x in self.root.calls("mount")], [self.root.p(device)])
                else:
                    self.assertEqual(got, [("online", 2)])
                    self.assertEqual(self.root.calls("mount"), [])
                    self.assertTrue(any("card capacity is larger than 32GB,not support !" in l
                                        for l in proc.output()))
                c.close()
                proc.stop()
                self.reset()

    def test_removal_and_reinsertion_reach_both_clients(self):
        self.root.add_card("exfat")
        proc = self.start()
        a = connect(self, proc)
        b = connect(self, proc)
        away = self.root.p("/tmp/away")
        os.makedirs(away)
        for node in ("mmcblk0p1", "mmcblk0"):
            os.rename(self.root.p("/dev/" + node), os.path.join(away, node))
        mark = proc.mark()
        proc.send(signal.SIGUSR2)
        proc.wait_line(r"^card_detection: get signal 12$", start=mark)
        self.assertEqual(a.reply(8), REMOVED)
        self.assertEqual(b.reply(8), REMOVED)
        # The replies can reach the clients before the service's own lines
        # reach us: wait for the unmount line itself.
        proc.wait_line(r"^card unmount success !$", start=mark)
        lines = proc.output()[mark:]
        stop = lines.index("card_detection: ask the recorder to stop")
        self.assertLess(stop, lines.index("card unmount success !"))
        self.assertEqual(lines.count("card_detection: ask the recorder to stop"), 1)
        self.assertNotIn("/mnt", self.root.mounts())
        self.assertEqual(a.command('{"CMD":77,"PARAM":{"filetype":1,"pagenum":1,"pagesize":10}}'),
                         THUMB_FAIL)
        self.root.unmount_all()
        for node in ("mmcblk0p1", "mmcblk0"):
            os.rename(os.path.join(away, node), self.root.p("/dev/" + node))
        mark = proc.mark()
        proc.send(signal.SIGUSR2)
        proc.wait_line(r"^card mount success !$", start=mark)
        for client in (a, b):
            report = decode(next_report(client))
            self.assertEqual(report[0], ("REPORT", 0))
            self.assertEqual(report[1][1], statvfs_mib(self.root.p("/mnt")))
        proc.stop()
        self.assert_card_clean()

    def test_free_space_watch(self):
        self.root.add_card("exfat", size_mib=64)
        proc = self.start()
        c = connect(self, proc)
        mnt = self.root.p("/mnt")

        def fill(name, free_mib):
            s = os.statvfs(mnt)
            size = s.f_bfree * s.f_frsize - free_mib * MIB
            with open(os.path.join(mnt, name), "wb") as f:
                f.write(b"\0" * size)
                f.flush()
                os.fsync(f.fileno())

        fill("a", 12)
        report = decode(next_report(c))
        self.assertEqual(report[1][1], statvfs_mib(mnt))
        self.assertEqual(dict(report[1][1])["freeSpace"], 12)
        mark = proc.mark()
        fill("b", 9)
        report = decode(next_report(c))
        self.assertEqual(dict(report[1][1])["freeSpace"], 9)
        # No change for two periods: no report and no second stop.
        self.assertIsNone(c.reply(4.5))
        self.assertEqual(proc.output()[mark:].count("storage_status: ask the recorder to stop"), 1)
        os.unlink(os.path.join(mnt, "b"))
        report = decode(next_report(c))
        self.assertEqual(report[1][1], statvfs_mib(mnt))
        proc.stop()
        self.assert_card_clean()


class Format(h.TestCase):
    def format(self, client, param='{"filesystem":1}'):
        body = '{"CMD":62}' if param is None else '{"CMD":62,"PARAM":%s}' % param
        return client.command(body, timeout=30)

    def test_cluster_size_follows_the_card_size(self):
        self.root.add_card("exfat")
        self.root.add_standin("mkfs.vfat", rc=0)   # answers without formatting
        proc = start_service(self)
        c = connect(self, proc)
        cases = ((1, "8"), (4095, "8"), (4096, "32"), (4097, "32"), (8191, "32"), (8192, "32"),
                 (8193, "64"), (16000, "64"), (65536, "64"), ("text", "32"), (None, "32"))
        size_file = self.root.p("/sys/class/block/mmcblk0/size")
        for size, want in cases:
            with self.subTest(size=size):
                if size is None:
                    os.unlink(size_file)
                else:
                    self.root.write("/sys/class/block/mmcblk0/size",
                                    "%d\n" % (size * 2048) if isinstance(size, int) else "text\n")
                before = len(self.root.calls("mkfs.vfat"))
                self.assertEqual(self.format(c), b'{ "CMD": 62, "RESULT": 0 }\0')
                call = self.root.calls("mkfs.vfat")[before:]
                self.assertEqual([x.args for x in call],
                                 [["-s", want, self.root.p("/dev/mmcblk0p1")]])
                self.assertIn("/mnt", self.root.mounts())
        proc.stop()
        self.assertEqual(self.root.fsck_card()[0], 0)

    def test_real_format_at_16000_mib(self):
        self.root.add_card("vfat", size_mib=256, claim_mib=16000)
        proc = start_service(self)
        proc.wait_line(r"^card mount success !$")
        with open(self.root.p("/mnt/photo/thumb/220101000000_00.jpg"), "wb") as f:
            f.write(b"x" * 100)
        c = connect(self, proc)
        self.assertEqual(self.format(c), b'{ "CMD": 62, "RESULT": 0 }\0')
        self.assertEqual(self.root.mounts()["/mnt"][1], "fuse.fusefat")
        for d, want in (("photo", ["thumb"]), ("video", ["thumb"]), ("photo/thumb", []),
                        ("video/thumb", [])):
            self.assertEqual(os.listdir(self.root.p("/mnt/" + d)), want, d)
        listed = decode(c.command('{"CMD":77,"PARAM":{"filetype":1}}'))
        self.assertEqual(dict(dict(listed)["PARAM"])["filelist"], [])
        proc.stop()
        self.root.unmount_all()
        r = subprocess.run(["fsck.vfat", "-n", "-v", self.root.p("/dev/mmcblk0p1")],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("32768 bytes per cluster", r.stdout)

    def test_refusals_and_failures(self):
        self.root.add_card("vfat", size_mib=32)
        proc = start_service(self)
        c = connect(self, proc)
        fail = b'{ "CMD": 62, "RESULT": -1 }\0'
        # (PARAM, mkfs stand-in: None = not run, else its status, or "kill")
        cases = (('{"filesystem":2}', None), (None, None), ('{}', None), ('{"filesystem":"1"}', None),
                 ('{"filesystem":1}', 1), ('{"filesystem":1}', "kill"))
        for param, mkfs in cases:
            with self.subTest(param=param, mkfs=mkfs):
                if mkfs == "kill":
                    script = os.path.join(self.root.standin_dir, "mkfs.vfat")
                    with open(script, "w") as f:
                        f.write("#!/bin/sh\nkill -KILL $$\n")
                    os.chmod(script, 0o755)
                elif mkfs is not None:
                    self.root.add_standin("mkfs.vfat", rc=mkfs)
                before = len(self.root.calls("mkfs.vfat"))
                self.assertEqual(self.format(c, param), fail)
                ran = len(self.root.calls("mkfs.vfat")) - before
                self.assertEqual(ran, 1 if mkfs == 1 else 0)
                if mkfs is None:
                    self.assertIn("/mnt", self.root.mounts())
        proc.stop()
        self.root.add_standin("mkfs.vfat")
        self.assertEqual(self.root.fsck_card()[0], 0)

    def test_an_unformatted_card_is_formatted_and_mounted(self):
        self.root.add_card(None, size_mib=32)
        proc = start_service(self)
        c = connect(self, proc)
        self.assertEqual(m_card(c), [("online", 0)])
        self.assertEqual(self.format(c), b'{ "CMD": 62, "RESULT": 0 }\0')
        self.assertEqual(m_card(c), statvfs_mib(self.root.p("/mnt")))
        proc.stop()
        self.assertEqual(self.root.fsck_card()[0], 0)


if __name__ == "__main__":
    h.main()
