"""Runs trimora-repair-cli as a user would and checks what it does on disk."""

import argparse
import hashlib
import json
import os
import pty
import shutil
import subprocess
import sys
import tempfile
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


class CliTest(unittest.TestCase):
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
        for option in ("--recursive", "--check", "--output", "--json", "--version"):
            self.assertIn(option, result.stdout)
        version = self.run_cli("--version")
        self.assertEqual((version.returncode, version.stdout), (0, "trimora-repair-cli %s\n" % VERSION))

    def test_usage_errors_exit_2_and_touch_nothing(self):
        deck = self.fixture("flat3.ppt")
        other = self.fixture("clean.ppt")
        before = snapshot(self.work)
        for args in ([], ["--bogus", deck], ["-x", deck], ["-o"], ["-o", "out.ppt", deck, other],
                     ["--check", "-o", "out.ppt", deck], ["-o", "", deck], ["-r", "-o", "out.ppt", self.work]):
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

    def test_folder_without_recursive_is_refused(self):
        self.fixture("flat3.ppt", "sub/flat3.ppt")
        result = self.run_cli("sub")
        self.assertEqual(result.returncode, 1)
        self.assertIn("The selected file does not exist or cannot be accessed.", result.stderr)

    def test_progress_goes_to_a_terminal_only(self):
        self.fixture("clean.ppt", "one.ppt")
        self.fixture("clean.ppt", "two.ppt")
        piped = self.run_cli("one.ppt", "two.ppt")
        self.assertNotIn("[1/2]", piped.stderr)

        master, slave = pty.openpty()
        try:
            env = dict(os.environ, TMPDIR=self.tmp)
            process = subprocess.run([CLI, "one.ppt", "two.ppt"], stdout=subprocess.PIPE, stderr=slave,
                                     cwd=self.work, env=env)
            os.close(slave)
            slave = None
            shown = b""
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
        finally:
            if slave is not None:
                os.close(slave)
            os.close(master)
        self.assertEqual(process.returncode, 0)
        self.assertIn(b"[1/2] one.ppt", shown)
        self.assertIn(b"[2/2] two.ppt", shown)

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


def main():
    global CLI, FIXTURE_MAKER, VERSION
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--version", required=True)
    args, rest = parser.parse_known_args()
    CLI, FIXTURE_MAKER, VERSION = os.path.abspath(args.cli), os.path.abspath(args.fixtures), args.version
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
