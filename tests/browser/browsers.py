"""Real browsers and the pages they load: a public https page for the production path
(production_test.py), a plain http page on a development origin for the other browser tests.

The production page is https://oskel.mesk (port 443 of the world's loopback, a certificate from
a test CA the browsers trust through an NSS database) and the browsers are told that this address
is on the public internet, so a call to http://127.0.0.1:47613 is a call from a public page to
this computer: it passes the browsers' local network access checks exactly as on a user's desktop.

    tls = TestTls(folder, ["oskel.mesk", "other.mesk"])         # test CA and page certificate
    server = PageServer(tls, {"/": PAGE_DIR, "/client/": CLIENT_DIR})   # https on 127.0.0.1:443
    local = LocalPageServer(3000, PAGE_DIR)                       # http://localhost:3000
    with Chromium(folder, tls) as chromium:                      # headless, DevTools over a pipe
        context = chromium.context()                             # fresh permissions and storage
        chromium.grant("https://oskel.mesk", context)           # the local network permission
        tab = chromium.open("https://oskel.mesk/production.html", context)
        tab.evaluate("run('read')")                              # the page's answer, decoded
    Firefox(folder, tls, prefs).load(url, server)                # the page posts its result
    with WebKit(folder, tls, ["oskel.mesk"]) as webkit:          # MiniBrowser on Xvfb
        webkit.open("https://oskel.mesk/production.html")
        webkit.evaluate("run('read')")

Standard library only: the DevTools protocol is spoken over --remote-debugging-pipe (JSON
messages ended by a NUL byte on descriptors 3 and 4), so no websocket client is needed, and
WebDriver is plain HTTP.
"""

import fcntl
import http.server
import json
import os
import queue
import shutil
import signal
import socket
import ssl
import subprocess
import threading
import time
import urllib.error
import urllib.request

CHROMIUM = os.environ.get("OSKEL_CHROMIUM", "/usr/bin/chromium")
FIREFOX = os.environ.get("OSKEL_FIREFOX", "/usr/bin/firefox-esr")
WEBKIT_DRIVER = os.environ.get("OSKEL_WEBKIT_DRIVER", "/usr/bin/WebKitWebDriver")
XVFB = os.environ.get("OSKEL_XVFB", "/usr/bin/Xvfb")
PAGE_ADDRESS = ("127.0.0.1", 443)

# Headless Debian Chromium as root in a namespace: no sandbox (it needs its own user namespace
# set-up), no GPU, and nothing that talks to the outside world on its own.
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--disable-quic", "--disable-dev-shm-usage",
                  "--no-default-browser-check", "--disable-extensions"]


def _run(*command, data=None):
    r = subprocess.run(command, input=data, capture_output=True)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: {r.stderr.decode(errors='replace')}")
    return r.stdout


class TestTls:
    """A test CA and a certificate for the page's host names, made with `openssl`; `nssdb`
    makes an NSS database that trusts the CA (the browsers' own certificate store)."""

    def __init__(self, folder, names):
        self.folder = folder
        self.names = list(names)
        os.makedirs(folder, exist_ok=True)
        self.ca = os.path.join(folder, "ca.pem")
        self.cert = os.path.join(folder, "page.pem")
        self.key = os.path.join(folder, "page.key")
        ca_key = os.path.join(folder, "ca.key")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        _run("openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", self.ca, "-days", "2",
             "-subj", "/CN=Oskel Cindermoor test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        request = os.path.join(folder, "page.csr")
        _run("openssl", "req", "-new", *ec, "-keyout", self.key, "-out", request,
             "-subj", f"/CN={self.names[0]}")
        extensions = os.path.join(folder, "page.ext")
        with open(extensions, "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n"
                    "subjectAltName=" + ",".join(f"DNS:{n}" for n in self.names) + "\n")
        _run("openssl", "x509", "-req", "-in", request, "-CA", self.ca, "-CAkey", ca_key,
             "-CAcreateserial", "-out", self.cert, "-days", "2", "-extfile", extensions)

    def nssdb(self, directory):
        """Makes (or adds to) the NSS database in `directory`, trusting the CA for servers."""
        if shutil.which("certutil") is None:
            raise RuntimeError("certutil (libnss3-tools) is missing: scripts/deps.sh test")
        os.makedirs(directory, exist_ok=True)
        if not os.path.exists(os.path.join(directory, "cert9.db")):
            _run("certutil", "-N", "-d", f"sql:{directory}", "--empty-password")
        _run("certutil", "-A", "-d", f"sql:{directory}", "-n", "oskel-test-ca", "-t", "C,,",
             "-i", self.ca)


# --- the page server

class _Handler(http.server.SimpleHTTPRequestHandler):
    """Files from the server's folders by URL prefix; a POST to /result hands its JSON body to
    the test (the Firefox pages report there)."""

    def log_message(self, *args):
        pass

    def translate_path(self, path):
        path = path.split("?", 1)[0].split("#", 1)[0]
        for prefix, folder in sorted(self.server.folders.items(), key=lambda p: -len(p[0])):
            if path.startswith(prefix):
                rest = path[len(prefix):]
                return os.path.join(folder, *[p for p in rest.split("/") if p not in ("", "..")])
        return "/nonexistent"

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path != "/result":
            self.send_error(404)
            return
        self.server.results.put(json.loads(body))
        self.send_response(204)
        self.end_headers()


# ES modules must come with a JavaScript type.
_Handler.extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                           ".js": "text/javascript", ".mjs": "text/javascript"}


