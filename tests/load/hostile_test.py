#!/usr/bin/env python3
"""Hostile pages against the standard service (no -dev) with an identity card in the reader:
DNS-rebinding Host values, cross-origin and look-alike origins, wrong methods and content types,
oversized and malformed bodies, header floods and smuggling attempts. Each one, aimed at the read
(or the sign) endpoint with consent, is refused with its status, and none of them reaches the
card: its trace stays empty until a genuine request comes.

Usage: hostile_test.py <path of oskel-cindermoor> [unittest arguments]
"""

import sys
import unittest

import loadkit
from loadkit import HOST, PRODUCTION_ORIGIN

loadkit.start(sys.argv)

from world import World  # noqa: E402

ORIGIN = PRODUCTION_ORIGIN
CONSENT = b'{"consent":true}'
NL = b"\n"  # the body of every refusal of the gate


def read(headers=None, path="/v1/read", method="POST", body=CONSENT, version="HTTP/1.1",
         first=(), extra=()):
    """A request from the production site with consent, unless told otherwise: `headers`
    replaces default fields (None removes one), `first` and `extra` pairs come before and after
    the defaults, in their order."""
    fields = {"Host": HOST, "Origin": ORIGIN, "Content-Type": "application/json",
              "Content-Length": str(len(body))}
    for name, value in (headers or {}).items():
        fields.pop(name, None)
        if value is not None:
            fields[name] = value
    pairs = [*first, *fields.items(), *extra]
    head = f"{method} {path} {version}\r\n" + "".join(f"{n}: {v}\r\n" for n, v in pairs)
    return (head + "\r\n").encode("latin-1") + body


def raw(*lines, body=b""):
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def chunked(*chunks):
    body = b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in chunks) + b"0\r\n\r\n"
    return read({"Content-Length": None, "Transfer-Encoding": "chunked"}, body=body)


def production_host():
    return ORIGIN.split("://", 1)[1]


