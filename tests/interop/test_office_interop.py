"""Repairs decks with trimora-repair-cli and opens the original and the
repaired deck in LibreOffice (headless, converted to OpenDocument): the
repaired deck must open, and read as the original did, with the same slides,
the same shapes on them, and every embedded presentation still a presentation
with its slides, at every depth."""

import argparse
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zipfile

CLI = None
DECK_MAKER = None

CONVERT_TIMEOUT_S = 240
DRAW = "{urn:oasis:names:tc:opendocument:xmlns:drawing:1.0}"
XLINK_HREF = "{http://www.w3.org/1999/xlink}href"
EMBEDDED_KINDS = ("object", "object-ole")

# Real decks, by the outcome of their repair: a flattened object beside a
# live one; and two embedded presentations with nothing to repair, which
# the tool rewrites all the same when it writes a copy.
CORPUS_DECKS = {"derived--ole2-embedding-2003-flat-first.ppt": 0, "poi--ppt_with_embeded.ppt": 1}


def local_name(element):
    return element.tag.rsplit("}", 1)[-1]


def document_tree(odp):
    """{folder: pages} for an OpenDocument presentation and every
    sub-document inside it ("" is the presentation itself), and the names
    in its archive. A page lists its shapes by kind; a frame by what it
    holds, with (kind, path) for an embedded object, the path resolved from
    the document's own folder."""
    tree = {}
    with zipfile.ZipFile(odp) as archive:
        for name in archive.namelist():
            if os.path.basename(name) != "content.xml":
                continue
            folder = os.path.dirname(name)
            pages = []
            for page in ET.fromstring(archive.read(name)).iter(DRAW + "page"):
                shapes = []
                for shape in page:
                    if shape.tag != DRAW + "frame":
                        shapes.append((local_name(shape),))
                        continue
                    for held in shape:
                        href = held.get(XLINK_HREF)
                        if local_name(held) in EMBEDDED_KINDS and href:
                            shapes.append((local_name(held), os.path.normpath(os.path.join(folder, href))))
                        else:
                            shapes.append((local_name(held),))
                pages.append(shapes)
            tree[folder] = pages
        names = set(archive.namelist())
    return tree, names


def embedded_presentations(tree):
    """Folders of the embedded objects the suite read as presentations."""
    return sorted(shape[1] for pages in tree.values() for shapes in pages for shape in shapes
                  if shape[0] == "object")


INSTALL_IMPRESS = ("install libreoffice-impress, or libreoffice-impress-nogui where libreoffice-core-nogui "
                   "is installed (scripts/install-deps.sh --test picks the one that fits)")


