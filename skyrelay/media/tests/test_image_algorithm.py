"""The image algorithm over port 4646 with two app clients: reports to both,
their pacing and content, start, update and stop without replies, and a
stop that never hangs."""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "core",
                                "tests"))

import drone_harness as h  # noqa: E402
from skyrelay_client import connect, start_service  # noqa: E402


def report_text(x0=0, y0=0, x1=0, y1=0):
    return ('{ "REPORT": 2, "PARAM": { "RESULT": 0, "X0": %d, "Y0": %d, "X1": %d, "Y1": %d } }\0'
            % (x0, y0, x1, y1)).encode()


class ImageAlgorithm(h.TestCase):
    def setUp(self):
        super().setUp()
        self.root.write("/dev/video0", "")
        self.proc = start_service(self)
        self.a = connect(self, self.proc)
        self.b = connect(self, self.proc)

    def tearDown(self):
        self.proc.stop()

    def reports(self, client, n, timeout=5.0):
        """The next n algorithm reports (other reports skipped) with arrival times."""
        out = []
        deadline = time.monotonic() + timeout
        while len(out) < n:
            msg = client.reply(max(0.05, deadline - time.monotonic()))
            if msg is None:
                raise AssertionError("%d of %d reports within %.1f s: %r" % (len(out), n, timeout, out))
            if msg.startswith(b'{ "REPORT": 2,'):
                out.append((time.monotonic(), msg))
            else:
                self.assertFalse(msg.startswith(b'{ "CMD"'), "74 and 75 get no reply: %r" % msg)
        return out

    def quiet(self, client, seconds):
        """No algorithm report for `seconds`."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            msg = client.reply(max(0.05, deadline - time.monotonic()))
            if msg is not None:
                self.assertFalse(msg.startswith(b'{ "REPORT": 2,'), msg)

    def test_reports_to_both_clients_about_every_533_ms(self):
        self.a.send('{"CMD":74,"PARAM":{"X0":10,"Y0":20,"X1":30,"Y1":40}}')
        got = self.reports(self.a, 4)
        gaps = [b[0] - a[0] for a, b in zip(got, got[1:])]
        self.assertAlmostEqual(sum(gaps) / len(gaps), 0.533, delta=0.2)
        for c, reports in ((self.a, got), (self.b, self.reports(self.b, 4))):
            self.assertEqual({m for _, m in reports}, {report_text(10, 20, 30, 40)})
        self.proc.wait_line(r"^start=\(10,20\)\t end=\(30,40\)$")

    def test_members_updates_and_stop(self):
        self.a.send('{"CMD":74,"PARAM":{"X0":7}}')
        self.assertEqual(self.reports(self.a, 1)[0][1], report_text(7))
        self.a.send('{"CMD":74,"PARAM":{"X0":1,"Y0":2,"X1":3,"Y1":"4"}}')
        deadline = time.monotonic() + 5
        while self.reports(self.a, 1)[0][1] != report_text(1, 2, 3, 0):
            self.assertLess(time.monotonic(), deadline, "the new rectangle was not reported")
        self.a.send('{"CMD":75}')
        self.proc.wait_line(r"^action_run_exit_image_algorithm$")
        while self.a.reply(0.1) is not None:  # a report may have been on its way
            pass
        self.quiet(self.a, 1.2)
        mark = self.proc.mark()
        self.a.send('{"CMD":75}')
        self.proc.wait_line(r"action_image_algorithm_stop:image_algorithm is not init", start=mark)
        self.a.send('{"CMD":74}')  # no PARAM: nothing starts
        self.quiet(self.a, 1.2)

    def test_start_and_stop_alternated_never_hang(self):
        # Each request is sent once the previous one was handled (the server
        # takes one request per read).
        for i in range(150):
            for body, line in (('{"CMD":74,"PARAM":{"X0":%d}}' % i, "action_run_asyn_image_algorithm"),
                               ('{"CMD":75}', "action_run_exit_image_algorithm")):
                mark = self.proc.mark()
                self.a.send(body)
                self.proc.wait_line("^%s$" % line, start=mark)
        self.root.write("/dev/video0", "stall\n")  # a stop never waits for the camera
        for body, line in (('{"CMD":74,"PARAM":{"X0":1}}', "action_run_asyn_image_algorithm"),
                           ('{"CMD":75}', "action_run_exit_image_algorithm")):
            mark = self.proc.mark()
            self.a.send(body)
            self.proc.wait_line("^%s$" % line, start=mark)
        self.b.send('{"CMD":0}')
        deadline = time.monotonic() + 5
        while True:
            msg = self.b.reply(max(0.05, deadline - time.monotonic()))
            self.assertIsNotNone(msg, "the service stopped answering")
            if msg.startswith(b'{ "CMD": 0,'):
                break
        self.root.write("/dev/video0", "")
        self.a.send('{"CMD":74,"PARAM":{"X0":5}}')
        self.assertEqual(self.reports(self.a, 1, timeout=10)[0][1], report_text(5))
        self.assertEqual(self.proc.stop(signal.SIGTERM), 0)


if __name__ == "__main__":
    h.main()
