#!/usr/bin/env python3
"""-check on the bench: each finding it can print, as it is when all is well and as it is when
it is not, with the real parts wherever they run here: a private PC/SC world (pcscd, the virtual
readers and cards, the PIN-pad reader), the built service on 127.0.0.1:47613, another user's
listener, systemd-socket-activate; the login item through the install tests' stand-in systemctl.

Usage: check_test.py <service> <service with the PIN dialog> [unittest arguments]
"""

import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "world"))
sys.path.insert(0, os.path.join(HERE, "..", "install"))

import world  # noqa: E402

world.ensure_private()  # from here on this program is init of a world of its own

import pcsc  # noqa: E402
import service  # noqa: E402
from harness import changed, login_text, stand_in  # noqa: E402
from world import World  # noqa: E402

BINARY = DIALOG = None
ORIGIN = service.PRODUCTION_ORIGIN
VERSION = service.VERSION
# The programs -check runs as, copied out of the build folder (and out of any temporary folder)
# onto a file system of this world's own, so that a login item naming them draws no note.
PROGRAMS = "/mnt/oskel"
SOCKET = "oskel-cindermoor.socket"
SERVICE = "oskel-cindermoor.service"
PCSCD = "/run/pcscd/pcscd.comm"
ACTIVATE = shutil.which("systemd-socket-activate")
CAN_SWITCH_USER = os.geteuid() == 0 and os.environ.get("OSKEL_WORLD_PRIVATE") == "1"
NOBODY = "nobody"
NOT_SERVED = "A page cannot be served as it should until the problems above are solved."
SERVED = "A page can be served."


def place_programs():
    """Copies both builds to PROGRAMS/read and PROGRAMS/sign (once per world)."""
    if not os.path.ismount(PROGRAMS if os.path.isdir(PROGRAMS) else "/mnt"):
        os.makedirs("/mnt", exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "oskel-check", "/mnt"],
                       check=True)
    placed = {}
    for kind, binary in (("read", BINARY), ("sign", DIALOG)):
        if binary is None:
            continue
        target = os.path.join(PROGRAMS, kind, "oskel-cindermoor")
        if not os.path.exists(target):
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(binary, target)
        placed[kind] = target
    return placed


class Result:
    """One -check run: its exit status and its findings, (verdict, text) by topic."""

    def __init__(self, done):
        self.status = done.returncode
        self.output = done.stdout.decode()
        self.stderr = done.stderr.decode()
        lines = self.output.splitlines()
        self.last = lines[-1] if lines else ""
        self.findings = []
        for line in lines[:-1]:
            verdict, topic, text = line.split(": ", 2)
            self.findings.append((verdict, topic, text))

    def __getitem__(self, topic):
        """The one finding about `topic`: (verdict, text)."""
        found = [(v, t) for v, top, t in self.findings if top == topic]
        if len(found) != 1:
            raise AssertionError(f"{len(found)} findings about {topic!r} in:\n{self.output}")
        return found[0]

    def topics(self):
        return [topic for _, topic, _ in self.findings]


