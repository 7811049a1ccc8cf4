"""The Debian packages of the optimised builds (`make test` builds both first): cpack makes each
in a scratch folder; then its files, control fields, user units, manual page, copyright file
and changelog, lintian's verdict (no error), and what installing, removing and purging do, with
dpkg and the maintainer scripts run for real in a throwaway root: the machine's /usr, /etc and
/var under overlays that live and die with a private mount namespace.

Usage: test_deb.py RELEASE_BUILD RELEASE_DIALOG_BUILD [unittest arguments]
(the builds without and with the PIN dialog; a package whose build is missing is skipped)
"""

import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
PRIVATE = "OSKEL_DEB_PRIVATE"
TIMEOUT = 240
BUILDS = {}

# The throwaway root needs root and a mount namespace of its own; the rest runs anywhere.
if os.geteuid() == 0 and os.environ.get(PRIVATE) != "1" and shutil.which("unshare"):
    os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                           *sys.orig_argv[1:]], dict(os.environ, **{PRIVATE: "1"}))

sys.path.insert(0, HERE)
from harness import login_text  # noqa: E402

UNITS = "/usr/lib/systemd/user"
LINK = "/etc/systemd/user/sockets.target.wants/oskel-cindermoor.socket"
MASK = "/etc/systemd/user/oskel-cindermoor.socket"
STATE = "/var/lib/systemd/deb-systemd-user-helper-enabled"
NEXT_STEP = ("oskel-cindermoor: the service listens for every user from their next sign-in on.\n"
             "  In a session that is already open:  systemctl --user start "
             "oskel-cindermoor.socket\n"
             "  To see what a web page meets here:  oskel-cindermoor -check\n")


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None


def run(*command, **options):
    return subprocess.run(command, capture_output=True, timeout=TIMEOUT, text=True, **options)


