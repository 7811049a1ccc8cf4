"""A private PC/SC world for one test: its own pcscd, virtual readers, virtual cards, service.

    from world import World

    with World() as w:                    # enters private namespaces first (see below)
        w.start_pcscd()                   # pcscd with two vpcd readers, slots 0 and 1
        card = w.insert(0)                # the sample identity card; knobs: see vcard.py
        w.start_service("build/debug/oskel-cindermoor", "-dev")
        status, headers, body = w.post("/v1/read", {"consent": True})
        card.trace()                      # every command the card received, "00 A4 ..." each
        card.pull(); w.swap(0, eid=False); w.kill_pcscd()

The world lives in namespaces of its own: a mount namespace with a tmpfs on /run/pcscd (so the
private pcscd's socket never meets the machine's own), a network namespace with only loopback (so
the vpcd ports and 127.0.0.1:47613 never collide with anything, also under `ctest -j`), and a
PID namespace whose init is the test itself (so nothing it started survives it, however it
ends). The USB driver bundles of pcscd are masked too, so a reader plugged into a developer's
machine never shows up in a test. `World()` (or `ensure_private()`, best called at the top of a
test module) re-executes the running Python program inside `unshare` when it is not private
yet: as root that needs nothing more; otherwise it maps the user to root in a user namespace
(`unshare -r`), where the system allows user namespaces.

Command line (for C++ tests and by hand):

    world.py run [--pcscd] [--card SLOT[=KNOBS_JSON]]... [--keep] -- COMMAND...
        runs COMMAND inside a fresh world, with OSKEL_WORLD set to a control socket that
        world_client.h (C++) or `Control` (Python) drives; exits with COMMAND's status.
    world.py demo [--page] BINARY [ARGS...]
        pcscd, the sample card in slot 0 and the service, in the foreground (Ctrl-C stops all);
        127.0.0.1:47613 of this machine is forwarded to the service inside the world; with
        --page, the demo page (web/demo) is served on 127.0.0.1:3000 as http://localhost:3000.
        The PIN dialog of a dialog build is the desktop's pinentry, or without a desktop
        pinentry-curses in the demo's terminal.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pcsc  # noqa: E402
import pki  # noqa: E402
import service  # noqa: E402
import vcard  # noqa: E402
from pinpad.keypad import Keypad  # noqa: E402

PRIVATE_ENV = "OSKEL_WORLD_PRIVATE"
CONTROL_ENV = "OSKEL_WORLD"
SERVICE_ADDRESS = service.ADDRESS
SERVICE_HOST = service.HOST
DEV_ORIGIN = service.DEV_ORIGIN
VPCD_PORT = 0x8C7B  # the vpcd driver's usual port: slot 0 there, slot 1 on the next one
VPCD_DRIVER = os.environ.get("OSKEL_VPCD_DRIVER", "/usr/lib/pcsc/drivers/serial/libifdvpcd.so")
# The world's PIN-pad reader (tests/world/pinpad): the driver CMake builds, its card's port.
PINPAD_DRIVER = os.environ.get("OSKEL_PINPAD_DRIVER")
PINPAD_PORT = VPCD_PORT + 2
PCSC_DROPDIR = "/usr/lib/pcsc/drivers"
PCSCD_IPC = "/run/pcscd"


# --- namespaces

def is_private():
    """Whether this process is the init of a world made by ensure_private. A program started
    inside a world (by `world.py run`, say) is not: its own World() makes a nested one."""
    return os.environ.get(PRIVATE_ENV) == "1" and os.getpid() == 1


def _unshare_command(net):
    cmd = ["unshare", "--mount", "--pid", "--fork", "--kill-child=SIGTERM", "--mount-proc",
           "--propagation", "private"]
    if net:
        cmd.append("--net")
    if os.geteuid() != 0:
        cmd.append("--map-root-user")
    return cmd


def ensure_private(net=True):
    """Makes sure this process runs in a private world, re-executing it inside unshare if not.

    Everything the program did before this call is done again after the re-execution, so call
    it early. Inside, the namespace is prepared once per process.
    """
    if is_private():
        _prepare_namespace()
        return
    if shutil.which("unshare") is None:
        raise RuntimeError("unshare (util-linux) is missing: scripts/deps.sh test")
    probe = subprocess.run(_unshare_command(net) + ["true"], capture_output=True)
    if probe.returncode != 0:
        raise RuntimeError(
            "cannot make a private PC/SC world: " + probe.stderr.decode(errors="replace").strip()
            + " (run as root, or allow unprivileged user namespaces)")
    env = dict(os.environ, **{PRIVATE_ENV: "1"})
    argv = [sys.executable, *sys.orig_argv[1:]]
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvpe("unshare", _unshare_command(net) + argv, env)


_prepared = False


def _mount_tmpfs(path, options="mode=0755"):
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, "oskel-world", path], check=True)


def _prepare_namespace():
    global _prepared
    if _prepared:
        return
    # The test is init of its PID namespace: SIGTERM would be ignored without a handler, and the
    # world must be torn down (cards, pcscd, service, temporary files) when it comes.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    if shutil.which("ip") is None:
        raise RuntimeError("ip (iproute2) is missing: scripts/deps.sh test")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    if not os.path.isdir(PCSCD_IPC):
        try:
            os.mkdir(PCSCD_IPC, 0o755)
        except OSError:
            # Not really root: a private /run of our own holds the directory.
            _mount_tmpfs("/run")
            os.mkdir(PCSCD_IPC, 0o755)
    _mount_tmpfs(PCSCD_IPC)
    # pcscd matches USB readers against the driver bundles; empty them so a real reader never
    # joins the world. The serial vpcd driver stays where it is.
    if os.path.isdir(PCSC_DROPDIR):
        for entry in os.listdir(PCSC_DROPDIR):
            path = os.path.join(PCSC_DROPDIR, entry)
            if entry.endswith(".bundle") and os.path.isdir(path):
                _mount_tmpfs(path, "ro,size=4k")
    _prepared = True


# --- the world

class Card:
    """A virtual card in a slot, as a test sees it."""

    def __init__(self, world, slot, virtual):
        self.world = world
        self.slot = slot
        self.virtual = virtual

    @property
    def model(self):
        """The card's state (vcard.CardModel): tries, signatures made, files..."""
        return self.virtual.model

    @property
    def reader(self):
        return self.world.reader(self.slot)

    @property
    def inserted(self):
        return self.virtual.inserted

    def trace(self):
        """Every command APDU received so far, oldest first, as "00 A4 08 0C ..." lines."""
        return self.virtual.trace()

    def clear_trace(self):
        self.virtual.clear_trace()

    def pull(self, wait=True):
        """Takes the card out; with wait, returns once pcscd (if running) has seen it go."""
        self.virtual.pull()
        if wait:
            self.wait(False)

    def insert(self, wait=True):
        """Puts the card back; with wait, returns once pcscd (if running) has powered it."""
        self.virtual.insert()
        if wait:
            self.wait(True)

    def wait(self, present, timeout=10.0):
        """Waits until pcscd reports this slot with (present) or without the card."""
        if self.world.pcscd_running():
            pcsc.wait_card(self.reader, present, timeout)


