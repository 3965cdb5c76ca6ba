// The reader: ranges of members equal their bytes, whatever the start
// point; sequential reads go on without resuming; errors are values and
// give no bytes.
#include "reader/reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "omz.h"
#include "seek/seek.h"
#include "support/deflate_streams.h"
#include "support/zip_builder.h"

using namespace testing_support;
using reader::Status;

namespace {

BuiltZip WriteZip(const std::string& path, const std::vector<ZipMember>& members) {
  BuiltZip zip = BuildZip(members);
  WriteFile(path, zip.bytes);
  return zip;
}

// Scans member `name` and appends a section with every `every`-th of its
// seek points to `omzPath`, under `sectionName` (the member's own name when
// empty). Returns the points written.
std::vector<seek::SeekPoint> MakeOmz(const TempDir& dir, const std::string& archivePath, const std::string& name,
                                      const std::string& omzPath, size_t every = 1,
                                      const std::string& sectionName = "") {
  archive::ArchiveReader zip;
  EXPECT_EQ(archive::OpenArchive(zip, archivePath), 0);
  const archive::ArchiveEntry* m = nullptr;
  for (const auto& e : zip.members)
    if (e.name == name && !m) m = &e;
  EXPECT_NE(m, nullptr);
  seek::Scanner s;
  EXPECT_EQ(seek::ScanMember(s, {.member = {&zip.ArchiveFile, m->dataOffset, m->compressedSize, m->method},
                                 .output = seek::CountOnly(m->uncompressedSize),
                                 .scanFileName = dir.File("scan")}),
            seek::ScanResult::Done);
  std::vector<seek::SeekPointItem> items;
  EXPECT_FALSE(seek::LoadSeekPoints(s.recorder, items));
  std::vector<seek::SeekPoint> kept;
  for (size_t i = 0; i < items.size(); i++) {
    items[i].marked = i % every == 0;
    if (items[i].marked) kept.push_back(items[i].point);
  }
  EXPECT_FALSE(seek::WriteOmzSection(omzPath, sectionName.empty() ? name : sectionName, s.recorder.scanFile, items));
  return kept;
}

// An archive, its OMZ files and a reader of one member.
struct Opened {
  archive::ArchiveReader archive;
  std::vector<reader::OmzFile> omz;
  reader::Reader r;
};

reader::Error Open(Opened& o, const std::string& archivePath, const std::vector<std::string>& omzPaths,
                   const std::string& member) {
  if (reader::Error e = archive::OpenZip(o.archive, archivePath)) return e;
  o.omz.resize(omzPaths.size());
  for (size_t i = 0; i < omzPaths.size(); i++)
    if (reader::Error e = seek::OpenOmzFile(o.omz[i], omzPaths[i])) return e;
  return reader::OpenMember(o.r, o.archive, member, o.omz);
}

// Reads [offset, offset + length) and checks it against the member's bytes.
void ExpectRange(reader::Reader& r, const Bytes& truth, uint64_t offset, size_t length) {
  Bytes got(length, 0xEE);
  size_t n = 99;
  const reader::Error e = reader::Read(r, offset, got, n);
  ASSERT_FALSE(e) << e.message;
  const size_t expected = offset >= truth.size() ? 0 : std::min<size_t>(length, truth.size() - offset);
  ASSERT_EQ(n, expected) << "offset " << offset << " length " << length;
  ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(n), truth.begin() + static_cast<long>(std::min<uint64_t>(offset, truth.size()))))
      << "offset " << offset << " length " << length;
}

// zlib ends a block every 2048 symbols at memory level 5: many seek points
// in a small member.
const DeflateOptions kSmallBlocks{6, 0, 0, 2, 5};

struct ReadCase {
  const char* name;
  Bytes data;
  uint16_t method;
  DeflateOptions options;
  size_t every;  // keep every so many seek points; 0: no OMZ file
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

std::vector<ReadCase> ReadCases() {
  return {
      {"text, every point", TextData(600000, 1), 8, kSmallBlocks, 1},
      {"mixed, every third point, level 9", MixedData(900000, 2), 8, {9}, 3},
      {"sync flushes: points at one position", TextData(300000, 3), 8, {6, 0, 20000, 2}, 1},
      {"fixed codes", MixedData(400000, 4), 8, {6, 4 /* Z_FIXED */}, 1},
      {"runs, no OMZ file", RunsData(500000, 5), 8, {6}, 0},
      {"text, no OMZ file", TextData(300000, 6), 8, {1}, 0},
      {"stored", RandomData(200000, 7), 0, {}, 0},
      {"empty", {}, 8, {}, 0},
      {"ten bytes", TextData(10, 8), 8, {}, 0},
  };
}

class ReaderReads : public testing::TestWithParam<ReadCase> {};

TEST_P(ReaderReads, RangesEqualTheMembersBytes) {
  const ReadCase& c = GetParam();
  TempDir dir;
  const std::string zip = dir.File("a.zip");
  WriteZip(zip, {{"first.txt", TextData(5000, 9)}, {"m", c.data, c.method, c.options}});
  std::vector<std::string> omz;
  std::vector<seek::SeekPoint> points;
  if (c.every) {
    omz.push_back(dir.File("a.omz"));
    points = MakeOmz(dir, zip, "m", omz[0], c.every);
    ASSERT_GE(points.size(), 3u);
  }
  Opened o;
  const reader::Error e = Open(o, zip, omz, "m");
  ASSERT_FALSE(e) << e.message;
  ASSERT_EQ(o.r.points.size(), points.size());
  const Bytes& truth = c.data;
  const uint64_t size = truth.size();

  // The edges: the start, the last byte, the end, past it, and all at once.
  ExpectRange(o.r, truth, 0, 1000);
  ExpectRange(o.r, truth, size ? size - 1 : 0, 10);
  ExpectRange(o.r, truth, size, 10);
  ExpectRange(o.r, truth, size + 12345, 10);
  ExpectRange(o.r, truth, 0, 0);
  ExpectRange(o.r, truth, 0, size + 100);

  // Across every seek point, and from exactly there.
  for (const seek::SeekPoint& p : points) {
    ExpectRange(o.r, truth, p.Position() >= 10 ? p.Position() - 10 : 0, 20);
    ExpectRange(o.r, truth, p.Position(), 40000);
  }

  // Random ranges in random order.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 150; i++) {
    const uint64_t offset = rng() % (size + 100);
    const size_t length = rng() % 3 == 0 ? rng() % 100 : rng() % 80000;
    ExpectRange(o.r, truth, offset, length);
  }

