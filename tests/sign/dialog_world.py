"""The set-up that the end-to-end signing tests share: a private world (tests/world) with its
pcscd, the holder's card and the service built with the PIN dialog, whose `pinentry` is a script
the test chooses (a gate in front of the scripted stand-in tests/support/fake-pinentry, or a real
pinentry); and the requests and looks at the dialog those tests make.

A test program imports this module, calls `enter()` before anything else, and ends with
`main()`.
"""

import base64
import hashlib
import json
import os
import stat
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "world"))

import service  # noqa: E402
import world  # noqa: E402

FAKE_PINENTRY = os.path.join(ROOT, "tests", "support", "fake-pinentry")
NAME = "Tamsin Specimen"

# The service under test: the first argument of the test program, taken by main().
BINARY = None


def enter(is_main):
    """Ends the program as skipped unless it was given the dialog build (only when it runs as
    the main program, `is_main`), then makes it the init of a world of its own: everything
    before this call runs again there."""
    if is_main:
        service.need_dialog_build(sys.argv)
    world.ensure_private()


def main():
    global BINARY
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(module="__main__")


def digest_of(document):
    return hashlib.sha384(document).digest()


def check_code(digest):
    """The confirmation code the dialog must show: the first four digest bytes, as 0123 ABCD."""
    text = digest[:4].hex().upper()
    return text[:4] + " " + text[4:]


def wait_for(condition, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


class DialogWorld(unittest.TestCase):
    """pcscd (with the PIN-pad reader when PINPAD), the card that insert_card() puts in, and the
    service, whose `pinentry` is the script PINENTRY run with the environment dialog_env().
    The stand-in's files (its answers, its log) are in self.dialog. A subclass may set
    self.cert_id, the certificate that sign() names by default."""

    PINENTRY = None
    PINPAD = None
    # Seconds: the service's write limit, shortened through the test build's knob (None: the
    # real 60 s).
    WRITE_LIMIT = None

    def dialog_env(self):
        env = {"SIGN_DIALOG_DIR": self.dialog, "SIGN_PYTHON": sys.executable,
               "SIGN_FAKE_PINENTRY": FAKE_PINENTRY,
               "FAKE_PINENTRY_LOG": os.path.join(self.dialog, "assuan.log")}
        if self.WRITE_LIMIT is not None:
            env["OSKEL_TEST_WRITE_LIMIT_SECONDS"] = str(self.WRITE_LIMIT)
        return env

    def before_service(self):
        """Called once the dialog's folder exists and before pcscd and the service start."""

    def insert_card(self):
        return self.w.insert(0)

    def setUp(self):
        self.w = world.World()
        self.addCleanup(self.w.close)
        self.dialog = os.path.join(self.w.dir, "dialog")
        bindir = os.path.join(self.dialog, "bin")
        home = os.path.join(self.w.dir, "home")
        os.makedirs(bindir)
        os.makedirs(home)
        program = os.path.join(bindir, "pinentry")
        with open(program, "w") as f:
            f.write(self.PINENTRY)
        os.chmod(program, stat.S_IRWXU)
        self.before_service()
        self.w.start_pcscd(pinpad=self.PINPAD)
        self.card = self.insert_card()
        self.w.start_service(BINARY, "-dev", env={
            "PATH": bindir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            **self.dialog_env(),
        })

    # --- the dialog

    def getpin(self, lines):
        """The stand-in's lines in answer to GETPIN, for the dialogs from now on."""
        self._write("getpin", lines)

    def confirm(self, lines):
        """The stand-in's lines in answer to CONFIRM, for the dialogs from now on."""
        self._write("confirm", lines)

    def _write(self, name, text):
        with open(os.path.join(self.dialog, name), "w") as f:
            f.write(text)

    def assuan(self):
        """The lines the stand-in received, in every dialog so far."""
        try:
            with open(os.path.join(self.dialog, "assuan.log"), "rb") as f:
                return f.read().decode().splitlines()
        except FileNotFoundError:
            return []

    def commands(self):
        return [line.split(" ", 1)[0] for line in self.assuan()]

    def descriptions(self):
        """The SETDESC texts of every dialog so far, Assuan escapes undone."""
        return [line[len("SETDESC "):].replace("%0A", "\n").replace("%0D", "\r")
                .replace("%25", "%") for line in self.assuan() if line.startswith("SETDESC ")]

    # --- requests

    def post(self, path, **fields):
        status, headers, body = self.w.post(path, fields)
        self.assertEqual(status, 200, body)
        self.assertEqual(headers.get("content-type"), "application/json")
        return body

    def sign_cert(self):
        got = json.loads(self.post("/v1/sign-cert", consent=True))
        self.assertTrue(got["ok"], got)
        return got

    def sign(self, digest, cert_id=None, name=NAME):
        """Posts /v1/sign of `digest` for the certificate `cert_id` (self.cert_id when left out);
        returns the reply's body."""
        return self.post("/v1/sign", consent=True, digest=base64.b64encode(digest).decode(),
                         name=name, certSha256=cert_id or self.cert_id)

    def sign_in_background(self, digest, cert_id=None):
        """sign() on a thread; returns a function that waits for the reply's body."""
        result = {}

        def run():
            try:
                result["body"] = self.sign(digest, cert_id)
            except BaseException as e:  # noqa: B902 - handed to the test's thread
                result["error"] = e

        thread = threading.Thread(target=run, daemon=True)
        thread.start()

        def join(timeout=60):
            thread.join(timeout)
            self.assertFalse(thread.is_alive(), "the sign request did not end")
            if "error" in result:
                raise result["error"]
            return result["body"]
        return join

    def dialogs_opened(self):
        """How many dialogs the PIN-entry script noted in the file "opened" of self.dialog."""
        try:
            with open(os.path.join(self.dialog, "opened")) as f:
                return len(f.readlines())
        except FileNotFoundError:
            return 0

    def pinentries(self):
        """The process ids of the PIN-entry programs running now (this program is the init of
        its world, so every one of them is in view)."""
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    args = f.read().split(b"\0")
                with open(f"/proc/{pid}/stat", "rb") as f:
                    if f.read().rsplit(b")", 1)[-1].split()[0] == b"Z":
                        continue  # ended, not yet reaped
            except OSError:
                continue
            if any(arg.endswith(b"fake-pinentry") or arg.endswith(b"/pinentry") for arg in args):
                found.append(int(pid))
        return found

    def verbs(self, card=None):
        """The instructions (CLA INS) the card received, e.g. ["00 A4", "80 EA", ...]."""
        return [line[:5] for line in (card or self.card).trace()]
