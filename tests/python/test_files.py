"""omz.open's file objects as programs use them: modes and text against
zipfile, the archive's own OMZ file, pickling, processes and threads, and
what a closed object, a huge offset or a NUL in a path must do."""
import io
import itertools
import multiprocessing
import os
import pathlib
import pickle
import random
import subprocess
import sys
import threading
import time
import zipfile

import pytest

import omz
from support import mixed, run, text

OMZTOOL = os.environ["OMZTOOL"]


def lines_text(count, seed):
    """Numbered lines of mixed lengths, with CRLF and non-ASCII ones, so that lines cross every buffer."""
    rng = random.Random(seed)
    out = []
    for n in range(count):
        words = " ".join(rng.choice(["seek", "point", "été", "Œuvre", "ß", "window", "42"])
                         for _ in range(rng.randrange(0, 40)))
        out.append(f"{n:07d} {words}" + ("\r\n" if n % 7 == 3 else "\n"))
    return "".join(out).encode("utf-8")


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("files")
    archive = str(folder / "data.zip")
    members = {"lines.txt": lines_text(40_000, 1), "mixed.bin": mixed(1_500_000, 2)}
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members.items():
            z.writestr(name, data)
        z.writestr("stored.bin", members["mixed.bin"][:300_000], compress_type=zipfile.ZIP_STORED)
    members["stored.bin"] = members["mixed.bin"][:300_000]
    run(OMZTOOL, "create", archive, "-o", str(folder / "data.omz"))
    return archive, members


def test_modes_give_zipfiles_bytes_and_lines(files):
    archive, members = files
    truth = members["lines.txt"]
    with zipfile.ZipFile(archive) as z:
        for kwargs in ({"encoding": "utf-8"}, {"encoding": "utf-8", "newline": ""},
                       {"encoding": "latin-1", "newline": "\n"}, {"encoding": "ascii", "errors": "replace"}):
            with z.open("lines.txt") as member, io.TextIOWrapper(member, **kwargs) as expected:
                want = list(expected)
            for extra in ({}, {"buffering": 1000}):
                with omz.open(archive, "lines.txt", "rt", **kwargs, **extra) as f:
                    assert isinstance(f, omz.MemberText) and f.buffer.seek_points > 0
                    assert list(f) == want, (kwargs, extra)
            with omz.open(archive, "lines.txt", "rt", **kwargs) as f:
                assert f.read() == "".join(want)
    for mode, buffering in (("rb", -1), ("r", 1000)):
        with omz.open(archive, "lines.txt", mode, buffering=buffering) as f:
            assert type(f) is omz.MemberReader
            assert list(f) == truth.splitlines(keepends=True)
    with omz.open(archive, "lines.txt", buffering=0) as f:
        assert type(f) is omz.MemberFile and f.read() == truth


@pytest.mark.parametrize("buffering", [0, 4096, -1])
def test_binary_calls_behave_as_bytesio(files, buffering):
    # A random run of the calls, each answered as io.BytesIO answers it.
    archive, members = files
    rng = random.Random(buffering)
    for name in ("mixed.bin", "stored.bin", "lines.txt"):
        truth = members[name]
        model = io.BytesIO(truth)
        with omz.open(archive, name, buffering=buffering) as f:
            for step in range(300):
                call = rng.choice(["read", "read", "readline", "readinto", "seek", "seek_cur", "seek_end",
                                   "read1", "peek", "pread", "readall"])
                n = rng.choice([0, 1, 100, 5000, 70_000, 300_000, -1])
                where = (step, call, n, model.tell())
                if call == "read":
                    assert f.read(n) == model.read(n), where
                elif call == "readline" and hasattr(f, "peek"):
                    assert f.readline(n) == model.readline(n), where
                elif call == "readinto":
                    a, b = bytearray(max(n, 0)), bytearray(max(n, 0))
                    assert f.readinto(a) == model.readinto(b) and a == b, where
                elif call == "seek":
                    at = rng.randrange(len(truth) + 1000)
                    assert f.seek(at) == model.seek(at), where
                elif call == "seek_cur":
                    back = -min(rng.randrange(200_000), model.tell())
                    assert f.seek(back, io.SEEK_CUR) == model.seek(back, io.SEEK_CUR), where
                elif call == "seek_end" and 0 <= n <= len(truth):
                    assert f.seek(-n, io.SEEK_END) == model.seek(-n, io.SEEK_END), where
                elif call in ("read1", "peek") and hasattr(f, "peek"):
                    got = f.read1(n) if call == "read1" else f.peek(n)
                    start = model.tell()
                    assert got == truth[start:start + len(got)] and (got or n == 0 or start >= len(truth)), where
                    model.seek(start + (len(got) if call == "read1" else 0))
                elif call == "pread":
                    at = rng.randrange(len(truth) + 10)
                    assert f.pread(max(n, 0), at) == truth[at:at + max(n, 0)], where
                elif call == "readall":
                    assert (f.readall() if buffering == 0 else f.read()) == model.read(), where
                assert f.tell() == model.tell(), where


