"""Looks for pieces of secrets in the whole memory of a stopped process, as root would see it.

The process is expected to be stopped (SIGSTOP) while it is read, so that what is found is what
it holds at that moment. Every readable mapping is read through /proc/PID/mem; mappings of files
that the process can only read or execute cannot hold anything it received and are skipped.
"""

import base64
import re

PAGE = 4096
_ZERO_PAGE = bytes(PAGE)
_MAPS = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S{4}) \S+ \S+ (\d+)\s*(.*)$")


def regions(pid):
    """(start, end, permissions, name) of each mapping worth reading."""
    out = []
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            m = _MAPS.match(line.rstrip("\n"))
            if not m:
                continue
            start, end, perms, inode, name = m.groups()
            if perms[0] != "r" or name in ("[vvar]", "[vsyscall]", "[vdso]"):
                continue
            if int(inode) != 0 and "w" not in perms:
                continue  # a file's read-only or code pages
            out.append((int(start, 16), int(end, 16), perms, name))
    return out


def snapshot(pid, chunk=16 << 20, largest=4 << 30):
    """The non-zero runs of pages of the process's memory: a list of (address, bytes).

    Mappings are read `chunk` bytes at a time; mappings larger than `largest` are left out (in a
    sanitized build, AddressSanitizer's shadow and reserve: terabytes that hold no program data).
    """
    runs = []
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        for start, end, _, _ in regions(pid):
            if end - start > largest:
                continue
            run_start, pieces = None, []
            for at in range(start, end, chunk):
                try:
                    mem.seek(at)
                    data = mem.read(min(chunk, end - at))
                except (OSError, ValueError, OverflowError):
                    break
                for off in range(0, len(data), PAGE):
                    page = data[off:off + PAGE]
                    if page != _ZERO_PAGE[:len(page)]:
                        if run_start is None:
                            run_start = at + off
                        pieces.append(page)
                    elif run_start is not None:
                        runs.append((run_start, b"".join(pieces)))
                        run_start, pieces = None, []
            if run_start is not None:
                runs.append((run_start, b"".join(pieces)))
    return runs


def forms(data):
    """The forms in which a file's bytes may sit in memory: raw and as standard Base64."""
    return [("raw", data), ("base64", base64.b64encode(data))]


def find_pieces(runs, label, data, piece=24):
    """Where some `piece`-byte run of `data` stands in memory: [(label, address, offset)].

    Every window of `piece` bytes contains one of the aligned chunks of half that size, so only
    those are searched; each hit is then confirmed against a whole window around it.
    """
    half = piece // 2
    hits = []
    if len(data) < piece:
        return find_exact(runs, label, data)
    for c in range(0, len(data) - half + 1, half):
        chunk = data[c:c + half]
        for address, blob in runs:
            at = blob.find(chunk)
            while at >= 0:
                for s in range(max(0, c - half), min(c, len(data) - piece) + 1):
                    begin = at - (c - s)
                    if begin >= 0 and blob[begin:begin + piece] == data[s:s + piece]:
                        hits.append((label, address + begin, s))
                        break
                at = blob.find(chunk, at + 1)
    return sorted(set(hits))


def find_exact(runs, label, needle):
    """Where the whole of `needle` stands in memory: [(label, address, 0)]."""
    hits = []
    for address, blob in runs:
        at = blob.find(needle)
        while at >= 0:
            hits.append((label, address + at, 0))
            at = blob.find(needle, at + 1)
    return hits
