"""The world itself: pcscd with the vpcd readers, virtual cards seen through
PC/SC, the knobs that need a real pcscd, the runner and control socket, the service helpers."""

import base64
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import world  # noqa: E402

world.ensure_private()  # from here on this program is init of a world of its own

import pcsc  # noqa: E402
import pki  # noqa: E402
import vcard  # noqa: E402
from world import World  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SELECT_ID = bytes.fromhex("00A4080C063F00DF014031")


def read_file(card, path):
    """SELECT by path and READ BINARY to the end, as a client would; returns the content."""
    answer = card.transmit(bytes.fromhex("00A4080C06") + bytes.fromhex(path))
    assert answer == b"\x90\x00", answer.hex()
    content = b""
    while True:
        answer = card.transmit(bytes([0x00, 0xB0, len(content) >> 8, len(content) & 0xFF, 0xFC]))
        data, status = answer[:-2], answer[-2:]
        if status == b"\x6B\x00":
            return content
        assert status == b"\x90\x00", answer.hex()
        content += data
        if len(data) < 0xFC:
            return content


class WorldTest(unittest.TestCase):
    def setUp(self):
        self.w = World()
        self.addCleanup(self.w.close)

    def state(self, slot):
        with pcsc.Context() as ctx:
            return ctx.state(self.w.reader(slot))[0]


class Readers(WorldTest):
    def test_two_readers_per_vpcd_entry(self):
        self.w.start_pcscd()
        names = ["Virtual PCD 00 00", "Virtual PCD 00 01"]
        self.assertEqual(self.w.readers(), names)
        with pcsc.Context() as ctx:
            self.assertEqual(ctx.readers(), names)
            for name in names:
                self.assertTrue(ctx.state(name)[0] & pcsc.SCARD_STATE_EMPTY)

    def test_slots_follow_the_reader_list(self):
        self.w.start_pcscd()
        card = self.w.insert(1)
        self.assertTrue(self.state(0) & pcsc.SCARD_STATE_EMPTY)
        with pcsc.Context() as ctx, ctx.connect(card.reader, transaction=True) as c:
            self.assertEqual(c.transmit(SELECT_ID), b"\x90\x00")
        self.assertEqual(card.trace(), [vcard.hexline(SELECT_ID)])

    def test_no_readers(self):
        self.w.start_pcscd(readers=0)
        with pcsc.Context() as ctx:
            self.assertEqual(ctx.readers(), [])

    def test_no_service(self):
        self.assertFalse(pcsc.service_up())
        self.w.start_pcscd()
        self.assertTrue(pcsc.service_up())
        self.w.kill_pcscd()
        self.assertFalse(pcsc.service_up())


