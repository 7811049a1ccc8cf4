#!/usr/bin/env python3
"""The holder first: while processes of another user flood the service for 10 s, connecting and
closing as fast as they can or holding their connections, the holder's hello on a kept-alive
connection and on a new connection is still answered well within a second, and no byte reaches
the flood (tests/load/flood.py; bench/flood.py prints the same figures).

The bounds are generous on purpose: a flood that held up the serving thread kept the holder
waiting one to twelve seconds; a busy machine costs a few hundred ms.

The service is the optimised build (tests/load/CMakeLists.txt): the bound is on the service's
refusals, not on the sanitizers' cost. No other test runs meanwhile.

Usage: other_users_test.py <path of oskel-cindermoor> [unittest arguments]
"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "world"))

import world  # noqa: E402

world.ensure_private()

import service  # noqa: E402
from flood import flood, summary  # noqa: E402

BINARY = service.take_binary(sys.argv)
if not os.access(BINARY, os.X_OK):
    print(f"{os.path.basename(sys.argv[0])}: no service at {BINARY}: build the release preset "
          "first (cmake --preset release && cmake --build --preset release)", file=sys.stderr)
    sys.exit(service.SKIPPED)
SECONDS = 10
PROCESSES = 2
# Bounds on the holder's hellos, in ms: on its kept-alive connection, the p99 and the slowest;
# on a new connection, which waits in the kernel's queue behind the flood's connections for their
# refusals, the p99.
KEPT_P99, KEPT_MAX, NEW_P99 = 500, 1000, 1000


@unittest.skipUnless(os.geteuid() == 0, "needs root to flood as another user")
class OtherUsers(unittest.TestCase):
    def check(self, kind):
        got = flood(BINARY, kind, PROCESSES, SECONDS)
        self.assertEqual(got["errors"], [])
        self.assertGreater(got["connections"], 1000, "the flood hardly ran")
        self.assertEqual(got["answered"], 0, "bytes sent to another user's connections")
        kept, new = summary(got["kept"]), summary(got["new"])
        # A hello every 10 ms (kept) or 50 ms (new) after the last one, for 10 s.
        self.assertGreater(len(got["kept"]), 100, kept)
        self.assertGreater(len(got["new"]), 10, new)
        self.assertLess(kept["p99"], KEPT_P99, kept)
        self.assertLess(kept["max"], KEPT_MAX, kept)
        self.assertLess(new["p99"], NEW_P99, new)

    def test_connect_and_close(self):
        self.check("connect and close")

    def test_hold(self):
        self.check("hold")


if __name__ == "__main__":
    unittest.main(verbosity=2)
