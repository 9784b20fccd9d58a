"""Repairs decks on shares and sticks reached the ways a Linux user reaches
them, each through a private server started here on 127.0.0.1 and stopped
afterwards: Samba through the desktop's FUSE mount (GVfs) and through
smbnetfs, OpenSSH through sshfs, Apache's WebDAV through davfs2, rclone's
WebDAV server through rclone mount, and an exFAT image through exfat-fuse.
Every result is read on the server's side (the exported folder), never
through the mount: the repaired deck with --compare, the backup byte for
byte, the folder's listing for leftovers.

Needs root, /dev/fuse, and the packages of `scripts/install-deps.sh --servers`;
a server that cannot run says why in its skip message."""

import argparse
import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

CLI = None
DECK_MAKER = None

DECK = "deck.ppt"
BACKUP = re.compile(r"deck \(Backup( [1-9])?\)\.ppt")
STEP_LINE = "trimora-test-step: "
NO_PROBLEMS = "No problems found."
NOT_IN_PLACE = "it is not repaired in place"
TWO_DAYS = 2 * 24 * 3600


def read(path):
    with open(path, "rb") as f:
        return f.read()


def missing_programs(*programs):
    return [p for p in programs if not (shutil.which(p) or os.path.exists(p))]


def cannot_run_here(*programs):
    """Why these servers cannot run on this machine, or None."""
    if os.geteuid() != 0:
        return "needs root to mount file systems"
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse is missing"
    missing = missing_programs(*programs)
    if missing:
        return "not installed (scripts/install-deps.sh --servers): " + ", ".join(missing)
    return None


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    raise RuntimeError("timed out waiting for " + what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def is_mounted(folder):
    folder = os.path.realpath(folder)
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == folder for line in f)


def unmount(folder):
    if is_mounted(folder):
        subprocess.run(["umount", folder], capture_output=True)
    if is_mounted(folder):
        subprocess.run(["umount", "-l", folder], capture_output=True)


def processes_with(variable):
    """Ids of the processes whose environment holds variable (NAME=value):
    those a private session started for us, backends and monitors included."""
    found = []
    needle = variable.encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if needle in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            pass
    return found


def stop_processes_with(variable):
    for pid in processes_with(variable):
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 10
    while processes_with(variable) and time.monotonic() < deadline:
        time.sleep(0.1)
    for pid in processes_with(variable):
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)


def run_cli(*args, env=None):
    return subprocess.run([CLI, *args], capture_output=True, text=True, timeout=300, env=env)


def make_deck(path):
    subprocess.run([DECK_MAKER, path], check=True)


class Run:
    """The tool started on one deck with its step hook on, to be killed at a step."""

    def __init__(self, deck):
        env = dict(os.environ, TRIMORA_TEST_STEP_DELAY_MS="300", TRIMORA_TEST_CHUNK_DELAY_MS="0")
        self.process = subprocess.Popen([CLI, deck], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True, env=env)

    def kill_at(self, step):
        for line in self.process.stderr:
            if line.startswith(STEP_LINE) and line[len(STEP_LINE):].strip() == step:
                self.process.send_signal(signal.SIGKILL)
                self.process.wait()
                self.process.stderr.close()
                return True
        self.process.wait()
        self.process.stderr.close()
        return False


class NameWatcher(threading.Thread):
    """Looks at names on the server's side as often as it can, and counts
    the looks that found none of them there."""

    def __init__(self, *paths):
        super().__init__(daemon=True)
        self.paths = paths
        self.looks = 0
        self.missing = 0
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            self.looks += 1
            if not any(os.path.exists(path) for path in self.paths):
                self.missing += 1

    def stop(self):
        self.stopping.set()
        self.join()


