"""qvground's transfer commands against the real pilot, black-box: the
results checked against pilot's own files (cmp, sha256sum) and pilot's
console."""
import hashlib
import os
import subprocess
import sys

import drone_harness as h

MISSION = ["1,50,1,120,0,0,0,0,0", "2,100,3,150,-50,0,0,0,0", "3,150,2,0,0,0,0,0,0",
           "4,25,50,3,-15455,195,0,0,0"]


class Transfers(h.TestCase):
    def pilot(self):
        self.root.write("/tmp/pilot_id", "0xc0ffee\n")
        proc = self.root.start("pilot")
        proc.wait_line(r"^\[INFO\]\[MAIN\]pilot main:$", timeout=30)
        return proc

    def qvground(self, *args, timeout=30):
        return self.root.run([h.program_path("qvground")], *args, timeout=timeout)

    def test_params_log_and_missions(self):
        proc = self.pilot()
        q = self.qvground("param", "list")
        self.assertEqual(q.rc, 0, q.text())
        listed = dict(line.split() for line in q.output() if line.strip())
        self.assertIn("MOTOR__GROUP_NUM", listed)
        q = self.qvground("param", "set", "MOTOR__GROUP_NUM", "2")
        self.assertEqual((q.rc, q.output()), (0, ["MOTOR__GROUP_NUM 2"]))
        q = self.qvground("param", "get", "MOTOR__GROUP_NUM")
        self.assertEqual((q.rc, q.output()), (0, ["MOTOR__GROUP_NUM 2"]))
        self.assertNotEqual(self.qvground("param", "get", "NO_SUCH").rc, 0)
        self.assertEqual(self.qvground("param", "save").rc, 0)
        h.wait_until(lambda: b"MOTOR__GROUP_NUM 2.0000 \r\n" in self.root.read("/netPrivate/param"),
                     timeout=5, what="saved parameter")

        out = os.path.join(self.root.path, "log.bin")
        q = self.qvground("log", "download", "-o", out)
        self.assertEqual(q.rc, 0, q.text())
        size = os.path.getsize(out)
        self.assertGreater(size, 5000)
        self.assertEqual(subprocess.run(["cmp", "-n", str(size), out,
                                         self.root.p("/mnt/log.bin")]).returncode, 0)

        csv = os.path.join(self.root.path, "mission.csv")
        with open(csv, "w") as f:
            f.write("\n".join(MISSION) + "\n")
        q = self.qvground("mission", "upload", csv)
        self.assertEqual((q.rc, q.output()), (0, ["mission: checksum 56"]))
        q = self.qvground("mission", "download")
        self.assertEqual((q.rc, q.output()), (0, MISSION))
        with open(csv, "w") as f:
            f.write("1,50,1,120,0,0,0,0\n")  # a field short
        self.assertNotEqual(self.qvground("mission", "upload", csv).rc, 0)
        self.assertEqual(self.qvground("mission", "clear").rc, 0)
        q = self.qvground("mission", "download")
        self.assertEqual((q.rc, q.output()), (0, []))
        proc.stop()
        proc.check_sanitizers()

    def test_upload_and_exit(self):
        proc = self.pilot()
        data = os.urandom(100000)
        src = os.path.join(self.root.path, "payload.bin")
        with open(src, "wb") as f:
            f.write(data)
        q = self.qvground("upload", src, "../etc/x")
        self.assertNotEqual(q.rc, 0)
        self.assertIn("upload: failed (0 chunks)", q.output())
        q = self.qvground("upload", src, "/netPrivate/payload.bin", "--exit")
        self.assertEqual(q.rc, 0, q.text())
        self.assertIn("upload: done (500 chunks)", q.output())
        self.assertEqual(hashlib.sha256(self.root.read("/netPrivate/payload.bin")).digest(),
                         hashlib.sha256(data).digest())
        self.assertEqual(proc.wait(timeout=10), 0)


if __name__ == "__main__":
    h.main()
