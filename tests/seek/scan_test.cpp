// The member scan against zlib: one seek point per block boundary, each
// resumable with nothing but its own seek info.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "seek/omz.h"
#include "seek/scan.h"
#include "support/deflate_streams.h"
#include "support/reference_inflate.h"

using namespace testing_support;

namespace {

struct Scan {
  int32_t result = 0;
  std::vector<seek::SeekPointItem> items;
};

// Scans the member stored at `dataStart` of `path`, as the program does.
Scan ScanMemberAt(const std::string& path, const std::string& scanFile, uint64_t dataStart, uint32_t compressedSize,
                  uint32_t uncompressedSize, uint32_t method = 8) {
  seek::Scanner s;
  s.Recording = true;
  s.ScanFileName = scanFile;
  s.engine.sink = {0, uncompressedSize, uncompressedSize, nullptr, 0};
  platform::File f;
  platform::Open(f, path, platform::Access::ReadOnly);
  Scan scan;
  scan.result = seek::ScanMember(s, f, dataStart, compressedSize, method, 0, 0, 0, 0, nullptr, 0);
  if (s.scanFile.IsOpen()) {
    EXPECT_EQ(seek::LoadSeekPoints(s, scan.items), 0);
  }
  platform::Close(f);
  return scan;
}

// The window as it stood at `pos`, every byte changed: what a resumed
// decoder holds where its seek info says nothing.
Bytes WrongWindow(const Bytes& truth, uint64_t pos) {
  Bytes w(inflater::kWindowSize);
  const uint64_t p = pos & inflater::kWindowMask;
  for (uint64_t off = 0; off < inflater::kWindowSize; off++) {
    const int64_t abs = static_cast<int64_t>(pos - p + off) - (off < p ? 0 : int64_t{inflater::kWindowSize});
    w[off] = static_cast<uint8_t>(~(abs >= 0 ? truth[static_cast<size_t>(abs)] : 0));
  }
  return w;
}

// Resumes at `item` with only its seek info and returns what follows,
// from the item's uncompressedPos to the end of the member.
Bytes Resume(const std::string& path, uint32_t compressedSize, const Bytes& truth, const seek::SeekPointItem& item,
             int32_t& result) {
  seek::Scanner s;
  const uint32_t total = static_cast<uint32_t>(truth.size());
  Bytes out(total - item.uncompressedPos);
  s.engine.sink = {item.uncompressedPos, item.uncompressedPos, static_cast<uint32_t>(out.size()), out.data(), 0};
  const Bytes wrong = WrongWindow(truth, uint64_t{item.uncompressedPos} + item.windowPos);
  const Bytes info = seek::SeekInfoOf(item);
  platform::File f;
  platform::Open(f, path, platform::Access::ReadOnly);
  result = seek::ScanMember(s, f, 0, compressedSize, 8, item.compressedPos, item.windowPos, item.bitBuffer,
                            item.bitCount, info.data(), item.seekInfoSize, wrong.data());
  platform::Close(f);
  out.resize(s.engine.sink.RangeCopied);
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
  ASSERT_EQ(scan.result, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.File("scan")));

  const auto zb = ZlibBoundaries(stream);
  const ReferenceResult ref = ReferenceInflate(file, static_cast<uint32_t>(stream.size()));
  ASSERT_EQ(scan.items.size(), zb.size());
  ASSERT_EQ(ref.boundaries.size(), zb.size());
  uint64_t infoTotal = 0;
  for (size_t i = 0; i < zb.size(); i++) {
    SCOPED_TRACE(i);
    const seek::SeekPointItem& item = scan.items[i];
    EXPECT_EQ(uint64_t{item.uncompressedPos} + item.windowPos, zb[i].outPos);
    EXPECT_EQ(item.uncompressedPos % inflater::kWindowSize, 0u);
    EXPECT_EQ(item.compressedPos, ref.boundaries[i].compressedPos);
    EXPECT_EQ(item.bitBuffer, ref.boundaries[i].bitBuffer);
    EXPECT_EQ(item.bitCount, ref.boundaries[i].bitCount);
    ASSERT_EQ(seek::SeekInfoOf(item).size(), item.seekInfoSize);
    ASSERT_TRUE(seek::ValidSeekInfo(seek::SeekInfoOf(item).data(), item.seekInfoSize));
    EXPECT_LE(item.seekInfoSize, seek::kWholeWindowInfoSize);
    infoTotal += item.seekInfoSize;

    int32_t result = -1;
    const Bytes rest = Resume(dir.File("member"), static_cast<uint32_t>(stream.size()), data, item, result);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(rest.size(), data.size() - item.uncompressedPos);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), data.begin() + item.uncompressedPos));
  }
  if (!zb.empty()) RecordProperty("average_seek_info", static_cast<int>(infoTotal / zb.size()));
}