@unittest.skipIf(shutil.which("dpkg-deb") is None, "no dpkg-deb")
class Package:
    """The package of one build; the subclasses name the build."""

    KIND = None  # "read" or "sign"

    @classmethod
    def setUpClass(cls):
        build = BUILDS.get(cls.KIND)
        if not build or not os.path.exists(os.path.join(build, "CPackConfig.cmake")) or \
                not os.access(os.path.join(build, "src", "main", "oskel-cindermoor"), os.X_OK):
            raise unittest.SkipTest(f"no optimised build at {build}: make test builds it first")
        cls.scratch = tempfile.mkdtemp(prefix="oskel-deb-")
        done = run("cpack", "-G", "DEB", "-B", cls.scratch, "--config",
                   os.path.join(build, "CPackConfig.cmake"))
        if done.returncode != 0:
            shutil.rmtree(cls.scratch, ignore_errors=True)
            raise AssertionError(f"cpack failed: {done.stdout} {done.stderr}")
        debs = [n for n in os.listdir(cls.scratch) if n.endswith(".deb")]
        if len(debs) != 1:
            raise AssertionError(f"cpack made {debs}")
        cls.deb = os.path.join(cls.scratch, debs[0])
        cls.origin = cache_value(build, "OSKEL_PRODUCTION_ORIGIN")
        cls.signs = cache_value(build, "OSKEL_PIN_DIALOG") == "ON"
        cls.name = "oskel-cindermoor" if cls.signs else "oskel-cindermoor-read-only"
        cls.other = "oskel-cindermoor-read-only" if cls.signs else "oskel-cindermoor"
        cls.root = os.path.join(cls.scratch, "root")
        run("dpkg-deb", "--extract", cls.deb, cls.root).check_returncode()
        cls.control = os.path.join(cls.scratch, "control")
        run("dpkg-deb", "--control", cls.deb, cls.control).check_returncode()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def field(self, name):
        return run("dpkg-deb", "--field", self.deb, name).stdout.strip()

    def read(self, path, opener=open):
        with opener(os.path.join(self.root, path.lstrip("/")), "rb") as f:
            return f.read()

    def test_files(self):
        # "drwxr-xr-x root/root 0 2026-... ./usr/bin/oskel-cindermoor": mode, owner and path.
        files = {}
        for line in run("dpkg-deb", "--contents", self.deb).stdout.splitlines():
            fields = line.split()
            files[fields[5]] = (fields[0], fields[1])
        doc = f"./usr/share/doc/{self.name}"
        expected = {
            "./usr/bin/oskel-cindermoor": "-rwxr-xr-x",
            f".{UNITS}/oskel-cindermoor.socket": "-rw-r--r--",
            f".{UNITS}/oskel-cindermoor.service": "-rw-r--r--",
            "./usr/share/man/man1/oskel-cindermoor.1.gz": "-rw-r--r--",
            f"{doc}/README.md": "-rw-r--r--",
            f"{doc}/copyright": "-rw-r--r--",
            f"{doc}/changelog.gz": "-rw-r--r--",
        }
        self.assertEqual({p: files.get(p) for p in expected},
                         {p: (mode, "root/root") for p, mode in expected.items()})
        regular = {p for p, (mode, _) in files.items() if not mode.startswith("d")}
        self.assertEqual(regular, set(expected), "nothing else is installed")
        for script in ("postinst", "postrm"):
            self.assertEqual(os.stat(os.path.join(self.control, script)).st_mode & 0o777, 0o755)
            with open(os.path.join(self.control, script)) as f, \
                    open(os.path.join(ROOT, "packaging", "debian", script)) as source:
                self.assertEqual(f.read(), source.read())

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), self.name)
        self.assertEqual(self.field("Version"), "0.3.0")
        depends = [d.strip() for d in self.field("Depends").split(",")]
        self.assertIn("pcscd", depends)
        self.assertTrue(any(d.startswith("libpcsclite1") for d in depends), depends)
        # libcrypto is loaded on first use, so no linked library names its package.
        self.assertIn("libssl3", depends)
        self.assertEqual("pinentry-gnome3 | pinentry" in depends, self.signs, depends)
        self.assertEqual(self.field("Conflicts"), self.other)
        self.assertEqual(self.field("Replaces"), self.other)
        description = self.field("Description")
        self.assertIn(f"identity-card service for {self.origin}, ", description.splitlines()[0])
        self.assertEqual("cannot sign" not in description, self.signs, description)

    def test_units_manual_copyright_and_changelog(self):
        program = "/usr/bin/oskel-cindermoor"
        self.assertEqual(self.read(f"{UNITS}/oskel-cindermoor.socket"),
                         login_text("oskel-cindermoor.socket"))
        self.assertEqual(self.read(f"{UNITS}/oskel-cindermoor.service"),
                         login_text("oskel-cindermoor.service.in", program))
        # The words of the page, without roff's zero-width breaks and line ends.
        manual = self.read("/usr/share/man/man1/oskel-cindermoor.1.gz", gzip.open).decode()
        words = manual.replace("\\&", "").replace("\n", " ")
        self.assertRegex(manual,
                         r'\n\.TH "oskel-cindermoor" "1" "[-0-9]+" "Oskel Cindermoor 0\.3\.0"\n')
        self.assertIn(f"this build answers {self.origin}.", words)
        self.assertEqual("and cannot sign" not in words, self.signs)
        doc = f"/usr/share/doc/{self.name}"
        with open(os.path.join(ROOT, "packaging", "debian", "copyright"), "rb") as f:
            self.assertEqual(self.read(f"{doc}/copyright"), f.read())
        with open(os.path.join(ROOT, "packaging", "debian", "changelog"), "rb") as f:
            self.assertEqual(self.read(f"{doc}/changelog.gz", gzip.open), f.read())

    @unittest.skipIf(shutil.which("lintian") is None, "no lintian (scripts/deps.sh test)")
    def test_lintian_finds_no_error(self):
        done = run("lintian", "--allow-root", "--fail-on", "error", "--no-tag-display-limit",
                   self.deb)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual([line for line in done.stdout.splitlines() if line.startswith("E:")],
                         [], done.stdout)

    @unittest.skipUnless(os.environ.get(PRIVATE) == "1", "needs root for a throwaway root")
    def test_install_remove_and_purge_in_a_throwaway_root(self):
        uppers = self.throwaway_root()
        done = run("dpkg", "-i", self.deb, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn(NEXT_STEP, done.stdout, "the next step is printed")
        # Enabled for every user's next sign-in, the way Debian's packages enable user units.
        self.assertEqual(os.readlink(LINK), f"{UNITS}/oskel-cindermoor.socket")
        self.assertTrue(os.path.exists(f"{STATE}/oskel-cindermoor.socket.dsh-also"))
        # -check of a user who has not signed in again since: the package's units, enabled.
        home = tempfile.mkdtemp(dir=self.scratch)
        check = run("/usr/bin/oskel-cindermoor", "-check",
                    env={"HOME": home, "PATH": "/usr/bin:/bin"})
        login = [line for line in check.stdout.splitlines() if line.startswith("ok: login item: ")]
        self.assertEqual(len(login), 1, check.stdout)
        self.assertTrue(login[0].startswith(
            f"ok: login item: the packaged user units in {UNITS} (program "
            "/usr/bin/oskel-cindermoor); enabled"), login[0])

        done = run("dpkg", "-r", self.name)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertFalse(os.path.exists("/usr/bin/oskel-cindermoor"))
        # Removed, the socket is masked: the link left for purge starts nothing.
        self.assertEqual(os.readlink(MASK), "/dev/null")

        done = run("dpkg", "-P", self.name)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        for path in (LINK, MASK, f"/usr/share/doc/{self.name}", f"{UNITS}/oskel-cindermoor.socket"):
            self.assertFalse(os.path.lexists(path), path)
        self.assertEqual([n for n in os.listdir(STATE) if "oskel" in n] if os.path.isdir(STATE)
                         else [], [])
        # Nothing of the package is left anywhere but in dpkg's own records.
        left = []
        for upper in uppers:
            for folder, _, names in os.walk(upper):
                left += [os.path.join(folder, n) for n in names
                         if "oskel" in n and "/lib/dpkg/" not in folder]
        self.assertEqual(left, [])

    def throwaway_root(self):
        """The machine's /usr, /etc and /var, each under an overlay whose upper layer is a
        scratch folder of this test; returns those upper folders."""
        layers = tempfile.mkdtemp(dir=self.scratch)
        if subprocess.run(["mount", "-t", "tmpfs", "oskel-deb", layers]).returncode != 0:
            self.skipTest("no tmpfs for the throwaway root")
        self.addCleanup(subprocess.run, ["umount", "-l", layers])
        uppers = []
        for folder in ("/usr", "/etc", "/var"):
            upper = os.path.join(layers, folder.strip("/"), "upper")
            work = os.path.join(layers, folder.strip("/"), "work")
            os.makedirs(upper)
            os.makedirs(work)
            mounted = subprocess.run(
                ["mount", "-t", "overlay", "oskel-deb", "-o",
                 f"lowerdir={folder},upperdir={upper},workdir={work}", folder],
                capture_output=True, text=True)
            if mounted.returncode != 0:
                self.skipTest(f"no overlay on {folder}: {mounted.stderr.strip()}")
            self.addCleanup(subprocess.run, ["umount", "-l", folder])
            uppers.append(upper)
        return uppers


class ReadOnlyPackage(Package, unittest.TestCase):
    KIND = "read"


class SigningPackage(Package, unittest.TestCase):
    KIND = "sign"


if __name__ == "__main__":
    BUILDS["read"] = os.path.abspath(sys.argv.pop(1))
    BUILDS["sign"] = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
