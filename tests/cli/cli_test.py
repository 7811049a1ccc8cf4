#!/usr/bin/env python3
"""Runs of the built program: a bad command line, the usage listing, command lines that give an
ordinary service run, a taken port and who holds it, descriptors it inherits, and the silence
of the service run.

Usage: cli_test.py <path of oskel-cindermoor> [unittest arguments]
"""

import os
import pwd
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "world"))

import world  # noqa: E402

world.ensure_private()

import service  # noqa: E402
from service import HELLO, PRODUCTION_ORIGIN, VERSION, Service, exchange, request  # noqa: E402

BINARY = None
OTHER_USER = "nobody"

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


    def test_a_taken_port_is_named_with_its_holder(self):
        # Whoever holds the port, the run ends with status 0 and says on standard error who it
        # is: a page calling the service reaches that program instead.
        me = pwd.getpwuid(os.getuid()).pw_name
        other = pwd.getpwnam(OTHER_USER)

        def another_copy():
            return Service(BINARY, "-dev", own_home=True)

        def other_users_listener():
            # A program of another user listening on the service's address until its input ends.
            return subprocess.Popen(
                [sys.executable, "-c", "import socket, sys\n"
                 "s = socket.socket(); s.bind(('127.0.0.1', 47613)); s.listen()\n"
                 "print(flush=True); sys.stdin.read()"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, user=other.pw_uid,
                group=other.pw_gid, extra_groups=[])

        def bound_not_listening():
            sock = socket.socket()
            sock.bind(service.ADDRESS)
            return sock

        cases = [
            ("another copy of the service", another_copy,
             f"127.0.0.1:47613 is taken by another program of this user ({me}, uid "
             f"{os.getuid()}), perhaps Oskel Cindermoor already running; this copy ends\n"),
            ("another user's program", other_users_listener,
             f"127.0.0.1:47613 is taken by a program of another user ({OTHER_USER}, uid "
             f"{other.pw_uid}): web pages that call Oskel Cindermoor reach that program instead "
             "of this service. Have it stopped (by that user or an administrator), then start "
             "Oskel Cindermoor again\n"),
            ("a socket bound to the address, not listening", bound_not_listening,
             "listen tcp 127.0.0.1:47613: Address already in use (who holds the port cannot be "
             "told)\n"),
        ]
        for name, hold, said in cases:
            with self.subTest(name):
                holder = hold()
                try:
                    if isinstance(holder, subprocess.Popen):
                        holder.stdout.readline()  # listening
                    self.assertEqual(run("-dev"), (0, b"", said))
                finally:
                    if isinstance(holder, subprocess.Popen):
                        holder.stdin.close()
                        holder.stdout.close()
                        holder.wait(10)
                    elif isinstance(holder, Service):
                        self.assertEqual(exchange(request()).body, HELLO, "the first copy serves")
                        self.assertEqual(holder.stop(), (b"", b""))
                    else:
                        holder.close()

    def test_inherited_descriptors_are_closed(self):
        # Started with descriptors it was not meant to have (a listening socket on its own port
        # and a file, activation variables naming another process), the service closes them: it
        # takes its port and serves, and holds nothing of them, nor hands them to its children.
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(service.ADDRESS)
        listener.listen()
        with tempfile.TemporaryDirectory() as home, open(os.path.join(home, "unrelated"), "w") as f:

            def inherit():
                os.dup2(listener.fileno(), 3)
                os.dup2(f.fileno(), 7)

            process = subprocess.Popen(
                [BINARY, "-dev"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, close_fds=False, preexec_fn=inherit,
                env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
                     "LISTEN_PID": "1", "LISTEN_FDS": "1"})
            listener.close()
            try:
                # Connections to the inherited socket go unanswered until the service has
                # closed it and listens itself.
                deadline = time.monotonic() + 20
                while True:
                    if process.poll() is not None:
                        self.fail(f"the service ended: {process.communicate()}")
                    try:
                        got = exchange(request(), timeout=1)
                        break
                    except OSError:
                        self.assertLess(time.monotonic(), deadline, "the service never served")
                self.assertEqual(got.body, HELLO)
                held = {os.readlink(f"/proc/{process.pid}/fd/{fd}")
                        for fd in os.listdir(f"/proc/{process.pid}/fd")}
                self.assertNotIn(f.name, held)
            finally:
                process.terminate()
                self.assertEqual(process.communicate(timeout=30), (b"", b""))


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
