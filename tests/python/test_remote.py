"""Archives that are not local files: the omz module over binary file objects (fsspec's HTTP files
among them) and the "omz" filesystem over URLs, against zipfile's bytes of a local copy, served by a
small HTTP server of the test's own that counts what it is asked for; servers that fail mid-read or
give short data; an archive with bytes in front; a local header that disagrees with the central
directory."""
import io
import os
import pickle
import random
import zipfile

import fsspec
import pytest

import omz
from range_server import RangeServer
from support import mixed, run, text

OMZTOOL = os.environ["OMZTOOL"]
NAMES = ["big.txt", "stored.bin", "dir/small.txt"]


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """data.zip with data.omz (OMZ 2) and classic.omz beside it, and the members' bytes."""
    folder = tmp_path_factory.mktemp("www")
    path = str(folder / "data.zip")
    truth = {"big.txt": text(2_000_000, 1), "stored.bin": mixed(300_000, 2), "dir/small.txt": b"tiny\n"}
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name in NAMES:
            z.writestr(name, truth[name], zipfile.ZIP_STORED if name == "stored.bin" else zipfile.ZIP_DEFLATED)
    run(OMZTOOL, "create", path, "-o", str(folder / "data.omz"), "--format", "2", "--every", "100000")
    run(OMZTOOL, "create", path, "-o", str(folder / "classic.omz"), "--format", "1")
    with RangeServer(str(folder)) as server:
        yield server, str(folder), truth


def remote(server, name):
    return fsspec.open(server.url(name), "rb", cache_type="none").open()


def check_ranges(f, truth, seed, count=25):
    rng = random.Random(seed)
    for _ in range(count):
        at = rng.randrange(len(truth) + 10)
        n = rng.randrange(70_000)
        f.seek(at)
        assert f.read(n) == truth[at:at + n], (at, n)


def test_file_objects_of_every_kind(served):
    server, folder, truth = served
    local = os.path.join(folder, "data.zip")
    listed = [(m.name, m.size, m.crc32) for m in omz.members(local)]
    with zipfile.ZipFile(local) as z:
        assert listed == [(i.filename, i.file_size, i.CRC) for i in z.infolist()]

    class SeekAndRead:  # no readinto, no fileno
        def __init__(self, data):
            self.f = io.BytesIO(data)

        def seek(self, *a):
            return self.f.seek(*a)

        def tell(self):
            return self.f.tell()

        def read(self, n):
            return self.f.read(n)

    data = open(local, "rb").read()
    omz_bytes = open(os.path.join(folder, "data.omz"), "rb").read()
    with open(local, "rb") as regular:
        for archive, omz_file in ((regular, os.path.join(folder, "data.omz")), (io.BytesIO(data), io.BytesIO(omz_bytes)),
                                  (SeekAndRead(data), SeekAndRead(omz_bytes)),
                                  (remote(server, "data.zip"), remote(server, "data.omz"))):
            assert [(m.name, m.size, m.crc32) for m in omz.members(archive)] == listed
            with omz.open(archive, "big.txt", omz=omz_file) as f:
                assert f.seek_points > 5
                check_ranges(f, truth["big.txt"], 1)
            with omz.open(archive, "stored.bin", buffering=0) as f:
                check_ranges(f, truth["stored.bin"], 2)


def test_over_http_in_few_requests(served):
    server, folder, truth = served
    archive = remote(server, "data.zip")
    server.reset()
    assert [m.name for m in omz.members(archive)] == NAMES
    assert server.requests == 1, server.log  # the tail, which holds the central directory
    for omz_name in ("data.omz", "classic.omz"):
        big = truth["big.txt"]
        with omz.open(archive, "big.txt", omz=remote(server, omz_name)) as f:
            server.reset()
            at = len(big) * 95 // 100
            f.seek(at)
            assert f.read(65536) == big[at:at + 65536]
            assert server.requests <= 8, server.log
            assert server.sent < os.path.getsize(os.path.join(folder, "data.zip")) // 2
            check_ranges(f, big, 3, 10)
    # A copy in another process opens the same remote files again.
    with omz.open(archive, "big.txt", omz=remote(server, "data.omz")) as f:
        f.seek(123_456)
        copy = pickle.loads(pickle.dumps(f))
        assert copy.read(1000) == f.read(1000) == big[123_456:124_456]
        copy.close()


