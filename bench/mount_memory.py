#!/usr/bin/env python3
"""Resident memory of omztool mount with many files open: the server's
VmRSS after mounting, with N files open (each read once, 64 KiB at a depth
of its own, so that every read reaches the filesystem), after they are all
closed, and its peak (VmHWM). The member: 100 MB of CSV-like lines,
with an OMZ file of every seek point (or, with --no-omz, none: reads fill
the checkpoint cache); N open files of that one member.

    make bench && python3 bench/mount_memory.py [OMZTOOL] [--files N] [--cache-mb M] [--no-omz]
"""
import argparse
import os
import random
import resource
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mount_bench import Mount, member_data, run  # noqa: E402

READ = 65536


def memory_mb(pid):
    """Current and peak resident memory of a process, in MB."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return int(fields["VmRSS"][0]) / 1024, int(fields["VmHWM"][0]) / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("omztool", nargs="?", default="build-bench/src/tools/omztool")
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--cache-mb", type=int, default=None, help="the mount's --cache-mb (default: its own)")
    parser.add_argument("--no-omz", action="store_true", help="mount without the OMZ file")
    args = parser.parse_args()
    omztool = os.path.abspath(args.omztool)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, args.files + 100)), hard))

    with tempfile.TemporaryDirectory() as folder:
        data = member_data()
        archive = os.path.join(folder, "big.zip")
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("big.csv", data)
        omz = os.path.join(folder, "index.omz")
        run(omztool, "create", archive, "-o", omz)
        options = ([] if args.no_omz else ["--omz", omz]) + (
            ["--cache-mb", str(args.cache_mb)] if args.cache_mb is not None else [])
        print(f"member: {len(data)} bytes; {'no OMZ file' if args.no_omz else f'OMZ file {os.path.getsize(omz)} bytes'};"
              f" {args.files} open files; mount options {' '.join(options) or '(defaults)'}")
        rng = random.Random(7)
        with Mount(omztool, archive, folder, *options) as m:
            path = os.path.join(m.point, "big.csv")
            time.sleep(0.5)
            start, _ = memory_mb(m.pid)
            fds = []
            began = time.perf_counter()
            for i in range(args.files):
                fd = os.open(path, os.O_RDONLY)
                fds.append(fd)
                offset = rng.randrange(0, len(data) - READ)
                assert os.pread(fd, READ, offset) == data[offset:offset + READ]
            took = time.perf_counter() - began
            opened, _ = memory_mb(m.pid)
            for fd in fds:
                os.close(fd)
            time.sleep(1.0)  # releases reach the server after close returns
            closed, peak = memory_mb(m.pid)
        print(f"server VmRSS: {start:.1f} MB mounted, {opened:.1f} MB with the files open and read "
              f"({took:.1f} s for the opens and reads), {closed:.1f} MB after closing them; peak {peak:.1f} MB")


if __name__ == "__main__":
    main()
