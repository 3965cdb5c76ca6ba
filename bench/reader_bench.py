#!/usr/bin/env python3
"""Random access through the reader library, measured whole.

1. Cold process: one 64 KiB read at 95 % depth of a 1 GiB deflated member,
   by a fresh `omztool read` (and by the README's C program over
   libomz.so), through an OMZ file with every seek point of the member;
   through the same file behind four sections of other members (five times
   the size); through one with points at least 400 kB apart; and through
   an OMZ file without a section for it, which decodes from the member's
   start. Wall time, CPU time and peak resident memory of each process,
   taken by bench/cold_run (a small launcher, since a child starts with the peak
   memory of its parent). The files are in the page cache: this measures
   the process and the library, not the disk.
2. Python: 1,000 random 4 KiB reads of a 100 MB member through the omz
   module (with an OMZ file of every seek point) against zipfile's seekable
   member object, each read checked against the other.

    make bench && python3 bench/reader_bench.py [--build build-bench] [--zipfile-reads N]
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def runs(cold_run, args, count, out_path):
    """Median and worst wall time, peak resident memory and median CPU time of `count` fresh processes."""
    walls, peaks, cpus = [], [], []
    for _ in range(count):
        p = subprocess.run([cold_run, out_path, *args], capture_output=True, text=True)
        if p.returncode != 0:
            raise SystemExit(f"{' '.join(args)}: status {p.returncode}: {p.stderr}")
        wall, kilobytes, cpu = p.stdout.split()
        walls.append(float(wall))
        peaks.append(int(kilobytes) / 1024)
        cpus.append(float(cpu))
    return statistics.median(walls), max(walls), max(peaks), statistics.median(cpus)


def copy_section(omz_path, out, name):
    """Appends the one section of an OMZ file written for one member to `out`, under `name`."""
    with open(omz_path, "rb") as f:
        head = f.read(4096)
        f.seek(head.index(0, 3))
        out.write(name)
        shutil.copyfileobj(f, out, 1 << 20)


def build_range_program(build, folder):
    readme = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    section = readme[readme.index("## The reader library"):]
    code = section[section.index("```c\n") + 5:]
    code = code[:code.index("```")]
    src = os.path.join(folder, "range.c")
    open(src, "w").write(code)
    libdir = os.path.join(build, "src", "reader")
    prog = os.path.join(folder, "range")
    subprocess.run(["cc", "-O2", src, "-I", os.path.join(ROOT, "include"), "-L", libdir, f"-Wl,-rpath,{libdir}",
                    "-lomz", "-o", prog], check=True)
    return prog


def cold(build, folder, repeat, kind):
    omztool = os.path.join(build, "src", "tools", "omztool")
    make_zip = os.path.join(build, "bench", "make_zip")
    cold_run = os.path.join(build, "bench", "cold_run")
    archive = os.path.join(folder, "big.zip")
    subprocess.run([make_zip, archive, "data.bin", "1024", kind], check=True)
    every = os.path.join(folder, "every.omz")
    made = subprocess.run([omztool, "create", archive, "-o", every], check=True, capture_output=True,
                          text=True).stdout.splitlines()
    points = int(made[1].split("\t")[2])

    sparse = os.path.join(folder, "sparse.omz")
    subprocess.run([omztool, "create", archive, "-o", sparse, "--every", "400000"], check=True, capture_output=True)

    # The same section four times under other names in front of it.
    behind = os.path.join(folder, "behind.omz")
    with open(behind, "wb") as f:
        f.write(b"OMZ")
        for name in [b"other-%d" % k for k in range(4)] + [b"data.bin"]:
            copy_section(every, f, name)
    none = os.path.join(folder, "none.omz")
    with open(none, "wb") as f:
        f.write(b"OMZ")

    size = 1 << 30
    offset = size * 95 // 100
    out = os.path.join(folder, "out")
    prog = build_range_program(build, folder)
    rows = []
    expected = None
    load_before = f"{os.getloadavg()[0]:.2f}"
    for label, omz, count in (("every seek point", every, repeat), ("points 400 kB apart", sparse, repeat),
                              ("behind 4 other sections", behind, repeat),
                              ("no seek point (from the start)", none, 3)):
        for tool, args in (("omztool read", [omztool, "read", archive, "data.bin", str(offset), "65536", "--omz", omz]),
                           ("README program", [prog, archive, "data.bin", str(offset), "65536", omz])):
            median, worst, peak, cpu = runs(cold_run, args, count, out)
            got = open(out, "rb").read()
            if expected is None:
                expected = got
            if len(got) != 65536 or got != expected:
                raise SystemExit(f"{tool} through {label}: wrong bytes")
            rows.append((label, tool, os.path.getsize(omz), median, worst, peak, cpu))

    print(f"\n1 GiB {kind} member, compressed {os.path.getsize(archive) / 1e6:.0f} MB, {points} seek points; "
          f"64 KiB at offset {offset}; {repeat} cold processes each (3 from the start)")
    print(f"{'OMZ file':32} {'program':16} {'OMZ size':>10} {'median':>9} {'worst':>9} {'CPU':>9} {'peak RSS':>9}")
    for label, tool, omz_size, median, worst, peak, cpu in rows:
        print(f"{label:32} {tool:16} {omz_size / 1e6:8.0f} MB {median * 1e3:7.1f} ms {worst * 1e3:7.1f} ms "
              f"{cpu * 1e3:7.1f} ms {peak:6.1f} MB")
    print(f"load average before and after: {load_before}, {os.getloadavg()[0]:.2f}")
    for tool in ("omztool read", "README program"):
        through = {r[0]: r[3] for r in rows if r[1] == tool}
        start = through["no seek point (from the start)"]
        print(f"{tool}: through every seek point {start / through['every seek point']:.0f} times faster than "
              f"from the start, behind other sections {start / through['behind 4 other sections']:.0f} times")


def python_reads(build, folder, reads, zipfile_reads):
    sys.path.insert(0, os.path.join(build, "python"))
    import omz

    omztool = os.path.join(build, "src", "tools", "omztool")
    archive = os.path.join(folder, "mid.zip")
    subprocess.run([os.path.join(build, "bench", "make_zip"), archive, "data.bin", "100", "mixed"], check=True)
    omz_path = os.path.join(folder, "mid.omz")
    subprocess.run([omztool, "create", archive, "-o", omz_path], check=True, capture_output=True)
    size = 100 << 20
    rng = random.Random(1)
    offsets = [rng.randrange(size - 4096) for _ in range(reads)]

    start = time.perf_counter()
    with omz.open(archive, "data.bin", omz=omz_path, buffering=0) as f:  # raw: each read decodes what it asks for
        got = []
        for o in offsets:
            f.seek(o)
            got.append(f.read(4096))
        points = f.seek_points
    omz_time = time.perf_counter() - start

    start = time.perf_counter()
    with zipfile.ZipFile(archive) as z, z.open("data.bin") as f:
        for o, mine in zip(offsets[:zipfile_reads], got):
            f.seek(o)
            if f.read(4096) != mine:
                raise SystemExit(f"omz and zipfile differ at {o}")
    zip_time = time.perf_counter() - start

    per_omz = omz_time / reads
    per_zip = zip_time / zipfile_reads
    print(f"\n100 MB mixed member, {points} seek points; {reads} random 4 KiB reads "
          f"({zipfile_reads} through zipfile, checked against omz)")
    print(f"omz module:  {omz_time:8.3f} s  ({per_omz * 1e3:.3f} ms a read, opening included)")
    print(f"zipfile:     {zip_time:8.3f} s  ({per_zip * 1e3:.1f} ms a read)")
    print(f"omz is {per_zip / per_omz:.0f} times faster a read")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--repeat", type=int, default=15, help="cold processes per case")
    ap.add_argument("--reads", type=int, default=1000)
    ap.add_argument("--zipfile-reads", type=int, default=1000)
    ap.add_argument("--only", choices=["cold", "python"])
    ap.add_argument("--kind", choices=["mixed", "text", "binary", "runs"], default="mixed",
                    help="the data of the 1 GiB member (mixed: text, binary-like and runs, many small blocks)")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    folder = tempfile.mkdtemp(prefix="reader-bench-")
    try:
        if args.only != "python":
            cold(build, folder, args.repeat, args.kind)
        if args.only != "cold":
            python_reads(build, folder, args.reads, min(args.zipfile_reads, args.reads))
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
