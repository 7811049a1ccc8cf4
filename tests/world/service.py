"""The service as tests meet it: started and stopped, talked to byte by byte over HTTP/1.1 on
127.0.0.1:47613 (every byte on the wire is the test's choice), and looked at in /proc.

    import world
    world.ensure_private()                # first: a world of its own (namespaces, see world.py)
    import service
    from service import exchange, request

    with service.Service(binary, "-dev") as s:      # no pcscd: its own HOME, no PC/SC socket
        reply = exchange(request(path="/v1/read", body={"consent": True}))
        reply.status, reply.header("Content-Type"), reply.body, reply.json()
        service.proc_status(s.pid)        # {"fds": ..., "threads": ..., "rss_kb": ...}
    got = service.finish_as(service.start_as("nobody", work))   # work() as another user

World.start_service (world.py) starts the service with the same launcher, next to a private
pcscd with virtual cards.
"""

import json
import os
import pwd
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time
import weakref

ADDRESS = ("127.0.0.1", 47613)
HOST = "127.0.0.1:47613"
DEV_ORIGIN = "http://localhost:3000"
PRODUCTION_ORIGIN = os.environ.get("OSKEL_PRODUCTION_ORIGIN", "https://oskel.mesk")
VERSION = "0.3.0"
HELLO = b'{"ok":true,"version":"0.3.0"}\n'


def refusal(code, **more):
    """The exact body of a reply that failed with `code` (and `more` members, in order)."""
    body = {"ok": False, "code": code, "version": VERSION, **more}
    return json.dumps(body, separators=(",", ":")).encode() + b"\n"


BUSY = refusal("busy")


# --- starting the service

SKIPPED = 77  # the exit status ctest takes for a skipped test (SKIP_RETURN_CODE)


def need_dialog_build(argv):
    """Ends the program as skipped, saying how to build it, unless its first argument names the
    service built with the PIN dialog (a separate build, which may not be there)."""
    if len(argv) < 2 or not os.access(argv[1], os.X_OK):
        print(f"{os.path.basename(argv[0])}: no service built with the PIN dialog at "
              f"{argv[1] if len(argv) > 1 else '(none given)'}; build it with\n"
              "  cmake --preset dialog && cmake --build --preset dialog --target oskel-cindermoor",
              file=sys.stderr)
        sys.exit(SKIPPED)


def take_binary(argv):
    """The service's path, the first argument of a test program, taken out of `argv` (the rest
    is for unittest)."""
    if len(argv) < 2:
        sys.exit(f"usage: {argv[0]} <path of oskel-cindermoor> [unittest arguments]")
    return os.path.abspath(argv.pop(1))


