#!/usr/bin/env python3
"""A thousand idle or slow connections against the running service: the page's hello is still
answered while they are open, they cost no thread each, and the service drops them all once the
header limit has passed. The service starts with a low soft descriptor limit, as a desktop
session gives it, so that it has to lift the limit itself.

Usage: connections_test.py <path of oskel-cindermoor> [unittest arguments]
"""

import os
import selectors
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import (HELLO, Service, enter_private_network, exchange,  # noqa: E402
                     raise_descriptor_limit, request)

BINARY = None
CONNECTIONS = 1000


def threads_of(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count")


def still_open(sock):
    """True when the service has neither closed nor reset `sock`; never waits."""
    timeout = sock.gettimeout()
    sock.setblocking(False)
    try:
        return sock.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except ConnectionResetError:
        return False
    finally:
        sock.settimeout(timeout)


class Connections(unittest.TestCase):
    def test_idle_and_slow_connections(self):
        if raise_descriptor_limit(CONNECTIONS + 200) < CONNECTIONS + 200:
            self.skipTest("the hard descriptor limit is too low for this test")
        service = Service(BINARY, "-dev", descriptor_limit=256)
        self.addCleanup(service.stop)

        idle = []
        self.addCleanup(lambda: [s.close() for s in idle])
        for i in range(CONNECTIONS):
            sock = socket.create_connection(("127.0.0.1", 47613), timeout=10)
            if i % 2:
                sock.sendall(request()[:30])  # a header section that never ends
            idle.append(sock)

        # Answered while every one of them is still open: a service short of descriptors would
        # only take the hello in once the first of them has been dropped, after 5 s.
        got = exchange(request(), timeout=10)
        self.assertEqual((got.status, got.body), (200, HELLO))
        self.assertTrue(all(still_open(s) for s in idle))
        self.assertLess(threads_of(service.process.pid), 16)

        # Every one of them is dropped once its header section is late.
        selector = selectors.DefaultSelector()
        for sock in idle:
            selector.register(sock, selectors.EVENT_READ)
        deadline = time.monotonic() + 20
        remaining = len(idle)
        while remaining and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=1):
                if not still_open(key.fileobj):
                    selector.unregister(key.fileobj)
                    remaining -= 1
        self.assertEqual(remaining, 0)

        got = exchange(request(), timeout=10)
        self.assertEqual(got.body, HELLO)
        self.assertEqual(service.stop(), (b"", b""))

    def test_out_of_descriptors(self):
        # The service cannot lift this limit: the idle connections take all its descriptors, and
        # it must go on serving once they have been dropped.
        if raise_descriptor_limit(CONNECTIONS + 200) < CONNECTIONS + 200:
            self.skipTest("the hard descriptor limit is too low for this test")
        service = Service(BINARY, "-dev", descriptor_limit=128, hard_limit=True)
        self.addCleanup(service.stop)
        idle = [socket.create_connection(("127.0.0.1", 47613), timeout=10) for _ in range(300)]
        self.addCleanup(lambda: [s.close() for s in idle])

        got = exchange(request(), timeout=30)
        self.assertEqual((got.status, got.body), (200, HELLO))
        self.assertIsNone(service.process.poll())
        self.assertEqual(service.stop(), (b"", b""))


if __name__ == "__main__":
    enter_private_network()
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