def test_modes_and_arguments_refused(files):
    archive, _ = files
    cases = [
        ({"mode": "w"}, ValueError), ({"mode": "rb+"}, ValueError), ({"mode": "rbt"}, ValueError),
        ({"mode": "ab"}, ValueError), ({"mode": ""}, ValueError), ({"mode": "rr"}, ValueError),
        ({"mode": 1}, TypeError), ({"mode": "rb", "encoding": "utf-8"}, ValueError),
        ({"mode": "rb", "newline": ""}, ValueError), ({"mode": "rt", "buffering": 0}, ValueError),
        ({"mode": "rb", "buffering": 1.5}, TypeError),
    ]
    for kwargs, error in cases:
        with pytest.raises(error):
            omz.open(archive, "lines.txt", **kwargs)


def test_paths_and_the_archives_own_omz_file(tmp_path):
    data = text(600_000, 5)
    for folder, name, own in (("plain", "a.zip", "a.omz"), ("no.ext", "archive", "archive.omz"),
                              ("dots", "a.b.zip", "a.b.omz")):
        (tmp_path / folder).mkdir()
        archive = tmp_path / folder / name
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("m", data)
        assert omz.default_omz(str(archive)) == str(tmp_path / folder / own)
        assert omz.default_omz(os.fsencode(archive)) == os.fsencode(tmp_path / folder / own)
        with omz.open(archive, "m") as f:
            assert f.seek_points == 0 and f.omz_files == []
        run(OMZTOOL, "create", str(archive), "-o", str(tmp_path / folder / own))
        for given in (archive, str(archive), os.fsencode(archive)):
            with omz.open(given, "m") as f:
                expected = tmp_path / folder / own
                assert f.seek_points > 0
                assert f.omz_files == [os.fsencode(expected) if isinstance(given, bytes) else str(expected)]
                f.seek(500_000)
                assert f.read(100) == data[500_000:500_100]
        with omz.open(archive, "m", omz=False) as f:
            assert f.seek_points == 0
        with omz.open(archive, "m", omz=[pathlib.Path(tmp_path / folder / own)]) as f:
            assert f.seek_points > 0
    assert omz.default_omz("dir.d/archive") == "dir.d/archive.omz"


def test_nul_in_a_path_is_refused_as_open_does(files, tmp_path):
    archive, _ = files
    with pytest.raises(ValueError):
        open(archive + "\0.x", "rb")
    for call in (lambda: omz.open(archive + "\0.x", "lines.txt"),
                 lambda: omz.open(os.fsencode(archive) + b"\0.x", "lines.txt"),
                 lambda: omz.open(archive, "lines.txt", omz=archive[:-4] + ".omz\0junk"),
                 lambda: omz.members(archive + "\0")):
        with pytest.raises(ValueError, match="null"):
            call()


