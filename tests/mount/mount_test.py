#!/usr/bin/env python3
"""omztool mount through the kernel: trees, bytes and times of archives from
several writers, random and parallel reads, unsafe names, damaged data, what
the command says when it cannot mount, and unmounting leaving nothing behind.
Skipped, with the reason, where FUSE does not work."""
import errno
import io
import os
import random
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from support import lay_out, mixed, text, tool_env  # noqa: E402  (the sample data of the Python tests)

OMZTOOL = None
SKIP = 77  # ctest's skip status for this test


def run(*args, cwd=None, check=True):
    return subprocess.run(args, cwd=cwd, env=tool_env(), check=check, capture_output=True, stdin=subprocess.DEVNULL)


FILES = {
    "docs/big.txt": text(2_500_000, 1),
    "data/mixed.bin": mixed(1_500_000, 2),
    "data/empty.txt": b"",
    "small.txt": b"tiny\n",
    "donn\u00e9es/\u00e9t\u00e9.txt": text(70_000, 3),
    "deep/a/b/c/d.txt": text(5_000, 4),
}
BIG = "docs/big.txt"


def raw_name(info):
    """A member's name as the archive stores it."""
    return info.filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")


def mount_type(path):
    path = os.path.realpath(path)
    with open("/proc/self/mounts") as f:
        for line in f:
            fields = line.split()
            if fields[1] == path:
                return fields[2]
    return None


def is_mounted(path):
    path = os.path.realpath(path)
    with open("/proc/self/mounts") as f:
        return any(line.split()[1] == path for line in f)


