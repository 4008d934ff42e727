"""pilot's flight log, black-box: the real program under a temporary root,
its log.bin decoded here with struct from the test's own table of record
types."""
import fcntl
import os
import re
import signal
import struct
import time

import drone_harness as h

PID = "error,p,i,is,d,all,allf,pp,pi,pd"
PIDP = "error,p,all,allf,pp"
# (type, name, length, fields after T, labels after "T,"), in file order.
TABLE = [
    (130, "VER", 71, "Z", "Version"),
    (1, "ALT", 44, "fffffffffB", "aat,aac,aas,alt,alc,art,arc,vt,vc,mode"),
    (2, "ATT", 63, "f" * 14, "rd,pd,yd,rrd,prd,yrd,rc,pc,yc,rrc,prc,yrc,yraw,yrel"),
    (42, "AHRS", 56, "f" * 12 + "B", "ar,ap,acc,nar,nap,nacc,gbx,gby,gbz,kp,ki,ct,mode"),
    (43, "RCMF", 20, "ffhhB", "dr,fr,lid,lidr,ltag"),
    (3, "RCI", 59, "f" * 13, "r1,r2,r3,r4,r5,l1,l2,l3,l4,roll,pitch,yaw,thr"),
    (4, "RCO", 55, "f" * 12, "r,p,y,t,rc1,rc2,rc3,rc4,rc5,rc6,rc7,rc8"),
    (5, "IMU", 51, "f" * 11, "ax,ay,az,gx,gy,gz,temp,tf,tt,tsd,gzsd"),
    (6, "MAG", 31, "f" * 6, "mx,my,mz,md,mdf,mad"),
    (7, "PIDRR", 47, "f" * 10, PID), (8, "PIDRP", 47, "f" * 10, PID),
    (9, "PIDRY", 47, "f" * 10, PID), (10, "PIDPX", 27, "f" * 5, PIDP),
    (11, "PIDPY", 27, "f" * 5, PIDP), (12, "PIDPZ", 27, "f" * 5, PIDP),
    (13, "PIDVX", 47, "f" * 10, PID), (14, "PIDVY", 47, "f" * 10, PID),
    (15, "PIDVZ", 47, "f" * 10, PID), (16, "PIDIT", 47, "f" * 10, PID),
    (17, "BARO", 35, "f" * 7, "temp,press,alt,altf,vel,velf,vsd"),
    (18, "SYS", 18, "MBBff", "mode,fsm,ntm,heart,c_val"),
    (19, "POS", 56, "f" * 12 + "B", "patx,paty,pacx,pacy,pltx,plty,plcx,plcy,prtx,prty,prcx,prcy,mode"),
    (20, "VEL", 51, "f" * 11, "vntx,vnty,vncx,vncy,vgtx,vgty,vgcx,vgcy,vgt,vgc,vl"),
    (21, "NAV1", 19, "B" * 12, "pav,plv,prv,aav,alv,arv,pae,ple,pre,aae,ale,are"),
    (22, "NAV2", 43, "f" * 9, "pax,pay,paz,plx,ply,plz,prx,pry,prz"),
    (23, "NAV3", 43, "f" * 9, "abx,aby,abz,agx,agy,agz,bx,by,bz"),
    (24, "NAV4", 46, "fffB" * 3, "pap,pav,pab,pam,plp,plv,plb,plm,prp,prv,prb,prm"),
    (25, "NAV5", 46, "fffB" * 3, "aap,aav,aab,aam,alp,alv,alb,alm,arp,arv,arb,arm"),
    (26, "GPS", 29, "fffffBB", "eph,vd,vn,ve,cog,num,fix"),
    (27, "BAT", 18, "ifBBB", "adcr,volr,vol,volf,cap"),
    (28, "FLOW", 47, "f" * 10, "vsx,vsy,gx,gy,vbx,vby,pnx,pny,dtg,qua"),
    (30, "SENS", 35, "f" * 7, "imu,mag,baro,rf,flow,gps,loc"),
    (31, "FLIP", 28, "fffBff", "r,p,y,mode,sr,sp"),
    (29, "MSG", 72, "bZ", "level,msg"),
    (37, "RF", 24, "Bffff", "status,alt,altr,vel,rotate"),
    (38, "CIR", 51, "f" * 10 + "i", "pdx,pdy,pcx,pcy,vxd,vyd,vxc,vyc,ybrd,ybrc,sta"),
    (39, "UWB", 67, "f" * 15, "px,py,pz,pxf,pyf,pzf,vxf,vyf,vzf,ex,ey,ez,sd,time,dt"),
    (40, "LOC", 41, "f" * 7 + "BBf", "cx,cy,cz,vx,vy,vz,yaw,yen,status,vzsd"),
    (41, "APRIL", 47, "fB" + "f" * 6 + "hBff", "dist,dflag,cx,cy,cz,yaw,yawf,yawt,id,flag,pcnt,ycnt"),
    (36, "MISSION", 35, "f" * 5 + "HHHBB", "etime,timet,etimet,ttime,ntime,total,count,ecount,type,status"),
    (32, "CPOSHOLD", 32, "B" + "f" * 6, "pm,pir,pip,pbrt,pbpt,aor,aop"),
    (33, "CMISS", 40, "f" * 6 + "BBBBBf", "asd,psd,cdeg,vl,avl,yl,attd,posd,altd,yawd,cird,fst"),
    (34, "CMISS_C", 59, "f" * 13, "des,ded,did,dicd,dep,tip,dtr,vf,vff,va,vaf,vap,vai"),
    (35, "CMISS_P", 43, "f" * 9, "did,dicd,dip,tip,dtr,vf,va,vap,vai"),
    (45, "TL", 42, "bbbbbfbfbffbbbbff", "ty,tyf,tyfc,cor,th,thf,rh,rhf,wid,dis,disf,cr,crf,cx,cy,cxf,cyf"),
    (44, "CTL", 23, "bbbfbff", "w1,w2,w3,distr,mode,mdt,zt"),
    (46, "COLOR", 32, "b" + "f" * 6, "va,rx,ry,gx,gy,bx,by"),
]
CODES = {"f": "f", "B": "B", "b": "b", "h": "h", "H": "H", "i": "i", "M": "B", "Z": "64s"}
STRUCTS = {t: struct.Struct("<3Bf" + "".join(CODES[c] for c in f)) for t, _, _, f, _ in TABLE}
LENGTHS = {t: n for t, _, n, _, _ in TABLE}
NAMES = {t: name for t, name, _, _, _ in TABLE}
HEADER = 47 * 112 + 71
RUN_ERR = re.compile(r"^\[ERR\]\[MAIN\]run:")
RUN_DT = re.compile(r",dt:([\d.]+)ms")