# name, request bytes, status, body (None: the HTTP layer's own text, not checked)
ROWS = [
    # DNS rebinding: the page's own host name resolves to 127.0.0.1, so the Host is the page's.
    ("rebinding host", read({"Host": "evil.example:47613", "Origin": "http://evil.example:47613"}),
     421, NL),
    ("rebinding host, allowed origin", read({"Host": "evil.example:47613"}), 421, NL),
    ("host localhost", read({"Host": "localhost:47613"}), 421, NL),
    ("host LOCALHOST", read({"Host": "LOCALHOST:47613"}), 421, NL),
    ("host without port", read({"Host": "127.0.0.1"}), 421, NL),
    ("host with port 80", read({"Host": "127.0.0.1:80"}), 421, NL),
    ("host with leading zero in port", read({"Host": "127.0.0.1:047613"}), 421, NL),
    ("host with trailing dot", read({"Host": "127.0.0.1.:47613"}), 421, NL),
    ("host short form", read({"Host": "127.1:47613"}), 421, NL),
    ("host in hexadecimal", read({"Host": "0x7f000001:47613"}), 421, NL),
    ("host as one number", read({"Host": "2130706433:47613"}), 421, NL),
    ("host IPv6 loopback", read({"Host": "[::1]:47613"}), 421, NL),
    ("host IPv4-mapped", read({"Host": "[::ffff:127.0.0.1]:47613"}), 421, NL),
    ("host as prefix", read({"Host": "127.0.0.1:47613.evil.example"}), 421, NL),
    ("host with user part", read({"Host": "evil@127.0.0.1:47613"}), 421, NL),
    ("host empty", read({"Host": ""}), 421, NL),
    ("host of the production site", read({"Host": production_host()}), 421, NL),
    ("absolute target naming another host",
     read(path="http://evil.example:47613/v1/read"), 421, NL),
    ("HTTP/1.0 without host", read({"Host": None}, version="HTTP/1.0"), 421, NL),
    ("HTTP/1.1 without host", read({"Host": None}), 400, None),
    ("two hosts", read(extra=[("Host", "evil.example:47613")]), 400, None),
    # Cross-origin and look-alike origins.
    ("no origin", read({"Origin": None}), 403, NL),
    ("origin null", read({"Origin": "null"}), 403, NL),
    ("development origin without -dev", read({"Origin": "http://localhost:3000"}), 403, NL),
    ("other site", read({"Origin": "https://evil.example"}), 403, NL),
    ("production over http", read({"Origin": ORIGIN.replace("https://", "http://")}), 403, NL),
    ("production with trailing slash", read({"Origin": ORIGIN + "/"}), 403, NL),
    ("production with default port", read({"Origin": ORIGIN + ":443"}), 403, NL),
    ("production with other port", read({"Origin": ORIGIN + ":8443"}), 403, NL),
    ("production in capitals", read({"Origin": ORIGIN.upper()}), 403, NL),
    ("production as subdomain prefix", read({"Origin": ORIGIN + ".evil.example"}), 403, NL),
    ("subdomain of production",
     read({"Origin": ORIGIN.replace("://", "://evil.")}), 403, NL),
    ("production with user part",
     read({"Origin": ORIGIN.replace("://", "://evil@")}), 403, NL),
    ("production as a list", read({"Origin": ORIGIN + " https://evil.example"}), 403, NL),
    ("production with path", read({"Origin": ORIGIN + "/v1/read"}), 403, NL),
    ("origin of the service itself", read({"Origin": "http://127.0.0.1:47613"}), 403, NL),
    ("evil origin first of two", read(first=[("Origin", "https://evil.example")]), 403, NL),
    ("sign certificate from another site",
     read({"Origin": "https://evil.example"}, path="/v1/sign-cert"), 403, NL),
    ("sign from null", read({"Origin": "null"}, path="/v1/sign"), 403, NL),
    # Paths next to the read path.
    ("trailing slash", read(path="/v1/read/"), 404, NL),
    ("upper case", read(path="/v1/READ"), 404, NL),
    ("double slash", read(path="/v1//read"), 404, NL),
    ("dot segment", read(path="/v1/./read"), 404, NL),
    ("dot-dot segment", read(path="/v2/../v1/read"), 404, NL),
    ("escaped NUL after", read(path="/v1/read%00"), 404, NL),
    ("parameter", read(path="/v1/read;x"), 404, NL),
    # Methods a page (or a form, or an image) can use.
    ("GET", read(method="GET", body=b""), 405, NL),
    ("HEAD", read(method="HEAD", body=b""), 405, b""),
    ("PUT", read(method="PUT"), 405, NL),
    ("DELETE", read(method="DELETE"), 405, NL),
    ("PATCH", read(method="PATCH"), 405, NL),
    ("lower-case post", read(method="post"), 405, NL),
    ("preflight without method", read(method="OPTIONS", body=b""), 403, NL),
    ("preflight for GET", read({"Access-Control-Request-Method": "GET"}, method="OPTIONS"),
     403, NL),
    ("preflight for post", read({"Access-Control-Request-Method": "post"}, method="OPTIONS"),
     403, NL),
    ("preflight for POST, answered but never the card",
     read({"Access-Control-Request-Method": "POST"}, method="OPTIONS"), 204, b""),
    # Content types that need no preflight, and near misses of JSON.
    ("text/plain", read({"Content-Type": "text/plain"}), 415, NL),
    ("form", read({"Content-Type": "application/x-www-form-urlencoded"}), 415, NL),
    ("multipart", read({"Content-Type": "multipart/form-data; boundary=x"}), 415, NL),
    ("no content type", read({"Content-Type": None}), 415, NL),
    ("JSON as suffix", read({"Content-Type": "application/merge-patch+json"}), 415, NL),
    ("JSON as prefix", read({"Content-Type": "application/jsonx"}), 415, NL),
    ("JSON after text/plain", read({"Content-Type": "text/plain; application/json"}), 415, NL),
    ("wrong type and a huge body", read({"Content-Type": "text/plain"}, body=b" " * 5000),
     415, NL),
    # Oversized bodies.
    ("1025 bytes", read(body=CONSENT + b" " * (1025 - len(CONSENT))), 413, NL),
    ("a gigabyte announced", read({"Content-Length": "1000000000"}), 413, NL),
    ("chunked over the limit", chunked(CONSENT, b" " * 1020), 413, NL),
    ("sign certificate, 1025 bytes",
     read(path="/v1/sign-cert", body=CONSENT + b" " * (1025 - len(CONSENT))), 413, NL),
    # Malformed bodies.
    ("empty body", read(body=b""), 400, NL),
    ("cut short", read(body=b'{"consent":true'), 400, NL),
    ("consent as text", read(body=b'{"consent":"true"}'), 400, NL),
    ("consent as number", read(body=b'{"consent":1}'), 400, NL),
    ("array", read(body=b'[{"consent":true}]'), 400, NL),
    ("two objects", read(body=CONSENT + CONSENT), 400, NL),
    ("trailing garbage", read(body=CONSENT + b" x"), 400, NL),
    ("trailing comma", read(body=b'{"consent":true,}'), 400, NL),
    ("single quotes", read(body=b"{'consent':true}"), 400, NL),
    ("NUL inside", read(body=b'{"consent":true\x00}'), 400, NL),
    ("deep nesting", read(body=b'{"x":' + b"[" * 500 + b"]" * 500 + b',"consent":1}'), 400, NL),
    ("form-encoded body", read(body=b"consent=true"), 400, NL),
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
            w.start_service(loadkit.BINARY)
            for name, data, status, body in ROWS:
                with self.subTest(name):
                    try:
                        reply = loadkit.exchange(data, timeout=15,
                                                 head=data.startswith(b"HEAD "))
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
            reply = loadkit.exchange(read())
            self.assertEqual(reply.status, 200)
            self.assertTrue(reply.json()["ok"], reply)
            self.assertNotEqual(card.trace(), [])
            self.assertEqual(w.stop_service(), -15)
            self.assertEqual(w.service_output(), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