class World:
    """Private pcscd, virtual cards and service for one test. Use as a context manager."""

    def __init__(self, net=True, keep=False):
        ensure_private(net)
        self.slots = 2
        self.keypad = None  # the PIN-pad reader's keypad (pinpad/keypad.py), when there is one
        self.keep = keep or os.environ.get("OSKEL_WORLD_KEEP") == "1"
        self.dir = tempfile.mkdtemp(prefix="oskel-world-")
        self.pcscd = None
        self.service = None  # the service's process (subprocess.Popen)
        self._service = None
        self.cards = {}
        self._pki = None
        self._readers = None
        self._generation = 0
        self._service_log = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def pki(self):
        """The world's test CA and signing identities (made on first use)."""
        if self._pki is None:
            self._pki = pki.Pki(os.path.join(self.dir, "pki"))
        return self._pki

    # --- pcscd

    def pcscd_running(self):
        return self.pcscd is not None and self.pcscd.poll() is None

    def _port(self, slot):
        if self.keypad is not None and slot == self.slots:
            return PINPAD_PORT
        if slot not in (0, 1):
            raise ValueError(f"slot {slot} is not 0 or 1")
        return VPCD_PORT + slot

    def _write_reader_conf(self):
        if not os.path.exists(VPCD_DRIVER):
            raise RuntimeError(f"{VPCD_DRIVER} missing: install vsmartcard-vpcd "
                               "(scripts/deps.sh test)")
        path = os.path.join(self.dir, "reader.conf")
        with open(path, "w") as f:
            if self.slots:
                # "/dev/null" as host: the driver listens (slot 0 on the port, slot 1 on the
                # next one), and the card connects to it.
                f.write(f'FRIENDLYNAME "Virtual PCD"\nDEVICENAME /dev/null:0x{VPCD_PORT:04X}\n'
                        f"LIBPATH {VPCD_DRIVER}\nCHANNELID 0x{VPCD_PORT:04X}\n")
            if self.keypad is not None:
                f.write(f'FRIENDLYNAME "Oskel PIN pad"\n'
                        f"DEVICENAME {self.keypad.device_name(PINPAD_PORT)}\n"
                        f"LIBPATH {PINPAD_DRIVER}\n")
        return path

    def start_pcscd(self, readers=None, debug=False, timeout=10.0, pinpad=None):
        """Starts the private pcscd and waits until it lists the readers and sees the cards.

        readers: 2 (the default: one vpcd entry, slots 0 and 1) or 0 (a service without
        readers). The driver keeps its two slots in one instance per pcscd, so a second entry
        would not add readers. debug: pcscd logs every APDU into pcscd.log of the world's folder.
        pinpad: True adds our PIN-pad reader after those (slot `pinpad_slot`: 2, or 0 with
        readers=0), its keypad in `self.keypad` with no action queued; False removes it.
        readers and pinpad left out keep what the last start had.
        """
        if self.pcscd_running():
            return
        if readers is not None:
            if readers not in (0, 2):
                raise ValueError("the vpcd driver gives one pcscd two readers (or none)")
            self.slots = readers
        if pinpad:
            if not PINPAD_DRIVER or not os.path.exists(PINPAD_DRIVER):
                raise RuntimeError(f"the PIN-pad reader driver {PINPAD_DRIVER!r} is missing: "
                                   "build oskel_pinpad_ifd and set OSKEL_PINPAD_DRIVER")
            self.keypad = Keypad(os.path.join(self.dir, "pinpad"))
        elif pinpad is not None:
            self.keypad = None
        count = self.slots + (self.keypad is not None)
        conf = self._write_reader_conf()
        # Files of a pcscd that was killed would make the new one think it is a second copy.
        for name in os.listdir(PCSCD_IPC):
            os.unlink(os.path.join(PCSCD_IPC, name))
        args = ["pcscd", "--foreground", "--config", conf]
        if debug:
            args += ["--debug", "--apdu"]
        log = open(os.path.join(self.dir, "pcscd.log"), "ab")
        self.pcscd = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL)
        log.close()
        deadline = time.monotonic() + timeout
        while True:
            if self.pcscd.poll() is not None:
                raise RuntimeError(f"pcscd ended with {self.pcscd.returncode}: "
                                   + self._tail("pcscd.log"))
            try:
                names = pcsc.wait_readers(count, timeout=0.2)
                break
            except TimeoutError:
                if time.monotonic() > deadline:
                    raise
        self._readers = names[:count]
        for card in self.cards.values():
            if card.inserted:
                card.wait(True, timeout)

    def kill_pcscd(self, graceful=False):
        """Stops pcscd: SIGKILL by default (a crash), SIGTERM with graceful. The cards stay in
        their readers and come back when pcscd starts again."""
        if self.pcscd is None:
            return
        if self.pcscd.poll() is None:
            self.pcscd.send_signal(signal.SIGTERM if graceful else signal.SIGKILL)
            try:
                self.pcscd.wait(5)
            except subprocess.TimeoutExpired:
                self.pcscd.kill()
                self.pcscd.wait()
        self.pcscd = None

    def pcscd_stats(self):
        """Open descriptors, threads and resident memory (kB) of pcscd, for leak checks."""
        if not self.pcscd_running():
            raise RuntimeError("pcscd is not running")
        return {"pid": self.pcscd.pid, **service.proc_status(self.pcscd.pid)}

    def readers(self):
        """The reader names, slot 0 first (as pcscd lists them)."""
        if self._readers is None:
            raise RuntimeError("start pcscd first")
        return list(self._readers)

    @property
    def pinpad_slot(self):
        """The slot of the PIN-pad reader (start_pcscd(pinpad=True)): after the vpcd readers."""
        if self.keypad is None:
            raise RuntimeError("no PIN-pad reader: start_pcscd(pinpad=True)")
        return self.slots

    def reader(self, slot):
        self._port(slot)
        return self.readers()[slot]

    # --- cards

    def _model(self, knobs):
        knobs = dict(knobs)
        files = dict(knobs.pop("files", None) or {})
        signer_knobs = knobs.pop("signer", None) or {}
        signer = self.pki.signer(**signer_knobs)
        files.setdefault("ca_cert", self.pki.ca)
        model = vcard.CardModel(files=files, signer=signer, **knobs)
        return model

    def insert(self, slot, wait=True, **knobs):
        """Puts a new virtual card into `slot` (see vcard.py for the knobs) and returns it."""
        port = self._port(slot)
        old = self.cards.get(slot)
        if old is not None and old.inserted:
            raise RuntimeError(f"slot {slot} holds a card: pull it or use swap")
        if old is not None:
            old.virtual.stop()
            # A card that pulled itself out (pull_after, pull_on) may not be gone for pcscd yet;
            # the new one must not be taken for it.
            old.wait(False)
        connection = {k: knobs[k] for k in ("delay", "pull_after", "pull_on", "mute_on")
                      if k in knobs}
        model = self._model(knobs)
        self._generation += 1
        trace = os.path.join(self.dir, f"slot{slot}-card{self._generation}.trace")
        card = Card(self, slot, vcard.VirtualCard(port, model, trace, **connection))
        self.cards[slot] = card
        card.insert(wait)
        return card

    def pull(self, slot, wait=True):
        self.cards[slot].pull(wait)

    def swap(self, slot, wait=True, **knobs):
        """Pulls the card in `slot` (waiting until pcscd has seen it go, with wait) and inserts
        a new one with `knobs`."""
        old = self.cards.get(slot)
        if old is not None:
            old.pull(wait)
        return self.insert(slot, wait=wait, **knobs)

    # --- the service

    def start_service(self, binary, *args, env=None, timeout=15.0, **options):
        """Starts the service binary (service.Service: `env` adds variables, `options` are its
        other settings) with its output in service.log, waits until 127.0.0.1:47613 accepts
        connections and returns the process."""
        if self.service is not None and self.service.poll() is None:
            raise RuntimeError("the service is already running")
        self._service_log = os.path.join(self.dir, "service.log")
        self._service = service.Service(binary, *args, log=self._service_log, env=env,
                                        timeout=timeout, **options)
        self.service = self._service.process
        return self.service

    def stop_service(self):
        """Ends the service (SIGTERM, SIGKILL after 5 s); returns its exit status."""
        if self.service is None:
            return None
        code = self._service.stop()
        self.service = None
        return code

    def service_output(self):
        if self._service_log is None or not os.path.exists(self._service_log):
            return ""
        with open(self._service_log, errors="replace") as f:
            return f.read()

    def post(self, path, body=None, origin=DEV_ORIGIN, headers=None, method="POST",
             host=SERVICE_HOST, timeout=30.0):
        """One HTTP request to the service -> (status, headers with lower-case names, body).

        body: a dict or list (sent as JSON), text or bytes (sent as they are) or None. Host is
        127.0.0.1:47613 and Origin the development origin unless given (None leaves one out);
        Content-Type is application/json when a body is sent, unless headers say otherwise.
        """
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        given = {k.lower() for k in (headers or {})}
        fields = [("Host", host), ("Origin", origin)]
        if body is not None:
            if "content-type" not in given:
                fields.append(("Content-Type", "application/json"))
            if "content-length" not in given:
                fields.append(("Content-Length", str(len(body))))
        fields += list((headers or {}).items())
        data = service.raw(f"{method} {path} HTTP/1.1",
                           *(f"{n}: {v}" for n, v in fields if v is not None), body=body or b"")
        reply = service.exchange(data, timeout)
        return reply.status, {n.lower(): v for n, v in reply.headers}, reply.body

    def call(self, path, **fields):
        """POSTs `fields` as JSON and returns the decoded JSON reply (status must be 200)."""
        status, _, body = self.post(path, fields)
        if status != 200:
            raise AssertionError(f"{path}: HTTP {status} {body!r}")
        return json.loads(body)

    # --- teardown

    def reset(self):
        """No service, no cards, no pcscd: the state of a new world (the temporary folder and
        the test CA are kept)."""
        self.stop_service()
        for card in self.cards.values():
            card.virtual.stop()
        self.cards = {}
        self.kill_pcscd(graceful=True)

    def close(self):
        try:
            self.reset()
        finally:
            if not self.keep:
                shutil.rmtree(self.dir, ignore_errors=True)

    def _tail(self, name, lines=20):
        try:
            with open(os.path.join(self.dir, name), errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""


# --- control socket, for programs running inside a world (C++ tests)

def _dispatch(world, request):
    op = request.get("op")
    slot = request.get("slot", 0)
    if op == "start_pcscd":
        world.start_pcscd(readers=request.get("readers"), debug=request.get("debug", False),
                          pinpad=request.get("pinpad"))
    elif op == "kill_pcscd":
        world.kill_pcscd(graceful=request.get("graceful", False))
    elif op == "pcscd_stats":
        return world.pcscd_stats()
    elif op == "readers":
        return world.readers()
    elif op == "insert":
        world.insert(slot, wait=request.get("wait", True), **request.get("knobs", {}))
    elif op == "swap":
        world.swap(slot, wait=request.get("wait", True), **request.get("knobs", {}))
    elif op == "pull":
        world.cards[slot].pull(request.get("wait", True))
    elif op == "reinsert":
        world.cards[slot].insert(request.get("wait", True))
    elif op == "wait_card":
        world.cards[slot].wait(request.get("present", True))
    elif op == "trace":
        return world.cards[slot].trace()
    elif op == "clear_trace":
        world.cards[slot].clear_trace()
    elif op == "card":
        m = world.cards[slot].model
        return {"inserted": world.cards[slot].inserted, "tries": m.tries,
                "commands": world.cards[slot].virtual.commands,
                "signatures": [[d.hex(), s.hex()] for d, s in m.signatures]}
    elif op == "start_service":
        world.start_service(*request["argv"], env=request.get("env"))
    elif op == "stop_service":
        return world.stop_service()
    elif op == "reset":
        world.reset()
    elif op == "dir":
        return world.dir
    elif op == "pinpad_slot":
        return world.pinpad_slot
    elif op == "keypad":
        world.keypad.act(*request["actions"])
    elif op == "keypad_waiting":
        world.keypad.waiting(request.get("timeout", 10.0))
    elif op == "keypad_structure":
        structure = world.keypad.structure()
        return None if structure is None else structure.hex().upper()
    elif op == "keypad_log":
        return [[structure.hex().upper(), outcome] for structure, outcome in world.keypad.log()]
    else:
        raise ValueError(f"unknown op {op!r}")
    return None


def serve_control(world, path):
    """Serves `world` on a Unix socket: one JSON request per line, one JSON reply per line,
    {"ok": true, "result": ...} or {"ok": false, "error": "..."}."""
    lock = threading.Lock()
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen()

    def client(conn):
        with conn, conn.makefile("rwb") as f:
            for line in f:
                try:
                    with lock:
                        reply = {"ok": True, "result": _dispatch(world, json.loads(line))}
                except Exception as e:  # the test gets the failure as text
                    reply = {"ok": False, "error": f"{type(e).__name__}: {e}"}
                f.write(json.dumps(reply).encode() + b"\n")
                f.flush()

    def accept():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            threading.Thread(target=client, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return server


class Control:
    """Python client of a world's control socket (the counterpart of world_client.h)."""

    def __init__(self, path=None):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path or os.environ[CONTROL_ENV])
        self.file = self.sock.makefile("rwb")

    def __call__(self, op, **args):
        self.file.write(json.dumps(dict(args, op=op)).encode() + b"\n")
        self.file.flush()
        reply = json.loads(self.file.readline())
        if not reply["ok"]:
            raise RuntimeError(reply["error"])
        return reply["result"]


# --- command line

def _card_arg(text):
    slot, _, knobs = text.partition("=")
    return int(slot), json.loads(knobs) if knobs else {}


def _run(args):
    ensure_private()
    with World(keep=args.keep) as w:
        if args.pcscd:
            w.start_pcscd()
        for slot, knobs in args.card:
            w.insert(slot, **knobs)
        control = os.path.join(w.dir, "control")
        server = serve_control(w, control)
        env = dict(os.environ, **{CONTROL_ENV: control})
        try:
            child = subprocess.Popen(args.command, env=env)
            try:
                code = child.wait()
            except BaseException:
                child.terminate()
                child.wait()
                raise
        finally:
            server.close()
        return code if code >= 0 else 128 - code


def _pump(src, dst):
    try:
        while data := src.recv(65536):
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def _forward(listener):
    """Accepts on `listener` (a socket of the machine's own network) and joins each connection
    to the service inside the world."""
    while True:
        try:
            outside, _ = listener.accept()
        except OSError:
            return
        try:
            inside = socket.create_connection(SERVICE_ADDRESS, timeout=5)
            inside.settimeout(None)
        except OSError:
            outside.close()
            continue
        threading.Thread(target=_pump, args=(outside, inside), daemon=True).start()
        threading.Thread(target=_pump, args=(inside, outside), daemon=True).start()


FD_ENV = "OSKEL_DEMO_LISTEN_FD"
PAGE_FD_ENV = "OSKEL_DEMO_PAGE_FD"
DEMO_PAGE_ADDRESS = ("127.0.0.1", 3000)  # the development origin, http://localhost:3000
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO_SERVE_PY = os.path.join(ROOT, "web", "demo", "serve.py")


def _listen(address, what):
    """A listening socket of the machine's own network namespace, inherited across unshare (a
    socket stays in the namespace it was made in); its descriptor number as text."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(address)
    except OSError as e:
        sys.exit(f"demo: cannot listen on {address[0]}:{address[1]} ({e.strerror}); {what}")
    listener.listen()
    listener.set_inheritable(True)
    return str(listener.detach())


def _serve_page(fd):
    """Serves the demo page and the client (web/demo/serve.py's handler, quiet: the terminal
    belongs to the PIN dialog) on the inherited socket `fd`."""
    import functools
    import http.server
    import importlib.util
    module_spec = importlib.util.spec_from_file_location("demo_serve", DEMO_SERVE_PY)
    serve = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(serve)

    class Quiet(serve.Handler):
        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(
        DEMO_PAGE_ADDRESS, functools.partial(Quiet, directory=serve.WEB), bind_and_activate=False)
    server.socket.close()
    server.socket = socket.socket(fileno=fd)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def _pin_dialog(folder):
    """Where the PIN dialog will show (or why it cannot), whether it can, and the environment
    that makes it so. On a desktop, the
    desktop's own `pinentry`; otherwise pinentry-curses in the demo's terminal: the service
    talks Assuan with the program over its standard input and output, so a small `pinentry`
    first on the service's PATH names the terminal to draw on (--ttyname)."""
    desktop = os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")
    system = shutil.which("pinentry")
    if desktop and system and "curses" not in os.path.realpath(system):
        return (f"the desktop's PIN dialog ({os.path.basename(os.path.realpath(system))})",
                True, None)
    curses = shutil.which("pinentry-curses")
    tty = None
    for fd in (0, 1, 2):
        if os.isatty(fd):
            tty = os.ttyname(fd)
            break
    if curses is None or tty is None:
        return ("pinentry-curses is missing (scripts/deps.sh demo)" if curses is None
                else "the demo has no terminal for pinentry-curses"), False, None
    bindir = os.path.join(folder, "bin")
    os.makedirs(bindir, exist_ok=True)
    wrapper = os.path.join(bindir, "pinentry")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\nexec {curses} --ttyname {tty} --ttytype "${{TERM:-xterm}}" "$@"\n')
    os.chmod(wrapper, 0o755)
    env = {"PATH": bindir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}
    return f"this terminal ({tty}, pinentry-curses)", True, env


def _demo(args):
    if not is_private():
        os.environ[FD_ENV] = _listen(SERVICE_ADDRESS, "is the service already running?")
        if args.page:
            os.environ[PAGE_FD_ENV] = _listen(DEMO_PAGE_ADDRESS,
                                              "is another page server using the port?")
        ensure_private()  # does not return
    listener = socket.socket(fileno=int(os.environ.pop(FD_ENV)))
    page_fd = os.environ.pop(PAGE_FD_ENV, None)
    binary = os.path.abspath(args.binary)
    with World() as w:
        dialog, can_ask, env = _pin_dialog(w.dir)
        w.start_pcscd()
        w.insert(0)
        w.start_service(binary, *args.args, env=env)
        threading.Thread(target=_forward, args=(listener,), daemon=True).start()
        page = _serve_page(int(page_fd)) if page_fd is not None else None
        try:
            signs = w.call("/v1/hello").get("sign", False)
        except AssertionError:  # started without -dev: the development origin is refused
            signs = False
        lines = [f'Demo: a private pcscd with the sample identity card (holder Tamsin Specimen) in '
                 f'"{w.reader(0)}",',
                 f"and {os.path.basename(binary)} {' '.join(args.args)} behind {SERVICE_HOST}."]
        if page is not None:
            lines += ["", f"Open {DEV_ORIGIN}/ in a browser on this computer: the demo page "
                          "reads the card and signs."]
        if signs and can_ask:
            lines += [f"The PIN dialog opens in {dialog}. The sample card's PIN is 1234."]
        elif signs:
            lines += [f"Signing cannot ask for the PIN here: {dialog}."]
        else:
            lines += ["This build of the service has no PIN dialog: signing answers "
                      "sign_unsupported."]
        lines += ["", "Or from a terminal:",
                  f"  curl -si -X POST -H 'Host: {SERVICE_HOST}' -H 'Origin: {DEV_ORIGIN}' \\",
                  "       -H 'Content-Type: application/json' -d '{\"consent\":true}' "
                  f"http://{SERVICE_HOST}/v1/read",
                  "", "Ctrl-C stops everything."]
        print("\n" + "\n".join(lines) + "\n", flush=True)
        try:
            code = w.service.wait()
            print(f"demo: the service ended with {code}", file=sys.stderr)
            print(w.service_output(), file=sys.stderr)
            return 1
        except KeyboardInterrupt:
            print("demo: stopped.", flush=True)
            return 0
        finally:
            listener.close()
            if page is not None:
                page.server_close()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="cmd", required=True)
    run = sub.add_parser("run", help="run a command inside a fresh private world")
    run.add_argument("--pcscd", action="store_true", help="start pcscd before the command")
    run.add_argument("--card", type=_card_arg, action="append", default=[],
                     metavar="SLOT[=KNOBS_JSON]", help="insert a card before the command")
    run.add_argument("--keep", action="store_true", help="keep the world's temporary folder")
    run.add_argument("command", nargs="+")
    demo = sub.add_parser("demo", help="pcscd, the sample card and the service, in the foreground")
    demo.add_argument("--page", action="store_true",
                      help=f"also serve the demo page (web/demo) on {DEV_ORIGIN}")
    demo.add_argument("binary")
    demo.add_argument("args", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    return _run(args) if args.cmd == "run" else _demo(args)


if __name__ == "__main__":
    sys.exit(main())