class Repairs:
    """What is checked on every file system that repairs in place. A subclass
    sets mounted (the folder the tool is given) and exported (the same
    folder on the server's side) in setUp."""

    hidden_leftover = re.compile(r"\.deck\.ppt\.trimora[~-].*")
    # Whether a rename over the deck replaces its name in one step on the server.
    renames_in_one_step = True

    def setUp(self):
        self.original = os.path.join(self.scratch, "original.ppt")
        if not os.path.exists(self.original):
            make_deck(self.original)
        # Through the mount first, so that its cache forgets the files too.
        for folder in (self.mounted, self.exported):
            for name in os.listdir(folder):
                if os.path.isfile(os.path.join(folder, name)):
                    os.unlink(os.path.join(folder, name))
        shutil.copyfile(self.original, os.path.join(self.mounted, DECK))
        self.settle()
        self.assertEqual(read(self.server(DECK)), read(self.original))

    def settle(self):
        """Lets what was written through the mount reach the server."""

    def server(self, name):
        return os.path.join(self.exported, name)

    def listing(self):
        return sorted(os.listdir(self.exported))

    def repair(self, *extra):
        result = run_cli(*extra, os.path.join(self.mounted, DECK))
        self.settle()
        return result

    def assert_repaired_with_backups(self, backups=1):
        names = self.listing()
        self.assertIn(DECK, names)
        found = [n for n in names if BACKUP.fullmatch(n)]
        self.assertEqual(len(found), backups, names)
        self.assertEqual(sorted(found + [DECK]), names, "something else was left behind")
        for backup in found:
            self.assertEqual(read(self.server(backup)), read(self.original), backup)
            compared = run_cli("--compare", self.server(backup), self.server(DECK))
            self.assertEqual(compared.returncode, 0, compared.stdout + compared.stderr)
            self.assertIn("Only the OLE flags of 5 shapes differ.", compared.stdout)

    def test_repair_then_nothing_to_do(self):
        # Where a rename cannot replace the deck in one step, its complete
        # backup must be named before the deck's name goes.
        watcher = NameWatcher(*([self.server(DECK)] if self.renames_in_one_step
                                else [self.server(DECK), self.server("deck (Backup).ppt")]))
        watcher.start()
        try:
            first = self.repair()
        finally:
            watcher.stop()
        self.assertEqual(first.returncode, 0, first.stdout + first.stderr)
        self.assertIn("Successfully fixed 5 flattened embedded objects.", first.stdout)
        self.assertGreater(watcher.looks, 0)
        self.assertEqual(watcher.missing, 0, "the server held neither the deck nor its backup")
        self.assert_repaired_with_backups()
        before = os.stat(self.server(DECK))
        repaired = read(self.server(DECK))
        second = self.repair()
        self.assertIn(NO_PROBLEMS, second.stdout, second.stderr)
        after = os.stat(self.server(DECK))
        self.assertEqual(read(self.server(DECK)), repaired)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns),
                         "a run that found nothing wrote the deck")
        self.assert_repaired_with_backups()

    def kill_then_rerun(self, step):
        self.assertTrue(Run(os.path.join(self.mounted, DECK)).kill_at(step), "the run never reached " + step)
        self.settle()
        # Killed before the rename: the server still has the original.
        self.assertEqual(read(self.server(DECK)), read(self.original))
        self.age_leftovers()
        rerun = self.repair()
        self.assertEqual(rerun.returncode, 0, rerun.stdout + rerun.stderr)
        return rerun

    def age_leftovers(self):
        """Makes what the killed run left as old as a leftover must be to go
        where no lock tells a live run's file from a dead one's."""

    def assert_second_run_changes_nothing(self, backups):
        before = sorted((name, os.stat(self.server(name)).st_mtime_ns) for name in self.listing())
        second = self.repair()
        self.assertIn(NO_PROBLEMS, second.stdout, second.stderr)
        after = sorted((name, os.stat(self.server(name)).st_mtime_ns) for name in self.listing())
        self.assertEqual(after, before)
        self.assert_repaired_with_backups(backups)

    def test_kill_after_the_backup_then_rerun(self):
        self.kill_then_rerun("backup-written")
        self.assert_repaired_with_backups()
        self.assert_second_run_changes_nothing(1)

    def test_kill_before_the_rename_then_rerun(self):
        self.kill_then_rerun("replacement-written")
        # The killed run had named its backup already.
        self.assert_repaired_with_backups(backups=2)
        self.assert_second_run_changes_nothing(2)


