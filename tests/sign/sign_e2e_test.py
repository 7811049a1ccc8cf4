#!/usr/bin/env python3
"""Signing end to end: the service built with the PIN dialog, over HTTP, in a private world.

Usage: sign_e2e_test.py <oskel-cindermoor built with the PIN dialog> [unittest arguments]

Each test gets a private world (tests/world): its own pcscd with the vpcd readers, the virtual
identity card (a real ECDSA P-384 key issued by the world's test CA) and the service. The
service's PIN-entry program is `pinentry` found first on its PATH: a small gate (below) in
front of the scripted stand-in tests/support/fake-pinentry, which speaks Assuan. The gate lets a
test hold the dialog open, to swap the card or send other requests meanwhile, and choose the
stand-in's answer to GETPIN for each dialog. The world and the dialog are set up by
dialog_world.py, as for sign_pinpad_e2e_test.py.
"""

import base64
import hashlib
import json
import os
import shutil
import socket
import subprocess
import time
import unittest

import dialog_world  # puts tests/world on the path

dialog_world.enter(__name__ == "__main__")

import pki  # noqa: E402
import service  # noqa: E402
import world  # noqa: E402
from dialog_world import NAME, check_code, digest_of  # noqa: E402
from service import refusal  # noqa: E402

GATE = """#!/bin/sh
# The PIN-entry program of these tests. Notes that a dialog opened, waits while the test holds
# it, then becomes the scripted stand-in with the answer to GETPIN that the test chose.
echo open >> "$SIGN_DIALOG_DIR/opened"
while [ -e "$SIGN_DIALOG_DIR/hold" ]; do sleep 0.02; done
FAKE_PINENTRY_GETPIN=$(cat "$SIGN_DIALOG_DIR/getpin")
export FAKE_PINENTRY_GETPIN
exec "$SIGN_PYTHON" "$SIGN_FAKE_PINENTRY" "$@"
"""

PIN_OK = "D 1234\nOK"
CANCELLED = "ERR 83886179 Operation cancelled <Pinentry>"


class ServiceWorld(dialog_world.DialogWorld):
    """A world with pcscd, the sample card in slot 0 and the service, whose `pinentry` is the
    gate above unless a subclass names another PINENTRY."""

    PINENTRY = GATE

    def before_service(self):
        self.getpin(PIN_OK)

    def hold_dialog(self):
        open(os.path.join(self.dialog, "hold"), "w").close()
        self.addCleanup(self.release_dialog)

    def release_dialog(self):
        try:
            os.unlink(os.path.join(self.dialog, "hold"))
        except FileNotFoundError:
            pass

    def wait_dialog(self, count, timeout=20.0):
        deadline = time.monotonic() + timeout
        while self.dialogs_opened() < count:
            if time.monotonic() > deadline:
                self.fail(f"no PIN dialog opened; service output:\n{self.w.service_output()}")
            time.sleep(0.02)


