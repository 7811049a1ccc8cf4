"""The test's side of the PIN-pad reader's keypad: the folder the driver reads the holder's
actions from and writes what it saw into (keypad.h is the driver's side; README.md).

    pad = Keypad(folder)
    pad.type("1234")            # the holder types 1234 and presses OK at the next PIN entry
    pad.timeout(); pad.cancel() # ... lets it time out / presses Cancel, at the entries after
    pad.waiting()               # waits until an entry waits for the holder (nothing queued)
    pad.structure()             # the last PIN_VERIFY_STRUCTURE received, bytes
    pad.log()                   # [(structure bytes, "90 00" | "64 00" | ... | "refused"), ...]
"""

import fcntl
import os
import time


class Keypad:
    """The keypad of one PIN-pad reader. Actions queue up; each PIN entry takes the oldest one,
    and an entry that finds none waits for one until its timeout (bTimerOut, or 30 s)."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        for name in ("keypad", "state", "structure", "log"):
            try:
                os.unlink(self._path(name))
            except FileNotFoundError:
                pass
        open(self._path("keypad"), "w").close()

    def device_name(self, port):
        """The DEVICENAME of the reader.conf entry: the folder and the card's TCP port."""
        return f"{self.folder}:0x{port:04X}"

    def _path(self, name):
        return os.path.join(self.folder, name)

    def _read(self, name):
        try:
            with open(self._path(name)) as f:
                return f.read()
        except FileNotFoundError:
            return None

    # --- what the holder does

    def act(self, *actions):
        """Queues raw actions: "type DIGITS", "timeout" or "cancel"."""
        for action in actions:
            word, _, digits = action.partition(" ")
            if not (action in ("timeout", "cancel") or (word == "type" and digits.isdigit()
                                                        and digits.isascii())):
                raise ValueError(f"not a keypad action: {action!r}")
        with open(self._path("keypad"), "a") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            f.write("".join(a + "\n" for a in actions))

    def type(self, digits):
        """At the next entry the holder types `digits` and presses OK."""
        self.act(f"type {digits}")

    def timeout(self):
        """At the next entry the holder does nothing: the reader answers 64 00 at once."""
        self.act("timeout")

    def cancel(self):
        """At the next entry the holder presses Cancel: 64 01."""
        self.act("cancel")

    def pending(self):
        """The actions not taken yet."""
        with open(self._path("keypad")) as f:
            fcntl.flock(f, fcntl.LOCK_SH)
            return [line for line in f.read().splitlines() if line]

    # --- what the reader saw

    def waiting(self, timeout=10.0):
        """Returns once a PIN entry waits for the holder (no action queued)."""
        deadline = time.monotonic() + timeout
        while (self._read("state") or "").strip() != "waiting":
            if time.monotonic() > deadline:
                raise TimeoutError(f"the keypad did not wait for the holder within {timeout}s")
            time.sleep(0.01)

    def structure(self):
        """The last PIN_VERIFY_STRUCTURE the reader received (refused ones too), or None."""
        text = self._read("structure")
        return None if text is None else bytes.fromhex(text)

    def log(self):
        """Every PIN entry so far: (structure, outcome), outcome the reader's answer as hex
        ("90 00", "63 C2", "64 00", "64 01", "64 03", "6B 80") or "refused" (the call failed:
        the structure's size), "card left" (pulled during the entry)."""
        entries = []
        for line in (self._read("log") or "").splitlines():
            structure, _, outcome = line.partition(" -> ")
            entries.append((bytes.fromhex(structure), outcome))
        return entries
