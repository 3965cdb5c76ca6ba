#!/usr/bin/env python3
"""A large CSV member read by pandas, Dask and line by line, with and without seek points.

On a generated CSV member of about 1 GiB (deflated by zlib, level 6) with an
OMZ file of every seek point (omztool create):

1. A sum over a column: dask.dataframe.read_csv on omz:// with two worker
   processes (the distributed scheduler, one thread each) against
   pandas.read_csv of the member through zipfile. Cluster start-up is
   timed apart.
2. One partition (the default 64 MiB blocksize) read at 5 %, 50 % and 95 %
   depth in this process, as a worker reads it: its bytes, and its bytes
   parsed into a frame.
3. Every line through omz.open(..., "rt") against zipfile's member under
   io.TextIOWrapper, both from the start.

The generated files are kept in --work and used again by later runs.
Each time is the median of --repeat runs (the whole-member ones run once
each by default, see --repeat-whole).

    make bench && /usr/bin/python3 bench/dask_bench.py [--build build-bench] [--work DIR] [--size-mb 1024]
        [--only sum|partitions|lines] [--repeat 5] [--repeat-whole 1]
"""
import argparse
import io
import os
import statistics
import subprocess
import sys
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MEMBER = "table.csv"


def make_files(work, size, omztool):
    """data.zip with one CSV member of about `size` bytes, and data.omz with every seek point of it."""
    import numpy
    import pandas

    archive, omz_file = os.path.join(work, "data.zip"), os.path.join(work, "data.omz")
    if os.path.exists(archive) and os.path.exists(omz_file):
        return archive, omz_file
    os.makedirs(work, exist_ok=True)
    rng = numpy.random.default_rng(1)
    names = numpy.array([f"{a}-{b}" for a in ("seek", "point", "window", "block", "member", "deflate", "été")
                         for b in range(140)])
    written, first, rows = 0, True, 1_000_000
    started = time.perf_counter()
    partial = archive + ".part"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z, \
            z.open(MEMBER, "w", force_zip64=True) as out:
        while written < size:
            start = written // 48
            frame = pandas.DataFrame({
                "id": numpy.arange(start, start + rows),
                "name": names[rng.integers(0, len(names), rows)],
                "amount": rng.integers(0, 10**8, rows) / 100,
                "count": rng.integers(0, 5000, rows),
                "day": numpy.datetime64("2020-01-01") + rng.integers(0, 1500, rows),
            })
            chunk = frame.to_csv(index=False, header=first).encode()
            first = False
            out.write(chunk)
            written += len(chunk)
            print(f"\r  generating: {written >> 20} MiB", end="", file=sys.stderr, flush=True)
    os.rename(partial, archive)
    print(f"\r  generated {written >> 20} MiB in {time.perf_counter() - started:.0f} s", file=sys.stderr)
    subprocess.run([omztool, "create", archive, "-o", omz_file + ".part"], check=True)
    os.rename(omz_file + ".part", omz_file)
    return archive, omz_file


