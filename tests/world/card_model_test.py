"""The virtual card's answers, without pcscd: the world is only as good as its card."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pki  # noqa: E402
import vcard  # noqa: E402
from vcard import APPLET_AID, CardModel  # noqa: E402

AID = APPLET_AID.hex()
PIN_1234 = "241234FFFFFFFFFF"  # ISO 9564-1 format 2: 2, length, digits, F fill
PIN_9999 = "249999FFFFFFFFFF"
DIGEST = bytes(range(48))


def h(text):
    return bytes.fromhex(text)


def run(card, *commands):
    """Sends the commands in order; returns the last answer as hex."""
    answer = b""
    for c in commands:
        answer = card.answer(h(c))
    return answer.hex(" ").upper()


class Selection(unittest.TestCase):
    def test_selection_table(self):
        rows = [
            ("path to the identity file", {}, ["00A4080C063F00DF014031"], "90 00"),
            ("path to the RRN certificate", {}, ["00A4080C063F00DF00503C"], "90 00"),
            ("no signing key, no signing certificate", {}, ["00A4080C063F00DF005039"], "6A 82"),
            ("path to a directory", {}, ["00A4080C043F00DF00"], "90 00"),
            ("path to a file in the wrong directory", {}, ["00A4080C063F00DF015039"], "6A 82"),
            ("path to a missing file", {"files": {"rrn_cert": None}},
             ["00A4080C063F00DF00503C"], "6A 82"),
            ("path refused", {"select_path": False}, ["00A4080C063F00DF014031"], "6A 82"),
            ("applet then identifiers", {"select_path": False},
             ["00A4040C0F" + AID, "00A4020C02DF01", "00A4020C024031"], "90 00"),
            ("applet refused", {"applet": False}, ["00A4040C0F" + AID], "6A 82"),
            ("applet with 14 bytes of its name", {}, ["00A4040C0E" + AID[:28]], "6A 82"),
            ("file outside the current directory", {},
             ["00A4020C02DF00", "00A4020C024031"], "6A 82"),
            ("whole directory missing", {"files": {"DF00": None}}, ["00A4020C02DF00"], "6A 82"),
            ("not an identity card: path", {"eid": False}, ["00A4080C063F00DF014031"], "6A 82"),
            ("not an identity card: identifier", {"eid": False},
             ["00A4040C0F" + AID, "00A4020C02DF01"], "6A 82"),
            ("P1 01 not supported", {}, ["00A4010C02DF01"], "6A 86"),
        ]
        for name, knobs, commands, want in rows:
            with self.subTest(name):
                self.assertEqual(run(CardModel(**knobs), *commands), want)

    def test_read_before_selection_is_refused(self):
        self.assertEqual(run(CardModel(), "00B00000FC"), "69 86")


class ReadBinary(unittest.TestCase):
    FILE = vcard.made_up(300)

    def card(self, **knobs):
        c = CardModel(files={"id": self.FILE}, **knobs)
        self.assertEqual(run(c, "00A4080C063F00DF014031"), "90 00")
        return c

    def test_end_of_file_table(self):
        f = self.FILE
        rows = [
            # name, knobs, command, answer
            ("first chunk", {}, "00B00000FC", f[:252] + h("9000")),
            ("short last chunk", {}, "00B000FCFC", f[252:] + h("9000")),
            ("Le 00 asks for 256", {}, "00B0000000", f[:256] + h("9000")),
            ("at the end, short", {}, "00B0012CFC", h("9000")),
            ("at the end, 6B00", {"eof": "6B00"}, "00B0012CFC", h("6B00")),
            ("short last chunk, 6B00", {"eof": "6B00"}, "00B000FCFC", f[252:] + h("9000")),
            ("past the end, 6C", {"eof": "6C"}, "00B000FCFC", h("6C30")),
            ("exact length after 6C", {"eof": "6C"}, "00B000FC30", f[252:] + h("9000")),
            ("beyond the end", {}, "00B00200FC", h("6B00")),
            ("more than the card gives", {"read_max": 128}, "00B00000FC", h("6C80")),
            ("what the card gives", {"read_max": 128}, "00B0000080", f[:128] + h("9000")),
            ("near the end with read_max", {"read_max": 128}, "00B0010080", f[256:] + h("9000")),
            ("short file identifier not used", {}, "00B08100FC", h("6A86")),
        ]
        for name, knobs, command, want in rows:
            with self.subTest(name):
                self.assertEqual(self.card(**knobs).answer(h(command)).hex(), want.hex())

    def test_file_contents(self):
        rows = [
            ("empty", b"", "00B00000FC", "90 00"),
            ("size", 5, "00B00000FC", vcard.made_up(5).hex(" ").upper() + " 90 00"),
            ("hex text", "0102", "00B00000FC", "01 02 90 00"),
        ]
        for name, content, command, want in rows:
            with self.subTest(name):
                c = CardModel(files={"4033": content})
                self.assertEqual(run(c, "00A4080C063F00DF014033", command), want)

    def test_chained_answers(self):
        c = self.card(chain="all", chain_max=100)
        self.assertEqual(run(c, "00B00000FC"), "61 FC")
        parts = [c.answer(h("00C00000FC")) for _ in range(3)]
        self.assertEqual([p[-2:].hex() for p in parts], ["6198", "6134", "9000"])
        self.assertEqual(b"".join(p[:-2] for p in parts), self.FILE[:252])
        self.assertEqual(run(c, "00C00000FC"), "69 85")  # nothing pending any more

    def test_unknown_or_malformed(self):
        rows = [
            ("unknown instruction", "00CA010000", "6D 00"),
            ("unknown class", "A0B00000FC", "6E 00"),
            ("Lc does not match", "00A4080C063F00", "67 00"),
            ("too short", "00A4", "67 00"),
        ]
        for name, command, want in rows:
            with self.subTest(name):
                self.assertEqual(run(CardModel(), command), want)

    def test_fixed_responses_come_first(self):
        c = CardModel(responses={"00A4080C063F00DF014031": "6A", "00CA010000": "AB" * 300})
        self.assertEqual(run(c, "00A4080C063F00DF014031"), "6A")
        self.assertEqual(len(c.answer(h("00CA010000"))), 300)
        with self.assertRaises(ValueError):
            CardModel(responses={"00CA010000": ""})

    def test_unknown_knobs_are_refused(self):
        with self.assertRaises(TypeError):
            CardModel(colour="red")
        with self.assertRaises(ValueError):
            CardModel(files={"4035": b""})
        with self.assertRaises(ValueError):
            CardModel(eof="6D00")


class Signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="card-model-")
        cls.pki = pki.Pki(cls.tmp.name)
        cls.signer = cls.pki.signer()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def card(self, **knobs):
        return CardModel(signer=self.signer, **knobs)

    MSE = "002241B6050480408483"
    PSO = "002A9E9A30" + DIGEST.hex()

    def test_pin_try_counter(self):
        c = self.card()
        steps = [
            ("status", "80EA000101", "03 90 00"),
            ("wrong", "0020000108" + PIN_9999, "63 C2"),
            ("status after a wrong PIN", "80EA000101", "02 90 00"),
            ("right PIN restores the tries", "0020000108" + PIN_1234, "90 00"),
            ("status", "80EA000101", "03 90 00"),
            ("wrong 1", "0020000108" + PIN_9999, "63 C2"),
            ("wrong 2", "0020000108" + PIN_9999, "63 C1"),
            ("wrong 3", "0020000108" + PIN_9999, "63 C0"),
            ("blocked, even for the right PIN", "0020000108" + PIN_1234, "69 83"),
            ("status when blocked", "80EA000101", "00 90 00"),
        ]
        for name, command, want in steps:
            with self.subTest(name):
                self.assertEqual(run(c, command), want)

    def test_pin_blocks(self):
        rows = [
            ("12 digits", "123456789012", "2C 12 34 56 78 90 12 FF", "90 00"),
            ("odd length", "12345", "25 12 34 5F FF FF FF FF", "90 00"),
            ("format 2 marker missing", "1234", "04 12 34 FF FF FF FF FF", "6A 80"),
            ("fill not F", "1234", "24 12 34 00 FF FF FF FF", "6A 80"),
            ("digit not decimal", "1234", "24 1A 34 FF FF FF FF FF", "6A 80"),
            ("length 3", "1234", "23 12 3F FF FF FF FF FF", "6A 80"),
        ]
        for name, pin, block, want in rows:
            with self.subTest(name):
                c = self.card(pin=pin)
                self.assertEqual(run(c, "0020000108" + block.replace(" ", "")), want)
                if want == "6A 80":  # a malformed block costs no try
                    self.assertEqual(c.tries, 3)

    def test_unknown_pin_counter(self):
        self.assertEqual(run(self.card(pin_counter=False), "80EA000101"), "6D 00")
        self.assertEqual(run(self.card(tries=1), "80EA000101"), "01 90 00")

    def test_signature_needs_environment_and_pin(self):
        verify = "0020000108" + PIN_1234
        rows = [
            ("nothing done", [self.PSO], "69 85"),
            ("no PIN", [self.MSE, self.PSO], "69 82"),
            ("no environment", [verify, self.PSO], "69 85"),
            ("wrong environment", ["002241B6050480408482", verify, self.PSO], "69 85"),
            ("PIN lost by a power cycle", [self.MSE, verify, "power", self.PSO], "69 85"),
            ("32-byte digest", [self.MSE, verify, "002A9E9A20" + "00" * 32], "6A 80"),
        ]
        for name, commands, want in rows:
            with self.subTest(name):
                c = self.card()
                answer = b""
                for command in commands:
                    if command == "power":
                        c.power_off()
                        continue
                    answer = c.answer(h(command))
                self.assertEqual(answer.hex(" ").upper(), want)

    def test_signature_is_raw_ecdsa_of_the_digest(self):
        c = self.card()
        run(c, self.MSE, "0020000108" + PIN_1234)
        answer = c.answer(h(self.PSO))
        self.assertEqual(answer[-2:], h("9000"))
        signature = answer[:-2]
        self.assertEqual(len(signature), 96)
        self.assertTrue(pki.verify(self.signer.cert, DIGEST, signature))
        self.assertFalse(pki.verify(self.signer.cert, bytes(48), signature))
        # Every signature needs its own PIN verification.
        self.assertEqual(run(c, self.PSO), "69 82")

    def test_signature_through_get_response(self):
        c = self.card(chain="sign")
        run(c, self.MSE, "0020000108" + PIN_1234)
        self.assertEqual(run(c, self.PSO), "61 60")
        answer = c.answer(h("00C0000060"))
        self.assertEqual(answer[-2:], h("9000"))
        self.assertTrue(pki.verify(self.signer.cert, DIGEST, answer[:-2]))

    def test_certificates_issued_by_the_test_ca(self):
        rows = [("p384", 48), ("p256", 32)]
        for kind, half in rows:
            with self.subTest(kind):
                s = self.pki.signer(kind=kind)
                sig = s.sign(DIGEST)
                self.assertEqual(len(sig), 2 * half)
                self.assertTrue(pki.verify(s.cert, DIGEST, sig))


class DerConversion(unittest.TestCase):
    def test_round_trip_keeps_leading_zeros(self):
        rows = [
            ("high bit set", b"\x80" + bytes(47) + b"\x01" * 48),
            ("leading zero byte", b"\x00\x7f" + bytes(46) + b"\x00" * 47 + b"\x05"),
        ]
        for name, raw in rows:
            with self.subTest(name):
                self.assertEqual(pki.ecdsa_der_to_raw(pki.ecdsa_raw_to_der(raw), 48), raw)


if __name__ == "__main__":
    unittest.main()
