"""The omz module against Python's zipfile: archives from several encoders,
members with and without OMZ files, random ranges, file-object use, and
errors; on the same archives, the engine's states against the reference
decoder, and the parallel scan against the serial one."""
import hashlib
import io
import json
import os
import pathlib
import random
import re
import shutil
import subprocess
import zipfile

import pytest

import omz
from support import lay_out, mixed, run, text, tool_env

OMZTOOL = os.environ["OMZTOOL"]


# The files every archive holds: name (as on disk, UTF-8) -> content.
FILES = {
    "docs/big.txt": text(1_500_000, 1),
    "data/mixed.bin": mixed(700_000, 2),
    "données/été.txt": text(120_000, 3),
    "small.txt": b"tiny\n",
    "empty.txt": b"",
}


def make_zip(src, out):
    run("zip", "-q", "-r", "-X", out, ".", cwd=src)


def make_zip_stored_too(src, out):
    # The best level, with the binary member stored.
    run("zip", "-q", "-r", "-9", out, ".", "-x", "*.bin", cwd=src)
    run("zip", "-q", "-0", out, "data/mixed.bin", cwd=src)


def make_zip_streamed(src, out):
    # Standard input to standard output: sizes in a data descriptor behind the data.
    packed = subprocess.run(["zip", "-q", "-fz-", "-", "-"], input=FILES["docs/big.txt"], env=tool_env(),
                            check=True, capture_output=True).stdout
    with open(out, "wb") as f:
        f.write(packed)


def make_zip64(src, out):
    # ZIP64 extra fields forced on members of any size.
    run("zip", "-q", "-r", "-X", "-fz", out, ".", cwd=src)


def make_zip64_streamed(src, out):
    # Written to a pipe, zip -fz cannot go back: its end record gives the central directory's offset as
    # 0xFFFFFFFF, with no ZIP64 records (unzip warns, zipfile refuses it).
    packed = subprocess.run(["zip", "-q", "-fz", "-", "-"], input=FILES["docs/big.txt"], env=tool_env(),
                            check=True, capture_output=True).stdout
    with open(out, "wb") as f:
        f.write(packed)
    # zipfile reads a copy whose end record gives the true offset.
    end = packed.rindex(b"PK\5\6")
    size = int.from_bytes(packed[end + 12:end + 16], "little")
    with open(out + ".for-zipfile", "wb") as f:
        f.write(packed[:end + 16] + (end - size).to_bytes(4, "little") + packed[end + 20:])


def zipfile_of(path):
    """zipfile's view of a fixture archive."""
    fixed = path + ".for-zipfile"
    return zipfile.ZipFile(fixed if os.path.exists(fixed) else path)


def make_pyzip64(src, out):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in FILES.items():
            with z.open(name, "w", force_zip64=True) as f:
                f.write(data)


def make_jar(src, out):
    run("jar", "cf", out, "-C", src, ".")


def make_pyzip(src, out):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in FILES.items():
            z.writestr(name, data)


