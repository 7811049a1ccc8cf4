"""/v1/read end to end: the built service on a private pcscd with virtual identity cards.

Usage: read_test.py [unittest arguments]; OSKEL_SERVICE names the service binary. Every test
runs in a world of its own (tests/world/world.py): its own pcscd, vpcd readers and cards, and
its own loopback, so 127.0.0.1:47613 is always free.
"""

import base64
import json
import os
import queue
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "world"))

import world  # noqa: E402

world.ensure_private()  # from here on this program is init of a world of its own

import service  # noqa: E402
import vcard  # noqa: E402
from vcard import made_up  # noqa: E402
from world import World  # noqa: E402

SERVICE = os.environ.get("OSKEL_SERVICE")
VERSION = service.VERSION

# The commands an identity read may send (ISO/IEC 7816-4 short APDUs, class 00): SELECT of the
# identity files by identifier or by path from the master file, SELECT of the applet by name,
# READ BINARY and GET RESPONSE. Written out here on their own, not taken from the service.
READ_FIDS = {"3F00", "DF01", "4031", "4033", "4032", "4034", "DF00", "503C"}
READ_PATHS = {"3F00DF014031", "3F00DF014033", "3F00DF014032", "3F00DF014034", "3F00DF00503C"}


def read_command_allowed(line):
    apdu = bytes.fromhex(line)
    if len(apdu) < 4 or apdu[0] != 0x00:
        return False
    ins, p1 = apdu[1], apdu[2]
    if ins in (0xB0, 0xC0):
        return len(apdu) == 5
    if ins != 0xA4 or len(apdu) < 5 or apdu[4] != len(apdu) - 5:
        return False
    data = apdu[5:]
    if p1 in (0x00, 0x02):
        return data.hex().upper() in READ_FIDS
    if p1 == 0x04:
        return data == vcard.APPLET_AID
    if p1 == 0x08:
        return data.hex().upper() in READ_PATHS
    return False


# The files of one card in read order: (key of the reply, card file, directory).
FILES = [("id", "4031", "DF01"), ("address", "4033", "DF01"), ("idSig", "4032", "DF01"),
         ("addressSig", "4034", "DF01"), ("rrnCert", "503C", "DF00")]
KNOB_NAMES = {"4031": "id", "4033": "address", "4032": "id_sig", "4034": "address_sig",
              "503C": "rrn_cert"}


def hexline(text):
    return " ".join(text.replace(" ", "")[i:i + 2] for i in range(0, len(text.replace(" ", "")), 2))


def select_path(directory, fid):
    return hexline("00A4080C063F00" + directory + fid)


APPLET = "00 A4 04 0C 0F " + vcard.hexline(vcard.APPLET_AID)


def read_binaries(size):
    """The READ BINARY commands of a whole file of `size` bytes, Le FC: one per full chunk of
    252 bytes and one more, which gets the rest (maybe nothing) or 6B 00."""
    return [f"00 B0 {offset >> 8:02X} {offset & 0xFF:02X} FC" for offset in range(0, size + 1, 252)]


def card_files(**sizes):
    """Made-up contents, different for every file: {card file: bytes}."""
    return {fid: made_up(sizes[KNOB_NAMES[fid]], fid.encode()) for fid in KNOB_NAMES
            if KNOB_NAMES[fid] in sizes}


def sample_files():
    return {fid: content for fid, content in vcard.default_files().items()}


def read_reply(files):
    """The exact body of a successful read of a card holding `files` ({card file: bytes}):
    compact JSON, members in order, empty ones left out, standard Base64 with padding."""
    reply = {"ok": True, "version": VERSION}
    for key, fid, _ in FILES:
        if files.get(fid):
            reply[key] = base64.b64encode(files[fid]).decode()
    return (json.dumps(reply, separators=(",", ":")) + "\n").encode()


failure = service.refusal


# Every command of one full read of the sample card: each file selected by its path, then read
# in chunks of 252 bytes; the 900-byte RRN certificate takes four.
SAMPLE_READ = [
    "00 A4 08 0C 06 3F 00 DF 01 40 31", "00 B0 00 00 FC",
    "00 A4 08 0C 06 3F 00 DF 01 40 33", "00 B0 00 00 FC",
    "00 A4 08 0C 06 3F 00 DF 01 40 32", "00 B0 00 00 FC",
    "00 A4 08 0C 06 3F 00 DF 01 40 34", "00 B0 00 00 FC",
    "00 A4 08 0C 06 3F 00 DF 00 50 3C", "00 B0 00 00 FC", "00 B0 00 FC FC", "00 B0 01 F8 FC",
    "00 B0 02 F4 FC",
]


