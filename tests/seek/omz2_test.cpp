// OMZ 2 files: sections made from a scan, read back through the directory
// or by walking the chunks, the same bytes whatever the number of threads,
// tails cut short by a killed writer, appends at once, and seek infos that
// hold only what is read.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <thread>

#include "seek/seek.h"
#include "seek/seek_info.h"
#include "support/deflate_streams.h"

using namespace testing_support;

namespace {

// A member of many blocks, as a file of its own (the member's data at 0).
struct Member {
  Bytes data;
  Bytes stream;
  std::string path;
  platform::File file;
  seek::Scanner scanner;  // holds the scan file with the points' whole seek infos
  std::vector<seek::SeekPointItem> points;

  seek::MemberData Data() const { return {&file, 0, stream.size(), 8}; }
  seek::omz2::Fingerprint Fingerprint() const {
    seek::omz2::Fingerprint f;
    f.crc = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
    f.compressedSize = stream.size();
    f.decodedSize = data.size();
    return f;
  }
};

void MakeMember(Member& m, const TempDir& dir, size_t size = 700000) {
  m.data = MixedData(size, 31);
  m.stream = Deflate(m.data, {6, 0, 20000, 2});
  m.path = dir.File("member");
  WriteFile(m.path, m.stream);
  platform::Open(m.file, m.path, platform::Access::ReadOnly);
  ASSERT_EQ(seek::ScanMember(m.scanner, {.member = m.Data(),
                                         .output = seek::CountOnly(m.data.size()),
                                         .scanFileName = dir.File("scan")}),
            seek::ScanResult::Done);
  ASSERT_FALSE(seek::LoadSeekPoints(m.scanner.recorder, m.points));
  ASSERT_GE(m.points.size(), 20u);
}

platform::Error Append(const Member& m, const std::string& omz, const std::string& name,
                       const std::vector<seek::SeekPointItem>& points, unsigned threads = 1,
                       uint64_t batchBytes = 16 << 20) {
  seek::Omz2Append a;
  return seek::AppendOmz2Section(a, omz, name, m.Data(), m.Fingerprint(), m.scanner.recorder.scanFile, points,
                                 {.threads = threads, .batchBytes = batchBytes});
}

seek::OmzIndex Index(const std::string& path, const std::string* only = nullptr) {
  seek::OmzFile f;
  EXPECT_FALSE(seek::OpenOmzFile(f, path));
  EXPECT_EQ(f.format, seek::OmzFormat::Omz2);
  seek::OmzIndex index;
  EXPECT_FALSE(seek::ReadOmzIndex(f, index, only));
  return index;
}

// The window at `pos` with every byte changed: what a resumed decoder holds
// where its seek info says nothing.
Bytes WrongWindow(const Bytes& truth, uint64_t pos) {
  Bytes w(seek::kWindowSize);
  const uint64_t p = pos % seek::kWindowSize;
  for (uint64_t o = 0; o < seek::kWindowSize; o++) {
    const int64_t abs = static_cast<int64_t>(pos - p + o) - (o < p ? 0 : int64_t{seek::kWindowSize});
    w[o] = static_cast<uint8_t>(~(abs >= 0 ? truth[static_cast<size_t>(abs)] : 0));
  }
  return w;
}

TEST(Omz2, SectionsReadBackAndResumeFromWhatIsRead) {
  TempDir dir;
  Member m;
  MakeMember(m, dir);
  const std::string omz = dir.File("a.omz");
  const platform::Error e = Append(m, omz, "m", m.points);
  ASSERT_FALSE(e) << e.message;
  const seek::OmzIndex index = Index(omz);
  EXPECT_TRUE(index.Whole());
  ASSERT_EQ(index.sections.size(), 1u);
  const seek::OmzSection& s = index.sections[0];
  EXPECT_EQ(s.memberName, "m");
  EXPECT_TRUE(s.hasFingerprint);
  EXPECT_EQ(s.fingerprint, m.Fingerprint());
  ASSERT_EQ(s.points.size(), m.points.size());

  seek::OmzFile f;
  ASSERT_FALSE(seek::OpenOmzFile(f, omz));
  seek::Run run;
  uint64_t classic = 0, ours = 0;
  for (size_t k = 0; k < s.points.size(); k++) {
    SCOPED_TRACE(k);
    const seek::SeekPoint& p = s.points[k].point;
    const seek::SeekPoint& q = m.points[k].point;
    EXPECT_EQ(std::tie(p.compressedPos, p.uncompressedPos, p.windowPos, p.bitBuffer, p.bitCount),
              std::tie(q.compressedPos, q.uncompressedPos, q.windowPos, q.bitBuffer, q.bitCount));
    Bytes info;
    ASSERT_FALSE(seek::ReadSeekInfo(f, s.points[k], info));
    EXPECT_LE(info.size(), q.seekInfoSize);
    classic += q.seekInfoSize;
    ours += info.size();
    // From the point on, with nothing but what it read.
    const Bytes wrong = WrongWindow(m.data, p.Position());
    Bytes out(std::min<uint64_t>(3 * seek::kWindowSize, m.data.size() - p.Position()));
    uint64_t copied = 0;
    ASSERT_EQ(seek::ResumeAt(run, m.Data(), {p, info, wrong.data()}, p.Position(), out, copied),
              seek::ScanResult::Done);
    ASSERT_EQ(copied, out.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), m.data.begin() + static_cast<long>(p.Position())));
  }
  EXPECT_LT(ours, classic / 2) << "the window below each point is not needed";

  // The check blocks are the member's, cut at every point and 64 KiB after.
  std::vector<uint64_t> positions;
  for (const auto& item : s.points) positions.push_back(item.point.Position());
  std::vector<uint32_t> want;
  seek::omz2::ForEachCheckBlock(m.data.size(), positions.data(), positions.size(), s.checkBlock,
                                [&](uint64_t from, uint64_t to) {
                                  want.push_back(static_cast<uint32_t>(
                                      crc32(0, m.data.data() + from, static_cast<uInt>(to - from))));
                                });
  EXPECT_EQ(s.checks, want);
}

