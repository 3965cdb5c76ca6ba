#!/usr/bin/env python3
"""64 KiB read at 95 % depth of a 100 MB deflated member through omztool mount:
with an OMZ file; without one, first read and second read (the second served
by the checkpoints the first left); and `unzip -p | tail -c` beside them.

    make bench && python3 bench/mount_bench.py [build-bench/src/tools/omztool]

Each figure is the median of a few runs, each on a fresh mount: open, pread,
close, timed in this process. The kernel's page cache for the file is
dropped (posix_fadvise) before the second read, and fincore shows it empty,
so that read reaches the filesystem."""
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

SIZE = 100_000_000
READ = 65536
RUNS = 5


def member_data():
    """CSV-like lines: what a data loader would seek in."""
    rng = random.Random(5)
    words = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet"]
    out, size, i = [], 0, 0
    while size < SIZE:
        line = f"{i},{rng.randrange(10**9)},{rng.choice(words)},{rng.random():.6f},{rng.choice(words)}\n"
        out.append(line)
        size += len(line)
        i += 1
    return "".join(out).encode()[:SIZE]


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw)


def mounted(path):
    with open("/proc/self/mounts") as f:
        return any(line.split()[1] == path for line in f)


def server(point):
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if os.fsencode(point) in args and b"mount" in args:
            return pid
    return None


def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def timed_read(path, offset):
    start = time.perf_counter()
    fd = os.open(path, os.O_RDONLY)
    data = os.pread(fd, READ, offset)
    os.close(fd)
    return time.perf_counter() - start, data


def cached_bytes(path):
    out = run("fincore", "--bytes", "--noheadings", "--output", "RES", path).stdout.decode().strip()
    return int(out or 0)


def drop_cache(path):
    fd = os.open(path, os.O_RDONLY)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)


class Mount:
    def __init__(self, omztool, archive, folder, *options):
        self.point = tempfile.mkdtemp(dir=folder)
        run(omztool, "mount", archive, self.point, *options)
        assert mounted(self.point)
        self.pid = server(self.point)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        run("fusermount3", "-u", self.point)
        while self.pid and os.path.exists(f"/proc/{self.pid}"):
            with open(f"/proc/{self.pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    break
            time.sleep(0.01)
        os.rmdir(self.point)


def main():
    omztool = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench/src/tools/omztool")
    with tempfile.TemporaryDirectory() as folder:
        data = member_data()
        archive = os.path.join(folder, "big.zip")
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("big.csv", data)
        omz = os.path.join(folder, "index.omz")  # not the default name: the runs without it find none
        start = time.perf_counter()
        run(omztool, "create", archive, "-o", omz)
        made = time.perf_counter() - start
        offset = SIZE * 95 // 100
        truth = data[offset:offset + READ]
        print(f"member: {SIZE} bytes, deflated to {os.path.getsize(archive)}; "
              f"OMZ file {os.path.getsize(omz)} bytes, made in {made:.1f} s")
        print(f"read: {READ} bytes at {offset} (95 %), median of {RUNS} runs, each on a fresh mount\n")

        with_omz, first, second, peaks = [], [], [], []
        for _ in range(RUNS):
            with Mount(omztool, archive, folder, "--omz", omz) as m:
                t, got = timed_read(os.path.join(m.point, "big.csv"), offset)
                assert got == truth
                with_omz.append(t)
            with Mount(omztool, archive, folder) as m:
                path = os.path.join(m.point, "big.csv")
                t, got = timed_read(path, offset)
                assert got == truth
                first.append(t)
                drop_cache(path)
                assert cached_bytes(path) == 0, "the page cache still holds the file"
                t, got = timed_read(path, offset)
                assert got == truth
                second.append(t)
                peaks.append(peak_rss_mb(m.pid))

        unzip = []
        for _ in range(RUNS):
            start = time.perf_counter()
            out = subprocess.run(f"unzip -p '{archive}' big.csv | tail -c {SIZE - offset}", shell=True, check=True,
                                 capture_output=True).stdout
            unzip.append(time.perf_counter() - start)
            assert out[:READ] == truth

        rows = [("through the mount, with an OMZ file", with_omz),
                ("through the mount, no OMZ file, first read", first),
                ("through the mount, no OMZ file, second read", second),
                ("unzip -p | tail -c", unzip)]
        start_ref = statistics.median(first)
        unzip_ref = statistics.median(unzip)
        print(f"{'':46} {'median':>10} {'vs first read':>14} {'vs unzip':>10}")
        for name, times in rows:
            t = statistics.median(times)
            print(f"{name:46} {t * 1000:8.2f} ms {start_ref / t:13.1f}x {unzip_ref / t:9.1f}x")
        print(f"\nserver peak RSS after the reads without an OMZ file: {statistics.median(peaks):.1f} MB")


if __name__ == "__main__":
    main()
