#!/usr/bin/env python3
"""kill -9 at random moments of omztool create, alone and in pairs writing
one OMZ file at once: the OMZ file's old bytes must stay as they were, its
complete sections must all list, and the next create must leave it whole.

    bench/kill_creates.py OMZTOOL [--singles 30] [--pairs 20] [--terms 10] [--seed 1]

Then creates stopped by SIGTERM or SIGINT during a section's write must
leave the file whole.

Slow (a minute or more); not part of make test."""
import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import struct
import time
import zlib


def deflate_in_small_blocks(data, every):
    """Raw deflate with a sync flush every so many bytes: many seek points,
    each with a large seek info, so that writing a section takes longer than
    the scan."""
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    out = [c.compress(data[i:i + every]) + c.flush(zlib.Z_SYNC_FLUSH) for i in range(0, len(data), every)]
    return b"".join(out) + c.flush(zlib.Z_FINISH)


def make_archive(path):
    rng = random.Random(7)
    words = [b"seek ", b"window ", b"block ", b"deflate\n", b"member ", b"point "]
    members = [("flushed.txt", b"".join(rng.choice(words) for _ in range(500_000))),
               ("noise.bin", rng.randbytes(3_000_000))]
    out, central = bytearray(), bytearray()
    for name, data in members:
        packed = deflate_in_small_blocks(data, 3000) if name == "flushed.txt" else zlib.compress(data, 6)[2:-4]
        crc = zlib.crc32(data)
        fields = struct.pack("<HHHHHIII", 20, 0, 8, 0, 0, crc, len(packed), len(data))
        central += b"PK\x01\x02" + struct.pack("<H", 20) + fields + struct.pack("<HHHHHII", len(name), 0, 0, 0, 0, 0,
                                                                                  len(out)) + name.encode()
        out += b"PK\x03\x04" + fields + struct.pack("<HH", len(name), 0) + name.encode() + packed
    out += central + b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, len(members), len(members), len(central),
                                                  len(out), 0)
    with open(path, "wb") as f:
        f.write(out)


def omztool(tool, *args, env=None):
    return subprocess.run([tool, *args], capture_output=True, env=env, timeout=600)


