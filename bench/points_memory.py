#!/usr/bin/env python3
"""A member of millions of seek points: 10 million empty blocks (a point
after each, all at offset 0), then 4 MB of text deflated by zlib. Wall
time and peak resident memory (bench/cold_run) of a fresh omztool process
for create, verify, a 64 KiB read at 95 % depth and a read of the whole
member through the OMZ file; then the mount's resident memory with the
member open 20 times, each read at a depth of its own.

    make bench && python3 bench/points_memory.py [--build build-bench] [--omztool PATH] [--blocks N] [--timeout S]
"""
import argparse
import os
import random
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mount_bench import Mount  # noqa: E402
from mount_memory import memory_mb  # noqa: E402

TAIL = 4_000_000


def text(size, seed):
    rng = random.Random(seed)
    words = [b"seek ", b"window ", b"block ", b"the ", b"of ", b"deflate\n", b"member ", b"point, ", b"42 "]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words)
    return bytes(out[:size])


def write_archive(path, blocks, tail):
    """One member: `blocks` empty fixed-code blocks (four take five bytes,
    so the stream stays on a byte boundary), then zlib's raw stream."""
    assert blocks % 4 == 0
    z = zlib.compressobj(6, zlib.DEFLATED, -15)
    data = b"\x02\x08\x20\x80\x00" * (blocks // 4) + z.compress(tail) + z.flush()
    name = b"points.txt"
    crc = zlib.crc32(tail)
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, crc, len(data), len(tail), len(name), 0)
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0, crc, len(data), len(tail),
                          len(name), 0, 0, 0, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(local + name + data)
        where = f.tell()
        f.write(central + name)
        f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central) + len(name), where, 0))
    return name.decode(), len(data)


def cold(cold_run, args, timeout):
    """Wall seconds and peak MB of one fresh process, or None past the timeout."""
    with tempfile.NamedTemporaryFile() as out:
        # A group of its own, so that a run past the timeout ends with the
        # program cold_run started.
        p = subprocess.Popen([cold_run, out.name, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
        try:
            stdout, stderr = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
            return None
        wall, kilobytes, _ = stdout.split()
        return float(wall), int(kilobytes) / 1024, p.returncode, stderr.strip()[:200]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--omztool", default=None)
    parser.add_argument("--blocks", type=int, default=10_000_000)
    parser.add_argument("--timeout", type=float, default=300)
    args = parser.parse_args()
    cold_run = os.path.abspath(os.path.join(args.build, "bench", "cold_run"))
    omztool = os.path.abspath(args.omztool or os.path.join(args.build, "src", "tools", "omztool"))
    tail = text(TAIL, 5)
    with tempfile.TemporaryDirectory() as folder:
        archive = os.path.join(folder, "points.zip")
        member, compressed = write_archive(archive, args.blocks, tail)
        omz = os.path.join(folder, "points.omz")
        print(f"member: {args.blocks} empty blocks, then {TAIL} bytes of text; {compressed} bytes compressed")
        offset = TAIL * 95 // 100
        steps = [
            ("create", ["create", archive, "-o", omz]),
            ("verify", ["verify", omz, archive]),
            ("read 64 KiB at 95 %", ["read", omz, archive, member, str(offset), "65536"]),
            ("read the whole member", ["read", omz, archive, member, "0", str(TAIL)]),
        ]
        for what, step in steps:
            got = cold(cold_run, [omztool, *step], args.timeout)
            if got is None:
                print(f"{what:24} did not finish in {args.timeout:.0f} s")
                continue
            wall, peak, status, err = got
            size = f", OMZ file {os.path.getsize(omz)} bytes" if what == "create" else ""
            print(f"{what:24} {wall:8.2f} s  peak {peak:7.1f} MB  status {status}{size} {err}")
        if not os.path.exists(omz):
            return
        with Mount(omztool, archive, folder, "--omz", omz) as m:
            path = os.path.join(m.point, member)
            time.sleep(0.5)
            start, _ = memory_mb(m.pid)
            fds, rng = [], random.Random(3)
            began = time.perf_counter()
            for _ in range(20):
                fd = os.open(path, os.O_RDONLY)
                fds.append(fd)
                at = rng.randrange(0, TAIL - 65536)
                assert os.pread(fd, 65536, at) == tail[at:at + 65536]
            took = time.perf_counter() - began
            opened, peak = memory_mb(m.pid)
            for fd in fds:
                os.close(fd)
        print(f"mount: VmRSS {start:.1f} MB mounted, {opened:.1f} MB with 20 opens each read once "
              f"({took:.2f} s); peak {peak:.1f} MB")


if __name__ == "__main__":
    main()