  // Sequential reads from the start: one run, never resumed.
  Opened fresh;
  ASSERT_FALSE(Open(fresh, zip, omz, "m"));
  for (uint64_t offset = 0; offset < size + 7001; offset += 7001) ExpectRange(fresh.r, truth, offset, 7001);
  EXPECT_EQ(fresh.r.resumes, c.method == 8 && size > 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderReads, testing::ValuesIn(ReadCases()),
                         [](const testing::TestParamInfo<ReadCase>& param) {
                           std::string n;
                           for (char ch : std::string(param.param.name)) n += std::isalnum(ch) ? ch : '_';
                           return n;
                         });

TEST(Reader, ResumesAtTheNearestPointAheadInsteadOfDecodingOn) {
  TempDir dir;
  const Bytes truth = TextData(2000000, 12);
  const std::string zip = dir.File("a.zip");
  WriteZip(zip, {{"m", truth}});
  const auto points = MakeOmz(dir, zip, "m", dir.File("a.omz"));
  ASSERT_GE(points.size(), 6u);
  Opened o;
  ASSERT_FALSE(Open(o, zip, {dir.File("a.omz")}, "m"));
  ExpectRange(o.r, truth, 0, 100);
  ASSERT_EQ(o.r.resumes, 1u);
  ASSERT_EQ(o.r.start, reader::PointList::npos);
  // A read past several seek points starts at the last one before it.
  const seek::SeekPoint& far = points[points.size() - 2];
  ExpectRange(o.r, truth, far.Position() + 5, 100);
  EXPECT_EQ(o.r.resumes, 2u);
  ASSERT_NE(o.r.start, reader::PointList::npos);
  EXPECT_EQ(o.r.points.Position(o.r.start), far.Position());
  // Going back a little stays in the run's history; going back far resumes.
  ExpectRange(o.r, truth, far.Position() + 1, 10);
  EXPECT_EQ(o.r.resumes, 2u);
  ExpectRange(o.r, truth, points[1].Position() + 1, 10);
  EXPECT_EQ(o.r.resumes, 3u);
}

TEST(Reader, ReadersShareAnArchiveAcrossThreads) {
  TempDir dir;
  const Bytes truth = MixedData(1500000, 13);
  const std::string zip = dir.File("a.zip");
  WriteZip(zip, {{"m", truth}});
  MakeOmz(dir, zip, "m", dir.File("a.omz"), 2);
  archive::ArchiveReader archive;
  ASSERT_FALSE(archive::OpenZip(archive, zip));
  std::vector<reader::OmzFile> omz(1);
  ASSERT_FALSE(seek::OpenOmzFile(omz[0], dir.File("a.omz")));
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < failures.size(); t++) {
    threads.emplace_back([&, t] {
      reader::Reader r;
      if (reader::OpenMember(r, archive, "m", omz)) {
        failures[t]++;
        return;
      }
      std::mt19937_64 rng(t);
      Bytes got(20000);
      for (int i = 0; i < 60; i++) {
        const uint64_t offset = rng() % truth.size();
        size_t n = 0;
        if (reader::Read(r, offset, got, n) || n != std::min<uint64_t>(got.size(), truth.size() - offset) ||
            !std::equal(got.begin(), got.begin() + static_cast<long>(n), truth.begin() + static_cast<long>(offset)))
          failures[t]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// ---- checkpoints ---------------------------------------------------------------

// Every checkpoint kept, never dropped; safe across threads.
struct MapStore : reader::CheckpointStore {
  std::mutex lock;
  std::map<std::pair<uint64_t, uint64_t>, std::pair<reader::Checkpoint, Bytes>> kept;
  int keeps = 0;

  bool Has(uint64_t member, uint64_t position, bool withCrc) override {
    std::lock_guard<std::mutex> hold(lock);
    const auto at = kept.find({member, position});
    return at != kept.end() && (!withCrc || at->second.first.crcKnown);
  }
  void Keep(uint64_t member, const reader::Checkpoint& c, std::span<const uint8_t> window) override {
    std::lock_guard<std::mutex> hold(lock);
    keeps++;
    kept[{member, c.point.Position()}] = {c, Bytes(window.begin(), window.end())};
  }
  bool Find(uint64_t member, uint64_t offset, uint64_t from, bool withCrc, reader::Checkpoint& c,
            std::span<uint8_t> window) override {
    std::lock_guard<std::mutex> hold(lock);
    auto at = kept.upper_bound({member, offset});
    do {
      if (at == kept.begin() || (--at)->first.first != member || at->first.second < from) return false;
    } while (withCrc && !at->second.first.crcKnown);
    c = at->second.first;
    if (!window.empty()) std::copy(at->second.second.begin(), at->second.second.end(), window.begin());
    return true;
  }
  std::vector<uint64_t> Positions() {
    std::vector<uint64_t> p;
    for (const auto& [key, value] : kept) p.push_back(key.second);
    return p;
  }
};

// A reader that decodes a member leaves a checkpoint just past every
// multiple of the spacing; other readers resume at the nearest one, and the
// bytes are the member's.
TEST(ReaderCheckpoints, ReadsLeaveCheckpointsThatLaterReadsResumeAt) {
  TempDir dir;
  const Bytes truth = MixedData(3000000, 21);
  const std::string zip = dir.File("a.zip");
  WriteZip(zip, {{"first", TextData(70000, 22)}, {"m", truth, 8, kSmallBlocks}});
  constexpr uint64_t kSpacing = 200000;
  MapStore store;
  Opened first;
  ASSERT_FALSE(Open(first, zip, {}, "m"));
  first.r.checkpoints = &store;
  first.r.checkpointSpacing = kSpacing;
  for (uint64_t offset = 0; offset < truth.size(); offset += 65536) ExpectRange(first.r, truth, offset, 65536);
  EXPECT_EQ(first.r.resumes, 1u);

  // One at the first block boundary past each multiple, and none twice when
  // the member is read again.
  std::vector<uint64_t> expected;
  for (const Boundary& b : ZlibBoundaries(Deflate(truth, kSmallBlocks)))
    if (b.outPos / kSpacing > (expected.empty() ? 0 : expected.back() / kSpacing)) expected.push_back(b.outPos);
  const std::vector<uint64_t> taken = store.Positions();
  ASSERT_GE(taken.size(), 10u);
  EXPECT_EQ(taken, expected);
  ExpectRange(first.r, truth, 0, 10);
  for (uint64_t offset = 0; offset < truth.size(); offset += 65536) ExpectRange(first.r, truth, offset, 65536);
  EXPECT_EQ(store.keeps, static_cast<int>(taken.size()));

  Opened later;
  ASSERT_FALSE(Open(later, zip, {}, "m"));
  later.r.checkpoints = &store;
  later.r.checkpointSpacing = kSpacing;
  std::mt19937_64 rng(23);
  for (int i = 0; i < 40; i++) {
    const uint64_t offset = taken[0] + rng() % (truth.size() - taken[0]);
    ExpectRange(later.r, truth, offset, 30000);
    const uint64_t nearest = *(std::upper_bound(taken.begin(), taken.end(), offset) - 1);
    EXPECT_EQ(later.r.startPosition, nearest);
  }
  EXPECT_EQ(later.r.checkpointResumes, later.r.resumes);
  // A read ahead of the run, past a checkpoint, resumes there instead of decoding on.
  const uint64_t resumes = later.r.resumes;
  ExpectRange(later.r, truth, taken[1] - 10, 20);
  ExpectRange(later.r, truth, taken[4] + 5, 20);
  EXPECT_EQ(later.r.resumes, resumes + 2);
  EXPECT_EQ(later.r.startPosition, taken[4]);
}

// Seek points of OMZ files that are close enough make checkpoints needless
// (to a run resumed at one: a run from the member's start takes them all
// the same, to carry its CRC-32 on); where they are sparse, checkpoints fill
// the gaps, and a read resumes at whichever of the two is nearer.
TEST(ReaderCheckpoints, OnlyWhereOmzPointsAreFarApart) {
  TempDir dir;
  const Bytes truth = TextData(2500000, 24);
  const std::string zip = dir.File("a.zip");
  WriteZip(zip, {{"m", truth, 8, kSmallBlocks}});
  const auto dense = MakeOmz(dir, zip, "m", dir.File("dense.omz"));
  const auto sparse = MakeOmz(dir, zip, "m", dir.File("sparse.omz"), dense.size() / 3);
  ASSERT_GE(sparse.size(), 3u);
  constexpr uint64_t kSpacing = 100000;
  for (const char* omz : {"dense.omz", "sparse.omz"}) {
    SCOPED_TRACE(omz);
    MapStore store;
    Opened o;
    ASSERT_FALSE(Open(o, zip, {dir.File(omz)}, "m"));
    o.r.checkpoints = &store;
    o.r.checkpointSpacing = kSpacing;
    const auto& points = std::string(omz) == "dense.omz" ? dense : sparse;
    for (uint64_t offset = points[0].Position(); offset < truth.size(); offset += 100000)
      ExpectRange(o.r, truth, offset, 100000);
    const std::vector<uint64_t> taken = store.Positions();
    for (uint64_t position : taken) {
      auto after = std::upper_bound(points.begin(), points.end(), position,
                                    [](uint64_t p, const seek::SeekPoint& r) { return p < r.Position(); });
      if (after != points.begin()) {
        EXPECT_GE(position - (after - 1)->Position(), kSpacing);
      }
    }
    if (std::string(omz) == "dense.omz") {
      EXPECT_TRUE(taken.empty());
      continue;
    }
    ASSERT_GE(taken.size(), 10u);
    // Past the sparse point nearer than any checkpoint, and past a checkpoint.
    ExpectRange(o.r, truth, sparse[1].Position() + 1, 10);
    EXPECT_NE(o.r.start, reader::PointList::npos);
    EXPECT_EQ(o.r.startPosition, sparse[1].Position());
    const uint64_t cp = *std::upper_bound(taken.begin(), taken.end(), sparse[1].Position());
    ExpectRange(o.r, truth, cp + 1, 10);
    EXPECT_EQ(o.r.start, reader::PointList::npos);
    EXPECT_EQ(o.r.startPosition, cp);
  }
}

TEST(ReaderCheckpoints, IndexArchiveGivesEachMemberItsPoints) {
  TempDir dir;
  const std::string zip = dir.File("a.zip");
  WriteZip(zip, {{"a", TextData(400000, 25), 8, kSmallBlocks}, {"b", MixedData(300000, 26), 8, kSmallBlocks},
                 {"a", TextData(90000, 27)}, {"c", TextData(200000, 28), 8, kSmallBlocks}});
  MakeOmz(dir, zip, "a", dir.File("x.omz"));
  MakeOmz(dir, zip, "b", dir.File("y.omz"));
  MakeOmz(dir, zip, "c", dir.File("y.omz"));
  // A section of "b" under the name "c": it cannot belong there.
  MakeOmz(dir, zip, "b", dir.File("x.omz"), 1, "c");
  Opened o;
  ASSERT_FALSE(Open(o, zip, {}, "a"));
  std::vector<reader::OmzFile> omz(2);
  ASSERT_FALSE(seek::OpenOmzFile(omz[0], dir.File("x.omz")));
  ASSERT_FALSE(seek::OpenOmzFile(omz[1], dir.File("y.omz")));
  std::vector<reader::PointList> points;
  std::vector<std::string> notes;
  ASSERT_FALSE(reader::IndexArchive(omz, o.archive, points, notes));
  ASSERT_EQ(points.size(), 4u);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("the section of c at offset"), std::string::npos) << notes[0];
  EXPECT_NE(notes[0].find("cannot belong"), std::string::npos) << notes[0];
  reader::PointList one;
  for (size_t m : {0, 1}) {
    ASSERT_FALSE(reader::IndexSeekPoints(omz, o.archive.members[m], one));
    ASSERT_FALSE(one.empty());
    ASSERT_EQ(points[m].size(), one.size());
    for (size_t k = 0; k < one.size(); k++) EXPECT_EQ(points[m].BitOffset(k), one.BitOffset(k));
  }
  EXPECT_TRUE(points[2].empty()) << "the second \"a\" is not the member its section was made of";
  EXPECT_TRUE(points[3].empty());

  // A reader opened on an entry reads that entry, whatever its name shares.
  const Bytes second = TextData(90000, 27);
  reader::Reader r;
  ASSERT_FALSE(reader::OpenEntry(r, o.archive, o.archive.members[2], omz, points[2]));
  ExpectRange(r, second, 1000, 5000);
}

// ---- errors -------------------------------------------------------------------

// The records of the one section of an OMZ file written by MakeOmz.
struct OmzBytes {
  Bytes bytes;
  std::vector<size_t> records;  // offsets of the record headers
};

OmzBytes LoadOmz(const std::string& path, size_t count) {
  OmzBytes o{ReadFile(path), {}};
  size_t pos = std::find(o.bytes.begin() + 3, o.bytes.end(), 0) - o.bytes.begin() + 1;
  for (size_t i = 0; i < count; i++) {
    o.records.push_back(pos);
    pos += 16 + seek::GetU16(o.bytes.data() + pos + 14);
  }
  return o;
}

struct Damage {
  const char* name;
  Status status;
  const char* message;
  // Changes the files: the archive's bytes (`zip`, with the member's data
  // at `data`) and the OMZ file's.
  void (*apply)(Bytes& zip, uint64_t data, OmzBytes& omz, const std::vector<seek::SeekPoint>& points);
};

void SetBit(Bytes& b, uint64_t bit) { b[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8)); }

const Damage kDamages[] = {
    {"a point beyond the compressed size", Status::OmzMismatch, "beyond its compressed size",
     [](Bytes&, uint64_t, OmzBytes& o, const std::vector<seek::SeekPoint>&) {
       seek::SetU32(o.bytes.data() + o.records[1], 50000000);
     }},
    {"a point beyond the size", Status::OmzMismatch, "beyond its size",
     [](Bytes&, uint64_t, OmzBytes& o, const std::vector<seek::SeekPoint>&) {
       seek::SetU32(o.bytes.data() + o.records.back() + 4, 32768u * 1000);
     }},
    {"points out of order", Status::OmzMismatch, "comes before",
     [](Bytes&, uint64_t, OmzBytes& o, const std::vector<seek::SeekPoint>&) {
       // Records 1 and 2 swapped.
       const size_t a = o.records[1], b = o.records[2], c = o.records[3];
       Bytes swapped(o.bytes.begin() + static_cast<long>(b), o.bytes.begin() + static_cast<long>(c));
       swapped.insert(swapped.end(), o.bytes.begin() + static_cast<long>(a), o.bytes.begin() + static_cast<long>(b));
       std::copy(swapped.begin(), swapped.end(), o.bytes.begin() + static_cast<long>(a));
     }},
    {"a resumed stretch that does not decode", Status::BadData, "invalid deflate data",
     [](Bytes& zip, uint64_t data, OmzBytes& o, const std::vector<seek::SeekPoint>& p) {
       // The block after the third seek point gets block type 3. The
       // point's first bits are in its record's bit buffer, the others in
       // the archive.
       for (uint32_t b : {1, 2}) {
         if (b < p[2].bitCount)
           o.bytes[o.records[2] + 8 + b / 8] |= static_cast<uint8_t>(1u << (b % 8));
         else
           SetBit(zip, (data + p[2].compressedPos) * 8 + (b - p[2].bitCount));
       }
     }},
    {"a member whose data does not decode", Status::BadData, "invalid deflate data",
     [](Bytes& zip, uint64_t data, OmzBytes& o, const std::vector<seek::SeekPoint>& p) {
       const uint64_t bit = (data + p[2].compressedPos) * 8 - p[2].bitCount;
       SetBit(zip, bit + 1);
       SetBit(zip, bit + 2);
       o.bytes.resize(3);  // an OMZ file without sections: decoding starts at the member's start
     }},
};

TEST(ReaderErrors, ASectionThatCannotBelongOrDataThatDoesNotDecodeGivesAnErrorAndNoBytes) {
  const Bytes truth = TextData(800000, 14);
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    const std::string zip = dir.File("a.zip"), omzPath = dir.File("a.omz");
    const auto written = WriteZip(zip, {{"m", truth, 8, kSmallBlocks}});
    const auto points = MakeOmz(dir, zip, "m", omzPath);
    ASSERT_GE(points.size(), 4u);
    Bytes zipBytes = ReadFile(zip);
    OmzBytes omz = LoadOmz(omzPath, points.size());
    d.apply(zipBytes, written.dataOffsets[0], omz, points);
    WriteFile(zip, zipBytes);
    WriteFile(omzPath, omz.bytes);

    Opened o;
    reader::Error e = Open(o, zip, {omzPath}, "m");
    if (!e) {
      // Read where the damage lies: the third seek point.
      Bytes got(5000, 0xEE);
      size_t n = 99;
      e = reader::Read(o.r, points[2].Position() + 100, got, n);
      EXPECT_EQ(n, 0u);
    }
    EXPECT_EQ(e.status, d.status) << e.message;
    EXPECT_NE(e.message.find(d.message), std::string::npos) << e.message;
  }
}

// ---- the member's CRC-32 ------------------------------------------------------

// Reads the whole member: in one read, or in pieces in order. The bytes, or
// the error.
reader::Error ReadWhole(reader::Reader& r, uint64_t size, size_t piece, Bytes& out) {
  out.assign(size, 0);
  for (uint64_t at = 0; at < size || size == 0;) {
    size_t got = 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, size - at));
    if (reader::Error e = reader::Read(r, at, std::span<uint8_t>(out).subspan(static_cast<size_t>(at), n), got))
      return e;
    if (got != n) return {Status::BadData, "short"};
    at += got;
    if (size == 0) break;
  }
  return {};
}

