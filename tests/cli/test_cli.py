"""Runs trimora-repair-cli as a user would and checks what it does on disk."""

import argparse
import base64
import hashlib
import json
import os
import pty
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

CLI = None
FIXTURE_MAKER = None
VERSION = None

NOT_PPT = ("The selected file is not a PowerPoint 97-2003 PPT file. "
           "This tool can only repair PPT files.")
ENCRYPTED = "This tool cannot repair encrypted or password-protected files."


def snapshot(folder):
    """Every entry below folder with its content hash, mode and times."""
    state = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            info = os.lstat(path)
            if os.path.islink(path):
                content = "link:" + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    content = hashlib.sha256(f.read()).hexdigest()
            else:
                content = "dir"
            state[os.path.relpath(path, folder)] = (content, info.st_mode, info.st_mtime_ns)
    return state


def read(path):
    with open(path, "rb") as f:
        return f.read()


class TerminalRun:
    """The tool with standard error on a pseudo-terminal and standard output on a pipe."""

    def __init__(self, args, cwd, env):
        self.master, slave = pty.openpty()
        try:
            self.process = subprocess.Popen([CLI, *args], stdout=subprocess.PIPE, stderr=slave, cwd=cwd, env=env)
        finally:
            os.close(slave)
        self.shown = b""

    def read_until(self, pattern, timeout):
        """Reads the terminal until pattern (bytes regex) matches what it shows; the match, or None when the
        tool closed the terminal or the time ran out first."""
        deadline = time.monotonic() + timeout
        while True:
            match = re.search(pattern, self.shown)
            remaining = deadline - time.monotonic()
            if match or remaining <= 0:
                return match
            ready, _, _ = select.select([self.master], [], [], remaining)
            if ready:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:  # EIO: every writer closed the terminal
                    chunk = b""
                if not chunk:
                    return re.search(pattern, self.shown)
                self.shown += chunk

    def finish(self, timeout=120):
        """Reads the terminal to its end and waits for the tool; its exit status and standard output."""
        self.read_until(rb"(?!)", timeout)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            raise AssertionError("the tool did not end")
        return self.process.returncode, self.process.stdout.read().decode()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        os.close(self.master)


class CliCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fixtures = tempfile.mkdtemp(prefix="trimora-cli-fixtures-")
        subprocess.run([FIXTURE_MAKER, cls.fixtures], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.fixtures)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trimora-cli-")
        self.tmp = tempfile.mkdtemp(prefix="trimora-cli-tmp-")

    def tearDown(self):
        shutil.rmtree(self.work)
        shutil.rmtree(self.tmp)

    def fixture(self, name, dest=None):
        """Copies a fixture into the work folder (optionally under another relative name)."""
        target = os.path.join(self.work, dest or name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.join(self.fixtures, name), target)
        return target

    def run_cli(self, *args, **kwargs):
        env = dict(os.environ, TMPDIR=self.tmp)
        result = subprocess.run([CLI, *args], capture_output=True, text=True, env=env,
                                cwd=kwargs.get("cwd", self.work))
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("trm")], [],
                         "temporary files left behind")
        return result

    def env(self):
        return dict(os.environ, TMPDIR=self.tmp)


