// The member scan against zlib: one seek point per block boundary, each
// resumable with nothing but its own seek info.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <tuple>

#include "seek/seek.h"
#include "seek/seek_info.h"
#include "support/bit_writer.h"
#include "support/seek_support.h"
#include "support/deflate_streams.h"
#include "support/reference_inflate.h"

using namespace testing_support;

namespace {

struct Scan {
  seek::ScanResult result = seek::ScanResult::Done;
  std::vector<seek::SeekPointItem> items;
  std::unique_ptr<seek::Scanner> scanner = std::make_unique<seek::Scanner>();  // holds the seek infos
  Bytes InfoOf(const seek::SeekPointItem& item) const { return SeekInfoOf(scanner->recorder.scanFile, item); }
};

// Scans the member stored at `dataStart` of `path`, as the program does.
// `pendingInMemory` limits the points waiting for their seek info in memory.
Scan ScanMemberAt(const std::string& path, const std::string& scanFile, uint64_t dataStart, uint32_t compressedSize,
                  uint32_t uncompressedSize, uint32_t method = 8, size_t pendingInMemory = 0) {
  Scan scan;
  seek::Scanner& s = *scan.scanner;
  if (pendingInMemory) s.recorder.waiting.memoryLimit = pendingInMemory;
  platform::File f;
  platform::Open(f, path, platform::Access::ReadOnly);
  scan.result = seek::ScanMember(s, {.member = {&f, dataStart, compressedSize, method},
                                     .output = seek::CountOnly(uncompressedSize),
                                     .scanFileName = scanFile});
  if (s.recorder.scanFile.IsOpen()) {
    EXPECT_FALSE(seek::LoadSeekPoints(s.recorder, scan.items));
  }
  return scan;
}

// The window as it stood at `pos`, every byte changed: what a resumed
// decoder holds where its seek info says nothing.
Bytes WrongWindow(const Bytes& truth, uint64_t pos) {
  Bytes w(inflater::kWindowSize, 0xFF);
  const uint64_t p = pos & inflater::kWindowMask;
  const uint8_t* t = truth.data();
  for (uint64_t off = 0; off < inflater::kWindowSize; off++) {
    const int64_t abs = static_cast<int64_t>(pos - p + off) - (off < p ? 0 : int64_t{inflater::kWindowSize});
    if (abs >= 0) w[off] = static_cast<uint8_t>(~t[abs]);
  }
  return w;
}

// Resumes at `item` with only its seek info and returns what follows, from
// the item's uncompressedPos up to `end`.
Bytes Resume(seek::Run& s, const platform::File& f, uint32_t compressedSize, const Bytes& truth,
             const seek::SeekPoint& r, const Bytes& info, uint64_t end, seek::ScanResult& result) {
  Bytes out(end - r.uncompressedPos);
  const Bytes wrong = WrongWindow(truth, r.Position());
  uint64_t copied = 0;
  result = seek::ResumeAt(s, {&f, 0, compressedSize, 8}, {r, info, wrong.data()}, r.uncompressedPos, out, copied);
  out.resize(copied);
  return out;
}

class ScanStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ScanStreams, SeekPointsAreBoundariesAndResumeWithTheirSeekInfo) {
  const StreamCase& c = GetParam();
  const Bytes data = c.data(c.size, 11);
  const Bytes stream = Deflate(data, c.options);
  TempDir dir;
  Bytes file = stream;
  for (uint8_t b : {0x50, 0x4B, 0x01, 0x02, 9, 9, 9, 9}) file.push_back(b);
  WriteFile(dir.File("member"), file);

  const Scan scan = ScanMemberAt(dir.File("member"), dir.File("scan"), 0, static_cast<uint32_t>(stream.size()),
                                 static_cast<uint32_t>(data.size()));
  ASSERT_EQ(scan.result, seek::ScanResult::Done);
  EXPECT_FALSE(std::filesystem::exists(dir.File("scan")));