@unittest.skipUnless(SERVICE, "OSKEL_SERVICE names no service binary")
class ReadTest(unittest.TestCase):
    def setUp(self):
        self.w = World()
        self.addCleanup(self.w.close)
        self.addCleanup(self.check_service_output)

    def check_service_output(self):
        """The service logs nothing of its own: any output is a sanitizer or crash report."""
        self.w.stop_service()
        output = self.w.service_output()
        self.assertNotIn("Sanitizer", output)
        self.assertNotIn("runtime error", output)

    def start(self, *cards, pcscd=True, readers=2):
        """pcscd (unless not wanted), cards for slots 0, 1... ({knobs} each, None: empty), and
        the service with -dev. Returns the cards."""
        if pcscd:
            self.w.start_pcscd(readers=readers)
        inserted = [None if knobs is None else self.w.insert(slot, **knobs)
                    for slot, knobs in enumerate(cards)]
        self.w.start_service(SERVICE, "-dev")
        return inserted

    def read(self, body=None):
        status, headers, reply = self.w.post("/v1/read", {"consent": True} if body is None else body)
        self.assertEqual(status, 200, reply)
        self.assertEqual(headers["content-type"], "application/json")
        return reply

    def assert_read_only(self, trace):
        refused = [line for line in trace if not read_command_allowed(line)]
        self.assertEqual(refused, [], "commands outside the read allow-list reached the card")


class Success(ReadTest):
    def test_sample_card_exact_commands(self):
        [card] = self.start({})
        self.assertEqual(self.read(), read_reply(sample_files()))
        self.assertEqual(card.trace(), SAMPLE_READ)
        # A second read is a new card session that does the same again.
        card.clear_trace()
        self.assertEqual(self.read(), read_reply(sample_files()))
        self.assertEqual(card.trace(), SAMPLE_READ)

    def test_file_sizes_and_ends(self):
        rows = [
            # name, sizes of the card's files, how the end of a file shows, expected failure
            ("empty address", dict(id=100, address=0, id_sig=96, address_sig=96, rrn_cert=900),
             "short", None),
            ("100 bytes", dict(id=100, address=100, id_sig=100, address_sig=100, rrn_cert=100),
             "short", None),
            ("252 bytes, one full chunk", dict(id=252, address=252, id_sig=252, address_sig=252,
                                               rrn_cert=252), "short", None),
            ("504 bytes, two full chunks", dict(id=504, address=504, id_sig=504, address_sig=504,
                                                rrn_cert=504), "short", None),
            ("about 4000 bytes", dict(id=4000, address=3999, id_sig=4001, address_sig=3998,
                                      rrn_cert=4002), "short", None),
            ("largest file, 4283 bytes", dict(id=4283, address=10), "short", None),
            # 6B 00 only shows when a read starts exactly at the end of the file.
            ("100 bytes, 6B 00", dict(id=100, address=100, id_sig=100, address_sig=100,
                                      rrn_cert=100), "6B00", None),
            ("252 bytes, 6B 00", dict(id=252, address=252, id_sig=252, address_sig=252,
                                      rrn_cert=252), "6B00", None),
            ("504 bytes, 6B 00", dict(id=504, address=504, id_sig=504, address_sig=504,
                                      rrn_cert=504), "6B00", None),
            ("about 4000 bytes, 6B 00", dict(id=4000, address=4032, id_sig=96, address_sig=96,
                                             rrn_cert=900), "6B00", None),
            # A card that answers 6B 00 at offset 0 has no readable address file.
            ("empty address, 6B 00", dict(id=100, address=0), "6B00", "not_eid"),
            ("identity file too large", dict(id=4284, address=10), "short", "not_eid"),
        ]
        self.start()
        for name, sizes, eof, code in rows:
            with self.subTest(name):
                files = card_files(**sizes)
                card = self.w.swap(0, eof=eof, files={KNOB_NAMES[f]: c for f, c in files.items()})
                want = {**sample_files(), **files}
                self.assertEqual(self.read(), failure(code) if code else read_reply(want))
                if code is None:
                    expected = []
                    for _, fid, directory in FILES:
                        expected += [select_path(directory, fid)] + read_binaries(len(want[fid]))
                    self.assertEqual(card.trace(), expected)
                self.assert_read_only(card.trace())

    def test_card_answers_in_pieces(self):
        rows = [
            # name, card knobs
            ("6C xx: at most 100 bytes per READ BINARY", dict(read_max=100)),
            ("61 xx: every answer through GET RESPONSE", dict(chain="all", chain_max=64)),
            ("6C at the end of each file", dict(eof="6C")),
        ]
        self.start()
        for name, knobs in rows:
            with self.subTest(name):
                card = self.w.swap(0, **knobs)
                self.assertEqual(self.read(), read_reply(sample_files()))
                self.assert_read_only(card.trace())

    def test_applet_fallback(self):
        [card] = self.start({"select_path": False})
        self.assertEqual(self.read(), read_reply(sample_files()))
        expected = []
        for _, fid, directory in FILES:
            size = len(sample_files()[fid])
            expected += [select_path(directory, fid), APPLET, "00 A4 02 0C 02 " + hexline(directory),
                         "00 A4 02 0C 02 " + hexline(fid)] + read_binaries(size)
        self.assertEqual(card.trace(), expected)

    def test_optional_files_missing(self):
        files = {"id_sig": None, "address_sig": None, "rrn_cert": None}
        [card] = self.start({"files": files})
        want = sample_files()
        for fid in ("4032", "4034", "503C"):
            del want[fid]
        self.assertEqual(self.read(), read_reply(want))
        self.assert_read_only(card.trace())


