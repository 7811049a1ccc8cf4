"""The virtual identity card of the world.

Two layers:

* `CardModel`: the card itself, bytes in, bytes out, no I/O. It answers ISO/IEC 7816-4 short
  APDUs the way the identity card does: a master file 3F 00 with the identity directory DF 01
  (40 31 identity, 40 32 its signature, 40 33 address, 40 34 its signature) and the certificate
  directory DF 00 (50 3C RRN certificate, 50 39 signing certificate, 50 3A CA certificate); the
  applet; SELECT by path (P1 08), by name (P1 04) and by identifier (P1 00/02); READ BINARY at
  any offset; GET RESPONSE; and for signing the PIN-status command 80 EA 00 01 01, MANAGE
  SECURITY ENVIRONMENT, VERIFY with an ISO 9564-1 format-2 PIN block and a real try counter, and
  PERFORM SECURITY OPERATION answering the raw r || s ECDSA signature of the digest as given.
* `VirtualCard`: one card in one slot of the vpcd reader driver of pcscd. It connects as a TCP
  client to the driver's port (a connection is a card in the reader; closing it pulls the card
  out), answers the driver's messages (2-byte big-endian length, then the data; one byte is a
  control: 00 power off, 01 power on, 02 reset, 04 send the ATR; more is a command APDU) and
  writes every command APDU it receives to its trace file, one line of upper-case hex each
  ("00 A4 08 0C ..."), before answering it.

Knobs (keyword arguments of `CardModel`, also accepted by `World.insert`; JSON-friendly):

  files        {fid or name: content}; content is bytes, a hex string, an int (that many made-up
               bytes) or None (the file, or a whole directory "DF01"/"DF00", is missing).
               Names: id, address, id_sig, address_sig, rrn_cert, sign_cert, ca_cert.
  eid          False: not an identity card at all (every SELECT answers 6A 82).
  select_path  False: SELECT by path is refused (6A 82), so the applet fallback runs.
  applet       False: SELECT of the applet by name answers 6A 82.
  read_max     n: READ BINARY never answers more than n bytes; asking more gets 6C xx.
  eof          how the end of a file shows when READ BINARY asks past it: "short" (default: the
               bytes left, possibly none, with 90 00), "6B00" (the bytes left with 90 00, 6B 00 at
               the very end) or "6C" (6C with the count left, 6B 00 at the very end).
  chain        None (default), "sign" (the signature comes as 61 60 + GET RESPONSE) or "all"
               (every answer with data comes through 61 xx + GET RESPONSE).
  chain_max    with chain: at most this many bytes per GET RESPONSE answer (default 256).
  pin          the PIN, a string of digits (default "1234").
  tries        PIN tries left (default 3; 0 = blocked); a right PIN restores max(3, tries).
  pin_counter  False: the PIN-status command is not supported (6D 00): an unknown counter.
  signer       the signing identity: {"kind": "p384"|"p256"|"rsa", "key_usage": "..."}; the
               world issues it from its test CA and puts its certificate into 50 39.
  atr          the ATR as hex (default a T=1 ATR).
  delay        seconds to wait before each answer (a slow card).
  pull_after   n: the card answers n commands and is then pulled out at once.
  pull_on      n: the card is pulled out when the n-th command arrives, without answering it
               (the card goes away in the middle of an exchange).
  mute_on      n: the card stays in the reader but never answers the n-th command (a card that
               went silent); it answers nothing more until it is pulled.
  responses    {command hex: response hex}: fixed answers for exact commands, checked first;
               any length, also shorter than two bytes or longer than 258.
"""

import hashlib
import socket
import struct
import threading
import time

APPLET_AID = bytes.fromhex("A0 00 00 00 30 29 05 70 00 AD 13 10 01 01 FF")

# 3B: direct convention; 88: TD1 follows, 8 historical bytes; 80: TD2 follows, T=0;
# 01: T=1; historical bytes; TCK (XOR of T0..last historical byte, so everything XORs to 0).
_ATR_BODY = bytes.fromhex("88 80 01") + b"OSKELVC1"


def _with_tck(body):
    tck = 0
    for b in body:
        tck ^= b
    return b"\x3B" + body + bytes([tck])