class Service:
    """One run of the service program, started and waited for until it listens.

    `log`: a file that takes stdout and stderr (else both are kept for stop() to return).
    `env`: variables added to this process's environment; with `own_home` the program gets a
    minimal environment instead: a temporary HOME and a PC/SC socket where no pcscd listens, so
    it never reaches a pcscd or a user's files. `descriptor_limit`: the soft limit on open
    descriptors it starts with; with `hard_limit`, the hard limit too, so that it cannot lift it.
    """

    def __init__(self, binary, *args, log=None, env=None, own_home=False, descriptor_limit=None,
                 hard_limit=False, listen=True, timeout=30.0):
        self.home = None
        if own_home:
            self.home = tempfile.TemporaryDirectory()
            environment = {
                "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                "HOME": self.home.name,
                "PCSCLITE_CSOCK_NAME": os.path.join(self.home.name, "no-pcscd.comm"),
            }
            for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
                if name in os.environ:
                    environment[name] = os.environ[name]
            environment.update(env or {})
        else:
            environment = None if env is None else dict(os.environ, **env)

        def limit():
            if descriptor_limit is not None:
                _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
                resource.setrlimit(resource.RLIMIT_NOFILE,
                                   (descriptor_limit, descriptor_limit if hard_limit else hard))

        self.log = log
        out = subprocess.PIPE if log is None else open(log, "ab")
        try:
            self.process = subprocess.Popen(
                [binary, *args], stdin=subprocess.DEVNULL, stdout=out,
                stderr=subprocess.PIPE if log is None else subprocess.STDOUT, env=environment,
                preexec_fn=limit)
        finally:
            if log is not None:
                out.close()
        self.output = None
        if listen:
            self.wait_listening(timeout)

    @property
    def pid(self):
        return self.process.pid

    def _ended(self):
        if self.log is None:
            out, err = self.process.communicate()
            return f"{out!r} {err!r}"
        with open(self.log, errors="replace") as f:
            return "".join(f.readlines()[-20:])

    def wait_listening(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            if self.process.poll() is not None:
                raise RuntimeError(
                    f"the service ended with {self.process.returncode}: {self._ended()}")
            try:
                socket.create_connection(ADDRESS, timeout=0.5).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise TimeoutError(f"the service does not answer on {HOST}")
                time.sleep(0.02)

    def stop(self):
        """Ends the service like the login-item manager does (SIGTERM, SIGKILL after 5 s when
        it logs to a file); returns (stdout, stderr), or with a log the exit status."""
        if self.output is None:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
            if self.log is None:
                self.output = self.process.communicate(timeout=30)
            else:
                try:
                    self.process.wait(5)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
                self.output = self.process.returncode
            if self.home is not None:
                self.home.cleanup()
        return self.output

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# --- other users

def start_as(user, work):
    """Runs `work()`, which returns bytes, in a child of this process that first becomes `user`
    (its user id, its group and no other groups); returns the child for finish_as. Needs root."""
    entry = pwd.getpwnam(user)
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(read_end)
            os.setgroups([])
            os.setgid(entry.pw_gid)
            os.setuid(entry.pw_uid)
            os.write(write_end, work())
            status = 0
        except BaseException as e:  # noqa: B036 (the child must end here, whatever happened)
            os.write(write_end, f"failed: {e!r}".encode())
        finally:
            os._exit(status)
    os.close(write_end)
    return pid, read_end


def finish_as(child):
    """What `work` returned in the child of start_as, once it has ended; fails with the child's
    error when it failed."""
    pid, pipe = child
    with os.fdopen(pipe, "rb") as f:
        data = f.read()
    _, status = os.waitpid(pid, 0)
    if status != 0:
        raise AssertionError(data.decode(errors="replace"))
    return data


# --- raw HTTP/1.1

def request(method="POST", path="/v1/hello", body=b"{}", headers=None, version="HTTP/1.1",
            origin=DEV_ORIGIN, first=(), extra=()):
    """Raw request bytes. The default fields are Host, Origin (`origin`), Content-Type
    application/json and Content-Length of the body; `headers` replaces them or (with None)
    removes one; `first` and `extra` are (name, value) pairs sent before and after them, in
    their order. A dict or list body is sent as JSON."""
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
    fields = {"Host": HOST, "Origin": origin, "Content-Type": "application/json",
              "Content-Length": str(len(body))}
    for name, value in (headers or {}).items():
        fields.pop(name, None)
        if value is not None:
            fields[name] = value
    pairs = [*first, *fields.items(), *extra]
    head = f"{method} {path} {version}\r\n" + "".join(f"{n}: {v}\r\n" for n, v in pairs)
    return (head + "\r\n").encode("latin-1") + body


def raw(*lines, body=b""):
    """Request bytes exactly as given: the lines, an empty line, the body."""
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def chunked(*chunks, **fields):
    """A request (see request()) whose body is sent in these chunks, without Content-Length."""
    body = b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in chunks) + b"0\r\n\r\n"
    headers = {"Content-Length": None, "Transfer-Encoding": "chunked",
               **fields.pop("headers", {})}
    return request(body=body, headers=headers, **fields)


READ = request(path="/v1/read", body=b'{"consent":true}')


