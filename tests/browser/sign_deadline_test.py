#!/usr/bin/env python3
"""One sign click in real Chromium at the request's deadline: headless Chromium on the development
origin (http://localhost:3000) calls the service built with the PIN dialog, whose write limit is
shortened through the test build's knob. A browser re-sends a POST whose kept-alive connection
closed without a reply, so a reply that never comes means a second dialog and a second signature;
the page must get "cancelled" from one dialog, and the card must not sign.

Usage: sign_deadline_test.py <oskel-cindermoor built with the PIN dialog> [unittest arguments];
OSKEL_CHROMIUM names the browser (default /usr/bin/chromium).
"""

import json
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sign"))

import dialog_world  # noqa: E402  puts tests/world on the path

dialog_world.enter(__name__ == "__main__")

import browsers  # noqa: E402
from service import refusal  # noqa: E402

PAGE_PORT = 3000

# The PIN-entry program: notes each dialog, then becomes the scripted stand-in with the answer to
# GETPIN the test chose.
GATE = """#!/bin/sh
echo open >> "$SIGN_DIALOG_DIR/opened"
FAKE_PINENTRY_GETPIN=$(cat "$SIGN_DIALOG_DIR/getpin")
export FAKE_PINENTRY_GETPIN
exec "$SIGN_PYTHON" "$SIGN_FAKE_PINENTRY" "$@"
"""

# The page's one sign click: the certificate, then the signature of a document's SHA-384.
SIGN_CLICK = """(async () => {
  const post = async (path, body) => {
    const r = await fetch("http://127.0.0.1:47613" + path, {
      method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(body)});
    return await r.json();
  };
  const cert = await post("/v1/sign-cert", {consent: true});
  const digest = new Uint8Array(await crypto.subtle.digest(
      "SHA-384", new TextEncoder().encode(DOCUMENT)));
  return await post("/v1/sign", {consent: true, digest: btoa(String.fromCharCode(...digest)),
                                 name: "Tamsin Specimen", certSha256: cert.certSha256});
})()"""


class SignClickInChromium(dialog_world.DialogWorld):
    PINENTRY = GATE
    WRITE_LIMIT = 20

    def dialog_env(self):
        # The stand-in ignores SETTIMEOUT: the service itself must end a dialog in time.
        return {**super().dialog_env(), "FAKE_PINENTRY_IGNORE_TIMEOUT": "1"}

    def setUp(self):
        if not os.access(browsers.CHROMIUM, os.X_OK):
            self.skipTest(f"{browsers.CHROMIUM} is not installed")
        super().setUp()
        folder = tempfile.mkdtemp(dir=self.w.dir)
        page = os.path.join(folder, "page")
        os.makedirs(page)
        with open(os.path.join(page, "index.html"), "w") as f:
            f.write("<!doctype html><title>sign</title><p>The terms the holder signs.</p>\n")
        server = browsers.LocalPageServer(PAGE_PORT, page)
        self.addCleanup(server.close)
        self.chromium = browsers.Chromium(folder, None)
        self.addCleanup(self.chromium.close)
        self.tab = self.chromium.open(f"http://localhost:{PAGE_PORT}/")

    def click(self, document):
        return self.tab.evaluate(f"const DOCUMENT = {json.dumps(document)};" + SIGN_CLICK,
                                 timeout=90)

    def test_dialog_that_never_answers_gives_one_dialog_and_cancelled(self):
        self.getpin("<wait>")
        started = time.monotonic()
        got = self.click("never answered")
        self.assertEqual(got, json.loads(refusal("cancelled")))
        self.assertLess(time.monotonic() - started, self.WRITE_LIMIT)
        # Past the write limit: a request the browser re-sent would have opened a dialog by now.
        time.sleep(max(0.0, started + self.WRITE_LIMIT + 3 - time.monotonic()))
        self.assertEqual(self.dialogs_opened(), 1)
        self.assertEqual(self.pinentries(), [])
        self.assertNotIn("00 2A", self.verbs())
        self.assertEqual(self.card.model.signatures, [])

    def test_dialog_answered_in_time_signs_once(self):
        self.getpin("D 1234\nOK")
        got = self.click("answered in time")
        self.assertTrue(got["ok"], got)
        self.assertEqual(len(got["signature"]), 128)
        self.assertEqual(self.dialogs_opened(), 1)
        self.assertEqual(len(self.card.model.signatures), 1)


if __name__ == "__main__":
    dialog_world.main()
