#!/usr/bin/env python3
"""The production path in real browsers: a public https page on the production origin calls
http://127.0.0.1:47613 through the JavaScript client (web/client), past the browsers' local
network access checks.

Usage: production_test.py <oskel-cindermoor built with the PIN dialog> [unittest arguments]
(OSKEL_CHROMIUM, OSKEL_FIREFOX name the browsers; defaults are Debian's chromium and firefox-esr).

Everything runs in a private world (tests/world): its own pcscd with the sample card, the service
without -dev (so it answers only the production origin, https://oskel.mesk), whose `pinentry` is
the scripted stand-in tests/support/fake-pinentry answering the PIN 1234, and the page
(tests/browser/production) served over TLS on 127.0.0.1:443 as https://oskel.mesk and
https://other.mesk, with a test CA the browsers trust. The browsers are told that 127.0.0.1:443
is a public address, so the page is a public page calling this computer, as on a user's desktop:

- headless Chromium, driven over the DevTools protocol (browsers.py), with the local network
  permission granted, denied or never asked in a fresh browser context per case, or allowed by
  the managed policy;
- headless Firefox ESR, with the permission allowed, blocked or asked (a prompt nobody answers)
  by preference in a fresh profile, or skipped by the enterprise policy; its page posts what it
  saw to the page server;
- WebKitGTK's MiniBrowser under WebDriver on Xvfb, which lets no https page call
  http://127.0.0.1 at all: the client must name the browser as the cause.
"""

import base64
import hashlib
import json
import os
import re
import shutil
import socket
import stat
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "world"))

import world  # noqa: E402

# The build's production origin (the service's CMake cache setting; ctest passes it).
PRODUCTION = os.environ.get("OSKEL_PRODUCTION_ORIGIN", "https://oskel.mesk")

if __name__ == "__main__" and (len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK)):
    print("production_test.py: no service built with the PIN dialog at "
          f"{sys.argv[1] if len(sys.argv) > 1 else '(none given)'}; build it with\n"
          "  cmake --preset dialog && cmake --build --preset dialog --target oskel-cindermoor",
          file=sys.stderr)
    sys.exit(77)  # skipped
if __name__ == "__main__" and not re.fullmatch(r"https://[a-z0-9.-]+", PRODUCTION):
    print(f"production_test.py: the production origin {PRODUCTION} is not an https origin on "
          "the default port, which the page server here stands in for", file=sys.stderr)
    sys.exit(77)  # skipped
world.ensure_private()  # from here on this program is init of a world of its own

import browsers  # noqa: E402
import pki  # noqa: E402
import vcard  # noqa: E402
from world import World  # noqa: E402

BINARY = None
PRODUCTION_HOST = PRODUCTION.split("://", 1)[1]
OTHER = "https://other.mesk"  # a public origin the service does not know
PAGE = "/production.html?production=" + PRODUCTION
PAGE_DIR = os.path.join(HERE, "production")
CLIENT_DIR = os.path.join(ROOT, "web", "client")
FAKE_PINENTRY = os.path.join(ROOT, "tests", "support", "fake-pinentry")
SIGNER = "Tamsin Specimen"  # the name the page signs with (production.js)

# The page's address is public for the browsers; the names map to it without any DNS.
CHROMIUM_FLAGS = [f"--host-resolver-rules=MAP {PRODUCTION_HOST} 127.0.0.1, MAP other.mesk "
                  "127.0.0.1", "--ip-address-space-overrides=127.0.0.1:443=public"]
FIREFOX_PREFS = {"network.lna.address_space.public.override": "127.0.0.1:443",
                 "network.dns.forceResolve": "127.0.0.1"}


