"""Kills trimora-repair-cli at every step of a repair and at moments spread
over it, and checks on disk that the deck was never lost: it is the original
or the repaired deck, a repaired deck has a complete backup beside it, and a
second run finishes the job and leaves nothing else behind. The same for a
deck overwritten in place under its rollback journal, with the journals a
crash, a careless user or another user may leave. Also runs it on decks
another process holds locked."""

import argparse
import contextlib
import hashlib
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

CLI = None
DECK_MAKER = None

DECK = "big.ppt"
BACKUP = re.compile(r"big \(Backup( [1-9])?\)\.ppt")
LEFTOVER = re.compile(r"\.big\.ppt\.trimora-[A-Za-z0-9]{16}")
OLD_JOURNAL = re.compile(r"\.big\.ppt\.trimora-journal-[A-Za-z0-9]{16}")
STATE_JOURNAL = re.compile(r"\.rollback\.trimora-journal-[A-Za-z0-9]{16}")
STEP_LINE = "trimora-test-step: "
STEPS = ["deck-locked", "replacement-locked", "backup-written", "backed-up",
         "replacement-written", "replacement-named", "replaced"]
IN_PLACE_STEPS = ["deck-locked", "replacement-locked", "backup-written", "backed-up",
                  "journal-written", "header-invalidated", "body-written", "overwritten", "replaced"]
SHARING = "Another repair is using this file"
CHUNK_DELAY_MS = 1
F_OFD_SETLK = 37  # Linux; the value is the same on every architecture


def read(path):
    with open(path, "rb") as f:
        return f.read()


def state_folder():
    """Where the tool keeps its journals for the user running the tests."""
    return os.path.join(pwd.getpwuid(os.geteuid()).pw_dir, ".local", "state", "trimora-repair")


def journals_of(path):
    """The journals in our state folder that name the file at path (by
    device and inode: other tests may be running beside this one)."""
    info = os.stat(path)
    wanted = "\ninode %d %d\n" % (info.st_dev, info.st_ino)
    found = []
    folder = state_folder()
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if STATE_JOURNAL.fullmatch(name):
            with contextlib.suppress(FileNotFoundError):
                if wanted in read(os.path.join(folder, name)).decode(errors="replace"):
                    found.append(os.path.join(folder, name))
    return found



def kill_at_step(deck, tmp, index):
    """Kills a run of the tool on deck at its index-th step (each step is held
    long enough for the kill to land there); returns the run and that step."""
    run = Run(deck, tmp, delay_ms=500)
    for _ in range(index + 1):
        seen = run.wait_for_step()
    run.kill()
    return run, seen

class Run:
    """The tool started on one deck with the step hook on."""

    def __init__(self, deck, tmp, delay_ms, chunk_delay_ms=0):
        env = dict(os.environ, TMPDIR=tmp, TRIMORA_TEST_STEP_DELAY_MS=str(delay_ms),
                   TRIMORA_TEST_CHUNK_DELAY_MS=str(chunk_delay_ms))
        self.process = subprocess.Popen([CLI, deck], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True, env=env)
        self.steps = []
        self.messages = []

    def wait_for_step(self):
        """The next step announced, or None when the tool ended first."""
        for line in self.process.stderr:
            if line.startswith(STEP_LINE):
                self.steps.append(line[len(STEP_LINE):].strip())
                return self.steps[-1]
            self.messages.append(line)
        return None

    def wait_for(self, step):
        while True:
            seen = self.wait_for_step()
            if seen in (step, None):
                return seen

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.finish()

    def finish(self):
        while self.wait_for_step():
            pass
        self.process.stderr.close()
        return self.process.wait()


class InterruptedRepairTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fixtures = tempfile.mkdtemp(prefix="trimora-interrupt-fixtures-")
        original = os.path.join(cls.fixtures, DECK)
        subprocess.run([DECK_MAKER, original], check=True)
        cls.original = read(original)
        # What a repair makes of it, written without touching it.
        expected = []
        for name in ("expected-1.ppt", "expected-2.ppt"):
            out = os.path.join(cls.fixtures, name)
            subprocess.run([CLI, "--output", out, original], check=True, capture_output=True,
                           env=dict(os.environ, TMPDIR=cls.fixtures))
            expected.append(read(out))
        assert expected[0] == expected[1], "the repair is not deterministic"
        assert expected[0] != cls.original
        cls.repaired = expected[0]
        cls.observed = set()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.fixtures)

    @contextlib.contextmanager
    def fresh_deck(self):
        """A folder with a copy of the deck, and a temporary folder, for one run."""
        work = tempfile.mkdtemp(prefix="trimora-interrupt-")
        try:
            self.folder = os.path.join(work, "decks")
            self.tmp = os.path.join(work, "tmp")
            os.mkdir(self.folder)
            os.mkdir(self.tmp)
            self.deck = os.path.join(self.folder, DECK)
            shutil.copy2(os.path.join(self.fixtures, DECK), self.deck)
            yield
        finally:
            shutil.rmtree(work)

    def check_whole(self, moment):
        """After a kill: the deck is whole and never without its backup."""
        names = sorted(os.listdir(self.folder))
        backups = [n for n in names if BACKUP.fullmatch(n)]
        leftovers = [n for n in names if LEFTOVER.fullmatch(n)]
        self.assertEqual(sorted([DECK] + backups + leftovers), names, moment)
        deck = read(self.deck)
        self.assertTrue(deck in (self.original, self.repaired), moment + ": the deck is torn")
        for backup in backups:
            self.assertEqual(read(os.path.join(self.folder, backup)), self.original,
                             moment + ": an incomplete backup " + backup)
        if deck == self.repaired:
            self.assertTrue(backups, moment + ": a repaired deck without its backup")
        state = ("repaired" if deck == self.repaired else "original",
                 "backup" if backups else "no backup", "leftover" if leftovers else "clean")
        self.observed.add(state)
        return state

    def check_second_run_finishes(self, moment):
        result = subprocess.run([CLI, self.deck], capture_output=True, text=True,
                                env=dict(os.environ, TMPDIR=self.tmp))
        self.assertEqual(result.returncode, 0, moment + ": " + result.stderr)
        self.assertEqual(read(self.deck), self.repaired, moment)
        names = sorted(os.listdir(self.folder))
        backups = [n for n in names if BACKUP.fullmatch(n)]
        self.assertTrue(backups, moment)
        self.assertEqual(sorted([DECK] + backups), names, moment + ": stray files remain")
        for backup in backups:
            self.assertEqual(read(os.path.join(self.folder, backup)), self.original, moment)

    def test_killed_at_every_step(self):
        for index, step in enumerate(STEPS):
            with self.subTest(step=step), self.fresh_deck():
                run, seen = kill_at_step(self.deck, self.tmp, index)
                self.assertEqual(seen, step, run.steps)
                self.check_whole("killed at " + step)
                self.check_second_run_finishes("after a kill at " + step)
        # Every kind of moment was met: before the backup, with the backup,
        # with the new file under a name of ours, and with the deck replaced.
        for state in [("original", "no backup", "clean"), ("original", "backup", "clean"),
                      ("original", "backup", "leftover"), ("repaired", "backup", "clean")]:
            self.assertIn(state, self.observed)

    def test_killed_at_moments_spread_over_each_step(self):
        # When each step is reached in an undisturbed run, and when it ends;
        # the copies are slowed down so that kills can land inside them.
        with self.fresh_deck():
            run = Run(self.deck, self.tmp, delay_ms=0, chunk_delay_ms=CHUNK_DELAY_MS)
            reached = []
            while run.wait_for_step():
                reached.append(time.monotonic())
            self.assertEqual(run.finish(), 0)
            reached.append(time.monotonic())
            self.assertEqual(run.steps, STEPS)
        # Kills spread over what follows each step: the repair itself after
        # "deck-locked", the backup's copy, the new file's copy, and so on.
        for index, step in enumerate(STEPS):
            span = reached[index + 1] - reached[index]
            for part in range(4):
                delay = span * part / 4
                with self.subTest(step=step, after=round(delay, 4)), self.fresh_deck():
                    run = Run(self.deck, self.tmp, delay_ms=0, chunk_delay_ms=CHUNK_DELAY_MS)
                    for _ in range(index + 1):
                        run.wait_for_step()
                    time.sleep(delay)
                    run.kill()
                    moment = "killed %.4fs after %s (last step seen: %s)" % (delay, step, run.steps[-1])
                    self.check_whole(moment)
                    self.check_second_run_finishes(moment)


    # The repaired deck waits in a temporary file until it replaces the deck;
    # a file with a name in the temporary folder would outlive the kill.
    def test_killed_run_leaves_no_temporary_files(self):
        with self.fresh_deck():
            run = Run(self.deck, self.tmp, delay_ms=500)
            while run.wait_for_step() not in ("backed-up", None):
                pass
            run.kill()
            self.assertEqual(os.listdir(self.tmp), [])


