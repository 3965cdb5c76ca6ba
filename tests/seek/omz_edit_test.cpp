// Rewriting OMZ files: sections removed or thinned come out as the writers
// would have written them with those points only, in both formats; the old
// file stays as it was whenever the rewrite cannot be done.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "seek/seek.h"
#include "support/deflate_streams.h"
#include "support/seek_support.h"
#include "support/zip_builder.h"

using namespace testing_support;

namespace {

namespace fs = std::filesystem;

// An archive of two members of many blocks, each scanned once: their seek
// points with whole seek infos in the scanners' files.
struct Fixture {
  TempDir dir;
  std::string zipPath = dir.File("a.zip");
  archive::ArchiveReader zip;
  seek::Scanner scans[2];
  std::vector<seek::SeekPointItem> points[2];
  const char* names[2] = {"one.txt", "two.txt"};

  Fixture() {
    WriteFile(zipPath, BuildZip({ManyBlocks(names[0], 300000, 1, 6000), ManyBlocks(names[1], 200000, 2, 5000)}).bytes);
    EXPECT_FALSE(archive::OpenZip(zip, zipPath));
    for (int i = 0; i < 2; i++) {
      const archive::ArchiveEntry& m = *archive::FindMember(zip, names[i]);
      EXPECT_EQ(seek::ScanMember(scans[i], {.member = archive::DataOf(zip, m),
                                            .output = seek::CountOnly(m.uncompressedSize),
                                            .scanFileName = dir.File("scan" + std::to_string(i))}),
                seek::ScanResult::Done);
      EXPECT_FALSE(seek::LoadSeekPoints(scans[i].recorder, points[i]));
      EXPECT_GE(points[i].size(), 30u);
    }
  }

  // The points of member i that thinning by `every` keeps, marked.
  std::vector<seek::SeekPointItem> Kept(int i, uint64_t every) const { return MarkedKept(points[i], every); }
  std::vector<seek::SeekPointItem> All(int i) const { return Kept(i, 0); }

