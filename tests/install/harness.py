"""Shared pieces of the login-item tests against the built service.

Each test gets a scratch folder with its own HOME and a stand-in `launchctl` (or `systemctl`)
first on PATH that records every call (its arguments and where its standard streams lead) and
answers with a chosen exit status. The service binary comes from the OSKEL_BINARY environment
variable: the launchd build for the launchd tests, the systemd build for the systemd tests.
"""

import json
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import unittest

BINARY = os.environ.get("OSKEL_BINARY", "")
LABEL_FILE = "mesk.oskel.cindermoor.plist"
NOT_IN_BUNDLE = 'start the app from "Oskel Cindermoor.app" in Applications'
BUNDLE_DIR = os.path.join("Oskel Cindermoor.app", "Contents", "MacOS")
RUN_TIMEOUT = 30

# Records one call per block: "call", the targets of fds 0-2, then one "arg=" line per argument.
# The optional delay shows whether the service waits for the tool before it ends. The exit
# status is LAUNCHCTL_STATUS, or for one verb (the first argument not starting with "-", "-" as
# "_") LAUNCHCTL_STATUS_<verb>; what it prints is LAUNCHCTL_OUTPUT_<verb> when that is set (for
# a caller that reads it), else a line that must reach nobody. The systemctl stand-in reads
# SYSTEMCTL_... the same way.
STAND_IN = """#!/bin/sh
fd0=$(readlink /proc/$$/fd/0)
fd1=$(readlink /proc/$$/fd/1)
fd2=$(readlink /proc/$$/fd/2)
[ -n "$LAUNCHCTL_DELAY" ] && sleep "$LAUNCHCTL_DELAY"
{
  echo call
  echo "fds=$fd0 $fd1 $fd2"
  for a in "$@"; do echo "arg=$a"; done
} >>"$LAUNCHCTL_LOG"
status="${LAUNCHCTL_STATUS:-0}"
output=""
for a in "$@"; do
  case "$a" in -*) ;; *) verb=$(echo "$a" | tr - _)
    eval "status=\${LAUNCHCTL_STATUS_$verb:-$status}"
    eval "output=\${LAUNCHCTL_OUTPUT_$verb:-}"
    break ;; esac
done
if [ -n "$output" ]; then
  printf '%s\\n' "$output"
else
  echo "stand-in launchctl: output that must not reach the service's streams"
fi
echo "stand-in launchctl: error output that must not reach the service's streams" >&2
exit "$status"
"""


def stand_in(tool):
    """The stand-in script for `tool` ("launchctl" or "systemctl")."""
    return STAND_IN.replace("LAUNCHCTL", tool.upper()).replace("launchctl", tool)


TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "install",
                         "templates")


def login_text(name, word=None):
    """The login item's text from its one home (src/install/templates), with `word` (the
    program's path as the format writes it) in place of the placeholder."""
    with open(os.path.join(TEMPLATES, name)) as f:
        text = f.read()
    if word is not None:
        assert text.count("@PROGRAM@") == 1, name
        text = text.replace("@PROGRAM@", word)
    return text.encode()


def plist_text(executable):
    """The login item's property list for `executable`, checked as a property list: the program
    is the one argument, the markup characters of its path read back."""
    escaped = executable.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    text = login_text("mesk.oskel.cindermoor.plist.in", escaped)
    parsed = plistlib.loads(text)
    assert parsed["ProgramArguments"] == [executable], parsed
    assert parsed["Label"] == "mesk.oskel.cindermoor" and parsed["RunAtLoad"] is True, parsed
    return text


def placement_warning(executable):
    """What a successful -install prints on standard error for a program in a build folder (one
    above it holds CMakeCache.txt) or a temporary folder; b"" elsewhere."""
    concern = None
    folder = os.path.dirname(executable)
    while folder not in ("/", ""):
        if os.path.exists(os.path.join(folder, "CMakeCache.txt")):
            concern = (f"lies in the build folder {folder}, where the next build or clean "
                       "replaces or removes it")
            break
        folder = os.path.dirname(folder)
    temporary = ["/tmp", "/var/tmp", "/dev/shm"]
    if os.environ.get("TMPDIR", "").startswith("/"):
        temporary.append(os.path.normpath(os.environ["TMPDIR"]))
    for folder in temporary if concern is None else []:
        if executable.startswith(folder + "/"):
            concern = f"lies in the temporary folder {folder}, which the system empties from time to time"
            break
    if concern is None:
        return b""
    return (f"warning: {executable} {concern}; the login item names this path, so put the program "
            "where it stays (the Debian package installs /usr/bin/oskel-cindermoor) and run "
            "-install from there\n").encode()