class PageServer(http.server.ThreadingHTTPServer):
    """https on `address` (127.0.0.1:443) with the test certificate, or plain http when `tls`
    is None; `folders` maps URL prefixes to folders; `results` is the queue of what pages
    posted to /result."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, tls, folders, address=PAGE_ADDRESS):
        super().__init__(address, _Handler)
        self.folders = dict(folders)
        self.results = queue.Queue()
        if tls is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(tls.cert, tls.key)
            # The handshake happens in the connection's own thread, so that a connection the
            # browser opens and never uses cannot hold up the others.
            self.socket = context.wrap_socket(self.socket, server_side=True,
                                              do_handshake_on_connect=False)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def handle_error(self, request, client_address):
        pass  # a browser dropping a connection (a closed tab) is no failure of the test

    def result(self, timeout):
        """The next JSON body a page posted to /result; AssertionError after `timeout`."""
        try:
            return self.results.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no page posted a result within {timeout} s") from None

    def close(self):
        self.shutdown()
        self.server_close()


class LocalPageServer(PageServer):
    """Plain http of `folder` on `port` of every address, IPv6 and IPv4 alike (a browser may
    try ::1 first for "localhost"): a page on a development origin, http://localhost:PORT."""

    address_family = socket.AF_INET6

    def __init__(self, port, folder):
        super().__init__(None, {"/": folder}, ("::", port))

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


# --- Chromium over the DevTools protocol

class DevToolsError(Exception):
    pass