@pytest.mark.parametrize("buffering", [0, -1])
def test_offsets_beyond_a_signed_64_bit_file_are_refused(files, buffering):
    archive, members = files
    with omz.open(archive, "mixed.bin", buffering=buffering) as f:
        for far in (2**63, 2**64 + 100, 2**80):
            with pytest.raises((ValueError, OverflowError)):
                f.seek(far)
            with pytest.raises((ValueError, OverflowError)):
                f.pread(20, far)
        assert f.tell() == 0
        assert f.seek(2**63 - 1) == 2**63 - 1 and f.read(20) == b""
        f.seek(100)
        with pytest.raises((ValueError, OverflowError)):
            f.seek(2**63 - 50, io.SEEK_CUR)
        assert f.read(20) == members["mixed.bin"][100:120]


@pytest.mark.parametrize("buffering", [0, -1])
def test_closed_objects_raise_value_error(files, buffering):
    archive, members = files
    f = omz.open(archive, "mixed.bin", buffering=buffering)
    f.close()
    f.close()
    for call in ("read", "readline", "readinto", "pread", "seek", "tell", "readlines", "pickle"):
        with pytest.raises(ValueError):
            {"read": lambda: f.read(10), "readline": f.readline, "readinto": lambda: f.readinto(bytearray(5)),
             "pread": lambda: f.pread(5, 0), "seek": lambda: f.seek(0), "tell": f.tell,
             "readlines": f.readlines, "pickle": lambda: pickle.dumps(f)}[call]()

    # Closed by another thread while reading: every read either gives the
    # right bytes or raises ValueError, never anything else.
    truth = members["mixed.bin"]
    for round in range(30):
        f = omz.open(archive, "mixed.bin", omz=False, buffering=buffering)
        outcome = []

        def reader():
            rng = random.Random(round)
            try:
                while True:
                    at = rng.randrange(len(truth))
                    assert f.pread(70_000, at) == truth[at:at + 70_000]
                    f.seek(at)
                    assert f.read(5000) == truth[at:at + 5000]
            except BaseException as e:
                outcome.append(e)

        t = threading.Thread(target=reader)
        t.start()
        time.sleep(0.01 * (round % 5))
        f.close()
        t.join()
        assert type(outcome[0]) is ValueError, repr(outcome[0])


