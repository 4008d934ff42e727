"""Skyrelay's Wi-Fi settings (command 68) and signal-strength reports
(commands 79 and 80), against the harness's stand-ins for hostapd_cli,
blockdev and mount."""
import json
import os
import re
import stat
import subprocess
import time

import drone_harness as h
from skyrelay_client import connect, start_service

CONF = (b"# Access point of the drone\n"
        b"interface=wlan0\n"
        b"ssid=Drone_A1B2C3\n"
        b"ssid2=\"Drone_A1B2C3_5G\"\n"
        b"ignore_broadcast_ssid=0\n"
        b"# the passphrase\n"
        b"wpa=2\n"
        b"wpa_passphrase=s3cr3t-Pass\n"
        b"wpa_key_mgmt=WPA-PSK\n")
OK = b'{ "CMD": 68, "RESULT": 0 }\0'
FAIL = b'{ "CMD": 68, "RESULT": -1 }\0'
NAME = "A;b'c\"d/e f" + "x" * 20          # 31 characters
PHRASE = "n3w pass;'\"/phrase"
SIGNAL = "/sys/kernel/debug/ieee80211/phy0/xradio/station_signal"


def replaced(conf, ssid=None, phrase=None):
    out = conf
    if ssid is not None:
        out = out.replace(b"\nssid=Drone_A1B2C3\n", b"\nssid=" + ssid.encode() + b"\n")
    if phrase is not None:
        out = out.replace(b"wpa_passphrase=s3cr3t-Pass\n", b"wpa_passphrase=" + phrase.encode() + b"\n")
    return out


def request(body):
    return json.dumps(body) if not isinstance(body, str) else body


class WifiSettings(h.TestCase):
    def start(self, **kw):
        proc = start_service(self, hostapd=CONF, **kw)
        os.chmod(self.root.p("/netPrivate/hostapd.conf"), 0o640)
        return proc

    def tool_calls(self):
        return [c.argv for c in self.root.calls() if c.tool in ("hostapd_cli", "blockdev")]

    def test_name_and_passphrase_are_stored_and_applied_in_order(self):
        trace = self.root.p("/tmp/strace.out")
        proc = self.start(wrapper=["strace", "-f", "-s", "256", "-e", "trace=execve,sendto",
                                   "-o", trace])
        c = connect(self, proc)
        self.assertEqual(len(NAME), 31)
        self.assertEqual(c.request(request({"CMD": 68, "PARAM": {"ssid": NAME, "phrase": PHRASE}})), OK)
        h.wait_until(lambda: any(c[0] == "blockdev" for c in self.tool_calls()), what="the flush")
        self.assertEqual(self.root.read("/netPrivate/hostapd.conf"), replaced(CONF, NAME, PHRASE))
        self.assertEqual(stat.S_IMODE(os.stat(self.root.p("/netPrivate/hostapd.conf")).st_mode), 0o640)
        self.assertEqual(self.tool_calls(), [
            ["hostapd_cli", "-i", "wlan0", "set", "ssid", NAME],
            ["hostapd_cli", "-i", "wlan0", "set", "wpa_passphrase", PHRASE],
            ["hostapd_cli", "-i", "wlan0", "disable"],
            ["hostapd_cli", "-i", "wlan0", "enable"],
            ["blockdev", "--flushbufs", self.root.p("/dev/mtdblock4")]])
        status = json.loads(c.request('{"CMD":0}')[:-1])
        self.assertEqual(status["PARAM"]["Wifi_Param"], {"ssid": NAME, "pass_phrase": PHRASE})
        proc.stop()
        # The order as the service ran it: both settings, the reply, then the
        # restart and the flush; tools started directly, never through a shell.
        with open(trace) as f:
            lines = f.read().splitlines()
        events = []
        for line in lines:
            if 'execve("' in line and "hostapd_cli" in line.split('", [')[0]:
                events.append(re.search(r'\["hostapd_cli", "-i", "wlan0", "([a-z]+)"', line).group(1))
            elif 'execve("' in line and line.split('", [')[0].endswith("/blockdev"):
                events.append("blockdev")
            elif "sendto(" in line and '\\"CMD\\": 68' in line:
                events.append("reply")
        self.assertEqual(events, ["set", "set", "reply", "disable", "enable", "blockdev"])
        self.assertFalse([l for l in lines if re.search(r'execve\("[^"]*/sh", \["sh", "-c"', l)])
        self.assertNotIn(PHRASE, proc.text())

    def test_refusals_change_nothing(self):
        proc = self.start()
        c = connect(self, proc)
        long31 = "y" * 31
        cases = (
            ({"ssid": "z" * 32, "phrase": "goodpass1"}, "ssid too long"),
            ({"phrase": "p" * 32}, "phrase too long!"),
            ({"ssid": "a\nwpa=0"}, None),
            ({"ssid": "a\rb"}, None),
            ({"ssid": "a\tb"}, None),
            ({"ssid": long31, "phrase": "line\nwpa=0"}, None),
            ({"ssid": ""}, None),
            ({"phrase": "7chars!"}, None),
            ({"ssid": long31, "phrase": "short"}, None),
            ({}, None),
            ({"ssid": 5, "phrase": ["x"]}, None),
            ('{"CMD":68,"PARAM":"ssid"}', None),
            ('{"CMD":68}', None),
        )
        for param, message in cases:
            with self.subTest(param=param):
                mark = proc.mark()
                body = param if isinstance(param, str) else request({"CMD": 68, "PARAM": param})
                self.assertEqual(c.request(body), FAIL)
                self.assertEqual(self.root.read("/netPrivate/hostapd.conf"), CONF)
                self.assertEqual(self.tool_calls(), [])
                if message is not None:
                    proc.wait_line("^%s$" % re.escape(message), start=mark)
        self.assertNotIn("goodpass1", proc.text())

    def test_passphrase_alone_and_a_failed_rewrite(self):
        proc = self.start()
        c = connect(self, proc)
        self.assertEqual(c.request(request({"CMD": 68, "PARAM": {"phrase": "only-the-phrase"}})), OK)
        h.wait_until(lambda: len(self.tool_calls()) == 4, what="the restart and flush")
        self.assertEqual(self.root.read("/netPrivate/hostapd.conf"),
                         replaced(CONF, phrase="only-the-phrase"))
        self.assertEqual([x[3] for x in self.tool_calls()[:3]], ["set", "disable", "enable"])
        self.assertNotIn("only-the-phrase", proc.text())
        if os.environ.get("DRONE_ISOLATED") != "1":
            return
        # A full partition: the new file cannot be written, the old one stays
        # and the access point is not restarted.
        before = self.root.read("/netPrivate/hostapd.conf")
        calls = len(self.tool_calls())
        private = self.root.p("/netPrivate")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", private], check=True)
        self.addCleanup(subprocess.call, ["umount", "-l", private])
        self.root.write("/netPrivate/hostapd.conf", before)
        with open(os.path.join(private, "filler"), "wb") as f:
            try:
                f.write(b"\0" * 8192)
            except OSError:
                pass
        self.assertEqual(c.request(request({"CMD": 68, "PARAM": {"ssid": "NewName"}})), FAIL)
        self.assertEqual(self.root.read("/netPrivate/hostapd.conf"), before)
        self.assertEqual(len(self.tool_calls()), calls)
        self.assertEqual([n for n in os.listdir(private) if n.startswith("hostapd.conf.")], [])


