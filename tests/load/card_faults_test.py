#!/usr/bin/env python3
"""Card work under load and faults, through the real pcscd, the virtual reader driver and the
virtual identity card: 200 reads at once against a slow card, pcscd killed in the middle of a
read, and the card pulled out after each command of a read.

Usage: card_faults_test.py <path of oskel-cindermoor> [unittest arguments]
"""

import asyncio
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "world"))

import world  # noqa: E402

world.ensure_private()

import pcsc  # noqa: E402
from service import (ADDRESS, BUSY, READ, async_exchange, exchange, proc_status,  # noqa: E402
                     take_binary, wait_for)
from world import World  # noqa: E402

BINARY = take_binary(sys.argv)

# The members of a successful read, and the file each comes from.
MEMBER_OF = {"4031": "id", "4033": "address", "4032": "idSig", "4034": "addressSig",
             "503C": "rrnCert"}
REQUIRED = {"id", "address"}


def file_of(command):
    """The file a SELECT by path (00 A4 08 ..) names: its last two bytes."""
    parts = command.split()
    return "".join(parts[-2:]) if parts[1] == "A4" else None


def last_command_of_each_file(trace):
    """{member: 1-based index of the last command spent on its file} for a whole read."""
    last, current = {}, None
    for index, command in enumerate(trace, 1):
        current = file_of(command) or current
        last[MEMBER_OF[current]] = index
    return last


class CardFaults(unittest.TestCase):
    def setUp(self):
        self.world = World()
        self.addCleanup(self.world.close)
        self.world.start_pcscd()

    def start_service(self):
        return self.world.start_service(BINARY, "-dev")

    def read(self):
        reply = exchange(READ)
        self.assertEqual(reply.status, 200, reply)
        return reply.json()

    def reference(self):
        """A whole read of the sample card: its reply and the commands it sends."""
        card = self.world.insert(0)
        reply = self.read()
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(set(MEMBER_OF.values()) - set(reply), set())
        trace = card.trace()
        card.pull()
        return reply, trace

    def test_200_reads_at_once_reach_a_slow_card_one_at_a_time(self):
        self.start_service()
        whole, commands = self.reference()
        card = self.world.swap(0, delay=0.05)
        service = self.world.service

        async def burst(n):
            connections = [await asyncio.open_connection(*ADDRESS) for _ in range(n)]
            try:
                return await asyncio.gather(
                    *(async_exchange(r, w, READ) for r, w in connections))
            finally:
                for _, w in connections:
                    w.close()

        replies = asyncio.run(asyncio.wait_for(burst(200), 120))
        self.assertIsNone(service.poll(), "the service ended")
        done = [r for r in replies if r.body != BUSY]
        self.assertGreaterEqual(len(done), 1)
        self.assertLess(len(done), len(replies), "no request was turned away as busy")
        for reply in done:
            self.assertEqual(reply.json(), whole)
        # The card saw whole reads one after the other, never two mixed, and no more reads than
        # requests that were not busy.
        self.assertEqual(card.trace(), commands * len(done))
        self.assertEqual(self.read(), whole)

    def test_pcscd_killed_in_the_middle_of_a_read(self):
        service = self.start_service()
        whole, commands = self.reference()
        card = self.world.swap(0, delay=0.3)
        got = {}
        reader = threading.Thread(target=lambda: got.update(reply=self.read()))
        reader.start()
        # Killed while the identity file is being read.
        wait_for(lambda: len(card.trace()) >= 2, 10, "the read reached the card")
        self.world.kill_pcscd()
        reader.join(30)
        self.assertFalse(reader.is_alive())
        # A card was connected and could not be read: the reader loop's "not_eid".
        self.assertEqual(got["reply"], {"ok": False, "code": "not_eid", "version": "0.3.0"})
        self.assertIsNone(service.poll(), "the service ended")
        self.assertEqual(self.read(), {"ok": False, "code": "no_reader", "version": "0.3.0"})

        self.world.start_pcscd()
        self.world.swap(0)
        self.assertEqual(self.read(), whole)
        self.assertIsNone(service.poll())

    def test_card_pulled_after_each_command_of_a_read(self):
        service = self.start_service()
        whole, commands = self.reference()
        last = last_command_of_each_file(commands)
        self.world.insert(0)
        self.assertEqual(self.read(), whole)  # every descriptor the service keeps is open now
        time.sleep(0.3)  # and the service has seen the read's connection end
        before = proc_status(service.pid)
        pcscd_before = self.world.pcscd_stats()

        # pull_after n: the card answers n commands and goes; pull_on n: it goes when the n-th
        # command arrives, which never gets an answer. Either way the files whose last command
        # was answered are whole and the rest cannot be read.
        cases = [("pull_after", n, n) for n in range(1, len(commands) + 1)]
        cases += [("pull_on", n, n - 1) for n in range(1, len(commands) + 1)]
        for knob, n, answered in cases:
            with self.subTest(knob=knob, n=n):
                self.world.swap(0, **{knob: n})
                reply = self.read()
                complete = {m for m, index in last.items() if index <= answered}
                if REQUIRED <= complete:
                    expected = {k: v for k, v in whole.items()
                                if k not in MEMBER_OF.values() or k in complete}
                else:
                    expected = {"ok": False, "code": "not_eid", "version": "0.3.0"}
                self.assertEqual(reply, expected)

        # Nothing left open: the service holds as many descriptors as before (no card system,
        # no session), pcscd serves a client of its own with a transaction on the card, and the
        # server's lock is free.
        self.world.swap(0)
        time.sleep(0.3)
        self.assertEqual(proc_status(service.pid)["fds"], before["fds"])
        self.assertEqual(self.world.pcscd_stats()["fds"], pcscd_before["fds"])
        with pcsc.Context() as context, context.connect(self.world.reader(0), True) as direct:
            self.assertEqual(direct.transmit(bytes.fromhex(commands[0].replace(" ", ""))),
                             b"\x90\x00")
        self.assertEqual(self.read(), whole)
        self.assertIsNone(service.poll())
        self.assertEqual(self.world.service_output(), "")


if __name__ == "__main__":
    os.environ.setdefault("PYTHONUNBUFFERED", "1")
    unittest.main(verbosity=2)
