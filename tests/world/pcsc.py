"""A minimal PC/SC client over pcsc-lite through ctypes (standard library only).

The world uses it to tell when the private pcscd is ready, when it has seen a card come or go,
and, in the world's own tests, to talk to a virtual card as an independent PC/SC client. It is
test infrastructure, not a second binding: statuses come back as unsigned 32-bit numbers and
nothing is mapped.

pcsc-lite on Linux uses `unsigned long` for DWORD and `long` for LONG and handles (64 bits on
x86_64); the prototypes below say so, so no value is truncated.
"""

import ctypes
import ctypes.util
import time

SCARD_S_SUCCESS = 0
SCARD_E_NO_SMARTCARD = 0x8010000C
SCARD_E_TIMEOUT = 0x8010000A
SCARD_E_SHARING_VIOLATION = 0x8010000B
SCARD_E_NO_SERVICE = 0x8010001D
SCARD_E_NO_READERS_AVAILABLE = 0x8010002E
SCARD_W_REMOVED_CARD = 0x80100069
SCARD_E_NOT_TRANSACTED = 0x80100016
SCARD_E_UNSUPPORTED_FEATURE = 0x8010001F  # pcsc-lite's value (Windows: 0x80100022)
SCARD_E_INSUFFICIENT_BUFFER = 0x80100008

# Reader control (reader.h): the feature list, and the features' tags in it.
CM_IOCTL_GET_FEATURE_REQUEST = 0x42000000 + 3400
FEATURE_VERIFY_PIN_DIRECT = 0x06
FEATURE_IFD_PIN_PROPERTIES = 0x0A

SCARD_SCOPE_USER = 0
SCARD_SHARE_EXCLUSIVE = 1
SCARD_SHARE_SHARED = 2
SCARD_PROTOCOL_T0 = 1
SCARD_PROTOCOL_T1 = 2
SCARD_LEAVE_CARD = 0

SCARD_STATE_UNAWARE = 0x0000
SCARD_STATE_EMPTY = 0x0010
SCARD_STATE_PRESENT = 0x0020
SCARD_STATE_MUTE = 0x0200

_DWORD = ctypes.c_ulong
_LONG = ctypes.c_long


class _ReaderState(ctypes.Structure):
    _fields_ = [
        ("szReader", ctypes.c_char_p),
        ("pvUserData", ctypes.c_void_p),
        ("dwCurrentState", _DWORD),
        ("dwEventState", _DWORD),
        ("cbAtr", _DWORD),
        ("rgbAtr", ctypes.c_ubyte * 33),
    ]


class _IoRequest(ctypes.Structure):
    _fields_ = [("dwProtocol", _DWORD), ("cbPciLength", _DWORD)]


_lib = None


def _load():
    global _lib
    if _lib is None:
        lib = ctypes.CDLL(ctypes.util.find_library("pcsclite") or "libpcsclite.so.1")
        lib.SCardEstablishContext.argtypes = [_DWORD, ctypes.c_void_p, ctypes.c_void_p,
                                              ctypes.POINTER(_LONG)]
        lib.SCardReleaseContext.argtypes = [_LONG]
        lib.SCardListReaders.argtypes = [_LONG, ctypes.c_char_p, ctypes.c_char_p,
                                         ctypes.POINTER(_DWORD)]
        lib.SCardGetStatusChange.argtypes = [_LONG, _DWORD, ctypes.POINTER(_ReaderState), _DWORD]
        lib.SCardConnect.argtypes = [_LONG, ctypes.c_char_p, _DWORD, _DWORD,
                                     ctypes.POINTER(_LONG), ctypes.POINTER(_DWORD)]
        lib.SCardDisconnect.argtypes = [_LONG, _DWORD]
        lib.SCardBeginTransaction.argtypes = [_LONG]
        lib.SCardEndTransaction.argtypes = [_LONG, _DWORD]
        lib.SCardTransmit.argtypes = [_LONG, ctypes.POINTER(_IoRequest), ctypes.c_char_p, _DWORD,
                                      ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(_DWORD)]
        lib.SCardControl.argtypes = [_LONG, _DWORD, ctypes.c_char_p, _DWORD, ctypes.c_char_p,
                                     _DWORD, ctypes.POINTER(_DWORD)]
        for name in ("SCardEstablishContext", "SCardReleaseContext", "SCardListReaders",
                     "SCardGetStatusChange", "SCardConnect", "SCardDisconnect",
                     "SCardBeginTransaction", "SCardEndTransaction", "SCardTransmit",
                     "SCardControl"):
            getattr(lib, name).restype = _LONG
        _lib = lib
    return _lib


def _u32(rv):
    return rv & 0xFFFFFFFF


class PcscError(Exception):
    def __init__(self, call, status):
        super().__init__(f"{call} {status:08X}")
        self.call = call
        self.status = status


