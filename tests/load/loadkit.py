"""Shared pieces of the load and fault tests: raw HTTP/1.1 requests and replies over plain
sockets (so that every byte on the wire is the test's choice), many clients at once with asyncio,
and what /proc tells about the running service.

Every test module starts with `start(__file__)`: it takes the service's path from the command
line and re-runs the module inside a private world of the bench (tests/world/world.py), so that
127.0.0.1:47613, pcscd and the readers are the test's own.
"""

import asyncio
import json
import os
import re
import resource
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "world"))

import world  # noqa: E402

ADDRESS = world.SERVICE_ADDRESS
HOST = world.SERVICE_HOST
DEV_ORIGIN = world.DEV_ORIGIN
PRODUCTION_ORIGIN = os.environ.get("OSKEL_PRODUCTION_ORIGIN", "https://oskel.mesk")

HELLO_BODY = b'{"ok":true,"version":"0.3.0"}\n'
BUSY_BODY = b'{"ok":false,"code":"busy","version":"0.3.0"}\n'

BINARY = None


def start(argv):
    """Enters the private world and takes the service's path (the first argument) out of argv;
    the rest is for unittest."""
    global BINARY
    world.ensure_private()
    if len(argv) < 2:
        sys.exit(f"usage: {argv[0]} <path of oskel-cindermoor> [unittest arguments]")
    BINARY = os.path.abspath(argv.pop(1))


def request(method="POST", path="/v1/hello", body=b"{}", headers=None, version="HTTP/1.1"):
    """Raw request bytes. `headers` replaces or (with None) removes the defaults: Host, Origin of
    the development site, Content-Type application/json, Content-Length of the body. Extra
    headers may also be a list of (name, value) pairs, all sent in that order after the defaults.
    """
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
    fields = {"Host": HOST, "Origin": DEV_ORIGIN, "Content-Type": "application/json",
              "Content-Length": str(len(body))}
    extra = []
    if isinstance(headers, list):
        extra = headers
    else:
        for name, value in (headers or {}).items():
            fields.pop(name, None)
            if value is not None:
                fields[name] = value
    lines = [f"{method} {path} {version}"] + [f"{n}: {v}" for n, v in fields.items()]
    lines += [f"{n}: {v}" for n, v in extra]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


READ = request(path="/v1/read", body=b'{"consent":true}')


class Reply:
    """One reply as received: `raw` is every byte of it, `status`, `headers` (lower-case names,
    first value), `body`."""

    def __init__(self, raw):
        self.raw = raw
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split(" ")[1])
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.setdefault(name.strip().lower(), value.strip())

    def json(self):
        return json.loads(self.body)

    def without_date(self):
        """The raw bytes with the Date header's value blanked: the rest must not vary."""
        return re.sub(rb"\r\nDate: [^\r]*\r\n", b"\r\nDate: -\r\n", self.raw)

    def __repr__(self):
        return f"Reply({self.raw!r})"


def _split(buffer, head=False):
    """(reply bytes, rest) when `buffer` starts with a whole reply, else (None, buffer). The
    reply to a HEAD request has no body, whatever its Content-Length says."""
    end = buffer.find(b"\r\n\r\n")
    if end < 0:
        return None, buffer
    match = re.search(rb"\r\ncontent-length: *(\d+)", buffer[:end], re.IGNORECASE)
    total = end + 4 + (int(match.group(1)) if match and not head else 0)
    if len(buffer) < total:
        return None, buffer
    return buffer[:total], buffer[total:]


def read_reply(sock, timeout=30.0, head=False):
    """Reads one reply (framed by Content-Length) from a blocking socket."""
    sock.settimeout(timeout)
    buffer = getattr(sock, "_pending", b"")
    while True:
        raw, rest = _split(buffer, head)
        if raw is not None:
            sock._pending = rest
            return Reply(raw)
        data = sock.recv(65536)
        if not data:
            raise ConnectionError(f"closed before a whole reply: {buffer!r}")
        buffer += data


class Sock(socket.socket):
    """A client socket that can keep bytes read past a reply."""
    _pending = b""


def connect(timeout=10.0):
    sock = Sock(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.connect(ADDRESS)
    return sock


def exchange(raw, timeout=30.0, head=False):
    """Sends `raw` on a new connection and returns its reply."""
    with connect(timeout) as sock:
        sock.sendall(raw)
        return read_reply(sock, timeout, head)


async def async_exchange(reader, writer, raw, timeout=60.0):
    writer.write(raw)
    await writer.drain()
    buffer = b""
    while True:
        raw_reply, rest = _split(buffer)
        if raw_reply is not None:
            assert rest == b"", f"bytes after the reply: {rest!r}"
            return Reply(raw_reply)
        data = await asyncio.wait_for(reader.read(65536), timeout)
        if not data:
            raise ConnectionError(f"closed before a whole reply: {buffer!r}")
        buffer += data


def raise_descriptor_limit(wanted):
    """Lets this process hold `wanted` descriptors if the hard limit allows; returns the limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        soft = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return soft


def proc_status(pid):
    """Threads, resident memory (kB) and open descriptors of a process."""
    stats = {"fds": len(os.listdir(f"/proc/{pid}/fd"))}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key == "Threads":
                stats["threads"] = int(value)
            elif key == "VmRSS":
                stats["rss_kb"] = int(value.split()[0])
    return stats


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {timeout} s: {what}")
        time.sleep(0.02)
