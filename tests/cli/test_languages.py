"""Runs trimora-repair-cli in other languages, as a user would: every line a
person reads is translated (a pseudo-translation, which wraps every text in
[[...]], shows any that is not), a real deck is checked in German, --json
gives the same bytes in every language, the language is chosen as GNU
programs choose it, and catalogues come from beside the program, never from
the working folder.

Usage: test_languages.py --cli <trimora-repair-cli> --fixtures <trimora-cli-fixtures>
                         --locale-dir <build folder>/locale
"""
import argparse
import gettext
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

CLI = None
FIXTURE_MAKER = None
LOCALE_DIR = None
PROGRAM = "trimora-repair-cli"
DOMAIN = "trimora-repair"
# The languages with a catalogue, and the system locale each one runs under.
LANGUAGES = {"de": "de_DE", "es": "es_ES", "fr": "fr_FR", "it": "it_IT", "ja": "ja_JP", "nl": "nl_NL",
             "pl": "pl_PL", "pt_BR": "pt_BR"}
CORPUS_DECK = "derived--ole2-embedding-2003-flat-first.ppt"


def make_locales(folder, names):
    """System locales for the tests, built into folder (for LOCPATH) so that nothing is installed."""
    for name in names:
        target = os.path.join(folder, name + ".UTF-8")
        if not os.path.isdir(target):
            # localedef warns about some locales' sources and still writes them.
            subprocess.run(["localedef", "-i", name, "-f", "UTF-8", target], capture_output=True)
        if not os.path.isdir(target):
            raise unittest.SkipTest("cannot build the locale %s (is the locales package installed?)" % name)


def catalogue(language):
    return gettext.translation(DOMAIN, localedir=LOCALE_DIR, languages=[language])


def without_pseudo(line):
    """The line with every [[...]] taken out, innermost first, then every
    error detail in single brackets (codes, and the system's or a library's
    own words: technical, and not ours to translate)."""
    while True:
        shorter = re.sub(r"\[\[(?:(?!\[\[|\]\]).)*\]\]", "", line)
        if shorter == line:
            break
        line = shorter
    rest, depth = "", 0
    for c in line:
        depth += c == "["
        if depth == 0:
            rest += c
        depth -= c == "]" and depth > 0
    return rest


class LanguageCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fixtures = tempfile.mkdtemp(prefix="trimora-lang-fixtures-")
        subprocess.run([FIXTURE_MAKER, cls.fixtures], check=True)
        cls.locales = tempfile.mkdtemp(prefix="trimora-locales-")
        make_locales(cls.locales, sorted(set(LANGUAGES.values())))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.fixtures)
        shutil.rmtree(cls.locales)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trimora-lang-")
        self.tmp = tempfile.mkdtemp(prefix="trimora-lang-tmp-")

    def tearDown(self):
        shutil.rmtree(self.work)
        shutil.rmtree(self.tmp)

    def env(self, **settings):
        """The environment of a run: nothing of the caller's language, then settings."""
        env = {k: v for k, v in os.environ.items()
               if k not in ("LANGUAGE", "LANG") and not k.startswith("LC_")}
        env.update(TMPDIR=self.tmp, LOCPATH=self.locales)
        env.update(settings)
        return env

    def run_cli(self, *args, env, cli=None, cwd=None):
        return subprocess.run([cli or CLI, *args], capture_output=True, env=env, cwd=cwd or self.work)

    def fixture(self, name, folder=None):
        folder = folder or self.work
        os.makedirs(folder, exist_ok=True)
        target = os.path.join(folder, name)
        shutil.copy2(os.path.join(self.fixtures, name), target)
        return target


PLACEHOLDER = re.compile(r"%(?:\d+\$)?s")


def pseudo_texts():
    """Every text of the pseudo-translation, line by line, without its [[...]]."""
    texts = set()
    for value in catalogue("x-pseudo")._catalog.values():
        for line in value.split("\n"):
            wrapped = re.fullmatch(r"\s*\[\[(.*)\]\]\s*", line, re.S)
            if wrapped:
                texts.add(wrapped.group(1))
    return texts