def old_journal_text(deck, backup, original, repaired):
    """A journal as the previous release wrote it beside a deck, checksum included."""
    body = "trimora rollback journal 1\n"
    body += "deck %s\nbackup %s\n" % (deck.encode().hex(), backup.encode().hex())
    for key, data in (("original", original), ("repaired", repaired)):
        body += "%s %d %s\n" % (key, len(data), hashlib.sha256(data).hexdigest())
    return body + "check %s\n" % hashlib.sha256(body.encode()).hexdigest()


class JournaledOverwriteTest(unittest.TestCase):
    """A deck with a second hard link is overwritten in place, under a
    rollback journal; kills there and what they leave."""

    setUpClass = classmethod(InterruptedRepairTest.setUpClass.__func__)
    tearDownClass = classmethod(InterruptedRepairTest.tearDownClass.__func__)

    @contextlib.contextmanager
    def fresh_deck(self, name=DECK):
        work = tempfile.mkdtemp(prefix="trimora-journal-")
        try:
            self.folder = os.path.join(work, "decks")
            self.tmp = os.path.join(work, "tmp")
            for folder in (self.folder, self.tmp, os.path.join(work, "links")):
                os.mkdir(folder)
            self.deck = os.path.join(self.folder, name)
            self.link = os.path.join(work, "links", name)
            shutil.copy2(os.path.join(self.fixtures, DECK), self.deck)
            os.link(self.deck, self.link)
            yield
        finally:
            # A journal left on purpose goes with its deck.
            if os.path.exists(self.deck):
                for journal in self.journals():
                    os.remove(journal)
            shutil.rmtree(work)

    def names(self, pattern):
        return sorted(n for n in os.listdir(self.folder) if pattern.fullmatch(n))

    def journals(self):
        return journals_of(self.deck)

    def run_tool(self, *options):
        return subprocess.run([CLI, *options, self.deck], capture_output=True, text=True,
                              env=dict(os.environ, TMPDIR=self.tmp))

    def check_after_kill(self, moment):
        """A torn deck is never without its journal and its complete backup,
        and no reader takes it for a presentation."""
        names = sorted(os.listdir(self.folder))
        backups, journals = self.names(BACKUP), self.journals()
        self.assertEqual(sorted([DECK] + backups + self.names(LEFTOVER)), names, moment)
        for backup in backups:
            self.assertEqual(read(os.path.join(self.folder, backup)), self.original, moment)
        deck = read(self.deck)
        torn = deck not in (self.original, self.repaired)
        if journals:
            self.assertTrue(backups, moment + ": a journal without a backup")
        else:
            self.assertFalse(torn, moment + ": torn without a journal")
        if torn:
            self.assertNotEqual(deck[:8], self.original[:8], moment + ": a torn deck with a header")
        if deck == self.repaired:
            self.assertTrue(backups, moment)
        return torn

    def check_finished(self, moment, result):
        """After the next run: repaired, backed up, no journal, nothing else beside it."""
        self.assertEqual(result.returncode, 0, moment + ": " + result.stderr)
        self.assertEqual(read(self.deck), self.repaired, moment)
        self.assertEqual(read(self.link), self.repaired, moment + ": the deck lost its inode")
        backups = self.names(BACKUP)
        self.assertTrue(backups, moment)
        for backup in backups:
            self.assertEqual(read(os.path.join(self.folder, backup)), self.original, moment)
        self.assertEqual(sorted([DECK] + backups), sorted(os.listdir(self.folder)),
                         moment + ": another file remains")
        self.assertEqual(self.journals(), [], moment + ": a journal remains")
        self.assertEqual(self.run_tool("--check").returncode, 0, moment + ": still something to repair")

    def crash_during_overwrite(self):
        """Kills the tool part-way through the overwrite: the deck is torn."""
        run = Run(self.deck, self.tmp, delay_ms=0, chunk_delay_ms=2)
        self.assertEqual(run.wait_for("journal-written"), "journal-written", run.steps)
        time.sleep(0.1)
        run.kill()
        self.assertTrue(self.check_after_kill("crash"), "the kill did not land inside the overwrite")
        self.assertEqual(len(self.journals()), 1)

    def test_killed_at_every_step(self):
        for index, step in enumerate(IN_PLACE_STEPS):
            with self.subTest(step=step), self.fresh_deck():
                run, seen = kill_at_step(self.deck, self.tmp, index)
                self.assertEqual(seen, step, run.steps)
                torn = self.check_after_kill("killed at " + step)
                # Zeros in place of the header until the very last write.
                self.assertEqual(torn, step in ("header-invalidated", "body-written"), step)
                result = self.run_tool()
                self.check_finished("after a kill at " + step, result)
                self.assertEqual(torn, "rolled back from its backup" in result.stdout, result.stdout)

    def test_killed_at_moments_spread_over_the_overwrite(self):
        with self.fresh_deck():
            run = Run(self.deck, self.tmp, delay_ms=0, chunk_delay_ms=CHUNK_DELAY_MS)
            reached = {}
            while (step := run.wait_for_step()):
                reached[step] = time.monotonic()
            self.assertEqual(run.finish(), 0)
            self.assertEqual(run.steps, IN_PLACE_STEPS)
        span = reached["overwritten"] - reached["journal-written"]
        torn = 0
        for part in range(6):
            delay = span * part / 6
            with self.subTest(after=round(delay, 4)), self.fresh_deck():
                run = Run(self.deck, self.tmp, delay_ms=0, chunk_delay_ms=CHUNK_DELAY_MS)
                run.wait_for("journal-written")
                time.sleep(delay)
                run.kill()
                moment = "killed %.4fs into the overwrite" % delay
                torn += self.check_after_kill(moment)
                result = self.run_tool()
                self.check_finished(moment, result)
        self.assertGreater(torn, 0, "no kill landed inside the overwrite")

    def test_a_long_name_killed_mid_overwrite_is_restored(self):
        # 244 bytes: the backup's name still fits, the tool's hidden names
        # are shortened to fit.
        name = "n" * 240 + ".ppt"
        with self.fresh_deck(name):
            run = Run(self.deck, self.tmp, delay_ms=0, chunk_delay_ms=2)
            self.assertEqual(run.wait_for("header-invalidated"), "header-invalidated", run.steps)
            time.sleep(0.05)
            run.kill()
            self.assertNotIn(read(self.deck), (self.original, self.repaired))
            result = self.run_tool()
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("rolled back from its backup", result.stdout)
            self.assertEqual(read(self.deck), self.repaired)
            self.assertEqual(read(self.link), self.repaired)
            # The restored deck was repaired again, with a backup of its own.
            backups = ["n" * 240 + " (Backup).ppt", "n" * 240 + " (Backup 1).ppt"]
            self.assertTrue(sorted(os.listdir(self.folder)) == sorted([name] + backups))
            for backup in backups:
                self.assertEqual(read(os.path.join(self.folder, backup)), self.original)
            self.assertEqual(self.journals(), [])

    def test_an_edit_right_after_the_journal_is_refused_and_kept(self):
        with self.fresh_deck():
            run = Run(self.deck, self.tmp, delay_ms=300)
            self.assertEqual(run.wait_for("journal-written"), "journal-written", run.steps)
            with open(self.deck, "r+b") as f:
                f.seek(0, os.SEEK_END)
                f.write(b"an edit made by another program")
            edited = read(self.deck)
            self.assertEqual(run.finish(), 1)
            self.assertNotIn("header-invalidated", run.steps)
            self.assertIn("changed by another program", "".join(run.messages))
            self.assertEqual(read(self.deck), edited)
            self.assertEqual(read(self.link), edited)
            self.assertEqual(self.journals(), [])

    def test_what_the_next_run_meets(self):
        def restore_killed(test):
            run = Run(test.deck, test.tmp, delay_ms=0, chunk_delay_ms=2)
            test.assertEqual(run.wait_for("restore-begins"), "restore-begins", run.steps)
            time.sleep(0.1)
            run.kill()
            test.assertEqual(len(test.journals()), 1, "the journal went before the deck was restored")

        def old_journal(test):
            # A journal of the previous release, beside the deck, naming a
            # "backup" of the planter's choosing: reported, never honoured.
            bait = b"not the original"
            with open(os.path.join(test.folder, "bait.ppt"), "wb") as f:
                f.write(bait)
            name = os.path.join(test.folder, ".big.ppt.trimora-journal-" + "p" * 16)
            with open(name, "w") as f:
                f.write(old_journal_text(DECK, "bait.ppt", bait, b"x"))
            os.chmod(name, 0o600)

        def damaged(test):
            name = test.journals()[0]
            with open(name, "r+b") as f:
                f.seek(30)
                f.write(b"Z")

        def edited(test):
            with open(test.deck, "r+b") as f:
                f.seek(100000)
                f.write(b"edited after the crash")

        def backup_gone(test):
            os.remove(os.path.join(test.folder, "big (Backup).ppt"))

        def backup_changed(test):
            with open(os.path.join(test.folder, "big (Backup).ppt"), "r+b") as f:
                f.seek(4096)
                f.write(b"a colleague's bytes")

        # (what, how the journal is left: "crash" mid-overwrite or "before"
        # the overwrite begins, what follows, message, what the next run
        # does: "finishes" the repair, "refuses" touching nothing, "leaves"
        # the deck as it is and drops the journal)
        rows = [
            ("a kill during the restore itself", "crash", restore_killed, "rolled back from its backup",
             "finishes"),
            ("an old journal beside the deck", None, old_journal,
             "is not used; the original may be in " + os.path.join("{folder}", "bait.ppt"), "finishes"),
            ("a journal failing its own checksum", "before", damaged, "damaged journal", "finishes"),
            ("a deck edited after the crash", "crash", edited, "was changed after a repair of it was interrupted",
             "leaves"),
            ("a backup gone", "crash", backup_gone, "is missing or no longer holds the original", "refuses"),
            ("a backup changed", "crash", backup_changed, "is missing or no longer holds the original", "refuses"),
        ]
        for what, crash, follow, message, outcome in rows:
            with self.subTest(what), self.fresh_deck():
                if crash == "crash":
                    self.crash_during_overwrite()
                elif crash == "before":
                    run = Run(self.deck, self.tmp, delay_ms=500)
                    run.wait_for("journal-written")
                    run.kill()
                    self.assertEqual(read(self.deck), self.original)
                follow(self)
                before = {n: read(os.path.join(self.folder, n)) for n in os.listdir(self.folder)}
                journals = self.journals()
                result = self.run_tool()
                self.assertIn(message.format(folder=os.path.realpath(self.folder)), result.stdout + result.stderr)
                if outcome == "finishes":
                    if follow is old_journal:
                        os.remove(os.path.join(self.folder, ".big.ppt.trimora-journal-" + "p" * 16))
                        self.assertEqual(read(os.path.join(self.folder, "bait.ppt")), b"not the original")
                        os.remove(os.path.join(self.folder, "bait.ppt"))
                    self.check_finished(what, result)
                    continue
                # Nothing in the deck's folder touched.
                self.assertEqual(result.returncode, 1, result.stderr)
                after = {n: read(os.path.join(self.folder, n)) for n in os.listdir(self.folder)}
                self.assertEqual(after, before)
                if outcome == "refuses":
                    self.assertEqual(self.journals(), journals)
                    self.assertIn("cannot be rolled back", result.stderr)
                    self.assertEqual(self.run_tool("--check").returncode, 1, "--check acted or ignored it")
                else:
                    self.assertEqual(self.journals(), [])
                    # The torn, edited deck is then only ever reported, to anyone.
                    self.assertIn("may be a repair that was interrupted", result.stderr)


