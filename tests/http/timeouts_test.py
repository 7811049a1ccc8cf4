#!/usr/bin/env python3
"""The HTTP layer's time limits against the running service: 5 s for a header section, 10 s for a
whole request, 10 s of idleness between the requests of a kept-alive connection. Each limit is
checked on both sides, with margins for a busy machine; a client that keeps sending a byte now and
then must not stretch a limit. Once its connections are gone, the service must not wake at all.

Usage: timeouts_test.py <path of oskel-cindermoor> [unittest arguments]
"""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "world"))

import world  # noqa: E402

world.ensure_private()

from service import (HELLO, Service, closed_by_peer, connect, context_switches,  # noqa: E402
                     read_reply, request)

BINARY = None


def trickle(sock, data, every, stop):
    """Sends `data` one byte at a time, a byte each `every` seconds, until `stop` is set."""
    for byte in data:
        if stop.wait(every):
            return
        try:
            sock.sendall(bytes([byte]))
        except OSError:
            return


class Timeouts(unittest.TestCase):
    def setUp(self):
        self.service = Service(BINARY, "-dev", own_home=True)
        self.stop = threading.Event()

    def tearDown(self):
        self.stop.set()
        out, err = self.service.stop()
        self.assertEqual((out, err), (b"", b""))

    def trickling(self, sock, data, every):
        thread = threading.Thread(target=trickle, args=(sock, data, every, self.stop))
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(self.stop.set)

    def test_header(self):
        with connect() as sock:
            start = time.monotonic()
            self.trickling(sock, request(), 0.5)
            self.assertTrue(closed_by_peer(sock, 12), "still open after 12 s")
            elapsed = time.monotonic() - start
            self.assertGreater(elapsed, 4.5)
            self.assertLess(elapsed, 9.5)  # not the 10-s request limit

    def test_request(self):
        body = b'{"consent":false}' + b" " * 200
        head = request(body=body)[:-len(body)]
        with connect(20) as sock:
            start = time.monotonic()
            sock.sendall(head)
            self.trickling(sock, body, 0.5)
            # The body did not arrive in time: refused like a body that could not be read.
            got = read_reply(sock)
            elapsed = time.monotonic() - start
            self.assertEqual((got.status, got.body), (413, b"\n"))
            self.assertGreater(elapsed, 9.5)
            self.assertLess(elapsed, 15)
            self.assertTrue(closed_by_peer(sock, 5))

    def test_idle(self):
        with connect(20) as sock:
            sock.sendall(request())
            self.assertEqual(read_reply(sock).body, HELLO)
            # Longer than a header section may take, shorter than the idle limit.
            time.sleep(7)
            second = request()
            sock.sendall(second[:20])
            # The header clock starts with the first bytes: 11 s after the reply, 4 s after them.
            time.sleep(4)
            sock.sendall(second[20:])
            self.assertEqual(read_reply(sock).body, HELLO)
            replied = time.monotonic()
            self.assertTrue(closed_by_peer(sock, 16), "idle connection still open after 16 s")
            elapsed = time.monotonic() - replied
            self.assertGreater(elapsed, 9.5)
            self.assertLess(elapsed, 14)

    def test_no_wakeups_when_idle(self):
        # Kept-alive connections, a read handed to a worker, a reply that ends its connection, a
        # connection cut at its header limit, and one the client closes while the service waits
        # for its next request: each has set, moved and dropped deadlines. Once they are all
        # gone, nothing may wake the service again: no deadline of theirs, nor a periodic wait.
        with connect() as kept, connect() as silent:
            for _ in range(3):
                kept.sendall(request())
                self.assertEqual(read_reply(kept).body, HELLO)
            kept.sendall(request(path="/v1/read", body=b'{"consent":true}'))
            self.assertEqual(read_reply(kept).status, 200)
            kept.sendall(request(version="HTTP/1.0"))
            self.assertEqual(read_reply(kept).body, HELLO)
            self.assertTrue(closed_by_peer(kept, 5))
            self.assertTrue(closed_by_peer(silent, 8), "silent connection not cut")
        with connect() as dropped:
            dropped.sendall(request())
            self.assertEqual(read_reply(dropped).body, HELLO)
        time.sleep(2)  # the service has seen the last connection end
        before = context_switches(self.service.pid)
        time.sleep(60)
        self.assertEqual(context_switches(self.service.pid) - before, 0,
                         "the idle service woke up")

if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
