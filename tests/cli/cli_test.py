#!/usr/bin/env python3
"""Runs of the built program: a bad command line, the usage listing, command lines that give an
ordinary service run, a second copy while one serves, and the silence of the service run.

Usage: cli_test.py <path of oskel-cindermoor> [unittest arguments]
"""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "world"))

import world  # noqa: E402

world.ensure_private()

from service import HELLO, PRODUCTION_ORIGIN, VERSION, Service, exchange, request  # noqa: E402

BINARY = None

USAGE_LINES = [
    "  -check",
    "    \tdiagnose this computer in plain words, one line per finding with what to do: this "
    "build, the login item, the port, PC/SC, the readers and cards, the PIN dialog; changes "
    "nothing (exit status 1 when a page cannot be served)",
    "  -dev",
    "    \talso answer http://localhost:3000 (local Oskel development)",
    "  -from-link",
    "    \taccepted and ignored: a desktop link (the oskel-cindermoor: URL scheme) that starts "
    "the service passes it; the run is an ordinary service run",
    "  -install",
    *({"systemd": [
        "    \tstart on demand: write and enable the systemd user units oskel-cindermoor.socket and "
        "oskel-cindermoor.service (an autostart entry where no user service manager runs)",
        "  -uninstall",
        "    \tstop and disable the user units and remove them and any autostart entry",
    ]}.get(os.environ.get("OSKEL_LOGIN_ITEM"), [
        "    \tcopy to the user's programs folder, start at sign-in, register the oskel-cindermoor: "
        "link",
        "  -uninstall",
        "    \tundo -install",
    ])),
    "  -version",
    "    \tprint the version, the allowed web origins and whether this build can sign",
]


def run(*args):
    """One run that must end by itself; returns (status, stdout, stderr)."""
    with tempfile.TemporaryDirectory() as home:
        done = subprocess.run([BINARY, *args], stdin=subprocess.DEVNULL, capture_output=True,
                              env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home},
                              timeout=60)
    return done.returncode, done.stdout, done.stderr.decode()


def usage():
    return "\n".join([f"Usage of {BINARY}:", *USAGE_LINES]) + "\n"


class CommandLine(unittest.TestCase):
    def test_bad_command_lines(self):
        for args, first in [
            (["-bogus"], "flag provided but not defined: -bogus"),
            (["-install=yes"], 'invalid boolean value "yes" for -install: parse error'),
            (["-dev", "---x"], "bad flag syntax: ---x"),
        ]:
            with self.subTest(args):
                self.assertEqual(run(*args), (2, b"", first + "\n" + usage()))

    def test_usage_asked_for(self):
        for word in ("-h", "--help"):
            with self.subTest(word):
                self.assertEqual(run(word), (0, b"", usage()))

    def test_service_runs(self):
        # None of these reaches the install or uninstall run: each serves like a plain start.
        for args in ([], ["-from-link"], ["-install=false"], ["serve", "-install"],
                     ["--", "-uninstall"]):
            with self.subTest(args):
                with Service(BINARY, *args, own_home=True) as service:
                    got = exchange(request(headers={"Origin": PRODUCTION_ORIGIN}))
                    # Without -dev the development origin is refused.
                    refused = exchange(request())
                    self.assertEqual(service.process.poll(), None)
                self.assertEqual((got.status, got.body), (200, HELLO))
                self.assertEqual(refused.status, 403)
                self.assertEqual(service.output, (b"", b""))

    def test_version(self):
        signs = os.environ.get("OSKEL_PIN_DIALOG") == "ON"
        backend = {"systemd": "systemd user units"}.get(os.environ.get("OSKEL_LOGIN_ITEM"),
                                                        "launchd agent")
        signing = f"yes (PIN dialog: {os.environ.get('OSKEL_PINENTRY_PROGRAM')})" if signs else "no"
        for args, origins in ((["-version"], PRODUCTION_ORIGIN),
                              (["-dev", "--version"], f"{PRODUCTION_ORIGIN} http://localhost:3000")):
            with self.subTest(args):
                self.assertEqual(run(*args), (0, (
                    f"oskel-cindermoor {VERSION}\nallowed origins: {origins}\n"
                    f"signing: {signing}\nlogin item: {backend}\n").encode(), ""))

    def test_second_copy_ends_in_silence(self):
        with Service(BINARY, "-dev", own_home=True) as first:
            self.assertEqual(run("-dev"), (0, b"", ""))
            self.assertEqual(exchange(request()).body, HELLO)
        self.assertEqual(first.output, (b"", b""))


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