class Context:
    """One PC/SC context; use as a context manager."""

    def __init__(self):
        lib = _load()
        ctx = _LONG()
        rv = _u32(lib.SCardEstablishContext(SCARD_SCOPE_USER, None, None, ctypes.byref(ctx)))
        if rv:
            raise PcscError("SCardEstablishContext", rv)
        self.ctx = ctx.value

    def close(self):
        if self.ctx is not None:
            _load().SCardReleaseContext(self.ctx)
            self.ctx = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def readers(self):
        lib = _load()
        n = _DWORD(0)
        rv = _u32(lib.SCardListReaders(self.ctx, None, None, ctypes.byref(n)))
        if rv == SCARD_E_NO_READERS_AVAILABLE:
            return []
        if rv:
            raise PcscError("SCardListReaders", rv)
        buf = ctypes.create_string_buffer(max(n.value, 1))
        rv = _u32(lib.SCardListReaders(self.ctx, None, buf, ctypes.byref(n)))
        if rv:
            raise PcscError("SCardListReaders", rv)
        return [p.decode() for p in buf.raw[: n.value].split(b"\0") if p]

    def state(self, reader):
        """(event state flags, ATR bytes) of one reader, right now."""
        rs = _ReaderState()
        rs.szReader = reader.encode()
        rs.dwCurrentState = SCARD_STATE_UNAWARE
        rv = _u32(_load().SCardGetStatusChange(self.ctx, 0, ctypes.byref(rs), 1))
        if rv and rv != SCARD_E_TIMEOUT:
            raise PcscError("SCardGetStatusChange", rv)
        return rs.dwEventState, bytes(rs.rgbAtr[: rs.cbAtr])

    def connect(self, reader, transaction=False, exclusive=False):
        """The card in `reader`; with transaction, held in a transaction (as a program that is
        using it), with exclusive, connected for this context alone."""
        lib = _load()
        card, proto = _LONG(), _DWORD()
        share = SCARD_SHARE_EXCLUSIVE if exclusive else SCARD_SHARE_SHARED
        rv = _u32(lib.SCardConnect(self.ctx, reader.encode(), share,
                                   SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, ctypes.byref(card),
                                   ctypes.byref(proto)))
        if rv:
            raise PcscError("SCardConnect", rv)
        c = Card(card.value, proto.value)
        if transaction:
            rv = _u32(lib.SCardBeginTransaction(c.handle))
            if rv:
                c.close()
                raise PcscError("SCardBeginTransaction", rv)
            c.transaction = True
        return c


class Card:
    def __init__(self, handle, protocol):
        self.handle = handle
        self.protocol = protocol
        self.transaction = False

    def transmit(self, apdu, max_response=65538):
        """Response bytes, or PcscError with the status."""
        lib = _load()
        pci = _IoRequest(self.protocol, ctypes.sizeof(_IoRequest))
        out = ctypes.create_string_buffer(max_response)
        n = _DWORD(max_response)
        rv = _u32(lib.SCardTransmit(self.handle, ctypes.byref(pci), bytes(apdu), len(apdu), None,
                                    out, ctypes.byref(n)))
        if rv:
            raise PcscError("SCardTransmit", rv)
        return out.raw[: n.value]

    def control(self, code, data=b"", max_response=1024):
        """SCardControl: the reader's answer bytes, or PcscError with the status."""
        out = ctypes.create_string_buffer(max_response)
        n = _DWORD(0)
        rv = _u32(_load().SCardControl(self.handle, code, bytes(data), len(data), out,
                                       max_response, ctypes.byref(n)))
        if rv:
            raise PcscError("SCardControl", rv)
        return out.raw[: n.value]

    def features(self):
        """{feature tag: control code} from the reader's feature list (TLV: tag, length 4,
        the code big-endian)."""
        tlv = self.control(CM_IOCTL_GET_FEATURE_REQUEST)
        found = {}
        while len(tlv) >= 2:
            tag, length = tlv[0], tlv[1]
            found[tag] = int.from_bytes(tlv[2:2 + length], "big")
            tlv = tlv[2 + length:]
        return found

    def close(self):
        if self.handle is not None:
            lib = _load()
            if self.transaction:
                lib.SCardEndTransaction(self.handle, SCARD_LEAVE_CARD)
            lib.SCardDisconnect(self.handle, SCARD_LEAVE_CARD)
            self.handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def service_up():
    """Whether a pcscd answers on this machine's (or namespace's) socket."""
    try:
        Context().close()
        return True
    except PcscError:
        return False


def wait_readers(count, timeout=10.0):
    """Waits until pcscd answers and lists at least `count` readers; returns the names."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            with Context() as ctx:
                names = ctx.readers()
                if len(names) >= count:
                    return names
                last = f"{len(names)} readers"
        except PcscError as e:
            last = str(e)
        time.sleep(0.02)
    raise TimeoutError(f"pcscd not ready after {timeout}s ({last})")


def wait_card(reader, present, timeout=10.0):
    """Waits until pcscd reports `reader` holding a card (present=True) or empty."""
    deadline = time.monotonic() + timeout
    with Context() as ctx:
        while True:
            flags, _ = ctx.state(reader)
            if present and flags & SCARD_STATE_PRESENT and not flags & SCARD_STATE_MUTE:
                return
            if not present and flags & SCARD_STATE_EMPTY:
                return
            if time.monotonic() > deadline:
                raise TimeoutError(f"{reader}: card {'in' if present else 'out'} not seen "
                                   f"by pcscd after {timeout}s (state {flags:#x})")
            time.sleep(0.02)
