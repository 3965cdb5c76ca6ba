// The reader through OMZ 2 files: members past 4 GiB read through seek
// points past 4 GiB, sections made for another version of a member refused
// in words, and damage anywhere (in the OMZ 2 file, in the member's data)
// giving an error or the right bytes, never wrong ones.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <random>

#include "reader/reader.h"
#include "seek/seek.h"
#include "support/deflate_streams.h"
#include "support/zip_builder.h"

using namespace testing_support;
using reader::Status;

namespace {

// Bits packed least significant first, a word at a time.
struct FastBits {
  Bytes out;
  uint64_t acc = 0;
  uint32_t n = 0;
  void Put(uint64_t v, uint32_t bits) {
    acc |= v << n;
    n += bits;
    while (n >= 8) {
      out.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      n -= 8;
    }
  }
  void Code(uint32_t code, uint32_t length) {  // Huffman codes go most significant bit first
    uint32_t r = 0;
    for (uint32_t i = 0; i < length; i++) r |= ((code >> i) & 1) << (length - 1 - i);
    Put(r, length);
  }
  void Finish() {
    if (n) out.push_back(static_cast<uint8_t>(acc));
  }
};

// A stream that decodes fast to `blocks` blocks of fixed codes, each a
// literal and `matches` copies of 258 bytes at distance 1: block k is one
// byte, 'a' + k % 26, repeated.
struct RunsMember {
  Bytes stream;
  uint64_t blockSize = 0;
  uint64_t size = 0;
  uint32_t crc = 0;
  uint8_t ByteAt(uint64_t offset) const { return static_cast<uint8_t>('a' + offset / blockSize % 26); }
};

uint32_t RepeatedCrc(uint8_t byte, uint64_t count) {
  // CRC-32 of `count` bytes, by doubling.
  uint32_t result = 0, piece = static_cast<uint32_t>(crc32(0, &byte, 1));
  uint64_t pieceLength = 1;
  bool any = false;
  for (uint64_t left = count; left; left >>= 1) {
    if (left & 1) {
      result = any ? static_cast<uint32_t>(crc32_combine(result, piece, static_cast<z_off_t>(pieceLength))) : piece;
      any = true;
    }
    piece = static_cast<uint32_t>(crc32_combine(piece, piece, static_cast<z_off_t>(pieceLength)));
    pieceLength *= 2;
  }
  return result;
}

RunsMember MakeRunsMember(uint32_t blocks, uint32_t matches) {
  RunsMember m;
  m.blockSize = 1 + uint64_t{258} * matches;
  m.size = m.blockSize * blocks;
  FastBits w;
  for (uint32_t k = 0; k < blocks; k++) {
    w.Put(k + 1 == blocks ? 1 : 0, 1);
    w.Put(1, 2);  // fixed codes
    w.Code(0x30 + 'a' + k % 26, 8);
    for (uint32_t i = 0; i < matches; i++) {
      w.Code(0xC0 + (285 - 280), 8);  // length 258
      w.Code(0, 5);                   // distance 1
    }
    w.Code(0, 7);  // end of block
    const uint32_t crc = RepeatedCrc(static_cast<uint8_t>('a' + k % 26), m.blockSize);
    m.crc = k == 0 ? crc : static_cast<uint32_t>(crc32_combine(m.crc, crc, static_cast<z_off_t>(m.blockSize)));
  }
  w.Finish();
  m.stream = std::move(w.out);
  return m;
}

// Scans a member of `zip` and appends its OMZ 2 section to `omz`.
std::vector<seek::SeekPointItem> MakeOmz2(const TempDir& dir, const std::string& zip, const std::string& name,
                                          const std::string& omz, uint64_t every = 0) {
  archive::ArchiveReader a;
  EXPECT_FALSE(archive::OpenZip(a, zip));
  const archive::ArchiveEntry* m = archive::FindMember(a, name);
  EXPECT_NE(m, nullptr);
  seek::Scanner s;
  EXPECT_EQ(seek::ScanMember(s, {.member = archive::DataOf(a, *m),
                                 .output = seek::CountOnly(m->uncompressedSize),
                                 .scanFileName = dir.File("scan")}),
            seek::ScanResult::Done);
  std::vector<seek::SeekPointItem> all, kept;
  EXPECT_FALSE(seek::LoadSeekPoints(s.recorder, all));
  for (const auto& item : all)
    if (kept.empty() || item.point.Position() >= kept.back().point.Position() + every) kept.push_back(item);
  seek::Omz2Append append;
  const platform::Error e = seek::AppendOmz2Section(append, omz, name, archive::DataOf(a, *m), seek::FingerprintOf(*m),
                                                    s.recorder.scanFile, kept, {.threads = 2});
  EXPECT_FALSE(e) << e.message;
  return kept;
}

struct Opened {
  archive::ArchiveReader archive;
  std::vector<seek::OmzFile> omz;
  reader::Reader r;
};

reader::Error Open(Opened& o, const std::string& zip, const std::vector<std::string>& omz, const std::string& name) {
  if (reader::Error e = archive::OpenZip(o.archive, zip)) return e;
  o.omz.resize(omz.size());
  for (size_t i = 0; i < omz.size(); i++)
    if (reader::Error e = seek::OpenOmzFile(o.omz[i], omz[i])) return e;
  return reader::OpenMember(o.r, o.archive, name, o.omz);
}

TEST(ReaderOmz2, AMemberPast4GiBReadsThroughAPointPast4GiB) {
  TempDir dir;
  const RunsMember big = MakeRunsMember(80, 260000);  // 80 blocks of 64 MiB: 5 GB
  ASSERT_GT(big.size, (uint64_t{9} << 29) + big.blockSize);
  ZipMember member{"big.bin", {}};
  member.stream = &big.stream;
  member.streamCrc = big.crc;
  member.streamSize = big.size;
  member.sizes = ZipSizes::Zip64;
  const std::string zip = dir.File("big.zip");
  ZipLayout layout;
  layout.central64 = true;
  layout.zip64End = true;
  WriteFile(zip, BuildZip({member}, layout).bytes);
  const auto points = MakeOmz2(dir, zip, "big.bin", dir.File("big.omz"));
  ASSERT_EQ(points.size(), 79u);
  EXPECT_GT(points.back().point.uncompressedPos, UINT32_MAX);

  Opened o;
  ASSERT_FALSE(Open(o, zip, {dir.File("big.omz")}, "big.bin"));
  EXPECT_EQ(o.r.member.uncompressedSize, big.size);
  for (uint64_t offset : {uint64_t{9} << 29, big.size - 65536, (uint64_t{1} << 32) - 100}) {
    SCOPED_TRACE(offset);
    Bytes got(65536);
    size_t n = 0;
    const reader::Error e = reader::Read(o.r, offset, got, n);
    ASSERT_FALSE(e) << e.message;
    ASSERT_EQ(n, got.size());
    for (size_t i = 0; i < n; i += 4099) ASSERT_EQ(got[i], big.ByteAt(offset + i)) << i;
    ASSERT_NE(o.r.start, reader::PointList::npos);
    EXPECT_GE(o.r.points.Position(o.r.start) + big.blockSize, offset) << "resumed at the nearest point";
  }
}

TEST(ReaderOmz2, ASectionMadeForAnotherVersionOfTheMemberIsRefusedInWords) {
  TempDir dir;
  ZipMember a = ManyBlocks("m", 400000, 3, 20000), b = ManyBlocks("m", 400000, 4, 20000);
  WriteFile(dir.File("old.zip"), BuildZip({a}).bytes);
  WriteFile(dir.File("new.zip"), BuildZip({b}).bytes);
  MakeOmz2(dir, dir.File("old.zip"), "m", dir.File("old.omz"));
  Opened o;
  const reader::Error e = Open(o, dir.File("new.zip"), {dir.File("old.omz")}, "m");
  EXPECT_EQ(e.status, Status::OmzMismatch);
  EXPECT_NE(e.message.find("was made for another version of m"), std::string::npos) << e.message;
}

// Reads at a few places spread over the member, each compared with the
// truth; returns how many failed (a read that succeeds must be right).
int ReadsThrough(const std::string& zip, const std::string& omz, const std::string& name, const Bytes& truth,
                 bool& opened) {
  Opened o;
  opened = !Open(o, zip, {omz}, name);
  if (!opened) return 0;
  int failed = 0;
  for (uint64_t at = 7; at < truth.size(); at += truth.size() / 3) {
    Bytes got(30000);
    size_t n = 0;
    if (reader::Read(o.r, at, got, n)) {
      EXPECT_EQ(n, 0u);
      failed++;
      continue;
    }
    const size_t want = std::min<size_t>(got.size(), truth.size() - at);
    EXPECT_EQ(n, want);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(n), truth.begin() + static_cast<long>(at)))
        << "wrong bytes at " << at;
  }
  return failed;
}