def filled_text_pattern(texts, names):
    """A known text with each value a name the user gave, a number, or a
    text already found translated (the mark \\x00 stands for one)."""
    value = r"(?:\x00|0x[0-9A-F]+|%s|[^A-Za-z\x00])*" % "|".join(
        [re.escape(name) for name in sorted(names, key=len, reverse=True)] or ["(?!)"])
    alternatives = []
    for text in texts:
        parts = PLACEHOLDER.split(text)
        alternatives.append("(?:%s)" % ("(?:%s)" % value).join(re.escape(part) for part in parts))
    return re.compile("|".join(alternatives), re.S)


def unmarked_value(line, pattern):
    """The first text in [[...]], innermost first, that is no known text
    with translated values: a value in English that nobody marked. Error
    details of the system's or a library's own ("errno(2) - ...") are not ours."""
    while True:
        close = line.find("]]")
        begin = line.rfind("[[", 0, close) if close >= 0 else -1
        if begin < 0:
            return None
        inner = line[begin + 2:close]
        if not pattern.fullmatch(inner) and not re.match(r"(?:errno|HRESULT|zlib)\(", inner):
            return inner
        line = line[:begin] + "\x00" + line[close + 2:]


class PseudoTranslationTest(LanguageCase):
    """Under the pseudo-translation, a line with words outside [[...]] is a text nobody marked, and so is
    a wrapped text whose values are English words: a text put together from pieces nobody marked."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.texts = pseudo_texts()

    def assert_all_marked(self, result, names=()):
        # Names and paths are the user's, the program's name and system
        # messages are not ours to translate.
        allowed = sorted({PROGRAM, self.work, *names}, key=len, reverse=True)
        pattern = filled_text_pattern(self.texts, allowed)
        for stream in (result.stdout, result.stderr):
            for line in stream.decode().splitlines():
                rest = without_pseudo(line)
                for text in allowed:
                    rest = rest.replace(text, "")
                self.assertNotRegex(rest, r"[A-Za-z]{2,}", "not translated: %r" % line)
                self.assertIsNone(unmarked_value(line, pattern), "English inside a translated text: %r" % line)

    def pseudo(self):
        return self.env(LC_ALL="C.UTF-8", LANGUAGE="x-pseudo")

    def test_every_line_of_a_run_is_translated(self):
        flat = self.fixture("flat3.ppt")
        nested = self.fixture("nested.ppt")
        clean = self.fixture("clean.ppt")
        broken = self.fixture("broken.ppt")
        encrypted = self.fixture("encrypted.ppt")
        shapes = self.fixture("shapes.ppt")
        empty = os.path.join(self.work, "empty folder")
        os.mkdir(empty)
        missing_list = os.path.join(self.work, "no list")
        names = ["missing.ppt", "flat3.ppt", "flat3 (Backup).ppt", "nested.ppt", "nested (Backup).ppt", "clean.ppt",
                 "broken.ppt", "encrypted.ppt", "shapes.ppt", "shapes (Backup).ppt", os.strerror(2)]
        original = os.path.join(self.fixtures, "flat3.ppt")
        # A repair whose compound file was damaged afterwards: the proof names the damage.
        damaged = os.path.join(self.work, "damaged.ppt")
        subprocess.run([CLI, "-o", damaged, original], capture_output=True, env=self.env(LC_ALL="C"), check=True)
        with open(damaged, "r+b") as f:
            f.seek(-700, os.SEEK_END)
            byte = f.read(1)[0]
            f.seek(-700, os.SEEK_END)
            f.write(bytes([byte ^ 0x40]))
        runs = [
            ["--help"],
            ["--bogus"], ["-x"], ["--jobs", "0", flat], ["--max-inflate", "lots", flat], ["-o"], [],
            ["-0", flat], ["--compare", flat], ["--compare", "-r", flat, flat], ["--verify", "--check", flat],
            ["--check", "-o", "out.ppt", flat], ["-o", "", flat], ["--files-from", missing_list],
            ["--files-from", self.work],
            ["-r", empty],
            ["--check", "-v", flat, nested, clean, broken, encrypted, os.path.join(self.work, "missing.ppt"),
             self.work],
            ["-v", "--verify", flat, nested, shapes],
            ["-o", os.path.join(self.work, "out.ppt"), clean],
            ["-o", clean, clean],
            ["--compare", "-v", original, flat],
            ["--compare", original, clean],
            ["--compare", original, broken],
            ["--compare", original, damaged], ["--compare", original, original],
            ["--compare", os.path.join(self.fixtures, "nested.ppt"), os.path.join(self.fixtures, "shapes.ppt")],
        ]
        for args in runs:
            with self.subTest(args=args):
                # What the user typed comes back as it is.
                self.assert_all_marked(self.run_cli(*args, env=self.pseudo()), names + ["out.ppt", *args])

    def test_a_deck_that_cannot_be_read_is_reported_in_the_language(self):
        # Files named like presentations that are not, and a deck with a
        # damaged record structure, reach the deeper layers' messages.
        folder = os.path.join(self.work, "decks")
        os.mkdir(folder)
        with open(os.path.join(folder, "notes.pot"), "w") as f:
            f.write('msgid ""\nmsgstr ""\n')
        with open(os.path.join(folder, "short.ppt"), "wb") as f:
            f.write(b"\xd0\xcf\x11\xe0")
        with open(os.path.join(folder, "empty.ppt"), "wb"):
            pass
        result = self.run_cli("-r", folder, env=self.pseudo())
        self.assert_all_marked(result, [folder, "short.ppt", "empty.ppt", "notes.pot"])


class GermanTest(LanguageCase):
    def test_check_on_a_corpus_deck_prints_german_lines(self):
        corpus = os.environ.get("TRIMORA_CORPUS_DIR", "")
        source = os.path.join(corpus, CORPUS_DECK)
        if not os.path.isfile(source):
            self.skipTest("the corpus is not here: " + corpus)
        deck = os.path.join(self.work, CORPUS_DECK)
        shutil.copy2(source, deck)
        english = self.run_cli("--check", deck, env=self.env(LC_ALL="C"))
        german = self.run_cli("--check", deck, env=self.env(LANG="de_DE.UTF-8"))
        self.assertEqual(german.returncode, english.returncode)
        english_lines = english.stdout.decode().splitlines()
        german_lines = german.stdout.decode().splitlines()
        de = catalogue("de")
        self.assertEqual(german_lines[0], de.gettext("Checking file:"))
        self.assertNotEqual(german_lines[0], "Checking file:")
        self.assertEqual(len(german_lines), len(english_lines))
        for en, de_line in zip(english_lines, german_lines):
            if en == CORPUS_DECK:
                self.assertEqual(de_line, en)
            else:
                self.assertNotEqual(de_line, en, "still English")

    def test_help_is_german_and_keeps_the_options(self):
        english = self.run_cli("--help", env=self.env(LC_ALL="C")).stdout.decode()
        german = self.run_cli("--help", env=self.env(LANG="de_DE.UTF-8")).stdout.decode()
        self.assertNotEqual(german, english)
        # The option column: "  -r, --recursive" or "      --check".
        options = lambda text: re.findall(r"^(?:  (-\w), |      ())(--[\w-]+)", text, re.M)
        self.assertEqual(options(german), options(english))


class MachineOutputTest(LanguageCase):
    """What scripts read is the same in every language."""

    def runs(self, folder):
        flat = self.fixture("flat3.ppt", folder)
        clean = self.fixture("clean.ppt", folder)
        broken = self.fixture("broken.ppt", folder)
        repaired = self.fixture("nested.ppt", folder)
        original = os.path.join(self.fixtures, "nested.ppt")
        missing = os.path.join(folder, "missing.ppt")
        subprocess.run([CLI, repaired], capture_output=True, env=self.env(LC_ALL="C"), check=True)
        return [["--check", "--json", flat, clean, broken, missing, folder],
                ["--json", "-v", "--verify", flat, clean, broken],
                ["--compare", "--json", original, repaired],
                ["--compare", "--json", original, broken],
                ["--compare", "--json", original, clean]]

    def test_json_is_byte_identical_in_every_language(self):
        settings = [{"LANG": locale + ".UTF-8"} for locale in LANGUAGES.values()]
        settings += [{"LC_ALL": "C.UTF-8", "LANGUAGE": "x-pseudo"}, {"LANGUAGE": "ja", "LANG": "ja_JP.UTF-8"}]
        english = None
        for setting in [{"LC_ALL": "C"}] + settings:
            with self.subTest(setting=setting):
                # The same path in every run, so that the bytes can be compared.
                folder = os.path.join(self.work, "decks")
                shutil.rmtree(folder, ignore_errors=True)
                outputs = []
                for args in self.runs(folder):
                    result = self.run_cli(*args, env=self.env(**setting))
                    outputs.append((args[:2], result.returncode, result.stdout, result.stderr))
                if english is None:
                    english = outputs
                    self.assertTrue(all(stdout for _, _, stdout, _ in outputs))
                else:
                    self.assertEqual(outputs, english)


class LanguageChoiceTest(LanguageCase):
    """The language comes from LANGUAGE, LC_ALL, LC_MESSAGES and LANG, as GNU programs take it."""

    def language_of(self, env, cli=None, cwd=None):
        result = self.run_cli("--bogus", env=env, cli=cli, cwd=cwd)
        first = result.stderr.decode().splitlines()[0]
        for language in list(LANGUAGES) + ["x-pseudo"]:
            text = catalogue(language).gettext("unknown option '%s'") % "--bogus"
            if first == "%s: %s" % (PROGRAM, text) and text != "unknown option '--bogus'":
                return language
        self.assertEqual(first, "%s: unknown option '--bogus'" % PROGRAM)
        return "en"

    def test_the_variables_are_taken_in_gnu_order(self):
        table = [
            ({"LANG": "de_DE.UTF-8"}, "de"),
            ({"LANG": "de_DE.UTF-8", "LC_MESSAGES": "fr_FR.UTF-8"}, "fr"),
            ({"LC_ALL": "ja_JP.UTF-8", "LC_MESSAGES": "fr_FR.UTF-8"}, "ja"),
            ({"LANGUAGE": "pl", "LANG": "fr_FR.UTF-8"}, "pl"),
            # A list: the first language with a catalogue wins.
            ({"LANGUAGE": "sv:pt_BR:de", "LANG": "fr_FR.UTF-8"}, "pt_BR"),
            # In the C locale LANGUAGE is ignored.
            ({"LANGUAGE": "de", "LANG": "C"}, "en"),
            # A locale the system does not have, or a language without a catalogue, is English.
            ({"LANG": "sv_SE.UTF-8"}, "en"),
            ({"LANG": "C.UTF-8", "LANGUAGE": "sv"}, "en"),
            ({}, "en"),
        ]
        for env, language in table:
            with self.subTest(env=env):
                self.assertEqual(self.language_of(self.env(**env)), language)

    def test_catalogues_come_from_the_install_prefix_never_from_the_working_folder(self):
        prefix = os.path.join(self.work, "prefix")
        os.makedirs(os.path.join(prefix, "bin"))
        program = os.path.join(prefix, "bin", PROGRAM)
        shutil.copy2(CLI, program)
        installed = os.path.join(prefix, "share", "locale", "de", "LC_MESSAGES")
        os.makedirs(installed)
        shutil.copy2(os.path.join(LOCALE_DIR, "de", "LC_MESSAGES", DOMAIN + ".mo"), installed)
        # A working folder that holds catalogues where a careless program would look.
        cwd = os.path.join(self.work, "cwd")
        for place in ("locale", os.path.join("share", "locale"), os.path.join("..", "share", "locale")):
            folder = os.path.normpath(os.path.join(cwd, place, "de", "LC_MESSAGES"))
            os.makedirs(folder, exist_ok=True)
            shutil.copy2(os.path.join(LOCALE_DIR, "x-pseudo", "LC_MESSAGES", DOMAIN + ".mo"),
                         os.path.join(folder, DOMAIN + ".mo"))
        german = self.env(LANG="de_DE.UTF-8")
        self.assertEqual(self.language_of(german, cli=program, cwd=cwd), "de")
        shutil.rmtree(os.path.join(prefix, "share"))
        self.assertEqual(self.language_of(german, cli=program, cwd=cwd), "en")


def main():
    global CLI, FIXTURE_MAKER, LOCALE_DIR
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--locale-dir", required=True)
    args, rest = parser.parse_known_args()
    CLI, FIXTURE_MAKER = os.path.abspath(args.cli), os.path.abspath(args.fixtures)
    LOCALE_DIR = os.path.abspath(args.locale_dir)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
