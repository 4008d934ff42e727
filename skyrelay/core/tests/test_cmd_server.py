"""Skyrelay's command server over TCP 4646 with a Python client."""
import calendar
import os
import re
import shutil
import socket
import time
import unittest

import drone_harness as h
from skyrelay_client import Client, connect, fixture, start_service

CMD0_REPLY = (b'{ "CMD": 0, "PARAM": { "Wifi_Param": { "ssid": "Drone_A1B2C3", '
              b'"pass_phrase": "s3cr3t-Pass" }, "M_CARD": { "online": 0 }, '
              b'"FirmWare": "3.1.00" }, "RESULT": 0 }\x00')


class CommandServer(h.TestCase):
    def test_status_query_is_byte_exact_and_passphrase_stays_off_the_log(self):
        proc = start_service(self)
        c = connect(self, proc)
        self.assertEqual(c.request('{"CMD":0}'), CMD0_REPLY)
        # One reply only.
        self.assertIsNone(c.reply(timeout=0.3))
        proc.wait_line(r"sys_param_get_cmd_handler: .*\*\*\*\*")
        self.assertNotIn("s3cr3t-Pass", proc.text())

        # A request carrying a passphrase is logged masked as well.
        c.send('{"CMD":68,"PARAM":{"ssid":"x","phrase":"n3w-Secret"}}')
        proc.wait_line(r'cmd_handle: cmd = .*"phrase":"\*+"')
        self.assertNotIn("n3w-Secret", proc.text())

    def test_wifi_values_missing_from_the_file_are_left_out(self):
        proc = start_service(self, hostapd=b"interface=wlan0\nignore_broadcast_ssid=1\n")
        c = connect(self, proc)
        self.assertEqual(c.request('{"CMD":0}'),
                         b'{ "CMD": 0, "PARAM": { "Wifi_Param": { }, "M_CARD": { "online": 0 }, '
                         b'"FirmWare": "3.1.00" }, "RESULT": 0 }\x00')

    def test_bad_requests_get_no_reply_and_the_connection_stays_usable(self):
        proc = start_service(self)
        c = connect(self, proc)
        cases = [
            (b'not json at all', r"json parse err"),
            (b'{"CMD":"4"}', r"cmd_handle:receive cmd type error!"),
            (b'{"CMD":4.5}', r"cmd_handle:receive cmd type error!"),
            (b'{"PARAM":1}', r"cmd_handle:receive cmd err!"),
            (b'[1,2]', r"cmd_handle:receive cmd err!"),
            (b'{"CMD":99}', r"cmd_handle: cmd = \{\"CMD\":99\}"),
        ]
        for data, message in cases:
            with self.subTest(data=data):
                mark = proc.mark()
                self.assertIsNone(c.request(data, timeout=0.4))
                proc.wait_line(message, start=mark)
                self.assertEqual(c.request('{"CMD":0}'), CMD0_REPLY)

    def test_requests_are_answered_in_order_however_the_bytes_arrive(self):
        proc = start_service(self)
        c = connect(self, proc)
        cmd29 = b'{ "CMD": 29, "RESULT": -1 }\x00'
        # Two requests in one send (one segment), then a zero byte and
        # blanks between two more.
        c.send(b'{"CMD":29,"PARAM":{}}{"CMD":0}')
        self.assertEqual(c.reply(), cmd29)
        self.assertEqual(c.reply(), CMD0_REPLY)
        c.send(b'{"CMD":0}\x00 \r\n{"CMD":29}')
        self.assertEqual(c.reply(), CMD0_REPLY)
        self.assertEqual(c.reply(), cmd29)
        # One request split across sends: nothing until its end is in,
        # then its reply; the second piece also starts the next request.
        c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        mark = proc.mark()
        c.send(b'{"CMD":29,"PA')
        proc.wait_line(r"received req packet 13 bytes", start=mark)
        self.assertIsNone(c.reply(timeout=0.3))
        c.send(b'RAM":{}}{"CMD"')
        self.assertEqual(c.reply(), cmd29)
        c.send(b':0}')
        self.assertEqual(c.reply(), CMD0_REPLY)
        self.assertIsNone(c.reply(timeout=0.3))

    def test_a_request_cut_short_is_dropped_when_the_next_one_starts(self):
        proc = start_service(self)
        c = connect(self, proc)
        mark = proc.mark()
        self.assertIsNone(c.request(b'{"CMD":0', timeout=0.4))
        proc.wait_line(r"received req packet 8 bytes", start=mark)
        self.assertEqual(c.request(b'{"CMD":0}'), CMD0_REPLY)
        proc.wait_line(r"json parse err", start=mark)
        self.assertIsNone(c.reply(timeout=0.3))

    def test_a_request_longer_than_the_buffer_is_dropped(self):
        proc = start_service(self)
        c = connect(self, proc)
        mark = proc.mark()
        body = b'{"CMD":0,"PAD":"' + b"x" * 1100 + b'"}'
        c.send(body)
        proc.wait_line(r"json parse err", start=mark)
        self.assertEqual(c.request(b'{"CMD":0}'), CMD0_REPLY)
        self.assertIsNone(c.reply(timeout=0.3))

    def test_request_of_exactly_1024_bytes(self):
        proc = start_service(self)
        c = connect(self, proc)
        body = b'{"CMD":0,"PAD":"' + b"x" * 1000 + b'"'
        body += b" " * (1023 - len(body)) + b"}"
        self.assertEqual(len(body), 1024)
        self.assertEqual(c.request(body), CMD0_REPLY)
        proc.wait_line(r"received req packet 1024 bytes")

    def test_third_client_is_closed_and_a_freed_slot_is_reused(self):
        proc = start_service(self)
        a = connect(self, proc)
        b = connect(self, proc)
        mark = proc.mark()
        third = Client()
        self.addCleanup(third.close)
        self.assertTrue(third.closed_by_peer())
        proc.wait_line(r"only suport 2 client", start=mark)
        self.assertEqual(a.request('{"CMD":0}'), CMD0_REPLY)
        self.assertEqual(b.request('{"CMD":0}'), CMD0_REPLY)

        mark = proc.mark()
        a.close()
        proc.wait_line(r"\[TcpClientReceive,151\]:socket 0x[0-9a-f]+ client disconnect! ClientCount = 1",
                       start=mark)
        d = connect(self, proc)
        self.assertEqual(d.request('{"CMD":0}'), CMD0_REPLY)
        self.assertEqual(b.request('{"CMD":0}'), CMD0_REPLY)


