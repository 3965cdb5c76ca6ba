#!/usr/bin/env python3
"""seekopt refuses to start without a terminal of at least 80x25: it prints
"Wrong video mode" and what is wrong, and exits with status 1. Its options
are answered without a terminal.
Usage: wrong_video_mode_test.py path/to/seekopt"""

import os
import re
import subprocess
import sys
import tempfile

from tmuxterm import Failure, Terminal, run_checks

BINARY = sys.argv[1]
NEEDS = " (seekopt needs one of 80x25 or more)."


def expect(cond, message):
    if not cond:
        raise Failure(message)


def without_terminal():
    r = subprocess.run([BINARY], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    expect(r.returncode == 1, f"exit status {r.returncode}")
    expect(r.stdout == "Wrong video mode\nStandard input is not a terminal" + NEEDS + "\n", f"output {r.stdout!r}")


def output_not_terminal():
    """In a terminal, but writing into a pipe."""
    t = Terminal("pipe")
    try:
        t.start(["sh", "-c", f"'{BINARY}' | cat"], env={"LANG": "C.UTF-8"})
        t.wait_for("the program to end", t.finished)
        lines = t.text().split("\n")
        expect(lines[1:3] == ["Wrong video mode", "Standard output is not a terminal" + NEEDS], f"screen: {lines[:4]}")
    finally:
        t.close()


def unknown_terminal_type():
    """curses keeps a block when it cannot start, which is its own, so
    LeakSanitizer is told to look away."""
    t = Terminal("unknown")
    try:
        t.start([BINARY], env={"LANG": "C.UTF-8", "TERM": "no-such-terminal", "ASAN_OPTIONS": "detect_leaks=0"})
        t.wait_for("the program to end", t.finished)
        expect(t.exit_status() == 1, f"exit status {t.exit_status()}")
        lines = t.text().split("\n")
        expect(lines[1:3] == ["Wrong video mode", 'Unknown terminal type "no-such-terminal"' + NEEDS],
               f"screen: {lines[:5]}")
        expect(not any(lines[3:]), f"more on the screen: {[line for line in lines[3:] if line][:3]}")
    finally:
        t.close()


def options():
    """--help and --version answer and exit 0; a folder to start in is taken
    (and then the terminal is wanted); anything else is refused with the
    usage line on standard error and status 2, the terminal untouched."""
    usage = "usage: seekopt [DIR | --help | --version]\n"
    with tempfile.TemporaryDirectory() as d:
        plain = os.path.join(d, "archive.zip")
        with open(plain, "w") as f:
            f.write("not a folder\n")
        missing = os.path.join(d, "missing")
        cases = [
            (["--version"], 0, r"seekopt \d+(\.\d+)+\n", ""),
            (["--help"], 0, re.escape(usage) + r"(.*\n)+", ""),
            (["-h"], 0, re.escape(usage) + r"(.*\n)+", ""),
            ([d], 1, r"Wrong video mode\nStandard input is not a terminal.*\n", ""),
            (["--colour"], 2, r"", "seekopt: unknown option '--colour'\n" + usage),
            ([plain], 2, r"", f"seekopt: '{plain}' is not a folder\n" + usage),
            ([missing], 2, r"", f"seekopt: '{missing}': No such file or directory\n" + usage),
            ([d, d], 2, r"", "seekopt: one argument at a time\n" + usage),
            (["--help", "--version"], 2, r"", "seekopt: one argument at a time\n" + usage),
        ]
        for args, status, out, err in cases:
            r = subprocess.run([BINARY, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
            expect(r.returncode == status, f"{args}: exit status {r.returncode}")
            expect(re.fullmatch(out, r.stdout), f"{args}: output {r.stdout!r}")
            expect(r.stderr == err, f"{args}: errors {r.stderr!r}")


def in_window(width, height):
    def check():
        t = Terminal(f"small{width}x{height}", width=width, height=height)
        try:
            t.start([BINARY], env={"LANG": "C.UTF-8"})
            t.wait_for("the program to end", t.finished)
            expect(t.exit_status() == 1, f"exit status {t.exit_status()}")
            lines = t.text().split("\n")
            size = f"The terminal is {width}x{height}; seekopt needs at least 80x25."
            expect(lines[:3] == ["before-seekopt", "Wrong video mode", size], f"screen: {lines[:4]}")
            expect(t.info("#{alternate_on}") == "0", "left on the alternate screen")
        finally:
            t.close()
    return check


run_checks("wrong video mode", [
    ("standard input not a terminal", without_terminal),
    ("standard output not a terminal", output_not_terminal),
    ("unknown terminal type", unknown_terminal_type),
    ("--help, --version, a folder and what is refused", options),
    ("79x25 window", in_window(79, 25)),
    ("80x24 window", in_window(80, 24)),
])