class Chromium:
    """Headless Chromium with a fresh profile, driven over --remote-debugging-pipe."""

    def __init__(self, folder, tls, flags=(), policies=None, timeout=60.0):
        """`policies`: managed policies (a dict) as a desktop administrator sets them in
        /etc/chromium/policies/managed/; the browser then runs in a mount namespace of its own
        whose /etc/chromium holds only them."""
        self.folder = folder
        self.home = os.path.join(folder, "home")
        os.makedirs(self.home, exist_ok=True)
        if tls is not None:
            tls.nssdb(os.path.join(self.home, ".pki", "nssdb"))  # where Chromium reads roots
        self.timeout = timeout
        self._next = 0
        self._lock = threading.Lock()
        self._waiting = {}
        self._events = queue.Queue()
        self.log = os.path.join(folder, "chromium.log")
        # The browser reads commands on descriptor 3 and writes replies and events on 4; its
        # ends are kept above the standard descriptors until the child puts them there.
        browser_in, commands = os.pipe()
        replies, browser_out = os.pipe()
        ends = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10) for fd in (browser_in, browser_out)]
        os.close(browser_in)
        os.close(browser_out)

        def place():
            os.dup2(ends[0], 3)
            os.dup2(ends[1], 4)

        env = dict(os.environ, HOME=self.home)
        command = [CHROMIUM, *CHROMIUM_FLAGS, *flags, "--remote-debugging-pipe",
                   f"--user-data-dir={os.path.join(folder, 'profile')}", "about:blank"]
        if policies is not None:
            managed = os.path.join(folder, "policies.json")
            with open(managed, "w") as f:
                json.dump(policies, f)
            command = ["unshare", "--mount", "--propagation", "private", "sh", "-ec",
                       'mount -t tmpfs oskel-policies /etc/chromium\n'
                       'mkdir -p /etc/chromium/policies/managed\n'
                       'cp "$0" /etc/chromium/policies/managed/\n'
                       'exec "$@"', managed, *command]
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen(
                command,
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env,
                preexec_fn=place, close_fds=False, start_new_session=True)
        for fd in ends:
            os.close(fd)
        self._out = os.fdopen(commands, "wb", buffering=0)
        self._in = replies
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.call("Browser.getVersion")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            self._out.close()
        except OSError:
            pass
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process.wait()
        # The reader ends with the pipe.
        self._reader.join(5)

    def output(self):
        with open(self.log, errors="replace") as f:
            return f.read()[-4000:]

    def _read(self):
        buffer = b""
        while True:
            try:
                data = os.read(self._in, 1 << 16)
            except OSError:
                data = b""
            if not data:
                with self._lock:
                    for box in self._waiting.values():
                        box.put({"error": {"message": "the browser went away"}})
                os.close(self._in)
                return
            buffer += data
            while b"\0" in buffer:
                raw, buffer = buffer.split(b"\0", 1)
                message = json.loads(raw)
                if "id" in message:
                    with self._lock:
                        box = self._waiting.pop(message["id"], None)
                    if box is not None:
                        box.put(message)
                else:
                    self._events.put(message)

    def call(self, method, session=None, wait=None, **params):
        """Sends one command (to the browser, or to a page's `session`) and returns its
        result; DevToolsError when the browser answers with an error."""
        box = queue.Queue(1)
        with self._lock:
            self._next += 1
            ident = self._next
            self._waiting[ident] = box
        message = {"id": ident, "method": method, "params": params}
        if session is not None:
            message["sessionId"] = session
        try:
            self._out.write(json.dumps(message).encode() + b"\0")
        except (OSError, ValueError) as e:  # ValueError: closed here already
            raise DevToolsError(f"{method}: the browser went away: {self.output()}") from e
        try:
            reply = box.get(timeout=wait or self.timeout)
        except queue.Empty:
            raise DevToolsError(f"{method}: no answer within {wait or self.timeout} s") from None
        if "error" in reply:
            raise DevToolsError(f"{method}: {reply['error'].get('message')}")
        return reply.get("result", {})

    def events(self):
        """The events received so far (and not yet taken), oldest first."""
        taken = []
        while True:
            try:
                taken.append(self._events.get_nowait())
            except queue.Empty:
                return taken

    def context(self):
        """A new browser context: an empty profile of its own (permissions, storage, cache)."""
        return self.call("Target.createBrowserContext", disposeOnDetach=True)["browserContextId"]

    def set_permission(self, origin, setting, context=None):
        """Sets the local network permission of `origin` to granted, denied or prompt."""
        params = {"permission": {"name": "loopback-network"}, "setting": setting,
                  "origin": origin}
        if context is not None:
            params["browserContextId"] = context
        self.call("Browser.setPermission", **params)

    def grant(self, origin, context=None):
        """Grants `origin` the local network permission, as a user answering the prompt."""
        params = {"permissions": ["loopbackNetwork"], "origin": origin}
        if context is not None:
            params["browserContextId"] = context
        self.call("Browser.grantPermissions", **params)

    def open(self, url, context=None, network=False):
        """A new tab in `context` showing `url`, loaded; with `network`, its network events
        are recorded from before the load on (Tab.responses)."""
        params = {"url": "about:blank"}
        if context is not None:
            params["browserContextId"] = context
        target = self.call("Target.createTarget", **params)["targetId"]
        session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        tab = Tab(self, target, session)
        self.call("Page.enable", session)
        if network:
            self.call("Network.enable", session)
        self.call("Page.navigate", session, url=url)
        tab.wait_loaded()
        return tab