def decode(data):
    """Data records after the header: [(name, values)], and the bytes left over."""
    out = []
    at = HEADER
    while at + 3 <= len(data):
        assert data[at:at + 2] == b"\xab\xcd", "no record start at %d" % at
        t = data[at + 2]
        n = LENGTHS[t]
        if at + n > len(data):
            break
        vals = STRUCTS[t].unpack_from(data, at)[3:]
        out.append((NAMES[t], vals))
        at += n
    return out, len(data) - at


def text(raw):
    return raw.split(b"\0", 1)[0].decode()


class FlightLog(h.TestCase):
    def pilot(self, env=None):
        proc = self.root.start("pilot", env=env)
        proc.wait_line(r"^\[INFO\]\[MAIN\]pilot main:$", timeout=30)
        return proc

    def log_opened(self, proc, path="/mnt/log.bin", timeout=10):
        proc.wait_line(r"^\[INFO\]\[LOG\]log_thread_main ok:%s$" % re.escape(path), timeout=timeout)

    def wait_sys(self, path, count, timeout=20):
        """Waits until the log holds `count` SYS records; returns the records."""
        deadline = time.monotonic() + timeout
        while True:
            recs, _ = decode(self.root.read(path)) if self.root.exists(path) else ([], 0)
            if len([r for r in recs if r[0] == "SYS"]) >= count:
                return recs
            if time.monotonic() > deadline:
                raise AssertionError("fewer than %d SYS records within %.0f s" % (count, timeout))
            time.sleep(0.1)

    def test_header_is_the_table(self):
        proc = self.pilot()
        self.log_opened(proc)
        h.wait_until(lambda: len(self.root.read("/mnt/log.bin")) >= HEADER, timeout=5)
        data = self.root.read("/mnt/log.bin")
        self.assertEqual(data[:40], bytes.fromhex("abcd8082 47000000") + b"VER\0\0\0\0\0TZ" + bytes(22))
        self.assertEqual(data[40:112], b"T,Version".ljust(72, b"\0"))
        for k, (t, name, length, fields, labels) in enumerate(TABLE):
            with self.subTest(name=name):
                rec = data[k * 112:(k + 1) * 112]
                self.assertEqual(rec[:4], bytes([0xAB, 0xCD, 0x80, t]))
                self.assertEqual(struct.unpack_from("<I", rec, 4)[0], length)
                self.assertEqual(length, 7 + struct.calcsize("<" + "".join(CODES[c] for c in fields)))
                self.assertEqual(rec[8:16], name.encode().ljust(8, b"\0"))
                self.assertEqual(rec[16:40], ("T" + fields).encode().ljust(24, b"\0"))
                self.assertEqual(rec[40:112], ("T," + labels).encode().ljust(72, b"\0"))
        ver = data[5264:5335]
        self.assertEqual(ver[:3], b"\xab\xcd\x82")
        self.assertEqual(text(ver[7:]), "0.1.0")
        self.assertEqual(os.stat(self.root.p("/mnt/log.bin")).st_mode & 0o777, 0o644)

    def test_disarmed_sys_and_console_lines_only(self):
        proc = self.pilot()
        self.log_opened(proc)
        recs = self.wait_sys("/mnt/log.bin", 40)
        self.assertEqual({r[0] for r in recs}, {"SYS", "MSG"})
        times = [r[1][0] for r in recs]
        self.assertEqual(times, sorted(times))
        sys_t = [r[1][0] for r in recs if r[0] == "SYS"]
        self.assertAlmostEqual(len(sys_t), (sys_t[-1] - sys_t[0]) * 10 + 1, delta=1.01)
        # Every INFO and ERR line from the log's start on, in order.
        msgs = [("[INFO]" if r[1][1] == 1 else "[ERR]") + text(r[1][2]).rstrip("\r\n")
                for r in recs if r[0] == "MSG"]
        console = [l for l in proc.output("out") if l.startswith(("[INFO]", "[ERR]"))]
        start = console.index("[INFO][LOG]log_init")
        self.assertGreaterEqual(len(msgs), 5)
        self.assertEqual(msgs, console[start:start + len(msgs)])
        self.assertIn("[INFO][LOG]log_thread_main ok:/mnt/log.bin", msgs)

    def test_stop_and_continue_gives_one_sys_across_the_gap(self):
        proc = self.pilot()
        self.log_opened(proc)
        self.wait_sys("/mnt/log.bin", 5)
        for _ in range(3):
            proc.send(signal.SIGSTOP)
            time.sleep(0.1)
            proc.send(signal.SIGCONT)
            time.sleep(0.4)
        recs = self.wait_sys("/mnt/log.bin", 25)
        sys_t = [r[1][0] for r in recs if r[0] == "SYS"]
        gaps = [b - a for a, b in zip(sys_t, sys_t[1:])]
        self.assertGreater(min(gaps), 0.045, gaps)
        self.assertGreater(max(gaps), 0.095)

    def test_fallback_to_tmp(self):
        for case in ("missing", "plain file"):
            with self.subTest(case):
                mnt = self.root.p("/mnt")
                if os.path.isdir(mnt):
                    os.rmdir(mnt)
                elif os.path.exists(mnt):
                    os.unlink(mnt)
                if case == "plain file":
                    self.root.write("/mnt", b"not a folder")
                proc = self.pilot()
                self.log_opened(proc, "/tmp/log.bin")
                self.wait_sys("/tmp/log.bin", 3)
                proc.stop()
                self.assertEqual(self.root.read("/tmp/log.bin")[:4], b"\xab\xcd\x80\x82")

    def test_records_wait_until_a_file_opens(self):
        os.rmdir(self.root.p("/mnt"))
        self.root.write("/mnt", b"")
        os.rename(self.root.p("/tmp"), self.root.p("/tmp-later"))
        proc = self.pilot()
        time.sleep(2.5)
        self.assertFalse([l for l in proc.output() if "log_thread_main ok" in l])
        os.rename(self.root.p("/tmp-later"), self.root.p("/tmp"))
        self.log_opened(proc, "/tmp/log.bin", timeout=5)
        recs = self.wait_sys("/tmp/log.bin", 30)
        opened = [r[1][0] for r in recs if r[0] == "MSG" and "log_thread_main ok" in text(r[1][2])][0]
        sys_t = [r[1][0] for r in recs if r[0] == "SYS"]
        self.assertLess(sys_t[0], opened - 2.0)  # staged while no file could be made
        gaps = [b - a for a, b in zip(sys_t, sys_t[1:])]
        self.assertLess(max(gaps), 0.15)  # none lost

    def test_reader_agrees_with_the_decoder(self):
        proc = self.pilot()
        self.log_opened(proc)
        self.wait_sys("/mnt/log.bin", 15)
        proc.send(signal.SIGKILL)
        proc.wait(10)
        recs, _ = decode(self.root.read("/mnt/log.bin"))
        tool = os.path.join(h.source_dir(), "scripts", "flightlog")
        run = self.root.run(["/usr/bin/python3", tool, "info", self.root.p("/mnt/log.bin")])
        self.assertEqual(run.rc, 0, run.text())
        counts = {}
        for line in run.output("out")[2:-1]:
            f = line.split()
            counts[f[1]] = int(f[4])
        self.assertEqual(len(counts), 47)
        for name in NAMES.values():
            want = sum(1 for r in recs if r[0] == name) + (name == "VER")
            self.assertEqual(counts[name], want, name)
        run = self.root.run(["/usr/bin/python3", tool, "csv", self.root.p("/mnt/log.bin"), "SYS"])
        rows = [l.split(",") for l in run.output("out")]
        self.assertEqual(rows[0], ["T", "mode", "fsm", "ntm", "heart", "c_val"])
        self.assertEqual([float(r[0]) for r in rows[1:]], [r[1][0] for r in recs if r[0] == "SYS"])

    def test_kill_9_leaves_whole_records(self):
        proc = self.pilot()
        self.log_opened(proc)
        self.wait_sys("/mnt/log.bin", 10)
        proc.send(signal.SIGKILL)
        proc.wait(10)
        recs, rest = decode(self.root.read("/mnt/log.bin"))
        self.assertGreaterEqual(len(recs), 10)
        self.assertLess(rest, 72)

    def test_stalled_writes_never_stall_the_loop(self):
        self.root.write("/dev/STM8s", b"")
        fifo = self.root.mkfifo("/mnt/log.bin")
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        fcntl.fcntl(reader, 1031, 4096)  # F_SETPIPE_SZ: one page, full at once
        proc = self.pilot()
        self.log_opened(proc)
        data = b""
        size0, t0 = os.path.getsize(self.root.p("/dev/STM8s")), time.monotonic()
        errs0 = len([l for l in proc.output() if RUN_ERR.match(l)])
        time.sleep(2.5)  # nobody reads: the log thread's write blocks
        size1, t1 = os.path.getsize(self.root.p("/dev/STM8s")), time.monotonic()
        errs1 = len([l for l in proc.output() if RUN_ERR.match(l)])
        rate = (size1 - size0) / 6 / (t1 - t0)
        if not h.is_emulated() and not h.sanitized():
            self.assertGreater(rate, 450)
            self.assertLess(errs1 - errs0, 10)
        self.assertGreater(rate, 100)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                chunk = os.read(reader, 65536)
            except BlockingIOError:
                chunk = b""
            data += chunk
            recs, rest = decode(data) if len(data) > HEADER else ([], 0)
            if sum(1 for r in recs if r[0] == "SYS") >= 40:
                break
            time.sleep(0.05)
        recs, rest = decode(data)
        sys_t = [r[1][0] for r in recs if r[0] == "SYS"]
        self.assertGreaterEqual(len(sys_t), 40)
        gaps = [b - a for a, b in zip(sys_t, sys_t[1:])]
        # Nothing lost while the card stalled: SYS comes every 0.1 s, later
        # by at most the cycles that came late (each reported with its dt;
        # a cycle late enough skips its updates), never a period missing.
        late = [float(m.group(1)) / 1000.0 for m in
                (RUN_DT.search(l) for l in proc.output() if RUN_ERR.match(l)) if m]
        allowed = max(0.15, 0.1 + 2 * max(late, default=0.0) + 0.01)
        self.assertLess(max(gaps), allowed, "largest late cycle %.3f s" % max(late, default=0.0))

    def test_size_cap_stops_the_file_on_a_record_boundary(self):
        proc = self.pilot(env={"DRONE_LOG_SIZE_LIMIT": "400"})
        self.log_opened(proc)
        self.wait_sys("/mnt/log.bin", 2)
        h.wait_until(lambda: os.path.getsize(self.root.p("/mnt/log.bin")) > HEADER + 300,
                     timeout=10, what="the log near its cap")
        time.sleep(1.0)
        size = os.path.getsize(self.root.p("/mnt/log.bin"))
        time.sleep(1.5)
        self.assertEqual(os.path.getsize(self.root.p("/mnt/log.bin")), size)
        self.assertTrue(proc.running())
        self.assertLessEqual(size - HEADER, 400)
        recs, rest = decode(self.root.read("/mnt/log.bin"))
        self.assertEqual(rest, 0)


if __name__ == "__main__":
    h.main()
