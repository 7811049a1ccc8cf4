#!/usr/bin/env python3
"""The HTTP layer over a real socket, against the built service run with -dev and no pcscd: what
only the wire shows. The gate's rules have their table in the C++ tests of the gate; here are
the request targets as sent (percent escapes, queries, absolute forms), framing (chunked bodies,
an announced body never sent, HEAD, 100-continue, pipelining), HTTP versions, the header
section's limit, the replies the HTTP layer gives on its own, and when a connection ends.

Usage: gate_test.py <path of oskel-cindermoor> [unittest arguments]
"""

import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "world"))

import world  # noqa: E402

world.ensure_private()

import service  # noqa: E402
from service import (DEV_ORIGIN, HELLO, HOST, Reply, Service, chunked,  # noqa: E402
                     closed_by_peer, connect, exchange, raw, read_reply, refusal, request)

BINARY = None

COMMON = {"Access-Control-Allow-Origin": DEV_ORIGIN, "Vary": "Origin",
          "Cache-Control": "no-store", "X-Content-Type-Options": "nosniff"}
NO_COMMON = {"Access-Control-Allow-Origin": None, "Vary": None, "Cache-Control": None}
REFUSAL = {"Content-Type": "text/plain; charset=utf-8", "X-Content-Type-Options": "nosniff"}
JSON = {"Content-Type": "application/json"}
PREFLIGHT = {"Access-Control-Allow-Methods": "POST", "Access-Control-Allow-Headers": "Content-Type",
             "Access-Control-Allow-Private-Network": "true", "Access-Control-Max-Age": "600"}
# What the wire answers on its own: a refusal like the gate's but without its CORS headers, and
# the connection ends.
LAYER = {**NO_COMMON, **REFUSAL, "Connection": "close"}
ASK_POST = {"Access-Control-Request-Method": "POST"}


def padded(text, size):
    """A JSON body of exactly `size` bytes: `text` followed by spaces."""
    return (text + " " * (size - len(text))).encode()


def with_header_section(size):
    """A hello whose header section (request line to the empty line) is `size` bytes."""
    base = len(request(body=b"")) + len("X-Pad: \r\n")
    return request(headers={"X-Pad": "a" * (size - base)})