  const auto zb = ZlibBoundaries(stream);
  const ReferenceResult ref = ReferenceInflate(file, static_cast<uint32_t>(stream.size()));
  ASSERT_EQ(scan.items.size(), zb.size());
  ASSERT_EQ(ref.boundaries.size(), zb.size());
  uint64_t infoTotal = 0;
  seek::Run resumer;
  platform::File member;
  platform::Open(member, dir.File("member"), platform::Access::ReadOnly);
  for (size_t i = 0; i < zb.size(); i++) {
    SCOPED_TRACE(i);
    const seek::SeekPointItem& item = scan.items[i];
    const seek::SeekPoint& r = item.point;
    EXPECT_EQ(r.Position(), zb[i].outPos);
    EXPECT_EQ(r.uncompressedPos % inflater::kWindowSize, 0u);
    EXPECT_EQ(r.compressedPos, ref.boundaries[i].compressedPos);
    EXPECT_EQ(r.bitBuffer, ref.boundaries[i].bitBuffer);
    EXPECT_EQ(r.bitCount, ref.boundaries[i].bitCount);
    const Bytes info = scan.InfoOf(item);
    ASSERT_EQ(info.size(), r.seekInfoSize);
    ASSERT_TRUE(seek::ValidSeekInfo(info));
    EXPECT_LE(r.seekInfoSize, seek::kWholeWindowInfoSize);
    infoTotal += r.seekInfoSize;

    // Past a window after the point nothing from before it is in reach: two
    // windows prove a point; some points are followed to the member's end.
    const bool toEnd = i == 0 || i + 1 == zb.size() || i % 16 == 0;
    const uint64_t end =
        toEnd ? data.size() : std::min<uint64_t>(data.size(), r.Position() + 2 * inflater::kWindowSize);
    seek::ScanResult result = seek::ScanResult::InvalidData;
    const Bytes rest = Resume(resumer, member, static_cast<uint32_t>(stream.size()), data, r, info, end, result);
    EXPECT_EQ(result, seek::ScanResult::Done);
    ASSERT_EQ(rest.size(), end - r.uncompressedPos);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), data.begin() + r.uncompressedPos));
  }
  if (!zb.empty()) RecordProperty("average_seek_info", static_cast<int>(infoTotal / zb.size()));
}

// Points waiting for their seek info beyond what memory may hold go to a
// file and come back in order: the scan file is the same byte for byte.
TEST_P(ScanStreams, PendingPointsSpilledToDiskGiveTheSameRecords) {
  const StreamCase& c = GetParam();
  const Bytes data = c.data(c.size, 11);
  const Bytes stream = Deflate(data, c.options);
  TempDir dir;
  WriteFile(dir.File("member"), stream);
  const auto size = static_cast<uint32_t>(stream.size());
  const Scan all = ScanMemberAt(dir.File("member"), dir.File("scan"), 0, size, static_cast<uint32_t>(data.size()));
  const Scan spilled =
      ScanMemberAt(dir.File("member"), dir.File("scan"), 0, size, static_cast<uint32_t>(data.size()), 8, 3);
  ASSERT_EQ(spilled.result, all.result);
  ASSERT_EQ(spilled.items.size(), all.items.size());
  for (size_t i = 0; i < all.items.size(); i++) {
    SCOPED_TRACE(i);
    const seek::SeekPoint &a = all.items[i].point, &b = spilled.items[i].point;
    EXPECT_EQ(std::tie(a.compressedPos, a.uncompressedPos, a.windowPos, a.bitBuffer, a.bitCount, a.seekInfoSize),
              std::tie(b.compressedPos, b.uncompressedPos, b.windowPos, b.bitBuffer, b.bitCount, b.seekInfoSize));
    ASSERT_EQ(spilled.InfoOf(spilled.items[i]), all.InfoOf(all.items[i]));
  }
}

INSTANTIATE_TEST_SUITE_P(Zlib, ScanStreams, ::testing::ValuesIn(kZlibCases),
                         [](const auto& c) { return std::string(c.param.name); });

class ScanFiles : public ::testing::Test {
 protected:
  TempDir dir;
  Bytes data = MixedData(300000, 5);
  Bytes stream = Deflate(data, {6, 0, 40000, Z_FULL_FLUSH});

  Scan Run(const Bytes& file, uint32_t method = 8) {
    WriteFile(dir.File("member"), file);
    return ScanMemberAt(dir.File("member"), dir.File("scan"), 0, static_cast<uint32_t>(file.size()),
                        static_cast<uint32_t>(data.size()), method);
  }
};

