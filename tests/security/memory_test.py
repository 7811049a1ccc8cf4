#!/usr/bin/env python3
"""Nothing of the holder stays in the service's memory once a reply is written.

Usage: memory_test.py <service> <service built with the PIN dialog> [unittest arguments]

Both are optimised builds without sanitizers (AddressSanitizer's quarantine would keep freed
blocks that a shipped build hands back, and its shadow would hide others). Each case runs the
service in a private world (tests/world), lets it answer, stops it (SIGSTOP) and reads every
writable or anonymous mapping of it through /proc/PID/mem, as root (memscan.py): no 24-byte
piece of any identity, address or signature file may be there, raw or in Base64, nor the PIN
digits, its ISO 9564-1 block, the VERIFY command carrying it or the dialog's "D <pin>" line. It
looks again after 50 more hellos, which would bring back into use whatever was left in freed
memory. A case without the dialog build is skipped.
"""

import base64
import errno
import json
import os
import pwd
import signal
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "sign"))
sys.path.insert(0, HERE)

import dialog_world  # noqa: E402  puts tests/world on the path
import world  # noqa: E402

SERVICE = DIALOG_SERVICE = None
if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(f"usage: {sys.argv[0]} <service> <service with the PIN dialog> [unittest args]")
    SERVICE, DIALOG_SERVICE = (os.path.abspath(p) for p in sys.argv[1:3])
    del sys.argv[1:3]
    dialog_world.BINARY = DIALOG_SERVICE
world.ensure_private()  # from here on this program is init of a world of its own

import memscan  # noqa: E402
import vcard  # noqa: E402
from world import World  # noqa: E402

# Files whose every 24-byte piece is unlike anything else in the process. The identity file is
# longer than 512 bytes, so that reading it takes three chunks and its buffer grows twice.
FILES = {
    "id": b"OSKEL-ID-MARKER:" + vcard.made_up(620, b"memory test identity"),
    "address": b"OSKEL-ADDRESS-MARKER:" + vcard.made_up(180, b"memory test address"),
    "id_sig": vcard.made_up(96, b"memory test identity signature"),
    "address_sig": vcard.made_up(96, b"memory test address signature"),
}

# Twelve digits, so that their text is distinctive; the wrong one differs in every digit.
PIN = "739164285031"
WRONG_PIN = "852073196420"

PINENTRY = """#!/bin/sh
# Becomes the scripted stand-in with the answer to GETPIN the test chose.
FAKE_PINENTRY_GETPIN=$(cat "$SIGN_DIALOG_DIR/getpin")
export FAKE_PINENTRY_GETPIN
exec "$SIGN_PYTHON" "$SIGN_FAKE_PINENTRY" "$@"
"""


def pin_block(pin):
    """ISO 9564-1 format 2: 2N, the digits in BCD, F fill, 8 bytes."""
    nibbles = "2" + format(len(pin), "X") + pin
    return bytes.fromhex(nibbles.ljust(16, "F"))


def pin_needles(pin):
    block = pin_block(pin)
    return [(f"PIN {pin}", pin.encode()), (f"PIN block of {pin}", block),
            (f"VERIFY with {pin}", bytes.fromhex("00 20 00 01 08") + block),
            (f"dialog line D {pin}", b"D " + pin.encode())]


def mapping_names(pid):
    """(start, end, name) of every mapping; anonymous ones named by what they look like: a
    thread's stack sits just above its guard page, a thread's heap arena just below the reserved
    rest of its 64 MiB."""
    maps = []
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            maps.append((start, end, fields[1], fields[5] if len(fields) > 5 else ""))
    out = []
    for i, (start, end, perms, name) in enumerate(maps):
        if not name:
            before = maps[i - 1] if i > 0 else None
            after = maps[i + 1] if i + 1 < len(maps) else None
            if before and before[1] == start and before[2] == "---p" and before[3] == "":
                name = "[thread stack]"
            elif after and after[0] == end and after[2] == "---p" and after[3] == "":
                name = "[thread heap arena]"
            else:
                name = "[anonymous]"
        out.append((start, end, name))
    return out


def summary(pid, hits):
    """One line per needle and mapping: how many pieces, which offsets of the needle."""
    names = mapping_names(pid)
    groups = {}
    for label, address, offset in hits:
        where = next((n for s, e, n in names if s <= address < e), "?")
        groups.setdefault((label, where), []).append(offset)
    return [f"{label} in {where}: {len(offsets)} pieces, offsets {min(offsets)}-{max(offsets) + 24}"
            for (label, where), offsets in sorted(groups.items())]


