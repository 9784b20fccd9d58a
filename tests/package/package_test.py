#!/usr/bin/env python3
"""Builds the Debian package with scripts/package.sh, unpacks it into a
scratch folder and checks it as a user and as Debian's tools see it: the
programs run from there, the file list, the control fields and dependencies,
lintian, the desktop entry, the AppStream metadata, the MIME type and the
manual pages.

Usage: package_test.py --source <checkout> --build <build folder for the
package> --version <version> --write-deck <app_write_deck>
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

SOURCE = None
BUILD = None
VERSION = None
WRITE_DECK = None

PACKAGE = "trimora-repair"
MIME_TYPE = "application/vnd.ms-powerpoint"
METAINFO_DIR = "usr/share/metainfo"

# Every file the package holds (folders aside).
FILES = {
    "usr/bin/trimora-repair",
    "usr/bin/trimora-repair-cli",
    "usr/share/applications/trimora-repair.desktop",
    "usr/share/bash-completion/completions/trimora-repair-cli",
    "usr/share/doc/trimora-repair/changelog.gz",
    "usr/share/doc/trimora-repair/copyright",
    "usr/share/icons/hicolor/scalable/apps/trimora-repair.svg",
    "usr/share/man/man1/trimora-repair.1.gz",
    "usr/share/man/man1/trimora-repair-cli.1.gz",
    "usr/share/mime/packages/trimora-repair.xml",
}


def run(*command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


def desktop_entry(path):
    """The keys of the [Desktop Entry] group."""
    entry, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                entry[key.strip()] = value.strip()
    return entry


def help_options(help_text):
    """Every option an option line of a --help text names, short and long."""
    options = set()
    for line in help_text.splitlines():
        match = re.match(r"\s+(-\w)?(?:,\s*)?(--[\w-]+)?", line)
        if match:
            options.update(o for o in match.groups() if o)
    return options


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="trimora-package-")
        out = os.path.join(cls.work, "out")
        subprocess.run(["bash", os.path.join(SOURCE, "scripts", "package.sh"), out],
                       env=dict(os.environ, TRIMORA_BUILD_DIR=BUILD), check=True)
        cls.arch = run("dpkg", "--print-architecture", check=True).stdout.strip()
        cls.debs = sorted(os.listdir(out))
        cls.deb = os.path.join(out, f"{PACKAGE}_{VERSION}_{cls.arch}.deb")
        cls.root = os.path.join(cls.work, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def path(self, relative):
        return os.path.join(self.root, relative)

    def metainfo(self):
        files = glob.glob(self.path(METAINFO_DIR + "/*.metainfo.xml"))
        self.assertEqual(len(files), 1, files)
        return files[0]

    # --- what was built and what it holds ------------------------------------

    def test_one_package_named_by_version_and_architecture(self):
        self.assertEqual(self.debs, [os.path.basename(self.deb)])

    def languages(self):
        with open(os.path.join(SOURCE, "po", "LINGUAS")) as f:
            return [line.strip() for line in f if line.strip() and not line.startswith("#")]

    def test_file_list(self):
        held = set()
        for folder, _, names in os.walk(self.root):
            held.update(os.path.relpath(os.path.join(folder, n), self.root) for n in names)
        catalogues = {f"usr/share/locale/{language}/LC_MESSAGES/trimora-repair.mo" for language in self.languages()}
        self.assertTrue(catalogues)
        self.assertEqual(held, FILES | catalogues | {os.path.relpath(self.metainfo(), self.root)})

    def test_control_fields(self):
        fields = {name: run("dpkg-deb", "-f", self.deb, name, check=True).stdout.strip()
                  for name in ("Package", "Version", "Architecture", "Maintainer", "Section", "Description")}
        self.assertEqual(fields["Package"], PACKAGE)
        self.assertEqual(fields["Version"], VERSION)
        self.assertEqual(fields["Architecture"], self.arch)
        self.assertRegex(fields["Maintainer"], r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+>$")
        synopsis, _, extended = fields["Description"].partition("\n")
        self.assertLessEqual(len(synopsis), 80)
        self.assertIn("PowerPoint 97-2003", extended)

    def test_dependencies_name_the_packages_of_every_linked_library(self):
        depends = run("dpkg-deb", "-f", self.deb, "Depends", check=True).stdout
        depended = {re.sub(r"[\s(].*", "", d.strip()) for d in depends.split(",")}
        for program in ("trimora-repair", "trimora-repair-cli"):
            binary = self.path("usr/bin/" + program)
            needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", run("readelf", "-d", binary).stdout)
            self.assertTrue(needed, f"{program} links no shared library?")
            linked = dict(re.findall(r"^\s*(\S+) => (\S+)", run("ldd", binary).stdout, re.MULTILINE))
            for library in needed:
                with self.subTest(program=program, library=library):
                    self.assertIn(library, linked, f"ldd does not resolve {library}")
                    self.assertIn(self.owner(linked[library]), depended)

    def owner(self, library):
        """The Debian package a library file belongs to, with /usr merged or not."""
        real = os.path.realpath(library)
        for candidate in (library, real, "/usr" + real, real.removeprefix("/usr")):
            found = run("dpkg-query", "-S", candidate)
            if found.returncode == 0:
                return found.stdout.split(":")[0]
        self.fail(f"no package owns {library}")

    def test_lintian_finds_no_error_and_no_warning(self):
        # A tag a maintainer has looked at and accepts would go into an
        # override in the package, with its reason; none is needed so far.
        result = run("lintian", "--fail-on", "error,warning", "--info", "--display-info", self.deb)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    # --- the programs, run from the unpacked package -----------------------------

    def test_programs_report_the_version(self):
        environment = {k: v for k, v in os.environ.items() if k != "DISPLAY"}  # no display needed
        for program in ("trimora-repair-cli", "trimora-repair"):
            for option in ("--version", "-V"):
                with self.subTest(program=program, option=option):
                    result = run(self.path("usr/bin/" + program), option, env=environment)
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (0, f"{program} {VERSION}\n", ""))

    def test_command_line_repairs_a_deck(self):
        with tempfile.TemporaryDirectory() as folder:
            deck = os.path.join(folder, "deck.ppt")
            subprocess.run([WRITE_DECK, deck, "2"], check=True)
            result = run(self.path("usr/bin/trimora-repair-cli"), deck)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn("Successfully fixed 2 flattened embedded objects.", result.stdout)
            self.assertTrue(os.path.exists(os.path.join(folder, "deck (Backup).ppt")))

    def test_command_line_speaks_the_language_of_the_catalogues_it_carries(self):
        # Found beside the program (usr/bin -> usr/share/locale), wherever the package is unpacked.
        environment = {k: v for k, v in os.environ.items() if k not in ("LANG", "LANGUAGE") and not k.startswith("LC_")}
        english = run(self.path("usr/bin/trimora-repair-cli"), "--help", env=dict(environment, LC_ALL="C"))
        for language in self.languages():
            with self.subTest(language=language):
                translated = run(self.path("usr/bin/trimora-repair-cli"), "--help",
                                 env=dict(environment, LC_ALL="C.UTF-8", LANGUAGE=language))
                self.assertEqual(translated.returncode, 0, translated.stderr)
                self.assertNotEqual(translated.stdout, english.stdout)
                self.assertIn("--recursive", translated.stdout)

    def test_dialog_opens_repairs_and_closes(self):
        app_tests = os.path.join(SOURCE, "tests", "app")
        result = run(os.path.join(app_tests, "with-xvfb.sh"), sys.executable,
                     os.path.join(app_tests, "executable_test.py"),
                     self.path("usr/bin/trimora-repair"), WRITE_DECK, timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    # --- desktop integration -----------------------------------------------------

    def test_desktop_entry(self):
        path = self.path("usr/share/applications/trimora-repair.desktop")
        result = run("desktop-file-validate", path)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotRegex(result.stdout, r"(error|warning):")
        entry = desktop_entry(path)
        self.assertTrue(os.path.exists(self.path("usr/bin/" + entry["Exec"].split()[0])), entry["Exec"])
        self.assertTrue(os.path.exists(self.path(f"usr/share/icons/hicolor/scalable/apps/{entry['Icon']}.svg")))
        self.assertIn(MIME_TYPE, entry["MimeType"].split(";"))

    def test_appstream_metadata(self):
        path = self.metainfo()
        result = run("appstreamcli", "validate", "--no-net", path)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        component = ElementTree.parse(path).getroot()
        self.assertEqual(os.path.basename(path), component.findtext("id") + ".metainfo.xml")
        self.assertEqual(component.findtext("metadata_license"), "CC0-1.0")
        self.assertEqual(component.findtext("project_license"), "MIT")
        self.assertEqual([r.get("version") for r in component.iter("release")], [VERSION])
        self.assertTrue(os.path.exists(
            self.path("usr/share/applications/" + component.findtext("launchable"))))
        for binary in component.iter("binary"):
            self.assertTrue(os.path.exists(self.path("usr/bin/" + binary.text)), binary.text)
        self.assertIn(MIME_TYPE, [m.text for m in component.iter("mediatype")])
        images = [i.text for i in component.iter("image")]
        self.assertTrue(images)
        for image in images:
            # The pictures are those of docs/, published on the web.
            self.assertTrue(os.path.exists(os.path.join(SOURCE, "docs", os.path.basename(image))), image)

    def test_mime_type_maps_presentations_slide_shows_and_templates(self):
        # A MIME database built from the package's definition alone.
        with tempfile.TemporaryDirectory() as database:
            os.mkdir(os.path.join(database, "packages"))
            shutil.copy(self.path("usr/share/mime/packages/trimora-repair.xml"), os.path.join(database, "packages"))
            result = run("update-mime-database", database)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            with open(os.path.join(database, "globs2"), encoding="utf-8") as f:
                globs = [line.strip().split(":")[1:] for line in f if not line.startswith("#")]
        for pattern in ("*.ppt", "*.pps", "*.pot"):
            self.assertIn([MIME_TYPE, pattern], globs)

    def test_file_manager_opens_presentations_slide_shows_and_templates_with_the_dialog(self):
        # What a file manager sees once the package is installed: the system's
        # MIME types with the package's own, and the package's menu entry (the
        # installation rebuilds both caches). A translation template shares
        # the .pot extension and must not go to the dialog.
        if shutil.which("gio") is None:
            self.fail("gio is missing (scripts/install-deps.sh --package installs libglib2.0-bin)")
        with tempfile.TemporaryDirectory() as work:
            data = os.path.join(work, "data")
            packages = os.path.join(data, "mime", "packages")
            os.makedirs(packages)
            shutil.copy("/usr/share/mime/packages/freedesktop.org.xml", packages)
            shutil.copy(self.path("usr/share/mime/packages/trimora-repair.xml"), packages)
            shutil.copytree(self.path("usr/share/applications"), os.path.join(data, "applications"))
            for command in (("update-mime-database", os.path.join(data, "mime")),
                            ("update-desktop-database", os.path.join(data, "applications"))):
                result = run(*command)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            # A stand-in for the dialog that notes what it was asked to open.
            opened = os.path.join(work, "opened")
            stand_in = os.path.join(work, "bin", "trimora-repair")
            os.makedirs(os.path.dirname(stand_in))
            with open(stand_in, "w") as f:
                f.write(f"#!/bin/sh\nfor f in \"$@\"; do echo \"$f\" >> '{opened}'; done\n")
            os.chmod(stand_in, 0o755)
            files = os.path.join(work, "files")
            os.makedirs(files)
            decks = [os.path.join(files, name) for name in ("Q3.ppt", "Show.PPS", "Corporate.pot")]
            for deck in decks:
                subprocess.run([WRITE_DECK, deck, "1"], check=True)
            gettext = os.path.join(files, "messages.pot")
            with open(gettext, "w") as f:
                f.write('#, fuzzy\nmsgid ""\nmsgstr ""\n"Project-Id-Version: demo\\n"\n')
            empty = os.path.join(work, "empty")
            os.mkdir(empty)
            environment = dict(os.environ, XDG_DATA_DIRS=data, XDG_DATA_HOME=empty, XDG_CONFIG_HOME=empty,
                               XDG_CONFIG_DIRS=empty, PATH=os.path.dirname(stand_in) + os.pathsep + os.environ["PATH"])
            for deck in decks:
                result = run("gio", "open", deck, env=environment, timeout=60)
                self.assertEqual(result.returncode, 0, deck + ": " + result.stderr)
            result = run("gio", "open", gettext, env=environment, timeout=60)
            self.assertNotEqual(result.returncode, 0, "the translation template was opened")
            # The stand-in runs on its own; wait for its notes.
            def noted():
                if not os.path.exists(opened):
                    return []
                with open(opened) as f:
                    return f.read().splitlines()
            for _ in range(100):
                if len(noted()) >= len(decks):
                    break
                time.sleep(0.1)
            self.assertEqual(sorted(noted()), sorted(decks))

    # --- manual pages --------------------------------------------------------------

    def render(self, page):
        """The page as man shows it; groff's warnings go to stderr."""
        environment = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
        result = run("man", "--warnings", "-l", self.path(f"usr/share/man/man1/{page}.1.gz"), env=environment)
        self.assertEqual((result.returncode, result.stderr), (0, ""), page)
        return result.stdout

    def test_manual_pages_render(self):
        for page in ("trimora-repair", "trimora-repair-cli"):
            with self.subTest(page=page):
                text = self.render(page)
                for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "SEE ALSO"):
                    self.assertRegex(text, rf"(?m)^{heading}$")
                self.assertRegex(text, rf"(?m)^NAME\n\s+{page} - \S")
                self.assertRegex(text, rf"(?m)^Trimora Repair {re.escape(VERSION)}\s")

    def test_command_line_page_documents_every_option(self):
        help_text = run(self.path("usr/bin/trimora-repair-cli"), "--help", check=True).stdout
        options = help_options(help_text)
        self.assertIn("--check", options)
        documented = set(re.findall(r"(?<![\w-])--?[\w-]+", self.render("trimora-repair-cli")))
        self.assertEqual(options - documented, set(), "options of --help missing from the manual page")


def main():
    global SOURCE, BUILD, VERSION, WRITE_DECK
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--write-deck", required=True)
    args, rest = parser.parse_known_args()
    SOURCE, BUILD, VERSION = os.path.abspath(args.source), os.path.abspath(args.build), args.version
    WRITE_DECK = os.path.abspath(args.write_deck)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
