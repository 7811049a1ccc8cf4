"""The world's PIN-pad reader through a real pcscd, seen by an independent PC/SC client (pcsc.py):
its feature list, PIN entries on the keypad as the holder acts, the PIN block filled in as the
PIN_VERIFY_STRUCTURE's bit fields say, the structures it refuses, and a keypad that waits."""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import world  # noqa: E402

world.ensure_private()  # from here on this program is init of a world of its own

import pcsc  # noqa: E402
from world import World  # noqa: E402

# The structure for the card's VERIFY (README.md explains each byte): no timeout given, PIN
# block at byte 1 of the data, BCD, left-justified; a 4-bit length at bit 4; 7-byte block;
# 4 to 12 digits; OK ends the entry; one message, US English, message 0; the template
# 00 20 00 01 08 with an ISO 9564-1 format-2 block 2F FF .. FF.
FORMAT2 = bytes.fromhex("00 00 89 47 04 0C 04 02 01 09 04 00 00 00 00 0D 00 00 00"
                        "00 20 00 01 08 2F FF FF FF FF FF FF FF")
TEMPLATE = FORMAT2[19:]
VERIFY = "00 20 00 01 08"
SELECT_ID = bytes.fromhex("00A4080C063F00DF014031")


def structure(timeout=0, fmt=0x89, block=0x47, length=0x04, min_digits=4, max_digits=12,
              validation=0x02, messages=0x01, lang=0x0409, index=0, apdu=TEMPLATE,
              data_length=None):
    """A PIN_VERIFY_STRUCTURE: FORMAT2 with the fields given changed."""
    return (bytes([timeout, 0, fmt, block, length, max_digits, min_digits, validation, messages])
            + lang.to_bytes(2, "little") + bytes([index, 0, 0, 0])
            + (len(apdu) if data_length is None else data_length).to_bytes(4, "little") + apdu)


class PinpadTest(unittest.TestCase):
    def setUp(self):
        self.w = World()
        self.addCleanup(self.w.close)

    def connect(self, readers=0, **knobs):
        """pcscd with the PIN-pad reader, a card in it, and a connection to it."""
        self.w.start_pcscd(readers=readers, pinpad=True)
        self.card = self.w.insert(self.w.pinpad_slot, **knobs)
        ctx = pcsc.Context()
        self.addCleanup(ctx.close)
        conn = ctx.connect(self.card.reader)
        self.addCleanup(conn.close)
        self.verify_code = conn.features()[pcsc.FEATURE_VERIFY_PIN_DIRECT]
        return conn

    def verify(self, conn, data=FORMAT2):
        return conn.control(self.verify_code, data).hex(" ").upper()

    def new_commands(self):
        commands = self.card.trace()
        self.card.clear_trace()
        return commands


class Reader(PinpadTest):
    def test_readers_features_and_plain_commands(self):
        conn = self.connect(readers=2)
        self.assertEqual(self.w.readers(),
                         ["Virtual PCD 00 00", "Virtual PCD 00 01", "Oskel PIN pad 00 00"])
        self.assertEqual(self.w.pinpad_slot, 2)
        # Tags 0A (PIN properties) and 06 (verify), codes as CCID readers number them.
        self.assertEqual(conn.control(pcsc.CM_IOCTL_GET_FEATURE_REQUEST).hex(" ").upper(),
                         "0A 04 42 33 00 0A 06 04 42 33 00 06")
        self.assertEqual(conn.control(0x4233000A), bytes.fromhex("00 00 07 00"))
        with self.assertRaises(pcsc.PcscError) as e:
            conn.control(0x42330007)  # modify PIN: not offered
        self.assertEqual(e.exception.status, pcsc.SCARD_E_UNSUPPORTED_FEATURE)
        # Plain commands pass through the reader unchanged.
        self.assertEqual(conn.transmit(SELECT_ID), b"\x90\x00")
        self.assertEqual(self.new_commands(), [SELECT_ID.hex(" ").upper()])
        # A vpcd reader has no keypad: its feature request fails (the road without one).
        plain = self.w.insert(0)
        with pcsc.Context() as ctx, ctx.connect(plain.reader) as c:
            with self.assertRaises(pcsc.PcscError) as e:
                c.features()
            self.assertEqual(e.exception.status, pcsc.SCARD_E_UNSUPPORTED_FEATURE)

    def test_alone_in_slot_0(self):
        conn = self.connect(readers=0)
        self.assertEqual(self.w.readers(), ["Oskel PIN pad 00 00"])
        self.assertEqual(self.w.pinpad_slot, 0)
        self.w.keypad.type("1234")
        self.assertEqual(self.verify(conn), "90 00")