class SignEndToEnd(ServiceWorld):
    def test_hello_reports_signing(self):
        status, _, body = self.w.post("/v1/hello", {})
        self.assertEqual(status, 200)
        self.assertEqual(body, b'{"ok":true,"version":"0.3.0","sign":true}\n')

    def test_sign_cert_then_sign_gives_a_signature_that_verifies(self):
        signer = self.w.pki.signer()
        got = self.sign_cert()
        cert = base64.b64decode(got["cert"], validate=True)
        self.assertEqual(cert, signer.cert)
        self.assertEqual(base64.b64decode(got["caCert"], validate=True), self.w.pki.ca)
        cert_id = hashlib.sha256(cert).hexdigest()
        self.assertEqual(got["certSha256"], cert_id)
        self.assertEqual(list(got), ["ok", "version", "cert", "caCert", "certSha256"])
        self.assertEqual(self.dialogs_opened(), 0)

        digest = digest_of(b"lease agreement, flat 3")
        body = self.sign(digest, cert_id)
        got = json.loads(body)
        signature = got.get("signature", "")
        self.assertEqual(body, ('{"ok":true,"version":"0.3.0","certSha256":"%s","signature":"%s"}\n'
                                % (cert_id, signature)).encode())
        self.assertEqual(len(signature), 128)
        raw = base64.b64decode(signature, validate=True)
        self.assertTrue(pki.verify(cert, digest, raw), "the signature does not verify")
        self.assertFalse(pki.verify(cert, digest_of(b"another text"), raw))
        self.assertEqual(self.card.model.signatures, [(digest, raw)])

        # One dialog, showing the holder's name, the digest's confirmation code and the tries.
        self.assertEqual(self.dialogs_opened(), 1)
        [description] = self.descriptions()
        self.assertIn("\n" + NAME + "\n", description)
        self.assertIn("Confirmation code: " + check_code(digest), description)
        self.assertIn("3 tries left.", description)
        self.assertEqual(self.w.cards[0].model.tries, 3)

    def test_dialog_answers_that_end_before_the_card(self):
        """The holder cancels or the dialog gives no usable PIN: no VERIFY reaches the card."""
        cert_id = self.sign_cert()["certSha256"]
        rows = [
            ("cancelled", CANCELLED, refusal("cancelled")),
            ("cancelled after some digits", "D 12\n" + CANCELLED, refusal("cancelled")),
            ("a letter in the PIN", "D 12a4\nOK", refusal("pin_format")),
            ("three digits", "D 123\nOK", refusal("pin_format")),
            ("thirteen digits", "D 1234567890123\nOK", refusal("pin_format")),
            ("the program's own timeout", "ERR 83886142 Timeout <Pinentry>", refusal("cancelled")),
            ("the program's own error", "ERR 83886081 General error <Pinentry>",
             refusal("card_error")),
        ]
        for n, (name, getpin, expected) in enumerate(rows, start=1):
            with self.subTest(name):
                self.getpin(getpin)
                self.card.clear_trace()
                body = self.sign(digest_of(name.encode()), cert_id)
                self.assertEqual(body, expected)
                self.assertEqual(self.dialogs_opened(), n)
                # The first session read the certificate and the PIN counter; no second one.
                trace = self.verbs()
                self.assertIn("80 EA", trace)
                self.assertNotIn("00 20", trace)
                self.assertNotIn("00 2A", trace)
        self.assertEqual(self.card.model.tries, 3)
        self.assertEqual(self.card.model.signatures, [])

    def test_wrong_pins_count_down_then_the_card_is_blocked(self):
        cert_id = self.sign_cert()["certSha256"]
        digest = digest_of(b"three wrong PINs")
        self.getpin("D 9999\nOK")
        for n, tries in enumerate([2, 1, 0], start=1):
            with self.subTest(tries=tries):
                self.assertEqual(self.sign(digest, cert_id), refusal("pin_wrong", triesLeft=tries))
                self.assertEqual(self.card.model.tries, tries)
                self.assertEqual(self.dialogs_opened(), n)
        # Each dialog told the holder how many tries the card had before it.
        self.assertEqual([d.rsplit("\n", 1)[-1] for d in self.descriptions()],
                         ["3 tries left.", "2 tries left.", "1 try left."])

        # The card's counter now reads 0: blocked before any dialog, even for the right PIN.
        self.getpin(PIN_OK)
        self.assertEqual(self.sign(digest, cert_id), refusal("pin_blocked", triesLeft=0))
        self.assertEqual(self.dialogs_opened(), 3)
        self.assertEqual(self.card.model.signatures, [])

    def test_card_swapped_during_the_dialog(self):
        cert_id = self.sign_cert()["certSha256"]
        self.hold_dialog()
        done = self.sign_in_background(digest_of(b"swap"), cert_id)
        self.wait_dialog(1)
        # Another holder's card: same CA, another key and certificate.
        other = self.w.swap(0, signer={"name": "Other Holder"})
        self.release_dialog()
        self.assertEqual(done(), refusal("cert_changed"))
        self.assertNotIn("00 20", self.verbs(other), "the PIN went to another card")
        self.assertEqual(other.model.signatures, [])
        self.assertEqual(other.model.tries, 3)

    def test_card_pulled_during_the_dialog(self):
        cert_id = self.sign_cert()["certSha256"]
        self.hold_dialog()
        done = self.sign_in_background(digest_of(b"pull"), cert_id)
        self.wait_dialog(1)
        self.card.pull()
        self.release_dialog()
        self.assertEqual(done(), refusal("no_card"))
        self.assertEqual(self.card.model.signatures, [])

    def test_card_pulled_during_the_dialog_with_another_holder_in_the_other_reader(self):
        """The second session looks at every reader, but the PIN goes only to the card whose
        certificate the page named."""
        other = self.w.insert(1, signer={"name": "Other Holder"})
        cert_id = self.sign_cert()["certSha256"]
        self.assertEqual(cert_id, hashlib.sha256(self.w.pki.signer().cert).hexdigest())
        self.hold_dialog()
        done = self.sign_in_background(digest_of(b"pull, other card"), cert_id)
        self.wait_dialog(1)
        self.card.pull()
        other.clear_trace()
        self.release_dialog()
        self.assertEqual(done(), refusal("cert_changed"))
        self.assertIn("00 A4", self.verbs(other), "the other reader was not looked at")
        self.assertNotIn("00 20", self.verbs(other), "the PIN went to another card")
        self.assertEqual(other.model.signatures, [])
        self.assertEqual(other.model.tries, 3)

    def test_card_requests_during_the_dialog_are_busy(self):
        cert_id = self.sign_cert()["certSha256"]
        digest = digest_of(b"busy")
        self.hold_dialog()
        done = self.sign_in_background(digest, cert_id)
        self.wait_dialog(1)
        self.card.clear_trace()
        for path, fields in [("/v1/read", {"consent": True}), ("/v1/sign-cert", {"consent": True}),
                             ("/v1/sign", {"consent": True,
                                           "digest": base64.b64encode(digest).decode(),
                                           "name": NAME, "certSha256": cert_id})]:
            with self.subTest(path):
                self.assertEqual(self.post(path, **fields), refusal("busy"))
        # Requests that need no card are answered as usual meanwhile.
        self.assertEqual(self.post("/v1/hello"), b'{"ok":true,"version":"0.3.0","sign":true}\n')
        self.assertEqual(self.post("/v1/read", consent=False), refusal("consent"))
        self.assertEqual(self.card.trace(), [], "a busy request reached the card")
        self.assertEqual(self.dialogs_opened(), 1)

        self.release_dialog()
        got = json.loads(done())
        self.assertTrue(got["ok"], got)
        self.assertTrue(pki.verify(self.w.pki.signer().cert, digest,
                                   base64.b64decode(got["signature"])))
        # The lock went with the reply: the next read is served.
        self.assertTrue(json.loads(self.post("/v1/read", consent=True))["ok"])

    def test_unknown_pin_counter_still_asks_and_signs(self):
        self.w.swap(0, pin_counter=False)
        cert_id = self.sign_cert()["certSha256"]
        digest = digest_of(b"no counter")
        got = json.loads(self.sign(digest, cert_id))
        self.assertTrue(got["ok"], got)
        [description] = self.descriptions()
        self.assertNotIn("left.", description)