  void Classic(const std::string& path, int member, const std::vector<seek::SeekPointItem>& items) const {
    ASSERT_FALSE(seek::WriteOmzSection(path, names[member], scans[member].recorder.scanFile, items));
  }
  void Omz2(const std::string& path, int member, const std::vector<seek::SeekPointItem>& items) const {
    const archive::ArchiveEntry& m = *archive::FindMember(zip, names[member]);
    seek::Omz2Append a;
    ASSERT_FALSE(seek::AppendOmz2Section(a, path, names[member], archive::DataOf(zip, m), seek::FingerprintOf(m),
                                         scans[member].recorder.scanFile, items, {}));
  }
};

seek::OmzIndex Index(const std::string& path) {
  seek::OmzFile f;
  EXPECT_FALSE(seek::OpenOmzFile(f, path));
  seek::OmzIndex index;
  EXPECT_FALSE(seek::ReadOmzIndex(f, index));
  return index;
}

seek::SectionEdit Edit(const seek::OmzIndex& index, size_t section, seek::SectionEdit::Kind kind, uint64_t every = 0) {
  return {index.sections[section].offset, index.sections[section].memberName, kind, every};
}

std::vector<std::string> DirectoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using Kind = seek::SectionEdit::Kind;

// Sections: one, two, one again. The second is removed and the first
// thinned (the third left as it is): the file is byte for byte the one the
// writer makes from the points kept, in either format.
TEST(OmzEdit, RemovesAndThinsAsTheWritersWouldHaveWritten) {
  Fixture f;
  constexpr uint64_t kEvery = 50000;
  for (const bool two : {false, true}) {
    SCOPED_TRACE(two ? "OMZ 2" : "classic");
    const std::string path = f.dir.File(two ? "edit2.omz" : "edit.omz");
    const std::string want = f.dir.File(two ? "want2.omz" : "want.omz");
    const auto write = [&](const std::string& p, int member, const std::vector<seek::SeekPointItem>& items) {
      two ? f.Omz2(p, member, items) : f.Classic(p, member, items);
    };
    write(path, 0, f.All(0));
    write(path, 1, f.All(1));
    write(path, 0, f.All(0));
    write(want, 0, f.Kept(0, kEvery));
    write(want, 0, f.All(0));
    ASSERT_LT(f.Kept(0, kEvery).size(), f.All(0).size());
    ::chmod(path.c_str(), 0640);

    const seek::OmzIndex before = Index(path);
    ASSERT_EQ(before.sections.size(), 3u);
    seek::OmzEdited done;
    ASSERT_FALSE(seek::EditOmzFile(path, {Edit(before, 1, Kind::Remove), Edit(before, 0, Kind::Thin, kEvery)},
                                   {.archive = &f.zip}, &done));
    EXPECT_EQ(ReadFile(path), ReadFile(want));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(done.sectionsBefore, 3u);
    EXPECT_EQ(done.sectionsAfter, 2u);
    ASSERT_EQ(done.sections.size(), 2u);
    EXPECT_EQ(done.sections[0].pointsBefore, f.points[1].size());
    EXPECT_EQ(done.sections[0].pointsAfter, 0u);
    EXPECT_EQ(done.sections[1].pointsAfter, f.Kept(0, kEvery).size());
    EXPECT_EQ(done.sizeAfter, ReadFile(path).size());

    // The new file takes appends like any other.
    write(path, 1, f.All(1));
    EXPECT_TRUE(Index(path).Whole());
    EXPECT_EQ(Index(path).sections.size(), 3u);
  }
}

// Thinned to no point at all, a section goes; thinning by 0 keeps it whole.
TEST(OmzEdit, ThinningToNothingRemovesAndByZeroKeeps) {
  Fixture f;
  const std::string path = f.dir.File("t.omz");
  f.Classic(path, 0, f.All(0));
  f.Classic(path, 1, f.All(1));
  const Bytes whole = ReadFile(path);
  seek::OmzIndex index = Index(path);
  ASSERT_FALSE(seek::EditOmzFile(path, {Edit(index, 0, Kind::Thin, 0)}));
  EXPECT_EQ(ReadFile(path), whole);
  index = Index(path);
  seek::OmzEdited done;
  ASSERT_FALSE(seek::EditOmzFile(path, {Edit(index, 0, Kind::Thin, uint64_t{1} << 40)}, {}, &done));
  EXPECT_EQ(done.sections[0].pointsAfter, 0u);
  index = Index(path);
  ASSERT_EQ(index.sections.size(), 1u);
  EXPECT_EQ(index.sections[0].memberName, "two.txt");
}

// A last section cut short (a killed writer) is left out of the new file.
TEST(OmzEdit, LeavesATornSectionOut) {
  Fixture f;
  const std::string path = f.dir.File("torn.omz");
  f.Classic(path, 0, f.All(0));
  const size_t first = ReadFile(path).size();
  f.Classic(path, 1, f.All(1));
  Bytes torn = ReadFile(path);
  torn.resize(first + (torn.size() - first) / 2);
  WriteFile(path, torn);
  const seek::OmzIndex index = Index(path);
  ASSERT_TRUE(index.cutShort);
  seek::OmzEdited done;
  ASSERT_FALSE(seek::EditOmzFile(path, {Edit(index, 0, Kind::Thin, 30000)}, {}, &done));
  EXPECT_EQ(done.tornBytes, torn.size() - first);
  const seek::OmzIndex after = Index(path);
  EXPECT_TRUE(after.Whole());
  ASSERT_EQ(after.sections.size(), 1u);
  EXPECT_EQ(after.sections[0].points.size(), f.Kept(0, 30000).size());
}

// Whatever stops a rewrite, the old file is left as it was and nothing is
// left beside it.
TEST(OmzEdit, RefusalsLeaveTheFileAsItWas) {
  Fixture f;
  const std::string classic = f.dir.File("c.omz"), two = f.dir.File("two.omz"), damaged = f.dir.File("d.omz");
  f.Classic(classic, 0, f.All(0));
  f.Omz2(two, 0, f.All(0));
  f.Classic(damaged, 0, f.All(0));
  f.Classic(damaged, 1, f.All(1));
  Bytes bytes = ReadFile(damaged);
  bytes[3 + 8 + 11] = 0x80;  // the first record's bit state: never so
  WriteFile(damaged, bytes);
  // Another archive whose member of that name differs.
  const std::string otherZip = f.dir.File("other.zip");
  WriteFile(otherZip, BuildZip({ManyBlocks("one.txt", 300000, 9, 6000)}).bytes);
  archive::ArchiveReader other;
  ASSERT_FALSE(archive::OpenZip(other, otherZip));
  const std::vector<std::string> files = DirectoryEntries(f.dir.path);

  const seek::OmzIndex c = Index(classic), t = Index(two);
  struct Case {
    const char* what;
    std::string path;
    std::vector<seek::SectionEdit> edits;
    const archive::ArchiveReader* zip;
    platform::Status status;
    const char* says;
  } cases[] = {
      {"a section that is not there", classic, {{c.sections[0].offset + 1, "one.txt", Kind::Remove, 0}}, nullptr,
       platform::Status::Argument, "no section of one.txt at offset"},
      {"one section twice", classic, {Edit(c, 0, Kind::Remove), Edit(c, 0, Kind::Thin, 5)}, nullptr,
       platform::Status::Argument, "edited twice"},
      {"damage before the end", damaged, {}, nullptr, platform::Status::OmzDamaged, "damaged OMZ file"},
      {"no OMZ file", otherZip, {}, nullptr, platform::Status::NotOmz, "not an OMZ file"},
      {"OMZ 2 thinned without the archive", two, {Edit(t, 0, Kind::Thin, 50000)}, nullptr,
       platform::Status::Argument, "needs the member's archive"},
      {"OMZ 2 thinned with another archive", two, {Edit(t, 0, Kind::Thin, 50000)}, &other,
       platform::Status::OmzMismatch, "made for another version of one.txt"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Bytes before = ReadFile(k.path);
    const platform::Error e = seek::EditOmzFile(k.path, k.edits, {.archive = k.zip});
    EXPECT_EQ(e.status, k.status);
    EXPECT_NE(e.message.find(k.says), std::string::npos) << e.message;
    EXPECT_EQ(ReadFile(k.path), before);
    EXPECT_EQ(DirectoryEntries(f.dir.path), files);
  }
}

TEST(OmzEdit, PointsKeptFromTheStartOn) {
  const std::vector<uint64_t> positions = {10, 40, 90, 100, 150, 151, 400};
  EXPECT_EQ(seek::PointsKept(positions, 0), (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(seek::PointsKept(positions, 50), (std::vector<size_t>{2, 4, 6}));
  EXPECT_EQ(seek::PointsKept(positions, 10), (std::vector<size_t>{0, 1, 2, 3, 4, 6}));
  EXPECT_EQ(seek::PointsKept(positions, 500), (std::vector<size_t>{}));
}

}  // namespace
