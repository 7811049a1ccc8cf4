"""Socket activation end to end: the real systemd-socket-activate holds the listening socket the
socket unit describes and starts the built service on the first connection, handing the socket
over (LISTEN_FDS/LISTEN_PID); the service answers hello and a read of the virtual card in a
private PC/SC world. A socket of the wrong kind, address or port ends the service in silence.

OSKEL_BINARY names the service binary (a build with the systemd login item).
"""

import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "world"))

import world  # noqa: E402

world.ensure_private()  # from here on this program is init of a world of its own

import service  # noqa: E402
from world import World  # noqa: E402

BINARY = os.environ.get("OSKEL_BINARY", "")
ACTIVATE = shutil.which("systemd-socket-activate")
PORT = service.ADDRESS[1]
# The kernel keeps the first 15 bytes of a program's name as its command name.
SERVICE_COMMAND = os.path.basename(BINARY)[:15]
TIMEOUT = 20.0


def listening_on(port):
    """Whether some socket of this network namespace listens on TCP `port` (/proc/net/tcp)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            local, state = line.split()[1], line.split()[3]
            if state == "0A" and int(local.split(":")[1], 16) == port:
                return True
    return False


def command_name(pid):
    """The process's command name; "" once it is gone."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


@unittest.skipIf(ACTIVATE is None, "no systemd-socket-activate (Debian package systemd)")
class SocketActivation(unittest.TestCase):
    def setUp(self):
        if not BINARY or not os.access(BINARY, os.X_OK):
            self.fail(f"OSKEL_BINARY does not name the built service: {BINARY!r}")
        self.w = World()
        self.addCleanup(self.w.close)
        self.log = os.path.join(self.w.dir, "activate.log")

    def activate(self, *options, wait_port=PORT):
        """systemd-socket-activate with `options` in front of the service; returns once its
        socket is there (for a TCP socket: listening on `wait_port`)."""
        out = open(self.log, "ab")
        # systemd-socket-activate tells of each step on standard error unless told to keep quiet;
        # what remains in the log is the service's.
        process = subprocess.Popen([ACTIVATE, *options, BINARY, "-dev"], stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=subprocess.STDOUT,
                                   env=dict(os.environ, SYSTEMD_LOG_LEVEL="err"))
        out.close()
        self.addCleanup(self.stop, process)
        deadline = time.monotonic() + TIMEOUT
        while wait_port is not None and not listening_on(wait_port):
            self.assertIsNone(process.poll(), self.output())
            self.assertLess(time.monotonic(), deadline, "systemd-socket-activate does not listen")
            time.sleep(0.02)
        return process

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def output(self):
        with open(self.log, "rb") as f:
            return f.read()

    def test_the_first_connection_starts_the_service_on_the_handed_socket(self):
        self.w.start_pcscd()
        self.w.insert(0)
        process = self.activate("--listen", f"127.0.0.1:{PORT}")
        self.assertTrue(command_name(process.pid).startswith("systemd-socket"),
                        "nothing has started the service before the first connection")

        hello = service.exchange(service.request(), timeout=TIMEOUT)
        self.assertEqual((hello.status, hello.body), (200, service.HELLO))
        self.assertEqual(os.path.realpath(f"/proc/{process.pid}/exe"), os.path.realpath(BINARY),
                         "the service serves in place of systemd-socket-activate")
        read = service.exchange(service.READ, timeout=TIMEOUT)
        self.assertEqual(read.status, 200)
        reply = read.json()
        self.assertTrue(reply["ok"], reply)
        self.assertIn("id", reply)

        self.assertIsNone(process.poll())
        self.stop(process)
        self.assertEqual(self.output(), b"", "the service prints nothing")

    def test_a_socket_it_cannot_serve_ends_the_service_in_silence(self):
        cases = [
            ("another address", ["--listen", f"127.0.0.2:{PORT}"], ("127.0.0.2", PORT), PORT),
            ("another port", ["--listen", f"127.0.0.1:{PORT + 1}"], ("127.0.0.1", PORT + 1), PORT + 1),
            ("a datagram socket", ["--datagram", "--listen", f"127.0.0.1:{PORT}"], None, None),
        ]
        for name, options, address, port in cases:
            with self.subTest(name):
                open(self.log, "wb").close()
                process = self.activate(*options, wait_port=port)
                if address is None:
                    # The first datagram that arrives starts the service (the first may come
                    # before the socket is bound): send until the service has taken over.
                    deadline = time.monotonic() + TIMEOUT
                    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                        while (process.poll() is None and
                               command_name(process.pid) != SERVICE_COMMAND):
                            udp.sendto(b"x", ("127.0.0.1", PORT))
                            self.assertLess(time.monotonic(), deadline)
                            time.sleep(0.05)
                else:
                    try:
                        socket.create_connection(address, timeout=TIMEOUT).close()
                    except OSError:
                        pass
                try:
                    status = process.wait(TIMEOUT)
                except subprocess.TimeoutExpired:
                    self.stop(process)
                    self.fail("the service kept running on a socket it must not serve")
                self.assertEqual((status, self.output()), (0, b""), "status, output")


if __name__ == "__main__":
    unittest.main(verbosity=2)