class Readers(ReadTest):
    def test_first_identity_card_in_reader_order(self):
        second = card_files(id=300, address=40, id_sig=96, address_sig=96, rrn_cert=700)
        second_knobs = {"files": {KNOB_NAMES[f]: c for f, c in second.items()}}
        rows = [
            # name, knobs of the card in slot 0 (None: no card), of slot 1, reader that is read
            ("identity card only in the second reader, first empty", None, second_knobs, 1),
            ("identity card only in the second reader, first not one", {"eid": False},
             second_knobs, 1),
            ("two identity cards: the first wins", {}, second_knobs, 0),
        ]
        self.w.start_pcscd()
        self.w.start_service(SERVICE, "-dev")
        for name, first, other, winner in rows:
            with self.subTest(name):
                cards = []
                for slot, knobs in enumerate((first, other)):
                    old = self.w.cards.get(slot)
                    if old is not None and old.inserted:
                        old.pull()
                    cards.append(None if knobs is None else self.w.insert(slot, **knobs))
                want = sample_files() if winner == 0 else {**sample_files(), **second}
                self.assertEqual(self.read(), read_reply(want))
                if winner == 0:
                    self.assertEqual(cards[0].trace(), SAMPLE_READ)
                    self.assertEqual(cards[1].trace(), [], "the second reader was used")
                else:
                    if cards[0] is not None:
                        # Not an identity card: the path, the applet, the directory; no more.
                        self.assertEqual(cards[0].trace(), [select_path("DF01", "4031"), APPLET,
                                                            "00 A4 02 0C 02 DF 01"])
                    self.assert_read_only(cards[1].trace())
                    self.assertEqual(cards[1].trace()[:2],
                                     [select_path("DF01", "4031"), "00 B0 00 00 FC"])

    def test_failures(self):
        rows = [
            # name, start pcscd, readers, cards (knobs per slot, None: empty), code
            ("no pcscd", False, 2, (), "no_reader"),
            ("pcscd without readers", True, 0, (), "no_reader"),
            ("readers without cards", True, 2, (), "no_card"),
            ("card that is not an identity card", True, 2, ({"eid": False},), "not_eid"),
            ("two cards, neither an identity card", True, 2, ({"eid": False}, {"eid": False}),
             "not_eid"),
            ("identity directory missing", True, 2, ({"files": {"DF01": None}},), "not_eid"),
            ("identity file empty", True, 2, ({"files": {"id": b""}},), "not_eid"),
            ("address file missing", True, 2, ({"files": {"address": None}},), "not_eid"),
        ]
        for name, pcscd, readers, cards, code in rows:
            with self.subTest(name):
                self.w.reset()
                inserted = self.start(*cards, pcscd=pcscd, readers=readers)
                self.assertEqual(self.read(), failure(code))
                for card in inserted:
                    self.assert_read_only(card.trace())

    def test_pcscd_goes_and_comes_back(self):
        [card] = self.start({})
        self.w.kill_pcscd()
        self.assertEqual(self.read(), failure("no_reader"))
        self.w.start_pcscd(readers=2)
        card.clear_trace()
        self.assertEqual(self.read(), read_reply(sample_files()))
        self.assertEqual(card.trace(), SAMPLE_READ)