class Scan:
    """Looks through the memory of the running service (self.pid in the world self.w)."""

    maxDiff = None

    def leftovers(self, needles):
        """Every needle piece found in the stopped service: ["label at address (mapping)"]."""
        # The reply has reached the client; the write's completion, which drops it, runs on the
        # service's thread a moment later.
        time.sleep(0.3)
        os.kill(self.pid, signal.SIGSTOP)
        try:
            runs = memscan.snapshot(self.pid)
            hits = []
            for label, data in needles:
                hits += memscan.find_pieces(runs, label, data)
            return summary(self.pid, hits)
        finally:
            os.kill(self.pid, signal.SIGCONT)

    def assertNothingLeft(self, needles, when):
        with self.subTest(when):
            self.assertEqual(self.leftovers(needles), [])
        for _ in range(50):
            self.assertTrue(self.w.call("/v1/hello")["ok"])
        with self.subTest(when + ", then 50 hellos"):
            self.assertEqual(self.leftovers(needles), [])


def need_service(test, binary):
    if not binary or not os.access(binary, os.X_OK):
        test.skipTest(f"no service at {binary!r}: build it first (see CMakeLists.txt here)")


class Memory(Scan, unittest.TestCase):
    def world(self, binary):
        need_service(self, binary)
        self.w = World()
        self.addCleanup(self.w.close)
        self.w.start_pcscd()

    def start(self, binary):
        self.card = self.w.insert(0, files=dict(FILES))
        self.w.start_service(binary, "-dev")
        self.pid = self.w.service.pid

    def test_read_leaves_no_identity_data(self):
        self.world(SERVICE)
        self.start(SERVICE)
        read = self.w.call("/v1/read", consent=True)
        self.assertTrue(read["ok"], read)
        self.assertEqual(base64.b64decode(read["id"]), FILES["id"])
        self.assertEqual(base64.b64decode(read["addressSig"]), FILES["address_sig"])
        needles = [(f"{name} {form}", data) for name, content in FILES.items()
                   for form, data in memscan.forms(content)]
        self.assertNothingLeft(needles, "after a read")

    def test_other_processes_of_the_user_cannot_read_it(self):
        nobody = pwd.getpwnam("nobody")
        self.world(SERVICE)
        # setpriv executes the service in its own place: the process is the service's.
        self.w.start_service("setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}",
                             "--clear-groups", SERVICE, "-dev", env={"HOME": "/"})
        pid = self.w.service.pid
        with open(f"/proc/{pid}/status") as f:
            uids = next(line for line in f if line.startswith("Uid:")).split()[1:]
        self.assertEqual(set(uids), {str(nobody.pw_uid)})
        child = os.fork()
        if child == 0:  # the same user as the service, without any privilege of root
            code = 3
            try:
                os.setgroups([])
                os.setgid(nobody.pw_gid)
                os.setuid(nobody.pw_uid)
                os.open(f"/proc/{pid}/mem", os.O_RDONLY)
                code = 0
            except PermissionError as e:
                code = 1 if e.errno in (errno.EACCES, errno.EPERM) else 2
            finally:
                os._exit(code)
        _, status = os.waitpid(child, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 1,
                         "a process of the service's user could open its /proc/PID/mem")


class SigningMemory(Scan, dialog_world.DialogWorld):
    """The service built with the PIN dialog, whose PIN-entry program answers as getpin() says."""

    PINENTRY = PINENTRY

    def insert_card(self):
        return self.w.insert(0, files=dict(FILES), pin=PIN)

    def setUp(self):
        need_service(self, DIALOG_SERVICE)
        super().setUp()
        self.pid = self.w.service.pid

    def test_signing_leaves_no_pin(self):
        self.getpin(f"D {PIN}\nOK")
        self.cert_id = self.sign_cert()["certSha256"]

        def sign():
            return json.loads(self.sign(bytes(range(48))))

        needles = pin_needles(PIN) + pin_needles(WRONG_PIN)
        self.assertTrue(sign()["ok"])
        self.assertNothingLeft(needles, "after a signature")
        self.getpin(f"D {WRONG_PIN}\nOK")
        self.assertEqual(sign()["code"], "pin_wrong")
        self.assertNothingLeft(needles, "after a wrong PIN")
        self.getpin(f"D {PIN[:6]}\nERR 83886179 Operation cancelled <Pinentry>")
        self.assertEqual(sign()["code"], "cancelled")
        self.assertNothingLeft(needles, "after a cancelled dialog")


if __name__ == "__main__":
    unittest.main()
