"""Skyrelay's thumbnail lists (command 77) and file deletion (command 78) on
an exFAT card image mounted by FUSE in this test's mount namespace."""
import json
import os
import signal

import drone_harness as h
from skyrelay_client import connect, send_handled, start_service

FAIL_77 = b'{ "CMD": 77, "PARAM": -1, "RESULT": -1 }\0'
THUMBS = "/mnt/photo/thumb/"


def thumb_name(i):
    return "2201010000%02d_00.jpg" % i


class Catalogue(h.TestCase):
    def setUp(self):
        super().setUp()
        self.root.add_card("exfat")
        self.proc = start_service(self)
        self.proc.wait_line(r"^card mount success !$")
        self.c = connect(self, self.proc)

    def tearDown(self):
        self.proc.stop()
        rc, out = self.root.fsck_card()
        self.assertEqual(rc, 0, out)

    def refresh(self):
        """Card change with the card present: mount kept, lists rebuilt."""
        mark = self.proc.mark()
        self.proc.send(signal.SIGUSR2)
        self.proc.wait_line(r"^card mount success !$", start=mark)
        msg = self.c.reply(8)
        self.assertTrue(msg.startswith(b'{ "REPORT": 0, "PARAM": { "online": 1,'), msg)

    def put(self, board, data):
        with open(self.root.p(board), "wb") as f:
            f.write(data)

    def ask(self, **param):
        return self.c.command('{"CMD":77,"PARAM":%s}' % json.dumps(param))

    def test_pages_names_and_bytes(self):
        for i in range(25):
            self.put(THUMBS + thumb_name(i), os.urandom(700 + 37 * i))
        self.refresh()
        newest_first = [thumb_name(i) for i in range(24, -1, -1)]
        for page, size, want in ((1, 10, newest_first[:10]), (2, 10, newest_first[10:20]),
                                 (3, 10, newest_first[20:]), (1, 12, newest_first[:10]),
                                 (2, 7, newest_first[7:14])):
            with self.subTest(page=page, size=size):
                raw = self.ask(filetype=1, listtype=0, pagenum=page, pagesize=size)
                self.assertIn(b'"folder": "mnt\\/photo"', raw)
                reply = json.loads(raw[:-1])
                self.assertEqual(reply["RESULT"], 0)
                self.assertEqual(reply["PARAM"]["pagenum"], page)
                self.assertEqual(reply["PARAM"]["pagesize"], len(want))
                files = reply["PARAM"]["filelist"]
                self.assertEqual([f["name"] for f in files], want)
                self.assertEqual([f["size"] for f in files],
                                 [os.stat(self.root.p(THUMBS + n)).st_size for n in want])
                # The same page as bytes: the files one after the other.
                data = b"".join(self.root.read(THUMBS + n) for n in want)
                self.c.send('{"CMD":77,"PARAM":{"filetype":1,"listtype":1,"pagenum":%d,'
                            '"pagesize":%d}}' % (page, size))
                self.assertEqual(self.c.read_exact(len(data)), data)
                # No zero byte follows: the next reply is whole.
                self.assertTrue(self.c.command('{"CMD":0}').startswith(b'{ "CMD": 0,'))
        everything = json.loads(self.ask(filetype=1)[:-1])
        self.assertEqual(everything["PARAM"]["pagesize"], 25)
        self.assertEqual([f["name"] for f in everything["PARAM"]["filelist"]], newest_first)

    def test_refusals(self):
        for i in range(25):
            self.put(THUMBS + thumb_name(i), b"x" * (i + 1))
        self.refresh()
        for param in ({"filetype": 1, "pagenum": 4, "pagesize": 10},
                      {"filetype": 1, "pagenum": 0, "pagesize": 10},
                      {"filetype": 1, "pagenum": -1, "pagesize": 10},
                      {"filetype": 1, "pagenum": 1, "pagesize": -1},
                      {"filetype": 1, "pagenum": 1, "pagesize": 0},
                      {"filetype": 3, "pagenum": 1, "pagesize": 10},
                      {"filetype": 1, "listtype": 2, "pagenum": 1, "pagesize": 10},
                      {"filetype": 2, "pagenum": 1, "pagesize": 10}):
            with self.subTest(param=param):
                self.assertEqual(self.ask(**param), FAIL_77)
        # Without PARAM nothing is sent: the next reply is the next command's.
        send_handled(self.proc, self.c, '{"CMD":77}')
        self.assertTrue(self.c.command('{"CMD":0}').startswith(b'{ "CMD": 0,'))

    def test_delete(self):
        video = "220328163758_00"
        self.put("/mnt/video/%s.mp4" % video, b"v" * 1000)
        self.put("/mnt/video/thumb/%s.jpg" % video, b"t" * 100)
        self.put("/mnt/video/thumb/220328163759_00.jpg", b"t" * 100)
        for name in ("220101000001_00.jpg", "220101000002_00.jpg"):
            self.put("/mnt/photo/" + name, b"p")
            self.put(THUMBS + name, b"t")
        decoys = ("/mnt/x", "/mnt/photo/x", "/x", "/mnt/photo/thumb/a/b", "/mnt/photo/a/b")
        os.makedirs(self.root.p("/mnt/photo/a"))
        os.makedirs(self.root.p("/mnt/photo/thumb/a"))
        for d in decoys:
            self.put(d, b"decoy")
        self.refresh()

        reply = self.c.command('{"CMD":78,"PARAM":{"folder":"mnt/video","filelist":["%s.mp4"]}}'
                               % video)
        self.assertEqual(reply, b'{ "CMD": 78, "RESULT": 0 }\0')
        self.assertFalse(self.root.exists("/mnt/video/%s.mp4" % video))
        self.assertFalse(self.root.exists("/mnt/video/thumb/%s.jpg" % video))
        listed = json.loads(self.ask(filetype=2)[:-1])["PARAM"]["filelist"]
        self.assertEqual([f["name"] for f in listed], ["220328163759_00.jpg"])

        bad = ["..", ".", "../x", "a/b", "../../x", ""]
        reply = self.c.command(json.dumps({"CMD": 78, "PARAM": {
            "folder": "mnt/photo", "filelist": bad + ["220101000002_00.jpg"]}}))
        self.assertEqual(reply, b'{ "CMD": 78, "RESULT": -1 }\0')
        for d in decoys:
            self.assertTrue(self.root.exists(d), d)
        self.assertFalse(self.root.exists("/mnt/photo/220101000002_00.jpg"))
        self.assertFalse(self.root.exists(THUMBS + "220101000002_00.jpg"))
        self.assertTrue(self.root.exists("/mnt/photo/220101000001_00.jpg"))
        listed = json.loads(self.ask(filetype=1)[:-1])["PARAM"]["filelist"]
        self.assertEqual([f["name"] for f in listed], ["220101000001_00.jpg"])
        for param in ('{"folder":"mnt/other","filelist":[]}', '{"folder":"mnt/photo"}', None):
            with self.subTest(param=param):
                body = '{"CMD":78}' if param is None else '{"CMD":78,"PARAM":%s}' % param
                self.assertEqual(self.c.command(body), b'{ "CMD": 78, "RESULT": -1 }\0')


if __name__ == "__main__":
    h.main()