class UnlockedRepairs(Repairs):
    """Shares whose locks stay on this machine: leftovers go by age and name."""

    def age_leftovers(self):
        # Through the mount, whose cache would keep the old times otherwise.
        old = time.time() - TWO_DAYS
        for name in self.listing():
            if self.hidden_leftover.fullmatch(name):
                os.utime(os.path.join(self.mounted, name), (old, old))

    def test_says_the_share_offers_no_locks(self):
        result = self.repair()
        self.assertIn("This share offers no locks", result.stdout)

    def test_a_live_runs_file_stays_and_a_dead_runs_goes(self):
        host = socket.gethostname()
        dead = subprocess.Popen(["true"])
        dead.wait()
        old = time.time() - TWO_DAYS
        names = {
            "live": ".deck.ppt.trimora~%s~%d~abcdefghijkl" % (host, os.getpid()),
            "dead": ".deck.ppt.trimora~%s~%d~abcdefghijkm" % (host, dead.pid),
            "other host": ".deck.ppt.trimora~elsewhere.example~%d~abcdefghijkn" % os.getpid(),
            "recent": ".deck.ppt.trimora~elsewhere.example~1~abcdefghijko",
        }
        for label, name in names.items():
            with open(os.path.join(self.mounted, name), "wb") as f:
                f.write(b"left")
            if label != "recent":
                os.utime(os.path.join(self.mounted, name), (old, old))
        self.settle()
        result = self.repair()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        left = set(self.listing())
        self.assertIn(names["live"], left)
        self.assertIn(names["recent"], left)
        self.assertNotIn(names["dead"], left)
        self.assertNotIn(names["other host"], left)


class ServerTest(unittest.TestCase):
    """Starts its server once for its tests, in a private folder."""

    needs = ()

    @classmethod
    def setUpClass(cls):
        why = cannot_run_here(*cls.needs)
        if why:
            raise unittest.SkipTest(why)
        cls.scratch = tempfile.mkdtemp(prefix="trimora-fs-")
        os.chmod(cls.scratch, 0o755)  # servers that drop their privileges must reach it
        cls.stack = contextlib.ExitStack()
        cls.stack.callback(shutil.rmtree, cls.scratch, True)
        if os.environ.get("TRIMORA_KEEP_SERVER_LOGS"):
            cls.stack.callback(subprocess.run, ["sh", "-c", "cat %s/*/*.log %s/*/*.out >&2" % (cls.scratch, cls.scratch)])
        try:
            cls.start()
        except Exception:
            cls.stack.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    @classmethod
    def folder(cls, name, mode=0o755):
        path = os.path.join(cls.scratch, name)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, mode)
        return path

    @classmethod
    def daemon(cls, args, log, env=None):
        # A session of its own: some servers signal their whole process group
        # when they stop.
        with open(log, "ab") as out:
            process = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                       env=env, start_new_session=True)

        def stop():
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        cls.stack.callback(stop)
        return process

    @classmethod
    def mount_point(cls, name):
        path = cls.folder(name)
        cls.stack.callback(unmount, path)
        return path


class Samba:
    """A private smbd on 127.0.0.1:445 exporting one folder to guests."""

    @classmethod
    def start_samba(cls):
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", 445)) == 0:
                raise unittest.SkipTest("something else listens on 127.0.0.1:445")
        state = cls.folder("samba")
        for sub in ("private", "lock", "cache", "run"):
            cls.folder("samba/" + sub)
        cls.exported = cls.folder("export", 0o777)
        conf = os.path.join(state, "smb.conf")
        with open(conf, "w") as f:
            f.write("""[global]
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = 445
  private dir = {s}/private
  lock directory = {s}/lock
  state directory = {s}/lock
  cache directory = {s}/cache
  pid directory = {s}/run
  ncalrpc dir = {s}/run/ncalrpc
  log file = {s}/log.%m
  map to guest = Bad User
  guest account = nobody
  server role = standalone server
  disable spoolss = yes
  load printers = no
[decks]
  path = {e}
  read only = no
  guest ok = yes
  force user = root
""".format(s=state, e=cls.exported))
        cls.daemon(["smbd", "--foreground", "--no-process-group", "-s", conf], os.path.join(state, "smbd.out"))

        def listening():
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", 445)) == 0
        wait_until(listening, 30, "smbd")


