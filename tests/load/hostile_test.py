#!/usr/bin/env python3
"""Hostile pages against the standard service (no -dev) with an identity card in the reader: what
only the wire shows. Request targets a browser would never send as they are (dot segments,
escapes, absolute forms), HTTP versions without or with two Host fields, oversized bodies as
framed on the wire (announced, chunked), header floods and smuggling attempts; each, aimed at the
read endpoint with consent, is refused with its status, and none of them reaches the card: its
trace stays empty until a genuine request comes. (The gate's rules on Host, Origin, path, method,
content type, body size and body form have their table in the C++ tests of the gate, which check
that no row opens the card.)

Usage: hostile_test.py <path of oskel-cindermoor> [unittest arguments]
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "world"))

import world  # noqa: E402

world.ensure_private()

import service  # noqa: E402
from service import PRODUCTION_ORIGIN, chunked, exchange, request  # noqa: E402
from world import World  # noqa: E402

BINARY = service.take_binary(sys.argv)

CONSENT = b'{"consent":true}'
NL = b"\n"  # the body of every refusal of the gate


def read(headers=None, path="/v1/read", method="POST", body=CONSENT, **more):
    """A request from the production site with consent, unless told otherwise (see
    service.request)."""
    return request(method, path, body, headers, origin=PRODUCTION_ORIGIN, **more)


# name, request bytes, status, body (None: the HTTP layer's own text, not checked)
ROWS = [
    # Hosts the wire carries outside the Host field.
    ("absolute target naming another host",
     read(path="http://evil.example:47613/v1/read"), 421, NL),
    ("HTTP/1.0 without host", read({"Host": None}, version="HTTP/1.0"), 421, NL),
    ("HTTP/1.1 without host", read({"Host": None}), 400, None),
    ("two hosts", read(extra=[("Host", "evil.example:47613")]), 400, None),
    # Targets next to the read path, as sent: never normalised, escapes decoded.
    ("double slash", read(path="/v1//read"), 404, NL),
    ("dot segment", read(path="/v1/./read"), 404, NL),
    ("dot-dot segment", read(path="/v2/../v1/read"), 404, NL),
    ("escaped NUL after", read(path="/v1/read%00"), 404, NL),
    ("parameter", read(path="/v1/read;x"), 404, NL),
    # Oversized bodies as framed on the wire.
    ("a gigabyte announced", read({"Content-Length": "1000000000"}), 413, NL),
    ("chunked over the limit",
     chunked(CONSENT, b" " * 1020, path="/v1/read", origin=PRODUCTION_ORIGIN), 413, NL),
    # Header floods and framing tricks: the HTTP layer answers before the gate.
    ("one huge header", read({"X-Pad": "a" * 17000}), 431, None),
    ("thousands of headers", read(extra=[(f"X-{i}", "a") for i in range(3000)]), 431, None),
    ("many origins", read(first=[("Origin", "https://evil.example")] * 3000), 431, None),
    ("length and chunked",
     read({"Transfer-Encoding": "chunked"}, body=b"%x\r\n%s\r\n0\r\n\r\n" % (len(CONSENT),
                                                                            CONSENT)),
     400, None),
    ("two lengths", read(extra=[("Content-Length", "1")]), 400, None),
    ("negative length", read({"Content-Length": "-1"}), 400, None),
    ("HTTP/2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400, None),
    ("HTTP/0.9", b"POST /v1/read\r\n\r\n", 400, None),
    ("bare line feeds", read().replace(b"\r\n", b"\n"), 400, None),
    ("space before colon", read().replace(b"Host:", b"Host :"), 400, None),
    ("request smuggled in a refused body",
     read(method="GET", body=read()), 405, NL),
]


class HostilePages(unittest.TestCase):
    def test_refused_and_never_reach_the_card(self):
        with World() as w:
            w.start_pcscd()
            card = w.insert(0)
            w.start_service(BINARY)
            for name, data, status, body in ROWS:
                with self.subTest(name):
                    try:
                        reply = exchange(data, timeout=15)
                    except ConnectionError as e:
                        self.fail(f"no reply: {e}")
                    self.assertEqual(reply.status, status, reply)
                    if body is not None:
                        self.assertEqual(reply.body, body)
                    if status not in (204,):
                        self.assertNotIn(b'"ok"', reply.body)
            self.assertEqual(card.trace(), [])
            self.assertIsNone(w.service.poll(), "the service ended")

            # The card was there all along: a genuine request reads it.
            reply = exchange(read())
            self.assertEqual(reply.status, 200)
            self.assertTrue(reply.json()["ok"], reply)
            self.assertNotEqual(card.trace(), [])
            self.assertEqual(w.stop_service(), -15)
            self.assertEqual(w.service_output(), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
