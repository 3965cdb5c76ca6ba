#!/usr/bin/env python3
"""seekopt in an 80x25 tmux window: the desktop, the main menu with its frame
and colours, the help line following the keys, and Esc leaving the terminal
as it was. Usage: main_menu_test.py path/to/seekopt"""

import sys

from tmuxterm import Failure, Terminal, cell_look, pc_look, row_text, run_checks

BINARY = sys.argv[1]
TITLE = "KVR SEEKING OPTIMIZER v0.1b by Orvel Tansk aka Mr.Quill [10-MAY-99]"
ITEMS = ["Select ZIP", "Edit OMZ", "Exit"]
HELP = ["Select a ZIP file to process", "Edit an existing OptiMiZation file", "Exits from KVR Seeking Optimizer"]
FRAME = {"tl": "\u250c", "tr": "\u2510", "bl": "\u2514", "br": "\u2518", "h": "\u2500", "v": "\u2502"}
SHADE = "\u2592"
OMZ_CHOOSER = "ESC : Main menu - ENTER : Open folder or OMZ file - a..z : Jump to a name"


def expected_cell(row, col, item):
    """(character, PC attribute) of the menu screen with `item` highlighted."""
    if row == 1:
        return (TITLE.ljust(80)[col - 1], 0x1E)
    if row == 25:
        return (HELP[item - 1].ljust(80)[col - 1], 0x70)
    if 9 <= row <= 13 and 19 <= col <= 60:
        corners = {(9, 19): "tl", (9, 60): "tr", (13, 19): "bl", (13, 60): "br"}
        if (row, col) in corners:
            return (FRAME[corners[(row, col)]], 0x70)
        if row in (9, 13):
            return (FRAME["h"], 0x70)
        if col in (19, 60):
            return (FRAME["v"], 0x70)
        text = ITEMS[row - 10]
        start = 40 - len(text) // 2
        line = " " * (start - 20) + text
        ch = line.ljust(40)[col - 20]
        return (ch, 0x1F if row - 9 == item else 0x70)
    return (SHADE, 0x17)


def looks_right(cell, attr, palette):
    if cell.ch == " ":  # a blank shows only its background
        if palette == "mono":
            return cell.reverse == ((attr & 0x77) == 0x70)
        return not cell.reverse and cell.bg == pc_look(attr, palette)[1]
    if palette == "mono":
        reverse = (attr & 0x77) == 0x70
        return cell.reverse == reverse and cell.bold == bool(attr & 8) and cell.fg is None and cell.bg is None
    return not cell.reverse and cell_look(cell) == pc_look(attr, palette)


def screen_mismatches(term, item, palette):
    cells = term.cells()
    bad = []
    for r in range(1, 26):
        for c in range(1, 81):
            ch, attr = expected_cell(r, c, item)
            cell = cells[r - 1][c - 1]
            if cell.ch != ch or not looks_right(cell, attr, palette):
                bad.append(f"({r},{c}) want {ch!r} attr {attr:#04x}, got {cell}")
    return bad


def expect(cond, message):
    if not cond:
        raise Failure(message)