# name, request bytes, status, headers (None: must be absent), body (None: not checked).
ROWS = [
    ("hello", request(), 200, {**COMMON, **JSON}, HELLO),
    # A 204 carries neither a body nor a Content-Length.
    ("preflight", request("OPTIONS", "/v1/read", b"", {**ASK_POST, "Content-Type": None}), 204,
     {**COMMON, **PREFLIGHT, "Content-Length": None, "Content-Type": None}, b""),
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
    # Bodies as framed on the wire.
    ("announced body far over the limit, never sent",
     request(body=b"", headers={"Content-Length": "1000000000000"}), 413,
     {**COMMON, "Connection": "close"}, b"\n"),
    ("chunked body within the limit", chunked(b"{}", padded("", 1022), path="/v1/read"), 200,
     COMMON, refusal("consent")),
    ("chunked body over the limit", chunked(padded("{}", 1000), b" " * 25, path="/v1/read"), 413,
     COMMON, b"\n"),
    # Card requests run on a worker; here the card service cannot be reached.
    ("read with consent, no card service", request(path="/v1/read", body=b'{"consent":true}'),
     200, {**COMMON, **JSON}, refusal("no_reader")),
    ("sign-cert with consent, no PIN dialog", request(path="/v1/sign-cert",
                                                      body=b'{"consent":true}'), 200, COMMON,
     refusal("sign_unsupported")),
    # What the HTTP layer answers itself.
    ("not HTTP", raw("GARBAGE"), 400, LAYER, b"\n"),
    ("header section of 16384 bytes", with_header_section(16384), 200, COMMON, HELLO),
    ("header section of 16385 bytes", with_header_section(16385), 431, LAYER, b"\n"),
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

# Requests whose body length cannot be told reliably (RFC 9112 sections 6.1 and 6.3): each is
# sent with a second request right behind its header section (or its Content-Length body), which
# a front end that framed it otherwise would take for a request of its own. name, request bytes.
NO_LENGTH = {"Content-Length": None}
SMUGGLING = [
    ("gzip alone", request(body=b"", headers={**NO_LENGTH, "Transfer-Encoding": "gzip"})),
    ("chunked, identity", request(body=b"", headers={**NO_LENGTH,
                                                     "Transfer-Encoding": "chunked, identity"})),
    ("xchunked", request(body=b"", headers={**NO_LENGTH, "Transfer-Encoding": "xchunked"})),
    ("empty coding", request(body=b"", headers={**NO_LENGTH, "Transfer-Encoding": ""})),
    ("chunked, then gzip in a second field",
     request(body=b"", headers=NO_LENGTH,
             extra=[("Transfer-Encoding", "chunked"), ("Transfer-Encoding", "gzip")])),
    ("gzip before Content-Length", request(first=[("Transfer-Encoding", "gzip")])),
    ("gzip after Content-Length", request(extra=[("Transfer-Encoding", "gzip")])),
    ("chunked before Content-Length",
     request(body=b"2\r\n{}\r\n0\r\n\r\n", first=[("Transfer-Encoding", "chunked")],
             headers={"Content-Length": "2"})),
    ("chunked in HTTP/1.0", chunked(b"{}", version="HTTP/1.0")),
]


def until_closed(sock, timeout):
    """(every byte the service sends on `sock` within `timeout` s, whether it closed `sock`)."""
    sock.settimeout(timeout)
    data = b""
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except ConnectionResetError:
        pass
    except socket.timeout:
        return data, False
    return data, True


class Gate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service(BINARY, "-dev", own_home=True)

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

    def test_unreliable_length_ends_the_connection_unread(self):
        for name, raw_request in SMUGGLING:
            with self.subTest(name):
                with connect(5) as sock:
                    sock.sendall(raw_request + request())
                    data, closed = until_closed(sock, 5)
                reply, rest = service._split(data)
                self.assertIsNotNone(reply, data)
                got = Reply(reply)
                # An HTTP/1.0 reply ends its connection without saying so.
                self.check(got, 400, LAYER if got.version == 11 else {**LAYER, "Connection": None},
                           b"\n")
                self.assertEqual(rest, b"", "the second request was answered")
                self.assertTrue(closed, "the connection stays open")

    def test_head_gets_headers_without_body(self):
        with connect(5) as sock:
            sock.sendall(request("HEAD", body=b""))
            got = read_reply(sock, head=True)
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

    def test_next_request_in_pieces(self):
        # A kept-alive connection's next request whose request line comes before its fields.
        with connect(5) as sock:
            sock.sendall(request())
            self.assertEqual(read_reply(sock).status, 200)
            whole = request()
            line = whole.index(b"\r\n") + 2
            for piece in (whole[:line], whole[line:line + 10], whole[line + 10:]):
                sock.sendall(piece)
                time.sleep(0.2)
            self.check(read_reply(sock), 200, COMMON, HELLO)

    def test_a_buffer_full_of_pipelined_requests(self):
        # Thousands of the smallest requests in one stream, more than the read buffer holds at
        # once: each is answered in turn, none is lost, and the service keeps serving.
        count = 3000
        with connect(60) as sock:
            sender = threading.Thread(
                target=sock.sendall, args=(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" * count,))
            sender.start()
            statuses = [read_reply(sock).status for _ in range(count)]
            sender.join()
            self.assertEqual(statuses, [421] * count)
        with connect(5) as sock:
            sock.sendall(request())
            self.assertEqual(read_reply(sock).status, 200)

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

    def test_malformed_body_framing_is_400_and_ends_the_connection(self):
        # A body whose chunked framing does not parse is a request that cannot be parsed, not a
        # body over the limit: the HTTP layer's 400, and nothing after it is read.
        head = request(path="/v1/read", body=b"",
                       headers={"Content-Length": None, "Transfer-Encoding": "chunked"})
        consent = b'{"consent":false}'
        rows = [
            ("trailer naming Content-Length", b"11\r\n%s\r\n0\r\nContent-Length: 17\r\n\r\n"
             % consent),
            ("trailer naming Transfer-Encoding",
             b"11\r\n%s\r\n0\r\nTransfer-Encoding: chunked\r\n\r\n" % consent),
            ("chunk size not hexadecimal", b"1g\r\n%s\r\n0\r\n\r\n" % consent),
            ("chunk longer than its size", b"2\r\n%s\r\n0\r\n\r\n" % consent),
            ("chunk size beyond 64 bits", b"1%s\r\n%s\r\n0\r\n\r\n" % (b"0" * 16, consent)),
            ("chunk extension without a name", b"11;=x\r\n%s\r\n0\r\n\r\n" % consent),
        ]
        for name, body in rows:
            with self.subTest(name):
                with connect(5) as sock:
                    sock.sendall(head + body + request())
                    data, closed = until_closed(sock, 5)
                reply, rest = service._split(data)
                self.assertIsNotNone(reply, data)
                self.check(Reply(reply), 400, LAYER, b"\n")
                self.assertEqual(rest, b"", "the next request was answered")
                self.assertTrue(closed, "the connection stays open")
        # A well-framed trailer is no fault.
        well = b"11\r\n%s\r\n0\r\nX-Checksum: 1\r\n\r\n" % consent
        self.check(exchange(head + well, timeout=5), 200, COMMON, refusal("consent"))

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
            self.check(read_reply(sock), 200, COMMON, refusal("consent"))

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
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