// Batches on several threads give the bytes one thread gives.
TEST(Omz2, TheSameBytesWhateverTheThreads) {
  TempDir dir;
  Member m;
  MakeMember(m, dir);
  ASSERT_FALSE(Append(m, dir.File("one.omz"), "m", m.points));
  for (unsigned threads : {2u, 3u}) {
    SCOPED_TRACE(threads);
    const std::string omz = dir.File("n.omz");
    std::filesystem::remove(omz);
    ASSERT_FALSE(Append(m, omz, "m", m.points, threads, 50000));
    EXPECT_EQ(ReadFile(omz), ReadFile(dir.File("one.omz")));
  }
}

// Points that are not the member's, or a member whose data is damaged:
// nothing is written.
TEST(Omz2, PointsOrDataThatDoNotFitWriteNothing) {
  TempDir dir;
  Member m;
  MakeMember(m, dir);
  const std::string omz = dir.File("a.omz");
  std::vector<seek::SeekPointItem> moved = m.points;
  moved[5].point.bitCount ^= 1;
  EXPECT_EQ(Append(m, omz, "m", moved).status, platform::Status::OmzMismatch);
  EXPECT_FALSE(std::filesystem::exists(omz));

  ASSERT_FALSE(Append(m, omz, "first", m.points));
  const Bytes before = ReadFile(omz);
  Bytes damaged = m.stream;
  damaged[damaged.size() / 2] ^= 0x10;
  WriteFile(m.path, damaged);
  const platform::Error e = Append(m, omz, "m", m.points);
  EXPECT_TRUE(e.status == platform::Status::BadData || e.status == platform::Status::OmzMismatch) << e.message;
  EXPECT_EQ(ReadFile(omz), before);
}

// A write killed anywhere in the last append leaves the sections before it
// readable, by walking the chunks; the next append cuts the torn part off
// and writes the directory anew.
TEST(Omz2, ATailCutShortKeepsTheCompleteSections) {
  TempDir dir;
  Member m;
  MakeMember(m, dir, 200000);
  const std::vector<seek::SeekPointItem> few(m.points.begin(), m.points.begin() + 4);
  const std::string omz = dir.File("a.omz");
  ASSERT_FALSE(Append(m, omz, "one", few));
  const uint64_t first = ReadFile(omz).size();
  ASSERT_FALSE(Append(m, omz, "two", few));
  const Bytes whole = ReadFile(omz);
  // Where the second append began: the first file's directory gave way.
  const uint64_t secondAt = Index(omz).sections[1].offset;
  for (uint64_t cut = secondAt; cut < whole.size(); cut += (cut < secondAt + 200 ? 1 : 997)) {
    SCOPED_TRACE(cut);
    Bytes torn(whole.begin(), whole.begin() + static_cast<long>(cut));
    WriteFile(dir.File("t.omz"), torn);
    const seek::OmzIndex index = Index(dir.File("t.omz"));
    EXPECT_FALSE(index.Whole());
    EXPECT_TRUE(index.cutShort);
    ASSERT_EQ(index.sections.size(), 1u);
    EXPECT_EQ(index.sections[0].memberName, "one");
    EXPECT_EQ(index.sections[0].points.size(), few.size());
    ASSERT_FALSE(Append(m, dir.File("t.omz"), "three", few));
    const seek::OmzIndex again = Index(dir.File("t.omz"));
    EXPECT_TRUE(again.Whole());
    ASSERT_EQ(again.sections.size(), 2u);
    EXPECT_EQ(again.sections[1].memberName, "three");
  }
  EXPECT_LT(first, whole.size());
}

