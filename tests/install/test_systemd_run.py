"""The systemd login item against the built service: `-install` and `-uninstall` with a stand-in
systemctl, the autostart entry where no user service manager answers, the units checked by the
real systemd-analyze, and the silent check of a plain service run, which sets up nothing."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import (PORT_TAKEN, LoginItemTest, login_text, mode_of, namespace_command,
                     place_binary, placement_warning, run_in_namespace)

SOCKET = "oskel-cindermoor.socket"
SERVICE = "oskel-cindermoor.service"
ENTRY = "oskel-cindermoor.desktop"
ANALYZE = shutil.which("systemd-analyze")
NAMESPACE = namespace_command()
RELOAD = ["--user", "daemon-reload"]
ENABLE = ["--user", "enable", "--now", SOCKET]
IS_ENABLED = ["--user", "is-enabled", "--quiet", SOCKET]
IS_ACTIVE = ["--user", "is-active", "--quiet", SOCKET, SERVICE]
DISABLE = ["--user", "disable", "--now", SOCKET, SERVICE]
LINK = f"sockets.target.wants/{SOCKET}"
NO_SYSTEMCTL = "systemctl: No such file or directory"


class SystemdTest(LoginItemTest):
    TOOL = "systemctl"

    def setUp(self):
        super().setUp()
        self.exe = place_binary(os.path.join(self.root, "bin", "oskel-cindermoor"))
        self.empty_path = os.path.join(self.root, "empty")
        os.mkdir(self.empty_path)

    def env(self, **changes):
        changes.setdefault("XDG_CONFIG_HOME", None)
        return super().env(**changes)

    def config(self, base=None):
        return os.path.join(base or self.home, ".config")

    def units(self, config=None):
        folder = os.path.join(config or self.config(), "systemd", "user")
        return folder, os.path.join(folder, SOCKET), os.path.join(folder, SERVICE)

    def entry(self, config=None):
        return os.path.join(config or self.config(), "autostart", ENTRY)

    def run_ok(self, *args, env=None, exe=None):
        """A run that succeeds; returns its one line of output. A successful install of a program
        in a temporary folder (every test's is) warns about it."""
        exe = exe or self.exe
        result = self.run_service(exe, *args, env=env)
        warning = placement_warning(exe) if "-install" in args else b""
        self.assertEqual((result.returncode, result.stderr), (0, warning), result.stdout)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(len(lines), 1, "one line says what was done")
        return lines[0]

    def install_line(self, folder):
        return (f"installed {SOCKET} and {SERVICE} in {folder} and enabled the socket: the "
                "service starts on the first connection to 127.0.0.1:47613")

    def fallback_line(self, why, entry, exe=None):
        return (f"no systemd user service manager answers ({why}): wrote the autostart entry "
                f"{entry} instead; the service starts at the next desktop sign-in; to start it "
                f"now: setsid -f {exe or self.exe}")

    def units_for(self, exe):
        """The socket and service units for `exe`, from the login item's templates."""
        return login_text(SOCKET), login_text(SERVICE + ".in", exe)

    def verify(self, *paths):
        """systemd-analyze --user verify: silent success on the units."""
        runtime = tempfile.mkdtemp(dir=self.root)
        os.chmod(runtime, 0o700)
        # The manual page the units name comes with the package, not with a build.
        done = subprocess.run([ANALYZE, "--user", "--man=no", "verify", *paths],
                              capture_output=True,
                              env=dict(os.environ, XDG_RUNTIME_DIR=runtime, HOME=self.home),
                              cwd=os.path.dirname(paths[0]), timeout=60)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))