// Every single bit of a member's data flipped in turn: a whole read, in one
// piece or in order, fails, or gives the member's very bytes (a flip in the
// bits after the final block, which nothing reads, or one that turns a
// match into another of the same bytes). Never other bytes.
TEST(ReaderCrc, EverySingleBitFlipFailsAWholeRead) {
  const ZipMember cases[] = {
      {"deflated", TextData(1500, 40), 8, {6}},
      {"deflated, empty stored blocks among codes", MixedData(2500, 41), 8, {6, 0, 900, 3}},
      {"stored", TextData(400, 42), 0},
  };
  for (const ZipMember& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string zip = dir.File("a.zip");
    const BuiltZip built = WriteZip(zip, {{"m", c.content, c.method, c.options}});
    const Bytes& truth = c.content;
    platform::File writer;
    platform::Open(writer, zip, platform::Access::ReadWrite);
    Opened o;
    ASSERT_FALSE(Open(o, zip, {}, "m"));
    const size_t bits = built.streams[0].size() * 8;
    size_t failed = 0, same = 0;
    for (size_t bit = 0; bit < bits; bit++) {
      const uint64_t at = built.dataOffsets[0] + bit / 8;
      for (const uint8_t byte : {static_cast<uint8_t>(built.bytes[at] ^ (1u << (bit % 8))), built.bytes[at]}) {
        ASSERT_EQ(platform::TryWriteAt(writer, at, &byte, 1), 0);
        if (byte == built.bytes[at]) break;  // put back
        for (size_t piece : {truth.size() + 1, size_t{333}}) {
          reader::Error e = reader::OpenMember(o.r, o.archive, "m", o.omz);
          Bytes got;
          if (!e) e = ReadWhole(o.r, truth.size(), piece, got);
          if (e) {
            failed++;
            continue;
          }
          ASSERT_EQ(got, truth) << "bit " << bit << " flipped, read in pieces of " << piece;
          same++;
        }
      }
    }
    EXPECT_EQ(failed + same, 2 * bits);
    EXPECT_GE(failed, 2 * bits * 99 / 100);
  }
}

