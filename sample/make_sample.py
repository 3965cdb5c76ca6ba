#!/usr/bin/env python3
"""Makes the sample folder that `make run` starts seekopt in: sample.zip (a
few of the project's own files and generated text, deflated), a plain text
file that the chooser does not list, and a subdirectory with a second
archive. The same project files give the same folder on every run.

Usage: make_sample.py PROJECT_DIR OUT_DIR"""

import os
import random
import sys
import zipfile

WHEN = (2024, 1, 1, 12, 0, 0)  # fixed, so that the archives never change
PROJECT_FILES = ["README.md", "src/inflate/block_decoder.cpp", "src/archive/archive.cpp",
                 "src/seek/scan.cpp", "src/screen/draw.cpp"]


def words(rng, count):
    syllables = ["ka", "ve", "ro", "mi", "tan", "sel", "o", "qu", "ill", "de", "fla", "te", "win", "dow"]
    return ["".join(rng.choice(syllables) for _ in range(rng.randint(1, 4))) for _ in range(count)]


def prose(seed, size):
    """Sentences over a small vocabulary: compresses well, in many blocks."""
    rng = random.Random(seed)
    vocabulary = words(rng, 2000)
    out, length = [], 0
    while length < size:
        line = " ".join(rng.choice(vocabulary) for _ in range(rng.randint(4, 16))).capitalize() + ".\n"
        out.append(line)
        length += len(line)
    return "".join(out)


def table(seed, rows):
    rng = random.Random(seed)
    lines = ["id;offset;length;checksum"]
    for i in range(rows):
        lines.append(f"{i};{rng.randrange(1 << 32)};{rng.randrange(65536)};{rng.randrange(1 << 16):04x}")
    return "\n".join(lines) + "\n"


def log(seed, lines):
    rng = random.Random(seed)
    levels = ["INFO", "INFO", "INFO", "WARN", "DEBUG", "ERROR"]
    what = ["opened archive", "scan started", "seek point kept", "window flushed", "block decoded",
            "member skipped", "section appended"]
    out = []
    for i in range(lines):
        out.append(f"2024-01-{1 + i // 40000:02d} {i // 3600 % 24:02d}:{i // 60 % 60:02d}:{i % 60:02d} "
                   f"{rng.choice(levels):5} {rng.choice(what)} #{rng.randrange(100000)}")
    return "\n".join(out) + "\n"


def write_zip(path, members):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            info = zipfile.ZipInfo(name, WHEN)
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)


def main():
    project, out = sys.argv[1], sys.argv[2]
    # OMZ files made in the folder stay: only our own files are replaced.
    os.makedirs(os.path.join(out, "more"), exist_ok=True)

    members = []
    for rel in PROJECT_FILES:
        with open(os.path.join(project, rel), "rb") as f:
            members.append((rel, f.read()))
    members += [
        ("generated/prose.txt", prose(1, 1_000_000)),
        ("generated/table.csv", table(2, 20_000)),
        ("generated/donn\u00e9es.txt", prose(3, 600_000)),  # a UTF-8 name
    ]
    write_zip(os.path.join(out, "sample.zip"), members)
    write_zip(os.path.join(out, "more", "logs.zip"), [("server.log", log(4, 20_000))])
    with open(os.path.join(out, "notes.txt"), "w") as f:
        f.write("Not an archive: the chooser lists only ZIP files (by content) and directories.\n")


if __name__ == "__main__":
    main()
