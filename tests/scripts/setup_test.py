"""What the set-up scripts ask apt for, on a machine that looks empty.

Stand-ins for dpkg-query, apt-get, sudo and cmake come first on the PATH:
dpkg-query reports the packages named in $INSTALLED as installed and nothing
else, apt-get and sudo note their arguments, and cmake notes its arguments and
stops scripts/run.sh before the build. Nothing is installed or built.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = None

STAND_INS = {
    "dpkg-query": """#!/bin/sh
for package; do :; done  # the last argument
for p in $INSTALLED; do
  if [ "$p" = "$package" ]; then printf 'install ok installed'; exit 0; fi
done
echo "dpkg-query: no packages found matching $package" >&2
exit 1
""",
    "apt-get": """#!/bin/sh
echo "apt-get $*" >> "$SETUP_LOG"
if [ -e "$TRIMORA_POLICY_RC_D" ]; then echo "services kept stopped" >> "$SETUP_LOG"; fi
""",
    "sudo": """#!/bin/sh
echo "sudo" >> "$SETUP_LOG"
exec "$@"
""",
    "cmake": """#!/bin/sh
echo "cmake $*" >> "$SETUP_LOG"
if [ "$1" = "--build" ]; then exit 42; fi
""",
    # A user who is not root, for the runs that must go through sudo.
    "id": """#!/bin/sh
