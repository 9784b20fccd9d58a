#!/usr/bin/env python3
"""Photographs the program for the README: the message box that reports a
repair, the dialog with its status lines, and the dialog in the middle of
repairing a large deck (then closed, which also stops the repair).

Usage: screenshot.py <trimora-repair> <app_write_deck> <message.png> <dialog.png> <progress.png>
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from executable_test import close_mid_repair, run_repair  # noqa: E402

LARGE_DECK_MIB = 80


def main():
    program, write_deck, message_png, dialog_png, progress_png = sys.argv[1:6]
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


if __name__ == "__main__":
    main()
