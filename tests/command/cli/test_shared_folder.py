"""Runs trimora-repair-cli as other users in shared folders and checks that a
repair never widens access: the repaired deck and its backup keep the deck's
access control list whatever the folder's default list, a backup of a
colleague's deck goes to the deck's group (or loses its group's access), and
a deck that cannot be replaced is refused before any backup. The test makes
its own users, groups and folders, so it runs only as root."""

import argparse
import contextlib
import grp
import hashlib
import json
import os
import pwd
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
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
        expected = os.path.join(fixtures, "repaired.ppt")
        subprocess.run([CLI, "--output", expected, cls.fixture], check=True, capture_output=True)
        cls.repaired = read(expected)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "root", None):
            subprocess.run(["chattr", "-R", "-i", cls.root], capture_output=True)
            shutil.rmtree(cls.root)
        for name in reversed(cls.made_users):
            subprocess.run(["userdel", name], capture_output=True)
        for name in reversed(cls.made_groups):
            subprocess.run(["groupdel", name], capture_output=True)

    def as_user_command(self, role, groups, *args):
        gids = [self.gid[g] for g in groups]
        return ["setpriv", "--reuid=%d" % self.uid[role], "--regid=%d" % gids[0],
                "--groups=" + ",".join(map(str, gids)), "--", self.cli] + list(args)

    def as_user(self, role, groups, *args):
        """Runs the tool as `role`, a member of exactly `groups` (the first primary)."""
        return subprocess.run(self.as_user_command(role, groups, *args), capture_output=True, text=True, cwd="/")

    def journals_of(self, role):
        folder = os.path.join(self.home[role], ".local", "state", "trimora-repair")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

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

    def snapshot(self, folder):
        state = {}
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            info = os.lstat(path)
            state[name] = (read(path) if stat.S_ISREG(info.st_mode) else os.readlink(path),
                           info.st_mode, info.st_uid, info.st_mtime_ns)
        return state

    def test_a_journal_planted_beside_a_deck_is_never_honoured(self):
        # A colleague who can rename entries in the team folder leaves a
        # journal of the old kind for the runner's deck, owned by the runner
        # (as any file the tool once made for the runner could be), naming
        # a "backup" with the colleague's bytes.
        with self.folder() as folder:
            deck = self.place_deck(folder, "runner", "team", 0o600)
            private = os.path.join(self.home["runner"], "my-link.ppt")
            os.link(deck, private)
            bait = os.path.join(folder, "bait.ppt")
            with open(bait, "wb") as f:
                f.write(b"a colleague's bytes")
            os.chown(bait, self.uid["peer"], self.gid["team"])
            body = "trimora rollback journal 1\ndeck %s\nbackup %s\n" % (DECK.encode().hex(), b"bait.ppt".hex())
            for key, data in (("original", b"a colleague's bytes"), ("repaired", self.original)):
                body += "%s %d %s\n" % (key, len(data), hashlib.sha256(data).hexdigest())
            planted = os.path.join(folder, ".deck.ppt.trimora-journal-" + "p" * 16)
            with open(planted, "w") as f:
                f.write(body + "check %s\n" % hashlib.sha256(body.encode()).hexdigest())
            os.chown(planted, self.uid["runner"], self.gid["team"])
            os.chmod(planted, 0o600)
            result = self.runner(deck)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("is not used; the original may be in " + os.path.join(os.path.realpath(folder), "bait.ppt"),
                          result.stdout)
            self.assertEqual(read(deck), self.repaired)
            self.assertEqual(read(private), self.repaired)
            self.assertEqual(read(os.path.join(folder, BACKUP)), self.original)
            self.assertEqual(read(bait), b"a colleague's bytes")
            os.unlink(private)

    def test_a_colleagues_interrupted_overwrite(self):
        # The owner's deck has a second name, so the colleague's repair
        # overwrites it in place; the colleague's run is killed mid-way.
        with self.folder() as folder:
            deck = self.place_deck(folder, "peer", "team", 0o660)
            alias = os.path.join(folder, "alias.ppt")
            os.link(deck, alias)
            info = os.stat(deck)
            env = dict(os.environ, TRIMORA_TEST_STEP_DELAY_MS="0", TRIMORA_TEST_CHUNK_DELAY_MS="2")
            run = subprocess.Popen(self.as_user_command("runner", ("own", "team"), deck), cwd="/", env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            for line in run.stderr:
                if line.strip() == "trimora-test-step: header-invalidated":
                    break
            time.sleep(0.05)
            run.kill()
            run.communicate()
            torn = read(deck)
            self.assertNotIn(torn, (self.original, self.repaired), "the kill did not land inside the overwrite")
            self.assertEqual(len(self.journals_of("runner")), 1)
            before = self.snapshot(folder)
            backup = os.path.join(os.path.realpath(folder), BACKUP)
            # Everyone else is told, and nothing changes: the owner (by
            # either name), root, and a check.
            others = [("the owner", self.as_user_command("peer", ("own", "team"), deck)),
                      ("the owner through another name", self.as_user_command("peer", ("own", "team"), alias)),
                      ("root", [self.cli, deck]),
                      ("a check by the owner", self.as_user_command("peer", ("own", "team"), "--check", deck))]
            for who, command in others:
                with self.subTest(who):
                    result = subprocess.run(command, capture_output=True, text=True, cwd="/")
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    self.assertIn(backup + " lies beside it: it may be a repair that was interrupted",
                                  result.stderr)
                    self.assertEqual(self.snapshot(folder), before)
            # The colleague who started it puts it back, and repairs it.
            result = self.runner(alias)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("rolled back from its backup " + backup, result.stdout)
            self.assertEqual(read(deck), self.repaired)
            self.assertEqual(os.stat(deck).st_ino, info.st_ino)
            self.assertEqual((os.stat(deck).st_uid, os.stat(deck).st_mode), (info.st_uid, info.st_mode))
            self.assertEqual(self.journals_of("runner"), [])
            names = set(os.listdir(folder))
            self.assertEqual(names, {DECK, "alias.ppt", BACKUP, "alias (Backup).ppt"})
            self.assertEqual(read(os.path.join(folder, BACKUP)), self.original)

    def test_a_deck_reached_through_a_link_is_backed_up_where_it_lives(self):
        # The public folder is not the runner's to write: nothing goes there.
        with self.folder(mode=0o755) as public, self.folder(owner="runner", group="own", mode=0o700) as private:
            secret = self.place_deck(private, "runner", "own", 0o600)
            talk = os.path.join(public, "talk.ppt")
            os.symlink(secret, talk)
            result = self.runner("--json", talk)
            self.assertEqual(result.returncode, 0, result.stderr)
            backup = os.path.join(os.path.realpath(private), BACKUP)
            self.assertEqual(json.loads(result.stdout)["backup"], backup)
            self.assertEqual(os.listdir(public), ["talk.ppt"])
            self.assertTrue(os.path.islink(talk))
            self.assertEqual(read(backup), self.original)
            self.assertEqual(read(secret), self.repaired)
            self.assertFalse(self.readable_by("xoutsider", ["solo"], backup))
            # The status line names it in full too; and a deck with a second
            # name behind the link is overwritten in place, backup and all.
            shutil.copyfile(self.fixture, secret)
            os.remove(backup)
            os.link(secret, os.path.join(private, "again.ppt"))
            result = self.runner(talk)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("Backing up your file as:\n" + backup + "\n", result.stdout)
            self.assertEqual(read(os.path.join(private, "again.ppt")), self.repaired)
            self.assertEqual(os.listdir(public), ["talk.ppt"])

    def test_without_a_state_folder_the_in_place_path_is_refused(self):
        with self.folder(owner="runner", group="own", mode=0o755) as folder:
            deck = self.place_deck(folder, "runner", "own", 0o644)
            os.link(deck, os.path.join(folder, "second.ppt"))
            local = os.path.join(self.home["runner"], ".local")
            for arrange, reason in ((lambda: os.chmod(self.home["runner"], 0o777), "may be changed by another user"),
                                    (lambda: os.chmod(self.home["runner"], 0o500), "cannot be made or written")):
                with self.subTest(reason):
                    shutil.rmtree(local, ignore_errors=True)
                    arrange()
                    try:
                        before = self.snapshot(folder)
                        result = self.runner(deck)
                    finally:
                        os.chmod(self.home["runner"], 0o700)
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn("the journal that makes this safe must be kept in " +
                                  os.path.join(self.home["runner"], ".local", "state", "trimora-repair"), result.stderr)
                    self.assertIn(reason, result.stderr)
                    self.assertIn(NOT_MODIFIED, result.stderr)
                    self.assertEqual(self.snapshot(folder), before)
            # A state folder in memory would lose its journals in a restart.
            state = os.path.join(local, "state", "trimora-repair")
            os.makedirs(state)
            for path in (local, os.path.dirname(state), state):
                os.chown(path, self.uid["runner"], self.gid["own"])
                os.chmod(path, 0o700)
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0700,uid=%d" % self.uid["runner"],
                                      "trimora-test", state], capture_output=True)
            if mounted.returncode != 0:
                self.skipTest("cannot mount a tmpfs here")
            try:
                result = self.runner(deck)
            finally:
                subprocess.run(["umount", state], check=True)
            self.assertEqual(result.returncode, 1, result.stdout)
            self.assertIn("it is kept in memory and would not survive a restart", result.stderr)
            self.assertEqual(self.snapshot(folder), before)

    def test_an_output_is_no_wider_than_its_deck(self):
        with self.folder(owner="runner", group="own", mode=0o755) as folder:
            for mode, expected in ((0o600, 0o600), (0o640, 0o640), (0o666, 0o644)):
                with self.subTest(mode=oct(mode)):
                    deck = self.place_deck(folder, "runner", "own", mode)
                    output = os.path.join(folder, "out.ppt")
                    result = subprocess.run(["sh", "-c", 'umask 022 && exec "$@"', "sh"] +
                                            self.as_user_command("runner", ("own",), "--output", output, deck),
                                            capture_output=True, text=True, cwd="/")
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(stat.S_IMODE(os.stat(output).st_mode), expected)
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