class Check(unittest.TestCase):
    """A world, a HOME, and the stand-in systemctl first on PATH (it answers 0 unless told)."""

    def setUp(self):
        self.w = World()
        self.addCleanup(self.w.close)
        self.programs = place_programs()
        self.program = self.programs["read"]
        self.root = tempfile.mkdtemp(dir=self.w.dir)
        os.chmod(self.w.dir, 0o755)
        os.chmod(self.root, 0o755)
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.home)
        self.stubs = os.path.join(self.root, "stubs")
        os.mkdir(self.stubs)
        with open(os.path.join(self.stubs, "systemctl"), "w") as f:
            f.write(stand_in("systemctl"))
        os.chmod(os.path.join(self.stubs, "systemctl"), 0o755)
        self.units = os.path.join(self.home, ".config", "systemd", "user")
        self.entry = os.path.join(self.home, ".config", "autostart", "oskel-cindermoor.desktop")

    def env(self, **changes):
        env = {"PATH": f"{self.stubs}:/usr/bin:/bin", "HOME": self.home,
               "SYSTEMCTL_LOG": os.path.join(self.root, "systemctl.log")}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        return changed(env, **changes)

    def run_program(self, *args, program=None, env=None, user=None):
        preexec = None
        if user is not None:
            entry = pwd.getpwnam(user)

            def preexec():
                os.setgroups([])
                os.setgid(entry.pw_gid)
                os.setuid(entry.pw_uid)
        return subprocess.run([program or self.program, *args], env=env or self.env(),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                              preexec_fn=preexec)

    def check(self, *args, **options):
        result = Result(self.run_program("-check", *args, **options))
        self.assertEqual(result.stderr, "")
        self.assertEqual(result.last, NOT_SERVED if result.status else SERVED, result.output)
        self.assertEqual(result.status,
                         int(any(v == "problem" for v, _, _ in result.findings)), result.output)
        return result

    def sign_build(self):
        """The build with the PIN dialog; the test is skipped without it."""
        if "sign" not in self.programs:
            self.skipTest("no service built with the PIN dialog")
        return self.programs["sign"]

    def install(self, program=None, env=None):
        """-install with the stand-in systemctl: the user units for `program`."""
        done = self.run_program("-install", program=program, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done


class BuildAndLoginItem(Check):
    def test_this_build(self):
        for kind, args, origins, signing in (
                ("read", [], ORIGIN, "it cannot sign (no PIN dialog in this build)"),
                ("read", ["-dev"], f"{ORIGIN} and http://localhost:3000",
                 "it cannot sign (no PIN dialog in this build)"),
                ("sign", [], ORIGIN, "it can sign (PIN dialog: pinentry)")):
            with self.subTest(kind=kind, args=args):
                program = self.programs[kind] if kind == "read" else self.sign_build()
                self.assertEqual(self.check(*args, program=program)["this build"], (
                    "ok", f"Oskel Cindermoor {VERSION} at {program} answers pages on {origins}; "
                          f"{signing}; login item: systemd user units"))

    def test_nothing_starts_the_service(self):
        self.assertEqual(self.check()["login item"], (
            "note", f"nothing starts the service for this user: run `{self.program} -install` "
                    "(the Debian package sets this up for every user)"))

    def test_the_user_units_and_what_the_manager_says(self):
        what = f"the user units in {self.units} (program {self.program})"
        no_manager = ("no systemd user service manager answers (systemctl --user show "
                      "--property=Version: exit status 1)")
        cases = [
            ("enabled and listening", {}, False, ("ok", f"{what}; enabled; listening now")),
            ("not enabled", dict(SYSTEMCTL_STATUS_is_enabled="1", SYSTEMCTL_STATUS_is_active="3"),
             False,
             ("note", f"{what}; it is not enabled, so it does not start the service at the next "
                      f"sign-in; not listening now: systemctl --user enable --now {SOCKET}")),
            ("enabled, not listening", dict(SYSTEMCTL_STATUS_is_active="3"), False,
             ("note", f"{what}; enabled; not listening now: systemctl --user start {SOCKET}")),
            ("no manager, enabled by the user's link", dict(SYSTEMCTL_STATUS_show="1"), True,
             ("ok", f"{what}; enabled (the service manager cannot be asked: {no_manager})")),
            ("no manager, no link", dict(SYSTEMCTL_STATUS_show="1"), False,
             ("note", f"{what}; it is not enabled, so it does not start the service at the next "
                      f"sign-in (the service manager cannot be asked: {no_manager}): "
                      f"systemctl --user enable --now {SOCKET}")),
        ]
        self.install()
        wants = os.path.join(self.units, "sockets.target.wants")
        os.makedirs(wants)
        for name, manager, link, expected in cases:
            with self.subTest(name):
                if link:
                    os.symlink(os.path.join(self.units, SOCKET), os.path.join(wants, SOCKET))
                try:
                    self.assertEqual(self.check(env=self.env(**manager))["login item"], expected)
                finally:
                    if link:
                        os.remove(os.path.join(wants, SOCKET))

    def test_a_program_that_is_gone_or_lies_in_a_build_folder(self):
        gone = os.path.join(PROGRAMS, "moved", "oskel-cindermoor")
        os.makedirs(os.path.dirname(gone))
        shutil.copy2(self.program, gone)
        self.install(program=gone)
        os.remove(gone)
        self.assertEqual(self.check()["login item"], (
            "problem", f"the user units in {self.units} (program {gone}): the program does not "
                       "exist, so nothing starts the service: run -install again from where the "
                       f"program is now (`{self.program} -install`)"))
        self.install(program=BINARY)
        build = os.path.dirname(os.path.dirname(os.path.dirname(BINARY)))
        verdict, text = self.check()["login item"]
        self.assertEqual(verdict, "note")
        self.assertIn(f"; {BINARY} lies in the build folder {build}, where the next build or "
                      "clean replaces or removes it: put the program where it stays and run "
                      "-install from there", text)

    def test_the_autostart_entry_and_both_at_once(self):
        no_manager = self.env(PATH="/nonexistent")
        self.install(env=no_manager)
        self.assertEqual(self.check(env=self.env(SYSTEMCTL_STATUS_show="1"))["login item"], (
            "ok", f"the autostart entry {self.entry} (program {self.program}); enabled"))
        self.install()
        os.makedirs(os.path.dirname(self.entry), exist_ok=True)
        with open(self.entry, "wb") as f:
            f.write(login_text("oskel-cindermoor.desktop.in", self.program))
        result = self.check()
        notes = [text for verdict, topic, text in result.findings if topic == "login item"]
        self.assertEqual(len(notes), 3, result.output)
        self.assertEqual(notes[2], f"the user units in {self.units} and the autostart entry "
                                   f"{self.entry} both start the service: run `{self.program} "
                                   "-install` again, which keeps only one")


class Port(Check):
    PORT = "port 127.0.0.1:47613"

    def serve(self, program=None, env=None):
        """This user's service on the port, started by hand."""
        return self.w.start_service(program or self.program, env=env or self.env())

    def test_nothing_listens(self):
        self.assertEqual(self.check()[self.PORT], (
            "problem", f"nothing listens, so pages get not_running: set it up with "
                       f"`{self.program} -install`, or start it for now: setsid -f "
                       f"{self.program}"))
        self.install()
        self.assertEqual(self.check(env=self.env(SYSTEMCTL_STATUS_is_active="3"))[self.PORT], (
            "problem", f"nothing listens, so pages get not_running: start it: systemctl --user "
                       f"start {SOCKET}"))

    def test_this_users_service_answers_and_a_page_can_be_served(self):
        self.w.start_pcscd()
        self.w.insert(0)
        self.install()
        process = self.serve()
        result = self.check()
        self.assertEqual(result[self.PORT], (
            "ok", f"held by this user's oskel-cindermoo (pid {process.pid}): Oskel Cindermoor "
                  f"{VERSION} answers {ORIGIN} and cannot sign"))
        self.assertEqual((result.status, result.last), (0, SERVED), result.output)

    def test_another_build_of_this_user_answers(self):
        process = self.serve(self.sign_build())
        owner = f"held by this user's oskel-cindermoo (pid {process.pid})"
        expected = (f"{owner}: Oskel Cindermoor {VERSION} answers {ORIGIN} and can sign, unlike "
                    f"this program ({VERSION}, cannot sign): to have this one serve, ")
        self.assertEqual(self.check(env=self.env(SYSTEMCTL_STATUS_show="1"))[self.PORT],
                         ("note", expected + f"stop the copy that runs ({owner}) and start this "
                                             "program"))
        self.install()
        self.assertEqual(self.check()[self.PORT],
                         ("note", expected + f"systemctl --user restart {SERVICE}"))

    @unittest.skipIf(ACTIVATE is None, "no systemd-socket-activate (Debian package systemd)")
    def test_a_socket_activated_service_is_started_by_the_hello(self):
        activate = subprocess.Popen([ACTIVATE, "-l", "127.0.0.1:47613", self.program],
                                    env=dict(self.env(), SYSTEMD_LOG_LEVEL="err"),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (activate.terminate(), activate.wait()))
        deadline = time.monotonic() + 20
        while subprocess.run(["ss", "-Hltn", "sport = :47613"], capture_output=True,
                             text=True).stdout.strip() == "":
            self.assertIsNone(activate.poll())
            self.assertLess(time.monotonic(), deadline, "systemd-socket-activate does not listen")
            time.sleep(0.02)
        verdict, text = self.check()[self.PORT]
        self.assertEqual(verdict, "ok", text)
        self.assertTrue(text.startswith(f"held by this user's systemd-socket- (pid {activate.pid})"),
                        text)
        self.assertTrue(text.endswith(f": Oskel Cindermoor {VERSION} answers {ORIGIN} and cannot "
                                      "sign"), text)

    def listen(self, answer, user=None):
        """A program on the port that answers every connection with `answer` (None: closes it
        at once); run as `user` when given. Returns its process id and what stops it."""
        ready, done = os.pipe()
        child = os.fork()
        if child == 0:
            try:
                os.close(ready)
                if user is not None:
                    entry = pwd.getpwnam(user)
                    os.setgroups([])
                    os.setgid(entry.pw_gid)
                    os.setuid(entry.pw_uid)
                server = socket.socket()
                server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                server.bind(service.ADDRESS)
                server.listen()
                os.write(done, b"x")
                while True:
                    connection, _ = server.accept()
                    if answer is not None:
                        connection.recv(4096)
                        connection.sendall(answer)
                    connection.close()
            finally:
                os._exit(0)
        os.close(done)
        self.assertEqual(os.read(ready, 1), b"x")
        os.close(ready)
        stopped = []

        def stop():
            if not stopped:
                os.kill(child, 15)
                os.waitpid(child, 0)
                stopped.append(True)
        self.addCleanup(stop)
        return child, stop

    def test_another_program_of_this_user(self):
        cases = [
            ("closes at once", None,
             "which does not answer as Oskel Cindermoor (it closed the connection without a "
             "reply), so pages get not_running: stop it and start the service"),
            ("answers 404", b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
             "which does not answer as Oskel Cindermoor (HTTP 404), so pages get not_running: "
             "stop it and start the service"),
            ("refuses the origin", b"HTTP/1.1 403 Forbidden\r\nContent-Length: 1\r\n\r\n\n",
             f"which refuses pages on {ORIGIN} (HTTP 403): a copy built for other pages; stop it "
             "and start this program"),
        ]
        for name, answer, said in cases:
            with self.subTest(name):
                pid, stop = self.listen(answer)
                try:
                    self.assertEqual(self.check()[self.PORT], (
                        "problem", f"held by this user's python3 (pid {pid}), {said}"))
                finally:
                    stop()

    def test_a_user_service_manager_whose_service_does_not_answer(self):
        # The user's systemd holds the socket and starts a service that fails at once: here a
        # program by that name that closes each connection.
        manager = os.path.join(PROGRAMS, "manager", "systemd")
        os.makedirs(os.path.dirname(manager), exist_ok=True)
        shutil.copy2(os.path.realpath(sys.executable), manager)
        # SO_REUSEADDR as a service manager's listening sockets have it: the previous test's
        # hello may leave its connection in TIME_WAIT on the port.
        script = ("import socket\ns = socket.socket()\n"
                  "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                  "s.bind(('127.0.0.1', 47613))\n"
                  "s.listen()\nprint('ready', flush=True)\n"
                  "while True:\n    s.accept()[0].close()\n")
        process = subprocess.Popen([manager, "-c", script], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (process.kill(), process.wait()))
        self.assertEqual(process.stdout.readline(), "ready\n")
        self.assertEqual(self.check()[self.PORT], (
            "problem", f"held by this user's systemd (pid {process.pid}), the user service "
                       "manager, but the service it starts does not answer (it closed the "
                       "connection without a reply), so pages get not_running: see `journalctl "
                       "--user -u oskel-cindermoor.service`"))

    @unittest.skipUnless(CAN_SWITCH_USER, "needs root to listen as another user")
    def test_another_users_program(self):
        pid, _ = self.listen(None, user=NOBODY)
        uid = pwd.getpwnam(NOBODY).pw_uid
        self.assertEqual(self.check()[self.PORT], (
            "problem", f"held by another user's program, {NOBODY} (uid {uid}): python3 (pid "
                       f"{pid}); the service serves only its own user's programs, so this user's "
                       "pages get not_running: that copy must stop (its user runs "
                       "`oskel-cindermoor -uninstall` or signs out) before this user's can "
                       "listen"))


class PcscService(Check):
    ASK = ("so pages get no_reader: ask the administrator to let this user use PC/SC (the polkit "
           "actions org.debian.pcsc-lite.access_pcsc and org.debian.pcsc-lite.access_card, or the "
           "socket's permissions)")

    def test_pcscd_answers(self):
        self.w.start_pcscd()
        self.assertEqual(self.check()["PC/SC"], ("ok", f"pcscd answers at {PCSCD}"))

    def test_no_pcscd(self):
        self.assertEqual(self.check()["PC/SC"], (
            "problem", f"no PC/SC service: nothing answers at {PCSCD} (No such file or directory), "
                       "so pages get no_reader: install pcscd and let it start (`sudo apt install "
                       "pcscd`; it starts on demand through pcscd.socket: `sudo systemctl enable "
                       "--now pcscd.socket`)"))

    @unittest.skipUnless(CAN_SWITCH_USER, "needs root to run the check as another user")
    def test_a_socket_this_user_may_not_open(self):
        self.w.start_pcscd()
        os.chmod(os.path.dirname(PCSCD), 0o700)
        self.addCleanup(os.chmod, os.path.dirname(PCSCD), 0o755)
        os.chmod(self.home, 0o777)
        result = self.check(user=NOBODY)
        self.assertEqual(result["PC/SC"], (
            "problem", f"pcscd refuses this user: {PCSCD}: Permission denied, {self.ASK}"))
        self.assertEqual(self.check()["PC/SC"][0], "ok", "root may")

    def test_a_pcscd_that_closes_the_connection_as_a_polkit_policy_does(self):
        # The Debian pcscd is built without polkit; one that refuses a user under a polkit
        # policy takes the connection and closes it at once, before the first answer.
        path = os.path.join(self.root, "refusing.comm")
        refusing = socket.socket(socket.AF_UNIX)
        refusing.bind(path)
        refusing.listen()

        def refuse():
            while True:
                try:
                    connection, _ = refusing.accept()
                except OSError:
                    return
                connection.close()
        threading.Thread(target=refuse, daemon=True).start()
        self.addCleanup(refusing.close)
        # How pcsc-lite reports the closed connection depends on when the close reaches it.
        verdict, text = self.check(env=self.env(PCSCLITE_CSOCK_NAME=path))["PC/SC"]
        self.assertEqual(verdict, "problem")
        self.assertRegex(text, "^" + re.escape(f"pcscd at {path} takes the connection, then "
                                               "refuses this user") +
                         r"( \(SCardEstablishContext 801000[0-9A-F]{2}\))?" +
                         re.escape(f", as a polkit policy that denies access does, {self.ASK}") +
                         "$")

    def test_no_reader(self):
        self.w.start_pcscd(readers=0)
        self.assertEqual(self.check()["readers"], (
            "problem", "no smart-card reader is attached, so pages get no_reader: plug in the "
                       "card reader"))


class Cards(Check):
    def setUp(self):
        super().setUp()
        self.w.start_pcscd()
        self.readers = self.w.readers()

    def reader(self, slot):
        return f'reader "{self.readers[slot]}"'

    def certificate(self, slot):
        return f'signing certificate in "{self.readers[slot]}"'

    def test_an_identity_card_is_asked_only_what_the_allow_lists_admit(self):
        card = self.w.insert(0)
        result = self.check()
        self.assertEqual(result[self.reader(0)],
                         ("ok", "an identity card; PIN pad: no, the PIN is typed in the PIN dialog"))
        self.assertEqual(result[self.certificate(0)],
                         ("ok", "usable (ECDSA on NIST P-384, for content commitment); the PIN "
                                "has 3 tries left"))
        self.assertEqual(result[self.reader(1)], ("ok", "no card"))
        trace = card.trace()
        # The identity file is selected, never read; no other file of the holder is selected.
        selected = [c for c in trace if c.startswith("00 A4")]
        self.assertEqual(selected[0], "00 A4 08 0C 06 3F 00 DF 01 40 31")
        after = trace[trace.index(selected[0]) + 1]
        self.assertFalse(after.startswith("00 B0"), trace)
        for holder in ("40 33", "40 32", "40 34", "50 3C"):
            self.assertFalse(any(c.endswith(holder) for c in selected), trace)
        self.assertFalse(any(c.startswith(("00 20", "00 2A", "00 22")) for c in trace),
                         "no VERIFY, signature or security environment")
        self.assertEqual(card.model.tries, 3)

    def test_each_card_state(self):
        cases = [
            # name, card knobs (None: no card), reader finding, certificate finding (None: none)
            ("no card at all", None,
             ("note", "no card, so pages get no_card: insert the identity card"), None),
            ("not an identity card", dict(eid=False),
             ("note", "its card is not an identity card, so pages get not_eid: insert the "
                      "identity card; PIN pad: no, the PIN is typed in the PIN dialog"), None),
            ("PIN blocked", dict(tries=0), None,
             ("note", "usable (ECDSA on NIST P-384, for content commitment), but the PIN is "
                      "blocked, so signing answers pin_blocked: the card's PIN must be unblocked "
                      "where the card was issued")),
            ("PIN counter unknown", dict(pin_counter=False), None,
             ("ok", "usable (ECDSA on NIST P-384, for content commitment); the card does not "
                    "tell the PIN's tries left")),
            ("no signing certificate", dict(files={"sign_cert": None}), None,
             ("note", "none that can be used (missing, unreadable, or not for content "
                      "commitment), so signing answers no_sign_cert: this card cannot sign; "
                      "reading works")),
            ("not for content commitment", dict(signer={"key_usage": "digitalSignature"}), None,
             ("note", "none that can be used (missing, unreadable, or not for content "
                      "commitment), so signing answers no_sign_cert: this card cannot sign; "
                      "reading works")),
            ("another curve", dict(signer={"kind": "p256"}), None,
             ("note", "its key is not ECDSA on NIST P-384, so signing answers card_unsupported: "
                      "this card cannot sign with this service; reading works")),
        ]
        for name, knobs, reader, certificate in cases:
            with self.subTest(name):
                if knobs is not None:
                    self.w.insert(0, **knobs)
                result = self.check()
                if reader is not None:
                    self.assertEqual(result[self.reader(0)], reader)
                if certificate is not None:
                    self.assertEqual(result[self.certificate(0)], certificate)
                else:
                    self.assertNotIn(self.certificate(0), result.topics())
                self.assertEqual(result.status, 1, "nothing listens on the port")
                if knobs is not None:
                    self.w.pull(0)

    def test_a_pin_pad_reader(self):
        if not world.PINPAD_DRIVER:
            self.skipTest("OSKEL_PINPAD_DRIVER not given")
        self.w.kill_pcscd(graceful=True)
        self.w.start_pcscd(pinpad=True)
        self.w.insert(self.w.pinpad_slot)
        reader = f'reader "{self.w.reader(self.w.pinpad_slot)}"'
        self.assertEqual(self.check()[reader],
                         ("ok", "an identity card; PIN pad: yes, the PIN is typed on its keypad"))

    def test_a_card_another_program_holds(self):
        self.w.insert(0)
        with pcsc.Context() as ctx, ctx.connect(self.readers[0], exclusive=True):
            self.assertEqual(self.check()[self.reader(0)], (
                "problem", "another program holds its card for itself, so pages get no_card: close "
                           "that program"))
        with pcsc.Context() as ctx, ctx.connect(self.readers[0], transaction=True):
            self.assertEqual(self.check()[self.reader(0)], (
                "problem", "its card does not answer within 8 s: another program holds it, so "
                           "pages get no_card or wait: close that program, or take the card out "
                           "and put it back"))
        self.assertEqual(self.check()[self.reader(0)][0], "ok", "free again")


class PinDialog(Check):
    TOPIC = "PIN dialog"
    INSTALL = ("install a graphical one (`sudo apt install pinentry-gnome3`, or choose among those "
               "installed: `sudo update-alternatives --config pinentry`)")

    def setUp(self):
        super().setUp()
        self.program = self.sign_build()
        # A PATH of this test's own: a desktop PIN-entry program (a stand-in; Debian's would
        # need a desktop) behind the name pinentry, as the alternatives system links it.
        self.bin = os.path.join(self.root, "bin")
        os.mkdir(self.bin)
        self.gnome = os.path.join(self.bin, "pinentry-gnome3")
        with open(self.gnome, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(self.gnome, 0o755)
        self.pinentry = os.path.join(self.bin, "pinentry")

    def link(self, target):
        if os.path.lexists(self.pinentry):
            os.remove(self.pinentry)
        if target is not None:
            os.symlink(target, self.pinentry)

    def test_a_build_without_the_dialog(self):
        self.assertEqual(self.check(program=self.programs["read"])[self.TOPIC], (
            "note", "this build has none, so signing answers sign_unsupported: install the "
                    "package that can sign (oskel-cindermoor)"))

    def test_in_this_sessions_environment(self):
        path = f"{self.bin}:/usr/bin:/bin"
        own = "this session's environment"
        which = f"{self.pinentry} ({self.gnome})"
        curses = shutil.which("pinentry-curses")
        cases = [
            ("on X11", self.gnome, dict(DISPLAY=":0"),
             ("ok", f"{which}, shown on the display of {own} (DISPLAY=:0)")),
            ("on Wayland", self.gnome, dict(WAYLAND_DISPLAY="wayland-0"),
             ("ok", f"{which}, shown on the display of {own} (WAYLAND_DISPLAY=wayland-0)")),
            ("no display", self.gnome, {},
             ("problem", f"{which}, but neither DISPLAY nor WAYLAND_DISPLAY is set in {own}, so "
                         "it has no display to show on and signing answers card_error: start the "
                         "service from the desktop session")),
            ("not on the PATH", None, dict(DISPLAY=":0", PATH=self.bin),
             ("problem", f"pinentry is not on the PATH of {own} ({self.stubs}:{self.bin}), so "
                         f"signing answers card_error: {self.INSTALL}")),
        ]
        if curses is not None:
            cases.append(("a terminal's", curses, dict(DISPLAY=":0"),
                          ("problem", f"{self.pinentry} ({os.path.realpath(curses)}) asks in a "
                                      "terminal, and the service runs without one, so signing "
                                      f"answers card_error: {self.INSTALL}")))
        for name, target, changes, expected in cases:
            with self.subTest(name):
                self.link(target)
                env = self.env(**{"SYSTEMCTL_STATUS_show": "1", "PATH": path, **changes})
                env["PATH"] = f"{self.stubs}:{env['PATH']}"
                self.assertEqual(self.check(env=env)[self.TOPIC], expected)

    def test_in_the_user_service_managers_environment(self):
        self.link(self.gnome)
        self.install()
        manager = "the user service manager's environment"
        which = f"{self.pinentry} ({self.gnome})"
        for name, shown, expected in (
                ("with a display", f"PATH={self.bin}:/usr/bin\nDISPLAY=:5",
                 ("ok", f"{which}, shown on the display of {manager} (DISPLAY=:5)")),
                ("without one", f"PATH={self.bin}:/usr/bin\nLANG=C.UTF-8",
                 ("problem", f"{which}, but neither DISPLAY nor WAYLAND_DISPLAY is set in "
                             f"{manager}, so it has no display to show on and signing answers "
                             "card_error: in the desktop session run `systemctl --user "
                             "import-environment DISPLAY WAYLAND_DISPLAY XAUTHORITY`, then "
                             f"`systemctl --user restart {SERVICE}`"))):
            with self.subTest(name):
                # This session has a display; the service would not.
                env = self.env(SYSTEMCTL_OUTPUT_show_environment=shown, DISPLAY=":0")
                self.assertEqual(self.check(env=env)[self.TOPIC], expected)


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    dialog = os.path.abspath(sys.argv.pop(1))
    DIALOG = dialog if os.access(dialog, os.X_OK) else None
    if DIALOG is None:
        print(f"check_test.py: no service built with the PIN dialog at {dialog}; the cases that "
              "need it are skipped", file=sys.stderr)
    unittest.main(verbosity=2)
