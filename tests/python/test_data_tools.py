"""The "omz" filesystem under fsspec, and Dask splitting one deflated member
into partitions that worker processes read, each from a seek point."""
import io
import os
import pickle
import random
import shutil
import subprocess
import sys
import zipfile

import dask
import dask.bytes
import dask.dataframe as dd
import fsspec
import pandas
import pytest
from distributed import Client, LocalCluster

import omz
from support import mixed, run, text

OMZTOOL = os.environ["OMZTOOL"]
# Debian's distributed on its tornado.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")


def csv_text(rows, seed):
    rng = random.Random(seed)
    names = ["seek", "point", "window", "block", "été", "member"]
    lines = ["id,name,value,flag\n"]
    lines += [f"{i},{rng.choice(names)},{rng.randrange(10**7) / 100},{rng.choice(['yes', 'no'])}\n"
              for i in range(rows)]
    return "".join(lines).encode("utf-8")


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    folder = tmp_path_factory.mktemp("data")
    path = str(folder / "data.zip")
    members = {"table.csv": csv_text(60_000, 1), "dir/sub/notes.txt": text(400_000, 2), "dir/raw.bin": mixed(300_000, 3)}
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members.items():
            z.writestr(name, data)
        z.writestr("empty/", b"")
    run(OMZTOOL, "create", path, "-o", str(folder / "data.omz"))  # the archive's own, used by default
    return path, members


def test_urls_plain_and_chained(archive):
    path, members = archive
    truth = members["table.csv"]
    for url, kwargs, points in ((f"omz://table.csv", {"fo": path}, True),
                                (f"omz://table.csv::{path}", {}, True),
                                (f"omz://table.csv::file://{path}", {"omz": {"omz_files": False}}, False),
                                (f"omz://table.csv", {"fo": path, "omz_files": False}, False)):
        with fsspec.open(url, **kwargs) as f:
            assert (f.seek_points > 0) == points, url
            for at in (len(truth) - 70_000, 1000, len(truth) // 2):
                f.seek(at)
                assert f.read(5000) == truth[at:at + 5000], (url, at)
    with fsspec.open(f"omz://table.csv::{path}", "rt", encoding="utf-8") as f:
        assert list(f) == truth.decode().splitlines(keepends=True)
    with fsspec.open_files(f"omz://dir/*::{path}") as files:
        assert sorted(f.read() for f in files) == sorted([members["dir/raw.bin"]])
    with pytest.raises(FileNotFoundError):
        fsspec.open(f"omz://nothing.csv::{path}").open()
    # An archive anywhere fsspec reaches.
    with open(path, "rb") as f:
        fsspec.filesystem("memory").pipe("/data.zip", f.read())
    with fsspec.open(f"omz://table.csv::memory://data.zip") as f:
        f.seek(len(truth) // 2)
        assert f.read(5000) == truth[len(truth) // 2:len(truth) // 2 + 5000]


def test_listing_and_ranges(archive):
    path, members = archive
    fs = fsspec.filesystem("omz", fo=path)
    assert fs.ls("") == ["dir/", "empty/", "table.csv"] and fs.ls("omz://dir") == ["dir/raw.bin", "dir/sub/"]
    assert sorted(fs.find("")) == sorted(members)
    info = fs.info("table.csv")
    assert (info["type"], info["size"], info["method"]) == ("file", len(members["table.csv"]), omz.DEFLATED)
    assert fs.info("dir/sub")["type"] == "directory" and fs.isdir("empty")
    with pytest.raises(FileNotFoundError):
        fs.info("nothing")
    truth = members["dir/sub/notes.txt"]
    size = len(truth)
    for start, end in ((None, None), (10, 20), (-5, None), (5, -5), (size - 100, size + 100), (size + 10, None),
                       (300_000, 300_010), (20, 10)):
        want = truth[slice(start, end)]
        assert fs.cat_file("dir/sub/notes.txt", start, end) == want, (start, end)
    assert fs.cat("dir/raw.bin") == members["dir/raw.bin"]
    # It pickles as its arguments and reads the same in another process.
    copy = pickle.loads(pickle.dumps(fs))
    assert copy.fo == fs.fo and copy.cat_file("table.csv", 100, 200) == members["table.csv"][100:200]
    with fs.open("dir/sub/notes.txt") as f:
        assert isinstance(f, omz.MemberReader) and f.seek_points > 0


def test_found_through_metadata_and_through_import(archive, tmp_path):
    path, members = archive
    probe = ("import sys, fsspec\n"
             "assert 'omz' not in sys.modules\n"
             "try:\n"
             "    f = fsspec.open('omz://table.csv', fo=sys.argv[1]).open()\n"
             "except ValueError as e:\n"
             "    print('unknown', e)\n"
             "import omz\n"
             "with fsspec.open('omz://table.csv', fo=sys.argv[1]) as f:\n"
             "    f.seek(1000)\n"
             "    sys.stdout.buffer.write(f.read(100))\n")
    # The build's copy has its metadata beside it; a bare copy of the module
    # is found once it is imported.
    bare = tmp_path / "bare"
    shutil.copytree(os.path.join(os.environ["OMZ_BUILD_DIR"], "python", "omz"), bare / "omz")
    for where, found in ((os.path.join(os.environ["OMZ_BUILD_DIR"], "python"), True), (str(bare), False)):
        env = dict(os.environ, PYTHONPATH=where)
        out = subprocess.run([sys.executable, "-c", probe, path], env=env, check=True, capture_output=True).stdout
        assert out == (b"" if found else b"unknown Protocol not known: omz\n") + members["table.csv"][1000:1100]


def opened_where(url, offset):
    with fsspec.open(url) as f:
        f.seek(offset)
        f.read(10)
        return os.getpid(), f.seek_points


def test_dask_splits_a_member_over_worker_processes(archive):
    path, members = archive
    truth = members["table.csv"]
    url = f"omz://table.csv::{path}"
    blocksize = len(truth) // 10
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        _, blocks = dask.bytes.read_bytes(url, delimiter=b"\n", blocksize=blocksize)
        parts = dask.compute(*blocks[0])
        assert len(parts) >= 8 and b"".join(parts) == truth
        assert all(p.endswith(b"\n") for p in parts)

        frame = dd.read_csv(url, blocksize=blocksize)
        assert frame.npartitions >= 8
        with zipfile.ZipFile(path) as z:
            expected = pandas.read_csv(io.BytesIO(z.read("table.csv")))
        pandas.testing.assert_frame_equal(frame.compute().reset_index(drop=True), expected)

        # Partitions are opened in the workers, through the archive's OMZ file.
        where = client.gather(client.map(opened_where, [url] * 4, [0, 1, len(truth) // 2, len(truth) - 50]))
        assert all(points > 0 for _, points in where)
        assert os.getpid() not in {pid for pid, _ in where} and len(client.scheduler_info()["workers"]) == 2