class InstallRun(SystemdTest):
    def test_writes_both_units_reloads_and_enables_the_socket(self):
        folder, socket_unit, service_unit = self.units()
        self.assertEqual(self.run_ok("-install"), self.install_line(folder))
        self.assertEqual((self.read(socket_unit), self.read(service_unit)),
                         self.units_for(self.exe))
        self.assertIn(f"\nExecStart={self.exe}\n".encode(), self.read(service_unit))
        for path, mode in ((socket_unit, 0o644), (service_unit, 0o644), (folder, 0o755),
                           (self.config(), 0o755)):
            self.assertEqual(mode_of(path), mode, path)
        calls = self.calls()
        self.assertEqual([c["args"] for c in calls], [RELOAD, ENABLE])
        for call in calls:
            self.assertEqual(call["fds"], ["/dev/null"] * 3, "stdin, stdout, stderr of systemctl")
        self.assertFalse(os.path.lexists(self.entry()))

    def test_the_users_configuration_folder_decides_where(self):
        elsewhere = os.path.join(self.root, "cfg")
        cases = [
            ("absolute XDG_CONFIG_HOME", elsewhere, elsewhere),
            ("relative XDG_CONFIG_HOME is ignored", "cfg", None),
            ("empty XDG_CONFIG_HOME is ignored", "", None),
        ]
        for name, value, config in cases:
            with self.subTest(name):
                self.new_home()
                folder, socket_unit, _ = self.units(config)
                line = self.run_ok("-install", env=self.env(XDG_CONFIG_HOME=value))
                self.assertEqual(line, self.install_line(folder))
                self.assertTrue(os.path.isfile(socket_unit))

    @unittest.skipIf(ANALYZE is None, "no systemd-analyze (Debian package systemd)")
    def test_systemd_accepts_the_units_whatever_the_programs_path(self):
        for name, folder in (("plain", None),
                             ("blanks, specifier and variable", "Oskel C 100%h $HOME")):
            with self.subTest(name):
                self.new_home()
                exe = place_binary(os.path.join(self.root, folder, "oskel-cindermoor")) if folder else self.exe
                result = self.run_service(exe, "-install")
                self.assertEqual(result.returncode, 0, result.stderr)
                # verify fails on an ExecStart that does not name an executable file.
                self.verify(*self.units()[1:])

    def test_without_a_user_service_manager_it_writes_the_autostart_entry(self):
        cases = [
            ("no systemctl on PATH", dict(PATH=self.empty_path), NO_SYSTEMCTL, []),
            ("systemctl cannot reach the manager", dict(SYSTEMCTL_STATUS="1"),
             "systemctl --user daemon-reload: exit status 1", [RELOAD]),
        ]
        for name, changes, why, calls in cases:
            with self.subTest(name):
                self.new_home()
                # The executable runs by its full path: PATH does not matter to it.
                line = self.run_ok("-install", env=self.env(**changes))
                self.assertEqual(line, self.fallback_line(why, self.entry()))
                self.assertEqual(self.read(self.entry()), login_text(ENTRY + ".in", self.exe))
                self.assertEqual(mode_of(self.entry()), 0o644)
                folder, socket_unit, service_unit = self.units()
                self.assertEqual(os.listdir(folder), [], "the units are taken away again")
                self.assertEqual(self.launchctl_args(), calls)
                if os.path.exists(self.log):
                    os.remove(self.log)

    def test_a_program_in_a_build_folder_is_installed_with_a_warning(self):
        build = os.path.join(self.root, "build", "release")
        exe = place_binary(os.path.join(build, "src", "main", "oskel-cindermoor"))
        with open(os.path.join(build, "CMakeCache.txt"), "w") as f:
            f.write("# the top of a build folder\n")
        result = self.run_service(exe, "-install")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode(), self.install_line(self.units()[0]) + "\n")
        self.assertEqual(result.stderr, placement_warning(exe))
        self.assertIn(f"lies in the build folder {build}, ".encode(), result.stderr)
        self.assertIn(f"\nExecStart={exe}\n".encode(), self.read(self.units()[2]))

    def test_the_autostart_fallback_says_how_to_start_a_program_with_blanks_now(self):
        exe = place_binary(os.path.join(self.root, "my $programs", "oskel-cindermoor"))
        line = self.run_ok("-install", env=self.env(PATH=self.empty_path), exe=exe)
        self.assertEqual(line, self.fallback_line(NO_SYSTEMCTL, self.entry(), f"'{exe}'"))

    def test_a_later_install_with_the_manager_replaces_the_autostart_entry(self):
        self.run_ok("-install", env=self.env(PATH=self.empty_path))
        self.assertTrue(os.path.isfile(self.entry()))
        self.assertEqual(self.run_ok("-install"), self.install_line(self.units()[0]))
        self.assertFalse(os.path.lexists(self.entry()))

    def test_a_refused_enable_is_an_error_and_the_units_stay(self):
        folder, socket_unit, service_unit = self.units()
        result = self.run_service(self.exe, "-install", env=self.env(SYSTEMCTL_STATUS_enable="4"))
        self.assertFailedWith(
            result, f"systemctl --user enable --now {SOCKET}: exit status 4 (the units are in {folder})")
        self.assertTrue(os.path.isfile(socket_unit) and os.path.isfile(service_unit))
        self.assertEqual(self.launchctl_args(), [RELOAD, ENABLE])
        self.assertFalse(os.path.lexists(self.entry()))

    def test_file_system_failures_name_the_operation_and_the_path(self):
        def config_is_a_file():
            with open(self.config(), "w") as f:
                f.write("x")
            return f"mkdir {self.config()}: Not a directory"

        def unit_is_a_folder():
            os.makedirs(self.units()[2])
            return f"open {self.units()[2]}: Is a directory"

        for name, arrange in (("folder cannot be made", config_is_a_file),
                              ("unit cannot be written", unit_is_a_folder)):
            with self.subTest(name):
                self.new_home()
                message = arrange()
                self.assertFailedWith(self.run_service(self.exe, "-install"), message)
                self.assertEqual(self.calls(), [])

    def test_a_path_systemd_cannot_run_is_refused_before_anything_is_written(self):
        exe = place_binary(os.path.join(self.root, 'say "hi"', "oskel-cindermoor"))
        self.assertFailedWith(
            self.run_service(exe, "-install"),
            f"cannot name {exe} in a systemd unit: its path holds a quote, a backslash or a "
            "control character")
        self.assertEqual(os.listdir(self.home), [])
        self.assertEqual(self.calls(), [])

    def test_home_not_defined(self):
        for name, home in (("empty", ""), ("unset", None)):
            with self.subTest(name):
                for switch in ("-install", "-uninstall"):
                    self.assertFailedWith(self.run_service(self.exe, switch, env=self.env(HOME=home)),
                                          "$HOME is not defined")
                self.assertEqual(self.calls(), [])


