"""The simulator takes its board root by the shared rule and refuses any root
under which its devices and serial links would land outside a directory of
its own (the real /dev for "/")."""
import os

import drone_harness as h

MESSAGE = "dronesim: set DRONE_ROOT to the absolute path of the board root to simulate"


class SimulatorRoot(h.TestCase):
    def test_refused_roots(self):
        parent, name = os.path.split(self.root.path.rstrip("/"))
        for label, root in (("empty", ""), ("slash", "/"), ("slashes", "//"),
                            ("relative", name), ("dot relative", "./" + name)):
            with self.subTest(label):
                proc = self.root.start("dronesim", "--duration", "0.1",
                                       env={"DRONE_ROOT": root}, cwd=parent)
                self.assertEqual(proc.wait(30), 2)
                self.assertIn(MESSAGE, proc.text("err"))
                self.assertFalse(os.path.exists(self.root.p("/.sim")))


if __name__ == "__main__":
    h.main()
