"""The identity read from a real browser: headless Chromium loads a test page that calls the
service with fetch(), across origins, and the page shows what arrived.

Usage: browser_test.py [unittest arguments]; OSKEL_SERVICE names the service binary,
OSKEL_CHROMIUM the browser (default /usr/bin/chromium). Everything runs in a private world
(tests/world/world.py): its own pcscd with the sample card, the service with -dev on
127.0.0.1:47613, and the page served from http://localhost:3000 (the development origin) and
from http://localhost:3001 (an origin the service does not know).
"""

import base64
import html
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "world"))

import world  # noqa: E402

world.ensure_private()  # from here on this program is init of a world of its own

import browsers  # noqa: E402
import vcard  # noqa: E402
from world import World  # noqa: E402

SERVICE = os.environ.get("OSKEL_SERVICE")
CHROMIUM = os.environ.get("OSKEL_CHROMIUM", "/usr/bin/chromium")
PAGE_DIR = os.path.join(HERE, "page")
ALLOWED_PORT, OTHER_PORT = 3000, 3001
BROWSER_TIMEOUT = 120  # seconds for one page load, start-up included

# Headless Debian Chromium as root in a namespace: no sandbox (it needs its own user namespace
# set-up), no GPU, and nothing that talks to the outside world on its own.
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--disable-quic", "--disable-dev-shm-usage",
                  "--no-default-browser-check"]


class Browser:
    """One headless Chromium run with a fresh profile in `folder`."""

    def __init__(self, folder):
        self.folder = folder
        self.runs = 0

    def dump_dom(self, url, budget_ms=30000):
        """Loads `url`, lets the page run for up to `budget_ms` of virtual time (network waits
        pause it) and returns (exit status, serialised DOM, stderr)."""
        self.runs += 1
        profile = os.path.join(self.folder, f"profile{self.runs}")
        command = [CHROMIUM, *CHROMIUM_FLAGS, f"--user-data-dir={profile}",
                   f"--virtual-time-budget={budget_ms}", "--dump-dom", url]
        env = dict(os.environ, HOME=self.folder)
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, env=env, start_new_session=True)
        try:
            out, err = process.communicate(timeout=BROWSER_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            out, err = process.communicate()
            raise AssertionError(f"chromium did not finish {url} in {BROWSER_TIMEOUT} s: "
                                 + err.decode(errors="replace")[-2000:])
        finally:
            # The browser's helpers (zygote, GPU and network processes) end with it.
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return process.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def outcome(dom):
    """What the page put into its outcome element, decoded; None when it is not there."""
    m = re.search(r'<pre id="outcome">(.*?)</pre>', dom, re.S)
    if m is None:
        return None
    text = html.unescape(m.group(1))
    return None if text == "pending" else json.loads(text)


@unittest.skipUnless(SERVICE, "OSKEL_SERVICE names no service binary")
class BrowserRead(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="oskel-browser-")
        cls.browser = Browser(cls.folder)
        if not os.access(CHROMIUM, os.X_OK):
            raise unittest.SkipTest(f"{CHROMIUM} is not installed: no browser to test with")
        status, dom, err = cls.browser.dump_dom("about:blank", budget_ms=1000)
        if status != 0 or "<html" not in dom:
            raise unittest.SkipTest(f"{CHROMIUM} cannot start here (status {status}): "
                                    + err[-2000:])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.w = World()
        self.addCleanup(self.w.close)
        self.w.start_pcscd()
        self.card = self.w.insert(0)
        self.w.start_service(SERVICE, "-dev")
        for port in (ALLOWED_PORT, OTHER_PORT):
            server = browsers.LocalPageServer(port, PAGE_DIR)
            self.addCleanup(server.close)

    def load(self, port):
        status, dom, err = self.browser.dump_dom(f"http://localhost:{port}/read.html")
        self.assertEqual(status, 0, err[-2000:])
        got = outcome(dom)
        self.assertIsNotNone(got, f"the page did not finish: {dom[-2000:]}\n{err[-2000:]}")
        return got

    def test_identity_arrives_in_the_page(self):
        got = self.load(ALLOWED_PORT)
        self.assertEqual(got["hello"], {"status": 200, "json": {"ok": True, "version": "0.3.0"}})
        read = got["read"]
        self.assertEqual(read.get("status"), 200, read)
        self.assertTrue(read["json"]["ok"], read)
        files = vcard.default_files()
        for key, fid in (("id", "4031"), ("address", "4033"), ("idSig", "4032"),
                         ("addressSig", "4034"), ("rrnCert", "503C")):
            with self.subTest(key):
                self.assertEqual(base64.b64decode(read["json"][key], validate=True), files[fid])
        self.assertEqual(base64.b64decode(read["json"]["id"]), vcard.SAMPLE_ID)
        # One read reached the card, and nothing but selection and reading.
        trace = self.card.trace()
        self.assertEqual(trace[0], "00 A4 08 0C 06 3F 00 DF 01 40 31")
        self.assertEqual(len(trace), 13, trace)
        self.assertTrue(all(line[3:5] in ("A4", "B0") for line in trace), trace)

    def test_other_origin_is_refused_by_the_browser(self):
        got = self.load(OTHER_PORT)
        for call in ("hello", "read"):
            with self.subTest(call):
                self.assertNotIn("json", got[call], "the page got a reply it must not see")
                self.assertIn("TypeError", got[call]["error"])
        self.assertEqual(self.card.trace(), [], "a refused origin reached the card")
        # The same service still serves the allowed origin.
        self.assertTrue(self.load(ALLOWED_PORT)["read"]["json"]["ok"])


if __name__ == "__main__":
    unittest.main()