class UninstallRun(SystemdTest):
    def installed(self):
        """The state after an install and the `enable` of a real systemctl."""
        self.run_ok("-install")
        folder = self.units()[0]
        wants = os.path.join(folder, "sockets.target.wants")
        os.makedirs(wants)
        os.symlink(os.path.join(folder, SOCKET), os.path.join(wants, SOCKET))
        os.remove(self.log)
        return folder, os.path.join(wants, SOCKET)

    def test_stops_disables_and_removes_the_units_then_reloads(self):
        folder, link = self.installed()
        self.assertEqual(
            self.run_ok("-uninstall"),
            f"stopped and disabled the user units; removed {SOCKET}, {SERVICE} and {LINK} from "
            f"{folder}")
        for path in (*self.units()[1:], link):
            self.assertFalse(os.path.lexists(path), path)
        calls = self.calls()
        self.assertEqual([c["args"] for c in calls], [IS_ENABLED, IS_ACTIVE, DISABLE, RELOAD])
        self.assertEqual(calls[2]["fds"], ["/dev/null"] * 3)

    def test_it_says_only_what_it_did(self):
        quiet = dict(SYSTEMCTL_STATUS_is_enabled="1", SYSTEMCTL_STATUS_is_active="3")
        cases = [
            # name, what the manager says (exit statuses), files there, what the line says first
            ("enabled, not running", dict(SYSTEMCTL_STATUS_is_active="3"), (SOCKET, SERVICE, LINK),
             f"disabled the user units; removed {SOCKET}, {SERVICE} and {LINK}"),
            ("running, not enabled", dict(SYSTEMCTL_STATUS_is_enabled="1"), (SOCKET, SERVICE),
             f"stopped the user units; removed {SOCKET} and {SERVICE}"),
            ("neither", quiet, (SERVICE,), f"removed {SERVICE}"),
            ("only a dangling link", quiet, (LINK,), f"removed {LINK}"),
        ]
        for name, manager, files, said in cases:
            with self.subTest(name):
                self.new_home()
                folder = self.units()[0]
                os.makedirs(os.path.join(folder, "sockets.target.wants"))
                for f in files:
                    path = os.path.join(folder, f)
                    if f == LINK:
                        os.symlink(os.path.join(folder, SOCKET), path)
                    else:
                        with open(path, "w") as unit:
                            unit.write("[Unit]\n")
                self.assertEqual(self.run_ok("-uninstall", env=self.env(**manager)),
                                 f"{said} from {folder}")
                self.assertEqual(os.listdir(os.path.join(folder, "sockets.target.wants")), [])
                self.assertFalse(os.path.lexists(self.units()[1]))

    def test_without_a_user_service_manager_the_files_still_go(self):
        folder, link = self.installed()
        line = self.run_ok("-uninstall", env=self.env(PATH=self.empty_path))
        self.assertEqual(line, f"removed {SOCKET}, {SERVICE} and {LINK} from {folder}; no systemd "
                               f"user service manager answers ({NO_SYSTEMCTL}), so nothing was "
                               "running")
        for path in (*self.units()[1:], link):
            self.assertFalse(os.path.lexists(path), path)

    def test_a_refused_disable_is_an_error_once_the_files_are_gone(self):
        folder, _ = self.installed()
        result = self.run_service(self.exe, "-uninstall", env=self.env(SYSTEMCTL_STATUS_disable="1"))
        self.assertFailedWith(result, f"systemctl --user disable --now {SOCKET} {SERVICE}: exit "
                                      f"status 1 (the units were removed from {folder})")
        self.assertFalse(os.path.lexists(self.units()[1]))
        self.assertEqual(self.launchctl_args(), [IS_ENABLED, IS_ACTIVE, DISABLE, RELOAD])

    def test_the_autostart_entry_goes_without_systemctl(self):
        self.run_ok("-install", env=self.env(PATH=self.empty_path))
        self.assertEqual(self.run_ok("-uninstall"), f"removed the autostart entry {self.entry()}")
        self.assertFalse(os.path.lexists(self.entry()))
        self.assertEqual(self.calls(), [])

    def test_nothing_installed_is_no_error(self):
        line = self.run_ok("-uninstall")
        self.assertEqual(line, f"nothing to remove: no {SOCKET} or {SERVICE} in "
                               f"{self.units()[0]}, no autostart entry {self.entry()}")
        self.assertEqual(self.calls(), [])
        self.assertEqual(os.listdir(self.home), [])

    def test_a_unit_that_cannot_be_removed_is_reported(self):
        service_unit = self.units()[2]
        os.makedirs(os.path.join(service_unit, "inside"))
        self.assertFailedWith(self.run_service(self.exe, "-uninstall"),
                              f"remove {service_unit}: Is a directory")
        self.assertEqual(self.launchctl_args(), [IS_ENABLED, IS_ACTIVE, DISABLE])


@unittest.skipIf(NAMESPACE is None, "no private network and mount namespace on this machine")
class ServiceRun(SystemdTest):
    def test_a_plain_service_run_sets_nothing_up(self):
        # The test holds the port inside the namespace, so the service ends after its check.
        for name, exe in (("anywhere", self.exe),
                          ("from a bundle in the applications folder",
                           place_binary(os.path.join(self.home, "Applications", "Oskel Cindermoor.app",
                                                     "Contents", "MacOS", "oskel-cindermoor")))):
            with self.subTest(name):
                report = run_in_namespace(NAMESPACE, {"argv": [exe], "env": self.env()})
                self.assertFalse(report["timed_out"])
                self.assertEqual((report["status"], report["stdout"], report["stderr"]),
                                 (0, "", PORT_TAKEN))
                self.assertEqual(self.calls(), [])
                self.assertFalse(os.path.lexists(self.config()))
                self.assertFalse(os.path.lexists(os.path.join(self.home, "Library")))


if __name__ == "__main__":
    unittest.main()
