"""The silent login-item check of a plain service run.

Each run happens in a private network namespace where the test holds 127.0.0.1:47613 first, so
the service finds its port taken, says so and ends with status 0 right after the check. Runs from
/Applications happen chrooted in the test's scratch folder inside a private mount namespace, so
the machine's own root folder is never touched.
"""

import os
import unittest

from harness import (BUNDLE_DIR, PORT_TAKEN, LoginItemTest, mode_of, namespace_command,
                     place_binary, plist_text, run_in_namespace)

NAMESPACE = namespace_command()


@unittest.skipIf(NAMESPACE is None, "no private network and mount namespace on this machine")
class AutoInstall(LoginItemTest):
    def service_run(self, exe, env=None, chroot=False):
        """A plain service run; with `chroot`, `exe` and HOME are paths inside the scratch folder
        seen as the root folder."""
        env = env if env is not None else self.env()
        if chroot:
            env.update(HOME=self.inside(self.home), PATH="/stub:/usr/bin:/bin",
                       LAUNCHCTL_LOG=self.inside(self.log))
        report = run_in_namespace(NAMESPACE, {
            "argv": [exe], "env": env, "root": self.root if chroot else None})
        self.assertTrue(report["held"])
        self.assertFalse(report["timed_out"], "the service kept running: it did not find its port taken")
        self.assertEqual((report["status"], report["stdout"], report["stderr"]),
                         (0, "", PORT_TAKEN), "status, stdout, stderr")

    def inside(self, path):
        return "/" + os.path.relpath(path, self.root)

    def assertWritten(self, exe):
        self.assertEqual(self.read(self.plist), plist_text(exe))
        self.assertEqual(mode_of(self.plist), 0o644)
        self.assertEqual(self.calls(), [], "launchctl is not run")

    def assertNothingWritten(self):
        self.assertFalse(os.path.lexists(os.path.join(self.home, "Library")))
        self.assertEqual(self.calls(), [])

    def test_a_bundle_in_the_user_applications_folder_writes_the_login_item(self):
        for name, home_suffix in (("HOME as is", ""), ("HOME with a trailing separator", "/")):
            with self.subTest(name):
                self.new_home()
                exe = place_binary(os.path.join(self.home, "Applications", BUNDLE_DIR, "oskel-cindermoor"))
                self.service_run(exe, env=self.env(HOME=self.home + home_suffix))
                self.assertWritten(exe)

    def test_a_bundle_in_the_system_applications_folder_writes_the_login_item(self):
        place_binary(os.path.join(self.root, "Applications", BUNDLE_DIR, "oskel-cindermoor"))
        exe = os.path.join("/Applications", BUNDLE_DIR, "oskel-cindermoor")
        self.service_run(exe, chroot=True)
        self.assertWritten(exe)

    def test_an_existing_login_item_is_left_untouched(self):
        exe = place_binary(os.path.join(self.home, "Applications", BUNDLE_DIR, "oskel-cindermoor"))
        os.makedirs(os.path.dirname(self.plist))
        with open(self.plist, "w") as f:
            f.write("names another program")
        os.chmod(self.plist, 0o600)
        before = os.stat(self.plist)
        self.service_run(exe)
        self.assertEqual(self.read(self.plist), b"names another program")
        self.assertEqual(os.stat(self.plist).st_mtime_ns, before.st_mtime_ns)
        self.assertEqual(mode_of(self.plist), 0o600)
        self.assertEqual(self.calls(), [])

    def test_outside_a_bundle_in_an_applications_folder_nothing_is_written(self):
        cases = [
            ("bundle elsewhere", lambda: os.path.join(self.root, "elsewhere", BUNDLE_DIR), False),
            ("user applications folder, no bundle", lambda: os.path.join(self.home, "Applications"), False),
            ("folder that only starts like the user applications folder",
             lambda: os.path.join(self.home, "ApplicationsOld", BUNDLE_DIR), False),
            ("system applications folder, no bundle", lambda: os.path.join(self.root, "Applications"), True),
        ]
        for name, folder, chroot in cases:
            with self.subTest(name):
                self.new_home()
                exe = place_binary(os.path.join(folder(), "oskel-cindermoor"))
                self.service_run(self.inside(exe) if chroot else exe, chroot=chroot)
                self.assertNothingWritten()


if __name__ == "__main__":
    unittest.main()
