#!/usr/bin/env python3
"""An archive whose end record claims a central directory of 1.5 GB, most of
it a hole in a sparse file (the member written with a data descriptor, so
the central directory is read to find its size): wall time and peak
resident memory of `omztool members` (bench/cold_run) and of the Python
module's omz.members in a fresh interpreter.

    make bench && python3 bench/sparse_central.py [--build build-bench] [--omztool PATH] [--python-path DIR]
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import zipfile

HOLE = 1_500_000_000


class Unseekable:
    """zipfile writes data descriptors to a stream it cannot seek in."""

    def __init__(self, f):
        self.f = f

    def write(self, b):
        return self.f.write(b)

    def flush(self):
        self.f.flush()


def write_sparse(path):
    with open(path + ".tmp", "wb") as f:
        with zipfile.ZipFile(Unseekable(f), "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("a.txt", b"seek " * 20000)
            z.writestr("b.txt", b"point " * 20000)
    with open(path + ".tmp", "rb") as f:
        data = f.read()
    os.remove(path + ".tmp")
    end = data.rindex(b"PK\x05\x06")
    record = bytearray(data[end:])
    size = struct.unpack_from("<I", record, 12)[0]
    struct.pack_into("<I", record, 12, size + HOLE)
    with open(path, "wb") as f:
        f.write(data[:end])
        f.truncate(end + HOLE)
        f.seek(end + HOLE)
        f.write(record)


def cold(cold_run, args, env=None):
    with tempfile.NamedTemporaryFile() as out:
        p = subprocess.run([cold_run, out.name, *args], capture_output=True, text=True, env=env)
        wall, kilobytes, _ = p.stdout.split()
        out.seek(0)
        return float(wall), int(kilobytes) / 1024, p.returncode, out.read().decode(errors="replace")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--omztool", default=None)
    parser.add_argument("--python-path", default=None, help="where the omz module is (default: BUILD/python)")
    args = parser.parse_args()
    cold_run = os.path.abspath(os.path.join(args.build, "bench", "cold_run"))
    omztool = os.path.abspath(args.omztool or os.path.join(args.build, "src", "tools", "omztool"))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "sparse.zip")
        write_sparse(path)
        used = os.stat(path).st_blocks * 512
        print(f"archive: {os.path.getsize(path)} bytes, {used} on disk; the central directory claims "
              f"{HOLE} bytes more than it has")
        wall, peak, status, out = cold(cold_run, [omztool, "members", path])
        names = [line.split("\t")[0] for line in out.splitlines()[1:]]
        print(f"omztool members: {wall:.3f} s, peak {peak:.1f} MB, status {status}, members {names}")
        env = dict(os.environ, PYTHONPATH=os.path.abspath(args.python_path or os.path.join(args.build, "python")))
        script = f"import omz; print([m.name for m in omz.members({path!r})])"
        wall, peak, status, out = cold(cold_run, [sys.executable, "-c", script], env)
        print(f"python omz.members: {wall:.3f} s, peak {peak:.1f} MB, status {status}, {out.strip()}")


if __name__ == "__main__":
    main()