def test_fsspec_urls(served):
    server, folder, truth = served
    url = server.url("data.zip")
    for fs in (fsspec.filesystem("omz", fo=url),  # data.omz beside it is found
               fsspec.filesystem("omz", fo=url, omz_files=server.url("classic.omz")),
               fsspec.filesystem("omz", fo=url, target_protocol="http", target_options={"headers": {"X-Test": "1"}},
                                 omz_files=False)):
        assert sorted(fs.ls("", detail=False)) == ["big.txt", "dir/", "stored.bin"]
        assert fs.cat_file("big.txt", 1_000_000, 1_050_000) == truth["big.txt"][1_000_000:1_050_000]
        with fs.open("big.txt") as f:
            assert (f.seek_points > 0) == (fs.omz_files is not False)
            check_ranges(f, truth["big.txt"], 4, 8)
    with fsspec.open(f"omz://dir/small.txt::{url}") as f:
        assert f.read() == truth["dir/small.txt"]
    with fsspec.open(f"omz://big.txt::{url}", omz={"omz_files": server.url("data.omz")}) as f:
        assert f.seek_points > 0
        check_ranges(f, truth["big.txt"], 5, 5)
    copy = pickle.loads(pickle.dumps(fsspec.filesystem("omz", fo=url)))
    assert copy.cat_file("dir/small.txt") == truth["dir/small.txt"]


def test_server_failures_give_errors_not_bytes(served):
    server, folder, truth = served
    big = truth["big.txt"]
    at = len(big) * 95 // 100
    for how in ("cut", "short", "status"):
        archive = remote(server, "data.zip")
        with omz.open(archive, "big.txt", omz=remote(server, "data.omz"), buffering=0) as f:
            if how == "cut":
                server.cut_after = server.gets
            elif how == "short":
                # The server's copy ends inside the member's compressed bytes, before those of the read.
                server.short_at = os.path.getsize(os.path.join(folder, "data.zip")) // 3
            else:
                server.fail_status = 500
            try:
                with pytest.raises(omz.FileError) as caught:
                    f.pread(65536, at)
            finally:
                server.cut_after = server.short_at = server.fail_status = None
            message = str(caught.value)
            assert message.startswith(server.url("data.zip") + ": "), message
            if how == "short":
                assert "before its size" in message
            else:
                assert "failed" in message and caught.value.__cause__ is not None
            # The server is well again: the same file reads right.
            assert f.pread(65536, at) == big[at:at + 65536]


def test_bytes_in_front_and_headers_that_disagree(tmp_path):
    first, second = text(200_000, 7), text(30_000, 8)
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("a.txt", first)
        z.writestr("b.txt", second)
    data = buf.getvalue()
    sfx = tmp_path / "sfx.zip"
    sfx.write_bytes(b"MZ" + bytes(5000) + data)
    with zipfile.ZipFile(sfx) as z:
        assert z.read("a.txt") == first
    assert [m.name for m in omz.members(str(sfx))] == ["a.txt", "b.txt"]
    with omz.open(str(sfx), "b.txt") as f:
        assert f.read() == second

    with zipfile.ZipFile(io.BytesIO(data)) as z:
        header = z.getinfo("b.txt").header_offset
    bad = tmp_path / "bad.zip"
    bad.write_bytes(data[:header + 30] + b"B" + data[header + 31:])
    with pytest.raises(omz.DataError, match="b.txt: its local header, at offset .*, disagrees with the central "
                                            "directory: it names the member B.txt"):
        omz.open(str(bad), "b.txt")
    with omz.open(io.BytesIO(bad.read_bytes()), "a.txt") as f:
        assert f.read() == first
