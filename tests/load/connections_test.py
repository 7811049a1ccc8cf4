#!/usr/bin/env python3
"""Many connections against the built service: a thousand idle or trickling ones, each cut at its
own deadline while a new page's hello is still answered at once and the service's threads and
memory stay bounded (the service starts with a low soft descriptor limit, as a desktop session
gives it, so that it has to lift the limit itself); a service that cannot lift it, its
descriptors all taken, serving again once they are dropped; a flood of silent connections three
times its descriptor limit, with a new hello still answered at once; and ten thousand hellos
from 64 clients at once, every reply byte for byte the same.

Usage: connections_test.py <path of oskel-cindermoor> [unittest arguments]
"""

import asyncio
import errno
import os
import selectors
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "world"))

import world  # noqa: E402

world.ensure_private()

import service  # noqa: E402
from service import HELLO, proc_status, raise_descriptor_limit, request  # noqa: E402
from world import World  # noqa: E402

BINARY = service.take_binary(sys.argv)

SLOW = 1000  # connections held open at once
HEADER_LIMIT = 5.0  # seconds for a header section
REQUEST_LIMIT = 10.0  # seconds for a whole request
IDLE_LIMIT = 10.0  # seconds between the requests of a kept-alive connection
EARLY, LATE = 0.5, 5.0  # a cut may come this much before (clock grain) or after (busy machine)


class Slow:
    """One slow connection of a kind:
    silent   sends nothing;
    partial  sends the start of a header section at once, then nothing;
    header   trickles a header section, a byte every half second (never done in time);
    body     sends a whole header section announcing 200 bytes, then trickles the body;
    kept     asks one hello, reads the reply and keeps the connection idle."""

    def __init__(self, kind):
        self.kind = kind
        self.sock = service.connect()
        self.start = time.monotonic()
        self.received = b""
        self.closed_at = None
        self.next_send = self.start
        body = b'{"consent":false}' + b" " * 183
        self.pending = b""
        if kind == "partial":
            self.sock.sendall(request()[:30])
        elif kind == "header":
            self.pending = request()
        elif kind == "body":
            whole = request(body=body)
            self.sock.sendall(whole[:-len(body)])
            self.pending = body
        elif kind == "kept":
            self.sock.sendall(request())
            self.received = service.read_reply(self.sock).raw
            self.start = time.monotonic()  # the idle clock starts with the reply
        self.sock.setblocking(False)

    @property
    def limit(self):
        return {"silent": HEADER_LIMIT, "partial": HEADER_LIMIT, "header": HEADER_LIMIT,
                "body": REQUEST_LIMIT, "kept": IDLE_LIMIT}[self.kind]

    def trickle(self, now):
        if self.closed_at is not None or not self.pending or now < self.next_send:
            return
        try:
            self.sock.send(self.pending[:1])
            self.pending = self.pending[1:]
        except OSError as e:
            if e.errno not in (errno.EPIPE, errno.ECONNRESET):
                raise
        self.next_send = now + 0.5

    def on_readable(self, now):
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""
        except BlockingIOError:
            return
        if data:
            self.received += data
        else:
            self.closed_at = now