class GvfsShare(Samba, UnlockedRepairs, ServerTest):
    """The desktop's way to a share: a private D-Bus session, gvfsd, its FUSE
    mount and `gio mount smb://127.0.0.1/decks`."""

    # libsmbclient, under gvfsd-smb as under smbnetfs, removes the old name
    # before it renames over it.
    renames_in_one_step = False
    needs = ("smbd", "gio", "dbus-daemon", "/usr/libexec/gvfsd", "/usr/libexec/gvfsd-fuse", "/usr/libexec/gvfsd-smb")

    @classmethod
    def start(cls):
        cls.start_samba()
        runtime = cls.folder("runtime", 0o700)
        # Last of all: gvfsd's backends and the volume monitors gio starts.
        cls.stack.callback(stop_processes_with, "XDG_RUNTIME_DIR=" + runtime)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, GIO_USE_VFS="gvfs", GSETTINGS_BACKEND="memory")
        cls.daemon(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                    "--address=unix:path=" + os.path.join(runtime, "bus")], os.path.join(runtime, "dbus.out"), env=env)
        wait_until(lambda: os.path.exists(os.path.join(runtime, "bus")), 30, "the D-Bus session")
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(runtime, "bus")
        cls.daemon(["/usr/libexec/gvfsd"], os.path.join(runtime, "gvfsd.out"), env=env)
        fuse = os.path.join(runtime, "gvfs")
        cls.stack.callback(unmount, fuse)
        wait_until(lambda: is_mounted(fuse), 30, "gvfsd-fuse")
        mounted = subprocess.run(["gio", "mount", "-a", "smb://127.0.0.1/decks"], env=env, capture_output=True,
                                 text=True, stdin=subprocess.DEVNULL, timeout=60)
        if mounted.returncode != 0:
            raise RuntimeError("gio mount failed: " + mounted.stderr)
        cls.stack.callback(subprocess.run, ["gio", "mount", "-u", "smb://127.0.0.1/decks"], env=env,
                           capture_output=True, timeout=60)
        cls.mounted = os.path.join(fuse, "smb-share:server=127.0.0.1,share=decks")
        wait_until(lambda: os.path.isdir(cls.mounted), 30, "the share under " + fuse)

    def test_the_deck_cannot_be_opened_for_writing_here(self):
        # What makes this file system need its own way.
        with self.assertRaises(OSError):
            os.close(os.open(os.path.join(self.mounted, DECK), os.O_RDWR))


class SmbnetfsShare(Samba, UnlockedRepairs, ServerTest):
    """The same share through smbnetfs."""

    needs = ("smbd", "smbnetfs")
    renames_in_one_step = False  # as GVfs

    @classmethod
    def start(cls):
        cls.start_samba()
        home = cls.folder("home")
        config = cls.folder("home/.smb", 0o700)
        with open(os.path.join(config, "smbnetfs.conf"), "w") as f:
            f.write('smb_query_browsers "false"\nauth "guest" ""\nhost 127.0.0.1 visible=true\n')
        with open(os.path.join(config, "smb.conf"), "w") as f:
            f.write("[global]\n  client min protocol = SMB2\n")
        for name in os.listdir(config):
            os.chmod(os.path.join(config, name), 0o600)
        top = cls.mount_point("smbnetfs")
        subprocess.run(["smbnetfs", top], env=dict(os.environ, HOME=home), check=True, capture_output=True)
        cls.mounted = os.path.join(top, "127.0.0.1", "decks")
        wait_until(lambda: os.path.isdir(cls.mounted), 60, "the share through smbnetfs")


