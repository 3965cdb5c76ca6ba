"""An install into a fresh prefix works on its own: the README's C program
builds with pkg-config and reads ranges, statically linked too, and the
Python module loads the installed library, also after the prefix moved;
fsspec finds the "omz" filesystem by the installed metadata alone."""
import os
import re
import shutil
import subprocess
import sys
import zipfile

from support import run, text, tool_env

BUILD = os.environ["OMZ_BUILD_DIR"]
SOURCE = os.environ["OMZ_SOURCE_DIR"]
CFLAGS = os.environ.get("OMZ_TEST_CFLAGS", "").split()


def readme_program():
    readme = open(os.path.join(SOURCE, "README.md"), encoding="utf-8").read()
    section = readme[readme.index("## The reader library"):]
    return re.search(r"```c\n(.*?)```", section, re.S).group(1)


def test_install_into_a_fresh_prefix(tmp_path):
    prefix = tmp_path / "prefix"
    run("cmake", "--install", BUILD, "--prefix", str(prefix))
    libdir = next(d for d in (prefix / "lib", prefix / "lib64") if (d / "pkgconfig" / "omz.pc").exists())
    for path in ("bin/seekopt", "bin/omztool", "include/omz.h", "lib/python3/dist-packages/omz/__init__.py"):
        assert (prefix / path).exists(), path
    for name in ("libomz.so", "libomz.a"):
        assert (libdir / name).exists(), name

    # Files to read: an archive and its OMZ file, made by the installed omztool.
    data = text(3_000_000, 21)
    archive = str(tmp_path / "a.zip")
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("dir/big.txt", data)
    omz_file = str(tmp_path / "a.omz")
    run(str(prefix / "bin" / "omztool"), "create", archive, "-o", omz_file)

    # The README's program, built as the README says.
    (tmp_path / "range.c").write_text(readme_program())
    env = dict(tool_env(), PKG_CONFIG_PATH=str(libdir / "pkgconfig"))
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "omz"], env=env, check=True, capture_output=True,
                           text=True).stdout.split()
    shared = str(tmp_path / "range")
    subprocess.run(["cc", str(tmp_path / "range.c"), *flags, *CFLAGS, "-o", shared], env=env, check=True)
    static_flags = subprocess.run(["pkg-config", "--cflags", "omz"], env=env, check=True, capture_output=True,
                                  text=True).stdout.split()
    static = str(tmp_path / "range-static")
    subprocess.run(["cc", str(tmp_path / "range.c"), *static_flags, *CFLAGS, str(libdir / "libomz.a"),
                    "-lz", "-lstdc++", "-lm", "-o", static], env=env, check=True)
    assert b"libomz" not in run("ldd", static)

    for program in (shared, static):
        for offset, length, seek in ((0, 100, []), (2_900_000, 65536, [omz_file]), (len(data) - 1, 10, [omz_file]),
                                     (len(data) + 5, 10, [omz_file])):
            got = run(program, archive, "dir/big.txt", str(offset), str(length), *seek)
            assert got == data[offset:offset + length], (program, offset)
        failed = subprocess.run([program, archive, "no/such/member", "0", "10"], env=tool_env(), capture_output=True)
        assert failed.returncode == 1 and b"no member named no/such/member" in failed.stderr

    # The installed Python module, with nothing of the build in sight, and
    # again once the prefix has moved.
    script = ("import omz, sys\n"
              "f = omz.open(sys.argv[1], 'dir/big.txt', omz=sys.argv[2])\n"
              "f.seek(2_000_000)\n"
              "sys.stdout.buffer.write(f.read(1000))\n"
              "print(omz._library_path(), file=sys.stderr)\n")
    # Nothing imports omz: fsspec finds it by its entry point.
    fsspec_script = ("import importlib.metadata, sys, fsspec\n"
                     "with fsspec.open(f'omz://dir/big.txt::{sys.argv[1]}') as f:\n"
                     "    f.seek(2_000_000)\n"
                     "    sys.stdout.buffer.write(f.read(1000))\n"
                     "omz = sys.modules['omz']\n"
                     "assert f.seek_points > 0 and importlib.metadata.version('omz') == omz.__version__\n"
                     "print(omz.__file__, file=sys.stderr)\n")
    moved = tmp_path / "moved"
    for root in (prefix, moved):
        if root == moved:
            shutil.move(str(prefix), str(moved))
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "OMZ_LIBRARY")}
        env["PYTHONPATH"] = str(root / "lib" / "python3" / "dist-packages")
        for program in ([script, archive, omz_file], [fsspec_script, archive]):
            p = subprocess.run([sys.executable, "-c", *program], env=env, capture_output=True, cwd=str(tmp_path))
            assert p.returncode == 0, p.stderr
            assert p.stdout == data[2_000_000:2_001_000]
            assert os.path.realpath(p.stderr.decode().strip()).startswith(os.path.realpath(str(root))), p.stderr