class Tab:
    """One page target of a Chromium, attached in flat mode."""

    def __init__(self, browser, target, session):
        self.browser = browser
        self.target = target
        self.session = session
        self._seen = []

    def _take(self):
        mine = [e for e in self.browser.events() if e.get("sessionId") == self.session]
        # Events of other sessions are not needed by anyone: the tabs are used one at a time.
        self._seen += mine
        return mine

    def wait_loaded(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            self._take()
            if any(e["method"] == "Page.loadEventFired" for e in self._seen):
                return
            if time.monotonic() > deadline:
                raise DevToolsError(f"the page did not load in {timeout} s: "
                                    + self.browser.output())
            time.sleep(0.05)

    def evaluate(self, expression, timeout=60.0):
        """Runs `expression` in the page, awaits its promise, and returns its value as JSON."""
        result = self.browser.call("Runtime.evaluate", self.session, wait=timeout + 5,
                                   expression=expression, awaitPromise=True,
                                   returnByValue=True, timeout=int(timeout * 1000))
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            raise DevToolsError(f"{expression}: {text}")
        return result["result"].get("value")

    def responses(self):
        """(url, status, method) of every response the page received, preflights included."""
        self._take()
        requests = {e["params"]["requestId"]: e["params"]["request"]["method"]
                    for e in self._seen if e["method"] == "Network.requestWillBeSent"}
        out = []
        for e in self._seen:
            if e["method"] == "Network.responseReceived":
                p = e["params"]
                out.append((p["response"]["url"], p["response"]["status"],
                            "OPTIONS" if p.get("type") == "Preflight"
                            else requests.get(p["requestId"])))
        return out

    def close(self):
        try:
            self.browser.call("Target.closeTarget", targetId=self.target)
        except DevToolsError:
            pass


# --- Firefox

# A fresh profile for a test run: nothing of the first-run experience, no network of its own,
# and the test CA in the profile's own certificate database (cert9.db).
FIREFOX_PREFS = {
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.startup.page": 0,
    "browser.aboutwelcome.enabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "toolkit.telemetry.enabled": False,
    "app.update.enabled": False,
    "app.update.auto": False,
    "extensions.update.enabled": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "browser.newtabpage.enabled": False,
    "security.OCSP.enabled": 0,
    "network.dns.disableIPv6": True,
}


class Firefox:
    """Headless Firefox ESR with a fresh profile holding `prefs` (user.js) and the test CA."""

    def __init__(self, folder, tls, prefs, policies=None):
        """`policies`: enterprise policies (the "policies" object of a policies.json), put
        where an administrator puts them, in the installation's distribution folder; the
        browser then runs in a mount namespace of its own that shows them there."""
        self.folder = folder
        self.command = [FIREFOX, "--headless", "--no-remote", "--profile",
                        os.path.join(folder, "profile")]
        if policies is not None:
            distribution = os.path.join(os.path.dirname(os.path.realpath(FIREFOX)),
                                        "distribution")
            overlay = os.path.join(folder, "distribution")
            shutil.copytree(distribution, overlay)
            with open(os.path.join(overlay, "policies.json"), "w") as f:
                json.dump({"policies": policies}, f)
            self.command = ["unshare", "--mount", "--propagation", "private", "sh", "-ec",
                            'mount --bind "$0" "$1"\nshift\nexec "$@"', overlay, distribution,
                            *self.command]
        self.profile = os.path.join(folder, "profile")
        os.makedirs(self.profile, exist_ok=True)
        tls.nssdb(self.profile)
        with open(os.path.join(self.profile, "user.js"), "w") as f:
            for name, value in {**FIREFOX_PREFS, **prefs}.items():
                f.write(f"user_pref({json.dumps(name)}, {json.dumps(value)});\n")
        self.log = os.path.join(folder, "firefox.log")

    def output(self):
        with open(self.log, errors="replace") as f:
            return f.read()[-4000:]

    def load(self, url, server, timeout=90.0):
        """Opens `url` and returns the first result its page posts to `server`'s /result."""
        env = dict(os.environ, HOME=os.path.join(self.folder, "home"), MOZ_HEADLESS="1",
                   MOZ_CRASHREPORTER_DISABLE="1", MOZ_DISABLE_CONTENT_SANDBOX="1",
                   MOZ_DISABLE_GMP_SANDBOX="1", MOZ_DISABLE_SOCKET_PROCESS_SANDBOX="1")
        os.makedirs(env["HOME"], exist_ok=True)
        with open(self.log, "ab") as log:
            process = subprocess.Popen(
                [*self.command, url],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env,
                start_new_session=True)
        try:
            return server.result(timeout)
        except AssertionError as e:
            raise AssertionError(f"{e}; firefox said:\n{self.output()}") from None
        finally:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()


# --- WebKitGTK over WebDriver

class WebDriverError(Exception):
    pass


class WebKit:
    """WebKitGTK's MiniBrowser, driven by WebKitWebDriver (W3C WebDriver over HTTP), on an Xvfb
    display of its own.

    WebKit has no switch to map a host name or to trust a CA: it resolves names through the
    system (getaddrinfo) and trusts the system's CA file. So the driver and the browser run in a
    mount namespace of their own whose /etc/hosts maps `names` to 127.0.0.1 and whose CA file is
    the test CA alone. getaddrinfo asks with AI_ADDRCONFIG, which finds no IPv4 address at all
    while the only one configured is loopback's: the world's loopback gets a documentation
    address too (192.0.2.1, RFC 5737), which nothing is ever sent to."""

    CA_FILE = "/etc/ssl/certs/ca-certificates.crt"
    SPARE_ADDRESS = "192.0.2.1/32"

    def __init__(self, folder, tls, names, timeout=60.0):
        self.folder = folder
        self.timeout = timeout
        self.session = None
        os.makedirs(folder, exist_ok=True)
        hosts = os.path.join(folder, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost " + " ".join(names) + "\n")
        subprocess.run(["ip", "address", "replace", self.SPARE_ADDRESS, "dev", "lo"], check=True)
        self.log = os.path.join(folder, "webkit.log")
        log = open(self.log, "ab")
        self._processes = []
        try:
            # Xvfb picks a free display and writes its number on the descriptor it is given.
            read, write = os.pipe()
            self._processes.append(subprocess.Popen(
                [XVFB, "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, pass_fds=[write],
                start_new_session=True))
            os.close(write)
            with os.fdopen(read) as f:
                display = f.readline().strip()
            if not display:
                raise WebDriverError(f"Xvfb did not start: {self.output()}")
            with socket.socket() as probe:  # a free port in the world's own network
                probe.bind(("127.0.0.1", 0))
                self.port = probe.getsockname()[1]
            env = dict(os.environ, DISPLAY=f":{display}", HOME=os.path.join(folder, "home"),
                       # As root in a namespace, like Chromium's --no-sandbox.
                       WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1")
            os.makedirs(env["HOME"], exist_ok=True)
            self._processes.append(subprocess.Popen(
                ["unshare", "--mount", "--propagation", "private", "sh", "-ec",
                 'mount --bind "$0" /etc/hosts\nmount --bind "$1" "$2"\nshift 2\nexec "$@"',
                 hosts, tls.ca, self.CA_FILE, WEBKIT_DRIVER, f"--port={self.port}"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env,
                start_new_session=True))
            self.session = self._new_session()
        except BaseException:
            self.close()
            raise
        finally:
            log.close()

    def _new_session(self):
        deadline = time.monotonic() + self.timeout
        while True:
            try:
                value = self._call("POST", "/session", {"capabilities": {"alwaysMatch": {
                    "webkitgtk:browserOptions": {"args": ["--automation"]}}}})
                return value["sessionId"]
            except (OSError, WebDriverError):
                # The driver is not listening yet.
                if time.monotonic() > deadline:
                    raise WebDriverError(f"no WebDriver session: {self.output()}") from None
                time.sleep(0.2)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def output(self):
        with open(self.log, errors="replace") as f:
            return f.read()[-4000:]

    def _call(self, method, path, body=None, timeout=None):
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.port}{path}", method=method,
            data=None if body is None else json.dumps(body).encode(),
            headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout or self.timeout) as reply:
                return json.load(reply)["value"]
        except urllib.error.HTTPError as e:
            error = json.load(e).get("value", {})
            raise WebDriverError(f"{method} {path}: {error.get('error')}: "
                                 f"{error.get('message')}") from None

    def open(self, url, ready="true", timeout=30.0):
        """Shows `url` in the browser's one tab, waits until the expression `ready` is true in
        it (the navigation can return before a page's module scripts have run), and returns
        the address the tab shows. The tab goes through about:blank first, so that `ready` is
        never asked of the page shown before."""
        for address in ("about:blank", url):
            self._call("POST", f"/session/{self.session}/url", {"url": address})
        deadline = time.monotonic() + timeout
        while not self.evaluate(ready):
            if time.monotonic() > deadline:
                raise WebDriverError(f"{url}: not ready ({ready}) in {timeout} s")
            time.sleep(0.1)
        return self._call("GET", f"/session/{self.session}/url")

    def evaluate(self, expression, timeout=60.0):
        """Runs `expression` in the page, awaits its promise, and returns its value as JSON."""
        self._call("POST", f"/session/{self.session}/timeouts", {"script": int(timeout * 1000)})
        script = ("const done = arguments[arguments.length - 1];\n"
                  f"Promise.resolve().then(() => ({expression}))"
                  ".then(done, (e) => done({'exception': String(e)}));")
        value = self._call("POST", f"/session/{self.session}/execute/async",
                           {"script": script, "args": []}, timeout=timeout + 5)
        if isinstance(value, dict) and set(value) == {"exception"}:
            raise WebDriverError(f"{expression}: {value['exception']}")
        return value

    def close(self):
        if self.session is not None:
            try:
                self._call("DELETE", f"/session/{self.session}", timeout=10)
            except (OSError, WebDriverError):
                pass
            self.session = None
        for process in reversed(self._processes):
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
        self._processes = []


def can_run(program):
    return os.access(program, os.X_OK)
