"""The Debian package of a build: cpack makes it in a scratch folder, then dpkg-deb shows its
files, its control fields and the packaged service unit.

Usage: test_deb.py BUILD_FOLDER [unittest arguments]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = None
TIMEOUT = 240


def cache_value(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None


@unittest.skipIf(shutil.which("dpkg-deb") is None, "no dpkg-deb")
class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="oskel-deb-")
        done = subprocess.run(["cpack", "-G", "DEB", "-B", cls.scratch, "--config",
                               os.path.join(BUILD, "CPackConfig.cmake")],
                              capture_output=True, timeout=TIMEOUT)
        if done.returncode != 0:
            raise AssertionError(f"cpack failed: {done.stdout.decode()} {done.stderr.decode()}")
        debs = [n for n in os.listdir(cls.scratch) if n.endswith(".deb")]
        if len(debs) != 1:
            raise AssertionError(f"cpack made {debs}")
        cls.deb = os.path.join(cls.scratch, debs[0])
        dialog = cache_value("OSKEL_PIN_DIALOG") == "ON"
        cls.name = "oskel-cindermoor-sign" if dialog else "oskel-cindermoor"
        cls.other = "oskel-cindermoor" if dialog else "oskel-cindermoor-sign"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def dpkg_deb(self, option, *fields):
        return subprocess.run(["dpkg-deb", option, self.deb, *fields], check=True,
                              capture_output=True, timeout=TIMEOUT).stdout.decode()

    def test_files(self):
        # "drwxr-xr-x root/root 0 2026-... ./usr/bin/oskel-cindermoor": mode, owner and path.
        files = {}
        for line in self.dpkg_deb("--contents").splitlines():
            fields = line.split()
            files[fields[5]] = (fields[0], fields[1])
        expected = {
            "./usr/bin/oskel-cindermoor": "-rwxr-xr-x",
            "./usr/lib/systemd/user/oskel-cindermoor.socket": "-rw-r--r--",
            "./usr/lib/systemd/user/oskel-cindermoor.service": "-rw-r--r--",
            f"./usr/share/doc/{self.name}/README.md": "-rw-r--r--",
        }
        self.assertEqual({p: files.get(p) for p in expected},
                         {p: (mode, "root/root") for p, mode in expected.items()})
        regular = {p for p, (mode, _) in files.items() if not mode.startswith("d")}
        self.assertEqual(regular, set(expected), "nothing else is installed")

    def test_control_fields(self):
        self.assertEqual(self.dpkg_deb("--field", "Package").strip(), self.name)
        self.assertEqual(self.dpkg_deb("--field", "Version").strip(), "0.3.0")
        depends = [d.strip() for d in self.dpkg_deb("--field", "Depends").split(",")]
        self.assertIn("pcscd", depends)
        self.assertTrue(any(d.startswith("libpcsclite1") for d in depends), depends)
        # libcrypto is loaded on first use, so no linked library names its package.
        self.assertIn("libssl3", depends)
        if self.name.endswith("-sign"):
            self.assertIn("pinentry-gnome3 | pinentry", depends)
        self.assertEqual(self.dpkg_deb("--field", "Conflicts").strip(), self.other)

    def test_the_packaged_service_runs_the_installed_program(self):
        root = tempfile.mkdtemp(dir=self.scratch)
        subprocess.run(["dpkg-deb", "--extract", self.deb, root], check=True, timeout=TIMEOUT)
        with open(os.path.join(root, "usr/lib/systemd/user/oskel-cindermoor.service")) as f:
            self.assertIn("\nExecStart=/usr/bin/oskel-cindermoor\n", f.read())
        with open(os.path.join(root, "usr/lib/systemd/user/oskel-cindermoor.socket")) as f:
            self.assertIn("\nListenStream=127.0.0.1:47613\n", f.read())


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