// The message names the member and both CRC-32s; the read gives no bytes,
// and every later read of the member fails too, wherever it starts.
TEST(ReaderCrc, ADamagedMemberFailsWithItsCrcs) {
  TempDir dir;
  const std::string zip = dir.File("a.zip");
  const Bytes truth = TextData(200000, 42);
  const BuiltZip built = WriteZip(zip, {{"dir/m.txt", truth, 0}, {"d.txt", truth}});
  Bytes bad = built.bytes;
  bad[built.dataOffsets[0] + 150000] ^= 0x20;
  WriteFile(zip, bad);
  Opened o;
  ASSERT_FALSE(Open(o, zip, {}, "dir/m.txt"));
  Bytes got;
  reader::Error e = ReadWhole(o.r, truth.size(), 65536, got);
  EXPECT_EQ(e.status, Status::BadData);
  char crcs[80];
  std::snprintf(crcs, sizeof crcs, "CRC-32 %08x where the archive says %08x",
                static_cast<uint32_t>(crc32(0, bad.data() + built.dataOffsets[0], static_cast<uInt>(truth.size()))),
                static_cast<uint32_t>(crc32(0, truth.data(), static_cast<uInt>(truth.size()))));
  EXPECT_EQ(e.message, std::string("the data of dir/m.txt is damaged: ") + crcs);
  Bytes piece(100, 0xEE);
  size_t n = 99;
  EXPECT_EQ(reader::Read(o.r, 10, piece, n).message, e.message);
  EXPECT_EQ(n, 0u);

  // The C API says the same.
  omz_reader* r = nullptr;
  ASSERT_EQ(omz_open(&r, zip.c_str(), nullptr, 0), OMZ_OK) << omz_message(r);
  ASSERT_EQ(omz_select(r, "dir/m.txt", 9), OMZ_OK) << omz_message(r);
  Bytes whole(truth.size());
  EXPECT_EQ(omz_read(r, whole.data(), whole.size(), 0, &n), OMZ_ERROR_DATA);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(std::string(omz_message(r)), e.message);
  omz_close(r);
}