class Reply:
    """One reply as received: `raw` is every byte of it; `status`, `version` (10 or 11),
    `headers` ((name, value) pairs in their order), `body`."""

    def __init__(self, raw_bytes):
        self.raw = raw_bytes
        head, _, self.body = raw_bytes.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        protocol, status = lines[0].split(" ")[:2]
        self.version = {"HTTP/1.0": 10, "HTTP/1.1": 11}[protocol]
        self.status = int(status)
        self.headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.append((name.strip(), value.strip()))

    def header(self, name):
        """The value of `name` (any case), None when absent; fails when it is there twice."""
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        assert len(values) <= 1, f"{name} sent {len(values)} times"
        return values[0] if values else None

    def json(self):
        return json.loads(self.body)

    def without_date(self):
        """The raw bytes with the Date header's value blanked: the rest must not vary."""
        return re.sub(rb"\r\nDate: [^\r]*\r\n", b"\r\nDate: -\r\n", self.raw)

    def __repr__(self):
        return f"Reply({self.raw!r})"


def _split(buffer, head=False):
    """(reply bytes, rest) when `buffer` starts with a whole reply, else (None, buffer). Replies
    are framed by Content-Length; the reply to a HEAD request has no body whatever it says."""
    end = buffer.find(b"\r\n\r\n")
    if end < 0:
        return None, buffer
    match = re.search(rb"\r\ncontent-length: *(\d+)", buffer[:end], re.IGNORECASE)
    total = end + 4 + (int(match.group(1)) if match and not head else 0)
    if len(buffer) < total:
        return None, buffer
    return buffer[:total], buffer[total:]


# Bytes read past a reply (the next pipelined one), kept for the next read_reply on the socket.
_pending = weakref.WeakKeyDictionary()


def connect(timeout=10.0):
    return socket.create_connection(ADDRESS, timeout=timeout)


def read_reply(sock, timeout=30.0, head=False):
    """Reads one reply from a blocking socket; `head`: it answers a HEAD request."""
    sock.settimeout(timeout)
    buffer = _pending.pop(sock, b"")
    while True:
        whole, rest = _split(buffer, head)
        if whole is not None:
            _pending[sock] = rest
            return Reply(whole)
        data = sock.recv(65536)
        if not data:
            raise ConnectionError(f"closed before a whole reply: {buffer!r}")
        buffer += data


def exchange(raw_bytes, timeout=30.0, head=None):
    """Sends `raw_bytes` on a new connection and returns its reply."""
    if head is None:
        head = raw_bytes.startswith(b"HEAD ")
    with connect(timeout) as sock:
        sock.sendall(raw_bytes)
        return read_reply(sock, timeout, head)


async def async_exchange(reader, writer, raw_bytes, timeout=60.0):
    """exchange() on an asyncio connection; no byte may follow the reply."""
    import asyncio
    writer.write(raw_bytes)
    await writer.drain()
    buffer = b""
    while True:
        whole, rest = _split(buffer)
        if whole is not None:
            assert rest == b"", f"bytes after the reply: {rest!r}"
            return Reply(whole)
        data = await asyncio.wait_for(reader.read(65536), timeout)
        if not data:
            raise ConnectionError(f"closed before a whole reply: {buffer!r}")
        buffer += data


def closed_by_peer(sock, timeout):
    """True when the service closes `sock` (end of stream or reset) within `timeout` seconds,
    whatever it sends first; False when the connection is still open then."""
    sock.settimeout(timeout)
    try:
        while sock.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def still_open(sock):
    """True when the service has neither closed nor reset `sock`; never waits."""
    timeout = sock.gettimeout()
    sock.setblocking(False)
    try:
        return sock.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except ConnectionResetError:
        return False
    finally:
        sock.settimeout(timeout)


# --- /proc and limits

_STATUS = {"Threads": "threads", "VmRSS": "rss_kb", "RssAnon": "rss_anon_kb",
           "RssFile": "rss_file_kb"}


def proc_status(pid):
    """What /proc tells of a process: open descriptors (fds), threads, resident memory in kB
    (rss_kb, of which rss_anon_kb anonymous and rss_file_kb mapped files)."""
    stats = {"fds": len(os.listdir(f"/proc/{pid}/fd"))}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in _STATUS:
                stats[_STATUS[key]] = int(value.split()[0])
    return stats


def context_switches(pid):
    """Context switches of all the threads of a process so far, voluntary or not."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/status") as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
    return total


def raise_descriptor_limit(wanted):
    """Lets this process hold `wanted` descriptors if the hard limit allows; returns the limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        soft = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return soft


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {timeout} s: {what}")
        time.sleep(0.02)
