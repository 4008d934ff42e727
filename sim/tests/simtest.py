"""Shared pieces of the simulator's black-box tests.

`main()` first moves the test into its own mount and PID namespaces (when we
are root), so that the simulator's FUSE mount is visible to the test's own
readers and anything left behind dies with the test; then the harness adds
fresh network and IPC namespaces.
"""
import ctypes
import math
import os
import shutil
import struct
import subprocess
import sys

import drone_harness as h

G = 9.80665
ACC_LSB = 0.0023877679
GYRO_LSB = 0.0010651849
IPC_NOWAIT = 0o4000
FLOW_QUEUE = 1234

_libc = ctypes.CDLL(None, use_errno=True)
_libc.msgget.argtypes = [ctypes.c_int, ctypes.c_int]
_libc.msgrcv.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long, ctypes.c_int]
_libc.msgrcv.restype = ctypes.c_ssize_t


def queue_exists(key):
    return _libc.msgget(key, 0) >= 0


def queue_receive(key):
    """One message body from a System V queue, or None."""
    qid = _libc.msgget(key, 0)
    if qid < 0:
        return None
    buf = ctypes.create_string_buffer(8 + 64)
    n = _libc.msgrcv(qid, buf, 64, 0, IPC_NOWAIT)
    if n < 0:
        return None
    mtype = struct.unpack_from("<q", buf.raw, 0)[0]
    return mtype, buf.raw[8:8 + n]


def imu_body(rec):
    """A 16-byte IMU record as body-frame specific force, rates, temperature, chip type."""
    ax, ay, az, t, gx, gy, gz, chip, _ = struct.unpack("<3hh3hBB", rec)
    # Mounting rotation 6: body = (-x, y, -z) of the chip.
    acc = (-ax * ACC_LSB, ay * ACC_LSB, -az * ACC_LSB)
    gyro = (-gx * GYRO_LSB, gy * GYRO_LSB, -gz * GYRO_LSB)
    return acc, gyro, t / 132.48 + 25, chip


def dps280_pressure(rec):
    """The DPS280 compensation, computed here on its own: (Pa, degC)."""
    def s24(b):
        v = (b[0] << 16) | (b[1] << 8) | b[2]
        return v - 16777216 if v > 8388607 else v
    kt, kp = struct.unpack_from("<II", rec, 8)
    c0, c1, c00, c10, c01, c11, c20, c21, c30 = struct.unpack_from("<hhiihhhhh", rec, 16)
    psc = s24(rec[0:3]) / kp
    tsc = s24(rec[3:6]) / kt
    p = c00 + psc * (c10 + psc * (c20 + psc * c30)) + tsc * c01 + tsc * psc * (c11 + psc * c21)
    return p, c0 * 0.5 + c1 * tsc


def standard_pressure(alt):
    return 101325.0 * (1 - 2.25577e-5 * alt) ** 5.25588


def radio_frames(data):
    """Splits co-processor bytes into (tag, payload) of frames with a good checksum."""
    out, i = [], 0
    while i + 16 <= len(data):
        if data[i] == 0xFD and data[i + 1] == 0xFD:
            f = data[i:i + 16]
            if (sum(f[2:15]) & 0xFF) == f[15]:
                out.append((f[2], f[3:15]))
                i += 16
                continue
        i += 1
    return out


def telemetry_frame(seq, roll, pitch, heading):
    d = struct.pack("<Bhhh", 1, round(roll * 10), round(pitch * 10), round(heading * 10)) + bytes([80, 3, 2, 40, 3])
    return bytes([0xFC, 0xFC, seq]) + d + bytes([(seq + sum(d)) & 0xFF])


def serial_capture(path):
    """The simulator's capture of the serial lines: (simulated time, port,
    direction (0: to pilot, 1: from pilot), bytes) for each record."""
    out = []
    with open(path, "rb") as f:
        data = f.read()
    i = 0
    while i + 12 <= len(data):
        t, port, direction, n = struct.unpack_from("<dBBH", data, i)
        if i + 12 + n > len(data):
            break
        out.append((t, port, direction, data[i + 12:i + 12 + n]))
        i += 12 + n
    return out


def timed_radio_frames(records, port=2):
    """(simulated time, tag, payload) of each whole frame the simulator sent on a port."""
    out = []
    for t, p, direction, data in records:
        if p == port and direction == 0:
            out += [(t, tag, payload) for tag, payload in radio_frames(data)]
    return out


def mounted_under(path):
    with open("/proc/self/mountinfo") as f:
        return [l for l in f if path in l]


def can_isolate_mount():
    return os.geteuid() == 0 and shutil.which("unshare") is not None and subprocess.call(
        ["unshare", "--mount", "--pid", "--fork", "--mount-proc", "true"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) == 0


def read_trace(path):
    import csv
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def num(v):
    return float(v) if v not in ("", None) else math.nan


def main():
    if os.environ.get("DRONE_SIM_NS") != "1" and can_isolate_mount():
        env = dict(os.environ, DRONE_SIM_NS="1")
        os.execvpe("unshare", ["unshare", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc", "--",
                               sys.executable] + sys.argv, env)
    h.main()
