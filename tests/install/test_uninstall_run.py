"""`-uninstall` against the built service: the bootout, the removal and the refusals."""

import os
import unittest

from harness import LoginItemTest, place_binary


class UninstallRun(LoginItemTest):
    def setUp(self):
        super().setUp()
        # Uninstalling works from anywhere, bundle or not.
        self.exe = place_binary(os.path.join(self.root, "bin", "oskel-cindermoor"))

    def write_login_item(self):
        os.makedirs(os.path.dirname(self.plist), exist_ok=True)
        with open(self.plist, "w") as f:
            f.write("an installed login item")

    def test_boots_the_agent_out_and_removes_the_file(self):
        self.write_login_item()
        self.assertSucceededSilently(self.run_service(self.exe, "-uninstall"))
        self.assertFalse(os.path.lexists(self.plist))
        self.assertTrue(os.path.isdir(os.path.dirname(self.plist)), "the folder stays")
        calls = self.calls()
        self.assertEqual([c["args"] for c in calls], [["bootout", f"gui/{os.getuid()}", self.plist]])
        self.assertEqual(calls[0]["fds"], ["/dev/null"] * 3, "stdin, stdout, stderr of launchctl")

    def test_without_a_login_item_it_still_succeeds(self):
        # Nothing is loaded either, so the bootout fails; that is no error.
        result = self.run_service(self.exe, "-uninstall", env=self.env(LAUNCHCTL_STATUS="5"))
        self.assertSucceededSilently(result)
        self.assertEqual(self.launchctl_args(), [["bootout", f"gui/{os.getuid()}", self.plist]])
        self.assertEqual(os.listdir(self.home), [])

    def test_a_login_item_that_cannot_be_removed_is_reported(self):
        os.makedirs(os.path.join(self.plist, "inside"))
        self.assertFailedWith(
            self.run_service(self.exe, "-uninstall"), f"remove {self.plist}: Is a directory")
        self.assertTrue(os.path.isdir(os.path.join(self.plist, "inside")))
        self.assertEqual(self.launchctl_args(), [["bootout", f"gui/{os.getuid()}", self.plist]])

    def test_home_not_defined(self):
        for name, home in (("empty", ""), ("unset", None)):
            with self.subTest(name):
                self.assertFailedWith(
                    self.run_service(self.exe, "-uninstall", env=self.env(HOME=home)),
                    "$HOME is not defined")
                self.assertEqual(self.calls(), [])


if __name__ == "__main__":
    unittest.main()