class ProductionWorld:
    """The world the tests of one browser share: pcscd with the sample card, the dialog build
    of the service with the scripted PIN entry, the TLS page server. One per test program."""

    def __init__(self):
        self.w = World()
        try:
            self.folder = os.path.join(self.w.dir, "browser")
            bindir = os.path.join(self.w.dir, "bin")
            os.makedirs(bindir)
            pinentry = os.path.join(bindir, "pinentry")
            with open(pinentry, "w") as f:
                f.write(f'#!/bin/sh\nexec "{sys.executable}" "{FAKE_PINENTRY}" "$@"\n')
            os.chmod(pinentry, stat.S_IRWXU)
            self.assuan_log = os.path.join(self.w.dir, "assuan.log")
            home = os.path.join(self.w.dir, "home")
            os.makedirs(home)
            self.service_env = {"PATH": bindir + os.pathsep + os.environ.get("PATH", "/usr/bin"),
                                "HOME": home, "FAKE_PINENTRY_LOG": self.assuan_log}
            self.w.start_pcscd()
            self.card = self.w.insert(0)
            self.start_service()
            self.tls = browsers.TestTls(os.path.join(self.w.dir, "tls"),
                                        [PRODUCTION_HOST, "other.mesk"])
            self.pages = browsers.PageServer(self.tls, {"/": PAGE_DIR, "/client/": CLIENT_DIR})
        except BaseException:
            self.w.close()
            raise

    def start_service(self):
        # No -dev: the production origin is the only one the service answers.
        self.w.start_service(BINARY, env=self.service_env)

    def descriptions(self):
        """The SETDESC texts of the PIN dialogs so far, Assuan escapes undone."""
        try:
            with open(self.assuan_log, "rb") as f:
                lines = f.read().decode().splitlines()
        except FileNotFoundError:
            return []
        return [line[len("SETDESC "):].replace("%0A", "\n").replace("%25", "%")
                for line in lines if line.startswith("SETDESC ")]

    def close(self):
        try:
            self.pages.close()
        finally:
            self.w.close()


def check_code(digest):
    """The confirmation code of a digest: its first four bytes as 0123 ABCD."""
    text = digest[:4].hex().upper()
    return f"{text[:4]} {text[4:]}"


class Checks(unittest.TestCase):
    """What a read or a signature that reached the page must be, whatever the browser."""

    @classmethod
    def start_world(cls, browser):
        """Makes the class's world, then `browser(world)`, whose result it returns; the world
        is closed again when the browser cannot start."""
        cls.world = ProductionWorld()
        try:
            return browser(cls.world)
        except BaseException:
            cls.world.close()
            raise

    def assert_read(self, got):
        self.assertTrue(got["ok"], got)
        self.assertEqual(got["hello"], {"version": "0.3.0", "sign": True})
        files = vcard.default_files()
        for key, fid in (("id", "4031"), ("address", "4033"), ("idSig", "4032"),
                         ("addressSig", "4034"), ("rrnCert", "503C")):
            with self.subTest(key):
                self.assertEqual(base64.b64decode(got["files"][key], validate=True), files[fid])

    def assert_signed(self, got):
        """The page's signature verified in the page (crypto.subtle) and here, made over the
        SHA-384 of the page's document after a PIN dialog that showed the page's code."""
        self.assertTrue(got["ok"], got)
        cert = base64.b64decode(got["cert"])
        self.assertEqual(cert, self.world.w.pki.signer().cert)
        self.assertEqual(got["certSha256"], hashlib.sha256(cert).hexdigest())
        digest = base64.b64decode(got["digest"])
        self.assertEqual(digest, hashlib.sha384(base64.b64decode(got["document"])).digest())
        signature = base64.b64decode(got["signature"])
        self.assertEqual(len(signature), 96)
        self.assertTrue(got["verified"], "crypto.subtle in the page did not verify the signature")
        self.assertTrue(pki.verify(cert, digest, signature))
        self.assertEqual(self.world.card.model.signatures[-1], (digest, signature))
        self.assertEqual(got["confirmationCode"], check_code(digest))
        self.assertEqual(got["shown"], got["confirmationCode"])
        dialog = self.world.descriptions()[-1]
        self.assertIn(SIGNER, dialog)
        self.assertIn(check_code(digest), dialog)

    def assert_failed(self, got, code):
        self.assertFalse(got["ok"], f"the page got an answer it must not see: {got}")
        self.assertEqual(got["error"]["code"], code, got["error"])

    def assert_card_untouched(self):
        self.assertEqual(self.world.card.trace(), [], "a refused call reached the card")


