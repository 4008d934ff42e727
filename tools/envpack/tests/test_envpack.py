"""envpack against Python's zlib: image layout, checksum, usage and failures."""
import os
import struct
import zlib

import drone_harness as h

IMAGE = 0x20000
DATA = IMAGE - 4


def expected_image(data):
    area = data[4:].ljust(DATA, b"\0")
    return struct.pack("<I", zlib.crc32(area)) + area


class Envpack(h.TestCase):
    def pack(self, content, out="env.bin"):
        src = self.root.write("/tmp/env.txt", content)
        dst = self.root.p("/tmp/" + out)
        proc = self.root.run("envpack", src, dst)
        return proc, dst

    def test_images_match_zlib(self):
        env_list = b"".join(s + b"\0" for s in [
            b"bootdelay=0", b"baudrate=115200",
            b"bootcmd=sunxi_flash read 40007800 boot;boota 40007800",
            b"bootargs=console=ttyS0,115200 root=/dev/mtdblock3 rootwait"]) + b"\0"
        cases = [
            ("header only", b"\xde\xad\xbe\xef"),
            ("name=value list", b"HDR!" + env_list),
            ("high bytes", b"\0\0\0\0" + bytes(range(256)) * 4),
            ("exactly full", b"HDR!" + bytes((i * 7) & 0xFF for i in range(DATA))),
        ]
        for name, content in cases:
            with self.subTest(name):
                proc, dst = self.pack(content)
                self.assertEqual(proc.rc, 0, proc.text())
                with open(dst, "rb") as f:
                    img = f.read()
                self.assertEqual(len(img), IMAGE)
                self.assertEqual(img, expected_image(content))
                self.assertEqual(os.stat(dst).st_mode & 0o777, 0o744)

    def test_header_only_is_crc_of_zero_area(self):
        proc, dst = self.pack(b"abcd")
        with open(dst, "rb") as f:
            img = f.read()
        self.assertEqual(struct.unpack("<I", img[:4])[0], zlib.crc32(bytes(DATA)))
        self.assertEqual(img[4:], bytes(DATA))

    def test_same_input_same_image_and_old_output_truncated(self):
        big = self.root.write("/tmp/same.bin", b"x" * (IMAGE + 100))
        proc, dst = self.pack(b"HDR!a=1\0\0", out="same.bin")
        self.assertEqual(dst, big)
        first = open(dst, "rb").read()
        self.pack(b"HDR!a=1\0\0", out="same.bin")
        self.assertEqual(open(dst, "rb").read(), first)
        self.assertEqual(len(first), IMAGE)

    def test_usage(self):
        for args in ([], ["one"], ["a", "b", "c"]):
            with self.subTest(args=args):
                proc = self.root.run("envpack", *args, env={})
                self.assertEqual(proc.rc, 0)
                out = proc.output("out")
                self.assertEqual(out[0], "This program generate the u-boot env partition from config file")
                self.assertRegex(out[1], r"^Usage: \S*envpack input_config_file out_put_bin_file$")
                self.assertEqual(os.listdir(self.root.p("/tmp")), [])

    def test_missing_input(self):
        dst = self.root.p("/tmp/out.bin")
        proc = self.root.run("envpack", self.root.p("/tmp/none.txt"), dst)
        self.assertEqual(proc.rc, 255)
        self.assertTrue(proc.text("out").startswith(self.root.p("/tmp/none.txt") + " "))
        self.assertIn("open error: No such file or directory", proc.text("err"))
        # The output is created (and truncated) all the same.
        self.assertEqual(os.path.getsize(dst), 0)

    def test_missing_input_reported_before_bad_output(self):
        proc = self.root.run("envpack", self.root.p("/tmp/none.txt"), self.root.p("/nodir/out.bin"))
        self.assertEqual(proc.rc, 255)
        self.assertIn("open error", proc.text("err"))
        self.assertNotIn("can not create file", proc.text("err"))

    def test_output_not_creatable(self):
        src = self.root.write("/tmp/env.txt", b"HDR!a=1\0\0")
        proc = self.root.run("envpack", src, self.root.p("/nodir/out.bin"))
        self.assertEqual(proc.rc, 255)
        self.assertIn("can not create file: No such file or directory", proc.text("err"))

    def test_too_long_input_refused_output_untouched(self):
        src = self.root.write("/tmp/env.txt", b"HDR!" + b"y" * (DATA + 1))
        dst = self.root.write("/tmp/keep.bin", b"previous image")
        proc = self.root.run("envpack", src, dst)
        self.assertNotEqual(proc.rc, 0)
        self.assertIn("at most", proc.text())
        self.assertEqual(open(dst, "rb").read(), b"previous image")

    def test_read_failure(self):
        if h.is_emulated():
            self.skipTest("fault injection needs the host binary")
        src = self.root.write("/tmp/env.txt", b"HDR!a=1\0\0")
        proc = self.root.run("envpack", src, self.root.p("/tmp/out.bin"),
                             wrapper=["strace", "-qq", "-o", "/dev/null", "-P", src,
                                      "-e", "trace=read", "-e", "inject=read:error=EIO"])
        self.assertEqual(proc.rc, 255)
        self.assertEqual(proc.text("out"), "read failed")

    def test_failed_write_still_exits_zero(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        src = self.root.write("/tmp/env.txt", b"HDR!a=1\0\0")
        proc = self.root.run("envpack", src, "/dev/full")
        self.assertEqual(proc.rc, 0)
        self.assertIn("Write error, create env image failed", proc.output("out"))


if __name__ == "__main__":
    h.main()
