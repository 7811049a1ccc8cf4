#!/usr/bin/env python3
"""Signing on a PIN-pad reader end to end: the service built with the PIN dialog, over HTTP, in a
private world whose pcscd has the vpcd readers and the world's PIN-pad reader (tests/world/pinpad).

Usage: sign_pinpad_e2e_test.py <oskel-cindermoor built with the PIN dialog> [unittest arguments]

The holder's card sits in the PIN-pad reader; the test plays the holder at its keypad
(World.keypad). The service's `pinentry` is a small gate in front of the scripted stand-in
tests/support/fake-pinentry: it notes each dialog and answers the notice's CONFIRM as the test chose
(by default it leaves the notice open until the service closes it). The world and the dialog
are set up by dialog_world.py, as for sign_e2e_test.py.
"""

import base64
import json
import os
import signal
import sys
import time

import dialog_world  # puts tests/world on the path

dialog_world.enter(__name__ == "__main__")

sys.path.insert(0, os.path.join(dialog_world.ROOT, "tests", "security"))

import memscan  # noqa: E402
import pki  # noqa: E402
from dialog_world import NAME, check_code, digest_of, wait_for  # noqa: E402
from service import refusal  # noqa: E402

# Twelve digits, distinctive in memory, on a card whose PIN it is.
PIN = "739164285031"

GATE = """#!/bin/sh
# The PIN-entry program of these tests: notes the dialog, then becomes the scripted stand-in with
# the answers to CONFIRM and GETPIN that the test chose.
echo open >> "$SIGN_DIALOG_DIR/opened"
FAKE_PINENTRY_CONFIRM=$(cat "$SIGN_DIALOG_DIR/confirm")
FAKE_PINENTRY_GETPIN=$(cat "$SIGN_DIALOG_DIR/getpin")
export FAKE_PINENTRY_CONFIRM FAKE_PINENTRY_GETPIN
exec "$SIGN_PYTHON" "$SIGN_FAKE_PINENTRY" "$@"
"""

# The PIN_VERIFY_STRUCTURE the service hands the reader, byte for byte after its two time-outs:
# format 2 block with BCD digits from byte 1 and the length nibble at bit 4, 4 to 12 digits, the
# OK key, one message in US English, and VERIFY 00 20 00 01 08 with an empty block. The
# time-outs, bTimerOut and bTimerOut2, are the seconds left for the holder (the unit tests of
# signing hold how they are counted).
STRUCTURE_FIELDS = bytes.fromhex("89 47 04 0C 04 02 01 09 04 00 00 00 00 0D 00 00 00"
                                 "00 20 00 01 08 2F FF FF FF FF FF FF FF")


def check_structure(test, structure):
    test.assertEqual(structure[2:], STRUCTURE_FIELDS)
    test.assertEqual(structure[1], structure[0])
    test.assertTrue(0 < structure[0] < 60, structure[0])


class PinPadWorld(dialog_world.DialogWorld):
    """pcscd with the vpcd readers (slots 0, 1) and the PIN-pad reader, the holder's card in the
    PIN-pad reader, and the service; self.cert_id names the card's signing certificate."""

    PINENTRY = GATE
    PINPAD = True

    def before_service(self):
        self.confirm("<wait>")
        self.getpin(f"D {PIN}\nOK")

    def insert_card(self):
        return self.w.insert(self.w.pinpad_slot, pin=PIN)

    def setUp(self):
        super().setUp()
        self.cert_id = self.sign_cert()["certSha256"]

    def wait_lock_free(self):
        wait_for(lambda: self.post("/v1/read", consent=True) != refusal("busy"),
                 "the card lock to be released")