DEFAULT_ATR = _with_tck(_ATR_BODY)

FILE_NAMES = {
    "id": "4031", "address": "4033", "id_sig": "4032", "address_sig": "4034",
    "rrn_cert": "503C", "sign_cert": "5039", "ca_cert": "503A",
}
DIRECTORY_OF = {"4031": "DF01", "4032": "DF01", "4033": "DF01", "4034": "DF01",
                "503C": "DF00", "5039": "DF00", "503A": "DF00"}


def _tlv(fields):
    out = b""
    for tag, value in fields:
        value = value.encode() if isinstance(value, str) else value
        out += bytes([tag, len(value)]) + value
    return out


# A made-up sample holder, as tag-length-value records (the service passes the files on
# without parsing them; tests compare bytes).
SAMPLE_ID = _tlv([
    (0x01, "592123456789"),                     # card number
    (0x02, bytes.fromhex("534C494E33660013930D1C0811401E23")),  # chip serial
    (0x03, "01.03.2024"),                       # valid from
    (0x04, "01.03.2034"),                       # valid until
    (0x05, "Cindermoor"),                       # issued at
    (0x06, "85073100145"),                      # holder number
    (0x07, "Specimen"),                         # surname
    (0x08, "Tamsin Oskel"),                     # given names
    (0x09, "Emberfold"),                        # place of birth
    (0x0A, "31 JUL 1985"),                      # date of birth
    (0x0B, "F"),                                # sex
    (0x0C, "Søren-Élise"),                      # a remark, not ASCII on purpose
    (0x0D, hashlib.sha256(b"photo").digest()),  # hash of the photo
])
SAMPLE_ADDRESS = _tlv([
    (0x01, "Ashlane 12 flat 3"),
    (0x02, "4761"),
    (0x03, "Cindermoor"),
])


def made_up(n, seed=b"bench"):
    """n deterministic made-up bytes."""
    out = b""
    counter = 0
    while len(out) < n:
        out += hashlib.sha256(seed + counter.to_bytes(4, "big")).digest()
        counter += 1
    return out[:n]


def default_files():
    """The files of a sample card without certificates (the world adds those)."""
    return {
        "4031": SAMPLE_ID,
        "4033": SAMPLE_ADDRESS,
        "4032": made_up(96, b"id signature"),
        "4034": made_up(96, b"address signature"),
        "503C": made_up(900, b"rrn certificate"),
    }


def _content(value):
    if value is None or isinstance(value, bytes):
        return value
    if isinstance(value, bytearray):
        return bytes(value)
    if isinstance(value, int):
        return made_up(value)
    if isinstance(value, str):
        return bytes.fromhex(value)
    raise TypeError(f"file content must be bytes, hex text, a size or None, not {value!r}")


def hexline(data):
    return " ".join(f"{b:02X}" for b in data)


def sw(code):
    return code.to_bytes(2, "big")