// A member whose stream decodes to another size than the archive says: the
// read that reaches the declared end fails, from the start or not.
TEST(ReaderCrc, AStreamOfAnotherSizeFails) {
  TempDir dir;
  const std::string zip = dir.File("a.zip");
  const Bytes truth = TextData(100000, 43);
  for (uint64_t claimed : {truth.size() - 1, truth.size() + 1, truth.size() - 40000}) {
    SCOPED_TRACE(claimed);
    ZipMember m{"m", truth};
    m.claimedUncompressed = claimed;
    WriteZip(zip, {m});
    Opened o;
    ASSERT_FALSE(Open(o, zip, {}, "m"));
    Bytes got;
    const reader::Error e = ReadWhole(o.r, claimed, 4096, got);
    EXPECT_EQ(e.status, Status::BadData);
    EXPECT_NE(e.message.find("damaged: it decodes to"), std::string::npos) << e.message;
  }
}

// Readers of one member share checkpoints that know the CRC-32 before
// them: a reader whose decoder is given back in the middle of a whole read
// goes on from one, and the read is still checked whole at the end.
TEST(ReaderCrc, AWholeReadStaysCheckedAcrossAGivenBackDecoder) {
  const Bytes truth = MixedData(1500000, 44);
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged);
    TempDir dir;
    const std::string zip = dir.File("a.zip");
    // Level 0: stored blocks, which take a flipped bit without a decoding
    // error; an OMZ file with a seek point at each of them.
    const BuiltZip built = WriteZip(zip, {{"m", truth, 8, {0}}});
    const std::string omzPath = dir.File("a.omz");
    MakeOmz(dir, zip, "m", omzPath, 1);
    if (damaged) {
      const Bytes& stream = built.streams[0];
      const auto near = truth.begin() + 1400000;
      const auto at = std::search(stream.begin(), stream.end(), near, near + 16);
      ASSERT_NE(at, stream.end());
      Bytes bad = built.bytes;
      bad[built.dataOffsets[0] + static_cast<size_t>(at - stream.begin())] ^= 0x01;
      WriteFile(zip, bad);
    }
    MapStore store;
    Opened o;
    ASSERT_FALSE(Open(o, zip, {omzPath}, "m"));
    o.r.checkpoints = &store;
    o.r.checkpointSpacing = 100000;
    reader::Error e;
    Bytes got(truth.size());
    for (uint64_t at = 0; at < truth.size() && !e;) {
      size_t n = 0;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(65536, truth.size() - at));
      e = reader::Read(o.r, at, std::span<uint8_t>(got).subspan(static_cast<size_t>(at), want), n);
      at += n;
      // The decoder goes now and then, as the mount's do when files wait.
      if (at % (5 * 65536) == 0) reader::ReleaseDecoder(o.r);
    }
    EXPECT_GT(o.r.checkpointResumes, 0u);
    if (damaged) {
      EXPECT_EQ(e.status, Status::BadData) << e.message;
    } else {
      ASSERT_FALSE(e) << e.message;
      EXPECT_EQ(got, truth);
    }
  }
}