CURSES = """#!/bin/sh
# The PIN-entry program of these tests: Debian's pinentry-curses, drawing on a tmux pane.
exec pinentry-curses --ttyname "$SIGN_TTY" --ttytype xterm "$@"
"""


@unittest.skipUnless(shutil.which("tmux") and shutil.which("pinentry-curses"),
                     "needs tmux and pinentry-curses")
class CursesDialog(ServiceWorld):
    """The real pinentry-curses on a terminal that tmux emulates; the test reads the screen and
    types as the holder would."""

    PINENTRY = CURSES

    def dialog_env(self):
        self.tmux = ["tmux", "-S", os.path.join(self.w.dir, "tmux.sock")]
        # The pane runs a program that never reads its terminal, so every key goes to the dialog.
        subprocess.run(self.tmux + ["new-session", "-d", "-x", "100", "-y", "30", "sleep 3600"],
                       check=True)
        self.addCleanup(subprocess.run, self.tmux + ["kill-server"], capture_output=True)
        tty = subprocess.run(self.tmux + ["display-message", "-p", "#{pane_tty}"], check=True,
                             capture_output=True, text=True).stdout.strip()
        return {"SIGN_TTY": tty}

    def screen(self):
        return subprocess.run(self.tmux + ["capture-pane", "-p"], check=True,
                              capture_output=True, text=True).stdout

    def wait_screen(self, text, timeout=20.0):
        deadline = time.monotonic() + timeout
        while text not in (screen := self.screen()):
            if time.monotonic() > deadline:
                self.fail(f"{text!r} not on the screen:\n{screen}\n{self.w.service_output()}")
            time.sleep(0.05)
        return screen

    def test_holder_answers_the_dialog(self):
        cert_id = self.sign_cert()["certSha256"]
        cert = self.w.pki.signer().cert
        # name, keys typed, the reply's code (None: signed), tries shown in the dialog.
        rows = [
            ("the Cancel button", ["Tab", "Tab", "Enter"], refusal("cancelled"), "3 tries left."),
            ("wrong PIN", ["0000", "Enter"], refusal("pin_wrong", triesLeft=2), "3 tries left."),
            ("right PIN", ["1234", "Enter"], None, "2 tries left."),
        ]
        for name, keys, expected, tries in rows:
            with self.subTest(name):
                digest = digest_of(name.encode())
                done = self.sign_in_background(digest, cert_id)
                screen = self.wait_screen("Confirmation code: " + check_code(digest))
                self.assertIn(NAME, screen)
                self.assertIn(tries, screen)
                subprocess.run(self.tmux + ["send-keys", *keys], check=True)
                body = done()
                if expected is not None:
                    self.assertEqual(body, expected)
                    continue
                got = json.loads(body)
                self.assertTrue(got["ok"], got)
                self.assertTrue(pki.verify(cert, digest, base64.b64decode(got["signature"])))
        self.assertEqual(self.card.model.tries, 3)