def timed(function, repeat):
    times, result = [], None
    for _ in range(repeat):
        started = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - started)
    return statistics.median(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--work", default=os.path.join("/tmp", "omz-dask-bench"))
    parser.add_argument("--size-mb", type=int, default=1024)
    parser.add_argument("--blocksize-mb", type=int, default=64)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--repeat-whole", type=int, default=1)
    parser.add_argument("--only", choices=["sum", "partitions", "lines"], action="append",
                        help="run only these parts (repeatable)")
    args = parser.parse_args()
    only = set(args.only or ["sum", "partitions", "lines"])

    # The build's module, for this process and the workers it starts.
    python_dir = os.path.join(args.build, "python")
    sys.path.insert(0, python_dir)
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [python_dir, os.environ.get("PYTHONPATH")]))
    import dask.bytes
    import dask.dataframe as dd
    import pandas
    from distributed import Client, LocalCluster

    import omz

    archive, omz_file = make_files(args.work, args.size_mb << 20, os.path.join(args.build, "src/tools/omztool"))
    url = f"omz://{MEMBER}::{archive}"
    blocksize = args.blocksize_mb << 20
    with omz.open(archive, MEMBER) as f:
        size, points = f.size, f.seek_points
    print(f"member: {size / 2**20:.0f} MiB of CSV, {os.path.getsize(archive) / 2**20:.0f} MiB deflated; "
          f"OMZ file: {points} seek points, {os.path.getsize(omz_file) / 2**20:.0f} MiB")
    print(f"omz {omz.__version__}, pandas {pandas.__version__}, dask {dask.__version__}, "
          f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f}")

    # 1. A column's sum, whole.
    if "sum" in only:
        def with_pandas():
            with zipfile.ZipFile(archive) as z, z.open(MEMBER) as member:
                frame = pandas.read_csv(member)
            return frame.shape, frame["amount"].sum()

        pandas_time, (shape, pandas_sum) = timed(with_pandas, args.repeat_whole)
        started = time.perf_counter()
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
                Client(cluster):
            start_time = time.perf_counter() - started

            def with_dask():
                frame = dd.read_csv(url, blocksize=blocksize)
                return frame.npartitions, frame["amount"].sum().compute()

            dask_time, (partitions, dask_sum) = timed(with_dask, args.repeat_whole)
        assert abs(dask_sum - pandas_sum) <= 1e-6 * abs(pandas_sum), (dask_sum, pandas_sum)
        print(f"\n1. sum of a column of {shape[0]:,} rows x {shape[1]} columns")
        print(f"   pandas.read_csv through zipfile     {pandas_time:7.2f} s")
        print(f"   dask.dataframe.read_csv, 2 workers  {dask_time:7.2f} s   ({partitions} partitions; "
              f"cluster start {start_time:.1f} s apart)")
        print(f"   dask is {pandas_time / dask_time:.2f} times as fast (goal: 1.6)")

    # 2. One partition at three depths, read as a worker reads it. The
    # depths take turns, so that a change of load falls on all of them.
    if "partitions" in only:
        _, blocks = dask.bytes.read_bytes(url, delimiter=b"\n", blocksize=blocksize, sample=False)
        frame = dd.read_csv(url, blocksize=blocksize)
        count = len(blocks[0])
        depths = {depth: min(count - 1, int(depth * count)) for depth in (0.05, 0.50, 0.95)}
        times = {(depth, kind): [] for depth in depths for kind in ("bytes", "frame")}
        for round in range(args.repeat + 1):  # the first round warms up
            for depth, k in depths.items():
                for kind, run in (("bytes", blocks[0][k]), ("frame", frame.get_partition(k))):
                    started = time.perf_counter()
                    run.compute(scheduler="sync")
                    if round:
                        times[depth, kind].append(time.perf_counter() - started)
        print(f"\n2. one partition of {count} ({blocksize >> 20} MiB), median of {args.repeat}")
        print("   depth   bytes    frame")
        for depth in depths:
            print(f"   {depth:4.0%}  {statistics.median(times[depth, 'bytes']):6.3f} s  "
                  f"{statistics.median(times[depth, 'frame']):6.3f} s")
        medians = {key: statistics.median(value) for key, value in times.items()}
        spread = max(medians[d, "bytes"] for d in depths) / min(medians[d, "bytes"] for d in depths)
        frame_spread = max(medians[d, "frame"] for d in depths) / min(medians[d, "frame"] for d in depths)
        print(f"   slowest / fastest: bytes {spread:.2f}, frame {frame_spread:.2f} (goal: within 1.5)")

    # 3. Every line from the start.
    if "lines" in only:
        def lines_zipfile():
            with zipfile.ZipFile(archive) as z, z.open(MEMBER) as member, \
                    io.TextIOWrapper(member, encoding="utf-8") as text:
                return sum(1 for _ in text)

        def lines_omz():
            with omz.open(archive, MEMBER, "rt", encoding="utf-8") as text:
                return sum(1 for _ in text)

        zipfile_time, zipfile_lines = timed(lines_zipfile, args.repeat_whole)
        omz_time, omz_lines = timed(lines_omz, args.repeat_whole)
        assert omz_lines == zipfile_lines
        print(f"\n3. every line ({omz_lines:,}), text mode")
        print(f"   zipfile + io.TextIOWrapper   {zipfile_time:7.2f} s")
        print(f"   omz.open(..., 'rt')          {omz_time:7.2f} s   ({omz_time / zipfile_time:.2f} times zipfile's time;"
              f" goal: within 1.5)")


if __name__ == "__main__":
    main()