TEST_F(ScanFiles, OneBlockGivesNoSeekPoint) {
  const Scan scan = Run(Deflate(TextData(1000, 1), {}));
  EXPECT_EQ(scan.result, seek::ScanResult::Done);
  EXPECT_TRUE(scan.items.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.File("scan")));
}

TEST_F(ScanFiles, UnsupportedMethodCreatesNoScanFile) {
  seek::Scanner s;
  WriteFile(dir.File("member"), stream);
  platform::File f;
  platform::Open(f, dir.File("member"), platform::Access::ReadOnly);
  for (uint32_t method : {0u, 40u})
    EXPECT_EQ(seek::ScanMember(s, {.member = {&f, 0, 100, method}, .scanFileName = dir.File("scan")}),
              seek::ScanResult::MethodNotSupported);
  EXPECT_FALSE(std::filesystem::exists(dir.File("scan")));
}

TEST_F(ScanFiles, CorruptBlockKeepsTheEarlierSeekPoints) {
  const auto zb = ZlibBoundaries(stream);
  ASSERT_GE(zb.size(), 4u);
  // Set the block type bits of the block after the third boundary to 3.
  Bytes bad = stream;
  const uint64_t bit = zb[2].bitPos + 1;
  bad[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
  if (bit % 8 == 7)
    bad[bit / 8 + 1] |= 1;
  else
    bad[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8 + 1));
  const Scan scan = Run(bad);
  EXPECT_EQ(scan.result, seek::ScanResult::InvalidData);
  ASSERT_EQ(scan.items.size(), 2u);  // the third point's next block failed
  EXPECT_EQ(scan.items[1].point.Position(), zb[1].outPos);
}

TEST_F(ScanFiles, StoredBoundaryHasNoBitsLeft) {
  const Scan scan = Run(Deflate(MixedData(100000, 2), {0}));
  ASSERT_FALSE(scan.items.empty());
  for (const auto& item : scan.items) {
    EXPECT_EQ(item.point.bitCount, 0);
    EXPECT_EQ(item.point.bitBuffer, 0u);
  }
}