class SshfsShare(UnlockedRepairs, ServerTest):
    """A private sshd on 127.0.0.1 and sshfs."""

    needs = ("/usr/sbin/sshd", "ssh-keygen", "sshfs")

    @classmethod
    def start(cls, user="root"):
        state = cls.folder("ssh", 0o755)
        cls.exported = cls.folder("export", 0o755)
        for key in ("host", "user"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(state, key)],
                           check=True)
        shutil.copyfile(os.path.join(state, "user.pub"), os.path.join(state, "authorized_keys"))
        os.chmod(os.path.join(state, "authorized_keys"), 0o644)  # read as the login
        port = free_port()
        conf = os.path.join(state, "sshd_config")
        with open(conf, "w") as f:
            f.write("""ListenAddress 127.0.0.1:{port}
HostKey {s}/host
AuthorizedKeysFile {s}/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
PidFile {s}/sshd.pid
Subsystem sftp internal-sftp
""".format(port=port, s=state))
        os.makedirs("/run/sshd", exist_ok=True)
        cls.daemon(["/usr/sbin/sshd", "-D", "-f", conf, "-E", os.path.join(state, "sshd.log")],
                   os.path.join(state, "sshd.out"))

        def listening():
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", port)) == 0
        wait_until(listening, 30, "sshd")
        cls.mounted = cls.mount_point("sftp")
        subprocess.run(["sshfs", "-p", str(port), "-o",
                        "IdentityFile=%s/user,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes"
                        % state, user + "@127.0.0.1:" + cls.exported, cls.mounted], check=True, timeout=60)


class SshfsStickyFolder(ServerTest):
    """SFTP with a login that is not root, in a sticky folder: a deck of
    another user there may be read and written, but not replaced."""

    needs = ("/usr/sbin/sshd", "ssh-keygen", "sshfs", "useradd", "userdel")
    login = "trimora-sftp"

    @classmethod
    def start(cls):
        import pwd
        with contextlib.suppress(KeyError):
            pwd.getpwnam(cls.login)
            raise unittest.SkipTest("the user %s exists already" % cls.login)
        # "*": no password, but not a locked account, which sshd refuses.
        subprocess.run(["useradd", "-M", "-N", "-p", "*", "-s", "/usr/sbin/nologin", "-d", "/nonexistent", cls.login],
                       check=True, capture_output=True)
        cls.stack.callback(subprocess.run, ["userdel", cls.login], capture_output=True)
        # The same private sshd as SshfsShare, with this login instead of root.
        SshfsShare.start.__func__(cls, user=cls.login)
        cls.shared = os.path.join(cls.exported, "shared")
        os.mkdir(cls.shared)
        os.chmod(cls.shared, 0o1777)
        os.chmod(cls.exported, 0o755)

    def test_a_deck_of_another_user_is_left_whole_with_nothing_beside_it(self):
        original = os.path.join(self.scratch, "original.ppt")
        make_deck(original)
        deck = os.path.join(self.shared, DECK)
        shutil.copyfile(original, deck)
        os.chmod(deck, 0o666)
        os.chown(deck, 65534, 65534)
        result = run_cli(os.path.join(self.mounted, "shared", DECK))
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("Your file cannot be replaced on this share.", result.stdout)
        self.assertIn("Your file has not been modified.", result.stdout)
        self.assertEqual(read(deck), read(original))
        self.assertEqual(os.listdir(self.shared), [DECK])
        # Checking it and saving the repair elsewhere work as everywhere.
        output = os.path.join(self.scratch, "repaired.ppt")
        self.assertEqual(run_cli("--output", output, os.path.join(self.mounted, "shared", DECK)).returncode, 0)
        self.assertEqual(run_cli("--compare", deck, output).returncode, 0)


