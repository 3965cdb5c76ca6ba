#!/usr/bin/env python3
"""The scan against libdeflate, whole process against whole process.

scan_bench compares the decoders inside one process, where libdeflate gets
its fastest use (input in memory, an output buffer that is already mapped).
This compares what a user runs: `omztool scan ARCHIVE MEMBER` (the member
read from its file, every seek point recorded with its seek info in the
scan file, the list read back and printed) against a program that reads
the member into memory and decodes it whole with libdeflate into a buffer
of its size. Runs alternate, one of each a round; the medians of the CPU
times (user and system) and of the wall times are compared.

    make bench && python3 bench/whole_process.py [--build build-bench] [--rounds 9] [--mib 48]
"""
import argparse
import os
import statistics
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def timed(cold_run, out, args):
    p = subprocess.run([cold_run, out, *args], capture_output=True, text=True)
    if p.returncode != 0:
        raise SystemExit(f"{' '.join(args)}: status {p.returncode}: {p.stderr}")
    wall, _, cpu = p.stdout.split()
    return float(wall), float(cpu)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--mib", type=int, default=48)
    a = ap.parse_args()
    tools = {name: os.path.join(a.build, *path) for name, path in
             {"omztool": ("src", "tools", "omztool"), "make_zip": ("bench", "make_zip"),
              "cold_run": ("bench", "cold_run"), "libdeflate": ("bench", "libdeflate_member")}.items()}
    if not os.path.exists(tools["libdeflate"]):
        raise SystemExit("libdeflate_member was not built (libdeflate-dev missing)")
    print(f"load average {os.getloadavg()[0]:.2f}; {a.rounds} rounds; medians")
    print(f"{'member':8} {'scan CPU':>10} {'libdeflate CPU':>15} {'ratio':>6}   {'scan wall':>10} {'libdeflate wall':>16} {'ratio':>6}")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out")
        for kind in ("text", "binary", "mixed"):
            archive = os.path.join(tmp, kind + ".zip")
            subprocess.run([tools["make_zip"], archive, "m", str(a.mib), kind], check=True, capture_output=True)
            scan, peer = [], []
            for _ in range(a.rounds):
                scan.append(timed(tools["cold_run"], out, [tools["omztool"], "scan", archive, "m"]))
                peer.append(timed(tools["cold_run"], out, [tools["libdeflate"], archive, "m"]))
            sc = statistics.median(c for _, c in scan)
            pc = statistics.median(c for _, c in peer)
            sw = statistics.median(w for w, _ in scan)
            pw = statistics.median(w for w, _ in peer)
            print(f"{kind:8} {sc * 1000:8.1f} ms {pc * 1000:12.1f} ms {sc / pc:6.2f}   {sw * 1000:7.1f} ms {pw * 1000:13.1f} ms {sw / pw:6.2f}")


if __name__ == "__main__":
    main()