TEST_F(ScanFiles, ScanFileIsNeverALinkNorAnotherRunsFile) {
  WriteFile(dir.File("member"), stream);
  WriteFile(dir.File("victim"), {'k', 'e', 'e', 'p'});
  std::filesystem::create_symlink(dir.File("victim"), dir.File("scan"));
  Scan scan = ScanMemberAt(dir.File("member"), dir.File("scan"), 0, static_cast<uint32_t>(stream.size()),
                           static_cast<uint32_t>(data.size()));
  EXPECT_EQ(scan.result, seek::ScanResult::ScanFileError);
  EXPECT_EQ(ReadFile(dir.File("victim")), Bytes({'k', 'e', 'e', 'p'}));
  std::filesystem::remove(dir.File("scan"));

  // Held by another run: refused.
  const int fd = ::open(dir.File("scan").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  scan = ScanMemberAt(dir.File("member"), dir.File("scan"), 0, static_cast<uint32_t>(stream.size()),
                      static_cast<uint32_t>(data.size()));
  EXPECT_EQ(scan.result, seek::ScanResult::ScanFileError);
  ::close(fd);

  // A hard link to another file of ours, and a file of ours that this
  // program did not make (its mode tells): refused, never emptied.
  WriteFile(dir.File("victim"), {'k', 'e', 'e', 'p'});
  std::filesystem::permissions(dir.File("victim"), std::filesystem::perms(0600));
  std::filesystem::create_hard_link(dir.File("victim"), dir.File("linked"));
  WriteFile(dir.File("own"), {'o', 'w', 'n'});
  std::filesystem::permissions(dir.File("own"), std::filesystem::perms(0644));
  for (const char* name : {"linked", "own"}) {
    SCOPED_TRACE(name);
    seek::Scanner s;
    platform::File f;
    platform::Open(f, dir.File("member"), platform::Access::ReadOnly);
    EXPECT_EQ(seek::ScanMember(s, {.member = {&f, 0, static_cast<uint32_t>(stream.size()), 8},
                                   .output = seek::CountOnly(static_cast<uint32_t>(data.size())),
                                   .scanFileName = dir.File(name)}),
              seek::ScanResult::ScanFileError);
    EXPECT_EQ(s.recorder.error.sysError, std::string(name) == "linked" ? EMLINK : EACCES);
  }
  EXPECT_EQ(ReadFile(dir.File("victim")), Bytes({'k', 'e', 'e', 'p'}));
  EXPECT_EQ(ReadFile(dir.File("own")), Bytes({'o', 'w', 'n'}));

  // A leftover that no run holds is reused.
  scan = ScanMemberAt(dir.File("member"), dir.File("scan"), 0, static_cast<uint32_t>(stream.size()),
                      static_cast<uint32_t>(data.size()));
  EXPECT_EQ(scan.result, seek::ScanResult::Done);
  EXPECT_FALSE(scan.items.empty());
}

// A name longer than 255 bytes is refused, not cut: cut, it would name
// another file.
TEST_F(ScanFiles, ScanFileNameLongerThan255IsRefused) {
  WriteFile(dir.File("member"), stream);
  std::string name = dir.path + "/";
  name += std::string(seek::kMaxScanFileName + 1 - name.size(), 's');
  const std::string cut = name.substr(0, seek::kMaxScanFileName);
  WriteFile(cut, {'k', 'e', 'e', 'p'});
  seek::Scanner s;
  platform::File f;
  platform::Open(f, dir.File("member"), platform::Access::ReadOnly);
  EXPECT_EQ(seek::ScanMember(s, {.member = {&f, 0, static_cast<uint32_t>(stream.size()), 8},
                                 .output = seek::CountOnly(static_cast<uint32_t>(data.size())),
                                 .scanFileName = name}),
            seek::ScanResult::ScanFileError);
  EXPECT_EQ(s.recorder.error.sysError, ENAMETOOLONG);
  EXPECT_EQ(ReadFile(cut), Bytes({'k', 'e', 'e', 'p'}));
}

// Stored blocks, the last one final: each block starts on a byte.
Bytes StoredBlocks(const std::vector<Bytes>& blocks) {
  Bytes out;
  for (size_t i = 0; i < blocks.size(); i++) {
    const auto n = static_cast<uint16_t>(blocks[i].size());
    out.push_back(i + 1 == blocks.size() ? 1 : 0);
    for (uint16_t v : {n, static_cast<uint16_t>(~n)}) {
      out.push_back(static_cast<uint8_t>(v));
      out.push_back(static_cast<uint8_t>(v >> 8));
    }
    out.insert(out.end(), blocks[i].begin(), blocks[i].end());
  }
  return out;
}

// Output counts have 64 bits: a member whose output passes 4 GiB (its
// declared size a lie) is counted on, copied from the right place, stopped
// at twice its declared size, and its scan records every point with its
// whole positions. The run starts just below 4 GiB, as if resumed there.
TEST(ScanLargeOutput, CountsPast4GiB) {
  std::vector<Bytes> blocks;
  Bytes data;
  for (uint32_t i = 0; i < 10; i++) {
    blocks.push_back(RandomData(20000, i + 1));
    data.insert(data.end(), blocks.back().begin(), blocks.back().end());
  }
  const Bytes stream = StoredBlocks(blocks);
  TempDir dir;
  WriteFile(dir.File("m"), stream);
  platform::File f;
  platform::Open(f, dir.File("m"), platform::Access::ReadOnly);
  const seek::MemberData member{&f, 0, static_cast<uint32_t>(stream.size()), 8};
  seek::StartPoint start;
  start.point.uncompressedPos = 0xFFFF0000u;  // 64 KiB below 4 GiB
  const uint64_t base = start.point.uncompressedPos;

  // Bytes from either side of 4 GiB.
  seek::Scanner s;
  Bytes got(1000);
  uint64_t copied = 0;
  ASSERT_EQ(seek::ResumeAt(s.run, member, start, (uint64_t{1} << 32) - 300, got, copied), seek::ScanResult::Done);
  ASSERT_EQ(copied, got.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + static_cast<long>((uint64_t{1} << 32) - 300 - base)));

  // Twice a declared size of 2 GiB is passed at 4 GiB: the run stops there.
  struct Counter final : seek::RunObserver {
    uint64_t seen = 0;
    void Flushed(const uint8_t*, uint32_t n) override { seen += n; }
  } counter;
  ASSERT_EQ(seek::BeginRun(s.run, member, start), seek::ScanResult::Done);
  seek::Watch(s.run, counter);
  EXPECT_EQ(seek::Decode(s.run, seek::CountOnly(1u << 31)), seek::ScanResult::Done);
  seek::EndRun(s.run);
  EXPECT_GE(base + counter.seen, uint64_t{1} << 32);
  EXPECT_LT(counter.seen, data.size());

  // Recording: every point, on both sides of 4 GiB, its positions whole
  // through the scan file.
  std::vector<seek::SeekPointItem> items;
  ASSERT_EQ(seek::ScanMember(s, {.member = member,
                                 .start = start,
                                 .output = seek::CountOnly(0xFFFFFFFFu),
                                 .scanFileName = dir.File("scan")}),
            seek::ScanResult::Done);
  ASSERT_FALSE(seek::LoadSeekPoints(s.recorder, items));
  ASSERT_EQ(items.size(), 9u);
  for (size_t i = 0; i < items.size(); i++) {
    EXPECT_EQ(items[i].point.Position(), base + 20000 * (i + 1));
    EXPECT_EQ(items[i].point.compressedPos, 20005 * (i + 1));
  }
  EXPECT_GT(items.back().point.uncompressedPos, UINT32_MAX);

  // Past what a seek point holds (48 bits), a clear error after the points
  // below it.
  start.point.uncompressedPos = seek::scan_record::kMaxPosition + 1 - 0x10000;
  EXPECT_EQ(seek::ScanMember(s, {.member = member,
                                 .start = start,
                                 .output = seek::CountOnly(seek::scan_record::kMaxPosition),
                                 .scanFileName = dir.File("scan")}),
            seek::ScanResult::OutputTooLarge);
  ASSERT_FALSE(seek::LoadSeekPoints(s.recorder, items));
  EXPECT_EQ(items.size(), 3u);  // 20000, 40000 and 60000 past the start; 80000 is past the limit's window
}