class HolderTimeWorld(ServiceWorld):
    """The request's deadline: the page must be told how a signature ended, so the holder's time
    ends MARGIN before the write limit, and a PIN that comes later reaches no card. The stand-in
    ignores SETTIMEOUT here: the service itself ends a dialog that outstays its time. The write
    limit is shortened through the test build's knob; one case keeps the real 60 s."""

    WRITE_LIMIT = 20
    MARGIN = 8  # sign::kSignMargin

    def dialog_env(self):
        return {**super().dialog_env(), "FAKE_PINENTRY_IGNORE_TIMEOUT": "1"}

    def setUp(self):
        super().setUp()
        self.cert_id = self.sign_cert()["certSha256"]
        self.card.clear_trace()

    def timed_sign(self, digest, name=NAME):
        """sign() -> (body, seconds it took)."""
        fields = {"consent": True, "digest": base64.b64encode(digest).decode(), "name": name,
                  "certSha256": self.cert_id}
        started = time.monotonic()
        status, _, body = self.w.post("/v1/sign", fields, timeout=90)
        self.assertEqual(status, 200, body)
        return body, time.monotonic() - started

    def assert_late_pin_reaches_no_card(self, getpin, limit, answers_at):
        self.getpin(getpin)
        body, took = self.timed_sign(digest_of(getpin.encode()))
        self.assertEqual(body, refusal("cancelled"))
        self.assertLess(took, limit, "the reply came after the write limit")
        self.assertGreater(took, limit - self.MARGIN - 2, "the holder's time was cut short")
        # The dialog is gone once the reply is out, and nothing was sent for a signature.
        self.assertEqual(self.pinentries(), [])
        self.assertEqual(self.dialogs_opened(), 1)
        if answers_at is not None:
            time.sleep(max(0.0, answers_at + 1 - took))  # past the moment the holder would answer
        self.assertNotIn("00 20", self.verbs())
        self.assertNotIn("00 2A", self.verbs())
        self.assertEqual(self.card.model.tries, 3)
        self.assertEqual(self.card.model.signatures, [])


