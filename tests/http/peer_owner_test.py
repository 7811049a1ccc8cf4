#!/usr/bin/env python3
"""Only the holder's own programs: the built service, run as an unprivileged user (nobody) in a
private network namespace, serves connections opened by processes of that user and closes every
other one without reading a request or sending a byte, also while another user floods it.

Usage: peer_owner_test.py <path of oskel-cindermoor> [unittest arguments]
"""

import os
import pwd
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "world"))

import world  # noqa: E402

world.ensure_private()

import service  # noqa: E402
from service import HELLO, Service, request  # noqa: E402

BINARY = None
USER = "nobody"


def hello_as(user):
    """The reply to a hello sent on a new connection by a process of `user` (a child of this one
    that dropped to that user, its user id, group and no other groups); fails when none came
    within 3 s."""
    return service.Reply(service.finish_as(service.start_as(
        user, lambda: service.exchange(request(), timeout=3).raw)))


def connect_or_reset():
    """A new connection to the service, or None when the service reset it while connect() was
    still returning (it refuses with a reset, and may do so that fast)."""
    try:
        return service.connect(5)
    except ConnectionResetError:
        return None


def closed_silently(sock, timeout=3.0):
    """True when the service closes `sock` within `timeout` s without sending a byte."""
    sock.settimeout(timeout)
    try:
        return sock.recv(65536) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


@unittest.skipUnless(os.geteuid() == 0, "needs root to run the service as another user")
class PeerOwner(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        entry = pwd.getpwnam(USER)
        cls.home = tempfile.mkdtemp()
        os.chown(cls.home, entry.pw_uid, entry.pw_gid)
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            raise unittest.SkipTest("setpriv (util-linux) is missing")
        cls.service = Service(setpriv, f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}",
                              "--clear-groups", BINARY, "-dev", own_home=True,
                              env={"HOME": cls.home})

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    def test_own_user_served_other_user_closed_without_a_byte(self):
        got = hello_as(USER)
        self.assertEqual((got.status, got.body), (200, HELLO))
        # This test runs as root: another user than the service's.
        sock = connect_or_reset()
        if sock is not None:
            with sock:
                try:
                    sock.sendall(request())
                except ConnectionResetError:
                    pass
                self.assertTrue(closed_silently(sock), "root's connection was not closed at once")

    def test_other_users_flood_leaves_own_hello_answering(self):
        # Root opens connections and sends hellos as fast as it can while nobody's hello runs.
        flood = []
        resets = []
        self.addCleanup(lambda: [s.close() for s in flood])
        done = threading.Event()

        def flooder():
            while not done.is_set() and len(flood) + len(resets) < 2000:
                sock = connect_or_reset()
                if sock is None:
                    resets.append(None)
                    continue
                flood.append(sock)
                try:
                    sock.sendall(request())
                except OSError:
                    pass  # already closed by the service

        thread = threading.Thread(target=flooder)
        thread.start()
        try:
            time.sleep(0.2)
            got = hello_as(USER)
        finally:
            done.set()
            thread.join()
        self.assertEqual((got.status, got.body), (200, HELLO))
        self.assertGreater(len(flood) + len(resets), 50)
        silent = [closed_silently(s) for s in flood]
        self.assertEqual(silent.count(False), 0, "flood connections answered or kept open")
        self.assertIsNone(self.service.process.poll())


if __name__ == "__main__":
    BINARY = service.take_binary(sys.argv)
    unittest.main(verbosity=2)
