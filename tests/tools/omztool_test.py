#!/usr/bin/env python3
"""omztool from the outside: output formats, exit statuses, OMZ files it
writes and proves, random access, and parallel runs."""
import fcntl
import json
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import warnings
import zipfile
import zlib

OMZTOOL = None


def text(size, seed):
    rng = random.Random(seed)
    words = [b"seek ", b"window ", b"block ", b"the ", b"of ", b"deflate\n", b"member ", b"point, "]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words)
    return bytes(out[:size])


def run(*args, env=None, check_status=None):
    # A run that blocks (on a FIFO, say) fails the test instead of hanging it.
    p = subprocess.run([OMZTOOL, *args], capture_output=True, env=env, stdin=subprocess.DEVNULL, timeout=120)
    if check_status is not None and p.returncode != check_status:
        raise AssertionError(f"omztool {' '.join(args)}: status {p.returncode}\n{p.stderr.decode()}")
    return p


def rows(tsv):
    lines = tsv.decode().splitlines()
    header = lines[0].split("\t")
    return [dict(zip(header, line.split("\t"))) for line in lines[1:]]


class OmztoolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.archive = os.path.join(cls.dir, "a.zip")
        rng = random.Random(3)
        cls.content = {
            "docs/big.txt": text(900_000, 1),
            "bin.dat": bytes(rng.getrandbits(8) for _ in range(200_000)),
            "small.txt": b"tiny",
            "kept.txt": text(60_000, 2),
        }
        with zipfile.ZipFile(cls.archive, "w") as z:
            for name, data in cls.content.items():
                kind = zipfile.ZIP_STORED if name == "kept.txt" else zipfile.ZIP_DEFLATED
                z.writestr(name, data, compress_type=kind)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def omz(self, name):
        path = os.path.join(self.dir, name)
        if os.path.exists(path):
            os.remove(path)
        return path

    def test_members_tsv_and_json_agree(self):
        tsv = rows(run("members", self.archive, check_status=0).stdout)
        js = json.loads(run("--json", "members", self.archive, check_status=0).stdout)
        self.assertEqual([r["name"] for r in tsv], list(self.content))
        self.assertEqual([m["name"] for m in js], list(self.content))
        by_name = {m["name"]: m for m in js}
        self.assertTrue(by_name["docs/big.txt"]["optimisable"])
        self.assertFalse(by_name["small.txt"]["optimisable"])
        self.assertFalse(by_name["kept.txt"]["optimisable"])  # stored
        self.assertEqual(by_name["docs/big.txt"]["uncompressedSize"], 900_000)

    def test_create_list_verify_read(self):
        omz = self.omz("all.omz")
        made = rows(run("create", self.archive, "-o", omz, check_status=0).stdout)
        self.assertEqual([r["member"] for r in made], ["docs/big.txt", "bin.dat"])
        with open(omz, "rb") as f:
            self.assertEqual(f.read(3), b"OMZ")
        listed = rows(run("list", omz, check_status=0).stdout)
        self.assertEqual(len(listed), sum(int(r["kept"]) for r in made))
        verified = rows(run("verify", self.archive, "--omz", omz, check_status=0).stdout)
        self.assertTrue(all(r["status"] == "ok" and r["failed"] == "0" for r in verified))

        data = self.content["docs/big.txt"]
        rng = random.Random(9)
        for _ in range(5):
            offset = rng.randrange(len(data))
            got = run("read", self.archive, "docs/big.txt", str(offset), "5000", "--omz", omz, check_status=0).stdout
            self.assertEqual(got, data[offset:offset + 5000])

    def test_omz2_create_convert_list_verify_read(self):
        data = self.content["docs/big.txt"]
        two = self.omz("two.omz")
        made = rows(run("create", self.archive, "-o", two, "--format", "2", "--every", "100000",
                        check_status=0).stdout)
        self.assertEqual([r["member"] for r in made], ["docs/big.txt", "bin.dat"])
        with open(two, "rb") as f:
            self.assertEqual(f.read(8), b"\x8fOMZ\r\n\x1a\n")
        listed = rows(run("list", two, check_status=0).stdout)
        self.assertEqual(len(listed), sum(int(r["kept"]) for r in made))
        self.assertTrue(all(int(r["offset"]) >= 100000 for r in listed))
        verified = rows(run("verify", two, self.archive, check_status=0).stdout)
        self.assertTrue(all(r["status"] == "ok" for r in verified))
        for offset in (0, 333_333, len(data) - 5000):
            got = run("read", two, self.archive, "docs/big.txt", str(offset), "5000", check_status=0).stdout
            self.assertEqual(got, data[offset:offset + 5000])

        # A classic file converted, checked against the archive as it goes.
        classic = self.omz("classic.omz")
        run("create", self.archive, "-o", classic, check_status=0)
        converted = self.omz("converted.omz")
        rows_ = rows(run("convert", self.archive, classic, "-o", converted, check_status=0).stdout)
        self.assertTrue(all(r["status"] == "ok" for r in rows_))
        self.assertEqual(len(rows(run("list", converted).stdout)), len(rows(run("list", classic).stdout)))
        run("verify", converted, self.archive, check_status=0)
        self.assertLess(os.path.getsize(converted), os.path.getsize(classic))

        # Each file keeps its format: asking for the other is an error; no
        # format asked appends in the file's own.
        p = run("create", self.archive, "-o", two, "--format", "1", "--member", "bin.dat", check_status=1)
        self.assertIn(b"an OMZ 2 file", p.stderr)
        p = run("create", self.archive, "-o", classic, "--format", "2", "--member", "bin.dat", check_status=1)
        self.assertIn(b"a classic OMZ file", p.stderr)
        run("create", self.archive, "-o", two, "--member", "bin.dat", "--every", "100000", check_status=0)
        self.assertEqual(len(rows(run("verify", two, self.archive, check_status=0).stdout)), 3)

    def test_omz2_sections_of_another_version_are_named(self):
        other = os.path.join(self.dir, "other.zip")
        with zipfile.ZipFile(other, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("docs/big.txt", text(900_000, 77))
        two = self.omz("other2.omz")
        run("create", other, "-o", two, "--format", "2", "--every", "100000", check_status=0)
        p = run("read", two, self.archive, "docs/big.txt", "500000", "100", check_status=1)
        self.assertIn(b"was made for another version of docs/big.txt", p.stderr)
        p = run("verify", two, self.archive, check_status=1)
        self.assertIn(b"another version", p.stderr)
        classic = self.omz("other.omz")
        run("create", other, "-o", classic, check_status=0)
        p = run("convert", classic, self.archive, "-o", self.omz("c2.omz"), check_status=1)
        self.assertIn(b"left out", p.stderr)

    def test_every_keeps_points_apart_and_member_order(self):
        omz = self.omz("every.omz")
        everything = rows(run("scan", self.archive, "bin.dat", check_status=0).stdout)
        made = rows(run("create", self.archive, "-o", omz, "--member", "bin.dat", "--member", "docs/big.txt",
                        "--every", "50000", check_status=0).stdout)
        self.assertEqual([r["member"] for r in made], ["bin.dat", "docs/big.txt"])
        offsets = [int(r["offset"]) for r in rows(run("list", omz).stdout) if r["member"] == "bin.dat"]
        expected, last = [], 0
        for r in everything:
            pos = int(r["uncompressedPos"]) + int(r["windowPos"])
            if pos >= last + 50000:
                expected.append(pos)
                last = pos
        self.assertEqual(offsets, expected)
        self.assertLess(len(offsets), len(everything))

    def test_appending_keeps_old_sections(self):
        omz = self.omz("twice.omz")
        run("create", self.archive, "-o", omz, "--member", "bin.dat", check_status=0)
        with open(omz, "rb") as f:
            first = f.read()
        run("create", self.archive, "-o", omz, "--member", "bin.dat", check_status=0)
        with open(omz, "rb") as f:
            both = f.read()
        self.assertEqual(both, first + first[3:])
        self.assertEqual([r["section"] for r in rows(run("verify", self.archive, "--omz", omz, check_status=0).stdout)],
                         ["1", "2"])

    def test_verify_finds_a_wrong_window_byte(self):
        omz = self.omz("bad.omz")
        run("create", self.archive, "-o", omz, "--member", "docs/big.txt", check_status=0)
        records = rows(run("list", omz).stdout)
        with open(omz, "rb") as f:
            data = bytearray(f.read())
        # The first record's first seek-info run holds the window below its
        # position; change its last byte.
        name_end = data.index(0, 3)
        rec = name_end + 1
        length = data[rec + 18] | data[rec + 19] << 8
        self.assertEqual(int(records[0]["windowPos"]), data[rec + 12] | data[rec + 13] << 8)
        data[rec + 16 + 4 + length - 1] ^= 0x55
        with open(omz, "wb") as f:
            f.write(data)
        p = run("verify", self.archive, "--omz", omz, check_status=1)
        self.assertEqual(rows(p.stdout)[0]["status"], "FAILED")
        # Where: the section, the point and the first differing offset.
        self.assertIn(b"section 1 (docs/big.txt)", p.stderr)
        self.assertIn(b"seek point 1 (compressedPos " + records[0]["compressedPos"].encode(), p.stderr)
        self.assertIn(b"its seek info differs from the member at window offset %d" % (length - 1), p.stderr)

    def test_verify_finds_points_that_are_not_the_members(self):
        omz = self.omz("moved.omz")
        run("create", self.archive, "-o", omz, "--member", "docs/big.txt", check_status=0)
        records = rows(run("list", omz).stdout)
        self.assertGreaterEqual(len(records), 2)
        data = bytearray(self.read(omz))
        rec = data.index(0, 3) + 1
        second = rec + 16 + (data[rec + 14] | data[rec + 15] << 8)
        # Point 2 a byte further on: no block starts there. Point 1 one
        # window further on in the output: not the member's state.
        data[second] ^= 0x01
        struct.pack_into("<I", data, rec + 4, int(records[0]["uncompressedPos"]) + 32768)
        self.write(omz, data)
        p = run("verify", self.archive, "--omz", omz, check_status=1)
        self.assertEqual(rows(p.stdout)[0]["failed"], "2")
        self.assertIn(b"seek point 1 (compressedPos " + records[0]["compressedPos"].encode(), p.stderr)
        self.assertIn(b"the member's state there is offset " + records[0]["offset"].encode(), p.stderr)

    def test_bytes_other_than_the_archives_are_caught(self):
        """A flipped bit that still decodes (in a stored block of a deflated
        member, or in a stored member): every command that reads the member
        whole says so, and no section is written for it."""
        path = os.path.join(self.dir, "flipped.zip")
        body = text(300_000, 9)
        with zipfile.ZipFile(path, "w") as z:
            z.writestr("level0.txt", body, compress_type=zipfile.ZIP_DEFLATED, compresslevel=0)
            z.writestr("stored.txt", body, compress_type=zipfile.ZIP_STORED)
        good = self.omz("flipped.omz")
        run("create", path, "-o", good, "--member", "level0.txt", check_status=0)
        offsets = {m["name"]: m["dataOffset"] for m in json.loads(run("--json", "members", path).stdout)}
        data = bytearray(self.read(path))
        for name in ("level0.txt", "stored.txt"):
            at = data.index(body[200_000:200_032], offsets[name])
            data[at + 7] ^= 0x04
        self.write(path, data)
        crc = b"CRC-32 %08x where the archive says %08x" % (zlib.crc32(bytes(data[offsets["stored.txt"]:offsets["stored.txt"] + len(body)])), zlib.crc32(body))

        p = run("scan", path, "level0.txt", check_status=2)
        self.assertIn(b"level0.txt: scan result -8: the data is damaged: its CRC-32 is not the archive's (" + crc + b")",
                      p.stderr)
        fresh = self.omz("flipped-new.omz")
        p = run("create", path, "-o", fresh, "--member", "level0.txt", check_status=2)
        self.assertIn(b"level0.txt: no section written", p.stderr)
        self.assertFalse(os.path.exists(fresh))
        p = run("verify", path, "--omz", good, check_status=1)
        self.assertEqual(rows(p.stdout)[0]["status"], "FAILED (member: the data is damaged: its CRC-32 is not the archive's)")
        for name in ("level0.txt", "stored.txt"):
            p = run("read", path, name, "0", str(len(body)), "--omz", good, check_status=2)
            self.assertIn(b"the data of " + name.encode() + b" is damaged: " + crc, p.stderr)
            # A read short of the end cannot be checked.
            self.assertEqual(run("read", path, name, "0", "1000", "--omz", good, check_status=0).stdout, body[:1000])

    def test_errors(self):
        missing = os.path.join(self.dir, "missing.zip")
        p = run("members", missing, check_status=1)
        self.assertIn(b"No such file or directory", p.stderr)
        run("scan", self.archive, "no/such/member", check_status=1)
        run("list", self.archive, check_status=1)  # not an OMZ file
        run("frobnicate", check_status=1)
        run("create", self.archive, check_status=1)  # no -o
        for number, why in (("abc", b"not a number for OFFSET: abc"), ("-5", b"not a number for OFFSET: -5"),
                            ("18446744073709551616", b"too large for OFFSET: 18446744073709551616")):
            p = run("read", self.archive, "bin.dat", number, "10", check_status=1)
            self.assertIn(why, p.stderr)

        # A member whose data is damaged (the block after its second seek
        # point gets block type 3): the points before the damage are printed
        # and the status is 2.
        broken = os.path.join(self.dir, "broken.zip")
        with open(self.archive, "rb") as f:
            data = bytearray(f.read())
        js = {m["name"]: m for m in json.loads(run("--json", "members", self.archive).stdout)}
        point = rows(run("scan", self.archive, "bin.dat").stdout)[1]
        bit = (js["bin.dat"]["dataOffset"] + int(point["compressedPos"])) * 8 - int(point["bitCount"])
        for b in (bit + 1, bit + 2):
            data[b // 8] |= 1 << (b % 8)
        with open(broken, "wb") as f:
            f.write(data)
        p = run("scan", broken, "bin.dat", check_status=2)
        self.assertIn(b"invalid deflate data", p.stderr)
        self.assertEqual(len(rows(p.stdout)), 1)

    def test_what_users_are_told(self):
        # Files that are no ZIP archive at all, and an archive of no members.
        for name, data in (("text.zip", b"just text\n" * 10), ("empty.zip", b""),
                           ("random.zip", random.Random(5).randbytes(3000))):
            path = os.path.join(self.dir, name)
            with open(path, "wb") as f:
                f.write(data)
            for args in (("members", path), ("create", path, "-o", self.omz("x.omz"))):
                p = run(*args, check_status=1)
                self.assertIn(b"not a ZIP archive", p.stderr)
        nothing = os.path.join(self.dir, "nothing.zip")
        zipfile.ZipFile(nothing, "w").close()
        self.assertEqual(rows(run("members", nothing, check_status=0).stdout), [])

        # Reading at or past the member's end names its size.
        omz = self.omz("told.omz")
        run("create", self.archive, "-o", omz, "--member", "bin.dat", check_status=0)
        p = run("read", self.archive, "bin.dat", "200000", "10", "--omz", omz, check_status=1)
        self.assertIn(b"200000 bytes", p.stderr)
        # A second section for the same member is said.
        p = run("create", self.archive, "-o", omz, "--member", "bin.dat", check_status=0)
        self.assertIn(b"already has a section for bin.dat", p.stderr)
        # A torn OMZ file lists its complete sections and says where it stops.
        with open(omz, "rb") as f:
            whole = f.read()
        with open(omz, "wb") as f:
            f.write(whole[:-100])
        p = run("list", omz, check_status=1)
        self.assertEqual({r["section"] for r in rows(p.stdout)}, {"1"})
        self.assertIn(b"the section at offset " + str((len(whole) - 3) // 2 + 3).encode(), p.stderr)

    def test_names_that_are_not_utf8_round_trip_through_json(self):
        folder = tempfile.mkdtemp(dir=self.dir)
        name = b"caf\xe9.txt"
        with open(os.path.join(os.fsencode(folder), name), "wb") as f:
            f.write(text(100_000, 4))
        subprocess.run(["zip", "-q", "raw.zip", name], cwd=folder, check=True)
        archive = os.path.join(folder, "raw.zip")
        members = json.loads(run("--json", "members", archive, check_status=0).stdout)
        self.assertEqual(os.fsencode(members[0]["name"]), name)
        run("scan", archive, members[0]["name"], check_status=0)  # found by the name given back

    def test_encrypted_members_are_named(self):
        path = os.path.join(self.dir, "secret.zip")
        with open(self.archive, "rb") as f:
            data = bytearray(f.read())
        js = json.loads(run("--json", "members", self.archive).stdout)
        big = next(m for m in js if m["name"] == "docs/big.txt")
        header = big["dataOffset"] - 30 - len("docs/big.txt")
        data[header + 6] |= 1  # flag bit 0, in the local header and the central one
        central = data.index(b"PK\x01\x02")
        while data[central + 46:central + 46 + len("docs/big.txt")] != b"docs/big.txt":
            central = data.index(b"PK\x01\x02", central + 1)
        data[central + 8] |= 1
        with open(path, "wb") as f:
            f.write(data)
        listed = {m["name"]: m for m in json.loads(run("--json", "members", path, check_status=0).stdout)}
        self.assertTrue(listed["docs/big.txt"]["encrypted"])
        self.assertFalse(listed["docs/big.txt"]["optimisable"])
        self.assertFalse(listed["bin.dat"]["encrypted"])
        p = run("scan", path, "docs/big.txt", check_status=1)
        self.assertIn(b"encrypted", p.stderr)

    def test_parallel_runs_keep_to_their_own_folders(self):
        work = tempfile.mkdtemp(dir=self.dir)
        env = dict(os.environ, TEMP=work)
        procs = [subprocess.Popen([OMZTOOL, "scan", self.archive, "docs/big.txt"], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=env) for _ in range(4)]
        outs = [p.communicate() for p in procs]
        self.assertTrue(all(p.returncode == 0 for p in procs), [o[1] for o in outs])
        self.assertEqual(len({o[0] for o in outs}), 1)
        self.assertEqual(os.listdir(work), [])  # every work folder removed


    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def write(self, path, data):
        with open(path, "wb") as f:
            f.write(data)

    def test_create_never_writes_what_is_no_omz_file(self):
        work = tempfile.mkdtemp(dir=self.dir)
        targets = {"the archive": self.archive}
        for name, data in (("empty.omz", b""), ("text.omz", b"a text file\n"), ("short.omz", b"OM")):
            targets[name] = os.path.join(work, name)
            self.write(targets[name], data)
        targets["fifo"] = os.path.join(work, "fifo.omz")
        os.mkfifo(targets["fifo"])
        targets["folder"] = work
        targets["device"] = "/dev/null"
        for what, path in targets.items():
            with self.subTest(what):
                before = None if os.path.isdir(path) or what in ("fifo", "device") else self.read(path)
                # Refused before any member is scanned: small.txt, first,
                # would be said to have no seek point.
                p = run("create", self.archive, "-o", path, "--member", "small.txt", "--member", "bin.dat",
                        check_status=1)
                self.assertIn(b"not an OMZ file", p.stderr)
                self.assertNotIn(b"no seek point", p.stderr)
                if before is not None:
                    self.assertEqual(self.read(path), before)
        with zipfile.ZipFile(self.archive) as z:
            self.assertIsNone(z.testzip())

    def test_section_cut_short_is_reported_then_removed(self):
        omz = self.omz("torn.omz")
        run("create", self.archive, "-o", omz, "--member", "bin.dat", check_status=0)
        first = self.read(omz)
        run("create", self.archive, "-o", omz, "--member", "docs/big.txt", check_status=0)
        whole = self.read(omz)
        cut = len(first) + (len(whole) - len(first)) // 2  # inside the second section
        self.write(omz, whole[:cut])
        where = f"section at offset {len(first)} of {cut} was cut short".encode()
        p = run("list", omz, check_status=1)
        self.assertIn(where, p.stderr)
        self.assertEqual({r["member"] for r in rows(p.stdout)}, {"bin.dat"})
        p = run("verify", self.archive, "--omz", omz, check_status=1)
        self.assertIn(where, p.stderr)
        self.assertEqual([(r["member"], r["status"]) for r in rows(p.stdout)], [("bin.dat", "ok")])
        data = self.content["bin.dat"]
        p = run("read", self.archive, "bin.dat", "150000", "100", "--omz", omz, check_status=0)
        self.assertEqual(p.stdout, data[150000:150100])
        self.assertIn(where, p.stderr)

        p = run("create", self.archive, "-o", omz, "--member", "bin.dat", check_status=0)
        self.assertIn(f"a section cut short ({cut - len(first)} bytes at offset {len(first)}".encode(), p.stderr)
        self.assertEqual(self.read(omz), first + first[3:])
        run("list", omz, check_status=0)

    def test_damaged_file_is_left_alone(self):
        omz = self.omz("damaged.omz")
        run("create", self.archive, "-o", omz, "--member", "bin.dat", "--member", "bin.dat", check_status=0)
        data = bytearray(self.read(omz))
        record = data.index(0, 3) + 1
        data[record + 11] = 0x80  # the top byte of a bit state is always zero
        self.write(omz, data)
        p = run("create", self.archive, "-o", omz, "--member", "bin.dat", check_status=1)
        self.assertIn(b"damaged OMZ file", p.stderr)
        self.assertEqual(self.read(omz), bytes(data))

    def test_parallel_creates_append_whole_sections(self):
        omz = self.omz("parallel.omz")
        procs = [subprocess.Popen([OMZTOOL, "create", self.archive, "-o", omz, "--member", name],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for name in ("bin.dat", "docs/big.txt") * 3]
        outs = [p.communicate(timeout=300) for p in procs]
        self.assertTrue(all(p.returncode == 0 for p in procs), [o[1] for o in outs])
        verified = rows(run("verify", self.archive, "--omz", omz, check_status=0).stdout)
        self.assertEqual(sorted(r["member"] for r in verified), ["bin.dat"] * 3 + ["docs/big.txt"] * 3)

    def test_jobs_write_the_same_file_as_one_job(self):
        # Members of very different sizes, so that scans finish out of order;
        # one asked for twice; one that does not decode.
        archive = os.path.join(self.dir, "jobs.zip")
        rng = random.Random(9)
        sizes = [700_000, 40_000, 300_000, 90_000, 1_200_000, 50_000]
        with zipfile.ZipFile(archive, "w") as z:
            for i, size in enumerate(sizes):
                z.writestr(f"m{i}.txt", text(size, 20 + i), compress_type=zipfile.ZIP_DEFLATED)
            z.writestr("rnd.bin", bytes(rng.getrandbits(8) for _ in range(100_000)), compress_type=zipfile.ZIP_DEFLATED)
        names = [f"m{i}.txt" for i in range(len(sizes))]
        with zipfile.ZipFile(archive) as z:
            damaged_at = z.getinfo("m3.txt").header_offset + 30 + len("m3.txt")
        data = bytearray(self.read(archive))
        data[damaged_at] = 0xFF  # block type 3: no such block
        self.write(archive, data)
        asked = [a for n in names + ["m0.txt"] for a in ("--member", n)]

        results = {}
        for jobs in ("1", "2", "4", None):
            work = tempfile.mkdtemp(dir=self.dir)
            omz = self.omz(f"jobs-{jobs}.omz")
            args = ["create", archive, "-o", omz, *asked] + (["-j", jobs] if jobs else [])
            p = run(*args, env=dict(os.environ, TEMP=work))
            self.assertEqual(os.listdir(work), [], jobs)  # the work folder and its scan files are gone
            results[jobs] = (p.returncode, p.stdout, p.stderr.replace(omz.encode(), b"OMZ"), self.read(omz))
        self.assertEqual(results["1"][0], 2)  # the damaged member
        self.assertIn(b"m3.txt: scan result", results["1"][2])
        for jobs in ("2", "4", None):
            self.assertEqual(results[jobs], results["1"], jobs)
        verified = rows(run("verify", archive, "--omz", os.path.join(self.dir, "jobs-2.omz")).stdout)
        self.assertEqual([r["member"] for r in verified], [r["member"] for r in rows(results["1"][1]) if r["kept"] != "0"])
        self.assertTrue(all(r["failed"] == "0" for r in verified))

    def test_jobs_needs_a_count(self):
        for bad in ("0", "x", "2000"):
            p = run("create", self.archive, "-o", self.omz("j.omz"), "-j", bad, check_status=1)
            self.assertIn(b"-j", p.stderr)

    def test_work_folders_of_killed_runs_are_removed(self):
        work = tempfile.mkdtemp(dir=self.dir)
        env = dict(os.environ, TEMP=work)
        left = os.path.join(work, "omztool-Ab12Cd")  # a killed run's, no one holds it
        os.mkdir(left, 0o700)
        self.write(os.path.join(left, "scan"), b"x" * 1000)
        held = os.path.join(work, "omztool-Ef34Gh")  # a live run's
        os.mkdir(held, 0o700)
        other = os.path.join(work, "omztool-other-name")
        os.mkdir(other)
        fd = os.open(held, os.O_RDONLY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            run("scan", self.archive, "bin.dat", env=env, check_status=0)
            self.assertEqual(sorted(os.listdir(work)), ["omztool-Ef34Gh", "omztool-other-name"])
        finally:
            os.close(fd)

        # A run killed in the middle of its scan leaves its folder; the next
        # run removes it.
        os.rmdir(held)
        os.rmdir(other)
        p = subprocess.Popen([OMZTOOL, "scan", self.archive, "docs/big.txt"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=env)
        deadline = time.time() + 60
        while not os.listdir(work) and time.time() < deadline and p.poll() is None:
            time.sleep(0.001)
        p.send_signal(signal.SIGKILL)
        p.wait()
        run("members", self.archive, env=env, check_status=0)  # no work folder needed: nothing removed
        killed = os.listdir(work)
        self.assertEqual(len(killed), 1)
        run("scan", self.archive, "bin.dat", env=env, check_status=0)
        self.assertEqual(os.listdir(work), [], killed)

    def test_members_says_why_the_list_ends_early(self):
        big = self.content["docs/big.txt"][:100_000]

        def archive(name, build):
            path = os.path.join(self.dir, name)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
                    build(z)
            return path

        def first_then(info):
            def build(z):
                z.writestr("first.txt", big)
                z.writestr(info, big)
            return build

        plain = archive("plain.zip", first_then(zipfile.ZipInfo("second.txt")))
        stub = os.path.join(self.dir, "stub.zip")
        self.write(stub, b"MZ a self-extractor's code" + self.read(plain))
        cut = os.path.join(self.dir, "cut.zip")
        self.write(cut, self.read(plain)[:len(self.read(plain)) * 3 // 4])
        cases = [
            # The member itself is listed, as its header says; nothing after it.
            (cut, b"runs past the end of the file", ["first.txt", "second.txt"]),
        ]
        for path, why, listed in cases:
            with self.subTest(os.path.basename(path)):
                p = run("members", path, check_status=0)
                self.assertEqual([r["name"] for r in rows(p.stdout)], listed)
                self.assertIn(b"the member list ends early", p.stderr)
                self.assertIn(why, p.stderr)
        # Bytes in front of an archive are allowed for: its central directory lists it.
        for path in (plain, stub):
            p = run("members", path, check_status=0)
            self.assertEqual([r["name"] for r in rows(p.stdout)], ["first.txt", "second.txt"])
            self.assertEqual(p.stderr, b"")

    def test_names_and_extra_fields_of_any_length(self):
        """A 305-byte path (a deep source tree) and a 300-byte extra field
        are listed with what follows them, and read; a name longer than a
        classic OMZ section can hold gets no section, and create says so."""
        deep = "src/main/java/" + "/".join(["organisation"] * 21) + "/packages/Main.java"
        self.assertEqual(len(deep), 305)
        path = os.path.join(self.dir, "long-names.zip")
        body = text(1_500_000, 11)
        extra = zipfile.ZipInfo("extra.txt")
        extra.extra = struct.pack("<HH", 0x7777, 296) + b"e" * 296
        extra.compress_type = zipfile.ZIP_DEFLATED
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr(deep, body)
            z.writestr(extra, body)
            z.writestr("after.txt", body)
        p = run("members", path, check_status=0)
        self.assertEqual([r["name"] for r in rows(p.stdout)], [deep, "extra.txt", "after.txt"])
        self.assertEqual(p.stderr, b"")
        omz = self.omz("long-names.omz")
        p = run("create", path, "-o", omz, check_status=0)
        self.assertIn(deep.encode() + b": its name is longer than 255 bytes, more than a classic OMZ section can hold;"
                      b" no section", p.stderr)
        self.assertEqual([r["member"] for r in rows(p.stdout)], ["extra.txt", "after.txt"])
        self.assertEqual({r["member"] for r in rows(run("list", omz).stdout)}, {"extra.txt", "after.txt"})
        p = run("create", path, "-o", omz, "--member", deep, check_status=1)
        self.assertIn(b"more than a classic OMZ section can hold", p.stderr)
        self.assertIn(b"nothing was written to " + omz.encode() + b": no member to scan", p.stderr)
        self.assertEqual(run("read", path, deep, "150000", "1000", "--omz", omz, check_status=0).stdout, body[150_000:151_000])

    def test_names_go_to_standard_error_with_control_characters_escaped(self):
        path = os.path.join(self.dir, "evil.zip")
        name = "evil\x1b[2J\nomztool: forged line\r\x07\u009b.txt"
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr(name, text(40_000, 12))
        omz = self.omz("evil.omz")
        self.write(omz, b"OMZ")
        run("create", path, "-o", omz, check_status=1)  # one block: nothing to write
        notes = [run("scan", path, name + "\x1b", check_status=1).stderr,
                 run("read", path, name, "999999", "1", "--omz", omz, check_status=1).stderr]
        shown = b"evil\\x1b[2J\\x0aomztool: forged line\\x0d\\x07\\xc2\\x9b.txt"
        for stderr in notes:
            self.assertIn(shown, stderr)
            for line in stderr.split(b"\n")[:-1]:
                self.assertTrue(line.startswith(b"omztool: "), stderr)
                self.assertTrue(all(0x20 <= b < 0x7F for b in line), line)

    def test_verify_against_a_damaged_member(self):
        omz = self.omz("damaged-member.omz")
        run("create", self.archive, "-o", omz, "--member", "bin.dat", check_status=0)
        points = rows(run("scan", self.archive, "bin.dat", check_status=0).stdout)
        self.assertGreater(len(points), 4)
        js = {m["name"]: m for m in json.loads(run("--json", "members", self.archive).stdout)}
        data = bytearray(self.read(self.archive))
        point = points[len(points) // 2]
        bit = (js["bin.dat"]["dataOffset"] + int(point["compressedPos"])) * 8 - int(point["bitCount"])
        for b in (bit + 1, bit + 2):  # block type 3
            data[b // 8] |= 1 << (b % 8)
        damaged = os.path.join(self.dir, "damaged-member.zip")
        self.write(damaged, data)
        p = run("verify", damaged, "--omz", omz, check_status=1)
        row = rows(p.stdout)[0]
        self.assertTrue(row["status"].startswith("FAILED (member: invalid deflate data"), row)
        # The points whose next window the damage does not reach still prove.
        self.assertGreaterEqual(int(row["verified"]), len(points) // 2 - 2)
        self.assertGreater(int(row["failed"]), 0)
        self.assertIn(b"beyond the member's decoded end", p.stderr)

    def test_only_the_first_member_of_a_name_gets_a_section(self):
        dup = os.path.join(self.dir, "dup.zip")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with zipfile.ZipFile(dup, "w", zipfile.ZIP_DEFLATED) as z:
                # Random bytes: several blocks, so seek points.
                z.writestr("same.txt", random.Random(5).randbytes(100_000))
                z.writestr("same.txt", random.Random(6).randbytes(120_000))
                z.writestr("stored-first.txt", random.Random(7).randbytes(50_000), compress_type=zipfile.ZIP_STORED)
                z.writestr("stored-first.txt", random.Random(8).randbytes(90_000))
        omz = self.omz("dup.omz")
        p = run("create", dup, "-o", omz, check_status=0)
        self.assertEqual([r["member"] for r in rows(p.stdout)], ["same.txt"])
        self.assertEqual(p.stderr.count(b"another member of that name comes first"), 2)
        verified = rows(run("verify", dup, "--omz", omz, check_status=0).stdout)
        self.assertEqual([(r["member"], r["status"]) for r in verified], [("same.txt", "ok")])

    def test_archive_first_and_its_own_omz_file_by_default(self):
        """read and verify take the archive first, and its own OMZ file (its
        name with .omz) when no --omz is given; the old order, the OMZ file
        first, is still taken, with a note, and told by content."""
        folder = tempfile.mkdtemp(dir=self.dir)
        archive = os.path.join(folder, "data.zip")
        shutil.copy(self.archive, archive)
        own = os.path.join(folder, "data.omz")
        data = self.content["docs/big.txt"]
        want = data[700_000:700_100]
        # Without any OMZ file read decodes from the start; verify has nothing to check.
        self.assertEqual(run("read", archive, "docs/big.txt", "700000", "100", check_status=0).stdout, want)
        p = run("verify", archive, check_status=1)
        self.assertIn(own.encode() + b": no such file (the OMZ file taken when none is named", p.stderr)

        run("create", archive, "-o", own, "--member", "docs/big.txt", check_status=0)
        points = os.path.join(folder, "points.bin")  # an OMZ file by content, whatever its name
        shutil.copy(own, points)
        new = run("verify", archive, check_status=0)
        self.assertEqual(new.stderr, b"")
        self.assertEqual([(r["file"], r["member"], r["status"]) for r in rows(new.stdout)], [(own, "docs/big.txt", "ok")])
        cases = [
            (("verify", archive, "--omz", own), None),
            (("verify", own, archive), b"the OMZ file before the archive is an old order"),
            (("read", archive, "docs/big.txt", "700000", "100"), None),
            (("read", archive, "docs/big.txt", "700000", "100", "--omz", points), None),
            (("read", own, archive, "docs/big.txt", "700000", "100"), b"the OMZ file before the archive is an old order"),
            (("read", points, archive, "docs/big.txt", "700000", "100"), b"the OMZ file before the archive"),
            (("read", archive, points, "docs/big.txt", "700000", "100"), b"an OMZ file after the archive"),
        ]
        for args, note in cases:
            with self.subTest(args=args[:3]):
                p = run(*args, check_status=0)
                if args[0] == "read":
                    self.assertEqual(p.stdout, want)
                else:
                    self.assertEqual(rows(p.stdout), rows(run("verify", archive, "--omz", args[-1] if "--omz" in args else own).stdout))
                if note:
                    self.assertIn(note, p.stderr)
                    self.assertIn(b"now: omztool " + args[0].encode() + b" ARCHIVE", p.stderr)
                else:
                    self.assertEqual(p.stderr, b"")

        # The default really is read: a file of that name that is no OMZ
        # file is named as the one taken, and --omz goes round it.
        shutil.copy(archive, own)
        for command in (("read", archive, "docs/big.txt", "700000", "100"), ("verify", archive)):
            p = run(*command, check_status=1)
            self.assertIn(own.encode() + b": not an OMZ file (taken as the archive's OMZ file; name another with --omz)",
                          p.stderr)
        self.assertEqual(run("read", archive, "docs/big.txt", "700000", "100", "--omz", points, check_status=0).stdout, want)

        # -- ends the options: a member whose name starts with "-", and negative numbers.
        dashed = os.path.join(folder, "dashed.zip")
        with zipfile.ZipFile(dashed, "w") as z:
            z.writestr("-x.txt", b"dashes")
        self.assertEqual(run("read", dashed, "--", "-x.txt", "1", "3", check_status=0).stdout, b"ash")
        for args, why in ((("read", dashed, "--", "-x.txt", "-1", "3"), b"not a number for OFFSET: -1"),
                          (("read", dashed, "-x.txt", "0", "3"), b"unknown option -x.txt (omztool --help lists them; -- ends the options)"),
                          (("create", dashed, "-o", self.omz("d.omz"), "--every", "-7"), b"not a number for --every: -7")):
            self.assertIn(why, run(*args, check_status=1).stderr)

    def test_create_ends_with_one_summary_line(self):
        """However many members have no seek point (members of one block),
        create says so in one line; nothing written is an error."""
        path = os.path.join(self.dir, "many.zip")
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            for i in range(40):
                z.writestr(f"flat{i}.txt", b"x" * 40_000)  # one block each
            z.writestr("big.txt", self.content["docs/big.txt"])
        omz = self.omz("many.omz")
        p = run("create", path, "-o", omz, check_status=0)
        kept = sum(int(r["kept"]) for r in rows(p.stdout))
        self.assertGreater(kept, 0)
        self.assertEqual(p.stderr.decode().splitlines(),
                         [f"omztool: 41 members scanned, {kept} seek points kept, {os.path.getsize(omz) - 3} bytes "
                          f"written to {omz}, 40 members without seek points"])

        none = self.omz("none.omz")
        for extra, why in ((["--member", "flat0.txt", "--member", "flat1.txt"], b"no member had a seek point"),
                           (["--member", "big.txt", "--every", "100000000"], b"no member had a seek point --every 100000000 keeps"),
                           (["--member", "big.txt", "--format", "2"],
                            b"no member had a seek point that OMZ 2's default spacing (1 MiB) keeps (--every 1 keeps")):
            with self.subTest(why=why):
                p = run("create", path, "-o", none, *extra, check_status=1)
                self.assertIn(b"omztool: nothing was written to " + none.encode() + b": " + why, p.stderr)
                self.assertIn(b"0 bytes written", p.stderr)
                self.assertFalse(os.path.exists(none))

    def test_one_wording_for_a_missing_member(self):
        omz = self.omz("words.omz")
        run("create", self.archive, "-o", omz, "--member", "bin.dat", check_status=0)
        said = self.archive.encode() + b": no member named no/such"
        for args in (("scan", self.archive, "no/such"), ("read", self.archive, "no/such", "0", "1", "--omz", omz),
                     ("create", self.archive, "-o", self.omz("w.omz"), "--member", "no/such")):
            with self.subTest(args[0]):
                self.assertIn(said, run(*args, check_status=1).stderr)
        other = os.path.join(self.dir, "without-bin.zip")
        with zipfile.ZipFile(other, "w") as z:
            z.writestr("small.txt", b"tiny")
        p = run("verify", other, "--omz", omz, check_status=1)
        self.assertIn(other.encode() + b": no member named bin.dat", p.stderr)

    def test_edit_removes_and_thins_in_either_format(self):
        every = 50_000
        data = self.content["bin.dat"]
        for fmt in ("1", "2"):
            with self.subTest(format=fmt):
                omz = self.omz(f"edit{fmt}.omz")
                run("create", self.archive, "-o", omz, "--format", fmt, "--every", "0", check_status=0)
                listed = rows(run("list", omz, check_status=0).stdout)
                offsets = [int(r["offset"]) for r in listed if r["member"] == "bin.dat"]
                kept, last = [], 0
                for o in offsets:
                    if o >= last + every:
                        kept.append(o)
                        last = o
                self.assertLess(len(kept), len(offsets))
                self.assertGreater(len(kept), 1)
                bigs = sum(r["member"] == "docs/big.txt" for r in listed)

                # A name without a section, or an OMZ 2 file thinned without its archive: nothing changes.
                before = self.read(omz)
                edit = ["edit", omz, "--remove", "docs/big.txt", "--thin", "bin.dat", "--every", str(every)]
                refusals = [(["edit", omz, "--remove", "small.txt"], b"no section for small.txt")]
                if fmt == "2":
                    refusals.append((edit, b"name their archive with --archive ARCHIVE"))
                    edit = edit + ["--archive", self.archive]
                for args, why in refusals:
                    self.assertIn(why, run(*args, check_status=1).stderr)
                    self.assertEqual(self.read(omz), before)

                p = run(*edit, check_status=0)
                self.assertEqual([(r["section"], r["member"], r["seekPoints"], r["kept"], r["action"]) for r in rows(p.stdout)],
                                 [("1", "docs/big.txt", str(bigs), "0", "removed"),
                                  ("2", "bin.dat", str(len(offsets)), str(len(kept)), "thinned")])
                self.assertIn(f"{omz} written anew: sections 2 to 1, seek points {len(offsets) + bigs} to {len(kept)}, "
                              f"bytes {len(before)} to {os.path.getsize(omz)}".encode(), p.stderr)
                self.assertEqual([int(r["offset"]) for r in rows(run("list", omz, check_status=0).stdout)], kept)
                verified = rows(run("verify", self.archive, "--omz", omz, check_status=0).stdout)
                self.assertEqual([(r["member"], r["verified"], r["status"]) for r in verified],
                                 [("bin.dat", str(len(kept)), "ok")])
                for offset in (kept[1] - 10, kept[-1] + 1234, len(data) - 70):
                    self.assertEqual(run("read", self.archive, "bin.dat", str(offset), "60", "--omz", omz,
                                         check_status=0).stdout, data[offset:offset + 60])

    def test_reads_say_why_the_data_does_not_decode(self):
        js = {m["name"]: m for m in json.loads(run("--json", "members", self.archive).stdout)}
        big = js["docs/big.txt"]
        # A copy of the archive cut inside the member's data.
        cut = os.path.join(self.dir, "cut-short.zip")
        held = big["compressedSize"] // 2
        self.write(cut, self.read(self.archive)[:big["dataOffset"] + held])
        said = f"the archive ends inside the member's data (it holds {held} of its {big['compressedSize']} compressed bytes)"
        for args in (("read", cut, "docs/big.txt", "0", "900000"), ("scan", cut, "docs/big.txt")):
            with self.subTest(args[0]):
                self.assertIn(said.encode(), run(*args, check_status=2).stderr)

        # An OMZ file made for the archive before its member changed.
        omz = self.omz("before.omz")
        run("create", self.archive, "-o", omz, "--member", "bin.dat", check_status=0)
        changed = os.path.join(self.dir, "changed.zip")
        with zipfile.ZipFile(changed, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("bin.dat", random.Random(77).randbytes(200_000))
        offset = int(rows(run("list", omz).stdout)[3]["offset"]) + 100
        p = run("read", changed, "bin.dat", str(offset), "1000", "--omz", omz, check_status=2)
        self.assertIn(b"soon after the OMZ file's seek point: the OMZ file may belong to another version of the archive",
                      p.stderr)


if __name__ == "__main__":
    OMZTOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
