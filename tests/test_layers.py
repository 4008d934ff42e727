"""The layer check: a table of includes it must refuse and accept, a scan of
a small tree, and the real tree, which must pass."""
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("DRONE_SOURCE", os.path.join(os.path.dirname(__file__), ".."))
SCRIPT = os.path.join(SOURCE, "scripts", "check_layers.py")
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
import check_layers  # noqa: E402

CASES = (
    # (name, file, include, refused)
    ("deliberately wrong: core includes sensing", "pilot/core/loop.cpp", "sensing/hal.h", True),
    ("relative form upward", "pilot/core/loop.cpp", "../sensing/hal.h", True),
    ("relative form from a test", "pilot/sensing/tests/x_test.cpp", "../../link/log.h", True),
    ("sensing includes input", "pilot/sensing/att.cpp", "input/link_radio.h", True),
    ("input includes control", "pilot/input/rc.cpp", "control/pid.h", True),
    ("control includes flight", "pilot/control/pid.cpp", "flight/mode_gate.h", True),
    ("flight includes link", "pilot/flight/system.cpp", "link/qvlink.h", True),
    ("header upward", "pilot/sensing/hal.h", "control/motor.h", True),
    ("layer test upward", "pilot/core/tests/loop_test.cpp", "sensing/imu.h", True),
    ("skyrelay core includes media", "skyrelay/core/action.cpp", "media/camera.h", True),
    ("skyrelay relative upward", "skyrelay/core/wifi.cpp", "../media/camera.h", True),
    ("common includes pilot", "common/spawn.cpp", "../pilot/core/board.h", True),
    ("common includes a program layer by name", "common/board_path.cpp",
     "../skyrelay/core/sys_path.h", True),
    ("own layer", "pilot/sensing/imu.cpp", "sensing/hal.h", False),
    ("own folder, bare name", "pilot/sensing/hal.cpp", "hal_dev.h", False),
    ("downward", "pilot/link/qvlink.cpp", "sensing/att.h", False),
    ("downward relative", "pilot/flight/system.cpp", "../core/console.h", False),
    ("modules.cpp is above all", "pilot/core/modules.cpp", "link/qvlink.h", False),
    ("main.cpp is above all", "pilot/core/main.cpp", "flight/system.h", False),
    ("skyrelay main above all", "skyrelay/core/main.cpp", "media/camera.h", False),
    ("media includes core", "skyrelay/media/camera.cpp", "core/sys_path.h", False),
    ("common from anywhere", "pilot/core/board.cpp", "common/spawn.h", False),
    ("common from common", "common/board_path.cpp", "common/board_path.h", False),
    ("test fixture of its own layer", "pilot/sensing/tests/hal_test.cpp", "sensing_fixture.h",
     False),
    ("shared test fixture", "pilot/core/tests/board_test.cpp", "test_root.h", False),
    ("outside the layers", "sim/world.cpp", "physics.h", False),
    ("seam includes a host header", "platform/seam/include/platform/v4l2_seam.h",
     "platform/vcam.h", True),
    ("seam includes host by path", "platform/seam/x.cpp", "../host/scale.h", True),
    ("host includes the seam", "platform/host/v4l2_seam.cpp", "platform/v4l2_seam.h", False),
    ("host's own header", "platform/host/vencoder.cpp", "scale.h", False),
)


class LayerCheck(unittest.TestCase):
    def test_table(self):
        for name, path, include, refused in CASES:
            with self.subTest(name):
                found = check_layers.findings_in_file(path, '#include "%s"\n' % include)
                self.assertEqual(bool(found), refused, found)

    def test_include_forms(self):
        # Spaces inside the directive and system includes.
        path = "pilot/core/loop.cpp"
        self.assertTrue(check_layers.findings_in_file(path, '  #  include "sensing/hal.h"\n'))
        self.assertFalse(check_layers.findings_in_file(path, "#include <sensing/hal.h>\n"))
        self.assertEqual(
            check_layers.findings_in_file(path, 'int x;\n#include "core/uart.h"\n'
                                          '#include "link/qvlink.h"\n')[0][0], 3)

    def test_scan_names_file_and_line(self):
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "pilot", "core"))
            os.makedirs(os.path.join(d, "pilot", "sensing"))
            with open(os.path.join(d, "pilot", "core", "loop.cpp"), "w") as f:
                f.write('#include "core/loop.h"\n#include "sensing/hal.h"\n')
            with open(os.path.join(d, "pilot", "sensing", "imu.cpp"), "w") as f:
                f.write('#include "core/board.h"\n')
            proc = subprocess.run([sys.executable, SCRIPT, d], capture_output=True, text=True,
                                  timeout=60)
            self.assertEqual(proc.returncode, 1)
            self.assertEqual(proc.stdout.splitlines(),
                             ['pilot/core/loop.cpp:2: "sensing/hal.h": pilot/core includes the'
                              ' higher layer pilot/sensing'])

    def test_tree_passes(self):
        proc = subprocess.run([sys.executable, SCRIPT, SOURCE], capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)


if __name__ == "__main__":
    unittest.main()
