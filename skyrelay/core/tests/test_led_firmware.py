"""Skyrelay's LED (command 32, "M_LED_MODE") and firmware update (command 71).

The LED class files are FIFOs that log each write with its time; /etc/ota.sh
is a stand-in script under the board root that logs its arguments, start
and end times and nice value, and ends as its control file says."""
import json
import os
import re

import drone_harness as h
from skyrelay_client import connect, send_handled, start_service

LED = "/sys/class/leds/led1/"

OTA = r"""#!/bin/sh
log='@ROOT@/tmp/ota.log'
{
  printf 'start %s\n' "$(date +%s.%N)"
  printf 'nice %s\n' "$(nice)"
  for a in "$@"; do printf 'arg %s\n' "$a"; done
} >> "$log"
ctl=$(cat '@ROOT@/tmp/ota.ctl' 2>/dev/null)
printf 'end %s\n' "$(date +%s.%N)" >> "$log"
case "$ctl" in
  kill) kill -KILL $$ ;;
  exit*) exit "${ctl#exit }" ;;
esac
exit 0
"""


class Led(h.TestCase):
    def leds(self):
        return {name: self.root.write_log(LED + name) for name in ("switch", "blink", "default_state")}

    def mode(self, client):
        status = json.loads(client.request('{"CMD":0}')[:-1])
        self.assertEqual(status["CMD"], 0)   # no reply of a command 32 came first
        return status["PARAM"].get("M_LED_MODE")

    def test_modes(self):
        logs = self.leds()
        proc = start_service(self)
        c = connect(self, proc)
        logs["default_state"].wait_data(b"1")
        self.assertEqual(self.mode(c), 1)
        # (PARAM text, bytes written to default_state, mode after)
        cases = (("2", b"0", 2), ("1", b"1", 1), ("3", b"", 1), ("-1", b"", 1), ('"2"', b"", 1),
                 (None, b"", 1), ("0", b"", 0), ("2", b"0", 2))
        for param, written, mode in cases:
            with self.subTest(param=param):
                before = logs["default_state"].data()
                send_handled(proc, c, '{"CMD":32}' if param is None else '{"CMD":32,"PARAM":%s}' % param)
                self.assertEqual(self.mode(c), mode)
                if written:
                    logs["default_state"].wait_data(before + written)
                self.assertEqual(logs["default_state"].data(), before + written)
        self.assertEqual(logs["blink"].data() + logs["switch"].data(), b"")

    def test_without_led_files(self):
        proc = start_service(self)
        c = connect(self, proc)
        proc.wait_line(r"^led_init error: cannot find led device!$")
        self.assertIsNone(self.mode(c))
        send_handled(proc, c, '{"CMD":32,"PARAM":2}')
        self.assertIsNone(self.mode(c))


