"""The built service run in a network namespace of its own, and raw HTTP/1.1 exchanges with it.

A test script calls enter_private_network() before anything else: the script runs again under
`unshare --net` (as root, or with the user mapped to root), with its own loopback brought up, so
that port 47613 is free whatever else runs on the machine. The service gets a temporary HOME and
a PC/SC socket path where no daemon listens, so it never reaches the machine's own pcscd.
"""

import http.client
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time
import weakref

PORT = 47613
HOST = f"127.0.0.1:{PORT}"
DEV_ORIGIN = "http://localhost:3000"
PRODUCTION_ORIGIN = os.environ.get("OSKEL_PRODUCTION_ORIGIN", "https://oskel.mesk")
HELLO = b'{"ok":true,"version":"0.3.0"}\n'


def enter_private_network():
    if os.environ.get("OSKEL_PRIVATE_NET") != "1":
        command = ["unshare", "--net"]
        if os.geteuid() != 0:
            command.append("--map-root-user")
        command += ["--", sys.executable, *sys.argv]
        sys.stdout.flush()
        os.execvpe("unshare", command, dict(os.environ, OSKEL_PRIVATE_NET="1"))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def raise_descriptor_limit(wanted):
    """Lets this process hold `wanted` descriptors if the hard limit allows; returns the limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        soft = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return soft


class Service:
    """One run of the program; `with Service(binary, "-dev") as s:` waits until it listens."""

    def __init__(self, binary, *args, listen=True, descriptor_limit=None, hard_limit=False):
        """`descriptor_limit`: the soft limit on open descriptors the program starts with; with
        `hard_limit`, the hard limit too, so that the program cannot lift it."""
        self.home = tempfile.TemporaryDirectory()
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home.name,
            "PCSCLITE_CSOCK_NAME": os.path.join(self.home.name, "no-pcscd.comm"),
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]

        def limit():
            if descriptor_limit is not None:
                _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
                resource.setrlimit(resource.RLIMIT_NOFILE,
                                   (descriptor_limit, descriptor_limit if hard_limit else hard))

        self.process = subprocess.Popen(
            [binary, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=env, preexec_fn=limit)
        self.output = None
        if listen:
            self.wait_listening()

    def wait_listening(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                out, err = self.process.communicate()
                raise AssertionError(
                    f"service ended with {self.process.returncode}: {out!r} {err!r}")
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("service did not listen in time")

    def stop(self):
        """Ends the service like the login-item manager does; returns (stdout, stderr)."""
        if self.output is None:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
            self.output = self.process.communicate(timeout=30)
            self.home.cleanup()
        return self.output

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def connect(timeout=10.0):
    return socket.create_connection(("127.0.0.1", PORT), timeout=timeout)


def request(method="POST", path="/v1/hello", body=b"{}", headers=None, version="HTTP/1.1"):
    """A raw request. `headers` replaces or (with None) removes the defaults: Host, Origin of the
    development site, Content-Type application/json, and Content-Length of the body."""
    fields = {"Host": HOST, "Origin": DEV_ORIGIN, "Content-Type": "application/json",
              "Content-Length": str(len(body))}
    for name, value in (headers or {}).items():
        fields.pop(name, None)
        if value is not None:
            fields[name] = value
    head = f"{method} {path} {version}\r\n" + "".join(f"{n}: {v}\r\n" for n, v in fields.items())
    return (head + "\r\n").encode("latin-1") + body


class Reply:
    def __init__(self, response, body):
        self.status = response.status
        self.version = response.version
        self.headers = response.getheaders()
        self.body = body

    def header(self, name):
        """The value of `name`, None when absent; fails when it is there twice."""
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        assert len(values) <= 1, f"{name} sent {len(values)} times"
        return values[0] if values else None

    def __repr__(self):
        return f"Reply({self.status}, {self.headers}, {self.body!r})"


class _Reader:
    """One buffered reader per connection, so that bytes read ahead (the next pipelined reply)
    stay for the next read_reply."""

    def __init__(self, sock):
        self.file = sock.makefile("rb")

    def makefile(self, *args, **kwargs):
        return self

    def readline(self, *args):
        return self.file.readline(*args)

    def read(self, *args):
        return self.file.read(*args)

    def readinto(self, buffer):
        return self.file.readinto(buffer)

    def close(self):
        pass


_readers = weakref.WeakKeyDictionary()


def read_reply(sock, method="POST"):
    if sock not in _readers:
        _readers[sock] = _Reader(sock)
    response = http.client.HTTPResponse(_readers[sock], method=method)
    response.begin()
    return Reply(response, response.read())


def exchange(raw, method="POST", timeout=10.0):
    """Sends `raw` on a new connection and reads one reply."""
    with connect(timeout) as sock:
        sock.sendall(raw)
        return read_reply(sock, method)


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