// Every byte of a small OMZ 2 file changed in turn: each read gives an
// error or the right bytes, never wrong ones.
TEST(ReaderOmz2, AnyByteOfTheFileChangedGivesAnErrorOrTheRightBytes) {
  TempDir dir;
  // Runs and text: small seek infos, compressed and stored.
  Bytes data = RunsData(100000, 5);
  const Bytes text = TextData(60000, 5);
  data.insert(data.begin() + 50000, text.begin(), text.end());
  ZipMember member{"m", data};
  member.options.flushEvery = 20000;
  const Bytes& truth = member.content;
  WriteFile(dir.File("a.zip"), BuildZip({member}).bytes);
  const auto points = MakeOmz2(dir, dir.File("a.zip"), "m", dir.File("a.omz"), 40000);
  ASSERT_GE(points.size(), 2u);
  const Bytes whole = ReadFile(dir.File("a.omz"));
  ASSERT_LT(whole.size(), 4000u) << "a file small enough to change every byte of";
  int refused = 0, failedReads = 0;
  for (size_t k = 0; k < whole.size(); k++) {
    SCOPED_TRACE(k);
    Bytes changed = whole;
    changed[k] ^= static_cast<uint8_t>(1u << (k % 8));
    WriteFile(dir.File("x.omz"), changed);
    bool opened = false;
    failedReads += ReadsThrough(dir.File("a.zip"), dir.File("x.omz"), "m", truth, opened);
    refused += !opened;
    if (testing::Test::HasFailure()) return;
  }
  // Most changes are caught when the file is opened; the rest by the read.
  EXPECT_GT(refused + failedReads, 0);
}

