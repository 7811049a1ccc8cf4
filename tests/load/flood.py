"""Another user's programs flooding the service while its holder says hello: the floods and the
holder's timings behind tests/load/other_users_test.py and bench/flood.py.

This process runs as root inside a private world (world.ensure_private()) and so does the
service it starts: its hellos are the holder's. Each flood runs in child processes that first
become another user (nobody), so the service refuses every one of their connections.

    from flood import flood
    figures = flood(binary, "connect and close", processes=2, seconds=10)
    figures["kept"], figures["new"]     # the holder's hello times in ms, one per hello
    figures["connections"]              # connections the flood opened
    figures["answered"]                 # bytes the service sent to the flood (must be 0)
"""

import json
import socket
import statistics
import threading
import time

import service
from service import HELLO, Service, read_reply, request

OTHER_USER = "nobody"
# How often the holder asks: a hello on its kept-alive connection every 10 ms, a hello on a new
# connection every 50 ms (a page that opens a connection for each call).
KEPT_EVERY = 0.010
NEW_EVERY = 0.050
# Connections a holding flood process keeps open before it closes its oldest (below its
# descriptor limit).
HELD = 800


def _connection():
    """A new connection to the service (a blocking connect, as fast as the kernel allows)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.connect(service.ADDRESS)
    except OSError:
        sock.close()
        raise
    return sock


def _connect_and_close(stop_at, counts):
    while time.monotonic() < stop_at:
        try:
            _connection().close()
            counts["connections"] += 1
        except OSError:
            counts["failed"] += 1


def _hold(stop_at, counts):
    held = []

    def drop_oldest():
        sock = held.pop(0)
        try:
            counts["answered"] += len(sock.recv(65536, socket.MSG_DONTWAIT))
        except (BlockingIOError, ConnectionResetError):
            pass
        sock.close()

    while time.monotonic() < stop_at:
        try:
            held.append(_connection())
            counts["connections"] += 1
        except OSError:
            counts["failed"] += 1
        if len(held) > HELD:
            drop_oldest()
    while held:
        drop_oldest()


KINDS = {
    # Opens a connection and closes it at once, as fast as it can.
    "connect and close": _connect_and_close,
    # Opens connections as fast as it can and keeps them open (the last HELD of them); each one
    # it lets go is checked for bytes from the service.
    "hold": _hold,
}


def _attacker(kind, stop_at):
    """Starts one flood process of `kind` as the other user (service.start_as)."""
    def work():
        counts = {"connections": 0, "failed": 0, "answered": 0}
        KINDS[kind](stop_at, counts)
        return json.dumps(counts).encode()
    return service.start_as(OTHER_USER, work)


def _kept(sock, stop_at, times):
    while time.monotonic() < stop_at:
        start = time.monotonic()
        sock.sendall(request())
        reply = read_reply(sock, 30)
        times.append((time.monotonic() - start) * 1000)
        assert reply.body == HELLO, reply
        time.sleep(KEPT_EVERY)


def _new(stop_at, times):
    while time.monotonic() < stop_at:
        start = time.monotonic()
        with service.connect(30) as sock:
            sock.sendall(request())
            reply = read_reply(sock, 30)
        times.append((time.monotonic() - start) * 1000)
        assert reply.body == HELLO, reply
        time.sleep(NEW_EVERY)


def flood(binary, kind, processes, seconds, warm_up=0.5):
    """Starts the service (`binary` -dev, as this process's user), floods it with `processes`
    processes of `kind` for `seconds`, and meanwhile times the holder's hellos from `warm_up`
    seconds after the flood began until it ends. Returns the holder's times in ms ("kept": on
    one kept-alive connection, "new": each on a new connection) and the flood's counts."""
    with Service(binary, "-dev", own_home=True) as s, service.connect(30) as kept:
        # The holder's kept-alive connection is open and answered before the flood begins.
        kept.sendall(request())
        assert read_reply(kept, 30).body == HELLO
        kept_times, new_times, errors = [], [], []
        stop_at = time.monotonic() + warm_up + seconds
        attackers = [_attacker(kind, stop_at) for _ in range(processes)]
        time.sleep(warm_up)

        def run(probe, *args):
            try:
                probe(*args)
            except (OSError, AssertionError) as e:
                errors.append(f"{probe.__name__}: {e!r}")

        threads = [threading.Thread(target=run, args=(_kept, kept, stop_at, kept_times)),
                   threading.Thread(target=run, args=(_new, stop_at, new_times))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        counts = [json.loads(service.finish_as(child)) for child in attackers]
        if s.process.poll() is not None:
            errors.append(f"the service ended with {s.process.returncode}")
    return {"kept": kept_times, "new": new_times, "errors": errors,
            "connections": sum(c["connections"] for c in counts),
            "failed": sum(c["failed"] for c in counts),
            "answered": sum(c["answered"] for c in counts)}


def summary(times):
    """p50, p99 and the maximum of `times` (ms)."""
    ordered = sorted(times)
    if not ordered:
        return {"p50": float("nan"), "p99": float("nan"), "max": float("nan")}
    return {"p50": statistics.median(ordered),
            "p99": ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))],
            "max": ordered[-1]}
