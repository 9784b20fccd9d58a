#!/usr/bin/env python3
"""Photographs the program after a repair, for the README: the message box
that reports it and the dialog with its status lines.

Usage: screenshot.py <trimora-repair> <app_write_deck> <message.png> <dialog.png>
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from executable_test import run_repair  # noqa: E402


def main():
    program, write_deck, message_png, dialog_png = sys.argv[1:5]
    with tempfile.TemporaryDirectory() as work:
        deck = os.path.join(work, "Quarterly review.ppt")
        subprocess.run([write_deck, deck, "3"], check=True)
        status, err = run_repair(program, deck, dict(os.environ, TMPDIR=work),
                                 photographs=(os.path.abspath(message_png), os.path.abspath(dialog_png)))
    if status != 0 or err:
        sys.exit(f"the program ended with status {status}: {err}")


if __name__ == "__main__":
    main()