class ChromiumProduction(Checks):
    """Headless Chromium: one browser for all cases, a fresh browser context for each."""

    @classmethod
    def setUpClass(cls):
        if not browsers.can_run(browsers.CHROMIUM):
            raise unittest.SkipTest(f"{browsers.CHROMIUM} is not installed")
        cls.chromium = cls.start_world(lambda world: browsers.Chromium(
            os.path.join(world.folder, "chromium"), world.tls, CHROMIUM_FLAGS))

    @classmethod
    def tearDownClass(cls):
        cls.chromium.close()
        cls.world.close()

    def setUp(self):
        self.world.card.clear_trace()

    def open(self, origin=PRODUCTION, permission="granted", chromium=None, page=PAGE):
        """The page on `origin` in a fresh context where `origin` has the local network
        permission `permission` (granted, denied, or None: never asked)."""
        chromium = chromium or self.chromium
        context = chromium.context()
        if permission == "granted":
            chromium.grant(origin, context)
        elif permission is not None:
            chromium.set_permission(origin, permission, context)
        tab = chromium.open(origin + page, context, network=True)
        self.addCleanup(tab.close)
        return tab

    def run_scenario(self, tab, scenario, **options):
        return tab.evaluate(f"run({json.dumps(scenario)}, {json.dumps(options)})")

    @staticmethod
    def service_responses(tab):
        """(path, status, method) of what the page got from port 47613, preflights included."""
        return [(url.split(":47613", 1)[1], status, method)
                for url, status, method in tab.responses() if ":47613/" in url]

    def test_granted_page_reads_and_signs(self):
        tab = self.open()
        self.assert_read(self.run_scenario(tab, "read"))
        # Each call went through a CORS preflight, answered 204, then the POST itself.
        self.assertEqual(self.service_responses(tab),
                         [("/v1/hello", 204, "OPTIONS"), ("/v1/hello", 200, "POST"),
                          ("/v1/read", 204, "OPTIONS"), ("/v1/read", 200, "POST")])
        self.assert_signed(self.run_scenario(tab, "sign"))

    def test_permission_denied_is_told_apart_from_a_stopped_service(self):
        # A denied permission: the browser refuses before any byte leaves it, and the page can
        # tell only from the permission's state. Headless Chromium answers a prompt it cannot
        # show with a denial at once.
        for permission in ("denied", None):
            with self.subTest(permission=permission or "never asked"):
                tab = self.open(permission=permission)
                got = self.run_scenario(tab, "read")
                self.assert_failed(got, "permission_denied")
                self.assertEqual(got["error"]["permission"], "denied")
                self.assertEqual(self.service_responses(tab), [])
                self.assert_card_untouched()
        # Granted, but the service is not running: nothing answers.
        self.world.w.stop_service()
        self.addCleanup(self.world.start_service)
        tab = self.open()
        got = self.run_scenario(tab, "hello")
        self.assert_failed(got, "not_running")
        self.assertEqual(got["error"]["permission"], "granted")

    def test_managed_desktop_allows_the_site_without_asking(self):
        # The administrator's policy stands in for the user's answer: never asked, the page
        # reads (where headless Chromium would otherwise refuse at once).
        policies = {"LoopbackNetworkAllowedForUrls": [PRODUCTION]}
        with browsers.Chromium(os.path.join(self.world.folder, "managed"), self.world.tls,
                               CHROMIUM_FLAGS, policies=policies) as managed:
            tab = self.open(permission=None, chromium=managed)
            self.assert_read(self.run_scenario(tab, "read"))

    def test_client_readme_pages_run_as_written(self):
        # The client README's two example pages, as a web developer copies them: beside each,
        # the client's files in the folder the page's import map names.
        with open(os.path.join(CLIENT_DIR, "README.md")) as f:
            pages = re.findall(r"^```html\n(.*?)^```$", f.read(), re.M | re.S)
        self.assertEqual(len(pages), 2)
        folder = tempfile.mkdtemp(dir=self.world.w.dir, prefix="readme-")
        for name, text in zip(("read.html", "sign.html"), pages):
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)
            imports = json.loads(re.search(r'<script type="importmap">(.*?)</script>', text,
                                           re.S).group(1))["imports"]
            mapped = imports["@oskel/cindermoor-client"]
            self.world.pages.folders["/readme/" + os.path.dirname(mapped)[2:] + "/"] = CLIENT_DIR
        self.world.pages.folders["/readme/"] = folder

        tab = self.open(page="/readme/read.html")
        tab.evaluate("document.querySelector('button').click()")
        self.assertEqual(self.output(tab, "Read"),
                         f"Read the identity file: {len(vcard.SAMPLE_ID)} bytes")

        document = os.path.join(folder, "contract.txt")
        with open(document, "wb") as f:
            f.write(b"The terms the holder signs.\n")
        tab = self.open(page="/readme/sign.html")
        root = tab.browser.call("DOM.getDocument", tab.session)["root"]["nodeId"]
        node = tab.browser.call("DOM.querySelector", tab.session, nodeId=root,
                                selector="input")["nodeId"]
        tab.browser.call("DOM.setFileInputFiles", tab.session, files=[document], nodeId=node)
        tab.evaluate("document.querySelector('button').click()")
        self.assertEqual(self.output(tab, "Signed"), "Signed: 96 bytes of signature")
        digest, _ = self.world.card.model.signatures[-1]
        with open(document, "rb") as f:
            self.assertEqual(digest, hashlib.sha384(f.read()).digest())
        self.assertIn(check_code(digest), self.world.descriptions()[-1])

    @staticmethod
    def output(tab, start, timeout=60.0):
        """The page's <output> once it starts with `start`, or what it showed meanwhile."""
        deadline = time.monotonic() + timeout
        shown = ""
        while time.monotonic() < deadline:
            shown = tab.evaluate("document.querySelector('output').value")
            if shown.startswith(start):
                return shown
            time.sleep(0.1)
        raise AssertionError(f"the page shows {shown!r}, not {start}...")

    def test_developer_mistakes_are_diagnosed(self):
        # The service refuses both at the preflight without CORS headers, so the page sees only
        # a failed call; the browser's own record shows the refusal, and the client names the
        # mistake. The read scenario stops at its first call, the hello.
        cases = [
            # The page calls localhost: the service answers only Host 127.0.0.1:47613.
            ("wrong address", PRODUCTION, {"baseURL": "http://localhost:47613"},
             "wrong_address", 421),
            # A page on an origin the service does not know.
            ("wrong origin", OTHER, {}, "wrong_origin", 403),
        ]
        for name, origin, options, code, status in cases:
            with self.subTest(name):
                tab = self.open(origin)
                got = self.run_scenario(tab, "read", **options)
                self.assert_failed(got, code)
                self.assertEqual(self.service_responses(tab), [("/v1/hello", status, "OPTIONS")])
                self.assert_card_untouched()