// A resumed run stops as soon as its range is complete: a range that ends
// on a window's end, or an empty one, never reaches damage behind it.
TEST(ScanResume, StopsWhereTheRangeEnds) {
  std::vector<Bytes> blocks;
  Bytes data;
  for (uint32_t i = 0; i < 5; i++) {
    blocks.push_back(TextData(inflater::kWindowSize, i + 1));
    data.insert(data.end(), blocks.back().begin(), blocks.back().end());
  }
  Bytes stream = StoredBlocks(blocks);
  const uint64_t blockBytes = 5 + inflater::kWindowSize;
  stream[3 * blockBytes] = 0x06;  // the fourth block: block type 3, invalid
  TempDir dir;
  WriteFile(dir.File("m"), stream);
  platform::File f;
  platform::Open(f, dir.File("m"), platform::Access::ReadOnly);
  const seek::MemberData member{&f, 0, static_cast<uint32_t>(stream.size()), 8};
  seek::Run s;
  // The seek point after the first block: a whole window out, nothing pending.
  seek::StartPoint start;
  start.point.compressedPos = static_cast<uint32_t>(blockBytes);
  start.point.uncompressedPos = inflater::kWindowSize;
  struct Case {
    uint64_t from, length;
  } cases[] = {{inflater::kWindowSize, 2 * inflater::kWindowSize},  // up to the damage
               {inflater::kWindowSize + 100, 2 * inflater::kWindowSize - 100},
               {3 * inflater::kWindowSize, 0},
               {inflater::kWindowSize, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    Bytes got(c.length);
    uint64_t copied = 0;
    EXPECT_EQ(seek::ResumeAt(s, member, start, c.from, got, copied), seek::ScanResult::Done);
    ASSERT_EQ(copied, c.length);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + static_cast<long>(c.from)));
  }
  Bytes beyond(10);
  uint64_t copied = 0;
  EXPECT_EQ(seek::ResumeAt(s, member, start, 3 * inflater::kWindowSize, beyond, copied), seek::ScanResult::InvalidData);
}