def make_pyzip_unseekable(src, out):
    # Written to a pipe-like stream: zipfile uses data descriptors then.
    class Unseekable(io.RawIOBase):
        def __init__(self, f):
            self.f = f

        def writable(self):
            return True

        def write(self, b):
            return self.f.write(b)

    with open(out, "wb") as f, zipfile.ZipFile(Unseekable(f), "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in FILES.items():
            z.writestr(name, data)


def make_7z(src, out):
    run("7z", "a", "-tzip", "-bd", "-mx=7", out, ".", cwd=src)


ENCODERS = {
    "zip": ("zip", make_zip),
    "zip-9-stored": ("zip", make_zip_stored_too),
    "zip-streamed": ("zip", make_zip_streamed),
    "jar": ("jar", make_jar),
    "zip-zip64": ("zip", make_zip64),
    "zip-zip64-streamed": ("zip", make_zip64_streamed),
    "python-zipfile": (None, make_pyzip),
    "python-zipfile-zip64": (None, make_pyzip64),
    "python-zipfile-unseekable": (None, make_pyzip_unseekable),
    "7-zip": ("7z", make_7z),
}


@pytest.fixture(scope="module", params=sorted(ENCODERS))
def archive(request, tmp_path_factory):
    tool, make = ENCODERS[request.param]
    if tool and not shutil.which(tool):
        pytest.skip(f"{tool} is not installed")
    folder = tmp_path_factory.mktemp(request.param)
    src = folder / "src"
    src.mkdir()
    lay_out(str(src), FILES)
    path = str(folder / "archive.zip")
    make(str(src), path)
    omz_path = str(folder / "archive.omz")
    run(OMZTOOL, "create", path, "-o", omz_path)
    omz2_path = str(folder / "archive2.omz")
    run(OMZTOOL, "create", path, "-o", omz2_path, "--format", "2", "--every", "20000")
    lines = run(OMZTOOL, "list", omz_path).decode().splitlines()
    points = {}
    for line in lines[1:]:
        row = dict(zip(lines[0].split("\t"), line.split("\t")))
        points.setdefault(row["member"], []).append(int(row["offset"]))
    return path, omz_path, points, omz2_path


def ranges(size, points, rng):
    """Offsets and lengths worth reading: the edges, across seek points, random ones."""
    out = [(0, 100), (0, size + 10), (max(0, size - 1), 10), (size, 10), (size + 1000, 5)]
    for p in points[:8]:
        out += [(max(0, p - 50), 100), (p, 70_000)]
    out += [(rng.randrange(size + 100), rng.choice([1, 4096, rng.randrange(200_000)])) for _ in range(25)]
    return out


def test_random_ranges_equal_zipfile(archive):
    path, omz_path, points, omz2_path = archive
    rng = random.Random(7)
    with zipfile_of(path) as z:
        infos = [i for i in z.infolist() if not i.is_dir()]
        assert infos
        with_points = 0
        for info in infos:
            truth = z.read(info)
            for seek_files in (False, omz_path, [omz_path, omz_path], omz2_path, [omz_path, omz2_path]):
                with omz.open(path, info.filename, omz=seek_files) as f:
                    assert f.size == len(truth)
                    if seek_files and f.seek_points:
                        with_points += 1
                    for offset, length in ranges(len(truth), points.get(info.filename, []), rng):
                        f.seek(offset)
                        got = f.read(length)
                        assert got == truth[offset:offset + length], (info.filename, offset, length)
                        assert f.tell() == offset + len(got)
        assert with_points > 0, "no member was read through seek points"


def test_engine_states_equal_the_reference_decoder(archive):
    # Every block boundary of every deflated member, as these encoders lay
    # their blocks out, against the byte-at-a-time reference decoder.
    p = subprocess.run([os.environ["ENCODER_STATES"], archive[0]], env=tool_env(), capture_output=True)
    out = p.stdout.decode(errors="replace")
    assert p.returncode == 0 and out, out + p.stderr.decode(errors="replace")


def test_parallel_scan_equals_the_serial_scan(archive):
    # Every deflated member scanned on several threads in small chunks, as
    # these encoders lay their blocks out: the serial scan's file exactly.
    p = subprocess.run([os.environ["PARALLEL_SCAN_CHECK"], archive[0]], env=tool_env(), capture_output=True)
    out = p.stdout.decode(errors="replace")
    assert p.returncode == 0 and out, out + p.stderr.decode(errors="replace")


def test_members_agree_with_zipfile(archive):
    path, _, _, _ = archive
    with zipfile_of(path) as z:
        infos = z.infolist()
    listed = omz.members(path)
    assert [m.name for m in listed] == [i.filename for i in infos]
    for m, i in zip(listed, infos):
        assert (m.size, m.compressed_size, m.method, m.crc32) == (i.file_size, i.compress_size, i.compress_type, i.CRC)
        assert m.date_time == i.date_time
        assert m.raw_name == (i.filename.encode("utf-8") if i.flag_bits & 0x800 else i.orig_filename.encode("cp437"))


def test_file_object_use(archive):
    path, omz_path, _, _ = archive
    with zipfile_of(path) as z:
        name = next(i.filename for i in z.infolist() if i.file_size > 1_000_000)
        truth = z.read(name)
        expected_md5 = hashlib.md5(truth).hexdigest()
        member = z.getinfo(name)
    raw = omz.open(path, name, omz=omz_path, buffering=0)
    assert raw.readable() and raw.seekable() and not raw.writable()
    with io.BufferedReader(raw, buffer_size=8192) as f:
        assert hashlib.md5(f.read()).hexdigest() == expected_md5
        assert f.read() == b""
        assert f.seek(-5000, io.SEEK_END) == len(truth) - 5000
        assert f.read() == truth[-5000:]
        f.seek(1000)
        f.seek(234, io.SEEK_CUR)
        assert f.read(10) == truth[1234:1244]
        f.seek(0)
        lines = io.TextIOWrapper(f, encoding="latin-1", newline="")
        assert lines.readline() == truth[:truth.index(b"\n") + 1].decode("latin-1")
    assert raw.closed
    with pytest.raises(ValueError):
        raw.read(1)
    # Bytes names are exact; readinto and readall fill as RawIOBase does.
    with omz.open(path, member.orig_filename.encode("cp437") if not member.flag_bits & 0x800
                  else name.encode(), omz=omz_path, buffering=0) as f:
        buf = bytearray(3000)
        f.seek(5000)
        assert f.readinto(buf) == 3000 and bytes(buf) == truth[5000:8000]
        assert f.readall() == truth[8000:]
        copy = io.BytesIO()
        f.seek(0)
        shutil.copyfileobj(f, copy)
        assert copy.getvalue() == truth


def test_stored_member_and_sequential_reads(tmp_path):
    data = mixed(400_000, 9)
    path = str(tmp_path / "s.zip")
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("stored", data, compress_type=zipfile.ZIP_STORED)
        z.writestr("deflated", data, compress_type=zipfile.ZIP_DEFLATED)
    for name in ("stored", "deflated"):
        with omz.open(path, name) as f:
            pieces = []
            while chunk := f.read(9999):
                pieces.append(chunk)
            assert b"".join(pieces) == data


def corrupt_omz(tmp_path, path, omz_path, how):
    data = bytearray(open(omz_path, "rb").read())
    name_end = data.index(0, 3)
    rec = name_end + 1
    if how == "beyond":
        data[rec + 4:rec + 8] = (32768 * 100_000).to_bytes(4, "little")  # far past the member's end
    elif how == "order":
        second = rec + 16 + int.from_bytes(data[rec + 14:rec + 16], "little")
        third = second + 16 + int.from_bytes(data[second + 14:second + 16], "little")
        data[rec:third] = data[second:third] + data[rec:second]
    out = str(tmp_path / f"{how}.omz")
    open(out, "wb").write(data)
    return out


def test_errors(tmp_path):
    path = str(tmp_path / "e.zip")
    big = text(800_000, 11)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("big.txt", big)
        z.writestr("b.bz2", big[:1000], compress_type=zipfile.ZIP_BZIP2)
    (tmp_path / "note.txt").write_bytes(b"not a zip\n")
    os.mkfifo(tmp_path / "fifo")  # must be refused, not waited on
    omz_path = str(tmp_path / "e.omz")
    run(OMZTOOL, "create", path, "-o", omz_path, "--member", "big.txt")

    cases = [
        ((str(tmp_path / "missing.zip"), "big.txt"), {}, omz.FileError, OSError, "No such file"),
        ((str(tmp_path / "note.txt"), "big.txt"), {}, omz.FormatError, ValueError, "not a ZIP archive"),
        ((str(tmp_path / "fifo"), "big.txt"), {}, omz.FormatError, ValueError, "not a ZIP archive"),
        ((str(tmp_path), "big.txt"), {}, omz.FormatError, ValueError, "not a ZIP archive"),
        ((path, "big.txt"), {"omz": str(tmp_path / "fifo")}, omz.FormatError, ValueError, "not an OMZ file"),
        ((path, "nothing"), {}, omz.MemberError, ValueError, "no member named nothing"),
        ((path, b"nothing"), {}, omz.MemberError, ValueError, "no member named nothing"),
        ((path, "b.bz2"), {}, omz.MemberError, ValueError, "method 12"),
        ((path, "big.txt"), {"omz": str(tmp_path / "none.omz")}, omz.FileError, OSError, "No such file"),
        ((path, "big.txt"), {"omz": path}, omz.FormatError, ValueError, "not an OMZ file"),
        ((path, "big.txt"), {"omz": corrupt_omz(tmp_path, path, omz_path, "beyond")}, omz.FormatError, ValueError,
         "beyond its size"),
        ((path, "big.txt"), {"omz": corrupt_omz(tmp_path, path, omz_path, "order")}, omz.FormatError, ValueError,
         "comes before"),
    ]
    for args, kwargs, kind, base, message in cases:
        with pytest.raises(kind, match=message) as caught:
            omz.open(*args, **kwargs)
        assert isinstance(caught.value, base) and isinstance(caught.value, omz.Error)
    with pytest.raises(TypeError):
        omz.open(path, 42)
    with pytest.raises(omz.FileError):
        omz.members(str(tmp_path / "missing.zip"))


def test_one_version_everywhere():
    source = os.environ["OMZ_SOURCE_DIR"]
    project = re.search(r"project\(seekopt VERSION (\S+)", open(os.path.join(source, "CMakeLists.txt")).read())
    header = re.search(r'#define OMZ_VERSION_STRING "(.*)"', open(os.path.join(source, "include", "omz.h")).read())
    version = project.group(1)
    assert header.group(1) == omz.__version__ == version
    assert run(OMZTOOL, "--version") == f"omztool {version}\n".encode()
    assert run(os.environ["SEEKOPT"], "--version") == f"seekopt {version}\n".encode()


def test_encrypted_member(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "secret.txt").write_bytes(text(50_000, 12))
    path = str(tmp_path / "enc.zip")
    run("zip", "-q", "-P", "password", path, "secret.txt", cwd=str(src))
    assert omz.members(path)[0].encrypted
    with pytest.raises(omz.MemberError, match="encrypted"):
        omz.open(path, "secret.txt")


def test_damaged_data_raises_and_gives_no_bytes(tmp_path):
    path = str(tmp_path / "d.zip")
    data = text(900_000, 13)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("m", data)
    # The block after the member's second seek point gets block type 3.
    member = next(m for m in json.loads(run(OMZTOOL, "--json", "members", path)) if m["name"] == "m")
    lines = run(OMZTOOL, "scan", path, "m").decode().splitlines()
    point = dict(zip(lines[0].split("\t"), lines[2].split("\t")))
    bit = (member["dataOffset"] + int(point["compressedPos"])) * 8 - int(point["bitCount"])
    raw = bytearray(open(path, "rb").read())
    for b in (bit + 1, bit + 2):
        raw[b // 8] |= 1 << (b % 8)
    open(path, "wb").write(raw)
    damage_at = int(point["uncompressedPos"]) + int(point["windowPos"])
    with omz.open(path, "m") as f:
        assert f.read(1000) == data[:1000]
        f.seek(damage_at + 40_000)
        with pytest.raises(omz.DataError, match="invalid deflate data") as caught:
            f.read(100)
        assert isinstance(caught.value, OSError)
        assert f.tell() == damage_at + 40_000


def test_omz_file_cut_short_reads_and_tells_where(tmp_path):
    path = str(tmp_path / "c.zip")
    data = text(800_000, 14)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("m", data)
    omz_path = str(tmp_path / "c.omz")
    run(OMZTOOL, "create", path, "-o", omz_path)
    whole = os.path.getsize(omz_path)
    with omz.open(path, "m", omz=omz_path) as f:
        points = f.seek_points
        assert f.notes == []
    run(OMZTOOL, "create", path, "-o", omz_path)
    with open(omz_path, "r+b") as f:  # the second section's write never ended
        f.truncate(whole + (os.path.getsize(omz_path) - whole) // 2)
    with omz.open(path, "m", omz=omz_path) as f:
        assert f.seek_points == points
        assert len(f.notes) == 1 and f"offset {whole} of" in f.notes[0] and "cut short" in f.notes[0]
        f.seek(len(data) - 5000)
        assert f.read() == data[-5000:]


def test_create_writes_what_omztool_writes(archive, tmp_path):
    path, _, points, _ = archive
    # Two members backwards, one by its name as zipfile gives it, one by its bytes.
    chosen = [m for m in omz.members(path) if m.method == omz.DEFLATED and m.size > 100_000][::-1][:2]
    named = [chosen[0].name] + [m.raw_name for m in chosen[1:]]
    cases = [  # create()'s arguments, omztool's
        ({}, []),
        ({"members": named, "jobs": 1}, [a for m in chosen for a in (b"--member", m.raw_name)] + ["-j", "1"]),
        ({"format": 2, "every": 50_000}, ["--format", "2", "--every", "50000"]),
    ]
    for i, (kwargs, args) in enumerate(cases):
        ours, theirs = str(tmp_path / f"ours{i}.omz"), str(tmp_path / f"theirs{i}.omz")
        created = omz.create(path, ours, **kwargs)
        run(OMZTOOL, "create", path, "-o", theirs, *args)
        with open(ours, "rb") as a, open(theirs, "rb") as b:
            assert a.read() == b.read(), kwargs
        assert created.format == kwargs.get("format", 1)
        # A new classic file: its magic, then the sections written.
        assert created.bytes_written == os.path.getsize(ours) - 3 if created.format == 1 else created.bytes_written > 0
        assert created.members_damaged == 0
    # Every seek point by default in a classic file: as many as the fixture's file holds.
    assert omz.create(path, str(tmp_path / "all.omz")).seek_points == sum(len(p) for p in points.values())


def test_create_defaults_progress_and_refusals(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    lay_out(str(src), {"a.txt": text(2_000_000, 7), "b.txt": text(900_000, 8)})
    path = str(tmp_path / "data.zip")
    make_zip(str(src), path)
    seen = []
    created = omz.create(pathlib.Path(path), progress=lambda done, total: seen.append((done, total)))
    assert os.path.exists(str(tmp_path / "data.omz"))  # the archive's own by default
    assert created.members == 2 and created.seek_points > 0
    total = os.path.getsize(path)
    assert seen and all(a[0] <= b[0] for a, b in zip(seen, seen[1:]))
    assert seen[-1][0] == seen[-1][1] <= total
    with omz.open(path, "a.txt") as f:  # found by default, and used
        assert f.seek_points > 0 and f.pread(100, 1_500_000) == text(2_000_000, 7)[1_500_000:1_500_100]

    # Refused before any scan, the file untouched.
    other = tmp_path / "notes.omz"
    other.write_bytes(b"not an OMZ file")
    for call, error, words in [
        (lambda: omz.create(path, str(other)), omz.FormatError, "not an OMZ file"),
        (lambda: omz.create(path, str(tmp_path / "data.omz"), format=2), omz.FormatError, "own format"),
        (lambda: omz.create(path, str(tmp_path / "x.omz"), ["nope.txt"]), omz.MemberError, "no member named"),
        (lambda: omz.create(str(tmp_path / "missing.zip"), str(tmp_path / "x.omz")), omz.FileError, "missing.zip"),
        (lambda: omz.create(path, str(tmp_path / "x.omz"), jobs=0), ValueError, "jobs"),
    ]:
        before = other.read_bytes()
        with pytest.raises(error, match=words):
            call()
        assert other.read_bytes() == before
    assert not os.path.exists(str(tmp_path / "x.omz"))


def test_create_tells_a_damaged_member_and_writes_the_rest(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    lay_out(str(src), {"a.txt": text(1_000_000, 9), "b.txt": text(1_000_000, 10)})
    path = str(tmp_path / "data.zip")
    make_zip(str(src), path)
    data = bytearray(open(path, "rb").read())
    info = zipfile.ZipFile(path).getinfo("a.txt")
    data[info.header_offset + 30 + len("a.txt") + info.compress_size // 2] ^= 0x10
    open(path, "wb").write(data)
    with pytest.raises(omz.DataError, match="a.txt") as caught:
        omz.create(path, str(tmp_path / "data.omz"))
    created = caught.value.created
    assert created.members == 2 and created.members_damaged == 1
    assert any("a.txt" in note for note in created.notes)
    with omz.open(path, "b.txt") as f:
        assert f.seek_points > 0
