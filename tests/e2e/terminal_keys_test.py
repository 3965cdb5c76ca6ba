#!/usr/bin/env python3
"""The keys arrive whatever TERM says: under TERM=linux inside tmux, F5 comes
as tmux's own sequence (ESC [15~, which the Linux console's terminfo does not
name) and as the Linux console's (ESC [[E), and the cursor keys come in
xterm's application forms; each acts as the key it is.
Usage: terminal_keys_test.py path/to/seekopt"""

import os
import shutil
import sys
import tempfile
import zipfile

from tmuxterm import Failure, Terminal, row_text, run_checks

BINARY = sys.argv[1]
MENU_HELP = "Select a ZIP file to process"
NO_FILE = "ERROR : YOU HAVEN'T SELECTED ANY FILE!"
ESC = "1b"


def expect(cond, message):
    if not cond:
        raise Failure(message)


def hex_of(text):
    return [f"{ord(c):02x}" for c in text]


def make_archive(top):
    """keys.zip with three members worth optimising, each of several blocks."""
    with zipfile.ZipFile(os.path.join(top, "keys.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for i, name in enumerate(["a.txt", "b.txt", "c.txt"]):
            z.writestr(name, "".join(f"line {n * (i + 7) % 99991} of {name}\n" for n in range(30_000)))


def bar_row(t):
    """The list row (8 to 18) that carries the green bar."""
    cells = t.cells()
    for r in range(8, 19):
        if all(cells[r - 1][c - 1].bg == 2 for c in range(11, 66)):
            return r
    return None


def linux_console_in_tmux():
    top = tempfile.mkdtemp(prefix="seekopt-keys-")
    t = Terminal("keys")
    try:
        make_archive(top)
        t.start([BINARY], env={"LANG": "C.UTF-8", "TERM": "linux"}, cwd=top)

        def row(r, text, col=1):
            t.wait_for(f"{text!r} on row {r}", lambda: row_text(t.cells(), r)[col - 1:col - 1 + len(text)] == text)

        def raw(sequence):
            t.tmux("send-keys", "-t", "t", "-H", ESC, *hex_of(sequence))

        row(25, MENU_HELP)
        t.keys("Enter")
        row(9, "keys.zip", 11)
        t.keys("Down", "Enter")
        row(8, "[ ] a.txt", 11)

        # F5 with nothing marked: the red box, from either sequence.
        for how, send in [("tmux's F5", lambda: t.keys("F5")), ("ESC [15~", lambda: raw("[15~")),
                          ("ESC [[E", lambda: raw("[[E"))]:
            send()
            try:
                row(13, NO_FILE, 21)
            except Failure as e:
                raise Failure(f"{how}: {e}")
            t.keys("x")
            t.wait_for("the box gone", lambda: NO_FILE not in row_text(t.cells(), 13))

        # Cursor keys in xterm's forms: End, Home, Down.
        for sequence, want in [("OF", 10), ("OH", 8), ("[B", 9), ("[1;5A", 8), ("[4~", 10)]:
            raw(sequence)
            t.wait_for(f"the bar on row {want} after ESC {sequence}", lambda: bar_row(t) == want)

        # Marked, F5 starts the run: the seek-point screen of the member.
        t.keys("Space")
        raw("[15~")
        row(4, " c.txt ", 37)
        t.keys("Escape")
        row(25, MENU_HELP)
        t.keys("Escape")
        t.wait_for("the program to end", t.finished)
        expect(t.exit_status() == 0, f"exit status {t.exit_status()}")
    finally:
        t.close()
        shutil.rmtree(top, ignore_errors=True)


run_checks("terminal keys", [
    ("F5 and the cursor keys under TERM=linux in tmux", linux_console_in_tmux),
])