class Pulled(ReadTest):
    def test_card_pulled_out(self):
        big = card_files(id=504)
        rows = [
            # name, knobs, reply: the card files that arrive (None: not_eid), commands answered
            ("after the address file", dict(pull_after=4), ("4031", "4033"), 4),
            ("after the identity signature", dict(pull_after=6), ("4031", "4033", "4032"), 6),
            ("during the identity file", dict(pull_on=2), None, 2),
            ("after the first chunk of the identity file",
             dict(pull_after=2, files={"id": big["4031"]}), None, 2),
            ("during the second chunk of the identity file",
             dict(pull_on=3, files={"id": big["4031"]}), None, 3),
        ]
        self.start()
        for name, knobs, arrives, commands in rows:
            with self.subTest(name):
                card = self.w.swap(0, **knobs)
                files = {**sample_files(), **(big if "files" in knobs else {})}
                want = None if arrives is None else {fid: files[fid] for fid in arrives}
                self.assertEqual(self.read(), failure("not_eid") if want is None
                                 else read_reply(want))
                self.assertEqual(len(card.trace()), commands, card.trace())
                self.assert_read_only(card.trace())
                # The card comes back: nothing of the broken session is left in the way.
                card.wait(False)
                card.insert()
                card.clear_trace()
                self.assertEqual(self.read(), read_reply(files))


class Busy(ReadTest):
    def test_one_read_at_a_time(self):
        # About 13 commands at 0.25 s each: the read holds the card for some seconds.
        [card] = self.start({"delay": 0.25})
        done = queue.Queue()
        barrier = threading.Barrier(2)

        def reader(name):
            barrier.wait()
            try:
                done.put((name, self.w.post("/v1/read", {"consent": True}, timeout=60)))
            except Exception as e:  # reported by the main thread
                done.put((name, e))

        threads = [threading.Thread(target=reader, args=(n,), daemon=True) for n in "ab"]
        for t in threads:
            t.start()
        first_name, first = done.get(timeout=60)
        self.assertNotIsInstance(first, Exception)
        self.assertEqual(first[0], 200)
        self.assertEqual(first[2], failure("busy"))
        # The busy reply came while the other read is still at the card; the hello and a read
        # without consent do not wait for it either.
        self.assertTrue(done.empty(), "the busy reply waited for the other read")
        self.assertEqual(self.w.post("/v1/hello", {})[2], service.HELLO)
        self.assertEqual(self.w.post("/v1/read", {"consent": False})[2], failure("consent"))
        self.assertEqual(self.w.post("/v1/read", {"consent": True})[2], failure("busy"))
        self.assertTrue(done.empty(), "the slow read ended before the other requests")

        _, second = done.get(timeout=60)
        for t in threads:
            t.join(10)
        self.assertNotIsInstance(second, Exception)
        self.assertEqual(second[0], 200)
        self.assertEqual(second[2], read_reply(sample_files()))
        self.assertEqual(card.trace(), SAMPLE_READ, "more than one read reached the card")

        # The lock is free again once the reply is out.
        card.clear_trace()
        self.assertEqual(self.read(), read_reply(sample_files()))
        self.assertEqual(card.trace(), SAMPLE_READ)

    def test_interrupted_reads_free_the_card(self):
        rows = [
            # name, what happens once the slow read has reached the card, its reply
            ("the client goes away", "hang up", None),
            ("pcscd dies", "kill pcscd", failure("not_eid")),
        ]
        self.w.start_pcscd()
        self.w.start_service(SERVICE, "-dev")
        for name, event, reply in rows:
            with self.subTest(name):
                self.w.start_pcscd(readers=2)
                card = self.w.swap(0, delay=0.3)
                sock = service.connect(timeout=60)
                sock.sendall(service.READ)
                deadline = time.monotonic() + 30
                while len(card.trace()) < 2 and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertGreaterEqual(len(card.trace()), 2, "the read never reached the card")
                if event == "hang up":
                    sock.close()
                else:
                    self.w.kill_pcscd()
                    answer = service.read_reply(sock, timeout=60)
                    self.assertEqual((answer.status, answer.body), (200, reply))
                    sock.close()
                    self.w.start_pcscd(readers=2)
                # Once the interrupted read is over, the next one gets the card.
                deadline = time.monotonic() + 30
                while True:
                    got = self.read()
                    if got != failure("busy") or time.monotonic() > deadline:
                        break
                    time.sleep(0.2)
                self.assertEqual(got, read_reply(sample_files()))


if __name__ == "__main__":
    unittest.main()