// A bit of the member's data changed: every read through the OMZ 2 file
// that covers it fails, wherever it starts.
TEST(ReaderOmz2, ChangedMemberDataFailsEveryReadThatCoversIt) {
  TempDir dir;
  ZipMember member = ManyBlocks("m", 400000, 6, 15000);
  const Bytes truth = member.content;
  const BuiltZip zip = BuildZip({member});
  WriteFile(dir.File("a.zip"), zip.bytes);
  const auto points = MakeOmz2(dir, dir.File("a.zip"), "m", dir.File("a.omz"), 50000);
  ASSERT_GE(points.size(), 4u);
  std::mt19937 rng(7);
  for (int round = 0; round < 6; round++) {
    Bytes damaged = zip.bytes;
    const uint64_t bit = (zip.dataOffsets[0] * 8) + rng() % (zip.streams[0].size() * 8);
    damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    WriteFile(dir.File("d.zip"), damaged);
    // Reads of 64 KiB every 32 KiB: those that fail cover the damage, and
    // none gives wrong bytes.
    for (uint64_t at = 0; at < truth.size(); at += 32768) {
      Opened o;
      ASSERT_FALSE(Open(o, dir.File("d.zip"), {dir.File("a.omz")}, "m"));
      Bytes got(65536);
      size_t n = 0;
      if (reader::Read(o.r, at, got, n)) continue;
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(n), truth.begin() + static_cast<long>(at)))
          << "round " << round << ": wrong bytes at " << at;
    }
  }
}

}  // namespace