class Keypad(PinpadTest):
    def test_entries_as_the_holder_acts(self):
        conn = self.connect()
        # (case, the holder's action, the reader's answer, the command the card received)
        rows = [
            ("right PIN", "type 1234", "90 00", f"{VERIFY} 24 12 34 FF FF FF FF FF"),
            ("wrong PIN", "type 9999", "63 C2", f"{VERIFY} 24 99 99 FF FF FF FF FF"),
            ("twelve digits", "type 123456789012", "63 C1", f"{VERIFY} 2C 12 34 56 78 90 12 FF"),
            ("right PIN again", "type 1234", "90 00", f"{VERIFY} 24 12 34 FF FF FF FF FF"),
            ("timeout", "timeout", "64 00", None),
            ("cancel", "cancel", "64 01", None),
            ("shorter than the minimum", "type 123", "64 03", None),
            ("longer than the maximum", "type 1234567890123", "64 03", None),
        ]
        for case, action, answer, command in rows:
            with self.subTest(case):
                self.w.keypad.act(action)
                self.assertEqual(self.verify(conn), answer)
                self.assertEqual(self.new_commands(), [command] if command else [])
        self.assertEqual(self.w.keypad.log(), [(FORMAT2, answer) for _, _, answer, _ in rows])
        self.assertEqual(self.w.keypad.pending(), [])
        self.assertEqual(self.card.model.tries, 3)
        # Plain commands still pass between entries.
        self.assertEqual(conn.transmit(SELECT_ID), b"\x90\x00")

    def test_pin_block_follows_the_bit_fields(self):
        conn = self.connect()
        eight_ff = bytes.fromhex("00 20 00 01 08 FF FF FF FF FF FF FF FF")
        # (case, fields changed, digits, the data field sent, or None: the entry times out)
        rows = [
            ("right-justified", dict(fmt=0x8D), "1234", "24 FF FF FF FF FF 12 34"),
            ("positions in bits", dict(fmt=0x41), "567890", "26 56 78 90 FF FF FF FF"),
            ("PIN at bit 4, no length", dict(fmt=0x21, block=0x07), "1234",
             "21 23 4F FF FF FF FF FF"),
            ("ASCII, no length", dict(fmt=0x82, block=0x08, length=0x00, max_digits=8,
                                      apdu=eight_ff), "1234", "31 32 33 34 FF FF FF FF"),
            ("binary digits, length byte", dict(fmt=0x88, block=0x87, length=0x10, max_digits=7),
             "1234", "04 01 02 03 04 FF FF FF"),
            ("ends at the last digit allowed", dict(validation=0x01, max_digits=6), "123456",
             "26 12 34 56 FF FF FF FF"),
            ("OK not allowed, last digit not reached", dict(validation=0x01, max_digits=6),
             "1234", None),
            ("ends when time runs out", dict(validation=0x04), "1234", "24 12 34 FF FF FF FF FF"),
        ]
        for case, fields, digits, data in rows:
            with self.subTest(case):
                self.w.keypad.type(digits)
                answer = self.verify(conn, structure(**fields))
                if data is None:
                    self.assertEqual(answer, "64 00")
                    self.assertEqual(self.new_commands(), [])
                else:
                    self.assertEqual(self.new_commands(), [f"{VERIFY} {data}"])
                self.assertEqual(self.w.keypad.structure(), structure(**fields))

    def test_malformed_structures_are_refused(self):
        conn = self.connect()
        self.w.keypad.type("1234")
        size = [
            ("shorter than the fixed part", FORMAT2[:18]),
            ("ulDataLength too large", structure(data_length=14)),
            ("ulDataLength too small", structure(data_length=12)),
        ]
        for case, data in size:
            with self.subTest(case), self.assertRaises(pcsc.PcscError) as e:
                self.verify(conn, data)
            self.assertEqual(e.exception.status, pcsc.SCARD_E_UNSUPPORTED_FEATURE)
        nine = bytes.fromhex("00 20 00 01 09 2F FF FF FF FF FF FF FF FF")
        parameter = [
            ("not a VERIFY", dict(apdu=bytes.fromhex("00 22") + TEMPLATE[2:])),
            ("another PIN reference", dict(apdu=TEMPLATE[:3] + b"\x81" + TEMPLATE[4:])),
            ("a 9-byte block", dict(apdu=nine)),
            ("no command data", dict(apdu=TEMPLATE[:4])),
            ("PIN format 11", dict(fmt=0x8B)),
            ("RFU bits of bmPINLengthFormat", dict(length=0x24)),
            ("block past the data", dict(block=0x48)),
            ("no PIN block", dict(block=0x40)),
            ("length field inside the block", dict(length=0x08)),
            ("maximum larger than the block", dict(max_digits=15)),
            ("maximum larger than the length field", dict(block=0x27)),
            ("minimum above maximum", dict(min_digits=8, max_digits=6)),
            ("minimum 0", dict(min_digits=0)),
            ("no validation condition", dict(validation=0x00)),
            ("unknown validation condition", dict(validation=0x08)),
            ("two messages", dict(messages=0x02)),
            ("message index 1", dict(index=1)),
        ]
        for case, fields in parameter:
            with self.subTest(case):
                self.assertEqual(self.verify(conn, structure(**fields)), "6B 80")
                self.assertEqual(self.w.keypad.structure(), structure(**fields))
        self.assertEqual([outcome for _, outcome in self.w.keypad.log()],
                         ["refused"] * len(size) + ["6B 80"] * len(parameter))
        # Nothing reached the card and the holder's action is still waiting for an entry.
        self.assertEqual(self.card.trace(), [])
        self.assertEqual(self.w.keypad.pending(), ["type 1234"])

    def test_keypad_waits_for_the_holder(self):
        conn = self.connect()
        result = {}

        def entry(data=FORMAT2):
            try:
                result["answer"] = self.verify(conn, data)
            except pcsc.PcscError as e:
                result["error"] = e.status

        for case, act, outcome in [("holder types late", lambda: self.w.keypad.type("1234"),
                                    {"answer": "90 00"}),
                                   ("holder cancels", self.w.keypad.cancel, {"answer": "64 01"})]:
            with self.subTest(case):
                result.clear()
                thread = threading.Thread(target=entry)
                thread.start()
                self.w.keypad.waiting()
                act()
                thread.join(10)
                self.assertEqual(result, outcome)

        with self.subTest("nobody types: bTimerOut passes"):
            result.clear()
            start = time.monotonic()
            entry(structure(timeout=1))
            self.assertEqual(result, {"answer": "64 00"})
            self.assertGreaterEqual(time.monotonic() - start, 1.0)

        with self.subTest("card pulled while the keypad waits"):
            result.clear()
            self.card.clear_trace()
            thread = threading.Thread(target=entry)
            thread.start()
            self.w.keypad.waiting()
            self.card.pull()  # returns once pcscd has seen the card go
            thread.join(10)
            self.assertEqual(result, {"error": pcsc.SCARD_E_NOT_TRANSACTED})
            self.assertEqual(self.w.keypad.log()[-1], (FORMAT2, "card left"))
            self.assertEqual(self.card.trace(), [])


if __name__ == "__main__":
    unittest.main()
