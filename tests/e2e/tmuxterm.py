"""Drives a program in a real terminal: a detached tmux session on a private
socket, keys sent with send-keys, the screen read back with capture-pane and
its SGR escapes decoded into cells."""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

# PC colour number -> ANSI colour number.
ANSI_OF_PC = [0, 4, 2, 6, 1, 5, 3, 7]


class Cell:
    __slots__ = ("ch", "fg", "bg", "bold", "underline", "blink", "reverse")

    def __init__(self, ch=" ", fg=None, bg=None, bold=False, underline=False, blink=False, reverse=False):
        self.ch, self.fg, self.bg = ch, fg, bg
        self.bold, self.underline, self.blink, self.reverse = bold, underline, blink, reverse

    def __repr__(self):
        flags = "".join(f for f, on in (("B", self.bold), ("U", self.underline), ("K", self.blink),
                                         ("R", self.reverse)) if on)
        return f"Cell({self.ch!r} fg={self.fg} bg={self.bg} {flags})"


def parse_screen(text, width):
    """Rows of Cells from `capture-pane -e` output. tmux only writes changes,
    so the style carries over from one line to the next."""
    rows = []
    cur = Cell()
    for line in text.split("\n"):
        row = []
        for m in re.finditer(r"\x1b\[([0-9;]*)m|([^\x1b])", line):
            if m.group(2) is not None:
                if m.group(2) in "\x0e\x0f":  # charset shifts
                    continue
                row.append(Cell(m.group(2), cur.fg, cur.bg, cur.bold, cur.underline, cur.blink, cur.reverse))
                continue
            params = [int(p) if p else 0 for p in m.group(1).split(";")]
            i = 0
            while i < len(params):
                p = params[i]
                if p == 0:
                    cur = Cell()
                elif p == 1:
                    cur.bold = True
                elif p == 22:
                    cur.bold = False
                elif p == 4:
                    cur.underline = True
                elif p == 24:
                    cur.underline = False
                elif p == 5:
                    cur.blink = True
                elif p == 25:
                    cur.blink = False
                elif p == 7:
                    cur.reverse = True
                elif p == 27:
                    cur.reverse = False
                elif 30 <= p <= 37:
                    cur.fg = p - 30
                elif p == 39:
                    cur.fg = None
                elif 40 <= p <= 47:
                    cur.bg = p - 40
                elif p == 49:
                    cur.bg = None
                elif 90 <= p <= 97:
                    cur.fg = p - 90 + 8
                elif 100 <= p <= 107:
                    cur.bg = p - 100 + 8
                elif p in (38, 48) and i + 2 < len(params) and params[i + 1] == 5:
                    if p == 38:
                        cur.fg = params[i + 2]
                    else:
                        cur.bg = params[i + 2]
                    i += 2
                i += 1
        row += [Cell() for _ in range(width - len(row))]
        rows.append(row)
    return rows


def pc_look(attr, palette):
    """What a PC attribute should look like: (fg, bg, bold) with ANSI colours."""
    fg = ANSI_OF_PC[attr & 7]
    bg = ANSI_OF_PC[(attr >> 4) & 7]
    bright = bool(attr & 8)
    if palette == 16:
        return (fg + 8 if bright else fg, bg, False)
    return (fg, bg, bright)


def cell_look(cell):
    return (cell.fg, cell.bg, cell.bold)


class Failure(Exception):
    pass


class Terminal:
    """One tmux server on a private socket, with one session of a given size."""

    def __init__(self, name, width=80, height=25, term="screen"):
        self.socket = f"seekopt-e2e-{name}-{os.getpid()}"
        self.width, self.height = width, height
        self.dir = tempfile.mkdtemp(prefix="seekopt-e2e-")
        self.conf = os.path.join(self.dir, "tmux.conf")
        with open(self.conf, "w") as f:
            f.write("set -g status off\n")
            f.write(f"set -g default-terminal {term}\n")
            f.write("set -g escape-time 0\n")

    def tmux(self, *args, check=True):
        cmd = ["tmux", "-L", self.socket, "-f", self.conf] + list(args)
        env = {k: v for k, v in os.environ.items() if k != "TMUX"}  # may run inside tmux itself
        env["TMUX_TMPDIR"] = self.dir  # the socket goes with the rest when the terminal closes
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env)
        if check and r.returncode != 0:
            raise Failure(f"tmux {' '.join(args)} failed: {r.stderr.strip()}")
        return r.stdout

    def start(self, command, env=None, cwd=None):
        """Starts `command` (a list) in the session, in directory `cwd` when
        given. The pane shows a marker line first, so that a restored
        terminal can be recognised, and stays open after the command has
        ended; its exit status goes to a file."""
        self.status_file = os.path.join(self.dir, "status")
        env_args = [f"{k}={v}" for k, v in (env or {}).items()]
        shell = ("printf 'before-seekopt\\n'; env " + " ".join(shlex.quote(a) for a in env_args + command)
                 + f"; echo $? > {shlex.quote(self.status_file)}.tmp"
                 + f"; mv {shlex.quote(self.status_file)}.tmp {shlex.quote(self.status_file)}; exec sleep 3600")
        where = ["-c", cwd] if cwd else []
        self.tmux("new-session", "-d", "-s", "t", "-x", str(self.width), "-y", str(self.height), *where, shell)

    def exit_status(self):
        """The command's exit status, or None while it runs."""
        try:
            with open(self.status_file) as f:
                return int(f.read())
        except FileNotFoundError:
            return None

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)

    def resize(self, width, height):
        self.tmux("resize-window", "-t", "t", "-x", str(width), "-y", str(height))
        self.width, self.height = width, height

    def text(self):
        return self.tmux("capture-pane", "-p", "-t", "t")

    def cells(self):
        return parse_screen(self.tmux("capture-pane", "-p", "-e", "-N", "-t", "t"), self.width)

    def info(self, fmt):
        return self.tmux("display-message", "-p", "-t", "t", fmt).strip()

    def finished(self):
        return self.exit_status() is not None

    def wait_for(self, what, predicate, timeout=15.0):
        """Polls until predicate() holds; the program runs at its own pace."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                if predicate():
                    return
            except (IndexError, KeyError):
                pass
            if time.monotonic() > deadline:
                raise Failure(f"timed out waiting for {what}; screen:\n{self.text()}")
            time.sleep(0.05)

    def close(self):
        self.tmux("kill-server", check=False)
        shutil.rmtree(self.dir, ignore_errors=True)


def row_text(cells, row):
    """Row `row` (1-based) as a string."""
    return "".join(c.ch for c in cells[row - 1])


def run_checks(title, checks):
    """Runs named check functions; prints one line per check and exits 1 if
    any failed."""
    failed = 0
    for name, fn in checks:
        try:
            fn()
            print(f"PASS {title}: {name}")
        except Failure as e:
            failed += 1
            print(f"FAIL {title}: {name}: {e}")
        sys.stdout.flush()
    print(f"{title}: {len(checks) - failed} passed, {failed} failed")
    sys.exit(1 if failed else 0)
