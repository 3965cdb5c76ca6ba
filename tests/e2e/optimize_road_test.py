#!/usr/bin/env python3
"""The whole road in an 80x25 tmux window: main menu, chooser (into a
subdirectory), marking members and seek points, the name prompt, back to the
main menu and out; the OMZ file is then checked with omztool. Also the red
boxes, Esc on the second member, an archive that cannot be opened, a long
member name cut inside the windows, a member of one block passed over, the
lists in monochrome, a start in a given folder, one point every N MiB for a
whole run, and a section thinned and one removed in Edit OMZ.
Usage: optimize_road_test.py path/to/seekopt path/to/omztool"""

import csv
import io
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

from tmuxterm import Failure, Terminal, cell_look, pc_look, row_text, run_checks

SEEKOPT, OMZTOOL = sys.argv[1], sys.argv[2]
MENU_HELP = "Select a ZIP file to process"
MEMBER_HELP = "ESC : Main menu - SPACE : Select - A : All - C : None - F5 : Optimize"
POINT_HELP = "ESC : Menu - SPACE : Mark - A : All - C : None - E : Every N MiB - F5 : Optimize"
EVERY_HELP = "ESC : Back - ENTER : Mark this member - F5 : Optimize this and all members left"
SECOND = "dir/zweit\u00e9.txt"  # a UTF-8 name, shown through code page 437
LONG = "jdk/src/java.base/share/classes/com/sun/crypto/provider/JceKeyStoreLong.java"  # 77 characters


def prose(seed, size):
    """Random sentences: deflated by zipfile into several blocks."""
    rng = random.Random(seed)
    vocabulary = ["".join(rng.choice("aeioukltrsnmd") for _ in range(rng.randint(2, 9))) for _ in range(3000)]
    out, n = [], 0
    while n < size:
        line = " ".join(rng.choice(vocabulary) for _ in range(rng.randint(3, 14))) + "\n"
        out.append(line)
        n += len(line)
    return "".join(out)


