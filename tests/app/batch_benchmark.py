#!/usr/bin/env python3
"""Measures the dialog on a folder of many small decks: the time from Repair
to the summary box, beside the command line's -r on an identical copy of the
folder in the same run, and how long the window went without a visible
change of its file number or progress bar (a window that stalls shows long
gaps). Prints figures; asserts nothing.

Run on a virtual display:
  tests/app/with-xvfb.sh python3 tests/app/batch_benchmark.py \\
      <trimora-repair> <trimora-repair-cli> <app_write_deck> [files]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from executable_test import repairing  # noqa: E402

# The band of the window under the Status box (progress bar and file
# number), in the dialog's 320 x 170 dialog units.
BAND_DLU = (7, 148, 193, 22)


def band(display, window):
    width, height, rows = display.rgb_rows(window)
    x, y, w, h = BAND_DLU
    left, right = x * width // 320, (x + w) * width // 320
    return b"".join(row[3 * left:3 * right] for row in rows[y * height // 170:(y + h) * height // 170])


def make_folder(root, write_deck, files):
    folder = os.path.join(root, "decks")
    os.mkdir(folder)
    flat, clean = os.path.join(root, "flat.ppt"), os.path.join(root, "clean.ppt")
    subprocess.run([write_deck, flat, "2"], check=True)
    subprocess.run([write_deck, clean, "0"], check=True)
    for i in range(files):
        shutil.copyfile(flat if i % 2 == 0 else clean, os.path.join(folder, f"deck {i:05}.ppt"))
    return folder


def time_dialog(program, folder, env, watch):
    with repairing(program, folder, env) as (process, display, window):
        started = time.monotonic()
        last_change, longest_gap, frames = started, 0.0, 0
        previous = None
        while True:
            boxes = [w for w in display.titled_windows() if w != window]
            if boxes:
                finished = time.monotonic()
                break
            if not watch:
                time.sleep(0.02)
                continue
            now_band = band(display, window)
            now = time.monotonic()
            if now_band != previous:
                frames += 1
                longest_gap = max(longest_gap, now - last_change)
                last_change, previous = now, now_band
            time.sleep(0.02)
        display.close(boxes[0])
        time.sleep(0.3)
        display.close(window)
        process.communicate(timeout=60)
    return finished - started, longest_gap, frames


def main():
    program, cli, write_deck = sys.argv[1:4]
    files = int(sys.argv[4]) if len(sys.argv) > 4 else 2000
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, TMPDIR=work)
        for side in ("dialog", "watched", "cli"):
            os.mkdir(os.path.join(work, side))
        dialog_folder = make_folder(os.path.join(work, "dialog"), write_deck, files)
        watched_folder = make_folder(os.path.join(work, "watched"), write_deck, files)
        cli_folder = make_folder(os.path.join(work, "cli"), write_deck, files)

        # One file at a time, as the dialog repairs them.
        start = time.monotonic()
        subprocess.run([cli, "-r", "-j", "1", cli_folder], env=env, stdout=subprocess.DEVNULL, check=False)
        cli_seconds = time.monotonic() - start

        dialog_seconds, _, _ = time_dialog(program, dialog_folder, env, watch=False)
        # Reading the screen costs time of its own: a second run watches.
        _, longest_gap, frames = time_dialog(program, watched_folder, env, watch=True)

    print(f"{files} small decks, half with flattened objects")
    print(f"  command line -r -j 1:   {cli_seconds:7.2f} s")
    print(f"  dialog, Repair to box:  {dialog_seconds:7.2f} s  ({dialog_seconds / files * 1000:.2f} ms a file)")
    print(f"  dialog, watched: visible changes of file number/progress: {frames}, "
          f"longest gap {longest_gap * 1000:.0f} ms")


if __name__ == "__main__":
    main()