class FirefoxProduction(Checks):
    """Headless Firefox ESR, the permission set by a preference in a fresh profile per case."""

    @classmethod
    def setUpClass(cls):
        if not browsers.can_run(browsers.FIREFOX):
            raise unittest.SkipTest(f"{browsers.FIREFOX} is not installed")
        cls.world = ProductionWorld()

    @classmethod
    def tearDownClass(cls):
        cls.world.close()

    def setUp(self):
        self.world.card.clear_trace()

    # permissions.default.loopback-network: 0 asks (the prompt), 1 allows, 2 blocks.
    ASK, ALLOW, BLOCK = 0, 1, 2

    def load(self, permission, scenarios, policies=None, wait=None):
        """What the page answered for `scenarios` in a fresh Firefox; `wait`: the client's
        permissionWait in milliseconds."""
        folder = tempfile.mkdtemp(dir=self.world.w.dir, prefix="firefox-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        prefs = dict(FIREFOX_PREFS, **{"permissions.default.loopback-network": permission})
        firefox = browsers.Firefox(folder, self.world.tls, prefs, policies)
        query = f"&run={','.join(scenarios)}&report" + (f"&wait={wait}" if wait else "")
        return firefox.load(f"{PRODUCTION}{PAGE}{query}", self.world.pages)

    def test_allowed_page_reads_and_signs(self):
        got = self.load(self.ALLOW, ["read", "sign"])
        self.assert_read(got["read"])
        self.assert_signed(got["sign"])

    def test_without_the_permission_nothing_reaches_the_card(self):
        for name, permission, code in [
                # Headless Firefox leaves the call pending on a prompt nobody answers; the
                # client gives up after its wait and aborts the call.
                ("never answered", self.ASK, "permission_pending"),
                # Firefox reports a permission blocked by preference as "prompt", so the page
                # cannot tell it from a service that is not running: the client's message
                # names both.
                ("blocked", self.BLOCK, "not_running")]:
            with self.subTest(name):
                got = self.load(permission, ["read"], wait=3000)["read"]
                self.assert_failed(got, code)
                self.assertEqual(got["error"]["permission"], "prompt")
                self.assertIn("allow local network access", got["error"]["message"])
                self.assert_card_untouched()

    def test_managed_desktop_skips_the_check_for_the_site(self):
        # The administrator's policy lets the site through even where the permission is
        # blocked.
        policies = {"LocalNetworkAccess": {"SkipDomains": [PRODUCTION_HOST]}}
        self.assert_read(self.load(self.BLOCK, ["read"], policies)["read"])


class WebKitProduction(Checks):
    """WebKitGTK (the engine of GNOME Web, and of Safari on other systems): a secure page's call
    to http://127.0.0.1 is blocked before any connection, whether the service runs or not, so
    the client says the browser is the cause (browser_blocked) instead of not_running."""

    @classmethod
    def setUpClass(cls):
        for program in (browsers.WEBKIT_DRIVER, browsers.XVFB):
            if not browsers.can_run(program):
                raise unittest.SkipTest(f"{program} is not installed")
        cls.webkit = cls.start_world(lambda world: browsers.WebKit(
            os.path.join(world.folder, "webkit"), world.tls, [PRODUCTION_HOST, "localhost"]))

    @classmethod
    def tearDownClass(cls):
        cls.webkit.close()
        cls.world.close()

    def run_scenario(self, url, scenario):
        # An address the browser cannot resolve or trust would show its error page instead.
        self.assertEqual(self.webkit.open(url, ready="typeof run === 'function'"), url)
        self.assertEqual(self.webkit.evaluate("navigator.vendor"), "Apple Computer, Inc.")
        return self.webkit.evaluate(f"run({json.dumps(scenario)})")

    def test_the_browser_is_named_as_the_cause_and_nothing_reaches_the_service(self):
        # The service runs and would answer this origin.
        got = self.run_scenario(PRODUCTION + PAGE, "read")
        self.assert_failed(got, "browser_blocked")
        self.assertIn("WebKit", got["error"]["message"])
        self.assertEqual(got["error"]["cause"], "TypeError: Load failed")
        self.assert_card_untouched()

        # In the service's place, a listener that counts connections: the secure page's call
        # opens none, while the same page over plain http on loopback does reach the port, so
        # the count is the browser's rule and not this machine's network.
        self.world.w.stop_service()
        self.addCleanup(self.world.start_service)
        plain = browsers.PageServer(None, self.world.pages.folders, ("127.0.0.1", 8080))
        self.addCleanup(plain.close)
        with ConnectionCounter() as counter:
            got = self.run_scenario(PRODUCTION + PAGE, "hello")
            self.assert_failed(got, "browser_blocked")
            self.assertEqual(counter.count(), 0, "the blocked call reached the port")
            self.run_scenario("http://localhost:8080" + PAGE, "hello")
            self.assertGreater(counter.count(), 0, "a loopback page could not reach the port")


class ConnectionCounter:
    """Listens on the service's address and counts the connections made to it, closing each."""

    def __init__(self):
        self._listener = socket.create_server(world.SERVICE_ADDRESS)
        self._count = 0
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self._count += 1
            connection.close()

    def count(self):
        with self._lock:
            return self._count

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._listener.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        self._listener.close()


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