class Firmware(h.TestCase):
    def setUp(self):
        super().setUp()
        self.logs = {n: self.root.write_log(LED + n) for n in ("switch", "blink", "default_state")}
        self.root.write("/etc/ota.sh", OTA.replace("@ROOT@", self.root.path), mode=0o755)
        self.proc = None

    def start(self, trace=False):
        wrapper = ()
        if trace:
            # The trace shows the order of the LED writes and the programs run.
            self.trace = self.root.p("/tmp/strace.out")
            wrapper = ["strace", "-f", "-qq", "-y", "-s", "64", "-e", "trace=write,execve", "-o",
                       self.trace]
        self.proc = start_service(self, wrapper=wrapper)
        self.c = connect(self, self.proc)
        self.logs["default_state"].wait_data(b"1")

    def ota_log(self):
        if not self.root.exists("/tmp/ota.log"):
            return []
        return self.root.read("/tmp/ota.log", binary=False).splitlines()

    def upload(self, param, timeout=30):
        body = '{"CMD":71}' if param is None else '{"CMD":71,"PARAM":%s}' % json.dumps(param)
        return self.c.request(body, timeout)

    def test_upload_0_stops_the_flight_software(self):
        self.start()
        self.assertEqual(self.upload({"upload": 0}), b'{ "CMD": 71, "RESULT": 0 }\0')
        self.assertEqual([c.args for c in self.root.calls("killall")], [["-q", "pilot", "flow"]])
        self.assertEqual(self.ota_log(), [])

    def test_update_runs_the_script_and_reboots_on_success(self):
        self.start(trace=True)
        ver, md5 = "1.2;reboot", "$(id)"
        self.assertEqual(self.upload({"upload": 1, "ver": ver, "md5": md5}),
                         b'{ "CMD": 71, "RESULT": 0 }\0')
        log = self.ota_log()
        self.assertEqual([l for l in log if l.startswith(("arg", "nice"))],
                         ["nice -19", "arg " + ver, "arg " + md5])
        self.logs["switch"].wait_data(b"0")
        self.logs["blink"].wait_data(b"ff00")
        # A FIFO's reader may take two writes in one read: the bytes are
        # checked here, the separate writes and their order in the trace.
        self.assertEqual(self.logs["blink"].data(), b"ff00")
        self.root.wait_call("reboot")
        self.proc.stop()
        events = []
        with open(self.trace) as f:
            for line in f:
                m = re.search(r'write\(\d+<[^>]*/leds/led1/(\w+)>, "(\w+)"', line)
                if m:
                    events.append("%s %s" % m.groups())
                m = re.search(r'execve\("[^"]*/(nice|blockdev|reboot)", \["(\S+)"(, "-n", "-19")?', line)
                if m and "= -1" not in line and (m.group(1) != "nice" or m.group(3)):
                    events.append(m.group(1))
        # The flush is part of a successful update, before the LED goes off.
        self.assertEqual(events, ["default_state 1", "blink ff", "nice", "blockdev", "blink 00",
                                  "switch 0", "reboot"])
        self.assertEqual(self.root.calls("blockdev")[0].args,
                         ["--flushbufs", self.root.p("/dev/mtdblock4")])

    def test_a_failing_or_killed_script_reports_failure(self):
        self.start()
        for ctl in ("exit 1", "kill"):
            with self.subTest(ctl=ctl):
                self.root.write("/tmp/ota.ctl", ctl)
                mark = self.proc.mark()
                self.assertEqual(self.upload({"upload": 1, "ver": "2", "md5": "abc"}),
                                 b'{ "CMD": 71, "RESULT": -1 }\0')
                self.proc.wait_line(r"^firmware_update failed!$", start=mark)
        self.assertEqual(self.root.calls("reboot") + self.root.calls("blockdev"), [])
        self.assertEqual(len([l for l in self.ota_log() if l.startswith("start")]), 2)

    def test_led_mode_0_refuses_the_blink_and_the_update_goes_on(self):
        self.start()
        send_handled(self.proc, self.c, '{"CMD":32,"PARAM":0}')
        self.assertEqual(self.upload({"upload": 1, "ver": "3", "md5": "m"}),
                         b'{ "CMD": 71, "RESULT": 0 }\0')
        self.logs["switch"].wait_data(b"0")
        self.assertEqual(self.logs["blink"].data(), b"")
        self.root.wait_call("reboot")

    def test_incomplete_requests_answer_0_and_run_nothing(self):
        self.start()
        for param in ({"upload": 1, "ver": "1"}, {"upload": 1, "md5": "m"}, None,
                      {"upload": "1", "ver": "1", "md5": "m"}, {"ver": "1", "md5": "m"},
                      {"upload": 1, "ver": 1, "md5": "m"}):
            with self.subTest(param=param):
                self.assertEqual(self.upload(param), b'{ "CMD": 71, "RESULT": 0 }\0')
        self.assertEqual(self.ota_log(), [])
        self.assertEqual(self.root.calls(), [])
        self.assertEqual(self.logs["blink"].data(), b"")


if __name__ == "__main__":
    h.main()