TEST(Omz2, AppendsAtOnceAllLand) {
  TempDir dir;
  Member m;
  MakeMember(m, dir, 200000);
  const std::vector<seek::SeekPointItem> few(m.points.begin(), m.points.begin() + 3);
  const std::string omz = dir.File("c.omz");
  std::vector<std::thread> threads;
  std::vector<int> failures(6, 0);
  for (size_t t = 0; t < failures.size(); t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; i++)
        if (Append(m, omz, "m" + std::to_string(t), few)) failures[t]++;
    });
  for (auto& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  const seek::OmzIndex index = Index(omz);
  EXPECT_TRUE(index.Whole());
  EXPECT_EQ(index.sections.size(), 18u);
  for (const auto& s : index.sections) EXPECT_EQ(s.points.size(), few.size());
}

// Each format is appended to in its own format only, and neither writes
// what is no OMZ file.
TEST(Omz2, FormatsKeepToThemselves) {
  TempDir dir;
  Member m;
  MakeMember(m, dir, 200000);
  std::vector<seek::SeekPointItem> few(m.points.begin(), m.points.begin() + 2);
  for (auto& item : few) item.marked = true;
  ASSERT_FALSE(seek::WriteOmzSection(dir.File("classic.omz"), "m", m.scanner.recorder.scanFile, few));
  ASSERT_FALSE(Append(m, dir.File("two.omz"), "m", few));
  const Bytes classic = ReadFile(dir.File("classic.omz")), two = ReadFile(dir.File("two.omz"));
  EXPECT_EQ(Append(m, dir.File("classic.omz"), "m", few).status, platform::Status::WrongFormat);
  EXPECT_EQ(seek::WriteOmzSection(dir.File("two.omz"), "m", m.scanner.recorder.scanFile, few).status,
            platform::Status::WrongFormat);
  WriteFile(dir.File("text"), {'t', 'e', 'x', 't'});
  EXPECT_EQ(Append(m, dir.File("text"), "m", few).status, platform::Status::NotOmz);
  EXPECT_EQ(ReadFile(dir.File("classic.omz")), classic);
  EXPECT_EQ(ReadFile(dir.File("two.omz")), two);
  EXPECT_EQ(ReadFile(dir.File("text")), Bytes({'t', 'e', 'x', 't'}));
  // The magic is no classic one.
  EXPECT_NE(two[0], 'O');
}

TEST(SeekInfo, PackedAndBackAgain) {
  const std::vector<Bytes> infos = {
      {},
      {0, 0, 3, 0, 'a', 'b', 'c'},
      {0, 0, 1, 0, 'x', 10, 0, 2, 0, 'y', 'z', 0xF0, 0x7F, 0x10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
  };
  for (const Bytes& info : infos) {
    ASSERT_TRUE(seek::ValidSeekInfo(info));
    const Bytes packed = seek::PackSeekInfo(info);
    EXPECT_LE(packed.size(), info.size() + 1);
    Bytes back;
    ASSERT_TRUE(seek::UnpackSeekInfo(packed, back));
    EXPECT_EQ(back, info);
  }
  Bytes back;
  for (const Bytes& bad : std::vector<Bytes>{{1}, {1, 0}, {1, 0, 3, 'a'}, {1, 0x80, 0x80, 0x80, 0x80, 1}, {2, 0, 1, 0, 1, 'a', 'b'}})
    EXPECT_FALSE(seek::UnpackSeekInfo(bad, back));
}

}  // namespace

namespace {

// The seek-point screen's line: columns of 10, 15 and 15, numbers past
// 2 GiB as they are, a wider number taking more room.
TEST(SeekPointText, NumbersAsTheyAre) {
  const struct {
    uint64_t cpos, upos;
    uint32_t info;
    const char* line;
  } cases[] = {
      {1007, 32768, 21, "      1007          32768             21"},
      {3000000000u, 4294934528u, 32772, "3000000000     4294934528          32772"},
      {123456789012, 5368709120, 0, "123456789012     5368709120              0"},
  };
  for (const auto& c : cases) {
    seek::SeekPoint p;
    p.compressedPos = c.cpos;
    p.uncompressedPos = c.upos;
    p.seekInfoSize = c.info;
    EXPECT_EQ(seek::SeekPointText(p), c.line);
  }
}

}  // namespace