class CardModel:
    """The card's answers. Not thread-safe; one VirtualCard drives it."""

    def __init__(self, files=None, eid=True, select_path=True, applet=True, read_max=None,
                 eof="short", chain=None, chain_max=256, pin="1234", tries=3, pin_counter=True,
                 signer=None, atr=None, responses=None, **connection_knobs):
        unknown = set(connection_knobs) - {"delay", "pull_after", "pull_on", "mute_on"}
        if unknown:
            raise TypeError(f"unknown card knobs: {sorted(unknown)}")
        if eof not in ("short", "6B00", "6C"):
            raise ValueError(f"eof must be short, 6B00 or 6C, not {eof!r}")
        if chain not in (None, "sign", "all"):
            raise ValueError(f"chain must be None, sign or all, not {chain!r}")
        if not (isinstance(pin, str) and pin.isdigit()):
            raise ValueError("pin must be a string of digits")
        if not 0 <= tries <= 15:
            raise ValueError("tries must be 0 to 15 (the low nibble of 63 Cx)")
        self.files = {}
        self.dirs = {"DF01": True, "DF00": True}
        for fid, content in default_files().items():
            self.files[fid] = content
        if signer is not None:
            self.files["5039"] = signer.cert
        for key, value in (files or {}).items():
            fid = FILE_NAMES.get(str(key).lower(), str(key).upper().replace(" ", ""))
            if fid in self.dirs:
                self.dirs[fid] = value is not None
                continue
            if fid not in DIRECTORY_OF:
                raise ValueError(f"unknown file {key!r}")
            self.files[fid] = _content(value)
        self.eid = eid
        self.select_path = select_path
        self.applet = applet
        self.read_max = read_max
        self.eof = eof
        self.chain = chain
        self.chain_max = chain_max
        self.pin = pin.encode()
        self.tries_max = max(3, tries)
        self.tries = tries
        self.pin_counter = pin_counter
        self.signer = signer
        self.atr = bytes.fromhex(atr) if isinstance(atr, str) else (atr or DEFAULT_ATR)
        self.responses = {bytes.fromhex(k): bytes.fromhex(v) for k, v in (responses or {}).items()}
        if any(not v for v in self.responses.values()):
            # The vpcd driver waits for more when a card answers nothing at all.
            raise ValueError("a fixed response needs at least one byte")
        self.signatures = []  # (digest, signature) made, for tests
        self.power_off()

    # --- power and security state

    def power_off(self):
        """Power off or reset: selection, security environment and PIN state are lost."""
        self.df = "MF"
        self.ef = None
        self.pending = b""
        self.verified = False
        self.env_set = False

    # --- the file system

    def _exists(self, fid):
        if fid in self.dirs:
            return self.dirs[fid]
        return fid in self.files and self.files[fid] is not None and self.dirs[DIRECTORY_OF[fid]]

    def _select_fid(self, fid):
        """SELECT by identifier: the MF, a directory of the MF, or a file of the current one."""
        if fid == "3F00":
            self.df, self.ef = "MF", None
            return True
        if fid in self.dirs:
            if not self._exists(fid):
                return False
            self.df, self.ef = fid, None
            return True
        if fid in DIRECTORY_OF and DIRECTORY_OF[fid] == self.df and self._exists(fid):
            self.ef = fid
            return True
        return False

    def _select_path(self, path):
        if len(path) % 2 or not path:
            return sw(0x6A87)
        fids = [path[i:i + 2].hex().upper() for i in range(0, len(path), 2)]
        if fids[0] == "3F00":
            fids = fids[1:]
        df, ef = "MF", None
        for i, fid in enumerate(fids):
            if fid in self.dirs and i == 0 and self._exists(fid):
                df = fid
            elif (i == len(fids) - 1 and fid in DIRECTORY_OF and DIRECTORY_OF[fid] == df
                  and self._exists(fid)):
                ef = fid
            else:
                return sw(0x6A82)
        self.df, self.ef = df, ef
        return sw(0x9000)

    def _select(self, p1, data):
        if not self.eid:
            return sw(0x6A82)
        if p1 == 0x08:
            if not self.select_path:
                return sw(0x6A82)
            return self._select_path(data)
        if p1 == 0x04:
            if self.applet and data == APPLET_AID:
                self.df, self.ef = "MF", None
                return sw(0x9000)
            return sw(0x6A82)
        if p1 in (0x00, 0x02):
            if len(data) != 2:
                return sw(0x6A87)
            return sw(0x9000) if self._select_fid(data.hex().upper()) else sw(0x6A82)
        return sw(0x6A86)

    def _read_binary(self, p1, p2, le):
        if p1 & 0x80:
            return sw(0x6A86)  # short EF identifiers are not used on this card
        if self.ef is None:
            return sw(0x6986)
        content = self.files[self.ef]
        offset = (p1 << 8) | p2
        want = le or 256
        left = len(content) - offset
        if left < 0 or (left == 0 and self.eof != "short"):
            return sw(0x6B00)
        if self.read_max is not None and want > self.read_max and left > self.read_max:
            return bytes([0x6C, self.read_max & 0xFF])
        if want > left and self.eof == "6C":
            return bytes([0x6C, left & 0xFF])
        return self._data(content[offset:offset + min(want, left)])

    # --- answers with data, optionally through GET RESPONSE

    def _data(self, data, chained=None):
        chained = self.chain == "all" if chained is None else chained
        if not chained or not data:
            return data + sw(0x9000)
        self.pending = data
        return bytes([0x61, min(len(data), 256) & 0xFF])

    def _get_response(self, le):
        if not self.pending:
            return sw(0x6985)
        n = min(le or 256, self.chain_max, len(self.pending))
        out, self.pending = self.pending[:n], self.pending[n:]
        if self.pending:
            return out + bytes([0x61, min(len(self.pending), 256) & 0xFF])
        return out + sw(0x9000)

    # --- signing

    def _verify(self, p2, data):
        if p2 != 0x01:
            return sw(0x6A88)
        if self.tries <= 0:
            return sw(0x6983)
        if not data:
            return sw(0x9000) if self.verified else bytes([0x63, 0xC0 | self.tries])
        pin = _parse_pin_block(data)
        if pin is None:
            return sw(0x6A80)
        if pin == self.pin:
            self.tries = self.tries_max
            self.verified = True
            return sw(0x9000)
        self.tries -= 1
        self.verified = False
        return bytes([0x63, 0xC0 | self.tries])

    def _pso(self, data):
        if not self.env_set:
            return sw(0x6985)
        if not self.verified:
            return sw(0x6982)
        if len(data) != 48:
            return sw(0x6A80)
        if self.signer is None:
            return sw(0x6A88)
        # The signature key needs the PIN for every signature.
        self.verified = False
        signature = self.signer.sign(data)
        self.signatures.append((data, signature))
        return self._data(signature, chained=self.chain in ("sign", "all"))

    # --- dispatch

    def answer(self, apdu):
        """The response APDU to one command APDU."""
        apdu = bytes(apdu)
        if apdu in self.responses:
            return self.responses[apdu]
        if len(apdu) < 4:
            return sw(0x6700)
        cla, ins, p1, p2 = apdu[:4]
        body = apdu[4:]
        # Short APDU cases (ISO/IEC 7816-4 5.1): no body; Le only; Lc and data; Lc, data, Le.
        lc, data, le = 0, b"", None
        if len(body) == 1:
            le = body[0]
        elif len(body) > 1:
            lc = body[0]
            if lc == 0 or len(body) not in (1 + lc, 2 + lc):
                return sw(0x6700)
            data = body[1:1 + lc]
            if len(body) == 2 + lc:
                le = body[-1]
        if ins != 0xC0:
            self.pending = b""

        if cla == 0x80:
            if ins == 0xEA and p1 == 0x00 and p2 == 0x01 and le is not None and not data:
                if not self.pin_counter or not self.eid:
                    return sw(0x6D00)
                return bytes([max(self.tries, 0)]) + sw(0x9000)
            return sw(0x6D00)
        if cla != 0x00:
            return sw(0x6E00)
        if ins == 0xA4:
            return self._select(p1, data)
        if not self.eid:
            return sw(0x6986) if ins == 0xB0 else sw(0x6D00)
        if ins == 0xB0:
            if data:
                return sw(0x6700)
            return self._read_binary(p1, p2, le if le is not None else 0)
        if ins == 0xC0:
            return self._get_response(le if le is not None else 0)
        if ins == 0x22:
            if (p1, p2) == (0x41, 0xB6) and data == bytes.fromhex("04 80 40 84 83"):
                self.env_set = True
                return sw(0x9000)
            return sw(0x6A80)
        if ins == 0x20 and p1 == 0x00:
            return self._verify(p2, data)
        if ins == 0x2A and (p1, p2) == (0x9E, 0x9A):
            return self._pso(data)
        return sw(0x6D00)


