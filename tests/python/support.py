"""What the Python tests share: running other programs, and sample data."""
import os
import random
import subprocess


def tool_env():
    # The tests may run under a sanitizer preload that other programs must not get.
    env = dict(os.environ)
    for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
        env.pop(name, None)
    return env


def run(*args, cwd=None, stdin=None):
    return subprocess.run(args, cwd=cwd, input=stdin, env=tool_env(), check=True, capture_output=True).stdout


def lay_out(folder, files):
    """Writes `files` (name: bytes) below `folder`, making the folders in the names."""
    for name, data in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def text(size, seed):
    rng = random.Random(seed)
    words = [b"seek ", b"window ", b"block ", b"the ", b"of ", b"deflate\n", b"member ", b"point, ", b"42 "]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words)
    return bytes(out[:size])


def mixed(size, seed):
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        kind = rng.randrange(3)
        n = rng.randrange(1000, 30000)
        if kind == 0:
            out += text(n, rng.randrange(1 << 30))
        elif kind == 1:
            out += rng.randbytes(n // 4)
        else:
            out += bytes([rng.randrange(256)]) * n
    return bytes(out[:size])