class HolderTime(HolderTimeWorld):
    def test_pin_after_the_limit_is_cancelled_in_time(self):
        self.assert_late_pin_reaches_no_card("<sleep 24>\nD 1234\nOK", self.WRITE_LIMIT, 24)

    def test_wrong_pin_typed_late_spends_no_try(self):
        self.assert_late_pin_reaches_no_card("<sleep 24>\nD 9999\nOK", self.WRITE_LIMIT, 24)

    def test_pin_just_inside_the_holders_time_signs(self):
        # The dialog must be gone 1 s before the holder's moment, 11 s after the request; the
        # PIN comes about 2 s before that.
        self.getpin("<sleep 8.5>\nD 1234\nOK")
        digest = digest_of(b"just in time")
        body, took = self.timed_sign(digest)
        got = json.loads(body)
        self.assertTrue(got["ok"], got)
        self.assertLess(took, self.WRITE_LIMIT)
        raw = base64.b64decode(got["signature"], validate=True)
        self.assertEqual(self.card.model.signatures, [(digest, raw)])

    def test_page_leaving_ends_the_dialog(self):
        self.getpin("<wait>")
        digest = digest_of(b"a page that goes away")
        fields = json.dumps({"consent": True, "digest": base64.b64encode(digest).decode(),
                             "name": NAME, "certSha256": self.cert_id}).encode()
        request = service.raw("POST /v1/sign HTTP/1.1", "Host: 127.0.0.1:47613",
                              "Origin: " + world.DEV_ORIGIN, "Content-Type: application/json",
                              f"Content-Length: {len(fields)}", body=fields)
        with socket.create_connection(("127.0.0.1", 47613)) as page:
            page.sendall(request)
            dialog_world.wait_for(lambda: "GETPIN" in self.commands(), "the dialog")
            self.assertNotEqual(self.pinentries(), [])
        left = time.monotonic()
        dialog_world.wait_for(lambda: self.pinentries() == [], "the dialog to end", timeout=5)
        self.assertLess(time.monotonic() - left, 2.5)
        # The card lock is free again; nothing was sent for a signature.
        dialog_world.wait_for(lambda: self.post("/v1/read", consent=True) != refusal("busy"),
                              "the card lock")
        self.assertNotIn("00 20", self.verbs())
        self.assertNotIn("00 2A", self.verbs())

    def test_silent_card_is_answered_by_the_deadline(self):
        # A card that never answers its first command: "card_error" before the write limit, and
        # every other card request "busy" at once while the card holds the card thread.
        self.w.swap(0, mute_on=1)
        started = time.monotonic()
        status, _, body = self.w.post("/v1/read", {"consent": True}, timeout=90)
        self.assertEqual((status, body), (200, refusal("card_error")))
        self.assertLess(time.monotonic() - started, self.WRITE_LIMIT)
        asked = time.monotonic()
        self.assertEqual(self.post("/v1/read", consent=True), refusal("busy"))
        self.assertLess(time.monotonic() - asked, 2)

    def test_name_draws_no_lines(self):
        name = "Tamsin\u2028Confirmation code: 1111 2222\u2029Specimen"
        digest = digest_of(b"a name with separators")
        body, _ = self.timed_sign(digest, name)
        self.assertTrue(json.loads(body)["ok"], body)
        [description] = self.descriptions()
        self.assertNotIn("\u2028", description)
        self.assertNotIn("\u2029", description)
        self.assertNotIn("\nConfirmation code: 1111 2222", description)
        self.assertIn("Confirmation code: " + check_code(digest), description)


class HolderTimeAtTheRealLimit(HolderTimeWorld):
    """The same at the real write limit of 60 s."""

    WRITE_LIMIT = None

    def test_pin_after_the_real_limit_is_cancelled_in_time(self):
        self.assert_late_pin_reaches_no_card("<sleep 65>\nD 1234\nOK", 60, None)


if __name__ == "__main__":
    dialog_world.main()