class LockedDeckTest(unittest.TestCase):
    """A deck another process holds locked is left exactly as it was."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trimora-locked-")
        self.deck = os.path.join(self.work, DECK)
        subprocess.run([DECK_MAKER, self.deck], check=True)
        self.original = read(self.deck)

    def tearDown(self):
        shutil.rmtree(self.work)

    def hold_lock(self, kind):
        """Another process holding an open-file-description lock on the deck."""
        holder = subprocess.Popen(
            [sys.executable, "-c", (
                "import fcntl, os, struct, sys\n"
                "fd = os.open(sys.argv[1], os.O_RDWR if sys.argv[2] == 'write' else os.O_RDONLY)\n"
                "lock = struct.pack('hhqqi4x', fcntl.F_WRLCK if sys.argv[2] == 'write' else fcntl.F_RDLCK,"
                " os.SEEK_SET, 0, 0, 0)\n"
                "fcntl.fcntl(fd, %d, lock)\n"
                "print('locked', flush=True)\n"
                "sys.stdin.read()\n" % F_OFD_SETLK),
             self.deck, kind],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(holder.stdout.readline().strip(), "locked")
        return holder

    def test_read_and_write_locks(self):
        for kind in ("read", "write"):
            with self.subTest(lock=kind):
                holder = self.hold_lock(kind)
                try:
                    result = subprocess.run([CLI, self.deck], capture_output=True, text=True,
                                            env=dict(os.environ, TMPDIR=self.work))
                finally:
                    holder.stdin.close()
                    holder.stdout.close()
                    holder.wait()
                self.assertEqual(result.returncode, 1)
                self.assertIn(SHARING, result.stderr)
                self.assertEqual(read(self.deck), self.original)
                self.assertEqual(os.listdir(self.work), [DECK])
        # Unlocked, the same deck is repaired.
        self.assertEqual(subprocess.run([CLI, self.deck], capture_output=True,
                                        env=dict(os.environ, TMPDIR=self.work)).returncode, 0)
        self.assertNotEqual(read(self.deck), self.original)


def main():
    global CLI, DECK_MAKER
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--deck-maker", required=True)
    args, rest = parser.parse_known_args()
    CLI = args.cli
    DECK_MAKER = args.deck_maker
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
