#!/usr/bin/env python3
"""Runs the program as a user would, on an X display without a window
manager: start it with a deck as argument, press Enter (Repair is the default
button), close the message box and then the dialog with their close boxes.
The program must end with status 0, print nothing on stderr, replace the deck
after backing it up, and leave no temporary file behind.

Usage: executable_test.py <trimora-repair> <app_write_deck>
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xdisplay import Display, wait_for  # noqa: E402


def run_repair(program, deck, env, photographs=None):
    """Repairs deck through the dialog. With photographs (a pair of PNG
    paths), saves the message box and then the dialog after the repair.
    Returns the exit status and what the program wrote on stderr."""
    process = subprocess.Popen([program, deck], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    display = Display()
    try:
        main_window = wait_for(lambda: display.titled_windows()[:1], "the dialog")[0]
        time.sleep(0.5)
        display.press_return_over(main_window)

        def message_box():
            return [w for w in display.titled_windows() if w != main_window]
        box = wait_for(message_box, "the message box after Enter")[0]
        time.sleep(0.5)
        if photographs:
            display.save_png(box, photographs[0])
        display.close(box)
        wait_for(lambda: not message_box(), "the message box to close", 10)
        time.sleep(0.5)
        if photographs:
            display.save_png(main_window, photographs[1])

        display.close(main_window)
        _, err = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return process.returncode, err.decode(errors="replace")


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
        if failures:
            sys.exit("\n".join(failures))
    print("trimora-repair: started with a deck, repaired it on Enter, closed cleanly")


if __name__ == "__main__":
    main()