def process_of(mount_point):
    """The pid of the omztool serving mount_point, or None."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if b"mount" in args and os.fsencode(mount_point) in args and os.path.basename(args[0]) == b"omztool":
            return int(pid)
    return None


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_until(condition, seconds=10.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


class Mount:
    """A mount in the background, as a user makes it; unmounted with fusermount3."""

    def __init__(self, test, archive, *options):
        self.test = test
        self.point = tempfile.mkdtemp(dir=test.dir, prefix="mnt-")
        p = run(OMZTOOL, "mount", archive, self.point, *options, check=False)
        test.assertEqual(p.returncode, 0, p.stderr.decode())
        self.stderr = p.stderr.decode()
        test.assertTrue(is_mounted(self.point), "the command returned before the mount was there")
        self.pid = process_of(self.point)
        test.assertIsNotNone(self.pid)

    def path(self, name):
        return os.path.join(self.point, name)

    def unmount(self):
        run("fusermount3", "-u", self.point)
        self.test.assertTrue(wait_until(lambda: not running(self.pid)), "omztool still runs after unmounting")
        self.test.assertFalse(is_mounted(self.point))
        self.test.assertEqual(os.listdir(self.point), [])
        os.rmdir(self.point)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if is_mounted(self.point):
            self.unmount()


class ForegroundMount:
    """omztool mount -f as a child process, its standard error kept."""

    def __init__(self, test, archive, *options):
        self.test = test
        self.point = tempfile.mkdtemp(dir=test.dir, prefix="fg-")
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([OMZTOOL, "mount", archive, self.point, "-f", *options], env=tool_env(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err)
        if not wait_until(lambda: is_mounted(self.point) or self.proc.poll() is not None):
            self.stop()
            test.fail("no mount after 10 s")
        test.assertIsNone(self.proc.poll(), self.stderr())

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode()

    def stop(self, how=signal.SIGINT):
        if self.proc.poll() is None:
            self.proc.send_signal(how)
        try:
            status = self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            run("fusermount3", "-u", "-z", self.point, check=False)
            raise
        self.test.assertFalse(is_mounted(self.point))
        os.rmdir(self.point)
        return status

    def close(self):
        self.err.close()


def check_fuse():
    """Why FUSE cannot be used here, or None."""
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse is missing"
    if not any(os.access(os.path.join(d, "fusermount3"), os.X_OK) for d in os.environ.get("PATH", "").split(":")):
        return "fusermount3 is not installed"
    with tempfile.TemporaryDirectory() as d:
        archive = os.path.join(d, "t.zip")
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr("t", b"t")
        point = os.path.join(d, "m")
        os.mkdir(point)
        p = run(OMZTOOL, "mount", archive, point, check=False)
        if p.returncode != 0:
            return "a trial mount failed: " + p.stderr.decode().strip()
        pid = process_of(point)
        run("fusermount3", "-u", point, check=False)
        wait_until(lambda: pid is None or not running(pid))
    return None


class MountTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        src = os.path.join(cls.dir, "src")
        lay_out(src, FILES)
        cls.archives = {}
        # Info-ZIP, one member stored, with an OMZ file of the default name.
        gen = os.path.join(cls.dir, "gen.zip")
        run("zip", "-q", "-r", "-X", gen, ".", "-x", "data/mixed.bin", cwd=src)
        run("zip", "-q", "-0", gen, "data/mixed.bin", cwd=src)
        run(OMZTOOL, "create", gen, "-o", os.path.join(cls.dir, "gen.omz"))
        cls.archives["zip"] = gen
        # A jar: Java writes sizes in data descriptors behind the data.
        jar = os.path.join(cls.dir, "app.jar")
        run("jar", "cf", jar, "-C", src, ".")
        cls.archives["jar"] = jar
        # Python's zipfile, to a stream it cannot seek in (descriptors too).
        py = os.path.join(cls.dir, "py.zip")
        with open(py, "wb") as f:
            class Unseekable:
                def write(self, b):
                    return f.write(b)

                def flush(self):
                    f.flush()

            with zipfile.ZipFile(Unseekable(), "w", zipfile.ZIP_DEFLATED) as z:
                for name, data in FILES.items():
                    z.writestr(name, data)
        cls.archives["python"] = py

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def members(self, archive):
        with zipfile.ZipFile(archive) as z:
            return {i.filename: i for i in z.infolist()}

    def test_fixtures_are_what_they_claim(self):
        for kind in ("jar", "python"):
            infos = self.members(self.archives[kind]).values()
            self.assertTrue(any(i.flag_bits & 8 and i.compress_type == 8 for i in infos), kind)
        kinds = {i.filename: i.compress_type for i in self.members(self.archives["zip"]).values()}
        self.assertEqual(kinds["data/mixed.bin"], 0)
        self.assertEqual(kinds[BIG], 8)

    def test_every_member_reads_as_unzip_gives_it(self):
        for kind, archive in self.archives.items():
            with self.subTest(kind), Mount(self, archive) as m:
                infos = [(raw_name(i), i) for i in zipfile.ZipFile(archive).infolist()]
                files = {n: i for n, i in infos if not n.endswith(b"/")}
                folders = set()
                for n, _ in infos:
                    parts = n.rstrip(b"/").split(b"/")
                    folders |= {b"/".join(parts[:k]) for k in range(1, len(parts) + (n.endswith(b"/")))}
                shown_files, shown_folders = set(), set()
                top = os.fsencode(m.point)
                for root, dirs, names in os.walk(top):
                    rel = os.path.relpath(root, top)
                    for d in dirs:
                        shown_folders.add(os.path.normpath(os.path.join(rel, d)))
                        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(root, d)).st_mode), 0o555)
                    for n in names:
                        shown_files.add(os.path.normpath(os.path.join(rel, n)))
                self.assertEqual(shown_files, set(files))
                self.assertEqual(shown_folders, folders)
                self.assertEqual(stat.S_IMODE(os.stat(m.point).st_mode), 0o555)
                self.assertEqual(mount_type(m.point), "fuse.omz")
                # unzip -p writes every member in the archive's order.
                everything = run("unzip", "-p", archive).stdout
                at = 0
                for name, info in infos:
                    if name.endswith(b"/"):
                        continue
                    path = os.path.join(top, name)
                    st = os.stat(path)
                    self.assertTrue(stat.S_ISREG(st.st_mode))
                    self.assertEqual(stat.S_IMODE(st.st_mode), 0o444)
                    self.assertEqual(st.st_size, info.file_size, name)
                    self.assertEqual(st.st_mtime, time.mktime(info.date_time + (0, 0, -1)), name)
                    with open(path, "rb") as f:
                        got = f.read()
                    self.assertEqual(got, everything[at:at + info.file_size], name)
                    at += info.file_size
                self.assertEqual(at, len(everything))

    def test_random_preads_equal_zipfile(self):
        # The zip archive resumes at its OMZ file's points; the jar at an OMZ
        # 2 file's; the others at checkpoints, in a cache small enough to
        # drop some.
        two = os.path.join(self.dir, "app2.omz")
        if not os.path.exists(two):
            run(OMZTOOL, "create", self.archives["jar"], "-o", two, "--format", "2", "--every", "50000")
        for kind, options in (("zip", ()), ("python", ("--cache-mb", "1")), ("jar", ("--cache-mb", "0")),
                              ("jar", ("--omz", two))):
            archive = self.archives[kind]
            with self.subTest(kind), zipfile.ZipFile(archive) as z, Mount(self, archive, *options) as m:
                for name in (BIG, "data/mixed.bin"):
                    truth = z.read(name)
                    rng = random.Random(name + kind)
                    fd = os.open(m.path(name), os.O_RDONLY)
                    try:
                        for _ in range(40):
                            offset = rng.randrange(len(truth) + 100)
                            length = rng.choice([1, 4096, rng.randrange(200_000)])
                            self.assertEqual(os.pread(fd, length, offset), truth[offset:offset + length],
                                             f"{name} at {offset}, {length} bytes")
                    finally:
                        os.close(fd)

    def test_readers_of_one_file_at_once(self):
        truth = FILES[BIG]
        failures = []

        def sequential(path):
            with open(path, "rb") as f:
                got = b"".join(iter(lambda: f.read(65536), b""))
            if got != truth:
                failures.append("the sequential reader")

        def deep(fd, seed):
            rng = random.Random(seed)
            for _ in range(25):
                offset = rng.randrange(len(truth) // 2, len(truth))
                if os.pread(fd, 10_000, offset) != truth[offset:offset + 10_000]:
                    failures.append(f"a deep reader at {offset}")

        with Mount(self, self.archives["python"]) as m:
            path = m.path(BIG)
            fd = os.open(path, os.O_RDONLY)
            try:
                # Two files open on it, and two threads on one of them.
                threads = [threading.Thread(target=sequential, args=(path,)),
                           threading.Thread(target=deep, args=(fd, 1)), threading.Thread(target=deep, args=(fd, 2))]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
            finally:
                os.close(fd)
        self.assertEqual(failures, [])

    def test_unsafe_names_stay_inside_under_safe_names(self):
        archive = os.path.join(self.dir, "unsafe.zip")
        with zipfile.ZipFile(archive, "w") as z, warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the duplicate is the point
            for name, data in (("../escape.txt", b"up"), ("/abs.txt", b"abs"), ("a//b.txt", b"ab"),
                               ("dup", b"one"), ("dup", b"two"), ("f", b"file"), ("f/g", b"under f"),
                               ("..", b"nothing")):
                info = zipfile.ZipInfo("x")
                info.filename = name  # as stored, past zipfile's own cleaning
                z.writestr(info, data)
        expected = {"escape.txt": b"up", "abs.txt": b"abs", "a/b.txt": b"ab", "dup": b"one", "dup~2": b"two",
                    "f~2": b"file", "f/g": b"under f"}
        before = sorted(os.listdir(self.dir))
        for _ in range(2):  # the same names every time
            with Mount(self, archive) as m:
                shown = {}
                for root, _, names in os.walk(m.point):
                    for n in names:
                        with open(os.path.join(root, n), "rb") as f:
                            shown[os.path.relpath(os.path.join(root, n), m.point)] = f.read()
                self.assertEqual(shown, expected)
                self.assertIn('member "../escape.txt" is shown as "escape.txt"', m.stderr)
                self.assertIn('member ".." is left out', m.stderr)
                self.assertEqual(sorted(os.listdir(self.dir)), sorted(before + [os.path.basename(m.point)]))
        self.assertEqual(sorted(os.listdir(self.dir)), before)

    def test_damaged_data_fails_that_read_only_and_is_logged_once(self):
        archive = os.path.join(self.dir, "damaged.zip")
        good = text(300_000, 7)
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("good.txt", good)
            z.writestr("bad.txt", mixed(800_000, 8))
            info = z.getinfo("bad.txt")
        # Both headers claim half the compressed data: the stream runs out
        # long before the member's size.
        with open(archive, "r+b") as f:
            half = (info.compress_size // 2).to_bytes(4, "little")
            f.seek(info.header_offset + 18)
            f.write(half)
            data = f.read()
            f.seek(info.header_offset + 18 + 4 + data.rindex(b"PK\x01\x02") + 20)  # bad.txt's central header
            f.write(half)
        fg = ForegroundMount(self, archive)
        try:
            for _ in range(2):
                with open(os.path.join(fg.point, "bad.txt"), "rb") as f:
                    self.assertEqual(len(f.read(1000)), 1000)  # the start is intact
                    with self.assertRaises(OSError) as caught:
                        f.read()
                    self.assertEqual(caught.exception.errno, errno.EIO)
            with open(os.path.join(fg.point, "good.txt"), "rb") as f:
                self.assertEqual(f.read(), good)
        finally:
            status = fg.stop()
        said = fg.stderr()
        self.assertEqual(status, 0, said)
        fg.close()
        logged = [line for line in said.splitlines() if "bad.txt" in line]
        self.assertEqual(len(logged), 1, said)
        self.assertTrue(logged[0].startswith("omztool: bad.txt"), logged[0])

    def test_bytes_that_fail_their_crc_fail_the_read_that_ends_them(self):
        """A flipped bit that still decodes (in a stored block of a deflated
        member, and in a stored member): a whole read fails with EIO at the
        member's end, the failure is logged once with the name escaped, and
        later opens of the member fail too; other members read on."""
        archive = os.path.join(self.dir, "crc.zip")
        body = text(400_000, 9)
        name = "crc\x1b[1m.txt"
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr(name, body, compress_type=zipfile.ZIP_DEFLATED, compresslevel=0)
            z.writestr("stored.txt", body, compress_type=zipfile.ZIP_STORED)
            z.writestr("fine.txt", body, compress_type=zipfile.ZIP_DEFLATED)
        with open(archive, "rb") as f:
            data = bytearray(f.read())
        piece = body[300_000:300_032]
        first = data.index(piece)
        for at in (first, data.index(piece, first + 1)):
            data[at + 5] ^= 0x01
        with open(archive, "wb") as f:
            f.write(data)
        fg = ForegroundMount(self, archive)
        try:
            for member in (name, "stored.txt"):
                with self.subTest(member):
                    path = os.path.join(fg.point, member)
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(100_000), body[:100_000])  # a read short of the end
                        with self.assertRaises(OSError) as caught:
                            f.read()
                        self.assertEqual(caught.exception.errno, errno.EIO)
                    with self.assertRaises(OSError) as caught:
                        with open(path, "rb") as f:
                            f.read()
                    self.assertEqual(caught.exception.errno, errno.EIO)
            with open(os.path.join(fg.point, "fine.txt"), "rb") as f:
                self.assertEqual(f.read(), body)
        finally:
            status = fg.stop()
        said = fg.stderr()
        fg.close()
        self.assertEqual(status, 0, said)
        for shown in ("crc\\x1b[1m.txt", "stored.txt"):
            logged = [line for line in said.splitlines() if shown in line]
            self.assertEqual(len(logged), 1, said)
            self.assertTrue(logged[0].startswith(f"omztool: the data of {shown} is damaged: CRC-32 "), logged[0])
        self.assertNotIn("\x1b", said)

    def test_an_archive_changed_while_mounted_is_served_as_it_is_now(self):
        """Rewritten in place, or replaced: a file opened before serves the
        version it was opened under or fails, and a file opened after serves
        the archive as it is now (a member moved, or changed within the same
        size), or, where the member is gone or changed its size, fails to
        open with a message. Never bytes of neither version."""
        same = mixed(300_000, 21)
        changed = (text(200_000, 22), text(200_000, 23))

        def version(k):
            data = io.BytesIO()
            with zipfile.ZipFile(data, "w") as z:
                z.writestr("front.txt", text(50_000 + 3544 * k, 24), compress_type=zipfile.ZIP_STORED)
                z.writestr("same.bin", same, compress_type=zipfile.ZIP_STORED)
                z.writestr("changed.txt", changed[k], compress_type=zipfile.ZIP_DEFLATED)
                z.writestr("grows.txt", text(20_000 + k, 25), compress_type=zipfile.ZIP_DEFLATED)
            return data.getvalue()

        for how in ("in place", "replaced"):
            with self.subTest(how):
                archive = os.path.join(self.dir, "changing.zip")
                with open(archive, "wb") as f:
                    f.write(version(0))
                fg = ForegroundMount(self, archive)
                try:
                    held = open(os.path.join(fg.point, "same.bin"), "rb", buffering=0)
                    self.assertEqual(held.read(10), same[:10])
                    with open(os.path.join(fg.point, "changed.txt"), "rb") as f:
                        self.assertEqual(f.read(), changed[0])  # in the kernel's cache now
                    before = os.stat(archive).st_mtime_ns
                    if how == "in place":
                        with open(archive, "r+b") as f:
                            f.truncate(0)
                            f.write(version(1))
                    else:
                        with open(archive + ".new", "wb") as f:
                            f.write(version(1))
                        os.replace(archive + ".new", archive)
                    os.utime(archive, ns=(before + 2_000_000_000, before + 2_000_000_000))
                    if how == "in place":
                        with self.assertRaises(OSError) as caught:
                            os.pread(held.fileno(), 1000, 200_000)
                        self.assertEqual(caught.exception.errno, errno.EIO)
                    else:
                        self.assertEqual(os.pread(held.fileno(), 1000, 200_000), same[200_000:201_000])
                    held.close()
                    for member, expected in (("same.bin", same), ("changed.txt", changed[1])):
                        with open(os.path.join(fg.point, member), "rb") as f:
                            self.assertEqual(f.read(), expected, member)
                    with self.assertRaises(OSError) as caught:
                        open(os.path.join(fg.point, "grows.txt"), "rb").close()
                    self.assertEqual(caught.exception.errno, errno.ESTALE)
                finally:
                    status = fg.stop()
                said = fg.stderr()
                fg.close()
                self.assertEqual(status, 0, said)
                self.assertIn("omztool: grows.txt: the archive changed while mounted, and this file is no longer in it"
                              " as it was", said)

    def test_an_omz_file_changed_while_mounted_is_read_again(self):
        archive = os.path.join(self.dir, "omz-changes.zip")
        big = text(3_000_000, 31)
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("big.txt", big)
        every, sparse, used = (os.path.join(self.dir, n) for n in ("every.omz", "sparse.omz", "used.omz"))
        run(OMZTOOL, "create", archive, "-o", every)
        run(OMZTOOL, "create", archive, "-o", sparse, "--every", "1000000")
        with open(every, "rb") as f:
            everything = f.read()
        with open(sparse, "rb") as f:
            fewer = f.read()
        with open(used, "wb") as f:
            f.write(everything)
        fg = ForegroundMount(self, archive, "--omz", used, "--cache-mb", "0")
        path = os.path.join(fg.point, "big.txt")
        try:
            for content in (fewer, b"OMZ", b"not an OMZ file\n", everything):
                with open(used, "r+b") as f:
                    f.truncate(0)
                    f.write(content)
                os.utime(used, ns=(time.time_ns() + 2_000_000_000,) * 2)
                if content.startswith(b"not"):
                    with self.assertRaises(OSError) as caught:
                        open(path, "rb").close()
                    self.assertEqual(caught.exception.errno, errno.EIO)
                    continue
                fd = os.open(path, os.O_RDONLY)
                try:
                    for offset in (2_900_000, 1_234_567, 2_000_000):
                        self.assertEqual(os.pread(fd, 4096, offset), big[offset:offset + 4096], offset)
                finally:
                    os.close(fd)
        finally:
            status = fg.stop()
        said = fg.stderr()
        fg.close()
        self.assertEqual(status, 0, said)
        self.assertIn("an OMZ file changed while mounted and cannot be read now: " + used + ": not an OMZ file", said)

    def test_more_files_read_at_once_than_decoders(self):
        """Forty files read a piece at a time, in turn: decoders are given
        back and made again, and every byte is right."""
        archive = os.path.join(self.dir, "many.zip")
        bodies = {f"m{i:02}.txt": text(300_000, 40 + i) for i in range(40)}
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            for n, b in bodies.items():
                z.writestr(n, b)
        with Mount(self, archive) as m:
            files = {n: os.open(m.path(n), os.O_RDONLY) for n in bodies}
            try:
                got = {n: bytearray() for n in bodies}
                for offset in range(0, 300_000, 65536):
                    for n, fd in files.items():
                        got[n] += os.pread(fd, 65536, offset)
                for n in bodies:
                    self.assertEqual(bytes(got[n]), bodies[n], n)
            finally:
                for fd in files.values():
                    os.close(fd)

    def test_ctrl_c_in_the_foreground_unmounts(self):
        fg = ForegroundMount(self, self.archives["zip"])
        with open(os.path.join(fg.point, "small.txt"), "rb") as f:
            self.assertEqual(f.read(), b"tiny\n")
        status = fg.stop(signal.SIGINT)
        said = fg.stderr()
        fg.close()
        self.assertEqual(status, 0, said)

    def test_says_which_omz_files_it_uses_and_what_they_give(self):
        gen = self.archives["zip"]
        points = {}
        for r in run(OMZTOOL, "list", os.path.join(self.dir, "gen.omz")).stdout.decode().splitlines()[1:]:
            member = r.split("\t")[1]
            points[member] = points.get(member, 0) + 1
        self.assertTrue(points)
        with Mount(self, gen) as m:
            self.assertIn("omztool: using the OMZ file " + os.path.join(self.dir, "gen.omz") + "\n", m.stderr)
            said = next(line for line in m.stderr.splitlines() if line.startswith("omztool: seek points: "))
            if len(points) <= 3:
                for member, n in points.items():
                    self.assertIn(f"{member} {n}", said)
            else:
                self.assertIn(f"{sum(points.values())} for {len(points)} of", said)
        with Mount(self, self.archives["python"]) as m:
            self.assertIn("omztool: no OMZ file (" + os.path.join(self.dir, "py.omz") + " does not exist)", m.stderr)

    def test_what_cannot_be_mounted_says_why(self):
        d = self.dir
        with open(os.path.join(d, "text.zip"), "w") as f:
            f.write("not an archive\n")
        with open(os.path.join(d, "text.omz"), "w") as f:
            f.write("not an index\n")
        os.makedirs(os.path.join(d, "full"), exist_ok=True)
        with open(os.path.join(d, "full", "x"), "w") as f:
            f.write("x")
        empty = tempfile.mkdtemp(dir=d)
        zip_ = self.archives["zip"]
        cases = [
            ((zip_, os.path.join(d, "nowhere")), "mount point " + os.path.join(d, "nowhere") + ": no such folder"),
            ((zip_, os.path.join(d, "full", "x")), "not a folder"),
            ((zip_, os.path.join(d, "full")), "the folder is not empty"),
            ((os.path.join(d, "missing.zip"), empty), "missing.zip: No such file or directory"),
            ((os.path.join(d, "text.zip"), empty), "text.zip: not a ZIP archive"),
            ((zip_, empty, "--omz", os.path.join(d, "text.omz")), "text.omz: not an OMZ file"),
            ((zip_, empty, "--omz", os.path.join(d, "none.omz")), "none.omz: No such file or directory"),
            ((zip_, empty, "--cache-mb", "lots"), "not a number for --cache-mb"),
        ]
        for args, message in cases:
            with self.subTest(message):
                p = run(OMZTOOL, "mount", *args, check=False)
                self.assertEqual(p.returncode, 1)
                self.assertIn(message, p.stderr.decode())
                self.assertFalse(is_mounted(empty))
        # An OMZ file of the archive's name is taken without --omz.
        other = os.path.join(d, "other.zip")
        with open(zip_, "rb") as f, open(other, "wb") as g:
            g.write(f.read())
        with open(os.path.join(d, "other.omz"), "w") as f:
            f.write("not an index either\n")
        p = run(OMZTOOL, "mount", other, empty, check=False)
        self.assertEqual(p.returncode, 1)
        self.assertIn("other.omz: not an OMZ file (taken as the archive's OMZ file", p.stderr.decode())
        # Without fusermount3 the machine cannot mount.
        env = tool_env()
        env["PATH"] = "/nonexistent"
        p = subprocess.run([OMZTOOL, "mount", zip_, empty], env=env, capture_output=True, stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 1)
        self.assertIn("FUSE is not available on this machine: fusermount3", p.stderr.decode())
        os.rmdir(empty)


if __name__ == "__main__":
    OMZTOOL = os.path.abspath(sys.argv.pop(1))
    p = run(OMZTOOL, "mount", check=False)
    if "built without FUSE" in p.stderr.decode():
        print("SKIPPED: " + p.stderr.decode().strip())
        sys.exit(SKIP)
    why = check_fuse()
    if why:
        print("SKIPPED: FUSE does not work here: " + why)
        sys.exit(SKIP)
    unittest.main(verbosity=2)
