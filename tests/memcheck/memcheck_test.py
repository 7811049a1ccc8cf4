"""The service under valgrind's memcheck, on a private pcscd with the sample card: hello, a full
identity read, a read without consent, the sign-cert answer of a build without PIN dialog, a
refusal, and a read after the card was pulled. Then the service is ended as the login-item
manager ends it (SIGTERM), and memcheck's report must show no invalid access, no use of
uninitialised memory and no lost memory.

OSKEL_MEMCHECK_SERVICE names a service binary built without sanitizers (the release build).
"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "world"))

import world  # noqa: E402

world.ensure_private()  # from here on this program is init of a world of its own

from service import VERSION  # noqa: E402
from world import World  # noqa: E402

SERVICE = os.environ.get("OSKEL_MEMCHECK_SERVICE", "")

MEMCHECK = ["valgrind", "--tool=memcheck", "--leak-check=full",
            "--show-leak-kinds=definite,indirect", "--errors-for-leak-kinds=definite,indirect",
            "--error-exitcode=99", "--num-callers=40"]


class Memcheck(unittest.TestCase):
    def test_hello_read_and_refusals(self):
        self.assertTrue(os.access(SERVICE, os.X_OK),
                        f"no service binary at {SERVICE!r}: build the release preset first")
        with World() as w:
            w.start_pcscd()
            w.insert(0)
            report = os.path.join(w.dir, "memcheck.log")
            # Everything runs several times slower under memcheck.
            w.start_service(*MEMCHECK, f"--log-file={report}", SERVICE, "-dev", timeout=180)

            self.assertEqual(w.call("/v1/hello"), {"ok": True, "version": VERSION})
            read = w.call("/v1/read", consent=True)
            self.assertTrue(read["ok"], read)
            self.assertTrue(read["id"] and read["address"], read)
            self.assertEqual(w.call("/v1/read"), {"ok": False, "code": "consent",
                                                  "version": VERSION})
            self.assertEqual(w.call("/v1/sign-cert", consent=True),
                             {"ok": False, "code": "sign_unsupported", "version": VERSION})
            status, _, body = w.post("/v1/hello", {}, origin="https://elsewhere.example")
            self.assertEqual((status, body), (403, b"\n"))
            w.pull(0)
            self.assertEqual(w.call("/v1/read", consent=True),
                             {"ok": False, "code": "no_card", "version": VERSION})

            w.service.terminate()
            w.service.wait(300)  # memcheck's leak search runs before the process goes
            with open(report, errors="replace") as f:
                text = f.read()
            self.assertIn("HEAP SUMMARY", text, "memcheck did not report:\n" + text[-3000:])
            self.assertIn("ERROR SUMMARY: 0 errors", text, text)
            self.assertEqual(w.service_output(), "")  # the service itself logs nothing


if __name__ == "__main__":
    unittest.main()