@unittest.skipUnless(shutil.which("strace"), "needs strace to keep the host clock untouched")
class DateTime(h.TestCase):
    """Clock setting, with the clock call answered by strace's fault injection
    so that the host clock is never changed."""

    def start_traced(self):
        self.log = self.root.p("/tmp/strace.log")
        wrapper = ("strace", "-f", "-qq", "-o", self.log,
                   "-e", "trace=clock_settime,settimeofday",
                   "-e", "inject=clock_settime,settimeofday:retval=0")
        return start_service(self, wrapper=wrapper)

    def clock_calls(self):
        with open(self.log) as f:
            return [l for l in f if "clock_settime(" in l or "settimeofday(" in l]

    def test_clock_is_set_to_the_requested_second(self):
        proc = self.start_traced()
        c = connect(self, proc)
        cases = [
            ({"YEAR": 2022, "MONTH": 3, "DAY": 28, "HOUR": 16, "MINUTE": 37, "SECOND": 58},
             calendar.timegm((2022, 3, 28, 16, 37, 58))),
            # Month 13 is January of the next year.
            ({"YEAR": 2023, "MONTH": 13, "DAY": 1, "HOUR": 0, "MINUTE": 0, "SECOND": 0},
             calendar.timegm((2024, 1, 1, 0, 0, 0))),
        ]
        import json
        for param, seconds in cases:
            with self.subTest(param=param):
                n = len(self.clock_calls())
                reply = c.request(json.dumps({"CMD": 29, "PARAM": param}))
                self.assertEqual(reply, b'{ "CMD": 29, "RESULT": 0 }\x00')
                calls = h.wait_until(lambda: self.clock_calls()[n:] or None, timeout=5,
                                     what="clock call")
                self.assertEqual(len(calls), 1, calls)
                self.assertIn("tv_sec=%d" % seconds, calls[0])
                self.assertRegex(calls[0], r"tv_nsec=0\b|tv_usec=0\b")
                self.assertIn("(INJECTED)", calls[0])

    def test_missing_or_wrong_fields_give_minus_one_and_leave_the_clock(self):
        proc = self.start_traced()
        c = connect(self, proc)
        cases = [
            b'{"CMD":29}',
            b'{"CMD":29,"PARAM":5}',
            b'{"CMD":29,"PARAM":{"YEAR":2022,"MONTH":3,"DAY":28,"HOUR":16,"MINUTE":37}}',
            b'{"CMD":29,"PARAM":{"YEAR":2022,"MONTH":3,"DAY":28,"HOUR":16,"MINUTE":37,"SECOND":"58"}}',
            b'{"CMD":29,"PARAM":{"YEAR":2022,"MONTH":-2147483648,"DAY":28,"HOUR":16,"MINUTE":37,"SECOND":1}}',
        ]
        for data in cases:
            with self.subTest(data=data):
                self.assertEqual(c.request(data), b'{ "CMD": 29, "RESULT": -1 }\x00')
        self.assertEqual(self.clock_calls(), [])


if __name__ == "__main__":
    h.main()