class PinPadEndToEnd(PinPadWorld):
    def test_signature_through_the_keypad_verifies(self):
        digest = digest_of(b"signed on the keypad")
        done = self.sign_in_background(digest)
        # The notice is up while the reader waits for the holder.
        self.w.keypad.waiting(timeout=20)
        wait_for(lambda: "CONFIRM --one-button" in self.assuan(), "the notice")
        self.w.keypad.type(PIN)
        got = json.loads(done())
        self.assertTrue(got["ok"], got)
        raw = base64.b64decode(got["signature"], validate=True)
        cert = self.w.pki.signer().cert
        self.assertTrue(pki.verify(cert, digest, raw), "the signature does not verify")
        self.assertEqual(self.card.model.signatures, [(digest, raw)])

        # The reader got the structure and built the VERIFY itself: format 2 with the typed digits.
        structure = self.w.keypad.structure()
        check_structure(self, structure)
        self.assertEqual(self.w.keypad.log(), [(structure, "90 00")])
        self.assertIn("00 20 00 01 08 2C 73 91 64 28 50 31 FF", self.card.trace())

        # The notice, without PIN field: name, confirmation code, tries, the keypad; one button.
        self.assertNotIn("GETPIN", self.commands())
        self.assertIn("CONFIRM --one-button", self.assuan())
        self.assertIn("SETOK Cancel", self.assuan())
        [notice] = self.descriptions()
        self.assertIn("on the reader's keypad", notice)
        self.assertIn("\n" + NAME + "\n", notice)
        self.assertIn("Confirmation code: " + check_code(digest), notice)
        self.assertIn("3 tries left.", notice)

        # The PIN never entered the service: not its digits, nor its block.
        pid = self.w.service.pid
        os.kill(pid, signal.SIGSTOP)
        try:
            runs = memscan.snapshot(pid)
        finally:
            os.kill(pid, signal.SIGCONT)
        block = bytes.fromhex("2C 73 91 64 28 50 31 FF")
        hits = (memscan.find_exact(runs, "digits", PIN.encode())
                + memscan.find_exact(runs, "block", block))
        self.assertEqual(hits, [])

    def test_keypad_answers(self):
        """The holder at the keypad: the reply for each way an entry ends, the card's counter."""
        rows = [
            ("wrong PIN", "type 000000", refusal("pin_wrong", triesLeft=2), 2),
            ("timeout at the keypad", "timeout", refusal("cancelled"), 2),
            ("Cancel on the keypad", "cancel", refusal("cancelled"), 2),
            ("too few digits", "type 123", refusal("pin_format"), 2),
            ("right PIN", "type " + PIN, None, 3),
            ("wrong PIN again", "type 000000", refusal("pin_wrong", triesLeft=2), 2),
            ("and again", "type 000000", refusal("pin_wrong", triesLeft=1), 1),
            ("blocked", "type 000000", refusal("pin_wrong", triesLeft=0), 0),
        ]
        for n, (name, action, expected, tries) in enumerate(rows):
            with self.subTest(name):
                self.w.keypad.act(action)
                body = self.sign(digest_of(name.encode()))
                if expected is None:
                    self.assertTrue(json.loads(body)["ok"], body)
                else:
                    self.assertEqual(body, expected)
                self.assertEqual(self.card.model.tries, tries)
                self.assertEqual(len(self.w.keypad.log()), n + 1)
        # Blocked: answered from the counter, before any keypad entry or notice.
        self.assertEqual(self.sign(digest_of(b"after")), refusal("pin_blocked", triesLeft=0))
        self.assertEqual(len(self.w.keypad.log()), len(rows))

    def test_blocked_card_without_counter_answers_on_the_keypad(self):
        """A card whose counter cannot be read is asked on the keypad; its 69 83 is pin_blocked."""
        self.card = self.w.swap(self.w.pinpad_slot, pin=PIN, tries=0, pin_counter=False)
        self.w.keypad.type(PIN)
        self.assertEqual(self.sign(digest_of(b"blocked")), refusal("pin_blocked", triesLeft=0))
        self.assertEqual(self.w.keypad.log()[-1][1], "69 83")
        self.assertEqual(self.card.model.signatures, [])

    def test_cancel_in_the_dialog_while_the_reader_waits(self):
        """The reply "cancelled" goes out at once; the card stays locked ("busy") until the reader
        answers, and even a PIN typed afterwards makes no signature."""
        cancel = os.path.join(self.dialog, "cancel")
        self.confirm(f"<wait-file {cancel}>\nOK")
        done = self.sign_in_background(digest_of(b"cancelled in the dialog"))
        self.w.keypad.waiting(timeout=20)
        open(cancel, "w").close()
        self.assertEqual(done(timeout=10), refusal("cancelled"))
        self.w.keypad.waiting(timeout=1)  # the entry goes on
        self.card.clear_trace()
        self.assertEqual(self.post("/v1/read", consent=True), refusal("busy"))
        self.assertEqual(self.sign(digest_of(b"meanwhile")), refusal("busy"))

        self.w.keypad.type(PIN)
        self.wait_lock_free()
        self.assertEqual(self.w.keypad.log()[-1][1], "90 00")
        self.assertNotIn("00 2A", self.verbs(), "signed after the holder cancelled")
        self.assertEqual(self.card.model.signatures, [])
        # The next request is served as usual.
        self.w.keypad.type(PIN)
        self.confirm("<wait>")
        self.assertTrue(json.loads(self.sign(digest_of(b"next")))["ok"])

    def test_card_pulled_during_keypad_entry(self):
        done = self.sign_in_background(digest_of(b"pulled"))
        self.w.keypad.waiting(timeout=20)
        self.card.pull()
        self.assertEqual(done(), refusal("no_card"))
        self.assertEqual(self.w.keypad.log()[-1][1], "card left")
        self.assertEqual(self.card.model.signatures, [])
        # The notice was closed with the entry; the service answers as usual.
        self.assertEqual(self.post("/v1/read", consent=True), refusal("no_card"))

    def test_reader_without_keypad_keeps_the_dialog(self):
        other = self.w.insert(0, pin=PIN)
        self.card.pull()
        digest = digest_of(b"vpcd reader")
        got = json.loads(self.sign(digest))
        self.assertTrue(got["ok"], got)
        self.assertTrue(pki.verify(self.w.pki.signer().cert, digest,
                                   base64.b64decode(got["signature"])))
        self.assertEqual(self.commands().count("GETPIN"), 1)
        self.assertNotIn("CONFIRM", self.commands())
        self.assertEqual(self.w.keypad.log(), [])
        self.assertIn("00 20", self.verbs(other))


class PinPadHolderTime(PinPadWorld):
    """The keypad road at the request's deadline: the reader's own entry time-outs end the entry
    before the holder's time is over, MARGIN before the write limit (shortened through the test
    build's knob)."""

    WRITE_LIMIT = 20
    MARGIN = 8  # sign::kSignMargin

    def test_no_key_pressed_is_cancelled_before_the_limit(self):
        self.card.clear_trace()
        started = time.monotonic()
        body = self.sign(digest_of(b"nobody at the keypad"))
        took = time.monotonic() - started
        self.assertEqual(body, refusal("cancelled"))
        self.assertLess(took, self.WRITE_LIMIT - self.MARGIN)
        structure = self.w.keypad.structure()
        check_structure(self, structure)
        self.assertLessEqual(structure[0], self.WRITE_LIMIT - self.MARGIN - 2)
        self.assertEqual(self.w.keypad.log(), [(structure, "64 00")])
        # No VERIFY reached the card, the notice is gone and the card lock is free.
        self.assertNotIn("00 20", self.verbs())
        self.assertNotIn("00 2A", self.verbs())
        self.assertEqual(self.pinentries(), [])
        self.wait_lock_free()


if __name__ == "__main__":
    dialog_world.main()