TEST(ReaderErrors, SectionsOfSeveralFilesMustAgree) {
  TempDir dir;
  const Bytes truth = TextData(600000, 15);
  const std::string zip = dir.File("a.zip");
  WriteZip(zip, {{"m", truth}, {"s", truth, 0}});
  const auto points = MakeOmz(dir, zip, "m", dir.File("good.omz"));
  MakeOmz(dir, zip, "m", dir.File("copy.omz"));
  OmzBytes shifted = LoadOmz(dir.File("copy.omz"), points.size());
  // The last point one window further on: the file alone is in order, but
  // it cannot tell the same story as the other.
  uint8_t* last = shifted.bytes.data() + shifted.records.back() + 4;
  seek::SetU32(last, seek::GetU32(last) - 32768);
  WriteFile(dir.File("shifted.omz"), shifted.bytes);

  Opened same, alone, disagree;
  EXPECT_FALSE(Open(alone, zip, {dir.File("shifted.omz")}, "m"));
  EXPECT_FALSE(Open(same, zip, {dir.File("good.omz"), dir.File("copy.omz")}, "m"));
  EXPECT_EQ(same.r.points.size(), points.size());  // the same points twice are kept once
  const reader::Error e = Open(disagree, zip, {dir.File("good.omz"), dir.File("shifted.omz")}, "m");
  EXPECT_EQ(e.status, Status::OmzMismatch) << e.message;

  // A stored member has no seek points.
  MakeOmz(dir, zip, "m", dir.File("stored.omz"), 1, "s");
  Opened stored;
  EXPECT_EQ(Open(stored, zip, {dir.File("stored.omz")}, "s").status, Status::OmzMismatch);
}

