#!/usr/bin/env python3
"""seekopt refuses to start without a terminal of at least 80x25: it prints
"Wrong video mode" and what it needs, and exits with status 1.
Usage: wrong_video_mode_test.py path/to/seekopt"""

import subprocess
import sys

from tmuxterm import Failure, Terminal, run_checks

BINARY = sys.argv[1]
NEEDS = "seekopt needs a terminal of at least 80x25 characters."


def expect(cond, message):
    if not cond:
        raise Failure(message)


def without_terminal():
    r = subprocess.run([BINARY], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    expect(r.returncode == 1, f"exit status {r.returncode}")
    expect(r.stdout == "Wrong video mode\n" + NEEDS + "\n", f"output {r.stdout!r}")


def in_window(width, height):
    def check():
        t = Terminal(f"small{width}x{height}", width=width, height=height)
        try:
            t.start([BINARY], env={"LANG": "C.UTF-8"})
            t.wait_for("the program to end", t.finished)
            expect(t.exit_status() == 1, f"exit status {t.exit_status()}")
            lines = t.text().split("\n")
            expect(lines[:3] == ["before-seekopt", "Wrong video mode", NEEDS], f"screen: {lines[:4]}")
            expect(t.info("#{alternate_on}") == "0", "left on the alternate screen")
        finally:
            t.close()
    return check


run_checks("wrong video mode", [
    ("standard input and output not a terminal", without_terminal),
    ("79x25 window", in_window(79, 25)),
    ("80x24 window", in_window(80, 24)),
])
