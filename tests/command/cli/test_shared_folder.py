"""Runs trimora-repair-cli as other users in shared folders and checks that a
repair never widens access: the repaired deck and its backup keep the deck's
access control list whatever the folder's default list, a backup of a
colleague's deck goes to the deck's group (or loses its group's access), and
a deck that cannot be replaced is refused before any backup. The test makes
its own users, groups and folders, so it runs only as root."""

import argparse
import contextlib
import grp
import os
import pwd
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

CLI = None
DECK_MAKER = None

DECK = "deck.ppt"
BACKUP = "deck (Backup).ppt"
NOT_MODIFIED = "Your file has not been modified."
TOOLS = ("setpriv", "useradd", "userdel", "groupadd", "groupdel", "getfacl", "setfacl")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def access_list(path):
    """The file's access control list as getfacl shows it, without its name."""
    return subprocess.run(["getfacl", "--omit-header", "--absolute-names", "--numeric", path],
                          check=True, capture_output=True, text=True).stdout


def ownership(path):
    info = os.stat(path)
    return info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)


@unittest.skipUnless(os.geteuid() == 0, "needs root to make users and drop privileges")
@unittest.skipUnless(all(shutil.which(tool) for tool in TOOLS), "needs " + ", ".join(TOOLS))
class SharedFolderTest(unittest.TestCase):
    """Users: runner (primary group `own`, member of `team`), peer (primary
    group `own` only) and outsider (a group of its own)."""

    @classmethod
    def setUpClass(cls):
        suffix = str(os.getpid())
        cls.groups = {role: "trt%s%s" % (role[0], suffix) for role in ("own", "team", "solo")}
        cls.users = {role: "trt%s%s" % (role[0], suffix) for role in ("runner", "peer", "xoutsider")}
        cls.made_users, cls.made_groups = [], []
        # Each user has a home, where the tool keeps its journals.
        cls.root = tempfile.mkdtemp(prefix="trimora-shared-")
        os.chmod(cls.root, 0o755)
        homes = os.path.join(cls.root, "homes")
        os.mkdir(homes, 0o755)
        try:
            for name in cls.groups.values():
                subprocess.run(["groupadd", name], check=True)
                cls.made_groups.append(name)
            for role, primary, extra in (("runner", "own", ["team"]), ("peer", "own", []),
                                         ("xoutsider", "solo", [])):
                command = ["useradd", "-M", "-N", "-s", "/usr/sbin/nologin", "-g", cls.groups[primary],
                           "-d", os.path.join(homes, cls.users[role])]
                if extra:
                    command += ["-G", ",".join(cls.groups[g] for g in extra)]
                subprocess.run(command + [cls.users[role]], check=True)
                cls.made_users.append(cls.users[role])
        except Exception:
            cls.tearDownClass()
            raise
        cls.uid = {role: pwd.getpwnam(name).pw_uid for role, name in cls.users.items()}
        cls.gid = {role: grp.getgrnam(name).gr_gid for role, name in cls.groups.items()}
        cls.home = {}
        for role, name in cls.users.items():
            cls.home[role] = os.path.join(homes, name)
            os.mkdir(cls.home[role], 0o700)
            os.chown(cls.home[role], cls.uid[role], grp.getgrnam(cls.groups["own" if role != "xoutsider" else "solo"]).gr_gid)
        # The tool where every user may run it, and the deck it repairs.
        cls.cli = os.path.join(cls.root, "trimora-repair-cli")
        shutil.copy(CLI, cls.cli)
        os.chmod(cls.cli, 0o755)
        fixtures = os.path.join(cls.root, "fixtures")
        os.mkdir(fixtures, 0o700)
        cls.fixture = os.path.join(fixtures, DECK)
        subprocess.run([DECK_MAKER, cls.fixture], check=True)
        cls.original = read(cls.fixture)
        cls.outputs = os.path.join(cls.root, "outputs")
        os.mkdir(cls.outputs)
        os.chmod(cls.outputs, 0o1777)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "root", None):
            subprocess.run(["chattr", "-R", "-i", cls.root], capture_output=True)
            shutil.rmtree(cls.root)
        for name in reversed(cls.made_users):
            subprocess.run(["userdel", name], capture_output=True)
        for name in reversed(cls.made_groups):
            subprocess.run(["groupdel", name], capture_output=True)

    def as_user(self, role, groups, *args):
        """Runs the tool as `role`, a member of exactly `groups` (the first primary)."""
        gids = [self.gid[g] for g in groups]
        command = ["setpriv", "--reuid=%d" % self.uid[role], "--regid=%d" % gids[0],
                   "--groups=" + ",".join(map(str, gids)), "--", self.cli] + list(args)
        return subprocess.run(command, capture_output=True, text=True, cwd="/")

    def runner(self, *args, groups=("own", "team")):
        return self.as_user("runner", groups, *args)

    def readable_by(self, role, groups, path):
        gids = [self.gid[g] for g in groups]
        probe = subprocess.run(["setpriv", "--reuid=%d" % self.uid[role], "--regid=%d" % gids[0],
                                "--groups=" + ",".join(map(str, gids)), "--", "/bin/cat", path],
                               capture_output=True)
        return probe.returncode == 0

    @contextlib.contextmanager
    def folder(self, owner="root", group="team", mode=0o2770, default_list=None, folder_list=None):
        path = tempfile.mkdtemp(dir=self.root)
        try:
            os.chown(path, 0 if owner == "root" else self.uid[owner], self.gid[group])
            os.chmod(path, mode)
            if folder_list:
                subprocess.run(["setfacl", "-m", folder_list, path], check=True)
            if default_list:
                subprocess.run(["setfacl", "-d", "-m", default_list, path], check=True)
            yield path
        finally:
            subprocess.run(["chattr", "-R", "-i", path], capture_output=True)
            shutil.rmtree(path)

    def place_deck(self, folder, owner, group, mode, deck_list=None):
        """The deck as its owner would have saved it: no inherited list."""
        deck = os.path.join(folder, DECK)
        shutil.copyfile(self.fixture, deck)
        subprocess.run(["setfacl", "-b", deck], check=True)
        os.chown(deck, 0 if owner == "root" else self.uid[owner], self.gid[group])
        os.chmod(deck, mode)
        if deck_list:
            subprocess.run(["setfacl", "-m", deck_list, deck], check=True)
        return deck

    def assert_repaired(self, result, folder):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(folder)), sorted([DECK, BACKUP]))
        self.assertEqual(read(os.path.join(folder, BACKUP)), self.original)
        self.assertNotEqual(read(os.path.join(folder, DECK)), self.original)
        again = self.runner("--check", os.path.join(folder, DECK))
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)

    def test_default_list_of_the_folder_never_reaches_deck_or_backup(self):
        outsider = self.uid["xoutsider"]
        rows = [
            # (the deck's own list, the folder's default list)
            (None, "u:%d:rw" % outsider),
            (None, "g:%d:rwx,o::r" % self.gid["solo"]),
            ("u:%d:r" % self.uid["peer"], "u:%d:rw" % outsider),
            ("g:%d:r" % self.gid["own"], None),
        ]
        for deck_list, default_list in rows:
            with self.subTest(deck=deck_list, folder=default_list), \
                    self.folder(mode=0o2775, default_list=default_list) as folder:
                deck = self.place_deck(folder, "runner", "team", 0o640, deck_list)
                before = access_list(deck), ownership(deck)
                result = self.runner(deck)
                self.assert_repaired(result, folder)
                for name in (DECK, BACKUP):
                    path = os.path.join(folder, name)
                    self.assertEqual((access_list(path), ownership(path)), before, name)
                    self.assertEqual(self.readable_by("xoutsider", ["solo"], path), False, name)

    def test_colleagues_deck_backup_goes_to_its_group_or_loses_group_access(self):
        runner = self.uid["runner"]
        rows = [
            # (runner's groups, the deck's list, the backup's group, what the
            # backup's group gets: the deck's group bits, or none)
            (("own", "team"), None, "team", "rw-"),
            # Not a member of the deck's group, reading it through a named
            # entry: the backup stays in the runner's group, which gets nothing.
            (("own",), "u:%d:rw" % runner, "own", "---"),
        ]
        for groups, deck_list, backup_group, group_access in rows:
            folder_list = "u:%d:rwx" % runner
            with self.subTest(groups=groups, deck=deck_list), \
                    self.folder(mode=0o771, folder_list=folder_list) as folder:
                deck = self.place_deck(folder, "root", "team", 0o660, deck_list)
                before = access_list(deck), ownership(deck), os.stat(deck).st_ino
                result = self.runner(deck, groups=groups)
                self.assert_repaired(result, folder)
                # The owner cannot be given to a new file: overwritten in place.
                self.assertEqual((access_list(deck), ownership(deck), os.stat(deck).st_ino), before)
                backup = os.path.join(folder, BACKUP)
                info = os.stat(backup)
                self.assertEqual(info.st_uid, runner)
                self.assertEqual(info.st_gid, self.gid[backup_group])
                self.assertEqual(info.st_mode & 0o7007, 0, "others or set-id bits on the backup")
                self.assertIn("\ngroup::" + group_access + "\n", "\n" + access_list(backup))
                # A member of the runner's primary group only, who could not
                # read the deck, cannot read its backup either.
                self.assertFalse(self.readable_by("peer", ["own"], deck))
                self.assertFalse(self.readable_by("peer", ["own"], backup))

    def test_a_deck_that_cannot_be_replaced_is_refused_before_any_backup(self):
        def read_only_deck(folder):
            self.place_deck(folder, "runner", "own", 0o444)

        def read_only_folder(folder):
            self.place_deck(folder, "runner", "own", 0o644)
            os.chmod(folder, 0o555)

        def immutable_deck(folder):
            deck = self.place_deck(folder, "runner", "own", 0o644)
            if subprocess.run(["chattr", "+i", deck], capture_output=True).returncode != 0:
                self.skipTest("this file system has no immutable files")

        rows = [(read_only_deck, "you may not write to it or to its folder"),
                (read_only_folder, "you may not write to it or to its folder"),
                (immutable_deck, "it is marked immutable or append-only")]
        for arrange, reason in rows:
            with self.subTest(arrange.__name__), self.folder(owner="runner", group="own", mode=0o755) as folder:
                arrange(folder)
                deck = os.path.join(folder, DECK)
                for attempt in (1, 2):
                    result = self.runner(deck)
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertNotIn("Backup", result.stdout + result.stderr)
                    message = [line for line in result.stderr.splitlines() if "cannot be replaced" in line]
                    self.assertEqual(len(message), 1, result.stderr)
                    self.assertIn(reason, message[0])
                    self.assertTrue(message[0].endswith(NOT_MODIFIED), message[0])
                    self.assertEqual(os.listdir(folder), [DECK], "attempt %d" % attempt)
                    self.assertEqual(read(deck), self.original)
                # Checking and writing elsewhere are never refused for this.
                self.assertEqual(self.runner("--check", deck).returncode, 3)
                output = os.path.join(self.outputs, "repaired.ppt")
                saved = self.runner("--output", output, deck)
                self.assertEqual(saved.returncode, 0, saved.stderr)
                os.unlink(output)


def main():
    global CLI, DECK_MAKER
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--deck-maker", required=True)
    args, rest = parser.parse_known_args()
    CLI = os.path.abspath(args.cli)
    DECK_MAKER = os.path.abspath(args.deck_maker)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
