#!/usr/bin/env python3
"""`make demo` end to end: `world.py demo --page` in a terminal of its own, its demo page in
headless Chromium on http://localhost:3000, and the PIN typed into pinentry-curses in the demo's
terminal.

Usage: demo_test.py <oskel-cindermoor built with the PIN dialog> [unittest arguments]

The test is a private world of its own (its network namespace stands in for the machine's), in
which the demo makes its own world as on a developer's machine: it listens on 127.0.0.1:47613
and 127.0.0.1:3000 here and serves from inside its world. The demo runs on a pseudo-terminal
without a desktop, so its PIN dialog is pinentry-curses drawing on that terminal.
"""

import json
import os
import pty
import re
import select
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "world"))

import world  # noqa: E402

if __name__ == "__main__" and (len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK)):
    print("demo_test.py: no service built with the PIN dialog at "
          f"{sys.argv[1] if len(sys.argv) > 1 else '(none given)'}", file=sys.stderr)
    sys.exit(77)  # skipped
world.ensure_private()  # from here on this program is init of a world of its own

import browsers  # noqa: E402

BINARY = None
WORLD_PY = os.path.join(ROOT, "tests", "world", "world.py")
URL = "http://localhost:3000/"


class Terminal:
    """A program on a pseudo-terminal of its own; everything it draws is kept in `screen`."""

    def __init__(self, argv, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execvpe(argv[0], argv, env)
        self.screen = b""
        self._lock = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                data = os.read(self.fd, 4096)
            except OSError:
                data = b""
            with self._lock:
                self.screen += data
                self._lock.notify_all()
            if not data:
                return

    def wait_for(self, text, after=0, timeout=60.0):
        """Waits until `text` (bytes) shows after offset `after`; the screen's length then."""
        with self._lock:
            if not self._lock.wait_for(lambda: text in self.screen[after:], timeout):
                raise AssertionError(f"{text!r} not shown in {timeout} s: {self.screen[-2000:]!r}")
            return len(self.screen)

    def type(self, keys):
        os.write(self.fd, keys)

    def wait(self, timeout=30.0):
        """The program's exit status, killing it after `timeout`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.05)
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        raise AssertionError(f"the program did not end in {timeout} s: {self.screen[-2000:]!r}")


class Demo(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="oskel-demo-test-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", world.PRIVATE_ENV)}
        env["TERM"] = "xterm"
        self.demo = Terminal([sys.executable, WORLD_PY, "demo", "--page", BINARY, "-dev"], env)
        self.addCleanup(self.stop)
        self.demo.wait_for(b"Ctrl-C stops everything.", timeout=120)
        self.chromium = browsers.Chromium(os.path.join(self.folder, "chromium"), None)
        self.addCleanup(self.chromium.close)

    def stop(self):
        if self.demo.pid:
            try:
                os.kill(self.demo.pid, signal.SIGKILL)
                os.waitpid(self.demo.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass

    def outcome(self, tab, key, timeout=60.0):
        """The demo page's record of `key` ("read", "sign") once it is there."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = tab.evaluate("document.getElementById('outcome').textContent")
            if text != "pending" and key in json.loads(text):
                return json.loads(text)
            time.sleep(0.2)
        raise AssertionError(f"the demo page recorded no {key} in {timeout} s")

    def test_the_printed_page_reads_and_signs_with_the_pin_typed_in_the_terminal(self):
        printed = self.demo.screen.decode(errors="replace")
        self.assertIn(f"Open {URL} ", printed)
        self.assertIn("The PIN dialog opens in this terminal", printed)

        context = self.chromium.context()
        tab = self.chromium.open(URL, context)
        # The printed address leads to the demo page, whose hello finds the dialog build.
        self.assertEqual(tab.evaluate("location.pathname"), "/demo/")
        tab = self.chromium.open(URL + "demo/?auto=read", context)
        got = self.outcome(tab, "read")
        self.assertEqual(got["hello"], {"version": "0.3.0", "sign": True})
        self.assertNotIn("error", got["read"], got["read"])
        # Every record of the sample card is shown under its name, none as a bare tag.
        for key in ("id", "address"):
            records = got["read"][key]["records"]
            unnamed = [r for r in records if r["name"].startswith("Field 0x")]
            self.assertEqual(unnamed, [], f"{key}: records without a name")
        self.assertIn({"tag": 7, "name": "Surname", "text": "Specimen"}, got["read"]["id"]["records"])

        # The dialog opens on the demo's terminal; the holder checks the code and types the PIN.
        mark = len(self.demo.screen)
        tab = self.chromium.open(URL + "demo/?auto=sign", context)
        self.demo.wait_for(b"PIN", after=mark)
        code = None
        for _ in range(100):
            code = tab.evaluate("document.getElementById('sign-code').textContent")
            if code:
                break
            time.sleep(0.1)
        shown = re.search(r"[0-9A-F]{4} [0-9A-F]{4}", code or "")
        self.assertIsNotNone(shown, f"the page shows no confirmation code: {code!r}")
        self.demo.wait_for(b"Confirmation code: " + shown.group(0).encode(), after=mark)
        self.demo.type(b"1234\r")
        got = self.outcome(tab, "sign")["sign"]
        self.assertNotIn("error", got, got)
        self.assertTrue(got["verified"], got)
        self.assertEqual(got["confirmationCode"], shown.group(0))
        for moment in got["valid"]:
            self.assertRegex(moment, r"^\d{1,2} [A-Z][a-z]+ \d{4}, \d\d:\d\d UTC$")
        # Signed: the hint to type the PIN is gone with the dialog.
        self.assertEqual(tab.evaluate("document.getElementById('sign-code').textContent"), "")

        # Ctrl-C in the demo's terminal ends everything, as a normal stop.
        self.demo.type(b"\x03")
        self.assertEqual(self.demo.wait(), 0)
        self.demo.pid = 0
        self.assertIn(b"demo: stopped.", self.demo.screen)


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