class ExfatStick(Repairs, ServerTest):
    """An exFAT image on a loop device through exfat-fuse: a stick."""

    needs = ("mkfs.exfat", "mount.exfat-fuse", "losetup")

    @classmethod
    def start(cls):
        image = os.path.join(cls.scratch, "stick.img")
        with open(image, "wb") as f:
            f.truncate(128 * 1024 * 1024)
        subprocess.run(["mkfs.exfat", image], check=True, capture_output=True)
        loop = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
        if loop.returncode != 0:
            raise unittest.SkipTest("no loop device: " + loop.stderr.strip())
        device = loop.stdout.strip()
        cls.stack.callback(subprocess.run, ["losetup", "-d", device], capture_output=True)
        cls.mounted = cls.mount_point("stick")
        subprocess.run(["mount.exfat-fuse", device, cls.mounted], check=True, capture_output=True)
        # The stick is its own server's side: nothing is cached between.
        cls.exported = cls.mounted


class NotInPlace:
    """File systems that upload after the program has ended: nothing is
    replaced there, --check and --output work, and a run uploads nothing."""

    def setUp(self):
        self.original = os.path.join(self.scratch, "original.ppt")
        if not os.path.exists(self.original):
            make_deck(self.original)
        # Everything through the mount, whose caches would not see changes
        # made behind its back.
        # The names come from the server: davfs2 cannot list a folder here.
        for name in os.listdir(self.exported):
            if os.path.isfile(self.server(name)):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(os.path.join(self.mounted, name))
        self.put_through_mount(self.original)

    def put_through_mount(self, deck):
        shutil.copyfile(deck, os.path.join(self.mounted, DECK))
        expected = read(deck)

        def uploaded():
            with contextlib.suppress(OSError):
                return read(self.server(DECK)) == expected
            return False
        wait_until(uploaded, 60, "the upload of the deck")
        time.sleep(self.upload_delay)

    def server(self, name):
        return os.path.join(self.exported, name)

    def assert_untouched_on_server(self, before):
        time.sleep(self.upload_delay)
        after = os.stat(self.server(DECK))
        self.assertEqual((after.st_ino, after.st_mtime_ns, after.st_size),
                         (before.st_ino, before.st_mtime_ns, before.st_size), "the deck was uploaded again")
        self.assertEqual(read(self.server(DECK)), read(self.original))
        files = [n for n in os.listdir(self.exported) if os.path.isfile(self.server(n))]
        self.assertEqual(files, [DECK], "something was uploaded beside the deck")

    def test_refused_in_words_and_nothing_uploaded(self):
        before = os.stat(self.server(DECK))
        result = run_cli(os.path.join(self.mounted, DECK))
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(NOT_IN_PLACE, result.stdout)
        self.assertIn("--output", result.stdout)
        self.assertIn("Your file has not been modified.", result.stdout)
        self.assertNotIn("error", result.stdout)
        self.assert_untouched_on_server(before)

    def test_check_and_output_work(self):
        before = os.stat(self.server(DECK))
        checked = run_cli("--check", os.path.join(self.mounted, DECK))
        self.assertIn("5 flattened embedded objects found", checked.stdout, checked.stderr)
        output = os.path.join(self.scratch, "repaired.ppt")
        saved = run_cli("--output", output, os.path.join(self.mounted, DECK))
        self.assertEqual(saved.returncode, 0, saved.stdout + saved.stderr)
        compared = run_cli("--compare", self.server(DECK), output)
        self.assertEqual(compared.returncode, 0, compared.stdout + compared.stderr)
        os.unlink(output)
        self.assert_untouched_on_server(before)

    def test_a_run_that_finds_nothing_uploads_nothing(self):
        clean = os.path.join(self.scratch, "clean.ppt")
        self.addCleanup(os.unlink, clean)
        self.assertEqual(run_cli("--output", clean, self.original).returncode, 0)
        self.put_through_mount(clean)
        self.original = clean  # what the server must keep
        before = os.stat(self.server(DECK))
        result = run_cli(os.path.join(self.mounted, DECK))
        self.assertIn(NO_PROBLEMS, result.stdout, result.stderr)
        self.assert_untouched_on_server(before)


