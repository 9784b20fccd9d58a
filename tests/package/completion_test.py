#!/usr/bin/env python3
"""Loads the bash completion of trimora-repair-cli the way bash-completion
does (its framework first, then the script), and asks it what a TAB offers
for a table of command lines, in a folder with presentations, other files and
subfolders.

Usage: completion_test.py --cli <trimora-repair-cli> --script <completion script>
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

CLI = None
SCRIPT = None
FRAMEWORK = "/usr/share/bash-completion/bash_completion"
# What a path completes to in the files folder: .ppt, .pps and .pot in any case, and folders.
DECKS_AND_FOLDERS = ["OLD.PPT", "Q3.ppt", "Show.pps", "Tpl.Pot", "decks"]

# Calls the function the script registered for the command, with the words of
# the line as bash passes them (the last one is the word under the cursor),
# and prints what it offers, one per line.
DRIVER = r"""
source "$FRAMEWORK"
source "$SCRIPT"
registration=$(complete -p trimora-repair-cli) || exit 1
function=${registration#*-F }
function=${function%% *}
COMP_WORDS=(trimora-repair-cli "$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE=$LINE
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
"$function" trimora-repair-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
"""

FUTURE_HELP = """Usage: trimora-repair-cli [OPTION]... PATH...

  -r, --recursive    search folders
  -j, --jobs N       repair N files at a time
      --files-from FILE  read the paths from FILE
  -0                 the paths in FILE end with a zero byte
  -h, --help         show this help and exit
"""


class CompletionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="trimora-completion-")
        # The program is found on PATH under its installed name, as after an install.
        cls.bin = os.path.join(cls.work, "bin")
        os.mkdir(cls.bin)
        os.symlink(os.path.abspath(CLI), os.path.join(cls.bin, "trimora-repair-cli"))
        # A stand-in whose help has options of the forms still to come: the
        # completion must read them as it reads the real ones.
        cls.future_bin = os.path.join(cls.work, "future")
        os.mkdir(cls.future_bin)
        stand_in = os.path.join(cls.future_bin, "trimora-repair-cli")
        with open(stand_in, "w") as f:
            f.write("#!/bin/sh\ncat <<'EOF'\n" + FUTURE_HELP + "EOF\n")
        os.chmod(stand_in, 0o755)
        cls.files = os.path.join(cls.work, "files")
        os.makedirs(os.path.join(cls.files, "decks"))
        for name in ("Q3.ppt", "OLD.PPT", "Show.pps", "Tpl.Pot", "notes.txt", "deck.pptx", "old.potx",
                     os.path.join("decks", "inner.ppt")):
            open(os.path.join(cls.files, name), "w").close()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def offered(self, *words, bin_dir=None):
        """What a TAB after the given words offers. A word "=" stands for the
        break bash makes at an equals sign, as in --output=FILE."""
        line = "trimora-repair-cli " + " ".join(words).replace(" = ", "=").replace(" =", "=")
        env = dict(os.environ, FRAMEWORK=FRAMEWORK, SCRIPT=SCRIPT, LINE=line,
                   PATH=(bin_dir or self.bin) + os.pathsep + os.environ["PATH"])
        result = subprocess.run(["bash", "--norc", "--noprofile", "-c", DRIVER, "driver", *words],
                                cwd=self.files, env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return sorted(filter(None, result.stdout.split("\n")))

    def test_options_complete_from_a_prefix(self):
        self.assertEqual(self.offered("--ch"), ["--check"])
        self.assertEqual(self.offered("--rec"), ["--recursive"])
        self.assertEqual(self.offered("-r", "--js"), ["--json"])

    def test_every_option_of_the_help_is_offered(self):
        # The options come from --help, so an option added there completes too.
        help_text = subprocess.run([CLI, "--help"], capture_output=True, text=True, check=True).stdout
        options = set(re.findall(r"^\s+(?:-\w, )?(--[\w-]+)", help_text, re.MULTILINE))
        self.assertIn("--check", options)
        self.assertTrue(options <= set(self.offered("-")), f"{options} not all in {self.offered('-')}")

    def test_paths_offer_presentations_and_folders(self):
        cases = [
            (("",), DECKS_AND_FOLDERS),
            (("Q",), ["Q3.ppt"]),
            (("S",), ["Show.pps"]),
            (("-r", "d"), ["decks"]),
            (("--check", "--json", ""), DECKS_AND_FOLDERS),
            (("decks/",), ["decks/inner.ppt"]),
            # After "--" a word starting with a dash is a file name, not an option.
            (("--", "--ch"), []),
            (("--", ""), DECKS_AND_FOLDERS),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(self.offered(*words), expected)

    def test_an_option_taking_a_file_offers_any_file(self):
        everything = ["OLD.PPT", "Q3.ppt", "Show.pps", "Tpl.Pot", "deck.pptx", "decks", "notes.txt", "old.potx"]
        cases = [
            (("-o", ""), everything),
            (("--output", ""), everything),
            (("--output", "=", ""), everything),
            (("--output", "=", "no"), ["notes.txt"]),
            (("-o", "no"), ["notes.txt"]),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(self.offered(*words), expected)

    def test_options_added_to_the_help_complete_by_their_argument(self):
        cases = [
            (("-",), ["--files-from", "--help", "--jobs", "--recursive", "-0"]),
            (("--j",), ["--jobs"]),
            (("-j", ""), []),
            (("--jobs", ""), []),
            (("--files-from", "no"), ["notes.txt"]),
            (("-j", "2", ""), DECKS_AND_FOLDERS),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(self.offered(*words, bin_dir=self.future_bin), expected)


def main():
    global CLI, SCRIPT
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--script", required=True)
    args, rest = parser.parse_known_args()
    CLI, SCRIPT = os.path.abspath(args.cli), os.path.abspath(args.script)
    if not os.path.exists(FRAMEWORK):
        sys.exit(f"{FRAMEWORK} is missing (package bash-completion)")
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