class CliTest(CliCase):
    # --- single files -------------------------------------------------------

    def test_repair_prints_the_status_lines_and_keeps_a_backup(self):
        deck = self.fixture("flat3.ppt")
        original = read(deck)
        result = self.run_cli(deck)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "Checking file:", "flat3.ppt", "Backing up your file as:", "flat3 (Backup).ppt",
            "Successfully fixed 3 flattened embedded objects."])
        self.assertEqual(result.stderr, "")
        backup = os.path.join(self.work, "flat3 (Backup).ppt")
        self.assertEqual(read(backup), original)
        self.assertEqual(os.stat(backup).st_mtime_ns, os.stat(self.fixture_path("flat3.ppt")).st_mtime_ns)
        self.assertNotEqual(read(deck), original)

        again = self.run_cli(deck)
        self.assertEqual(again.returncode, 0)
        self.assertEqual(again.stdout.splitlines()[-1], "No problems found.")
        self.assertFalse(os.path.exists(os.path.join(self.work, "flat3 (Backup 1).ppt")))

    def fixture_path(self, name):
        return os.path.join(self.fixtures, name)

    def test_nested_presentations_are_counted(self):
        deck = self.fixture("nested.ppt")
        result = self.run_cli(deck)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[-1], "Successfully fixed 4 flattened embedded objects.")

    def test_a_run_that_repairs_nothing_never_opens_the_deck_for_writing(self):
        # Some network file systems upload a file again whenever it was open
        # for writing, even with nothing written: the close of such a
        # descriptor is what inotify reports as IN_CLOSE_WRITE.
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        IN_CLOSE_WRITE, IN_CLOSE_NOWRITE, IN_NONBLOCK = 0x8, 0x10, 0o4000
        for name, args in [("clean.ppt", []), ("flat3.ppt", ["--check"]), ("clean.ppt", ["-o", "out.ppt"])]:
            with self.subTest(name=name, args=args):
                deck = self.fixture(name)
                watch = libc.inotify_init1(IN_NONBLOCK)
                self.assertGreaterEqual(watch, 0)
                try:
                    self.assertGreaterEqual(libc.inotify_add_watch(
                        watch, deck.encode(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE), 0)
                    result = self.run_cli(*args, deck)
                    self.assertIn(result.returncode, (0, 3), result.stderr)
                    masks = []
                    try:
                        data = os.read(watch, 65536)
                    except BlockingIOError:
                        data = b""
                    while len(data) >= 16:
                        mask = int.from_bytes(data[4:8], "little")
                        length = int.from_bytes(data[12:16], "little")
                        masks.append(mask)
                        data = data[16 + length:]
                    self.assertTrue(any(m & IN_CLOSE_NOWRITE for m in masks), "the deck was never read")
                    self.assertFalse(any(m & IN_CLOSE_WRITE for m in masks), "the deck was opened for writing")
                finally:
                    os.close(watch)
                    for leftover in ("out.ppt",):
                        if os.path.exists(os.path.join(self.work, leftover)):
                            os.remove(os.path.join(self.work, leftover))

    def test_compare_is_bounded_by_max_inflate_and_refuses_what_it_cannot_read(self):
        deck = self.fixture("nested.ppt")
        repaired = os.path.join(self.work, "repaired.ppt")
        self.assertEqual(self.run_cli("-o", repaired, deck).returncode, 0)
        proven = self.run_cli("--compare", deck, repaired)
        self.assertEqual(proven.returncode, 0, proven.stderr)
        self.assertEqual(proven.stdout.splitlines()[-1], "Only the OLE flags of 4 shapes differ.")
        over = self.run_cli("--compare", "--max-inflate", "1K", deck, repaired)
        self.assertEqual(over.returncode, 2, over.stdout)
        self.assertIn("would inflate to more than 1.0 KiB", over.stderr)
        text = os.path.join(self.work, "text.ppt")
        with open(text, "w") as f:
            f.write("not a deck")
        unreadable = self.run_cli("--compare", deck, text)
        self.assertEqual(unreadable.returncode, 2)
        self.assertIn("not a compound file", unreadable.stderr)

    def test_failures_exit_1_change_nothing_and_go_to_stderr(self):
        for name, message in (("broken.ppt", NOT_PPT), ("encrypted.ppt", ENCRYPTED)):
            with self.subTest(name=name):
                deck = self.fixture(name)
                before = snapshot(self.work)
                result = self.run_cli(deck)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout.splitlines(), ["Checking file:", name, message])
                self.assertEqual(result.stderr, "trimora-repair-cli: %s: %s\n" % (deck, message))
                self.assertEqual(snapshot(self.work), before)

    def test_paths_that_are_not_files_are_refused(self):
        result = self.run_cli(self.work, os.path.join(self.work, "missing.ppt"))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout.splitlines(), ["Summary: 2 files, 0 repaired, 0 objects fixed, 0 clean, 2 failed"])
        self.assertEqual(result.stderr.count("The selected file does not exist or cannot be accessed."), 2)

    # --- options ------------------------------------------------------------

    def test_help_and_version(self):
        result = self.run_cli("--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn("Usage: trimora-repair-cli", result.stdout)
        for option in ("--recursive", "--check", "--output", "--json", "--verbose", "--jobs", "--files-from",
                       "--null", "--version", "shape 3074 on slide 2", "on master in embedded presentation 1 > 2"):
            self.assertIn(option, result.stdout)
        version = self.run_cli("--version")
        self.assertEqual((version.returncode, version.stdout), (0, "trimora-repair-cli %s\n" % VERSION))

    def test_usage_errors_exit_2_and_touch_nothing(self):
        deck = self.fixture("flat3.ppt")
        other = self.fixture("clean.ppt")
        before = snapshot(self.work)
        for args in ([], ["--bogus", deck], ["-x", deck], ["-o"], ["-o", "out.ppt", deck, other],
                     ["--check", "-o", "out.ppt", deck], ["-o", "", deck], ["-r", "-o", "out.ppt", self.work],
                     ["-j", "0", deck], ["--jobs", "257", deck], ["-j", "2x", deck], ["-j", "", deck], ["-j"]):
            with self.subTest(args=args):
                result = self.run_cli(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertIn("Try 'trimora-repair-cli --help'", result.stderr)
        self.assertEqual(snapshot(self.work), before)

    def test_check_changes_no_byte_and_reports_what_it_would_fix(self):
        self.fixture("flat3.ppt")
        self.fixture("nested.ppt", "sub/nested.ppt")
        self.fixture("clean.ppt")
        before = snapshot(self.work)
        result = self.run_cli("--check", "-r", ".")
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "Checking file:", "clean.ppt", "No problems found.",
            "Checking file:", "flat3.ppt", "3 flattened embedded objects found",
            "Checking file:", "nested.ppt", "4 flattened embedded objects found",
            "Summary: 3 files, 2 need repair, 7 objects found, 1 clean, 0 failed"])
        self.assertEqual(snapshot(self.work), before)

        clean_only = self.run_cli("--check", "clean.ppt")
        self.assertEqual(clean_only.returncode, 0)
        self.fixture("broken.ppt")
        with_failure = self.run_cli("--check", "flat3.ppt", "broken.ppt")
        self.assertEqual(with_failure.returncode, 1)

    def test_output_writes_a_repaired_copy_and_never_the_input(self):
        deck = self.fixture("flat3.ppt")
        before = snapshot(self.work)
        output = os.path.join(self.tmp, "out", "fixed.ppt")
        os.makedirs(os.path.dirname(output))
        result = self.run_cli("-o", output, deck)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "Checking file:", "flat3.ppt", "Saving the repaired file as:", output,
            "Successfully fixed 3 flattened embedded objects."])
        self.assertEqual(snapshot(self.work), before)
        self.assertEqual(os.listdir(os.path.dirname(output)), ["fixed.ppt"])
        # The copy is a real repaired presentation: checking it finds nothing.
        self.assertEqual(self.run_cli("--check", output).returncode, 0)

        clean = self.fixture("clean.ppt")
        clean_out = os.path.join(self.tmp, "out", "clean-out.ppt")
        self.assertEqual(self.run_cli("--output", clean_out, clean).returncode, 0)
        self.assertTrue(os.path.isfile(clean_out))

    def test_output_is_not_written_when_the_repair_fails(self):
        broken = self.fixture("broken.ppt")
        before = snapshot(self.work)
        output = os.path.join(self.work, "out.ppt")
        result = self.run_cli("-o", output, broken)
        self.assertEqual(result.returncode, 1)
        self.assertFalse(os.path.exists(output))
        self.assertEqual(snapshot(self.work), before)

    def test_output_onto_the_input_is_refused(self):
        deck = self.fixture("flat3.ppt")
        before = snapshot(self.work)
        result = self.run_cli("-o", deck, deck)
        self.assertEqual(result.returncode, 1)
        self.assertIn("The output file is the file being repaired.", result.stderr)
        self.assertEqual(snapshot(self.work), before)

    def test_json_gives_one_object_per_file(self):
        self.fixture("flat3.ppt")
        self.fixture("clean.ppt")
        self.fixture("encrypted.ppt")
        weird = self.fixture("broken.ppt", 'we"ird\\ \u00e9\t.ppt')
        result = self.run_cli("--json", "flat3.ppt", "clean.ppt", "encrypted.ppt", weird)
        self.assertEqual(result.returncode, 1)
        objects = [json.loads(line) for line in result.stdout.splitlines()]
        # The shape lists are checked on decks with slides and masters (DriverContractTest).
        for entry in objects:
            self.assertIsInstance(entry.pop("shapes"), list)
        self.assertEqual(objects, [
            {"path": "flat3.ppt", "outcome": 0, "fixed": 3, "backup": "flat3 (Backup).ppt",
             "message": "Successfully fixed 3 flattened embedded objects."},
            {"path": "clean.ppt", "outcome": 1, "fixed": 0, "backup": None, "message": "No problems found."},
            {"path": "encrypted.ppt", "outcome": 2, "fixed": 0, "backup": None, "message": ENCRYPTED},
            {"path": weird, "outcome": 2, "fixed": 0, "backup": None, "message": NOT_PPT},
        ])
        self.assertIn("Summary: 4 files, 1 repaired, 3 objects fixed, 1 clean, 2 failed", result.stderr)

    def test_recursive_search_over_nested_folders(self):
        self.fixture("flat3.ppt", "root/a/flat3.ppt")
        self.fixture("nested.ppt", "root/a/b/NESTED.PPT")
        self.fixture("clean.ppt", "root/clean.ppt")
        self.fixture("encrypted.ppt", "root/c/encrypted.ppt")
        self.fixture("broken.ppt", "root/c/broken.ppt")
        self.fixture("flat3.ppt", "root/c/notes.txt")            # not a .ppt name
        self.fixture("flat3.ppt", "root/old (Backup).ppt")       # an earlier backup
        self.fixture("flat3.ppt", "elsewhere/linked.ppt")
        os.symlink(os.path.join(self.work, "elsewhere/linked.ppt"), os.path.join(self.work, "root/link.ppt"))
        os.symlink(os.path.join(self.work, "elsewhere"), os.path.join(self.work, "root/linkdir"))
        untouched = {p: read(os.path.join(self.work, p)) for p in
                     ("root/c/notes.txt", "root/old (Backup).ppt", "elsewhere/linked.ppt")}

        result = self.run_cli("--json", "-r", "root")
        self.assertEqual(result.returncode, 1)
        objects = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual([(o["path"], o["outcome"], o["fixed"]) for o in objects], [
            ("root/a/b/NESTED.PPT", 0, 4), ("root/a/flat3.ppt", 0, 3), ("root/c/broken.ppt", 2, 0),
            ("root/c/encrypted.ppt", 2, 0), ("root/clean.ppt", 1, 0)])
        self.assertEqual(result.stderr.splitlines()[-1],
                         "Summary: 5 files, 2 repaired, 7 objects fixed, 1 clean, 2 failed")
        for path, content in untouched.items():
            self.assertEqual(read(os.path.join(self.work, path)), content, path)
        self.assertTrue(os.path.exists(os.path.join(self.work, "root/a/b/NESTED (Backup).PPT")))
        self.assertEqual(sorted(os.listdir(os.path.join(self.work, "elsewhere"))), ["linked.ppt"])

        # A second run repairs nothing more and leaves the backups alone.
        again = self.run_cli("-r", "root")
        self.assertEqual(again.stdout.splitlines()[-1],
                         "Summary: 5 files, 0 repaired, 0 objects fixed, 3 clean, 2 failed")

    def test_recursive_search_takes_slide_shows_and_templates(self):
        decks = {"shows/a.ppt": "flat3.ppt", "shows/B.PPS": "nested.ppt", "shows/c/template.pot": "flat3.ppt",
                 "shows/c/Clean.Pot": "clean.ppt"}
        for dest, name in decks.items():
            self.fixture(name, dest)
        for backup in ("shows/a (Backup).ppt", "shows/B (Backup 2).PPS", "shows/c/template (Backup).pot"):
            self.fixture("clean.ppt", backup)
        self.fixture("flat3.ppt", "shows/new.pptx")
        gettext = os.path.join(self.work, "shows/po/messages.pot")
        os.makedirs(os.path.dirname(gettext))
        with open(gettext, "w") as f:
            f.write('# Translations template\nmsgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n')
        before = snapshot(self.work)

        result = self.run_cli("--json", "-r", "shows")
        self.assertEqual(result.returncode, 0, result.stderr)
        objects = [json.loads(line) for line in result.stdout.splitlines()]
        # Sorted byte by byte: capitals first.
        self.assertEqual([(o["path"], o["outcome"], o["fixed"], o["backup"]) for o in objects], [
            ("shows/B.PPS", 0, 4, "shows/B (Backup).PPS"),
            ("shows/a.ppt", 0, 3, "shows/a (Backup 1).ppt"),
            ("shows/c/Clean.Pot", 1, 0, None),
            ("shows/c/template.pot", 0, 3, "shows/c/template (Backup 1).pot")])
        self.assertEqual(result.stderr.splitlines()[-1], "Summary: 4 files, 3 repaired, 10 objects fixed, 1 clean, "
                         "0 failed, 1 skipped (not a PowerPoint 97-2003 file)")
        after = snapshot(self.work)
        for entry in objects:
            if entry["backup"]:
                self.assertEqual(after[entry["backup"]][0], before[entry["path"]][0], entry["backup"])
                self.assertNotEqual(after[entry["path"]][0], before[entry["path"]][0], entry["path"])
        repaired = {o["path"] for o in objects if o["backup"]} | {o["backup"] for o in objects if o["backup"]}
        def others(state):
            return {p: e for p, e in state.items() if p not in repaired and e[0] != "dir"}
        self.assertEqual(others(after), others(before))

        # A folder holding only the translation template has no deck to repair.
        only_gettext = self.run_cli("-r", "shows/po")
        self.assertEqual(only_gettext.returncode, 0)
        self.assertEqual(only_gettext.stderr,
                         "trimora-repair-cli: no PowerPoint 97-2003 files (.ppt, .pps, .pot) found in shows/po\n")
        self.assertEqual(only_gettext.stdout, "Summary: 0 files, 0 repaired, 0 objects fixed, 0 clean, 0 failed, "
                                              "1 skipped (not a PowerPoint 97-2003 file)\n")
        # Named on its own, it is tried as any file is, and refused.
        named = self.run_cli("shows/po/messages.pot")
        self.assertEqual(named.returncode, 1)
        self.assertIn(NOT_PPT, named.stdout + named.stderr)
        self.assertEqual(snapshot(self.work), after)

    def test_a_slide_show_that_cannot_be_read_is_reported_not_skipped(self):
        # Whether it is a presentation cannot be told: the repair says why it failed.
        if os.geteuid() != 0:
            self.skipTest("needs root to run the tool as another user")
        show = self.fixture("flat3.ppt", "shared/Show.pps")
        with open(os.path.join(self.work, "shared/messages.pot"), "w") as f:
            f.write('msgid ""\nmsgstr ""\n')
        for folder in (self.work, os.path.dirname(show)):
            os.chmod(folder, 0o755)
        os.chmod(show, 0o600)
        result = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 CLI, "--check", "-r", "shared"], capture_output=True, text=True, cwd=self.work)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("shared/Show.pps: ", result.stderr)
        self.assertIn("You do not have permission to use this file or its folder (error 13)", result.stderr)
        self.assertEqual(result.stdout.splitlines()[-1], "Summary: 1 file, 0 need repair, 0 objects found, 0 clean, "
                         "1 failed, 1 skipped (not a PowerPoint 97-2003 file)")

    def test_folder_without_recursive_is_refused(self):
        self.fixture("flat3.ppt", "sub/flat3.ppt")
        result = self.run_cli("sub")
        self.assertEqual(result.returncode, 1)
        self.assertIn("The selected file does not exist or cannot be accessed.", result.stderr)

    def test_file_headers_go_to_a_terminal_only(self):
        self.fixture("clean.ppt", "one.ppt")
        self.fixture("clean.ppt", "two.ppt")
        piped = self.run_cli("one.ppt", "two.ppt")
        self.assertNotIn("[1/2]", piped.stderr)

        with TerminalRun(["-j", "2", "one.ppt", "two.ppt"], self.work, self.env()) as terminal:
            status, stdout = terminal.finish()
        self.assertEqual(status, 0)
        self.assertEqual(stdout, piped.stdout)
        # Each header comes before its file's lines, so the two streams of one terminal read in order.
        self.assertEqual(terminal.shown, b"[1/2] one.ppt\r\n[2/2] two.ppt\r\n")

    # --- several files at once ------------------------------------------------

    def make_mixed_folder(self, folder, hard_link=True):
        """Repaired, clean, encrypted and broken decks, in folders, one of them also under a hard link."""
        layout = {"a/flat3.ppt": "flat3.ppt", "a/nested.ppt": "nested.ppt", "b/clean.ppt": "clean.ppt",
                  "b/encrypted.ppt": "encrypted.ppt", "b/broken.ppt": "broken.ppt", "shapes.ppt": "shapes.ppt",
                  "c/flat3 copy.ppt": "flat3.ppt"}
        for dest, name in layout.items():
            os.makedirs(os.path.dirname(os.path.join(folder, dest)), exist_ok=True)
            shutil.copy2(self.fixture_path(name), os.path.join(folder, dest))
        if hard_link:
            os.link(os.path.join(folder, "a/flat3.ppt"), os.path.join(folder, "c/hard.ppt"))

    def contents(self, folder):
        return {path: entry[0] for path, entry in snapshot(folder).items()}

    def test_several_jobs_print_what_one_job_prints(self):
        # The same file under three more names: only the first one repairs it.
        files = ["-r", ".", "a/flat3.ppt", "./a/flat3.ppt", "c/hard.ppt", "missing.ppt"]
        for mode in ([], ["--json"], ["--check", "--verbose"], ["--verbose"]):
            results = {}
            for jobs in ("1", "2", "3"):
                for merged in (False, True):
                    folder = os.path.join(self.work, "run")
                    self.make_mixed_folder(folder)
                    args = [CLI, "-j", jobs, *mode, *files]
                    if merged:
                        result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                                cwd=folder, env=self.env())
                        outputs = (result.returncode, result.stdout)
                    else:
                        result = subprocess.run(args, capture_output=True, cwd=folder, env=self.env())
                        outputs = (result.returncode, result.stdout, result.stderr)
                    results[(jobs, merged)] = (outputs, self.contents(folder))
                    shutil.rmtree(folder)
            with self.subTest(mode=mode):
                for jobs in ("2", "3"):
                    for merged in (False, True):
                        self.assertEqual(results[(jobs, merged)], results[("1", merged)], (jobs, merged))
                (status, stdout, stderr), _ = results[("1", False)]
                self.assertEqual(status, 1)
                self.assertIn(b"Summary: 12 files, ", stdout + stderr)
                self.assertEqual(stderr.count(b"does not exist or cannot be accessed"), 1)
                if mode == ["--json"]:
                    entries = [json.loads(line) for line in stdout.splitlines()]
                    self.assertEqual([e["outcome"] for e in entries[-4:]], [1, 1, 1, 2])
        self.assertEqual(os.listdir(self.tmp), [])

    def test_closed_standard_descriptors_never_reach_a_deck(self):
        # Started with 0-2 closed (a service manager, a cron wrapper): the
        # files the jobs open must not take those numbers and receive report
        # lines. The step hook writes to standard error at every step too.
        closed = ["sh", "-c", 'exec "$@" <&- >&- 2>&-', "sh"]
        files = ["-j", "2", "--json", "-r", "."]
        env = dict(self.env(), TRIMORA_TEST_STEP_DELAY_MS="1")
        results = {}
        for way in ("open", "closed"):
            folder = os.path.join(self.work, way)
            self.make_mixed_folder(folder)
            prefix = closed if way == "closed" else []
            result = subprocess.run(prefix + [CLI, *files], capture_output=True, cwd=folder, env=env)
            results[way] = (result.returncode, self.contents(folder))
        self.assertEqual(results["closed"], results["open"])
        self.assertIn(os.path.join("a", "flat3 (Backup).ppt"), results["open"][1])
        # A list to be read on a closed standard input is still a usage error.
        before = snapshot(self.work)
        listed = subprocess.run(closed + [CLI, "--files-from", "-"], cwd=self.work, env=self.env())
        self.assertEqual(listed.returncode, 2)
        self.assertEqual(snapshot(self.work), before)

    # --- lists of files -------------------------------------------------------

    def paths_of(self, result):
        self.assertEqual(result.stdout.count("\n"), len(result.stdout.splitlines()))
        return [json.loads(line)["path"] for line in result.stdout.splitlines()]

    def test_files_from_a_newline_list_after_the_arguments_with_folders_searched(self):
        self.fixture("clean.ppt", "first.ppt")
        self.fixture("flat3.ppt", "a b.ppt")
        self.fixture("flat3.ppt", "sub dir/x.ppt")
        self.fixture("clean.ppt", "sub dir/y.PPT")
        self.fixture("clean.ppt", "tab\there \u00e9.ppt")
        with open(os.path.join(self.work, "list.txt"), "w") as f:
            f.write("a b.ppt\n\nsub dir\ntab\there \u00e9.ppt")  # no newline after the last name
        result = self.run_cli("--json", "-r", "first.ppt", "--files-from", "list.txt")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.paths_of(result),
                         ["first.ppt", "a b.ppt", "sub dir/x.ppt", "sub dir/y.PPT", "tab\there \u00e9.ppt"])
        self.assertIn("Summary: 5 files, 2 repaired", result.stderr)

        # Without -r a listed folder is a path like any other: not a file.
        again = self.run_cli("--json", "--files-from", "list.txt")
        self.assertEqual([json.loads(line)["outcome"] for line in again.stdout.splitlines()], [1, 2, 1])

    def test_files_from_a_nul_list_on_standard_input_from_find(self):
        names = ["plain.ppt", "with space.ppt", "new\nline.ppt", "deep/er/x y.ppt"]
        for name in names:
            self.fixture("flat3.ppt", name)
        command = "find . -name '*.ppt' -print0 | sort -z | %s --json -j 2 --files-from - -0" % shlex.quote(CLI)
        result = subprocess.run(command, shell=True, capture_output=True, text=True, cwd=self.work, env=self.env())
        self.assertEqual(result.returncode, 0, result.stderr)
        entries = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual(sorted(e["path"] for e in entries), sorted("./" + n for n in names))
        self.assertEqual({(e["outcome"], e["fixed"]) for e in entries}, {(0, 3)})
        self.assertTrue(os.path.isfile(os.path.join(self.work, "new\nline (Backup).ppt")))

    def test_files_from_problems_are_usage_errors_that_touch_nothing(self):
        deck = self.fixture("flat3.ppt")
        with open(os.path.join(self.work, "nul.list"), "wb") as f:
            f.write(b"flat3.ppt\nfl\0at3.ppt\n")
        os.mkdir(os.path.join(self.work, "folder.list"))
        before = snapshot(self.work)
        cases = [
            (["--files-from", "missing.list"], "cannot read the file list missing.list: No such file or directory"),
            (["--files-from", "folder.list"], "cannot read the file list folder.list: it is a folder"),
            (["--files-from", "nul.list"], "cannot read the file list nul.list: line 2 holds a NUL byte"),
            (["--files-from", "nul.list", "--files-from", "missing.list"], "line 2 holds a NUL byte"),
            (["-0", deck], "-0 applies to --files-from lists, and none is given"),
            (["--files-from"], "option '--files-from' needs an argument"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.run_cli(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertIn(message, result.stderr)
        self.assertEqual(snapshot(self.work), before)

    # --- paths exactly as given and output that cannot be written -----------

    def test_paths_are_used_exactly_as_given(self):
        # Each name, next to the name that trimming it or replacing its stray byte would give.
        names = {b" lead.ppt": b"lead.ppt", b"trail.ppt ": b"trail.ppt", b"caf\xe9.ppt": b"caf\xef\xbf\xbd.ppt",
                 b"\tboth.ppt\r": b"both.ppt"}
        ways = [
            ("arguments", list(names), None),
            ("--files-from - -0", ["--files-from", "-", "-0"], b"".join(n + b"\0" for n in names)),
            # Every byte but the newline, as xargs -d '\n' reads a list: the \r stays.
            ("--files-from FILE", ["--files-from", os.path.join(self.tmp, "list")], b"".join(n + b"\n" for n in names)),
        ]
        original = read(self.fixture_path("flat3.ppt"))
        for way, args, listed in ways:
            with self.subTest(way=way):
                folder = os.fsencode(tempfile.mkdtemp(dir=self.work))
                for name in list(names) + list(names.values()):
                    shutil.copy2(self.fixture_path("flat3.ppt"), os.path.join(folder, name))
                if way == "--files-from FILE":
                    with open(args[1], "wb") as f:
                        f.write(listed)
                result = subprocess.run([CLI, "--json", *args], input=listed if "-0" in args else None,
                                        capture_output=True, cwd=folder, env=self.env())
                self.assertEqual(result.returncode, 0, result.stderr)
                entries = [json.loads(line) for line in result.stdout.decode().splitlines()]
                exact = []
                for entry in entries:
                    path = base64.b64decode(entry["path_bytes"]) if "path_bytes" in entry else entry["path"].encode()
                    backup = (base64.b64decode(entry["backup_bytes"]) if "backup_bytes" in entry
                              else entry["backup"].encode())
                    # The bytes are given exactly when the readable text cannot give them.
                    self.assertEqual("path_bytes" in entry, path == b"caf\xe9.ppt")
                    self.assertEqual("backup_bytes" in entry, path == b"caf\xe9.ppt")
                    self.assertEqual(entry["path"].encode(),
                                     path.decode("utf-8", "replace").encode())
                    self.assertEqual((entry["outcome"], entry["fixed"]), (0, 3))
                    self.assertEqual(read(os.path.join(folder, backup)), original)
                    self.assertNotEqual(read(os.path.join(folder, path)), original)
                    exact.append(path)
                self.assertEqual(exact, list(names))
                for decoy in names.values():
                    self.assertEqual(read(os.path.join(folder, decoy)), original, decoy)
                # The names, their look-alikes and one backup per name: nothing else.
                self.assertEqual(len(os.listdir(folder)), 3 * len(names))

    def test_output_that_cannot_be_written_ends_with_status_1(self):
        """As GNU tools do: a message on standard error and status 1; the run stops at its next safe point."""
        repaired, untouched = "repaired", "untouched"
        full = "full"
        prefix = "trimora-repair-cli: "
        enospc = prefix + "write error: No space left on device"
        stopped = prefix + "a.ppt: The repair was stopped before it finished. Your file has not been modified.\n"
        cases = [
            # name, arguments, stdout, stderr, what stderr says (None: it is the full one), what becomes of a and b
            ("--json > /dev/full", ["--json", "a.ppt"], full, None, enospc + "\n", (repaired, untouched)),
            ("status lines > /dev/full", ["a.ppt"], full, None, stopped + enospc + "\n", (untouched, untouched)),
            ("--json -j 1 > /dev/full stops before the next file", ["--json", "-j", "1", "a.ppt", "b.ppt"], full,
             None, "Summary: 1 file, 1 repaired, 3 objects fixed, 0 clean, 0 failed\n" + enospc +
             "; the remaining 1 files were not touched\n", (repaired, untouched)),
            ("--json into a closed pipe", ["--json", "a.ppt"], "closed pipe", None,
             prefix + "write error: Broken pipe\n", (repaired, untouched)),
            ("summary 2> /dev/full", ["--json", "a.ppt", "b.ppt"], None, full, None, (repaired, repaired)),
            ("--help > /dev/full", ["--help"], full, None, enospc + "\n", (untouched, untouched)),
            ("--version > /dev/full", ["--version"], full, None, enospc + "\n", (untouched, untouched)),
        ]
        original = read(self.fixture_path("flat3.ppt"))
        for name, args, stdout, stderr, message, states in cases:
            with self.subTest(name):
                folder = tempfile.mkdtemp(dir=self.work)
                decks = [os.path.join(folder, deck) for deck in ("a.ppt", "b.ppt")]
                for deck in decks:
                    shutil.copy2(self.fixture_path("flat3.ppt"), deck)
                streams = {}
                with open("/dev/full", "wb") as devfull:
                    for which, target in (("stdout", stdout), ("stderr", stderr)):
                        if target == full:
                            streams[which] = devfull
                        elif target == "closed pipe":
                            reader, writer = os.pipe()
                            os.close(reader)
                            streams[which] = writer
                        else:
                            streams[which] = subprocess.PIPE
                    try:
                        result = subprocess.run([CLI, *args], cwd=folder, env=self.env(), **streams)
                    finally:
                        if stdout == "closed pipe":
                            os.close(streams["stdout"])
                self.assertEqual(result.returncode, 1)
                if message is not None:
                    self.assertEqual(result.stderr.decode(), message)
                for deck, state in zip(decks, states):
                    self.assertEqual(read(deck) == original, state == untouched, deck)
                    backup = deck[:-len(".ppt")] + " (Backup).ppt"
                    self.assertEqual(os.path.exists(backup), state == repaired, backup)

    def test_an_empty_list_is_an_empty_run(self):
        result = subprocess.run([CLI, "--files-from", "-", "-0"], input=b"", capture_output=True, text=False,
                                cwd=self.work, env=self.env())
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, b"Summary: 0 files, 0 repaired, 0 objects fixed, 0 clean, 0 failed\n", b""))

    def test_gnu_parallel_with_two_local_slots_as_the_readme_shows(self):
        if shutil.which("parallel") is None or shutil.which("jq") is None:
            self.skipTest("GNU parallel or jq is not installed (scripts/install-deps.sh installs both)")
        decks = os.path.join(self.work, "decks")
        # Runs on several machines are separate processes: no file is listed twice.
        self.make_mixed_folder(decks, hard_link=False)
        for i in range(6):
            self.fixture("flat3.ppt", "decks/more/deck %d.ppt" % i)
        self.fixture("flat3.ppt", "decks/more/Show.PPS")
        self.fixture("flat3.ppt", "decks/more/Show (Backup).PPS")
        with open(os.path.join(decks, "more/messages.pot"), "w") as f:
            f.write('msgid ""\nmsgstr ""\n')
        reference = os.path.join(self.work, "reference")
        shutil.copytree(decks, reference)
        with open(os.path.join(self.work, "hosts.txt"), "w") as f:
            f.write("2/:\n")  # this machine, two runs at a time; a host is "1/user@host"
        # The README's recipe, with smaller blocks so that both slots get work.
        recipe = """
            find "$PWD/decks" -type f ! -name '* (Backup).*' ! -name '* (Backup [1-9]).*' \\
                \( -iname '*.ppt' -o \( -iname '*.pps' -o -iname '*.pot' \) \\
                   -exec sh -c 'od -An -tx1 -N8 "$1" | grep -q "d0 cf 11 e0 a1 b1 1a e1"' sh {} \\; \) \\
                -print0 > decks.list
            parallel --sshloginfile hosts.txt --pipe --recend '\\0' -N 3 \\
                "$CLI" --json --files-from - -0 < decks.list > report.jsonl 2> runs.log || true
            jq -s '{files: length, repaired: map(select(.outcome == 0)) | length,
                    objects: map(.fixed) | add, clean: map(select(.outcome == 1)) | length,
                    failed: map(select(.outcome == 2)) | length}' report.jsonl > summary.json
        """
        subprocess.run(["bash", "-euc", recipe], check=True, cwd=self.work, env=dict(self.env(), CLI=CLI))
        with open(os.path.join(self.work, "runs.log")) as f:
            runs = f.read()
        self.assertGreaterEqual(runs.count("Summary: 3 files"), 2, runs)  # more than one run took part
        with open(os.path.join(self.work, "report.jsonl")) as f:
            merged = sorted(f.read().replace(decks, "DECKS").splitlines())
        with open(os.path.join(self.work, "summary.json")) as f:
            summary = json.load(f)

        single = self.run_cli("--json", "-j", "1", "-r", reference)
        self.assertEqual(merged, sorted(single.stdout.replace(reference, "DECKS").splitlines()))
        self.assertIn("Summary: %(files)d files, %(repaired)d repaired, %(objects)d objects fixed, "
                      "%(clean)d clean, %(failed)d failed" % summary, single.stderr)
        self.assertEqual(self.contents(decks), self.contents(reference))

    # --- real files -----------------------------------------------------------

    def test_corpus_files(self):
        corpus = os.environ.get("TRIMORA_CORPUS_DIR", "")
        if not os.path.isdir(corpus):
            self.skipTest("corpus folder absent (TRIMORA_CORPUS_DIR)")
        folder = os.path.join(self.work, "corpus")
        shutil.copytree(corpus, folder)
        before = snapshot(folder)
        result = self.run_cli("--json", "-r", folder)
        outcomes = {os.path.basename(o["path"]): o for o in map(json.loads, result.stdout.splitlines())}
        expected_failures = {"poi--Password_Protected-hello.ppt", "fc--ecdl_paris.ppt",
                             "poi--clusterfuzz-testcase-minimized-POIHSLFFuzzer-5962760801091584.ppt"}
        for name, entry in outcomes.items():
            with self.subTest(name=name):
                if name.startswith("derived--"):
                    self.assertEqual((entry["outcome"], entry["fixed"]), (0, 1))
                    backup = entry["backup"]
                    self.assertEqual(read(backup), read(os.path.join(corpus, name)))
                elif name in expected_failures:
                    self.assertEqual(entry["outcome"], 2)
                    self.assertEqual(snapshot(folder)[name][0], before[name][0])
                else:
                    self.assertEqual(entry["outcome"], 1)
                    self.assertEqual(snapshot(folder)[name], before[name])
        self.assertEqual(result.returncode, 1)


BIG_DECK_MIB = 200  # big enough that its work is spread over many progress steps


class DriverContractTest(CliCase):
    """What the tool shows of the repair driver's shape lists, progress and stop flag."""

    SHAPES = [
        {"embedding": [], "slide": "2", "id": 3074},
        {"embedding": [], "slide": "master", "id": 1026},
        {"embedding": [], "slide": "notes", "id": 4097},
        {"embedding": [], "slide": "handout", "id": 5121},
        {"embedding": [1, 2], "slide": "1", "id": 2049},
        {"embedding": [1, 2], "slide": "master", "id": 1026},
    ]
    SHAPE_LINES = [
        "  shape 3074 on slide 2",
        "  shape 1026 on master",
        "  shape 4097 on notes",
        "  shape 5121 on handout",
        "  shape 2049 on slide 1 in embedded presentation 1 > 2",
        "  shape 1026 on master in embedded presentation 1 > 2",
    ]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.big = os.path.join(cls.fixtures, "big.ppt")
        subprocess.run([FIXTURE_MAKER, "--large", cls.big, str(BIG_DECK_MIB)], check=True, stdout=subprocess.DEVNULL)

    def test_verbose_lists_the_shapes_under_the_files_lines(self):
        deck = self.fixture("shapes.ppt")
        checked = self.run_cli("--check", "--verbose", deck)
        self.assertEqual(checked.returncode, 3, checked.stderr)
        self.assertEqual(checked.stdout.splitlines(),
                         ["Checking file:", "shapes.ppt", "6 flattened embedded objects found", *self.SHAPE_LINES])

        self.fixture("clean.ppt")
        repaired = self.run_cli("-v", deck, "clean.ppt")
        self.assertEqual(repaired.returncode, 0, repaired.stderr)
        self.assertEqual(repaired.stdout.splitlines(), [
            "Checking file:", "shapes.ppt", "Backing up your file as:", "shapes (Backup).ppt",
            "Successfully fixed 6 flattened embedded objects.", *self.SHAPE_LINES,
            "Checking file:", "clean.ppt", "No problems found.",
            "Summary: 2 files, 1 repaired, 6 objects fixed, 1 clean, 0 failed"])

    def test_json_lists_the_same_shapes(self):
        deck = self.fixture("shapes.ppt")
        checked = json.loads(self.run_cli("--json", "--check", deck).stdout)
        self.assertEqual((checked["fixed"], checked["shapes"]), (6, self.SHAPES))
        repaired = json.loads(self.run_cli("--json", "--verbose", deck).stdout)
        self.assertEqual((repaired["outcome"], repaired["shapes"]), (0, self.SHAPES))
        again = json.loads(self.run_cli("--json", deck).stdout)
        self.assertEqual((again["outcome"], again["shapes"]), (1, []))

    def slow_env(self):
        # A fast machine repairs the big deck within a second: the driver is
        # held back to take at least a few seconds, so that a progress line
        # and a signal reach it while it runs.
        return dict(self.env(), TRIMORA_TEST_DRIVER_MIN_MS="5000")

    def big_copy(self, name="big.ppt"):
        target = os.path.join(self.work, name)
        shutil.copyfile(self.big, target)
        return target

    def test_progress_line_on_a_terminal_and_nothing_on_a_pipe(self):
        self.big_copy()
        with TerminalRun(["big.ppt"], self.work, self.slow_env()) as terminal:
            status, stdout = terminal.finish(timeout=600)
        self.assertEqual(status, 0, terminal.shown)
        self.assertEqual(stdout.splitlines()[:2], ["Checking file:", "big.ppt"])
        lines = re.findall(rb"\r(big\.ppt: (\d+)% of (\d+\.\d) MiB)\x1b\[K", terminal.shown)
        self.assertTrue(lines, "no progress line: %r" % terminal.shown[:400])
        percents = [int(percent) for _, percent, _ in lines]
        self.assertEqual(percents, sorted(percents))
        self.assertLess(percents[0], 100, "progress shown only once the work was done")
        self.assertEqual({size for _, _, size in lines}, {b"%.1f" % (os.path.getsize(self.big) / 2 ** 20)})
        # The line is erased when the file is done, and nothing else is written to the terminal.
        self.assertTrue(terminal.shown.endswith(b"\r\x1b[K"), terminal.shown[-200:])
        self.assertEqual(re.sub(rb"\r[^\r]*\x1b\[K", b"", terminal.shown), b"")

        for name in os.listdir(self.work):
            os.remove(os.path.join(self.work, name))
        self.big_copy()
        piped = self.run_cli("big.ppt")
        self.assertEqual((piped.returncode, piped.stdout), (0, stdout))
        self.assertEqual(piped.stderr, "")

    def test_a_signal_stops_a_long_repair_and_leaves_everything_as_it_was(self):
        cases = [([signal.SIGINT], 130), ([signal.SIGINT, signal.SIGINT], 130), ([signal.SIGTERM], 143)]
        for signals, status in cases:
            for name in os.listdir(self.work):
                os.remove(os.path.join(self.work, name))
            self.big_copy()
            self.fixture("flat3.ppt", "later 1.ppt")
            self.fixture("flat3.ppt", "later 2.ppt")
            before = snapshot(self.work)
            with self.subTest(signals=signals), subprocess.Popen(
                    [CLI, "-j", "1", "big.ppt", "later 1.ppt", "later 2.ppt"], stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, cwd=self.work, env=self.slow_env()) as process:
                try:
                    # The file's first lines come before the repair starts; a second later it is under way.
                    self.assertEqual([process.stdout.readline(), process.stdout.readline()],
                                     [b"Checking file:\n", b"big.ppt\n"])
                    time.sleep(1)
                    self.assertIsNone(process.poll(), "the repair ended within a second")
                    for number in signals:
                        process.send_signal(number)
                        time.sleep(0.05)
                    stdout, stderr = process.communicate(timeout=60)
                finally:
                    if process.poll() is None:
                        process.kill()
                self.assertEqual(process.returncode, status, stderr)
                self.assertTrue(stderr.endswith(b"interrupted; the remaining 2 files were not touched\n"), stderr)
                self.assertNotIn(b"later", stdout)
                self.assertEqual(snapshot(self.work), before)
                self.assertEqual(os.listdir(self.tmp), [])


def main():
    global CLI, FIXTURE_MAKER, VERSION
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--version", required=True)
    args, rest = parser.parse_known_args()
    if not any(not arg.startswith("-") for arg in rest):
        rest.append("CliTest")
    CLI, FIXTURE_MAKER, VERSION = os.path.abspath(args.cli), os.path.abspath(args.fixtures), args.version
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