TEST(ReaderErrors, ArchivesMembersAndOmzFilesThatCannotBeRead) {
  TempDir dir;
  const std::string zip = dir.File("a.zip");
  WriteZip(zip, {{"deflated", TextData(1000, 16)},
                 {"bzip2", TextData(1000, 16), 12},
                 {"secret", TextData(1000, 16), 8, {}, ZipSizes::InHeader, {}, 0, false, true}});
  WriteFile(dir.File("text.txt"), {'h', 'e', 'l', 'l', 'o', '\n'});
  struct Case {
    std::string archive;
    std::vector<std::string> omz;
    std::string member;
    Status status;
    const char* message;
  } cases[] = {
      {dir.File("missing.zip"), {}, "deflated", Status::ArchiveUnreadable, "No such file"},
      {dir.File("text.txt"), {}, "deflated", Status::NotZip, "not a ZIP archive"},
      {zip, {}, "nothing", Status::NoMember, "no member named nothing"},
      {zip, {}, "bzip2", Status::Method, "method 12"},
      {zip, {}, "secret", Status::Encrypted, "encrypted"},
      {zip, {dir.File("missing.omz")}, "deflated", Status::OmzUnreadable, "No such file"},
      {zip, {dir.File("text.txt")}, "deflated", Status::NotOmz, "not an OMZ file"},
      {zip, {zip}, "deflated", Status::NotOmz, "not an OMZ file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Opened o;
    const reader::Error e = Open(o, c.archive, c.omz, c.member);
    EXPECT_EQ(e.status, c.status) << e.message;
    EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
  }
}

TEST(ReaderErrors, AnOmzFileCutShortGivesItsCompleteSectionsAndANote) {
  TempDir dir;
  const Bytes truth = TextData(500000, 18);
  const std::string zip = dir.File("a.zip");
  WriteZip(zip, {{"m", truth, 8, kSmallBlocks}});
  const auto points = MakeOmz(dir, zip, "m", dir.File("a.omz"));
  const uint64_t firstEnd = ReadFile(dir.File("a.omz")).size();
  MakeOmz(dir, zip, "m", dir.File("a.omz"), 2);
  Bytes both = ReadFile(dir.File("a.omz"));
  both.resize(firstEnd + (both.size() - firstEnd) / 2);  // a write that never ended
  WriteFile(dir.File("a.omz"), both);
  Opened o;
  const reader::Error e = Open(o, zip, {dir.File("a.omz")}, "m");
  ASSERT_FALSE(e) << e.message;
  EXPECT_EQ(o.r.points.size(), points.size());
  ASSERT_EQ(o.r.notes.size(), 1u);
  EXPECT_NE(o.r.notes[0].find("offset " + std::to_string(firstEnd) + " of " + std::to_string(both.size()) +
                              " was cut short"),
            std::string::npos)
      << o.r.notes[0];
  ExpectRange(o.r, truth, points.back().Position() + 3, 1000);

  // The C API tells the same note.
  const std::string omzPath = dir.File("a.omz");
  const char* omzFiles[] = {omzPath.c_str()};
  omz_reader* r = nullptr;
  ASSERT_EQ(omz_open(&r, zip.c_str(), omzFiles, 1), OMZ_OK) << omz_message(r);
  EXPECT_EQ(omz_note_count(r), 0u);  // nothing selected
  ASSERT_EQ(omz_select(r, "m", 1), OMZ_OK) << omz_message(r);
  EXPECT_EQ(omz_seek_point_count(r), points.size());
  ASSERT_EQ(omz_note_count(r), 1u);
  EXPECT_EQ(std::string(omz_note(r, 0)), o.r.notes[0]);
  EXPECT_EQ(omz_note(r, 1), nullptr);
  omz_close(r);
}

// ---- the C API -----------------------------------------------------------------

TEST(OmzApi, OpenSelectReadAndErrors) {
  TempDir dir;
  const Bytes truth = TextData(300000, 17);
  const std::string zip = dir.File("a.zip");
  WriteZip(zip, {{"dir/m.txt", truth, 8, kSmallBlocks}, {"s", truth, 0}});
  MakeOmz(dir, zip, "dir/m.txt", dir.File("a.omz"));
  const std::string omzPath = dir.File("a.omz");
  const char* omzFiles[] = {omzPath.c_str()};

  omz_reader* r = nullptr;
  ASSERT_EQ(omz_open(&r, zip.c_str(), omzFiles, 1), OMZ_OK) << omz_message(r);
  ASSERT_EQ(omz_member_count(r), 2u);
  omz_member info;
  ASSERT_EQ(omz_member_info(r, 0, &info), OMZ_OK);
  EXPECT_EQ(std::string(info.name, info.name_length), "dir/m.txt");
  EXPECT_EQ(info.size, truth.size());
  EXPECT_EQ(info.method, 8u);
  EXPECT_EQ(info.crc32, crc32(0, truth.data(), static_cast<uInt>(truth.size())));
  EXPECT_EQ(omz_member_info(r, 2, &info), OMZ_ERROR_ARGUMENT);

  char buf[100];
  size_t got = 7;
  EXPECT_EQ(omz_read(r, buf, sizeof buf, 0, &got), OMZ_ERROR_ARGUMENT);  // nothing selected
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(omz_select(r, "dir/m.tx", 8), OMZ_ERROR_NO_MEMBER);
  EXPECT_NE(std::string(omz_message(r)).find("no member named dir/m.tx"), std::string::npos);
  ASSERT_EQ(omz_select(r, "dir/m.txt", 9), OMZ_OK) << omz_message(r);
  EXPECT_EQ(omz_size(r), truth.size());
  EXPECT_GT(omz_seek_point_count(r), 1u);
  ASSERT_EQ(omz_read(r, buf, sizeof buf, 250000, &got), OMZ_OK);
  EXPECT_EQ(got, sizeof buf);
  EXPECT_EQ(std::memcmp(buf, truth.data() + 250000, got), 0);
  ASSERT_EQ(omz_read(r, buf, sizeof buf, truth.size() - 1, &got), OMZ_OK);
  EXPECT_EQ(got, 1u);
  ASSERT_EQ(omz_read(r, buf, sizeof buf, truth.size(), &got), OMZ_OK);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(omz_read(r, nullptr, 0, 0, &got), OMZ_OK);
  EXPECT_EQ(omz_read(r, buf, sizeof buf, 0, nullptr), OMZ_ERROR_ARGUMENT);
  // The stored member, with the same reader.
  ASSERT_EQ(omz_select(r, "s", 1), OMZ_OK);
  ASSERT_EQ(omz_read(r, buf, sizeof buf, 1000, &got), OMZ_OK);
  EXPECT_EQ(std::memcmp(buf, truth.data() + 1000, got), 0);
  omz_close(r);

  // A failed open leaves a handle with the message.
  r = nullptr;
  const std::string missing = dir.File("missing.zip");
  EXPECT_EQ(omz_open(&r, missing.c_str(), nullptr, 0), OMZ_ERROR_ARCHIVE);
  ASSERT_NE(r, nullptr);
  EXPECT_NE(std::string(omz_message(r)).find("No such file"), std::string::npos);
  EXPECT_EQ(omz_select(r, "x", 1), OMZ_ERROR_ARGUMENT);
  omz_close(r);
  EXPECT_EQ(omz_open(nullptr, zip.c_str(), nullptr, 0), OMZ_ERROR_ARGUMENT);
  EXPECT_STREQ(omz_message(nullptr), "out of memory");
  omz_close(nullptr);
}

// omz_create: what it writes reads back; its arguments and its message buffer.
TEST(OmzApi, CreateWritesAFileReadersUse) {
  TempDir dir;
  const Bytes truth = TextData(300000, 18);
  const std::string zip = dir.File("a.zip");
  WriteZip(zip, {{"m.txt", truth, 8, kSmallBlocks}, {"n.txt", truth, 8, kSmallBlocks}});
  const std::string omzPath = dir.File("a.omz");
  struct Seen {
    uint64_t done = 0, total = 0;
    int calls = 0;
  } seen;
  const char* names[] = {"n.txt"};
  omz_create_options o = {};
  o.members = names;
  o.member_count = 1;
  o.format = 2;
  o.every = 50000;
  o.progress = [](void* c, uint64_t done, uint64_t total) {
    auto& s = *static_cast<Seen*>(c);
    EXPECT_GE(done, s.done);
    s = {done, total, s.calls + 1};
  };
  o.context = &seen;
  omz_create_summary sum;
  char message[64];
  ASSERT_EQ(omz_create(zip.c_str(), omzPath.c_str(), &o, &sum, message, sizeof message), OMZ_OK) << message;
  EXPECT_EQ(sum.members, 1u);
  EXPECT_EQ(sum.format, 2);
  EXPECT_GE(sum.seek_points, 4u);
  EXPECT_GT(seen.calls, 0);
  EXPECT_EQ(seen.done, seen.total);

  omz_reader* r = nullptr;
  const char* omzFiles[] = {omzPath.c_str()};
  ASSERT_EQ(omz_open(&r, zip.c_str(), omzFiles, 1), OMZ_OK) << omz_message(r);
  ASSERT_EQ(omz_select(r, "n.txt", 5), OMZ_OK) << omz_message(r);
  EXPECT_EQ(omz_seek_point_count(r), sum.seek_points);
  char buf[100];
  size_t got = 0;
  ASSERT_EQ(omz_read(r, buf, sizeof buf, 280000, &got), OMZ_OK) << omz_message(r);
  EXPECT_EQ(std::memcmp(buf, truth.data() + 280000, got), 0);
  omz_close(r);

  // Failures: the words cut to the buffer, NUL-terminated.
  o.format = 1;
  EXPECT_EQ(omz_create(zip.c_str(), omzPath.c_str(), &o, nullptr, message, 10), OMZ_ERROR_FORMAT);
  EXPECT_EQ(std::strlen(message), 9u);
  names[0] = "none";
  o.format = 0;
  EXPECT_EQ(omz_create(zip.c_str(), omzPath.c_str(), &o, nullptr, message, sizeof message), OMZ_ERROR_NO_MEMBER);
  EXPECT_NE(std::string(message).find("no member named none"), std::string::npos);
  o.jobs = 65;
  EXPECT_EQ(omz_create(zip.c_str(), omzPath.c_str(), &o, nullptr, nullptr, 0), OMZ_ERROR_ARGUMENT);
  EXPECT_EQ(omz_create(nullptr, omzPath.c_str(), nullptr, nullptr, message, sizeof message), OMZ_ERROR_ARGUMENT);
  // With no options at all: every member, the file's own format.
  ASSERT_EQ(omz_create(zip.c_str(), omzPath.c_str(), nullptr, &sum, nullptr, 0), OMZ_OK);
  EXPECT_EQ(sum.members, 2u);
  EXPECT_EQ(sum.format, 2);
}

}  // namespace
