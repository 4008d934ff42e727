"""chipident against a dump file that holds what was last written to it."""
import os

import drone_harness as h

DUMP = "/sys/class/tervo_dump/dump"


def parse(text):
    return int(text, 16) & 0xFFFFFFFF


class ChipIdent(h.TestCase):
    def test_missing_dump_file(self):
        proc = self.root.run("chipident")
        self.assertEqual(proc.rc, 0)
        self.assertEqual(proc.text("out"), "0000000f")

    def test_unopenable_dump_file(self):
        os.makedirs(self.root.p(DUMP))   # a directory cannot be opened for writing
        proc = self.root.run("chipident")
        self.assertEqual((proc.rc, proc.text("out")), (0, "0000000f"))

    def test_words_combined_from_the_last_read_back(self):
        # A plain file: each address written lands over the first 8 bytes,
        # and the 10 bytes read back are parsed as one hexadecimal number.
        for name, tail, stdout_exact in (("short", "", True), ("ten digits", "a5", True)):
            with self.subTest(name):
                self.root.write(DUMP, "00000000" + tail)
                proc = self.root.run("chipident")
                self.assertEqual(proc.rc, 0)
                words = [parse(a + tail) for a in ("01c23800", "01c23804", "01c23808", "01c2380c")]
                want = words[3] ^ words[2] ^ (words[1] & 0xF)
                raw = proc.text("out")
                self.assertEqual(raw, "%08x" % want)
                self.assertEqual(self.root.read(DUMP), ("01c2380c" + tail).encode())


    def test_board_root_rule(self):
        # Every form of the same root reaches the same dump file; a relative
        # root is refused even where it would resolve to that file.
        parent, name = os.path.split(self.root.path.rstrip("/"))
        cases = (
            ("plain", self.root.path, True),
            ("trailing slash", self.root.path + "/", True),
            ("trailing slashes", self.root.path + "//", True),
            ("relative", name, False),
            ("dot relative", "./" + name, False),
        )
        for label, root, found in cases:
            with self.subTest(label):
                self.root.write(DUMP, "00000000")
                proc = self.root.start("chipident", env={"DRONE_ROOT": root}, cwd=parent)
                self.assertEqual(proc.wait(30), 0)
                written = self.root.read(DUMP)
                if found:
                    self.assertEqual(written, b"01c2380c")
                    self.assertEqual(proc.text("out"), "%08x" % (0x01c2380c ^ 0x01c23808 ^ 4))
                else:
                    self.assertEqual(written, b"00000000")
                    self.assertEqual(proc.text("out"), "0000000f")


if __name__ == "__main__":
    h.main()