def make_tree():
    """top/ with a stored-only archive and sub/road.zip (two optimisable members)."""
    top = tempfile.mkdtemp(prefix="seekopt-road-")
    os.mkdir(os.path.join(top, "sub"))
    with zipfile.ZipFile(os.path.join(top, "sub", "road.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("small.txt", "not worth it\n")
        z.writestr("first.txt", prose(1, 500_000))
        z.writestr(SECOND, prose(2, 400_000))
    with zipfile.ZipFile(os.path.join(top, "stored.zip"), "w", zipfile.ZIP_STORED) as z:
        z.writestr("big.txt", prose(3, 100_000))
    with zipfile.ZipFile(os.path.join(top, "odd.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("flat.bin", "a" * 40_000)  # one block: no seek point
        z.writestr(LONG, prose(4, 500_000))
    with open(os.path.join(top, "notes.txt"), "w") as f:
        f.write("no archive\n")
    return top


def expect(cond, message):
    if not cond:
        raise Failure(message)


def omztool(*args):
    return subprocess.run([OMZTOOL, *args], capture_output=True, text=True)


def sections_of(omz):
    """omztool list as [(member, compressedPos), ...]."""
    r = omztool("list", omz)
    expect(r.returncode == 0, f"omztool list failed: {r.stderr}")
    rows = list(csv.DictReader(io.StringIO(r.stdout), delimiter="\t"))
    return [(row["member"], int(row["compressedPos"])) for row in rows]


def verify(omz, archive):
    r = omztool("verify", archive, "--omz", omz)
    expect(r.returncode == 0, f"omztool verify exit {r.returncode}: {r.stdout}{r.stderr}")


class Road:
    """One seekopt run in its own terminal, started in a fresh tree (or in
    `folder` of it, given on the command line)."""

    def __init__(self, name, env=None, folder=None):
        self.top = make_tree()
        self.t = Terminal(name)
        try:
            args = [os.path.join(self.top, folder)] if folder else []
            self.t.start([SEEKOPT, *args], env={"LANG": "C.UTF-8", "TEMP": self.top, **(env or {})}, cwd=self.top)
            self.row(25, MENU_HELP)
        except Exception:
            self.close()
            raise

    def row(self, row, text, col=1):
        """Waits until `row` shows `text` from column `col` (1-based)."""
        self.t.wait_for(f"{text!r} on row {row}",
                        lambda: row_text(self.t.cells(), row)[col - 1:col - 1 + len(text)] == text)

    def line(self, row, col=1, width=80):
        return row_text(self.t.cells(), row)[col - 1:col - 1 + width].rstrip()

    def keys(self, *keys):
        for k in keys:
            self.t.keys(k)

    def to_members(self):
        """Main menu -> chooser -> sub/ -> road.zip -> member selection."""
        self.keys("Enter")
        self.row(20, self.top, 10)
        self.row(8, "[..]", 11)
        expect(self.line(9, 11, 55) == "odd.zip", f"row 9: {self.line(9, 11, 55)!r}")
        expect(self.line(10, 11, 55) == "stored.zip", f"row 10: {self.line(10, 11, 55)!r}")
        expect(self.line(11, 11, 55) == "[sub]", f"row 11: {self.line(11, 11, 55)!r}")
        expect(self.line(12, 11, 55) == "", "notes.txt listed")
        self.keys("Down", "Down", "Down", "Enter")
        self.row(20, self.top + "/sub", 10)
        self.keys("Down")
        self.row(21, "road.zip", 10)
        self.keys("Enter")
        self.row(25, MEMBER_HELP)
        expect(self.line(8, 11, 55) == "[ ] first.txt", f"row 8: {self.line(8, 11, 55)!r}")
        expect(self.line(9, 11, 55) == "[ ] " + SECOND, f"row 9: {self.line(9, 11, 55)!r}")

    def points(self):
        """The compressed positions listed on the seek-point screen."""
        found = []
        for r in range(8, 19):
            m = re.match(r"\[[ X]\]\s+(\d+)\s+(\d+)\s+(\d+)$", self.line(r, 11, 60))
            if m:
                found.append(int(m.group(1)))
        return found

    def wait_points(self, member):
        self.row(4, f" {member} ", 40 - (len(member) + 2) // 2)
        self.row(25, POINT_HELP)
        self.row(6, "Comp. Pos.", 18)
        pts = self.points()
        expect(len(pts) >= 3, f"{member}: only {len(pts)} seek points listed")
        return pts

    def written(self, omz, sections):
        """The main menu after a run names the OMZ file and its size."""
        self.row(25, "Written: ")
        want = f"Written: {sections} section{'s' if sections > 1 else ''} to {omz} ({os.path.getsize(omz)} bytes)"
        expect(self.line(25) == want, f"row 25: {self.line(25)!r}, want {want!r}")

    def leave(self):
        """Exit from the main menu; the program ends cleanly."""
        self.t.wait_for("the main menu", lambda: self.line(25) == MENU_HELP or self.line(25).startswith("Written: "))
        self.keys("Down", "Down", "Enter")
        self.t.wait_for("the program to end", self.t.finished)
        expect(self.t.exit_status() == 0, f"exit status {self.t.exit_status()}")

    def box(self, text, attr=0x4F):
        """A red box (or one in `attr`) with `text` centred on row 13."""
        self.row(13, text, 40 - len(text) // 2)
        cell = self.t.cells()[12][39]
        expect(cell_look(cell) == pc_look(attr, 8), f"box colours: {cell}")

    def close(self):
        self.t.close()
        shutil.rmtree(self.top, ignore_errors=True)


def whole_road():
    road = Road("road")
    try:
        road.to_members()
        road.keys("Space", "Space", "F5")
        first = road.wait_points("first.txt")
        road.keys("Space", "Down", "Space")
        road.row(10, "[X]", 11)
        road.keys("F5")
        road.row(6, "\u2524 Write a OMZ file to create \u251c", 25)
        expect(road.t.info("#{cursor_flag}") == "1", "no cursor in the name field")
        road.keys("r", "o", "a", "d")
        road.row(8, "road", 11)
        road.keys("Enter")
        # The second member's name through code page 437: the same glyphs.
        second = road.wait_points(SECOND)
        road.keys("Space", "F5")
        omz = os.path.join(road.top, "road.omz")
        road.written(omz, 2)
        expect(road.t.info("#{cursor_flag}") == "0", "cursor left visible")
        road.leave()

        expect(os.path.exists(omz), "road.omz not written in the start directory")
        expect(sections_of(omz) == [("first.txt", first[0]), ("first.txt", first[2]), (SECOND, second[0])],
               f"sections: {sections_of(omz)}, screen: {first[:3]} {second[:1]}")
        verify(omz, os.path.join(road.top, "sub", "road.zip"))
        expect(not os.path.exists(os.path.join(road.top, "~$TEMP$~.___")), "scan file left behind")
    finally:
        road.close()


def no_optimizable_files():
    road = Road("none")
    try:
        road.keys("Enter")
        road.row(10, "stored.zip", 11)
        road.keys("Down", "Down", "Enter")
        road.box("ERROR : NO OPTIMIZABLE FILES FOUND!")
        road.keys("x")
        road.leave()
    finally:
        road.close()


def nothing_marked():
    road = Road("unmarked")
    try:
        road.to_members()
        road.keys("F5")
        road.box("ERROR : YOU HAVEN'T SELECTED ANY FILE!")
        road.keys("x")
        road.row(8, "[ ] first.txt", 11)
        road.keys("Space", "F5")
        road.wait_points("first.txt")
        road.keys("F5")
        road.box("ERROR : YOU HAVEN'T SELECTED ANY POSITION!")
        road.keys("x")
        road.row(8, "[ ]", 11)
        road.keys("Escape")
        road.leave()
        expect(not [f for f in os.listdir(road.top) if f.endswith(".omz")], "an OMZ file was written")
    finally:
        road.close()


def esc_on_the_second_member():
    road = Road("esc")
    try:
        road.to_members()
        road.keys("Space", "Space", "F5")
        first = road.wait_points("first.txt")
        road.keys("Down", "Space", "F5")
        road.row(6, "\u2524 Write a OMZ file to create \u251c", 25)
        road.keys("Enter")
        road.wait_points(SECOND)
        road.keys("Space", "Escape")
        road.leave()
        omz = os.path.join(road.top, "default.omz")
        expect(sections_of(omz) == [("first.txt", first[1])], f"sections: {sections_of(omz)}")
        verify(omz, os.path.join(road.top, "sub", "road.zip"))
    finally:
        road.close()


def archive_gone():
    """The chosen archive cannot be opened: terminal back, one line, status 1."""
    road = Road("gone")
    try:
        road.keys("Enter")
        road.row(11, "[sub]", 11)
        road.keys("Down", "Down", "Down", "Enter")
        road.row(20, road.top + "/sub", 10)
        road.keys("Down")
        road.row(21, "road.zip", 10)
        os.remove(os.path.join(road.top, "sub", "road.zip"))
        road.keys("Enter")
        road.t.wait_for("the program to end", road.t.finished)
        expect(road.t.exit_status() == 1, f"exit status {road.t.exit_status()}")
        expect(road.t.info("#{alternate_on}") == "0", "still on the alternate screen")
        expect(road.t.info("#{cursor_flag}") == "1", "cursor left hidden")
        lines = road.t.text().split("\n")
        expect(lines[:2] == ["before-seekopt", "ERROR OPPENING ZIP FILE"], f"screen: {lines[:3]}")
    finally:
        road.close()


def frame_whole(road, left, right, rows):
    """The window's side frames on these rows, untouched by any text."""
    cells = road.t.cells()
    for r in rows:
        for c in (left, right):
            ch = cells[r - 1][c - 1].ch
            expect(ch == "\u2551", f"frame at ({r},{c}) is {ch!r}")


def long_name_and_no_seek_points():
    """odd.zip: a member of one block and one with a 77-character name. The
    long name is cut inside the list and the windows; the member of one block
    is tagged in the list and passed over with a note, and the run goes on
    with the next."""
    road = Road("odd")
    try:
        road.keys("Enter")
        road.row(9, "odd.zip", 11)
        road.keys("Down", "Enter")
        road.row(25, MEMBER_HELP)
        road.row(8, "[ ] flat.bin" + " " * 34 + "one block", 11)
        road.keys("Down")
        road.row(9, "[ ] " + LONG[:48] + "...", 11)
        road.row(20, LONG[:57] + "...", 10)
        frame_whole(road, 9, 70, range(5, 22))
        expect(road.line(10, 11, 55) == "", f"row 10: {road.line(10, 11, 55)!r}")
        road.keys("Up", "Space", "Space", "F5")
        road.box("NOTE : 1 MEMBER OF ONE BLOCK (NO SEEK POINTS) PASSED OVER", 0x1F)
        road.keys("x")
        road.wait_points(LONG[:54] + "...")
        frame_whole(road, 10, 71, range(5, 22))
        expect(road.line(4, 10, 1) == "\u2554" and road.line(4, 71, 1) == "\u2557", "corners of the top frame")
        road.keys("Space", "F5")
        road.row(6, "\u2524 Write a OMZ file to create \u251c", 25)
        road.keys("Enter")
        road.leave()
        omz = os.path.join(road.top, "default.omz")
        expect([m for m, _ in sections_of(omz)] == [LONG], f"sections: {sections_of(omz)}")
        verify(omz, os.path.join(road.top, "odd.zip"))
    finally:
        road.close()


def monochrome_lists():
    """NO_COLOR: every list entry shows its text, the bar is reversed."""
    road = Road("mono", env={"NO_COLOR": "1"})
    try:
        road.keys("Enter")
        road.row(11, "[sub]", 11)

        def bar_only_on(row):
            cells = road.t.cells()
            for r in range(8, 12):
                reversed_cells = [cells[r - 1][c - 1].reverse for c in range(11, 66)]
                want = r == row
                expect(all(x == want for x in reversed_cells), f"row {r}: reverse {reversed_cells[:8]}...")

        bar_only_on(8)
        road.keys("Down", "Down", "Down", "Enter")
        road.row(20, road.top + "/sub", 10)
        road.keys("Down", "Enter")
        road.row(25, MEMBER_HELP)
        road.row(9, "[ ] " + SECOND, 11)
        road.row(8, "[ ] first.txt", 11)
        bar_only_on(8)
        road.keys("Down")
        road.row(21, "Comp.Size", 10)
        road.t.wait_for("the bar on row 9", lambda: road.t.cells()[8][10].reverse and not road.t.cells()[7][10].reverse)
        road.keys("Escape")
        road.leave()
    finally:
        road.close()


def started_in_a_folder():
    """seekopt DIR: the chooser opens in DIR, and the OMZ file is written
    there, as if the program had been started there."""
    road = Road("folder", folder="sub")
    try:
        sub = os.path.join(road.top, "sub")
        road.keys("Enter")
        road.row(20, sub, 10)
        road.row(9, "road.zip", 11)
        road.row(25, "ESC : Main menu - ENTER : Open folder or archive - a..z : Jump to a name")
        road.keys("r")  # type-ahead
        road.row(21, "road.zip", 10)
        road.keys("Enter")
        road.row(25, MEMBER_HELP)
        road.keys("Space", "F5")
        road.wait_points("first.txt")
        road.keys("Space", "F5")
        road.row(6, "\u2524 Write a OMZ file to create \u251c", 25)
        road.keys("Enter")
        omz = os.path.join(sub, "default.omz")
        road.written(omz, 1)
        road.leave()
        verify(omz, os.path.join(sub, "road.zip"))
    finally:
        road.close()


def every_n_mib_for_the_run():
    """A marks every member, F5; on the first member's screen E, 1 and F5 in
    the window: every member is written with one point every MiB, each
    checked by omztool."""
    road = Road("every")
    try:
        path = os.path.join(road.top, "big.zip")
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("a.txt", prose(5, 3_000_000))
            z.writestr("b.txt", prose(6, 2_500_000))
            z.writestr("flat.bin", "f" * 50_000)  # one block: passed over
        road.keys("Enter")
        road.row(9, "big.zip", 11)
        road.keys("Down", "Enter")
        road.row(25, MEMBER_HELP)
        road.keys("A")
        road.row(10, "[X] flat.bin", 11)
        road.keys("F5")
        road.box("NOTE : 1 MEMBER OF ONE BLOCK (NO SEEK POINTS) PASSED OVER", 0x1F)
        road.keys("x")
        road.wait_points("a.txt")
        road.keys("E")
        road.row(25, EVERY_HELP)
        road.row(10, "\u2524 Mark one point every \u251c", 28)
        road.keys("1", "F5")
        road.row(6, "\u2524 Write a OMZ file to create \u251c", 25)
        road.keys("e", "Enter")
        omz = os.path.join(road.top, "e.omz")
        road.written(omz, 2)
        road.leave()
        sections = sections_of(omz)
        for member, size in [("a.txt", 3_000_000), ("b.txt", 2_500_000)]:
            points = [pos for m, pos in sections if m == member]
            expect(len(points) == 2, f"{member}: {len(points)} points kept, want 2 (one a MiB): {sections}")
        verify(omz, path)
    finally:
        road.close()


def thin_in_edit_omz():
    """Edit OMZ: the chooser lists the OMZ file by its bytes; in its sections
    T thins the first to a point every 0.1 MiB and R removes the second; the
    file then lists what was kept and verifies."""
    road = Road("edit")

    def shows(row, text):
        road.t.wait_for(f"{text!r} on row {row}", lambda: text in row_text(road.t.cells(), row))

    try:
        archive = os.path.join(road.top, "sub", "road.zip")
        omz = os.path.join(road.top, "points.bin")  # any name: the chooser goes by the bytes
        r = omztool("create", archive, "-o", omz, "--every", "0")
        expect(r.returncode == 0, f"omztool create: {r.stderr}")
        offsets = [int(row["offset"]) for row in csv.DictReader(io.StringIO(omztool("list", omz).stdout), delimiter="\t")
                   if row["member"] == "first.txt"]
        kept, last = [], 0
        for o in offsets:
            if o >= last + 104858:  # 0.1 MiB
                kept.append(o)
                last = o
        expect(1 < len(kept) < len(offsets), f"{len(kept)} of {len(offsets)} points kept")

        road.keys("Down", "Enter")
        road.row(25, "ESC : Main menu - ENTER : Open folder or OMZ file - a..z : Jump to a name")
        road.row(8, "[..]", 11)
        expect(road.line(9, 11, 55) == "points.bin", f"row 9: {road.line(9, 11, 55)!r}")
        expect(road.line(10, 11, 55) == "[sub]", f"row 10: {road.line(10, 11, 55)!r}")
        road.keys("Down", "Enter")
        road.row(25, "ESC : Main menu - R : Remove section - T : Thin to one point every N MiB")
        road.row(4, " points.bin ", 34)
        expect(road.line(8, 11, 60).split() == ["first.txt", str(len(offsets)), road.line(8, 11, 60).split()[2], "classic"],
               f"row 8: {road.line(8, 11, 60)!r}")
        road.keys("t")
        road.row(10, "\u2524 Keep one point every \u251c", 28)
        road.keys("0", ".", "1", "Enter")
        shows(13, f"NOTE : {len(offsets)} POINTS THINNED TO {len(kept)}; THE FILE HAS NOW ")
        road.keys("x")
        road.row(8, f"{'first.txt':<30} {len(kept):>8}", 11)
        road.keys("Down", "r")
        shows(13, "REMOVE THE SECTION OF " + SECOND + "? Y : YES")
        road.keys("y")
        shows(13, "NOTE : SECTION REMOVED; THE FILE HAS NOW ")
        shows(13, f" {os.path.getsize(omz)} BYTES")
        road.keys("x")
        road.row(21, "classic file: 1 section, " + str(os.path.getsize(omz)) + " bytes", 11)
        road.keys("Escape")
        road.leave()

        listed = [int(row["offset"]) for row in csv.DictReader(io.StringIO(omztool("list", omz).stdout), delimiter="\t")]
        expect(listed == kept, f"offsets {listed}, want {kept}")
        expect({m for m, _ in sections_of(omz)} == {"first.txt"}, f"sections: {sections_of(omz)}")
        verify(omz, archive)
    finally:
        road.close()


run_checks("optimisation road", [
    ("main menu to OMZ file and out, checked by omztool", whole_road),
    ("archive without optimisable members", no_optimizable_files),
    ("F5 with nothing marked, on both lists", nothing_marked),
    ("Esc on the second member keeps the first section only", esc_on_the_second_member),
    ("an archive gone before it is opened", archive_gone),
    ("a long name cut, a member without seek points passed over", long_name_and_no_seek_points),
    ("the lists in monochrome", monochrome_lists),
    ("seekopt DIR starts in DIR", started_in_a_folder),
    ("one point every N MiB for a whole run", every_n_mib_for_the_run),
    ("Edit OMZ thins and removes sections, checked by omztool", thin_in_edit_omz),
])