def test_pickled_at_any_position_reopens_there(files):
    archive, members = files
    truth = members["lines.txt"]
    for buffering in (0, -1, 1000):
        for position in (0, 1, 777_777, len(truth) - 3, len(truth), len(truth) + 5):
            with omz.open(archive, "lines.txt", buffering=buffering) as f:
                f.seek(position)
                f.read(0)
                copy = pickle.loads(pickle.dumps(f))
                with copy:
                    assert type(copy) is type(f) and copy.tell() == position
                    assert copy.read(5000) == f.read(5000) == truth[position:position + 5000]
                    assert (copy.archive, copy.name, copy.omz_files) == (f.archive, f.name, f.omz_files)
    # Text: at its start, in the middle of iterating, at its end, inside a line.
    with zipfile.ZipFile(archive) as z, io.TextIOWrapper(z.open("lines.txt"), encoding="utf-8", newline="") as t:
        want = list(t)
    with omz.open(archive, "lines.txt", "rt", encoding="utf-8", newline="") as f:
        for taken in (0, 1, 13_001, len(want)):
            f.seek(0)
            for _ in range(taken // 2):
                next(f)
            for _ in itertools.islice(f, taken - taken // 2):
                pass
            with pickle.loads(pickle.dumps(f)) as copy:
                assert type(copy) is omz.MemberText and list(copy) == want[taken:]
        f.seek(0)
        f.readline()
        assert f.read(3) == want[1][:3]
        with pickle.loads(pickle.dumps(f)) as copy:
            assert copy.readline() == want[1][3:]


def read_at(f, offset, n):
    f.seek(offset)
    return os.getpid(), f.read(n)


INHERITED = None


def read_inherited(offset):
    return read_at(INHERITED, offset, 1000)


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_file_objects_go_to_a_process_pool(files, method):
    global INHERITED
    archive, members = files
    truth = members["mixed.bin"]
    offsets = [0, 400_000, 1_000_000, len(truth) - 10]
    context = multiprocessing.get_context(method)
    with omz.open(archive, "mixed.bin") as f, omz.open(archive, "mixed.bin", buffering=0) as raw:
        f.read(123)
        INHERITED = f
        with context.Pool(2) as pool:
            results = pool.starmap(read_at, [(g, o, 1000) for o in offsets for g in (f, raw)])
            if method == "fork":
                results += [(pid, data) for pid, data in pool.map(read_inherited, offsets)]
                results += [(pid, data) for pid, data in pool.map(read_inherited, offsets)]
        INHERITED = None
        assert f.tell() == 123 and raw.tell() == 0
    expected = [truth[o:o + 1000] for o in offsets for _ in (f, raw)]
    if method == "fork":
        expected += [truth[o:o + 1000] for o in offsets] * 2
    assert [data for _, data in results] == expected
    assert os.getpid() not in {pid for pid, _ in results}


def test_threads_share_one_object(files):
    # Four threads take lines (or pieces of 1000 bytes) from one object while
    # reading elsewhere with pread: every piece comes once, whole, and each
    # thread's in the member's order.
    archive, members = files
    truth = members["lines.txt"]
    lines = truth.splitlines(keepends=True)
    pieces = [truth[i:i + 1000] for i in range(0, len(truth), 1000)]
    for buffering, take, whole in ((0, lambda f: f.read(1000), pieces), (-1, lambda f: f.readline(), lines),
                                   (999, lambda f: f.readline(), lines), (-1, lambda f: f.read(1000), pieces)):
        with omz.open(archive, "lines.txt", buffering=buffering) as f:
            got = [[] for _ in range(4)]
            errors = []

            def work(mine, seed):
                rng = random.Random(seed)
                try:
                    while piece := take(f):
                        mine.append(piece)
                        at = rng.randrange(len(truth))
                        if rng.random() < 0.01 and f.pread(3000, at) != truth[at:at + 3000]:
                            errors.append(at)
                except BaseException as e:
                    errors.append(e)

            threads = [threading.Thread(target=work, args=(got[i], i)) for i in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert not errors
            assert sorted(piece for mine in got for piece in mine) == sorted(whole)
            index = {piece: i for i, piece in enumerate(whole)}
            for mine in got:
                order = [index[piece] for piece in mine]
                assert order == sorted(order)
            assert sum(1 for mine in got if mine) > 1


@pytest.mark.parametrize("buffering", [0, -1])
def test_a_child_forked_during_a_read_can_use_the_object(files, buffering):
    archive, members = files
    truth = members["mixed.bin"]
    f = omz.open(archive, "mixed.bin", omz=False, buffering=buffering)
    stop = threading.Event()

    def busy():
        while not stop.is_set():
            f.seek(0)
            f.read()

    t = threading.Thread(target=busy)
    t.start()
    try:
        for round in range(5):
            while not f._lock.locked() and not (buffering and f.raw._lock.locked()):
                pass
            pid = os.fork()
            if pid == 0:
                try:
                    f.seek(1_000_000 + round)
                    os._exit(0 if f.read(5000) == truth[1_000_000 + round:1_005_000 + round] else 1)
                finally:
                    os._exit(2)
            deadline = time.monotonic() + 30
            while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
                time.sleep(0.01)
            if done[0] == 0:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                pytest.fail("the child hung on the object's lock")
            assert os.waitstatus_to_exitcode(done[1]) == 0
    finally:
        stop.set()
        t.join()
        f.close()


def test_reading_a_whole_member_needs_its_size_once(tmp_path):
    size = 48 << 20
    archive = str(tmp_path / "big.zip")
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr("big", b"0123456789abcdef" * (size // 16))
    script = ("import omz, resource, sys\n"
              "peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024\n"
              "for buffering in (0, -1):\n"
              "    f = omz.open(sys.argv[1], 'big', buffering=buffering)\n"
              "    if buffering:\n"
              "        f.read(10)\n"
              "    before = peak()\n"
              "    data = f.read()\n"
              "    print(peak() - before, len(data))\n"
              "    del data\n")
    out = subprocess.run([sys.executable, "-c", script, archive], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        grown, length = map(int, line.split())
        assert length in (size, size - 10) and grown < 1.4 * size, line