class Office:
    """LibreOffice with a private profile and home, converting to .odp."""

    def __init__(self, work):
        self.soffice = shutil.which("soffice")
        if not self.soffice:
            raise AssertionError("soffice not found on PATH: " + INSTALL_IMPRESS)
        # Either Debian flavour (libreoffice-impress, or libreoffice-impress-nogui
        # beside libreoffice-core-nogui) ships Impress's module, which holds the
        # import of .ppt files; without it soffice converts nothing.
        program = os.path.dirname(os.path.realpath(self.soffice))
        module = os.path.join(os.path.dirname(program), "share", ".registry", "impress.xcd")
        if not os.path.isfile(module):
            raise AssertionError("LibreOffice at %s has no Impress (%s missing): %s"
                                 % (program, module, INSTALL_IMPRESS))
        self.home = os.path.join(work, "office-home")
        self.profile = os.path.join(work, "office-profile")
        os.makedirs(self.home)

    def convert(self, decks, folder):
        """Converts the decks in one run; returns LibreOffice's output."""
        command = [self.soffice, "--headless", "--norestore",
                   "-env:UserInstallation=" + pathlib.Path(self.profile).as_uri(),
                   "--convert-to", "odp", "--outdir", folder] + decks
        env = dict(os.environ, HOME=self.home)
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   env=env, start_new_session=True)
        try:
            output, _ = process.communicate(timeout=CONVERT_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            raise AssertionError("LibreOffice did not convert %d decks within %d s" % (len(decks), CONVERT_TIMEOUT_S))
        return output


class OfficeInteropTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="trimora-interop-")
        try:
            cls.prepare()
        except BaseException:
            shutil.rmtree(cls.work)
            raise

    @classmethod
    def prepare(cls):
        office = Office(cls.work)
        decks = os.path.join(cls.work, "decks")
        cls.converted = os.path.join(cls.work, "converted")
        os.makedirs(decks)
        os.makedirs(cls.converted)

        nested = os.path.join(decks, "nested.ppt")
        subprocess.run([DECK_MAKER, nested], check=True)
        originals = [nested]
        corpus = os.environ.get("TRIMORA_CORPUS_DIR", "")
        cls.corpus = [name for name in CORPUS_DECKS if os.path.isfile(os.path.join(corpus, name))]
        originals += [os.path.join(corpus, name) for name in cls.corpus]

        # Repaired into a copy named after the original; the original is
        # never touched.
        cls.reports = {}
        cls.wrote_copy = {}
        repaired = []
        for original in originals:
            name = os.path.basename(original)
            output = os.path.join(decks, "repaired-" + name)
            result = subprocess.run([CLI, "--json", "--output", output, original], capture_output=True, text=True,
                                    env=dict(os.environ, TMPDIR=cls.work))
            cls.reports[name] = (result.returncode, result.stdout, result.stderr)
            cls.wrote_copy[name] = os.path.exists(output)
            if cls.wrote_copy[name]:
                repaired.append(output)
        cls.office_output = office.convert(originals + repaired, cls.converted)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def report(self, name):
        status, stdout, stderr = self.reports[name]
        self.assertEqual(status, 0, "%s: exit status %d\n%s" % (name, status, stderr))
        lines = stdout.splitlines()
        self.assertEqual(len(lines), 1, stdout)
        return json.loads(lines[0])

    def opened(self, name):
        """The tree of a converted deck; fails when LibreOffice could not open it."""
        odp = os.path.join(self.converted, os.path.splitext(name)[0] + ".odp")
        self.assertTrue(os.path.isfile(odp), "LibreOffice could not open %s:\n%s" % (name, self.office_output))
        return document_tree(odp)

    def assert_reads_as_original(self, name):
        """The repaired deck opens, and reads as the original: same documents,
        pages and shapes, every embedded object still in the archive, and
        every embedded presentation with pages of its own."""
        original, _ = self.opened(name)
        repaired, entries = self.opened("repaired-" + name)
        self.assertEqual(repaired, original)
        for pages in repaired.values():
            for shapes in pages:
                for shape in shapes:
                    if shape[0] in EMBEDDED_KINDS:
                        target = shape[1]
                        self.assertTrue(target in entries or target + "/content.xml" in entries,
                                        "%s: %s is named but missing" % (name, target))
        for folder in embedded_presentations(repaired):
            self.assertTrue(repaired.get(folder), "%s: the presentation in %s has no pages" % (name, folder))
        return original

    def test_presentations_embedded_two_deep(self):
        report = self.report("nested.ppt")
        self.assertEqual(report["outcome"], 0, report)
        self.assertEqual(sorted({tuple(shape["embedding"]) for shape in report["shapes"]}), [(), (1,), (1, 1)],
                         "the deck has flattened objects at the top, in its presentation and in that one's")

        tree = self.assert_reads_as_original("nested.ppt")
        # Three slides at the top, two in the embedded presentation, one in
        # the presentation embedded in that one: LibreOffice read every level.
        self.assertEqual(embedded_presentations(tree), ["Object 1", "Object 1/Object 1"])
        self.assertEqual([len(tree[folder]) for folder in ("", "Object 1", "Object 1/Object 1")], [3, 2, 1])

    def test_corpus_decks(self):
        if not self.corpus:
            self.skipTest("corpus folder absent (TRIMORA_CORPUS_DIR)")
        for name in self.corpus:
            with self.subTest(deck=name):
                report = self.report(name)
                self.assertEqual(report["outcome"], CORPUS_DECKS[name], report)
                if report["outcome"] == 1 and not self.wrote_copy[name]:
                    self.skipTest("%s: the tool wrote no copy of a deck with nothing to repair" % name)
                self.assert_reads_as_original(name)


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
