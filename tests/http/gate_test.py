#!/usr/bin/env python3
"""The gate and the HTTP layer over a real socket, against the built service run with -dev.

Usage: gate_test.py <path of oskel-cindermoor> [unittest arguments]
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import (DEV_ORIGIN, HELLO, HOST, PRODUCTION_ORIGIN, Service, closed_by_peer,  # noqa: E402
                     connect, enter_private_network, exchange, read_reply, request)

BINARY = None

COMMON = {"Access-Control-Allow-Origin": DEV_ORIGIN, "Vary": "Origin",
          "Cache-Control": "no-store", "X-Content-Type-Options": "nosniff"}
NO_COMMON = {"Access-Control-Allow-Origin": None, "Vary": None, "Cache-Control": None}
REFUSAL = {"Content-Type": "text/plain; charset=utf-8", "X-Content-Type-Options": "nosniff"}
JSON = {"Content-Type": "application/json"}
PREFLIGHT = {"Access-Control-Allow-Methods": "POST", "Access-Control-Allow-Headers": "Content-Type",
             "Access-Control-Allow-Private-Network": "true", "Access-Control-Max-Age": "600"}
# What the HTTP layer answers on its own: no gate headers, and the connection ends.
LAYER = {**NO_COMMON, "Content-Type": "text/plain; charset=utf-8", "Connection": "close"}
ASK_POST = {"Access-Control-Request-Method": "POST"}


def reply(code):
    return b'{"ok":false,"code":"' + code.encode() + b'","version":"0.3.0"}\n'


def padded(text, size):
    """A JSON body of exactly `size` bytes: `text` followed by spaces."""
    return (text + " " * (size - len(text))).encode()


def raw(*lines, body=b""):
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def with_header_section(size):
    """A hello whose header section (request line to the empty line) is `size` bytes."""
    base = len(request(body=b"")) + len("X-Pad: \r\n")
    return request(headers={"X-Pad": "a" * (size - base)})


def chunked(*chunks, path="/v1/read"):
    body = b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in chunks) + b"0\r\n\r\n"
    return request(path=path, body=body,
                   headers={"Content-Length": None, "Transfer-Encoding": "chunked"})


# name, request bytes, status, headers (None: must be absent), body (None: not checked).
ROWS = [
    ("hello", request(), 200, {**COMMON, **JSON}, HELLO),
    ("hello from the production origin", request(headers={"Origin": PRODUCTION_ORIGIN}), 200,
     {**COMMON, "Access-Control-Allow-Origin": PRODUCTION_ORIGIN}, HELLO),
    ("hello, body null", request(body=b"null"), 200, COMMON, HELLO),
    ("hello, empty body", request(body=b""), 400, {**COMMON, **REFUSAL}, b"\n"),
    # Host, origin and path refusals carry none of the common headers.
    ("host by name", request(headers={"Host": "localhost:47613"}), 421,
     {**NO_COMMON, **REFUSAL}, b"\n"),
    ("host without port", request(headers={"Host": "127.0.0.1"}), 421, NO_COMMON, b"\n"),
    ("no origin", request(headers={"Origin": None}), 403, {**NO_COMMON, **REFUSAL}, b"\n"),
    ("origin in other case", request(headers={"Origin": "http://LOCALHOST:3000"}), 403,
     NO_COMMON, b"\n"),
    ("origin with trailing slash", request(headers={"Origin": DEV_ORIGIN + "/"}), 403,
     NO_COMMON, b"\n"),
    ("path with trailing slash", request(path="/v1/read/"), 404, {**NO_COMMON, **REFUSAL},
     b"\n"),
    ("path with upper-case V", request(path="/V1/read"), 404, NO_COMMON, b"\n"),
    ("path cut after the version", request(path="/v1"), 404, NO_COMMON, b"\n"),
    ("preflight to a wrong path", request("OPTIONS", "/v1/read/", b"", ASK_POST), 404,
     NO_COMMON, b"\n"),
    # The gate sees the percent-decoded path without the query.
    ("escaped letter", request(path="/v1/hel%6Co"), 200, COMMON, HELLO),
    ("escaped slash", request(path="/v1%2Fhello"), 200, COMMON, HELLO),
    ("query not looked at", request(path="/v1/hello?x=%zz&y"), 200, COMMON, HELLO),
    ("bad escape", request(path="/v1/hello%zz"), 400, LAYER, None),
    ("cut escape", request(path="/v1/hello%6"), 400, LAYER, None),
    ("absolute form: its host counts", request(path=f"http://{HOST}/v1/hello",
                                               headers={"Host": "example.com"}), 200, COMMON,
     HELLO),
    ("absolute form naming another host", request(path="http://localhost:47613/v1/hello"), 421,
     NO_COMMON, b"\n"),
    ("absolute form with user information", request(path=f"http://u@{HOST}/v1/hello"), 400,
     LAYER, None),
    # Method.
    ("GET", request("GET", body=b""), 405, {**COMMON, **REFUSAL}, b"\n"),
    ("lower-case post", request("post"), 405, COMMON, b"\n"),
    ("preflight", request("OPTIONS", "/v1/read", b"", {**ASK_POST, "Content-Type": None}), 204,
     {**COMMON, **PREFLIGHT, "Content-Length": None, "Content-Type": None}, b""),
    ("preflight asking for post", request("OPTIONS", "/v1/read", b"",
                                          {"Access-Control-Request-Method": "post"}), 403,
     {**COMMON, **REFUSAL, "Access-Control-Allow-Methods": None}, b"\n"),
    ("preflight asking for nothing", request("OPTIONS", "/v1/read", b""), 403, COMMON, b"\n"),
    # Content type, checked before the body is read.
    ("json in mixed case with a charset",
     request(headers={"Content-Type": "Application/JSON ; charset=utf-8"}), 200, COMMON, HELLO),
    ("text/plain", request(headers={"Content-Type": "text/plain"}), 415,
     {**COMMON, **REFUSAL}, b"\n"),
    ("longer type", request(headers={"Content-Type": "application/jsonx"}), 415, COMMON, b"\n"),
    ("no content type", request(headers={"Content-Type": None}), 415, COMMON, b"\n"),
    ("415 before 413", request(body=b"x" * 5000, headers={"Content-Type": "text/plain"}), 415,
     COMMON, b"\n"),
    # Body limits.
    ("read, 1024 bytes", request(path="/v1/read", body=padded('{"consent":false}', 1024)), 200,
     {**COMMON, **JSON}, reply("consent")),
    ("read, 1025 bytes", request(path="/v1/read", body=padded("{}", 1025)), 413,
     {**COMMON, **REFUSAL}, b"\n"),
    ("sign-cert, 1024 bytes", request(path="/v1/sign-cert", body=padded("{}", 1024)), 200,
     COMMON, reply("consent")),
    ("sign-cert, 1025 bytes", request(path="/v1/sign-cert", body=padded("{}", 1025)), 413,
     COMMON, b"\n"),
    ("sign, 2048 bytes", request(path="/v1/sign", body=padded("{}", 2048)), 200, COMMON,
     reply("consent")),
    ("sign, 2049 bytes", request(path="/v1/sign", body=padded("{}", 2049)), 413, COMMON, b"\n"),
    ("announced body far over the limit, never sent",
     request(body=b"", headers={"Content-Length": "1000000000000"}), 413,
     {**COMMON, "Connection": "close"}, b"\n"),
    ("chunked body within the limit", chunked(b"{}", padded("", 1022)), 200, COMMON,
     reply("consent")),
    ("chunked body over the limit", chunked(padded("{}", 1000), b" " * 25), 413, COMMON, b"\n"),
    # Card requests run on a worker; here the card service cannot be reached.
    ("read with consent, no card service", request(path="/v1/read", body=b'{"consent":true}'),
     200, {**COMMON, **JSON}, reply("no_reader")),
    ("sign-cert with consent, no PIN dialog", request(path="/v1/sign-cert",
                                                      body=b'{"consent":true}'), 200, COMMON,
     reply("sign_unsupported")),
    # What the HTTP layer answers itself.
    ("not HTTP", raw("GARBAGE"), 400, LAYER, b"400 Bad Request"),
    ("header section of 16384 bytes", with_header_section(16384), 200, COMMON, HELLO),
    ("header section of 16385 bytes", with_header_section(16385), 431, LAYER,
     b"431 Request Header Fields Too Large"),
    ("header section of 64 KiB", with_header_section(65536), 431, LAYER, None),
    ("HTTP/1.1 without Host", request(headers={"Host": None}), 400, LAYER, None),
    ("two Host fields", raw("POST /v1/hello HTTP/1.1", f"Host: {HOST}", f"Host: {HOST}",
                            f"Origin: {DEV_ORIGIN}", "Content-Type: application/json",
                            "Content-Length: 2", body=b"{}"), 400, LAYER, None),
    ("HTTP/1.0 without Host reaches the gate", request(version="HTTP/1.0", headers={"Host": None}),
     421, NO_COMMON, b"\n"),
    ("HTTP/2.0 request line", request(version="HTTP/2.0"), 400, LAYER, None),
    ("both Content-Length and chunked", request(headers={"Transfer-Encoding": "chunked"}), 400,
     LAYER, None),
]


class Gate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service(BINARY, "-dev")

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def check(self, got, status, headers, body):
        self.assertEqual(got.status, status, got)
        for name, value in headers.items():
            self.assertEqual(got.header(name), value, f"{name} in {got}")
        if body is not None:
            self.assertEqual(got.body, body)

    def test_table(self):
        for name, raw_request, status, headers, body in ROWS:
            with self.subTest(name):
                self.check(exchange(raw_request, timeout=5), status, headers, body)

    def test_head_gets_headers_without_body(self):
        with connect(5) as sock:
            sock.sendall(request("HEAD", body=b""))
            got = read_reply(sock, method="HEAD")
            self.check(got, 405, {**COMMON, **REFUSAL, "Content-Length": "1"}, b"")
            # Nothing follows the header section: the next reply starts right after it.
            sock.sendall(request())
            self.check(read_reply(sock), 200, COMMON, HELLO)

    def test_kept_alive_and_pipelined(self):
        with connect(5) as sock:
            sock.sendall(request() + request("OPTIONS", "/v1/read", b"", ASK_POST) + request())
            for status in (200, 204, 200):
                got = read_reply(sock)
                self.assertEqual(got.status, status)
                self.assertIsNone(got.header("Connection"))
            self.assertFalse(closed_by_peer(sock, 0.5))

    def test_refusal_before_an_unread_body_ends_the_connection(self):
        with connect(5) as sock:
            sock.sendall(request(body=b"x" * 100, headers={"Content-Type": "text/plain"}) +
                         request())
            self.check(read_reply(sock), 415, {"Connection": "close"}, b"\n")
            self.assertTrue(closed_by_peer(sock, 5))

    def test_body_failure_ends_the_connection(self):
        with connect(5) as sock:
            sock.sendall(request(path="/v1/read", body=padded("{}", 1025)))
            self.check(read_reply(sock), 413, {"Connection": "close"}, b"\n")
            self.assertTrue(closed_by_peer(sock, 5))

    def test_expect_continue(self):
        body = b'{"consent":false}'
        with connect(5) as sock:
            sock.sendall(request(path="/v1/read", body=b"",
                                 headers={"Content-Length": str(len(body)),
                                          "Expect": "100-continue"}))
            interim = b""
            while not interim.endswith(b"\r\n\r\n"):
                interim += sock.recv(1)
            self.assertEqual(interim, b"HTTP/1.1 100 Continue\r\n\r\n")
            sock.sendall(body)
            self.check(read_reply(sock), 200, COMMON, reply("consent"))

    def test_expect_continue_not_sent_for_a_refusal(self):
        with connect(5) as sock:
            sock.sendall(request(body=b"", headers={"Content-Length": "2", "Expect": "100-continue",
                                                    "Content-Type": "text/plain"}))
            self.check(read_reply(sock), 415, COMMON, b"\n")

    def test_http_1_0(self):
        with connect(5) as sock:
            sock.sendall(request(version="HTTP/1.0"))
            got = read_reply(sock)
            self.check(got, 200, COMMON, HELLO)
            self.assertEqual(got.version, 10)
            self.assertTrue(closed_by_peer(sock, 5))


if __name__ == "__main__":
    enter_private_network()
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
