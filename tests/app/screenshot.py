#!/usr/bin/env python3
"""Photographs the program for the README: the message box that reports a
repair, the dialog with its status lines, the dialog in the middle of
repairing a large deck (then closed, which also stops the repair), and the
dialog working through a folder of decks.

Usage: screenshot.py <trimora-repair> <app_write_deck> <message.png> <dialog.png> <progress.png> <batch.png>
       screenshot.py --language <language> <trimora-repair> <app_write_deck> <dialog.png>
The second form photographs the dialog after a repair in another language.
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from executable_test import close_mid_repair, progress_shown, repairing, run_repair  # noqa: E402
from xdisplay import wait_for  # noqa: E402

LARGE_DECK_MIB = 80

# A folder as a user might drop it: small decks around a large one, which is
# being repaired when the photograph is taken (flattened objects; 0 for a
# deck without any, None for the large one).
BATCH = [("Budget review.ppt", 3), ("Kick-off meeting.ppt", 0), ("Product launch.ppt", 2),
         ("Quarterly results.ppt", None), ("Sales training.ppt", 1), ("Team offsite.ppt", 0)]


def photograph_batch(program, write_deck, png):
    with tempfile.TemporaryDirectory() as work:
        folder = os.path.join(work, "Presentations 2009")
        os.mkdir(folder)
        for name, flattened in BATCH:
            path = os.path.join(folder, name)
            if flattened is None:
                subprocess.run([write_deck, "--large", str(LARGE_DECK_MIB), path], check=True)
            else:
                subprocess.run([write_deck, path, str(flattened)], check=True)
        with repairing(program, folder, dict(os.environ, TMPDIR=work)) as (process, display, window):
            # Small decks fill the bar at once; a bar that stays part-filled
            # belongs to the large one.
            def large_deck_under_way():
                if not 0.2 <= progress_shown(display, window) <= 0.7:
                    return False
                time.sleep(0.1)
                return 0.2 <= progress_shown(display, window) < 0.9
            wait_for(large_deck_under_way, "the large deck's progress", 60)
            display.save_png(window, png)
            for other in [w for w in display.titled_windows() if w != window]:
                display.close(other)
            display.close(window)
            _, err = process.communicate(timeout=300)
    if process.returncode != 0 or err:
        sys.exit(f"the program ended with status {process.returncode}: {err.decode(errors='replace')}")


def photograph_language(language, program, write_deck, png):
    # LANGUAGE chooses under C.UTF-8, with no system locale to install.
    env = {k: v for k, v in os.environ.items() if k not in ("LANG", "LANGUAGE") and not k.startswith("LC_")}
    env.update(LC_ALL="C.UTF-8", LANGUAGE=language)
    with tempfile.TemporaryDirectory() as work:
        deck = os.path.join(work, "Quarterly review.ppt")
        subprocess.run([write_deck, deck, "3"], check=True)
        status, err = run_repair(program, deck, dict(env, TMPDIR=work),
                                 photographs=(os.path.join(work, "message.png"), os.path.abspath(png)))
    if status != 0 or err:
        sys.exit(f"the program ended with status {status}: {err}")


def main():
    if sys.argv[1] == "--language":
        photograph_language(*sys.argv[2:6])
        return
    program, write_deck, message_png, dialog_png, progress_png, batch_png = sys.argv[1:7]
    with tempfile.TemporaryDirectory() as work:
        deck = os.path.join(work, "Quarterly review.ppt")
        subprocess.run([write_deck, deck, "3"], check=True)
        status, err = run_repair(program, deck, dict(os.environ, TMPDIR=work),
                                 photographs=(os.path.abspath(message_png), os.path.abspath(dialog_png)))
    if status != 0 or err:
        sys.exit(f"the program ended with status {status}: {err}")
    with tempfile.TemporaryDirectory() as work:
        deck = os.path.join(work, "Annual report.ppt")
        subprocess.run([write_deck, "--large", str(LARGE_DECK_MIB), deck], check=True)
        status, err, _ = close_mid_repair(program, deck, dict(os.environ, TMPDIR=work),
                                          photograph=os.path.abspath(progress_png))
    if status != 0 or err:
        sys.exit(f"the program ended with status {status}: {err}")
    photograph_batch(program, write_deck, os.path.abspath(batch_png))


if __name__ == "__main__":
    main()
