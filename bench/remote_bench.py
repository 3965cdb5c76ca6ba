#!/usr/bin/env python3
"""Archives over HTTP: what a read and a listing move, and opening a member of an archive of many.

1. A 64 KiB read at 95 % depth of a 1 GiB member (bench/make_zip, mixed data) of an archive served
   over loopback HTTP with its OMZ file served too: requests and bytes from opening the omz URL
   ("omz://data.bin::http://...") to the read's end, and the wall time. OMZ 2 (omztool create
   --format 2, points 1 MiB apart), classic files (every point, and points 1 MiB apart), and none.
2. An archive of 15,000 members (about the size of a JDK source archive): the requests of listing it
   (omz.members over an fsspec HTTP file, and the omz filesystem's ls), of reading one member whole;
   then, locally, opening one member against the walk from the first byte (bench/open_member), and
   `omztool read` of that member as cold processes, this build against another (--base).

The server is tests/python/range_server.py, in this process: it counts every request and the body
bytes it sends.

    make bench && python3 bench/remote_bench.py [--build build-bench] [--base OTHER-BUILD] [--skip-big]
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
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
from range_server import RangeServer  # noqa: E402


def java_like(rng, size):
    words = ["public", "final", "class", "return", "import", "java.util.", "static", "void", "int", "String",
             "{", "}", "(", ")", ";\n", "    ", "this.", "new", "if", "else", "// ", "List<T>", "throws"]
    out, n = [], 0
    while n < size:
        w = rng.choice(words) + " "
        out.append(w)
        n += len(w)
    return "".join(out).encode()[:size]


def measure(server, action):
    server.reset()
    start = time.perf_counter()
    result = action()
    wall = time.perf_counter() - start
    gets = sum(1 for entry in server.log if entry[0] == "GET")
    return result, server.requests, gets, server.sent, wall


def big_member(build, folder, server, fsspec, omz):
    omztool = os.path.join(build, "src", "tools", "omztool")
    archive = os.path.join(folder, "big.zip")
    subprocess.run([os.path.join(build, "bench", "make_zip"), archive, "data.bin", "1024", "mixed"], check=True,
                   capture_output=True)
    files = {"OMZ 2 (--format 2, points 1 MiB apart)": ("big.omz", ["--format", "2"]),
             "classic, points 1 MiB apart": ("big-classic-1m.omz", ["--format", "1", "--every", "1048576"]),
             "classic, every point": ("big-classic.omz", ["--format", "1"])}
    for name, args in files.values():
        subprocess.run([omztool, "create", archive, "-o", os.path.join(folder, name), *args], check=True,
                       capture_output=True)
    size = 1 << 30
    at = size * 95 // 100
    url = server.url("big.zip")
    fsspec.filesystem("http").info(url)  # fsspec's loop and session, made once, before anything is timed
    expected = None
    print(f"\n1 GiB mixed member, {os.path.getsize(archive) / 1e6:.0f} MB compressed; 64 KiB at offset {at}, "
          f"through omz://data.bin::{url}")
    print(f"{'OMZ file':40} {'OMZ size':>10} {'requests':>9} {'GETs':>5} {'bytes moved':>12} {'wall':>9}")
    for label, (name, _) in list(files.items()) + [("none (decoding from the member's start)", (None, None))]:
        def read():
            options = {"omz_files": server.url(name) if name else False}
            with fsspec.open(f"omz://data.bin::{url}", omz=options) as f:
                f.seek(at)
                return f.read(65536)
        got, requests, gets, sent, wall = measure(server, read)
        expected = expected or got
        if len(got) != 65536 or got != expected:
            raise SystemExit(f"{label}: wrong bytes")
        omz_size = f"{os.path.getsize(os.path.join(folder, name)) / 1e6:.2f} MB" if name else "-"
        print(f"{label:40} {omz_size:>10} {requests:9} {gets:5} {sent / 1e6:9.3f} MB {wall * 1e3:6.0f} ms")
    with zipfile.ZipFile(archive) as z, z.open("data.bin") as f:
        f.seek(at)
        if f.read(65536) != expected:
            raise SystemExit("omz and zipfile differ")


def many_members(build, base, folder, server, fsspec, omz, count, repeat):
    rng = random.Random(7)
    archive = os.path.join(folder, "jdk.zip")
    names = [f"src/java.base/share/classes/java/{rng.choice(['util', 'io', 'lang', 'net', 'nio'])}/"
             f"Class{i:05d}.java" for i in range(count)]
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for name in names:
            z.writestr(name, java_like(rng, int(rng.expovariate(1 / 4000)) + 100))
    pick = names[count * 2 // 3]
    with zipfile.ZipFile(archive) as z:
        truth = z.read(pick)
    print(f"\n{count} members, {os.path.getsize(archive) / 1e6:.1f} MB; over HTTP")
    print(f"{'':52} {'requests':>9} {'GETs':>5} {'bytes moved':>12} {'wall':>9}")
    url = server.url("jdk.zip")

    def listing():
        with fsspec.open(url, "rb", cache_type="none") as f:
            return omz.members(f)
    listed, requests, gets, sent, wall = measure(server, listing)
    assert len(listed) == count
    print(f"{'omz.members(fsspec.open(url)), the size asked too':52} {requests:9} {gets:5} {sent / 1e6:9.3f} MB "
          f"{wall * 1e3:6.0f} ms")

    def ls():
        return fsspec.filesystem("omz", fo=url, omz_files=False).ls("src/java.base/share/classes/java/util")
    _, requests, gets, sent, wall = measure(server, ls)
    print(f"{'the omz filesystem: ls of a folder':52} {requests:9} {gets:5} {sent / 1e6:9.3f} MB {wall * 1e3:6.0f} ms")

    def read_one():
        with fsspec.open(f"omz://{pick}::{url}", omz={"omz_files": False}) as f:
            return f.read()
    got, requests, gets, sent, wall = measure(server, read_one)
    assert got == truth
    print(f"{'listing, then one member read whole':52} {requests:9} {gets:5} {sent / 1e6:9.3f} MB {wall * 1e3:6.0f} ms")

    print("\nlocally, in one process (bench/open_member):")
    out = subprocess.run([os.path.join(build, "bench", "open_member"), archive, pick], check=True,
                         capture_output=True, text=True).stdout
    print(out.rstrip())

    cold_run = os.path.join(build, "bench", "cold_run")
    empty = os.path.join(folder, "none.omz")
    with open(empty, "wb") as f:
        f.write(b"OMZ")
    out_path = os.path.join(folder, "out")
    builds = [("this build", build)] + ([("--base", base)] if base else [])
    print(f"\n`omztool read` of {pick} whole, fresh processes (cold_run), median of {repeat}:")
    for label, b in builds:
        walls = []
        for _ in range(repeat):
            p = subprocess.run([cold_run, out_path, os.path.join(b, "src", "tools", "omztool"), "read", empty, archive,
                                pick, "0", str(len(truth))], capture_output=True, text=True, check=True)
            walls.append(float(p.stdout.split()[0]))
            if open(out_path, "rb").read() != truth:
                raise SystemExit(f"{label}: wrong bytes")
        print(f"  {label:12} {statistics.median(walls) * 1e3:7.2f} ms")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--base", help="another build to compare `omztool read` with (one that walks)")
    ap.add_argument("--members", type=int, default=15000)
    ap.add_argument("--repeat", type=int, default=15)
    ap.add_argument("--skip-big", action="store_true")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "python"))
    import fsspec
    import omz
    folder = tempfile.mkdtemp(prefix="remote-bench-")
    try:
        with RangeServer(folder) as server:
            if not args.skip_big:
                big_member(build, folder, server, fsspec, omz)
            many_members(build, args.base and os.path.abspath(args.base), folder, server, fsspec, omz, args.members,
                         args.repeat)
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
