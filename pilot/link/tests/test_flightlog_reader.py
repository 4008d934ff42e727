"""scripts/flightlog on logs written here with struct: a type described only
by its own format record, garbage between records, a cut last record,
empty and noise files."""
import csv
import io
import os
import struct
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.environ.get("DRONE_SOURCE", os.path.join(os.path.dirname(__file__), "..", "..", "..")),
                      "scripts", "flightlog")


def fmt_record(type_id, length, name, fmt, labels):
    rec = struct.pack("<BBBBI", 0xAB, 0xCD, 0x80, type_id, length)
    rec += name.encode().ljust(8, b"\0")[:8]
    rec += fmt.encode().ljust(24, b"\0")
    rec += labels.encode().ljust(72, b"\0")
    assert len(rec) == 112
    return rec


def data_record(type_id, fmt, t, *values):
    return struct.pack("<BBBf" + fmt, 0xAB, 0xCD, type_id, t, *values)


ATT_LABELS = "rd,pd,yd,rrd,prd,yrd,rc,pc,yc,rrc,prc,yrc,yraw,yrel"


def fixture():
    out = fmt_record(130, 71, "VER", "TZ", "T,Version")
    out += fmt_record(2, 63, "ATT", "T" + "f" * 14, "T," + ATT_LABELS)
    out += fmt_record(27, 18, "BAT", "TifBBB", "T,adcr,volr,vol,volf,cap")
    # A type this reader has never heard of, with an eight-character name.
    out += fmt_record(99, 12, "NEWTYPE1", "ThHB", "T,a,b,c")
    out += data_record(130, "64s", 0.0, b"0.1.0")
    for k in range(5):
        t = 0.05 * k
        out += data_record(2, "14f", t, *[float(k * 14 + j) / 4 for j in range(14)])
        if k == 2:
            out += b"\x00\x01\xab\x02garbage\xab\xcd\x55"  # nothing described starts here
        out += data_record(99, "hHB", t, -5 - k, 60000, 7)
    out += data_record(27, "ifBBB", 0.2, 1000, 7.5, 75, 80, 90)
    out += data_record(2, "14f", 0.3, *([1.0] * 14))[:40]  # cut by the end of the file
    return out


class Reader(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def write(self, data, name="log.bin"):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run_tool(self, *args):
        return subprocess.run(["/usr/bin/python3", SCRIPT] + list(args), capture_output=True,
                              text=True, timeout=60)

    def test_info_counts_every_described_type(self):
        r = self.run_tool("info", self.write(fixture()))
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "version: 0.1.0")
        counts = {}
        for l in lines[2:-1]:
            f = l.split()
            counts[f[1]] = (int(f[0]), int(f[2]), f[3], int(f[4]), f[5])
        self.assertEqual(counts["ATT"], (2, 63, "T" + "f" * 14, 5, "T," + ATT_LABELS))
        self.assertEqual(counts["NEWTYPE1"], (99, 12, "ThHB", 5, "T,a,b,c"))
        self.assertEqual(counts["BAT"][3], 1)
        self.assertEqual(counts["VER"][3], 1)
        self.assertEqual(lines[-1], "duration: 0.200 s")
        self.assertIn("cut off", r.stderr)
        self.assertIn("bytes outside any record skipped", r.stderr)

    def test_csv_columns_and_values(self):
        r = self.run_tool("csv", self.write(fixture()), "ATT")
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = list(csv.reader(io.StringIO(r.stdout)))
        self.assertEqual(rows[0], ["T"] + ATT_LABELS.split(","))
        self.assertEqual(len(rows), 6)
        for k, row in enumerate(rows[1:]):
            want = struct.unpack("<15f", struct.pack("<15f", 0.05 * k,
                                                     *[float(k * 14 + j) / 4 for j in range(14)]))
            self.assertEqual([float(x) for x in row], list(want))
        r = self.run_tool("csv", self.write(fixture()), "NEWTYPE1")
        rows = list(csv.reader(io.StringIO(r.stdout)))
        self.assertEqual(rows[1][1:], ["-5", "60000", "7"])
        r = self.run_tool("csv", self.write(fixture()), "NOPE")
        self.assertEqual(r.returncode, 1)

    def test_plot_writes_four_panels(self):
        png = os.path.join(self.dir.name, "out.png")
        r = self.run_tool("plot", self.write(fixture()), "-o", png)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("attitude (deg), altitude (m), motor outputs, battery (V)", r.stdout)
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_empty_and_noise(self):
        for name, data in (("empty", b""), ("noise", bytes(range(256)) * 20),
                           ("header only", fmt_record(130, 71, "VER", "TZ", "T,Version"))):
            with self.subTest(name):
                r = self.run_tool("info", self.write(data))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.splitlines()[0], "version: None")


if __name__ == "__main__":
    unittest.main(verbosity=2)
