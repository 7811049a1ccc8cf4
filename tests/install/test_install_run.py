"""`-install` against the built service: the file, its folders, the bootstrap and the refusals."""

import os
import unittest

from harness import BUNDLE_DIR, NOT_IN_BUNDLE, LoginItemTest, mode_of, place_binary, plist_text


class InstallRun(LoginItemTest):
    def bundle_binary(self, parent=None):
        return place_binary(os.path.join(parent or self.root, BUNDLE_DIR, "oskel-cindermoor"))

    def test_writes_the_login_item_and_bootstraps_it_then_rewrites_it_on_a_second_run(self):
        exe = self.bundle_binary()
        # A slow tool: the file is read after the service ends, so this shows the service waited.
        result = self.run_service(exe, "-install", env=self.env(LAUNCHCTL_DELAY="0.3"))
        self.assertSucceededSilently(result)
        self.assertEqual(self.read(self.plist), plist_text(exe))
        self.assertEqual(mode_of(self.plist), 0o644)
        self.assertEqual(mode_of(os.path.join(self.home, "Library")), 0o755)
        self.assertEqual(mode_of(os.path.join(self.home, "Library", "LaunchAgents")), 0o755)
        calls = self.calls()
        self.assertEqual([c["args"] for c in calls], [["bootstrap", f"gui/{os.getuid()}", self.plist]])
        self.assertEqual(calls[0]["fds"], ["/dev/null"] * 3, "stdin, stdout, stderr of launchctl")

        # The second bootstrap fails (the agent is loaded already); the run still succeeds and
        # the file is written again.
        with open(self.plist, "wb") as f:
            f.write(b"stale")
        result = self.run_service(exe, "-install", env=self.env(LAUNCHCTL_STATUS="37"))
        self.assertSucceededSilently(result)
        self.assertEqual(self.read(self.plist), plist_text(exe))
        self.assertEqual(self.launchctl_args()[1:], [["bootstrap", f"gui/{os.getuid()}", self.plist]])

    def test_modes_are_subject_to_the_umask(self):
        exe = self.bundle_binary()
        self.assertSucceededSilently(self.run_service(exe, "-install", umask=0o077))
        self.assertEqual(mode_of(self.plist), 0o600)
        self.assertEqual(mode_of(os.path.join(self.home, "Library")), 0o700)

    def test_the_recorded_path_is_the_one_the_program_was_started_with(self):
        exe = self.bundle_binary()
        bundle_dir = os.path.dirname(exe)
        link_in_bundle = os.path.join(self.root, "Linked.app", "Contents", "MacOS", "oskel")
        os.makedirs(os.path.dirname(link_in_bundle))
        plain = place_binary(os.path.join(self.root, "plain", "oskel-cindermoor"))
        os.symlink(plain, link_in_bundle)
        home_with_slash = self.home + "/"
        cases = [
            # name, argv[0], working directory, HOME, path expected in the property list
            ("symbolic link inside a bundle, target outside", link_in_bundle, None, self.home,
             link_in_bundle),
            ("relative to the working directory", "./oskel-cindermoor", bundle_dir, self.home, exe),
            ("HOME with a trailing separator", exe, None, home_with_slash, exe),
        ]
        for name, argv0, cwd, home, expected in cases:
            with self.subTest(name):
                result = self.run_service(argv0, "-install", cwd=cwd, env=self.env(HOME=home))
                self.assertSucceededSilently(result)
                self.assertEqual(self.read(self.plist), plist_text(expected))
                self.assertEqual(self.launchctl_args()[-1][2], self.plist)

    def test_markup_characters_in_the_path_are_escaped_and_quotes_kept(self):
        exe = self.bundle_binary(os.path.join(self.root, "Tom & \"Jerry's\" <1>"))
        self.assertSucceededSilently(self.run_service(exe, "-install"))
        text = self.read(self.plist)
        self.assertEqual(text, plist_text(exe))
        self.assertIn(b"Tom &amp; \"Jerry's\" &lt;1&gt;/Oskel Cindermoor.app", text)

    def test_outside_a_bundle_nothing_is_written_and_launchctl_is_not_run(self):
        in_bundle = self.bundle_binary()
        link_outside = os.path.join(self.root, "link-to-bundle")
        os.symlink(in_bundle, link_outside)
        cases = [
            ("plain folder", place_binary(os.path.join(self.root, "bin", "oskel-cindermoor"))),
            ("symbolic link outside, target in a bundle", link_outside),
            ("bundle resources, not MacOS",
             place_binary(os.path.join(self.root, "O.app", "Contents", "Resources", "o"))),
            ("marker is case-sensitive",
             place_binary(os.path.join(self.root, "O.APP", "Contents", "MacOS", "o"))),
        ]
        for name, exe in cases:
            with self.subTest(name):
                self.assertFailedWith(self.run_service(exe, "-install"), NOT_IN_BUNDLE)
                self.assertEqual(os.listdir(self.home), [])
                self.assertEqual(self.calls(), [])

    def test_file_system_failures_name_the_operation_and_the_path(self):
        exe = self.bundle_binary()

        def library_is_a_file():
            library = os.path.join(self.home, "Library")
            with open(library, "w") as f:
                f.write("x")
            return f"mkdir {library}: Not a directory"

        def login_item_is_a_folder():
            os.makedirs(self.plist)
            return f"open {self.plist}: Is a directory"

        for name, arrange in (("folder cannot be made", library_is_a_file),
                              ("file cannot be opened", login_item_is_a_folder)):
            with self.subTest(name):
                self.new_home()
                message = arrange()
                self.assertFailedWith(self.run_service(exe, "-install"), message)
                self.assertEqual(self.calls(), [])

    def test_home_not_defined(self):
        exe = self.bundle_binary()
        for name, home in (("empty", ""), ("unset", None)):
            with self.subTest(name):
                self.assertFailedWith(
                    self.run_service(exe, "-install", env=self.env(HOME=home)), "$HOME is not defined")
                self.assertEqual(self.calls(), [])

    def test_a_missing_launchctl_is_ignored(self):
        exe = self.bundle_binary()
        empty = os.path.join(self.root, "empty")
        os.mkdir(empty)
        self.assertSucceededSilently(self.run_service(exe, "-install", env=self.env(PATH=empty)))
        self.assertEqual(self.read(self.plist), plist_text(exe))

    def test_with_both_switches_only_the_install_runs(self):
        exe = self.bundle_binary()
        self.assertSucceededSilently(self.run_service(exe, "-install", "-uninstall"))
        self.assertEqual(self.read(self.plist), plist_text(exe))
        self.assertEqual(self.launchctl_args(), [["bootstrap", f"gui/{os.getuid()}", self.plist]])


if __name__ == "__main__":
    unittest.main()
