"""The shared-helper check: each refused form is caught, the allowed forms
pass, and the tree itself passes."""
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("DRONE_SOURCE", os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
import check_helpers  # noqa: E402

ROOT_RULE = "DRONE_ROOT read outside common/board_path"
SPAWN_RULE = "child started outside common/spawn"
DEADLINE_RULE = "deadline arithmetic outside common/deadline"
CONVERT_RULE = "timespec conversion outside common/deadline"

CASES = (
    # (name, line, rules it breaks)
    ("getenv of the root", 'const char *r = getenv("DRONE_ROOT");', [ROOT_RULE]),
    ("std::getenv spaced", 'auto r = std::getenv ( "DRONE_ROOT" );', [ROOT_RULE]),
    ("setenv is fine", 'setenv("DRONE_ROOT", dir, 1);', []),
    ("other variable", 'getenv("DRONE_SIM_CLOCK");', []),
    ("posix_spawnp", "rc = posix_spawnp(&pid, argv[0], nullptr, &attr, av, environ);",
     [SPAWN_RULE]),
    ("posix_spawn", "rc = posix_spawn(&pid, path, &fa, &attr, av, environ);", [SPAWN_RULE]),
    ("spawn attributes alone", "posix_spawnattr_t attr;", []),
    ("nsec add", "ts.tv_nsec += 1000000L;", [DEADLINE_RULE]),
    ("nsec subtract", "until->tv_nsec -= 1000000000L;", [DEADLINE_RULE]),
    ("nsec reduce", "ts.tv_nsec %= 1000000000L;", [DEADLINE_RULE]),
    ("nsec increment", "t.tv_nsec++;", [DEADLINE_RULE]),
    ("nsec read is fine", "return ts.tv_sec + ts.tv_nsec * 1e-9;", []),
    ("nsec set is fine", "t.mark.tv_nsec = 999999999;", []),
    ("in a line comment", "x = 1;  // was: ts.tv_nsec += 5; getenv(\"DRONE_ROOT\")", []),
    ("in a block comment", "/* posix_spawn(&pid, ...) */ x = 1;", []),
    ("in a string", 'puts("// not a comment"); ts.tv_nsec += 1;', [DEADLINE_RULE]),
    ("nanoseconds to timespec", "ts.tv_nsec = ns % 1000000000L;", [CONVERT_RULE]),
    ("cast to timespec", "now->tv_nsec = static_cast<long>(ns % 1000000000LL);", [CONVERT_RULE]),
    ("timespec to nanoseconds", "return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;",
     [CONVERT_RULE]),
    ("cast to nanoseconds", "return static_cast<int64_t>(ts.tv_sec) * 1000000000LL;",
     [CONVERT_RULE]),
    ("microseconds are fine", "return ts.tv_sec * 1000000 + ts.tv_nsec / 1000;", []),
    ("comparison is fine", "if (a.tv_nsec == b.tv_nsec) return 0;", []),
    ("two at once", 'ts.tv_nsec += n; r = getenv("DRONE_ROOT");', [ROOT_RULE, DEADLINE_RULE]),
)


class HelperCheck(unittest.TestCase):
    def test_each_form(self):
        for name, line, rules in CASES:
            with self.subTest(name):
                got = sorted(r for _, r in check_helpers.findings_in_text(line))
                self.assertEqual(got, sorted(rules))

    def test_block_comment_over_lines(self):
        text = "/* a note\n   ts.tv_nsec += 1;\n*/\nts.tv_nsec += 2;\n"
        self.assertEqual(check_helpers.findings_in_text(text), [(4, DEADLINE_RULE)])

    def test_tree_scan_reports_file_and_line_and_skips_common(self):
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "pilot", "core"))
            os.makedirs(os.path.join(d, "common"))
            os.makedirs(os.path.join(d, "build", "release"))
            bad = 'int a;\nconst char *r = getenv("DRONE_ROOT");\n'
            for rel in ("pilot/core/x.cpp", "common/board_path.cpp", "build/release/y.cpp"):
                with open(os.path.join(d, rel), "w") as f:
                    f.write(bad)
            proc = subprocess.run([sys.executable, os.path.join(SOURCE, "scripts",
                                                                "check_helpers.py"), d],
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(proc.returncode, 1)
            self.assertEqual(proc.stdout.splitlines(), ["pilot/core/x.cpp:2: " + ROOT_RULE])

    def test_tree_passes(self):
        proc = subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "check_helpers.py"),
                               SOURCE], capture_output=True, text=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)


if __name__ == "__main__":
    unittest.main()