def check(tool, omz, old, why):
    """Old bytes unchanged; every complete section lists. Returns the listing's
    status and whether the file ends in a section cut short."""
    with open(omz, "rb") as f:
        now = f.read()
    if now[:len(old)] != old:
        raise AssertionError(f"{why}: old bytes changed")
    p = omztool(tool, "list", omz)
    cut = b"was cut short" in p.stderr
    if p.returncode not in (0, 1) or (p.returncode == 1 and not cut):
        raise AssertionError(f"{why}: list status {p.returncode}: {p.stderr.decode()}")
    sections = {line.split(b"\t")[0] for line in p.stdout.splitlines()[1:]}
    return len(sections), cut


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("omztool")
    ap.add_argument("--singles", type=int, default=30)
    ap.add_argument("--pairs", type=int, default=20)
    ap.add_argument("--terms", type=int, default=10)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    tool = os.path.abspath(a.omztool)
    rng = random.Random(a.seed)
    work = tempfile.mkdtemp(prefix="kill-creates-")
    temp = os.path.join(work, "temp")
    os.mkdir(temp)
    env = dict(os.environ, TEMP=temp)
    try:
        archive = os.path.join(work, "a.zip")
        make_archive(archive)
        base = os.path.join(work, "base.omz")
        t0 = time.time()
        omztool(tool, "create", archive, "-o", base, env=env).check_returncode()
        duration = time.time() - t0
        with open(base, "rb") as f:
            base_bytes = f.read()
        base_sections, _ = check(tool, base, b"", "base")
        print(f"base OMZ file: {len(base_bytes)} bytes, {base_sections} sections; a create takes {duration:.2f} s")

        omz = os.path.join(work, "x.omz")
        stats = {"killed": 0, "finished": 0, "cut short": 0, "repaired": 0}

        def run(count, writers):
            for i in range(count):
                shutil.copy(base, omz)
                with open(omz, "rb") as f:
                    old = f.read()
                procs = [subprocess.Popen([tool, "create", archive, "-o", omz], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, env=env) for _ in range(writers)]
                # A third of the kills at any moment, the others once the
                # file has begun to grow (during a section's write).
                start = time.time()
                pending = [(p, rng.random() < 1 / 3, rng.uniform(0, duration * writers), rng.uniform(0, 0.05))
                           for p in procs]
                grew_at, baseline = None, len(old)
                while pending:
                    now = time.time() - start
                    if grew_at is None and os.path.getsize(omz) > baseline:
                        grew_at = now
                    for item in list(pending):
                        p, anytime, at, after = item
                        due = now >= at if anytime else grew_at is not None and now >= grew_at + after
                        if p.poll() is not None:
                            stats["finished"] += 1
                        elif due:
                            p.send_signal(signal.SIGKILL)
                            stats["killed"] += 1
                        else:
                            continue
                        p.wait()
                        pending.remove(item)
                        if not anytime:
                            # The other one's write, if any, is next.
                            grew_at, baseline = None, os.path.getsize(omz)
                    time.sleep(0.0005)
                why = f"{'pair' if writers > 1 else 'single'} {i + 1}"
                _, cut = check(tool, omz, old, why)
                stats["cut short"] += cut
                # The next create cuts a torn section off and leaves the file whole.
                with open(omz, "rb") as f:
                    old = f.read()
                p = omztool(tool, "create", archive, "-o", omz, "--member", "noise.bin", env=env)
                if p.returncode != 0 or (cut != (b"was removed first" in p.stderr)):
                    raise AssertionError(f"{why}: repair: {p.returncode} {p.stderr.decode()}")
                stats["repaired"] += cut
                with open(omz, "rb") as f:
                    now = f.read()
                keep = len(old)
                if cut:
                    keep = int(re.search(rb"bytes at offset (\d+)", p.stderr).group(1))
                    if keep < len(base_bytes):
                        raise AssertionError(f"{why}: the cut reached into the old sections")
                if now[:keep] != old[:keep]:
                    raise AssertionError(f"{why}: the next create changed bytes before its section")
                if omztool(tool, "list", omz).returncode != 0:
                    raise AssertionError(f"{why}: not whole after the next create")
                left = os.listdir(temp)
                if left:
                    raise AssertionError(f"{why}: work folders left after the next run: {left}")

        run(a.singles, 1)
        print(f"{a.singles} single creates: ok")
        run(a.pairs, 2)
        print(f"{a.pairs} pairs of concurrent creates: ok")

        # A signal that can be caught (SIGTERM, SIGINT) during a section's
        # write: the section is cut back at once, nothing is left cut short.
        cut_back = 0
        for i in range(a.terms):
            shutil.copy(base, omz)
            p = subprocess.Popen([tool, "create", archive, "-o", omz], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, env=env)
            while p.poll() is None and os.path.getsize(omz) == len(base_bytes):
                time.sleep(0.0005)
            time.sleep(rng.uniform(0, 0.02))
            p.send_signal(rng.choice([signal.SIGTERM, signal.SIGINT]))
            p.wait()
            with open(omz, "rb") as f:
                now = f.read()
            listed = omztool(tool, "list", omz)
            if now[:len(base_bytes)] != base_bytes or listed.returncode != 0:
                raise AssertionError(f"signal {i + 1}: file not whole: {listed.stderr.decode()}")
            cut_back += len(now) == len(base_bytes)
            if os.listdir(temp):
                raise AssertionError(f"signal {i + 1}: work folder left behind")
        print(f"{a.terms} creates stopped by SIGTERM or SIGINT while writing: every file whole "
              f"({cut_back} cut back to their old length, the others had finished the section)")
        p = omztool(tool, "verify", archive, "--omz", omz)
        if p.returncode != 0:
            raise AssertionError("last file does not verify: " + p.stderr.decode())
        print(f"processes killed {stats['killed']}, finished before their kill {stats['finished']}; "
              f"files left with a section cut short {stats['cut short']}, all cut off by the next create; "
              "old bytes unchanged and every complete section listed each time; the last file verifies")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
