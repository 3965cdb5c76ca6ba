#!/usr/bin/env python3
"""OMZ 2 against the classic format, measured whole.

1. Size: the OMZ file with every seek point of a 1 GiB mixed member, in
   both formats.
2. Spacing: OMZ 2 files of points at least S apart, for several S: the
   file's size against the member's compressed size, and a cold-process
   64 KiB read at 95 % depth (`omztool read`, median of --repeat fresh
   processes) against the same read decoding from the member's start. The
   default spacing of new OMZ 2 sections was chosen from this table.
3. An index: the same cold read through an OMZ 2 file that holds four other
   large sections in front of the member's, against the file with the
   member's section alone (the archive holds the member's compressed bytes
   five times, under five names).
4. A member of about 5 GiB (ZIP64): the read at 95 % depth through OMZ 2
   against decoding from the start.

    make bench && python3 bench/omz2_bench.py [--build build-bench] [--repeat N] [--skip-big]
"""
import argparse
import os
import shutil
import statistics
import struct
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def cold(cold_run, out, args, count):
    """Median wall time and peak resident memory of `count` fresh processes; the bytes of the last."""
    walls, peaks = [], []
    for _ in range(count):
        p = subprocess.run([cold_run, out, *args], capture_output=True, text=True)
        if p.returncode != 0:
            raise SystemExit(f"{' '.join(args)}: status {p.returncode}: {p.stderr}")
        wall, kilobytes, _ = p.stdout.split()
        walls.append(float(wall))
        peaks.append(int(kilobytes) / 1024)
    return statistics.median(walls), max(peaks), open(out, "rb").read()


def create(omztool, archive, omz, *options):
    if os.path.exists(omz):
        os.remove(omz)
    subprocess.run([omztool, "create", archive, "-o", omz, "-j", "2", *options], check=True, capture_output=True)
    return os.path.getsize(omz)


def copies(archive, out, names):
    """An archive of the one member of `archive` under each of `names`, its compressed bytes copied."""
    data = open(archive, "rb").read()
    assert data[:4] == b"PK\x03\x04"
    name_len, extra_len = struct.unpack_from("<HH", data, 26)
    crc, csize, usize = struct.unpack_from("<III", data, 14)
    start = 30 + name_len + extra_len
    stream = data[start:start + csize]
    with open(out, "wb") as f:
        central = b""
        for name in names:
            offset = f.tell()
            head = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, crc, csize, usize, len(name), 0)
            f.write(head + name + stream)
            central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0, crc, csize, usize,
                                   len(name), 0, 0, 0, 0, 0, offset) + name
        at = f.tell()
        f.write(central)
        f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(names), len(names), len(central), at, 0))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--repeat", type=int, default=9, help="cold processes per case")
    ap.add_argument("--skip-big", action="store_true", help="leave out the member of about 5 GiB")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    omztool = os.path.join(build, "src", "tools", "omztool")
    make_zip = os.path.join(build, "bench", "make_zip")
    cold_run = os.path.join(build, "bench", "cold_run")
    folder = tempfile.mkdtemp(prefix="omz2-bench-")
    out = os.path.join(folder, "out")
    try:
        archive = os.path.join(folder, "big.zip")
        subprocess.run([make_zip, archive, "data.bin", "1024", "mixed"], check=True, capture_output=True)
        compressed = os.path.getsize(archive)
        size = 1 << 30
        offset = size * 95 // 100
        truth = None

        # 1. Every seek point, both formats.
        classic = create(omztool, archive, os.path.join(folder, "classic.omz"))
        two = create(omztool, archive, os.path.join(folder, "two.omz"), "--format", "2", "--every", "0")
        print(f"1 GiB mixed member, compressed {compressed / 1e6:.0f} MB")
        print(f"every seek point: classic {classic / 1e6:.1f} MB, OMZ 2 {two / 1e6:.1f} MB "
              f"(a {classic / two:.2f}th of the classic file)")

        # 2. Spacing.
        none = os.path.join(folder, "none.omz")
        with open(none, "wb") as f:
            f.write(b"OMZ")
        start, start_peak, truth = cold(cold_run, out, [omztool, "read", none, archive, "data.bin", str(offset),
                                                        "65536"], 3)
        print(f"\ncold 64 KiB read at 95 % depth, median of {args.repeat} processes; "
              f"from the start {start * 1e3:.0f} ms ({start_peak:.1f} MB)")
        print(f"{'spacing':>10} {'OMZ 2 size':>12} {'of compressed':>14} {'read':>9} {'faster':>8} {'peak RSS':>9}")
        files = {}
        for mib in (0.5, 1, 2, 4, 8, 16):
            omz = os.path.join(folder, f"s{mib}.omz")
            length = create(omztool, archive, omz, "--format", "2", "--every", str(int(mib * (1 << 20))))
            wall, peak, got = cold(cold_run, out, [omztool, "read", omz, archive, "data.bin", str(offset), "65536"],
                                   args.repeat)
            if got != truth:
                raise SystemExit(f"spacing {mib} MiB: wrong bytes")
            files[mib] = omz
            print(f"{mib:7} MiB {length / 1e6:9.2f} MB {100 * length / compressed:12.2f} % {wall * 1e3:6.1f} ms "
                  f"{start / wall:7.0f}x {peak:6.1f} MB")

        # 3. Behind four other large sections.
        five = os.path.join(folder, "five.zip")
        copies(archive, five, [b"other-%d" % k for k in range(4)] + [b"data.bin"])
        behind = os.path.join(folder, "behind.omz")
        create(omztool, five, behind, "--format", "2")
        alone = files[4]
        rows = []
        print()
        for label, omz in (("the member's section alone", alone), ("behind four other sections", behind)):
            wall, peak, got = cold(cold_run, out, [omztool, "read", omz, five, "data.bin", str(offset), "65536"],
                                   args.repeat)
            if got != truth:
                raise SystemExit(f"{label}: wrong bytes")
            rows.append(wall)
            print(f"{label:28} {os.path.getsize(omz) / 1e6:8.2f} MB {wall * 1e3:6.1f} ms")
        print(f"behind four others: {rows[1] / rows[0]:.2f} times the read with the section alone")

        # 4. About 5 GiB.
        if not args.skip_big:
            os.remove(five)
            big = os.path.join(folder, "five-gib.zip")
            subprocess.run([make_zip, big, "data.bin", "5120", "mixed"], check=True, capture_output=True)
            omz = os.path.join(folder, "five-gib.omz")
            length = create(omztool, big, omz)
            at = (5120 << 20) * 95 // 100
            through, _, got = cold(cold_run, out, [omztool, "read", omz, big, "data.bin", str(at), "65536"],
                                   args.repeat)
            whole, _, truth5 = cold(cold_run, out, [omztool, "read", none, big, "data.bin", str(at), "65536"], 1)
            if got != truth5:
                raise SystemExit("5 GiB member: wrong bytes")
            print(f"\n5 GiB mixed member, compressed {os.path.getsize(big) / 1e9:.2f} GB, OMZ 2 (made without "
                  f"--format: the member asked for it) {length / 1e6:.2f} MB")
            print(f"64 KiB at 95 %: {through * 1e3:.1f} ms through OMZ 2, {whole:.2f} s from the start: "
                  f"{whole / through:.0f} times faster")
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