INSTANTIATE_TEST_SUITE_P(Zlib, ScanStreams, ::testing::ValuesIn(kZlibCases),
                         [](const auto& info) { return std::string(info.param.name); });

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
  EXPECT_EQ(scan.result, 0);
  EXPECT_TRUE(scan.items.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.File("scan")));
}

TEST_F(ScanFiles, UnsupportedMethodCreatesNoScanFile) {
  seek::Scanner s;
  s.Recording = true;
  s.ScanFileName = dir.File("scan");
  WriteFile(dir.File("member"), stream);
  platform::File f;
  platform::Open(f, dir.File("member"), platform::Access::ReadOnly);
  EXPECT_EQ(seek::ScanMember(s, f, 0, 100, 0, 0, 0, 0, 0, nullptr, 0), inflater::kMethodNotSupported);
  EXPECT_EQ(seek::ScanMember(s, f, 0, 100, 40, 0, 0, 0, 0, nullptr, 0), inflater::kMethodNotSupported);
  EXPECT_FALSE(std::filesystem::exists(dir.File("scan")));
}

TEST_F(ScanFiles, CorruptBlockKeepsTheEarlierSeekPoints) {
  const auto zb = ZlibBoundaries(stream);
  ASSERT_GE(zb.size(), 4u);
  // Set the block type bits of the block after the third boundary to 3.
  Bytes bad = stream;
  const uint64_t bit = zb[2].bitPos + 1;
  bad[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
  if (bit % 8 == 7) bad[bit / 8 + 1] |= 1;
  else bad[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8 + 1));
  const Scan scan = Run(bad);
  EXPECT_EQ(scan.result, inflater::kInvalidData);
  ASSERT_EQ(scan.items.size(), 2u);  // the third point's next block failed
  EXPECT_EQ(uint64_t{scan.items[1].uncompressedPos} + scan.items[1].windowPos, zb[1].outPos);
}

TEST_F(ScanFiles, StoredBoundaryHasNoBitsLeft) {
  const Scan scan = Run(Deflate(MixedData(100000, 2), {0}));
  ASSERT_FALSE(scan.items.empty());
  for (const auto& item : scan.items) {
    EXPECT_EQ(item.bitCount, 0);
    EXPECT_EQ(item.bitBuffer, 0u);
  }
}

TEST_F(ScanFiles, ScanFileIsNeverALinkNorAnotherRunsFile) {
  WriteFile(dir.File("member"), stream);
  WriteFile(dir.File("victim"), {'k', 'e', 'e', 'p'});
  std::filesystem::create_symlink(dir.File("victim"), dir.File("scan"));
  Scan scan = ScanMemberAt(dir.File("member"), dir.File("scan"), 0, static_cast<uint32_t>(stream.size()),
                           static_cast<uint32_t>(data.size()));
  EXPECT_EQ(scan.result, seek::kScanFileError);
  EXPECT_EQ(ReadFile(dir.File("victim")), Bytes({'k', 'e', 'e', 'p'}));
  std::filesystem::remove(dir.File("scan"));

  // Held by another run: refused.
  const int fd = ::open(dir.File("scan").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  scan = ScanMemberAt(dir.File("member"), dir.File("scan"), 0, static_cast<uint32_t>(stream.size()),
                      static_cast<uint32_t>(data.size()));
  EXPECT_EQ(scan.result, seek::kScanFileError);
  ::close(fd);

  // A leftover that no run holds is reused.
  scan = ScanMemberAt(dir.File("member"), dir.File("scan"), 0, static_cast<uint32_t>(stream.size()),
                      static_cast<uint32_t>(data.size()));
  EXPECT_EQ(scan.result, 0);
  EXPECT_FALSE(scan.items.empty());
}

}  // namespace