// A resumed run reads back as far as the first byte it was given (by its
// seek info, or a whole window image, never before the member's start), no
// further: a match that reaches before it is invalid data, as it would be
// from the member's start.
TEST(ScanResume, NoMatchReachesBeforeWhatTheRunWasGiven) {
  constexpr uint32_t W = inflater::kWindowSize;
  struct Case {
    const char* name;
    uint32_t before;  // stored bytes, then the seek point, then a match
    uint32_t given;   // seek info: the window below the point and the previous window's bytes from here on;
                      // 0: the whole window image
    uint32_t distance;
    bool valid;
  };
  const Case cases[] = {
      {"seek info of this window only, to its first byte", 40000, W, 40000 - W, true},
      {"seek info of this window only, one before it", 40000, W, 40000 - W + 1, false},
      {"seek info from the previous window, to its first byte", 40000, 20000, 20000, true},
      {"seek info from the previous window, one before it", 40000, 20000, 20001, false},
      {"window image in the first window, to the member's start", 10000, 0, 10000, true},
      {"window image in the first window, before the member", 10000, 0, 10001, false},
      {"window image further on, a whole window back", 40000, 0, W, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = TextData(c.before, 31);
    BitWriter w;
    PutStoredBytes(w, false, data);
    PutFixedHeader(w, true);
    PutFixedMatch(w, 5, c.distance);
    for (uint8_t ch : {'x', 'y'}) PutFixedLiteral(w, ch);
    PutFixedEnd(w);
    TempDir dir;
    WriteFile(dir.File("m"), w.bytes);
    platform::File f;
    platform::Open(f, dir.File("m"), platform::Access::ReadOnly);
    const seek::MemberData member{&f, 0, w.bytes.size(), 8};

    // The point after the stored block, with its window.
    struct Take final : seek::RunObserver {
      seek::SeekPoint point;
      Bytes image = Bytes(W);
      bool taken = false;
      seek::ScanResult BlockEnded(seek::Run& run, bool last) override {
        if (!last && !taken) {
          taken = seek::PointHere(run, point);
          seek::CopyWindowImage(run, std::span<uint8_t, W>(image.data(), W));
        }
        return seek::ScanResult::Done;
      }
    } take;
    seek::Run run;
    ASSERT_EQ(seek::BeginRun(run, member, {}), seek::ScanResult::Done);
    seek::Watch(run, take);
    seek::Decode(run, seek::CountOnly(c.before + 7));
    seek::EndRun(run);
    ASSERT_TRUE(take.taken);
    ASSERT_EQ(take.point.Position(), c.before);

    Bytes info;
    const auto addRun = [&](uint32_t offset, uint32_t length) {
      for (uint32_t v : {offset, length}) info.insert(info.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
      info.insert(info.end(), take.image.begin() + offset, take.image.begin() + offset + length);
    };
    seek::StartPoint start{take.point, {}, nullptr};
    if (c.given == 0) {
      start.windowImage = take.image.data();
    } else {
      addRun(0, take.point.windowPos);
      if (c.given < W) addRun(c.given, W - c.given);
      start.seekInfo = info;
    }
    Bytes got(7);
    uint64_t copied = 0;
    const seek::ScanResult result = seek::ResumeAt(run, member, start, c.before, got, copied);
    if (!c.valid) {
      EXPECT_EQ(result, seek::ScanResult::InvalidData);
      continue;
    }
    ASSERT_EQ(result, seek::ScanResult::Done);
    ASSERT_EQ(copied, 7u);
    for (int k = 0; k < 5; k++) data.push_back(data[data.size() - c.distance]);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 5), Bytes(data.end() - 5, data.end()));
  }
}

}  // namespace

namespace {

// A run stopped by its output goes on where it stopped: reading a member
// piece by piece, with pieces that end inside blocks, inside matches and on
// window edges, gives the member; an empty range decodes nothing.
TEST(ScanContinue, PiecesMakeTheWholeMember) {
  const Bytes data = MixedData(400000, 9);
  for (const DeflateOptions& o : {DeflateOptions{6}, DeflateOptions{0}, DeflateOptions{9, Z_RLE}}) {
    const Bytes stream = Deflate(data, o);
    TempDir dir;
    WriteFile(dir.File("m"), stream);
    platform::File f;
    platform::Open(f, dir.File("m"), platform::Access::ReadOnly);
    for (size_t piece : {size_t{1000}, size_t{32768}, size_t{70001}}) {
      SCOPED_TRACE(piece);
      seek::Run s;
      ASSERT_EQ(seek::BeginRun(s, {&f, 0, static_cast<uint32_t>(stream.size()), 8}, {}), seek::ScanResult::Done);
      Bytes got;
      // Each piece starts where the run's next flush does: the bytes between
      // the last piece's end and there the run still holds.
      for (;;) {
        const uint64_t from = seek::NextOutputOffset(s);
        ASSERT_LE(from, got.size() + inflater::kWindowSize) << "the run went a window past what was asked";
        for (uint64_t k = got.size(); k < from; k++)
          got.push_back(*seek::DecodedAt(s, static_cast<int64_t>(k)));
        if (got.size() >= data.size()) break;
        Bytes out(std::min<uint64_t>(piece, data.size() - from));
        ASSERT_EQ(seek::Decode(s, seek::CopyRange(from, out)), seek::ScanResult::Done);
        ASSERT_EQ(seek::BytesCopied(s), out.size());
        got.insert(got.end(), out.begin(), out.end());
      }
      EXPECT_TRUE(got == data);
      Bytes none;
      EXPECT_EQ(seek::Decode(s, seek::CopyRange(data.size(), none)), seek::ScanResult::Done);
      seek::EndRun(s);
    }
  }
}

}  // namespace