class Connections(unittest.TestCase):
    def setUp(self):
        self.world = World()
        self.addCleanup(self.world.close)

    def test_slow_connections_cut_at_their_deadlines(self):
        if raise_descriptor_limit(SLOW + 200) < SLOW + 200:
            self.skipTest("the hard descriptor limit is too low for this test")
        # A service short of descriptors would take the hello below in only once the first of
        # the slow connections has been dropped.
        process = self.world.start_service(BINARY, "-dev", own_home=True, descriptor_limit=256)
        hello = service.exchange(request())
        self.assertEqual(hello.body, HELLO)
        time.sleep(0.3)  # the service has seen that connection end
        before = proc_status(process.pid)

        kinds = ["silent", "partial", "header", "body", "kept"]
        slow = [Slow(kinds[i % len(kinds)]) for i in range(SLOW)]
        self.addCleanup(lambda: [s.sock.close() for s in slow])
        selector = selectors.DefaultSelector()
        for s in slow:
            selector.register(s.sock, selectors.EVENT_READ, s)

        def pump(seconds):
            end = time.monotonic() + seconds
            while True:
                now = time.monotonic()
                for key, _ in selector.select(timeout=0.05):
                    key.data.on_readable(now)
                    if key.data.closed_at is not None:
                        selector.unregister(key.fileobj)
                for s in slow:
                    s.trickle(now)
                if now >= end:
                    return

        pump(0.2)
        # A new page's hello while all of them are open: answered before any of them is cut.
        reply = service.exchange(request(), timeout=10)
        self.assertEqual((reply.status, reply.body), (200, HELLO))
        pump(0.2)
        self.assertEqual([s.kind for s in slow if s.closed_at is not None], [])
        peak = proc_status(process.pid)
        self.assertGreaterEqual(peak["fds"], before["fds"] + SLOW)

        deadline = time.monotonic() + IDLE_LIMIT + LATE + 2
        while time.monotonic() < deadline and any(s.closed_at is None for s in slow):
            pump(0.5)
            now = proc_status(process.pid)
            peak = {k: max(peak[k], now[k]) for k in peak}

        self.assertLess(peak["threads"], 16, peak)
        self.assertLess(peak["rss_kb"] - before["rss_kb"], 64 * 1024, (before, peak))
        late = [(s.kind, s.closed_at) for s in slow if s.closed_at is None]
        self.assertEqual(late, [], "still open")
        for kind in kinds:
            with self.subTest(kind=kind):
                mine = [s for s in slow if s.kind == kind]
                took = [s.closed_at - s.start for s in mine]
                limit = mine[0].limit
                self.assertGreater(min(took), limit - EARLY, kind)
                self.assertLess(max(took), limit + LATE, kind)
                if kind == "body":
                    # A body that did not arrive in time is refused like one that cannot be read.
                    for s in mine:
                        self.assertTrue(s.received.startswith(b"HTTP/1.1 413 "), s.received)
                elif kind == "kept":
                    for s in mine:
                        self.assertTrue(s.received.endswith(HELLO), s.received)
                else:
                    self.assertEqual({s.received for s in mine}, {b""})

        # Everything they held is given back.
        reply = service.exchange(request(), timeout=10)
        self.assertEqual(reply.body, HELLO)
        service.wait_for(lambda: proc_status(process.pid)["fds"] == before["fds"], 5,
                         "the service's descriptors back to where they were")
        self.assertEqual(proc_status(process.pid)["threads"], before["threads"])
        self.world.stop_service()
        self.assertEqual(self.world.service_output(), "")

    def test_out_of_descriptors(self):
        # The service cannot lift this limit: the idle connections take all its descriptors, and
        # it must go on serving once they have been dropped.
        if raise_descriptor_limit(SLOW + 200) < SLOW + 200:
            self.skipTest("the hard descriptor limit is too low for this test")
        process = self.world.start_service(BINARY, "-dev", own_home=True, descriptor_limit=128,
                                           hard_limit=True)
        idle = [service.connect() for _ in range(300)]
        self.addCleanup(lambda: [s.close() for s in idle])

        got = service.exchange(request(), timeout=30)
        self.assertEqual((got.status, got.body), (200, HELLO))
        self.assertIsNone(process.poll())
        self.world.stop_service()
        self.assertEqual(self.world.service_output(), "")

    def test_descriptor_flood_gives_way_to_a_new_hello(self):
        # A service manager's limit the service cannot lift, and three times as many silent
        # connections: the service keeps fewer than the limit, gives up the one idle longest for
        # each newcomer, and a new page's hello is answered at once, not once the silent ones
        # reach their header deadline.
        flood = 3000
        if raise_descriptor_limit(flood + 200) < flood + 200:
            self.skipTest("the hard descriptor limit is too low for this test")
        process = self.world.start_service(BINARY, "-dev", own_home=True, descriptor_limit=1024,
                                           hard_limit=True)
        silent = []
        self.addCleanup(lambda: [s.close() for s in silent])
        for _ in range(flood):
            silent.append(service.connect())
        got = service.exchange(request(), timeout=3)
        self.assertEqual((got.status, got.body), (200, HELLO))
        self.assertLess(proc_status(process.pid)["fds"], 1024)
        self.assertIsNone(process.poll())
        self.world.stop_service()
        self.assertEqual(self.world.service_output(), "")

    def test_ten_thousand_hellos_from_64_clients(self):
        clients, total, per_connection = 64, 10_000, 8
        self.world.start_service(BINARY, "-dev")
        first = service.exchange(request())
        self.assertEqual(first.status, 200)
        self.assertEqual(first.body, HELLO)
        self.assertEqual(first.header("Content-Type"), "application/json")
        self.assertEqual(first.header("Access-Control-Allow-Origin"), service.DEV_ORIGIN)
        expected = first.without_date()

        async def client(n, count, wrong):
            # Kept-alive connections, a new one every few requests: both paths of the layer.
            done = 0
            while done < count:
                reader, writer = await asyncio.open_connection(*service.ADDRESS)
                try:
                    for _ in range(min(per_connection, count - done)):
                        reply = await service.async_exchange(reader, writer, request())
                        if reply.without_date() != expected:
                            wrong.append(reply)
                        done += 1
                finally:
                    writer.close()
            return done

        async def run():
            wrong = []
            counts = [total // clients + (1 if i < total % clients else 0) for i in range(clients)]
            answered = await asyncio.wait_for(
                asyncio.gather(*(client(i, c, wrong) for i, c in enumerate(counts))), 240)
            return sum(answered), wrong

        answered, wrong = asyncio.run(run())
        self.assertEqual(answered, total)
        self.assertEqual(wrong[:3], [])
        self.assertEqual(self.world.stop_service(), -15)  # it was still serving
        self.assertEqual(self.world.service_output(), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