class Cards(WorldTest):
    def test_sample_card_over_pcsc(self):
        self.w.start_pcscd()
        card = self.w.insert(1)
        with pcsc.Context() as ctx:
            flags, atr = ctx.state(card.reader)
            self.assertTrue(flags & pcsc.SCARD_STATE_PRESENT)
            self.assertEqual(atr, vcard.DEFAULT_ATR)
            with ctx.connect(card.reader, transaction=True) as c:
                self.assertEqual(c.protocol, pcsc.SCARD_PROTOCOL_T1)
                self.assertEqual(read_file(c, "3F00DF014031"), vcard.SAMPLE_ID)
                self.assertEqual(read_file(c, "3F00DF014033"), vcard.SAMPLE_ADDRESS)
                sign_cert = read_file(c, "3F00DF005039")
                ca_cert = read_file(c, "3F00DF00503A")
        self.assertEqual(sign_cert, self.w.pki.signer().cert)
        self.assertEqual(ca_cert, self.w.pki.ca)
        trace = card.trace()
        self.assertEqual(trace[:3], ["00 A4 08 0C 06 3F 00 DF 01 40 31", "00 B0 00 00 FC",
                                     "00 A4 08 0C 06 3F 00 DF 01 40 33"])
        # Two commands for each short file; a SELECT and one READ BINARY per started 252 bytes
        # (and one more at the end) for each certificate.
        self.assertEqual(len(trace), 2 + 2 + (2 + len(sign_cert) // 252) +
                         (2 + len(ca_cert) // 252))

    def test_signature_over_pcsc(self):
        self.w.start_pcscd()
        card = self.w.insert(0, chain="sign", pin="271828")
        digest = bytes(range(100, 148))
        with pcsc.Context() as ctx, ctx.connect(card.reader, transaction=True) as c:
            self.assertEqual(c.transmit(bytes.fromhex("80EA000101")), b"\x03\x90\x00")
            self.assertEqual(c.transmit(bytes.fromhex("00A4080C043F00DF00")), b"\x90\x00")
            self.assertEqual(c.transmit(bytes.fromhex("002241B6050480408483")), b"\x90\x00")
            block = bytes.fromhex("26271828FFFFFFFF")
            self.assertEqual(c.transmit(bytes.fromhex("0020000108") + block), b"\x90\x00")
            self.assertEqual(c.transmit(bytes.fromhex("002A9E9A30") + digest), b"\x61\x60")
            answer = c.transmit(bytes.fromhex("00C0000060"))
        self.assertEqual(answer[-2:], b"\x90\x00")
        self.assertTrue(pki.verify(self.w.pki.signer().cert, digest, answer[:-2]))
        self.assertEqual(card.model.signatures, [(digest, answer[:-2])])

    def test_pull_insert_swap(self):
        self.w.start_pcscd()
        card = self.w.insert(0)
        card.pull()
        self.assertTrue(self.state(0) & pcsc.SCARD_STATE_EMPTY)
        with pcsc.Context() as ctx, self.assertRaises(pcsc.PcscError) as e:
            ctx.connect(card.reader)
        self.assertEqual(e.exception.status, pcsc.SCARD_E_NO_SMARTCARD)
        card.insert()
        self.assertTrue(self.state(0) & pcsc.SCARD_STATE_PRESENT)

        other = self.w.swap(0, eid=False, atr="3B00")
        with pcsc.Context() as ctx:
            self.assertEqual(ctx.state(other.reader)[1], bytes.fromhex("3B00"))
            with ctx.connect(other.reader) as c:
                self.assertEqual(c.transmit(SELECT_ID), b"\x6A\x82")
        self.assertEqual(other.trace(), [vcard.hexline(SELECT_ID)])
        self.assertEqual(card.trace(), [])

    def test_card_pulls_itself_out(self):
        rows = [
            # knob, commands answered before the card is gone
            ({"pull_after": 2}, 2),
            ({"pull_on": 2}, 1),
        ]
        self.w.start_pcscd()
        for knobs, answered in rows:
            with self.subTest(knobs):
                card = self.w.insert(0, **knobs)
                with pcsc.Context() as ctx, ctx.connect(card.reader, transaction=True) as c:
                    for _ in range(answered):
                        self.assertEqual(c.transmit(SELECT_ID), b"\x90\x00")
                    if "pull_on" in knobs:
                        # The driver loses the card in the middle of this exchange.
                        try:
                            c.transmit(SELECT_ID)
                        except pcsc.PcscError:
                            pass
                    card.wait(False)
                    with self.assertRaises(pcsc.PcscError) as e:
                        c.transmit(SELECT_ID)
                    self.assertEqual(e.exception.status, pcsc.SCARD_W_REMOVED_CARD)
                self.assertFalse(card.inserted)
                self.assertEqual(len(card.trace()), 2)

    def test_pcscd_restart_keeps_the_cards(self):
        self.w.start_pcscd()
        card = self.w.insert(0)
        self.w.kill_pcscd()
        self.w.start_pcscd()
        with pcsc.Context() as ctx, ctx.connect(card.reader, transaction=True) as c:
            self.assertEqual(c.transmit(SELECT_ID), b"\x90\x00")

    def test_slow_card(self):
        self.w.start_pcscd()
        card = self.w.insert(0, delay=0.3)
        with pcsc.Context() as ctx, ctx.connect(card.reader, transaction=True) as c:
            start = time.monotonic()
            c.transmit(SELECT_ID)
            self.assertGreaterEqual(time.monotonic() - start, 0.3)

    def test_occupied_slot_and_unknown_knob(self):
        self.w.start_pcscd()
        self.w.insert(0)
        with self.assertRaises(RuntimeError):
            self.w.insert(0)
        with self.assertRaises(TypeError):
            self.w.insert(1, colour="red")
        with self.assertRaises(ValueError):
            self.w.insert(2)


# A stand-in for the service: answers every request with what it received, as JSON.
ECHO_SERVER = """
import http.server, json
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        reply = json.dumps({"path": self.path, "headers": dict(self.headers),
                            "body": body.decode()}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", 47613), H).serve_forever()
"""


class Service(WorldTest):
    def test_start_and_post(self):
        self.w.start_service(sys.executable, "-c", ECHO_SERVER)
        status, headers, body = self.w.post("/v1/read", {"consent": True})
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-length"], str(len(body)))
        got = json.loads(body)
        self.assertEqual(got["path"], "/v1/read")
        self.assertEqual(got["headers"]["Host"], "127.0.0.1:47613")
        self.assertEqual(got["headers"]["Origin"], "http://localhost:3000")
        self.assertEqual(got["headers"]["Content-Type"], "application/json")
        self.assertEqual(json.loads(got["body"]), {"consent": True})

        _, _, body = self.w.post("/x", "raw", origin=None, headers={"Content-Type": "text/plain"})
        got = json.loads(body)
        self.assertNotIn("Origin", got["headers"])
        self.assertEqual(got["headers"]["Content-Type"], "text/plain")
        self.assertEqual(got["body"], "raw")
        self.assertEqual(self.w.stop_service(), -15)

    def test_service_that_does_not_start(self):
        with self.assertRaises(RuntimeError) as e:
            self.w.start_service(sys.executable, "-c", "print('cannot listen'); raise SystemExit(3)")
        self.assertIn("cannot listen", str(e.exception))

    @unittest.skipUnless(os.environ.get("OSKEL_SERVICE"), "OSKEL_SERVICE names no binary")
    def test_real_service_reads_the_sample_card(self):
        self.w.start_pcscd()
        self.w.insert(0)
        self.w.start_service(os.environ["OSKEL_SERVICE"], "-dev")
        hello = self.w.call("/v1/hello")
        self.assertEqual(hello["version"], "0.3.0")
        read = self.w.call("/v1/read", consent=True)
        self.assertTrue(read["ok"], read)
        self.assertEqual(base64.b64decode(read["id"]), vcard.SAMPLE_ID)


class Runner(unittest.TestCase):
    """`world.py run` and its control socket, driven from a program inside the world."""

    def test_run_with_a_description_and_control(self):
        script = f"""
import sys
sys.path.insert(0, {HERE!r})
from world import Control
import pcsc
c = Control()
names = c("readers")
assert names == ["Virtual PCD 00 00", "Virtual PCD 00 01"], names
with pcsc.Context() as ctx, ctx.connect(names[0]) as card:
    assert card.transmit(bytes.fromhex("80EA000101")) == bytes.fromhex("01 90 00")
assert c("trace", slot=0) == ["80 EA 00 01 01"]
c("insert", slot=1, knobs={{"files": {{"id": None}}}})
assert c("card", slot=1)["inserted"]
try:
    c("insert", slot=1)
except RuntimeError as e:
    assert "holds a card" in str(e)
else:
    raise AssertionError("occupied slot accepted")
sys.exit(7)
"""
        r = subprocess.run([sys.executable, os.path.join(HERE, "world.py"), "run", "--pcscd",
                            "--card", '0={"tries": 1}', "--", sys.executable, "-c", script],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 7, r.stderr)


if __name__ == "__main__":
    unittest.main()