namespace {

struct Taken {
  seek::SeekPoint point;
  Bytes window;
};

struct TakeBoundaries final : seek::RunObserver {
  std::vector<Taken> taken;
  seek::ScanResult BlockEnded(seek::Run& run, bool last) override {
    if (last) return seek::ScanResult::Done;
    Taken t{{}, Bytes(inflater::kWindowSize)};
    EXPECT_TRUE(seek::PointHere(run, t.point));
    seek::CopyWindowImage(run, std::span<uint8_t, inflater::kWindowSize>(t.window));
    taken.push_back(std::move(t));
    return seek::ScanResult::Done;
  }
};

// A reader's run, stopped by its output at arbitrary places, reports every
// block boundary with the state a scan records there; each, with its window
// image and no seek info, resumes to the member's bytes.
TEST(ScanContinue, BoundaryHookTakesExactResumablePoints) {
  const Bytes data = MixedData(500000, 12);
  for (const DeflateOptions& o : {DeflateOptions{6, 0, 0, 2, 5}, DeflateOptions{6, 0, 30000, Z_FULL_FLUSH}}) {
    const Bytes stream = Deflate(data, o);
    Bytes file = stream;
    for (uint8_t b : {0x50, 0x4B, 0x01, 0x02}) file.push_back(b);
    TempDir dir;
    WriteFile(dir.File("m"), file);
    platform::File f;
    platform::Open(f, dir.File("m"), platform::Access::ReadOnly);
    const seek::MemberData member{&f, 0, static_cast<uint32_t>(stream.size()), 8};

    TakeBoundaries observer;
    std::vector<Taken>& taken = observer.taken;
    seek::Run s;
    ASSERT_EQ(seek::BeginRun(s, member, {}), seek::ScanResult::Done);
    seek::Watch(s, observer);
    for (uint64_t from = 0; from < data.size();) {
      Bytes out(std::min<uint64_t>(77777, data.size() - from));
      ASSERT_EQ(seek::Decode(s, seek::CopyRange(from, out)), seek::ScanResult::Done);
      from += out.size();
    }
    seek::EndRun(s);

    const auto zb = ZlibBoundaries(stream);
    const ReferenceResult ref = ReferenceInflate(file, static_cast<uint32_t>(stream.size()));
    ASSERT_GE(zb.size(), 5u);
    ASSERT_EQ(taken.size(), zb.size());
    seek::Run resumer;
    for (size_t i = 0; i < taken.size(); i++) {
      SCOPED_TRACE(i);
      const seek::SeekPoint& r = taken[i].point;
      EXPECT_EQ(r.Position(), zb[i].outPos);
      EXPECT_EQ(r.compressedPos, ref.boundaries[i].compressedPos);
      EXPECT_EQ(r.bitBuffer, ref.boundaries[i].bitBuffer);
      EXPECT_EQ(r.bitCount, ref.boundaries[i].bitCount);
      EXPECT_EQ(r.seekInfoSize, 0u);
      Bytes out(std::min<uint64_t>(3 * inflater::kWindowSize, data.size() - r.Position()));
      uint64_t copied = 0;
      ASSERT_EQ(seek::ResumeAt(resumer, member, {r, {}, taken[i].window.data()}, r.Position(), out, copied),
                seek::ScanResult::Done);
      ASSERT_EQ(copied, out.size());
      EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + static_cast<long>(r.Position())));
    }
  }
}

}  // namespace
