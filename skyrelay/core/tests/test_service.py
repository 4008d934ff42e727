"""Skyrelay's start-up and orderly stop."""
import os
import signal

import drone_harness as h
from skyrelay_client import connect, start_service

SERVICE_SIGNALS = {signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGUSR2}


def sigmask(pid, tid, field="SigBlk"):
    with open("/proc/%d/task/%d/status" % (pid, tid)) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1], 16)
    return 0


class Service(h.TestCase):
    def test_each_stop_signal_stops_in_order_with_status_0(self):
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
            with self.subTest(sig=sig.name):
                proc = start_service(self)
                c = connect(self, proc)
                mark = proc.mark()
                proc.send(sig)
                self.assertEqual(proc.wait(15), 0)
                lines = proc.output()[mark:]
                self.assertIn("terminate: get signal %d" % sig, lines)
                after = lines[lines.index("terminate: get signal %d" % sig) + 1:]
                # The idle recorder stops first, then the idle image algorithm.
                stops = [l for l in after if l.startswith("action_run_exit")]
                self.assertEqual(stops, ["action_run_exit_recorder",
                                         "action_run_exit_image_algorithm"])
                self.assertIn("action_image_algorithm_stop:image_algorithm is not init", after)
                self.assertIn("action_recorder_stop:recorder is not init", after)
                self.assertTrue(c.closed_by_peer())
                c.close()

    def test_signals_are_blocked_in_every_thread(self):
        proc = start_service(self)
        connect(self, proc)
        if h.is_emulated():
            self.skipTest("thread masks of the emulator")
        pid = proc.pid
        tids = [int(t) for t in os.listdir("/proc/%d/task" % pid)]
        self.assertGreaterEqual(len(tids), 3)   # main, signal thread, command server
        want = sum(1 << (s - 1) for s in SERVICE_SIGNALS)
        # The signal thread shows them unblocked while it waits in sigwait;
        # every other thread has them blocked.
        open_threads = [tid for tid in tids if sigmask(pid, tid) & want != want]
        self.assertLessEqual(len(open_threads), 1, open_threads)

    def test_usr2_without_a_card_reports_it_and_does_not_stop_the_service(self):
        proc = start_service(self)
        c = connect(self, proc)
        mark = proc.mark()
        proc.send(signal.SIGUSR2)
        proc.wait_line(r"^card_detection: get signal 12$", start=mark)
        self.assertEqual(c.reply(), b'{ "REPORT": 0, "PARAM": { "online": 0 } }\0')
        self.assertEqual(c.request('{"CMD":0}')[:11], b'{ "CMD": 0,')
        self.assertTrue(proc.running())

    def test_closed_standard_input_never_becomes_a_client_socket(self):
        self.root.write("/netPrivate/hostapd.conf", b"ssid=x\n")
        program = h.program_path("Skyrelay")
        proc = self.root.start(["/bin/sh", "-c", 'exec "$@" <&-', "sh"] + h.run_prefix() + [program],
                               env={"TZ": "UTC"})
        proc.wait_line(r"enter tcp Server", timeout=30)
        connect(self, proc)
        m = proc.wait_line(r"TcpClientOpen: clientSocket = (\d+)")
        self.assertGreater(int(m.group(1)), 2)
        self.assertEqual(os.readlink("/proc/%d/fd/0" % proc.pid), "/dev/null")


if __name__ == "__main__":
    h.main()