def changed(env, **changes):
    """`env` with `changes` made: a value of None removes the variable."""
    env = dict(env)
    for name, value in changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def place_binary(path):
    """Puts the service binary at `path` (a hard link where possible: a path of its own, no
    symbolic link in the way), creating the folders on the way."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        os.link(BINARY, path)
    except OSError:
        shutil.copy2(BINARY, path)
    return path


def mode_of(path):
    return os.stat(path).st_mode & 0o7777


class LoginItemTest(unittest.TestCase):
    """A scratch folder, a HOME inside it and the stand-in service manager's tool."""

    TOOL = "launchctl"

    def setUp(self):
        if not BINARY or not os.access(BINARY, os.X_OK):
            self.fail(f"OSKEL_BINARY does not name the built service: {BINARY!r}")
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="login-item-"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.new_home()
        self.stub_dir = os.path.join(self.root, "stub")
        os.mkdir(self.stub_dir)
        stub = os.path.join(self.stub_dir, self.TOOL)
        with open(stub, "w") as f:
            f.write(stand_in(self.TOOL))
        os.chmod(stub, 0o755)
        self.log = os.path.join(self.stub_dir, "calls.log")

    def new_home(self):
        """Starts over with an empty HOME (for the next case of a table)."""
        self.home = tempfile.mkdtemp(prefix="home-", dir=self.root)

    @property
    def plist(self):
        return os.path.join(self.home, "Library", "LaunchAgents", LABEL_FILE)

    def env(self, **changes):
        """The service's environment: HOME, the stand-in first on PATH, and `changes` (a value of
        None removes the variable)."""
        env = dict(os.environ)
        env.update(
            HOME=self.home,
            PATH=self.stub_dir + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
            **{self.TOOL.upper() + "_LOG": self.log},
        )
        return changed(env, **changes)

    def run_service(self, executable, *args, env=None, cwd=None, umask=0o022):
        return subprocess.run(
            [executable, *args],
            env=env if env is not None else self.env(),
            cwd=cwd,
            umask=umask,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=RUN_TIMEOUT,
        )

    def calls(self, log=None):
        """The stand-in's calls, each {"fds": [...], "args": [...]}; [] when it never ran."""
        try:
            with open(log or self.log) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        calls = []
        for line in lines:
            if line == "call":
                calls.append({"fds": [], "args": []})
            elif line.startswith("fds="):
                calls[-1]["fds"] = line[len("fds="):].split(" ")
            elif line.startswith("arg="):
                calls[-1]["args"].append(line[len("arg="):])
        return calls

    def launchctl_args(self, log=None):
        return [call["args"] for call in self.calls(log)]

    def assertSucceededSilently(self, result):
        self.assertEqual(
            (result.returncode, result.stdout, result.stderr), (0, b"", b""), "status, stdout, stderr"
        )

    def assertFailedWith(self, result, message):
        self.assertEqual(
            (result.returncode, result.stdout, result.stderr),
            (1, b"", (message + "\n").encode()),
            "status, stdout, stderr",
        )

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()


# --- Service runs in a private network and mount namespace --------------------------------------

NAMESPACE_RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "in_namespace.py")
# What a service run there says on standard error: the runner holds the port as the same user,
# root inside the namespace.
PORT_TAKEN = ("127.0.0.1:47613 is taken by another program of this user (root, uid 0), perhaps "
              "Oskel Cindermoor already running; this copy ends\n")


def namespace_command():
    """The unshare(1) command that gives a private network and mount namespace, or None when this
    machine does not allow one."""
    unshare = shutil.which("unshare")
    if unshare is None:
        return None
    command = [unshare, "--net", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        command.append("--map-root-user")
    probe = subprocess.run(command + ["true"], capture_output=True, timeout=RUN_TIMEOUT)
    return command if probe.returncode == 0 else None


def run_in_namespace(command, request):
    """Runs a service run inside a fresh namespace through in_namespace.py; returns its report
    {"held": bool, "status": int|None, "stdout": str, "stderr": str, "timed_out": bool}."""
    done = subprocess.run(
        command + [sys.executable, NAMESPACE_RUNNER],
        input=json.dumps(request).encode(),
        capture_output=True,
        timeout=RUN_TIMEOUT * 2,
    )
    if done.returncode != 0:
        raise AssertionError(f"namespace runner failed: {done.stderr.decode(errors='replace')}")
    return json.loads(done.stdout)