def _parse_pin_block(block):
    """The PIN digits of an ISO 9564-1 format-2 block, or None when it is malformed."""
    if len(block) != 8 or block[0] >> 4 != 2:
        return None
    n = block[0] & 0x0F
    if not 4 <= n <= 12:
        return None
    nibbles = []
    for b in block[1:]:
        nibbles += [b >> 4, b & 0x0F]
    digits, fill = nibbles[:n], nibbles[n:]
    if any(d > 9 for d in digits) or any(f != 0xF for f in fill):
        return None
    return bytes(0x30 + d for d in digits)


class VirtualCard:
    """A card model in one vpcd slot, served by a thread.

    The card is in the reader while its connection to the driver is open. pull() closes it and
    keeps the card out; insert() puts it back. If pcscd goes away the card waits and reconnects
    when a new pcscd listens again (it is still "in the reader").
    """

    def __init__(self, port, model, trace_path, delay=0.0, pull_after=None, pull_on=None,
                 mute_on=None, host="127.0.0.1"):
        self.port = port
        self.host = host
        self.model = model
        self.trace_path = trace_path
        self.delay = delay
        self.pull_after = pull_after
        self.pull_on = pull_on
        self.mute_on = mute_on
        self.commands = 0
        self.powered = threading.Event()  # set when the driver asked for the ATR after power on
        self._lock = threading.Lock()
        self._wanted = False  # the card should be in the reader
        self._stopping = False
        self._sock = None
        self._cond = threading.Condition(self._lock)
        open(trace_path, "w").close()
        self._thread = threading.Thread(target=self._run, name=f"vcard:{port}", daemon=True)
        self._thread.start()

    # --- control (any thread)

    def insert(self):
        with self._lock:
            self._wanted = True
            self._cond.notify_all()

    def pull(self):
        with self._lock:
            self._wanted = False
            self._drop_locked()
            self._cond.notify_all()

    def stop(self):
        with self._lock:
            self._stopping = True
            self._wanted = False
            self._drop_locked()
            self._cond.notify_all()
        self._thread.join(5)

    @property
    def inserted(self):
        return self._wanted

    def trace(self):
        with open(self.trace_path) as f:
            return [line.rstrip("\n") for line in f if line.strip()]

    def clear_trace(self):
        with self._lock:
            open(self.trace_path, "w").close()

    # --- the connection thread

    def _drop_locked(self):
        if self._sock is not None:
            try:
                self._sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._sock.close()
            self._sock = None
            self.powered.clear()

    def _run(self):
        while True:
            with self._lock:
                while not self._wanted and not self._stopping:
                    self._cond.wait()
                if self._stopping:
                    return
            try:
                sock = socket.create_connection((self.host, self.port), timeout=1)
            except OSError:
                time.sleep(0.05)  # no pcscd listening (yet, or any more)
                continue
            sock.settimeout(None)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                if not self._wanted or self._stopping:
                    sock.close()
                    continue
                self._sock = sock
            self.model.power_off()
            try:
                self._serve(sock)
            except OSError:
                pass
            with self._lock:
                if self._sock is sock:
                    self._drop_locked()

    def _recv(self, sock, n):
        buf = b""
        while len(buf) < n:
            # The driver writes the length and the data separately; acknowledging at once keeps
            # its second write from waiting out our delayed ACK (about 40 ms per command).
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
            chunk = sock.recv(n - len(buf))
            if not chunk:
                raise EOFError
            buf += chunk
        return buf

    def _send(self, sock, data):
        sock.sendall(struct.pack(">H", len(data)) + data)

    def _serve(self, sock):
        try:
            while True:
                (n,) = struct.unpack(">H", self._recv(sock, 2))
                msg = self._recv(sock, n)
                if n == 1:
                    self._control(sock, msg[0])
                    continue
                with self._lock:
                    self.commands += 1
                    count = self.commands
                    with open(self.trace_path, "a") as f:
                        f.write(hexline(msg) + "\n")
                if self.pull_on is not None and count >= self.pull_on:
                    self.pull_on = None
                    self.pull()
                    return
                if self.mute_on is not None and count >= self.mute_on:
                    self._mute()
                    return
                if self.delay:
                    time.sleep(self.delay)
                self._send(sock, self.model.answer(msg))
                if self.pull_after is not None and count >= self.pull_after:
                    self.pull_after = None
                    self.pull()
                    return
        except EOFError:
            return

    def _mute(self):
        """Answers nothing until the card is pulled or the world ends."""
        with self._lock:
            while self._wanted and not self._stopping:
                self._cond.wait(0.1)

    def _control(self, sock, code):
        if code == 0x00:  # power off
            self.model.power_off()
            self.powered.clear()
        elif code in (0x01, 0x02):  # power on, reset
            self.model.power_off()
        elif code == 0x04:  # the ATR, also the driver's presence check
            self._send(sock, self.model.atr)
            self.powered.set()
