#!/usr/bin/env python3
"""Checks the catalogues of po/: the template holds exactly the texts the
sources mark (its line references may be older), every language of LINGUAS
is complete and passes msgfmt --check, and the desktop entry and AppStream
metadata built from them validate and carry every language.

Usage: catalogue_test.py --source <checkout> --extract-script <ExtractTemplate.cmake>
       --version <version> --desktop <built .desktop> --metainfo <built .metainfo.xml>
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

ARGS = None
XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"


def run(*command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


def messages(pot):
    """The template's messages, sorted, without file references and the creation date."""
    result = run("msgcat", "--no-location", "--sort-output", "--no-wrap", pot)
    if result.returncode != 0:
        raise AssertionError(result.stderr)
    return [line for line in result.stdout.splitlines() if not line.startswith('"POT-Creation-Date:')]


def languages():
    with open(os.path.join(ARGS.source, "po", "LINGUAS")) as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("#")]


class TemplateTest(unittest.TestCase):
    def test_template_holds_what_the_sources_mark(self):
        with tempfile.TemporaryDirectory() as work:
            fresh = os.path.join(work, "fresh.pot")
            result = run("cmake", "-DSOURCE_DIR=" + ARGS.source, "-DOUTPUT=" + fresh, "-DVERSION=" + ARGS.version,
                         "-DXGETTEXT=" + shutil.which("xgettext"), "-DMETAINFO_ITS=" + ARGS.metainfo_its,
                         "-P", ARGS.extract_script)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(messages(os.path.join(ARGS.source, "po", "trimora-repair.pot")), messages(fresh),
                             "po/trimora-repair.pot is out of date: build the target trimora-update-po")


class CatalogueTest(unittest.TestCase):
    def test_every_language_is_complete_and_well_formed(self):
        pot = os.path.join(ARGS.source, "po", "trimora-repair.pot")
        self.assertTrue(languages())
        for language in languages():
            with self.subTest(language=language):
                po = os.path.join(ARGS.source, "po", language + ".po")
                checked = run("msgfmt", "--check", "--statistics", "-o", os.devnull, po, env=dict(os.environ, LC_ALL="C"))
                self.assertEqual(checked.returncode, 0, checked.stderr)
                self.assertNotRegex(checked.stderr, r"fuzzy|untranslated", checked.stderr)
                # Every text of the template has its translation here.
                compared = run("msgcmp", po, pot)
                self.assertEqual(compared.returncode, 0, compared.stderr)
                with open(po, encoding="utf-8") as f:
                    header = f.read()
                self.assertRegex(header, r'"Language: %s\\n"' % re.escape(language))
                self.assertRegex(header, r'"Plural-Forms: nplurals=\d+; plural=')

    def test_english_names_the_tool_makes_stay_english(self):
        # The backup names in the help text are names, not words.
        for language in languages():
            with self.subTest(language=language):
                po = os.path.join(ARGS.source, "po", language + ".po")
                entry = run("msggrep", "--no-wrap", "--msgid", "-F", "-e",
                            "Each repaired file is first copied to a backup", po).stdout
                translation = "".join(re.findall(r'"(.*)"', entry.partition("\nmsgstr ")[2]))
                self.assertIn("(Backup).ppt", translation)
                self.assertIn("(Backup 9)", translation)


class DesktopFilesTest(unittest.TestCase):
    def test_desktop_entry_validates_and_speaks_every_language(self):
        result = run("desktop-file-validate", ARGS.desktop)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout + result.stderr, "")
        with open(ARGS.desktop, encoding="utf-8") as f:
            entry = f.read()
        for language in languages():
            for key in ("GenericName", "Comment", "Keywords"):
                with self.subTest(language=language, key=key):
                    self.assertRegex(entry, r"(?m)^%s\[%s\]=\S" % (key, re.escape(language)))
        # The program's name is the same everywhere.
        self.assertEqual(re.findall(r"(?m)^Name(?:\[[^]]+\])?=(.*)$", entry), ["Trimora Repair"] *
                         len(re.findall(r"(?m)^Name(?:\[[^]]+\])?=", entry)))

    def test_appstream_metadata_validates_and_speaks_every_language(self):
        result = run("appstreamcli", "validate", "--no-net", "--pedantic", ARGS.metainfo)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        component = ElementTree.parse(ARGS.metainfo).getroot()
        summaries = {s.get(XML_LANG) for s in component.findall("summary")}
        paragraphs = {p.get(XML_LANG) for p in component.iter("p")}
        for language in languages():
            with self.subTest(language=language):
                self.assertIn(language, summaries)
                self.assertIn(language, paragraphs)
        self.assertEqual([n.text for n in component.findall("name")], ["Trimora Repair"])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--source", "--extract-script", "--version", "--desktop", "--metainfo", "--metainfo-its"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