if [ "$1" = "-u" ]; then echo 1000; else exec /usr/bin/id "$@"; fi
""",
}

# What only the tests or the package need, never the tool alone.
NOT_FOR_RUNNING = ("libreoffice", "lintian", "clang", "xvfb", "googletest", "libgtest-dev", "libwxgtk",
                   "scdoc", "appstream")


class SetupTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trimora-setup-")
        self.bin = os.path.join(self.work, "bin")
        os.mkdir(self.bin)
        self.log = os.path.join(self.work, "log")

    def tearDown(self):
        shutil.rmtree(self.work)

    def run_script(self, args, installed=(), as_user=False, expected_status=0):
        """Runs a script with the stand-ins; the lines they noted."""
        for name, text in STAND_INS.items():
            if name == "id" and not as_user:
                continue
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        open(self.log, "w").close()
        env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"], SETUP_LOG=self.log,
                   INSTALLED=" ".join(installed), TRIMORA_BUILD_DIR="build-setup-test",
                   TRIMORA_POLICY_RC_D=os.path.join(self.work, "policy-rc.d"))
        result = subprocess.run(["bash", *args], cwd=self.work, env=env, capture_output=True, text=True,
                                stdin=subprocess.DEVNULL, timeout=120)
        self.assertEqual(result.returncode, expected_status, result.stdout + result.stderr)
        with open(self.log) as f:
            return f.read().splitlines()

    def asked_for(self, lines):
        """The packages of the apt-get install line, or none."""
        installs = [line.split()[1:] for line in lines if line.startswith("apt-get install")]
        self.assertLessEqual(len(installs), 1, lines)
        return [word for word in installs[0] if not word.startswith("-")][1:] if installs else []

    def script(self, name):
        return os.path.join(SOURCE, "scripts", name)

    def test_run_installs_only_what_the_tool_needs_and_builds_it_without_dialog_or_tests(self):
        for as_user in (False, True):
            with self.subTest(as_user=as_user):
                # The stand-in cmake stops the script at the build.
                lines = self.run_script([self.script("run.sh"), "deck.ppt"], as_user=as_user, expected_status=42)
                asked = self.asked_for(lines)
                self.assertIn("cmake", asked)
                self.assertIn("libgsf-1-dev", asked)
                self.assertIn("nlohmann-json3-dev", asked)
                self.assertEqual([p for p in asked if p.startswith(NOT_FOR_RUNNING)], [])
                # apt-get goes through sudo exactly when the user is not root.
                through_sudo = as_user or os.geteuid() != 0
                self.assertEqual(lines.count("sudo"), 2 if through_sudo else 0, lines)
                configure = next(line for line in lines if line.startswith("cmake -S"))
                for option in ("-DTRIMORA_BUILD_GUI=OFF", "-DTRIMORA_BUILD_TESTS=OFF"):
                    self.assertIn(option, configure.split())

    def test_each_set_adds_to_the_one_before(self):
        run = set(self.asked_for(self.run_script([self.script("install-deps.sh"), "--run"])))
        package = set(self.asked_for(self.run_script([self.script("install-deps.sh"), "--package"])))
        test = set(self.asked_for(self.run_script([self.script("install-deps.sh"), "--test"])))
        default = set(self.asked_for(self.run_script([self.script("install-deps.sh")])))
        self.assertLess(run, package)
        self.assertLess(package, test)
        self.assertEqual(default, test)
        self.assertTrue({"libwxgtk3.2-dev", "scdoc", "dpkg-dev"} <= package - run, package)
        self.assertEqual([p for p in package if p.startswith(("libreoffice", "lintian", "clang"))], [])
        self.assertTrue({"acl", "lintian", "clang", "xvfb", "googletest"} <= test - package, test)

    def test_servers_come_with_the_tests_and_never_start_on_installation(self):
        servers = self.run_script([self.script("install-deps.sh"), "--servers"])
        asked = set(self.asked_for(servers))
        self.assertTrue({"samba", "openssh-server", "sshfs", "apache2", "davfs2", "rclone", "smbnetfs",
                         "exfat-fuse", "gvfs-fuse"} <= asked, asked)
        self.assertEqual([p for p in asked if p.startswith(NOT_FOR_RUNNING)], [])
        self.assertLess(asked, set(self.asked_for(self.run_script([self.script("install-deps.sh"), "--test"]))))
        # The policy is in place for both apt-get calls and gone afterwards.
        self.assertEqual(servers.count("services kept stopped"), 2, servers)
        self.assertFalse(os.path.exists(os.path.join(self.work, "policy-rc.d")))
        # Without servers to install, no policy is written.
        tool = self.run_script([self.script("install-deps.sh"), "--run"])
        self.assertNotIn("services kept stopped", tool)
        # A machine's own policy is kept as it is.
        own = os.path.join(self.work, "policy-rc.d")
        with open(own, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        self.run_script([self.script("install-deps.sh"), "--servers"])
        with open(own) as f:
            self.assertEqual(f.read(), "#!/bin/sh\nexit 0\n")

    def test_libreoffice_impress_matches_the_flavour_installed(self):
        cases = [
            ((), ["libreoffice-impress"]),
            (("libreoffice-core",), ["libreoffice-impress"]),
            (("libreoffice-core-nogui",), ["libreoffice-impress-nogui"]),
            (("libreoffice-core-nogui", "libreoffice-impress-nogui"), []),
            (("libreoffice-core", "libreoffice-impress"), []),
        ]
        for installed, expected in cases:
            with self.subTest(installed=installed):
                asked = self.asked_for(self.run_script([self.script("install-deps.sh"), "--test"], installed))
                self.assertEqual([p for p in asked if p.startswith("libreoffice")], expected)

    def test_nothing_missing_calls_no_apt_get(self):
        # Every package the test set names, as the stand-in dpkg-query sees it.
        everything = self.asked_for(self.run_script([self.script("install-deps.sh"), "--test"]))
        lines = self.run_script([self.script("install-deps.sh"), "--test"], installed=everything)
        self.assertEqual([line for line in lines if line.startswith("apt-get")], [])

    def test_an_unknown_set_is_a_usage_error(self):
        for args in (["--all"], ["--run", "--test"]):
            with self.subTest(args=args):
                lines = self.run_script([self.script("install-deps.sh"), *args], expected_status=2)
                self.assertEqual(lines, [])


def main():
    global SOURCE
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    args, rest = parser.parse_known_args()
    SOURCE = os.path.abspath(args.source)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