def session(name, term_type, palette, env):
    def check():
        t = Terminal(name, term=term_type)
        try:
            t.start([BINARY], env=env)
            t.wait_for("the main menu", lambda: row_text(t.cells(), 25).rstrip() == HELP[0])
            bad = screen_mismatches(t, 1, palette)
            expect(not bad, f"{len(bad)} cells differ, first: " + "; ".join(bad[:5]))
            expect(t.info("#{cursor_flag}") == "0", "cursor visible while the menu runs")

            # Each key and the item it leaves highlighted; capitals act as cursor keys.
            walk = [("Down", 2), ("Down", 3), ("Down", 3), ("Up", 2), ("Home", 1), ("End", 3),
                    ("PgUp", 1), ("PgDn", 3), ("H", 2), ("G", 1), ("O", 3), ("I", 1), ("P", 2)]
            for key, item in walk:
                t.keys(key)
                t.wait_for(f"item {item} after {key}",
                           lambda: not screen_mismatches(t, item, palette))
            # Edit OMZ opens the chooser of OMZ files; Esc there brings the
            # menu back on Select ZIP.
            t.keys("Enter")
            t.wait_for("the OMZ file chooser", lambda: row_text(t.cells(), 25).rstrip() == OMZ_CHOOSER)
            t.keys("Escape")
            t.wait_for("item 1 after the chooser", lambda: not screen_mismatches(t, 1, palette))

            t.keys("Escape")
            t.wait_for("the program to end", t.finished)
            expect(t.exit_status() == 0, f"exit status {t.exit_status()}")
            expect(t.info("#{alternate_on}") == "0", "still on the alternate screen")
            expect(t.info("#{cursor_flag}") == "1", "cursor left hidden")
            lines = t.text().split("\n")
            expect(lines[0] == "before-seekopt", f"screen of before not back: {lines[:3]}")
            expect(lines[1] == "", f"closing line not empty: {lines[1]!r}")
            expect(t.info("#{cursor_y}") == "2", "cursor not below the closing line")
            expect(TITLE not in t.text(), "program screen left behind")
        finally:
            t.close()
    return check


def without_alternate_screen():
    """TERM=linux has no alternate screen: on leaving, the screen is cleared and
    the cursor stands bottom left, where the closing line goes."""
    t = Terminal("linux")
    try:
        t.start([BINARY], env={"LANG": "C.UTF-8", "TERM": "linux"})
        t.wait_for("the main menu", lambda: row_text(t.cells(), 25).rstrip() == HELP[0])
        t.keys("Escape")
        t.wait_for("the program to end", t.finished)
        expect(t.exit_status() == 0, f"exit status {t.exit_status()}")
        lines = t.text().split("\n")
        expect(all(line == "" for line in lines[:24]), f"screen not cleared: {[l for l in lines if l][:3]}")
        expect(t.info("#{cursor_y}") == "24" and t.info("#{cursor_x}") == "0", "cursor not bottom left")
        expect(t.info("#{cursor_flag}") == "1", "cursor left hidden")
    finally:
        t.close()


def resizes():
    """Grown, the screen stays at the top left; shrunk below 80x25, a notice
    asks for more room; grown again, the menu comes back whole, with no key.
    After a resize, leaving brings back the shell's screen with nothing of
    the program's in it (tmux reflows a resized alternate screen into it)."""
    t = Terminal("resize")
    try:
        t.start([BINARY], env={"LANG": "C.UTF-8"})
        t.wait_for("the main menu", lambda: row_text(t.cells(), 25).rstrip() == HELP[0])
        t.keys("Down")
        t.wait_for("item 2", lambda: not screen_mismatches(t, 2, 8))
        t.resize(100, 40)
        t.wait_for("the menu on a larger terminal",
                   lambda: not screen_mismatches(t, 2, 8) and row_text(t.cells(), 40).strip() == "")
        t.resize(70, 20)
        t.wait_for("the notice", lambda: "enlarge" in t.text())
        t.resize(90, 30)
        t.wait_for("the menu back whole", lambda: not screen_mismatches(t, 2, 8) and "enlarge" not in t.text())
        t.keys("Escape")
        t.wait_for("the program to end", t.finished)
        expect(t.exit_status() == 0, f"exit status {t.exit_status()}")
        lines = t.text().split("\n")
        expect(lines[0] == "before-seekopt", f"screen of before not back: {lines[:3]}")
        expect(TITLE not in t.text() and SHADE not in t.text(), "program screen left behind")
    finally:
        t.close()


run_checks("main menu", [
    ("resizes", resizes),
    ("8 colours, bright as bold (TERM=screen)", session("c8", "screen", 8, {"LANG": "C.UTF-8"})),
    ("16 colours (TERM=tmux-256color)", session("c16", "tmux-256color", 16, {"LANG": "C.UTF-8"})),
    ("monochrome with NO_COLOR", session("mono", "screen", "mono", {"LANG": "C.UTF-8", "NO_COLOR": "1"})),
    ("no alternate screen (TERM=linux)", without_alternate_screen),
])
