#!/usr/bin/env python3
"""Runs the program as a user would, on an X display without a window
manager: start it with a deck as argument, press Enter (Repair is the default
button), close the message box and then the dialog with their close boxes.
The program must end with status 0, print nothing on stderr, replace the deck
after backing it up, and leave no temporary file behind. Then once more with
a large deck, closing the dialog while the repair runs. Then with a folder
and a file as arguments, as a file manager passes several: one message box
sums the batch up.

Usage: executable_test.py <trimora-repair> <app_write_deck>
"""
import contextlib
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xdisplay import Display, wait_for  # noqa: E402

# Large enough that a repair lasts well beyond the moment the window closes.
LARGE_DECK_MIB = 40


@contextlib.contextmanager
def repairing(program, deck, env):
    """Starts the program on deck (a path, or a list of them) and presses
    Enter (Repair) once its dialog is up; gives the process, the display and
    the dialog. A program still running at the end is killed."""
    paths = deck if isinstance(deck, list) else [deck]
    process = subprocess.Popen([program, *paths], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        display = Display()
        main_window = wait_for(lambda: display.titled_windows()[:1], "the dialog")[0]
        time.sleep(0.5)
        display.press_return_over(main_window)
        yield process, display, main_window
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def run_repair(program, deck, env, photographs=None, boxes_seen=None):
    """Repairs deck (or a list of paths) through the dialog. With photographs
    (a pair of PNG paths), saves the message box and then the dialog after
    the repair. With boxes_seen (a list), appends 1 for each message box that
    appeared, watching a while after the first for any other. Returns the
    exit status and what the program wrote on stderr."""
    with repairing(program, deck, env) as (process, display, main_window):
        def message_box():
            return [w for w in display.titled_windows() if w != main_window]
        box = wait_for(message_box, "the message box after Enter", 60)[0]
        time.sleep(0.5)
        if photographs:
            display.save_png(box, photographs[0])
        display.close(box)
        wait_for(lambda: not message_box(), "the message box to close", 10)
        if boxes_seen is not None:
            boxes_seen.append(1)
            deadline = time.time() + 2
            while time.time() < deadline:
                for other in message_box():
                    boxes_seen.append(1)
                    display.close(other)
                time.sleep(0.1)
        time.sleep(0.5)
        if photographs:
            display.save_png(main_window, photographs[1])

        display.close(main_window)
        _, err = process.communicate(timeout=30)
    return process.returncode, err.decode(errors="replace")


def temporary_files(folder):
    return [name for name in os.listdir(folder) if name.startswith("trm")]


# The progress bar's rectangle in the dialog's 320 x 170 dialog units.
PROGRESS_BAR_DLU = (7, 150, 193, 7)


def progress_shown(display, window):
    """How much of the progress bar is filled, 0 to 1, judged by its coloured
    pixels (the empty trough is grey)."""
    width, height, rows = display.rgb_rows(window)
    x, y, w, h = PROGRESS_BAR_DLU
    left, right = x * width // 320, (x + w) * width // 320
    filled = 0
    for row in rows[y * height // 170:(y + h) * height // 170]:
        pixels = [row[3 * i:3 * i + 3] for i in range(left, right)]
        filled = max(filled, sum(1 for p in pixels if max(p) - min(p) > 60))
    return filled / (right - left)


def close_mid_repair(program, deck, env, photograph=None):
    """Starts a repair of deck and closes the dialog while it runs, once the
    progress bar is about a third full. With photograph, saves the dialog
    then. Returns the exit status, stderr, and whether a message box had
    appeared before the close (then the repair was not caught mid-way)."""
    with repairing(program, deck, env) as (process, display, main_window):
        wait_for(lambda: progress_shown(display, main_window) >= 0.3, "the progress bar to move", 60)
        if photograph:
            display.save_png(main_window, photograph)
        boxes = [w for w in display.titled_windows() if w != main_window]
        finished_early = bool(boxes)
        for box in boxes:
            display.close(box)
        display.close(main_window)
        _, err = process.communicate(timeout=300)
    return process.returncode, err.decode(errors="replace"), finished_early


def check_closed_mid_repair(program, write_deck, mebibytes):
    """Closing the window mid-repair asks nothing, and the program ends only
    after the repair has stopped and cleaned up: no temporary file, and the
    deck as it was or repaired beside a backup of the original."""
    failures = []
    with tempfile.TemporaryDirectory() as work:
        deck = os.path.join(work, "large.ppt")
        temp = os.path.join(work, "tmp")
        os.mkdir(temp)
        subprocess.run([write_deck, "--large", str(mebibytes), deck], check=True)
        with open(deck, "rb") as f:
            original = f.read()

        status, err, finished_early = close_mid_repair(program, deck, dict(os.environ, TMPDIR=temp))

        if finished_early:
            failures.append("the repair ended before the window could be closed: use a larger deck")
        if status != 0:
            failures.append(f"closing mid-repair: exit status {status}")
        if err:
            failures.append("closing mid-repair: stderr was not empty:\n" + err)
        if temporary_files(temp):
            failures.append(f"closing mid-repair: temporary files left: {temporary_files(temp)}")
        backup = os.path.join(work, "large (Backup).ppt")
        with open(deck, "rb") as f:
            unchanged = f.read() == original
        if os.path.exists(backup):
            with open(backup, "rb") as f:
                if f.read() != original:
                    failures.append("closing mid-repair: the backup does not hold the original bytes")
        elif not unchanged:
            failures.append("closing mid-repair: the deck changed without a backup")
    return failures


def check_batch(program, write_deck):
    """A folder and a file on the command line: the decks needing repair are
    replaced beside backups, the others left alone, and one box sums up."""
    failures = []
    with tempfile.TemporaryDirectory() as work:
        folder = os.path.join(work, "Decks")
        temp = os.path.join(work, "tmp")
        os.mkdir(folder)
        os.mkdir(temp)
        flattened = {os.path.join(folder, "a.ppt"): 2, os.path.join(work, "loose.ppt"): 1}
        clean = os.path.join(folder, "b.ppt")
        translation = os.path.join(folder, "messages.pot")
        for path, count in [*flattened.items(), (clean, 0)]:
            subprocess.run([write_deck, path, str(count)], check=True)
        with open(translation, "w") as f:
            f.write('msgid ""\n')
        originals = {}
        for path in [*flattened, clean, translation]:
            with open(path, "rb") as f:
                originals[path] = f.read()

        boxes = []
        status, err = run_repair(program, [folder, os.path.join(work, "loose.ppt")], dict(os.environ, TMPDIR=temp),
                                 boxes_seen=boxes)

        if status != 0:
            failures.append(f"batch: exit status {status}")
        if err:
            failures.append("batch: stderr was not empty:\n" + err)
        if len(boxes) != 1:
            failures.append(f"batch: {len(boxes)} message boxes instead of one")
        for path in flattened:
            backup = path[:-len(".ppt")] + " (Backup).ppt"
            with open(path, "rb") as f:
                if f.read() == originals[path]:
                    failures.append(f"batch: {path} was not repaired")
            if not os.path.exists(backup):
                failures.append(f"batch: no backup of {path}")
        for path in [clean, translation]:
            with open(path, "rb") as f:
                if f.read() != originals[path]:
                    failures.append(f"batch: {path} was changed")
        if os.path.exists(os.path.join(folder, "b (Backup).ppt")):
            failures.append("batch: a deck without problems was backed up")
        if temporary_files(temp) or temporary_files(folder):
            failures.append("batch: temporary files left")
    return failures


def main():
    program, write_deck = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        deck = os.path.join(work, "deck.ppt")
        temp = os.path.join(work, "tmp")
        os.mkdir(temp)
        subprocess.run([write_deck, deck, "3"], check=True)
        with open(deck, "rb") as f:
            original = f.read()

        status, err = run_repair(program, deck, dict(os.environ, TMPDIR=temp))

        failures = []
        if status != 0:
            failures.append(f"exit status {status}")
        if err:
            failures.append("stderr was not empty:\n" + err)
        backup = os.path.join(work, "deck (Backup).ppt")
        if not os.path.exists(backup):
            failures.append("no backup")
        else:
            with open(backup, "rb") as f:
                if f.read() != original:
                    failures.append("the backup does not hold the original bytes")
        with open(deck, "rb") as f:
            if f.read() == original:
                failures.append("the deck was not replaced")
        if os.listdir(temp):
            failures.append(f"temporary files left: {os.listdir(temp)}")

    failures += check_closed_mid_repair(program, write_deck, LARGE_DECK_MIB)
    failures += check_batch(program, write_deck)
    if failures:
        sys.exit("\n".join(failures))
    print("trimora-repair: started with a deck, repaired it on Enter, closed cleanly, also mid-repair; "
          "a folder and a file repaired with one box")


if __name__ == "__main__":
    main()