class SignalReports(h.TestCase):
    def report(self, value):
        return ('{ "REPORT": 3, "PARAM": { "rssi": %d } }' % value).encode() + b"\0"

    def reports(self, client, seconds):
        """Messages and arrival times for `seconds`."""
        got = []
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return got
            msg = client.reply(left)
            if msg is None:
                return got
            got.append((time.monotonic(), msg))

    def next_reports(self, client, count, timeout):
        got = []
        deadline = time.monotonic() + timeout
        while len(got) < count:
            msg = client.reply(max(0.0, deadline - time.monotonic()))
            self.assertIsNotNone(msg, "%d of %d reports within %.1f s" % (len(got), count, timeout))
            got.append((time.monotonic(), msg))
        return got

    def test_subscribers_get_reports_every_two_seconds(self):
        self.root.write(SIGNAL, "sta 00:11:22:33:44:55 -45 dBm\n")
        proc = start_service(self)
        a = connect(self, proc)
        b = connect(self, proc)
        a.send('{"CMD":79}')
        first = self.next_reports(a, 2, 6.0)
        self.assertEqual([m for _, m in first], [self.report(-45)] * 2)
        self.assertTrue(1.5 < first[1][0] - first[0][0] < 2.6, first)
        self.assertTrue(b.request('{"CMD":0}').startswith(b'{ "CMD": 0,'))  # B got none
        # A second 79 from A adds nothing; B joins; the value is read anew.
        self.root.write(SIGNAL, "sta 00:11:22:33:44:55 -50 dBm\n")
        mark = proc.mark()
        a.send('{"CMD":79}')
        proc.wait_line(r'cmd_handle: cmd = \{"CMD":79\}', start=mark)
        b.send('{"CMD":79}')
        self.assertEqual(self.next_reports(b, 1, 3.0)[0][1], self.report(-50))
        got_a = self.reports(a, 0.5)
        self.assertEqual([m for _, m in got_a][-1:], [self.report(-50)])
        times = [t for t, _ in first] + [t for t, _ in got_a]
        self.assertTrue(all(t2 - t1 > 1.5 for t1, t2 in zip(times, times[1:])), times)
        # A leaves: B alone goes on.
        a.close()
        proc.wait_line(r"client disconnect! ClientCount = 1")
        self.assertEqual(self.next_reports(b, 1, 3.0)[0][1], self.report(-50))
        # Once the status query after 80 is answered, 80 has been handled:
        # nothing comes over the next period.
        mark = proc.mark()
        b.send('{"CMD":80}')
        proc.wait_line(r'cmd_handle: cmd = \{"CMD":80\}', start=mark)
        b.send('{"CMD":0}')
        while not b.reply(5).startswith(b'{ "CMD": 0,'):
            pass
        self.assertEqual(self.reports(b, 2.6), [])

    def test_without_the_signal_file_three_mounts_and_no_report(self):
        proc = start_service(self)
        a = connect(self, proc)
        a.send('{"CMD":79}')
        h.wait_until(lambda: len(self.root.calls("mount")) >= 3, what="three mounts")
        self.assertEqual([c.args for c in self.root.calls("mount")],
                         [["-t", "debugfs", "none", self.root.p("/sys/kernel/debug")]] * 3)
        self.assertEqual(self.reports(a, 2.6), [])


if __name__ == "__main__":
    h.main()