class DavfsShare(NotInPlace, ServerTest):
    """Apache's WebDAV (mod_dav) on 127.0.0.1 and davfs2."""

    needs = ("/usr/sbin/apache2", "mount.davfs")
    upload_delay = 4

    @classmethod
    def start(cls):
        import pwd
        try:
            web = pwd.getpwnam("www-data")
        except KeyError:
            raise unittest.SkipTest("no www-data user for Apache")
        state = cls.folder("apache")
        for sub in ("logs", "lock"):
            cls.folder("apache/" + sub)
        cls.exported = cls.folder("export")
        for path in (cls.exported, os.path.join(state, "lock")):
            os.chown(path, web.pw_uid, web.pw_gid)
        port = free_port()
        modules = "/usr/lib/apache2/modules"
        conf = os.path.join(state, "httpd.conf")
        with open(conf, "w") as f:
            f.write("""ServerRoot {s}
PidFile {s}/httpd.pid
Listen 127.0.0.1:{port}
ServerName 127.0.0.1
LoadModule mpm_event_module {m}/mod_mpm_event.so
LoadModule authz_core_module {m}/mod_authz_core.so
LoadModule dav_module {m}/mod_dav.so
LoadModule dav_fs_module {m}/mod_dav_fs.so
LoadModule dav_lock_module {m}/mod_dav_lock.so
User www-data
Group www-data
ErrorLog {s}/logs/error.log
DavLockDB {s}/lock/DavLock
DocumentRoot {e}
<Directory {e}>
  Dav On
  Require all granted
</Directory>
""".format(s=state, port=port, m=modules, e=cls.exported))
        cls.daemon(["/usr/sbin/apache2", "-f", conf, "-DFOREGROUND"], os.path.join(state, "apache.out"),
                   env=dict(os.environ, APACHE_RUN_DIR=state, APACHE_LOCK_DIR=state))

        def listening():
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", port)) == 0
        wait_until(listening, 30, "apache2")
        cache = cls.folder("davfs-cache", 0o775)
        os.chown(cache, 0, grp_id("davfs2"))
        davconf = os.path.join(cls.scratch, "davfs2.conf")
        with open(davconf, "w") as f:
            f.write("cache_dir %s\ndelay_upload 1\n" % cache)
        cls.mounted = cls.mount_point("dav")
        subprocess.run(["mount.davfs", "-o", "conf=" + davconf, "http://127.0.0.1:%d/" % port, cls.mounted],
                       input="\n\n", text=True, check=True, capture_output=True, timeout=60)


def grp_id(name):
    import grp
    try:
        return grp.getgrnam(name).gr_gid
    except KeyError:
        return 0


class RcloneShare(NotInPlace, ServerTest):
    """`rclone serve webdav` on 127.0.0.1 and `rclone mount` with its write cache."""

    needs = ("rclone",)
    upload_delay = 4

    @classmethod
    def start(cls):
        cls.exported = cls.folder("export")
        port = free_port()
        cls.daemon(["rclone", "serve", "webdav", cls.exported, "--addr", "127.0.0.1:%d" % port,
                    "--config", "/dev/null"], os.path.join(cls.scratch, "serve.log"))

        def listening():
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", port)) == 0
        wait_until(listening, 30, "rclone serve webdav")
        cls.mounted = cls.mount_point("rclone")
        cls.daemon(["rclone", "mount", ":webdav:", cls.mounted, "--webdav-url", "http://127.0.0.1:%d/" % port,
                    "--config", "/dev/null", "--vfs-cache-mode", "writes", "--dir-cache-time", "1s",
                    "--cache-dir", cls.folder("rclone-cache")], os.path.join(cls.scratch, "mount.log"))
        wait_until(lambda: is_mounted(cls.mounted), 30, "rclone mount")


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
