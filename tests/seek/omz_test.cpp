// OMZ sections: appended whole or not at all, only to OMZ files, one writer
// at a time, and read back.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

#include "seek/seek.h"
#include "support/seek_support.h"
#include "support/deflate_streams.h"

using namespace testing_support;

namespace {

namespace fs = std::filesystem;

struct PointSpec {
  uint32_t cpos;
  uint32_t upos;
  uint16_t wpos;
  uint8_t bits;
  Bytes info;
  bool marked;
};

// Seek points as a scan leaves them: their records in a scan file, whose
// name is gone once they are loaded, the items pointing at the seek infos.
struct Points {
  seek::Scanner scanner;
  std::vector<seek::SeekPointItem> items;
  const platform::File& file() const { return scanner.recorder.scanFile; }
};

void MakePoints(Points& p, const std::vector<PointSpec>& specs) {
  TempDir dir;
  Bytes file;
  for (const PointSpec& s : specs) {
    seek::SeekPoint r;
    r.compressedPos = s.cpos;
    r.uncompressedPos = s.upos;
    r.windowPos = s.wpos;
    r.bitCount = s.bits;
    r.bitBuffer = s.bits ? (1u << s.bits) - 1 : 0;
    r.seekInfoSize = static_cast<uint32_t>(s.info.size());
    uint8_t header[seek::scan_record::kSize];
    seek::scan_record::Encode(r, header);
    file.insert(file.end(), header, header + sizeof header);
    file.insert(file.end(), s.info.begin(), s.info.end());
  }
  WriteFile(dir.File("scan"), file);
  platform::Open(p.scanner.recorder.scanFile, dir.File("scan"), platform::Access::ReadOnly);
  ASSERT_FALSE(seek::LoadSeekPoints(p.scanner.recorder, p.items));
  EXPECT_FALSE(fs::exists(dir.File("scan")));
  ASSERT_EQ(p.items.size(), specs.size());
  for (size_t i = 0; i < specs.size(); i++) p.items[i].marked = specs[i].marked;
}

// The section a writer must append for the marked points.
Bytes SectionOf(const std::string& name, const Points& p) {
  Bytes out(name.begin(), name.end());
  out.push_back(0x00);
  for (const seek::SeekPointItem& item : p.items) {
    if (!item.marked) continue;
    uint8_t header[seek::omz_record::kSize];
    seek::omz_record::Encode(item.point, header);
    out.insert(out.end(), header, header + sizeof header);
    const Bytes info = testing_support::SeekInfoOf(p.file(), item);
    out.insert(out.end(), info.begin(), info.end());
  }
  out.push_back(seek::kOmzSectionEnd);
  return out;
}

// What a write came to: 0, the system's errno, or a refusal (below).
constexpr int kNotOmz = -static_cast<int>(platform::Status::NotOmz);
constexpr int kDamaged = -static_cast<int>(platform::Status::OmzDamaged);

int Write(const std::string& omz, const std::string& name, const Points& p, seek::OmzAppendNote* note = nullptr) {
  const platform::Error e = seek::WriteOmzSection(omz, name, p.file(), p.items, note);
  if (e && !e.message.starts_with(omz + ": ")) ADD_FAILURE() << "the message does not name the file: " << e.message;
  return e.sysError ? e.sysError : -static_cast<int>(e.status);
}

// The index of the OMZ file at `path`; the error's message, if any.
std::string Index(const std::string& path, seek::OmzIndex& index) {
  seek::OmzFile f{path, {}};
  platform::Open(f.file, path, platform::Access::ReadOnly);
  return seek::ReadOmzIndex(f, index).message;
}

std::string IndexOf(const Bytes& bytes, seek::OmzIndex& index) {
  TempDir dir;
  WriteFile(dir.File("x.omz"), bytes);
  return Index(dir.File("x.omz"), index);
}

// A valid seek info for window position `wpos`: the run below it, plus one
// byte further up.
Bytes Info(uint16_t wpos) {
  Bytes info;
  if (wpos) {
    info.assign(4 + wpos, 0xAB);
    info[0] = info[1] = 0;
    info[2] = static_cast<uint8_t>(wpos);
    info[3] = static_cast<uint8_t>(wpos >> 8);
  }
  for (uint8_t b : {0x00, 0x7F, 0x01, 0x00, 0xCD}) info.push_back(b);  // offset 32512, 1 byte
  return info;
}

// Five points, the second and fourth marked; `wide` gives them big seek infos.
std::vector<PointSpec> FiveSpecs(uint16_t wide = 0) {
  std::vector<PointSpec> specs;
  for (uint32_t i = 0; i < 5; i++) {
    const auto wpos = static_cast<uint16_t>(10 * i + wide);
    specs.push_back({1000 * i + 7, 32768 * i, wpos, static_cast<uint8_t>(i), Info(wpos), i == 1 || i == 3});
  }
  return specs;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kMagic = {'O', 'M', 'Z'};

TEST(OmzWriter, NewFileGetsMagicAndOneSection) {
  TempDir dir;
  Points p;
  MakePoints(p, FiveSpecs());
  seek::OmzAppendNote note;
  ASSERT_EQ(Write(dir.File("a.omz"), "dir/member.txt", p, &note), 0);
  EXPECT_TRUE(note.created);
  EXPECT_EQ(note.tornBytes, 0u);
  const Bytes bytes = ReadFile(dir.File("a.omz"));
  const std::string name = "dir/member.txt";
  const uint64_t info1 = p.items[1].point.seekInfoSize, info3 = p.items[3].point.seekInfoSize;
  EXPECT_EQ(bytes.size(), 3 + name.size() + 1 + 16 + 16 + 1 + info1 + info3);
  EXPECT_EQ(bytes, Concat(kMagic, SectionOf(name, p)));
  // First record: compressedPos 1007, uncompressedPos 32768, bitState 1 << 16 | 1, windowPos 10.
  const uint8_t* r = &bytes[3 + name.size() + 1];
  EXPECT_EQ(r[0] | r[1] << 8, 1007);
  EXPECT_EQ(r[4] | r[5] << 8 | r[6] << 16, 32768);
  EXPECT_EQ(r[8] | r[9] << 8 | r[10] << 16 | r[11] << 24, 0x10001);
  EXPECT_EQ(r[12] | r[13] << 8, 10);
  EXPECT_EQ(static_cast<uint64_t>(r[14] | r[15] << 8), info1);

  seek::OmzIndex index;
  ASSERT_EQ(Index(dir.File("a.omz"), index), "");
  EXPECT_TRUE(index.Whole());
  ASSERT_EQ(index.sections.size(), 1u);
  EXPECT_EQ(index.sections[0].memberName, name);
  ASSERT_EQ(index.sections[0].points.size(), 2u);
  const seek::SeekPointItem& second = index.sections[0].points[1];
  EXPECT_EQ(second.point.compressedPos, 3007u);
  EXPECT_EQ(second.point.bitCount, 3);
  EXPECT_EQ(second.point.bitBuffer, 7u);
  seek::OmzFile f;
  ASSERT_FALSE(seek::OpenOmzFile(f, dir.File("a.omz")));
  Bytes info;
  ASSERT_FALSE(seek::ReadSeekInfo(f, second, info));
  EXPECT_EQ(info, Info(30));
}

TEST(OmzWriter, AppendsBehindAnOmzFileUnchanged) {
  TempDir dir;
  Points p;
  MakePoints(p, FiveSpecs());
  for (const Bytes& old : {kMagic, Bytes{'O', 'M', 'Z', 'x', 0, 0xFF}}) {
    WriteFile(dir.File("b.omz"), old);
    seek::OmzAppendNote note;
    ASSERT_EQ(Write(dir.File("b.omz"), "m", p, &note), 0);
    EXPECT_FALSE(note.created);
    EXPECT_EQ(ReadFile(dir.File("b.omz")), Concat(old, SectionOf("m", p)));
  }
  EXPECT_EQ(SectionOf("", p).front(), 0);  // an empty name: the section starts with the zero byte
}

// A section's name ends within 256 bytes: a longer one is refused, and the
// file is neither made nor changed.
TEST(OmzWriter, NamesLongerThan255AreRefused) {
  TempDir dir;
  Points p;
  MakePoints(p, FiveSpecs());
  const int kRefused = -static_cast<int>(platform::Status::Argument);
  EXPECT_EQ(Write(dir.File("a.omz"), std::string(256, 'n'), p), kRefused);
  EXPECT_FALSE(fs::exists(dir.File("a.omz")));
  ASSERT_EQ(Write(dir.File("a.omz"), std::string(255, 'n'), p), 0);
  const Bytes written = ReadFile(dir.File("a.omz"));
  EXPECT_EQ(Write(dir.File("a.omz"), std::string(300, 'n'), p), kRefused);
  EXPECT_EQ(ReadFile(dir.File("a.omz")), written);
  seek::OmzIndex index;
  ASSERT_EQ(Index(dir.File("a.omz"), index), "");
  ASSERT_EQ(index.sections.size(), 1u);
  EXPECT_EQ(index.sections[0].memberName, std::string(255, 'n'));
}

// Whatever else the name holds is never written, and never waited on.
TEST(OmzWriter, NeverWritesWhatIsNoOmzFile) {
  TempDir dir;
  Points p;
  MakePoints(p, FiveSpecs());
  const Bytes zip = {'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0, 'd', 'a', 't', 'a', 'P', 'K', 5, 6};
  const std::vector<std::pair<const char*, Bytes>> files = {
      {"empty", {}}, {"text", {'n', 'o', 't', ' ', 'o', 'm', 'z', '\n'}}, {"archive.zip", zip}, {"two", {'O', 'M'}}};
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    WriteFile(dir.File(name), bytes);
    EXPECT_EQ(Write(dir.File(name), "m", p), kNotOmz);
    EXPECT_EQ(ReadFile(dir.File(name)), bytes);
  }
  // Through a link, the same.
  fs::create_symlink(dir.File("text"), dir.File("link.omz"));
  EXPECT_EQ(Write(dir.File("link.omz"), "m", p), kNotOmz);
  EXPECT_EQ(ReadFile(dir.File("text")), files[1].second);
  // A directory, a FIFO (nobody at its other end) and a device.
  fs::create_directory(dir.File("d.omz"));
  ASSERT_EQ(::mkfifo(dir.File("f.omz").c_str(), 0600), 0);
  for (const std::string& name : {dir.File("d.omz"), dir.File("f.omz"), std::string("/dev/null")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Write(name, "m", p), kNotOmz);
  }
  EXPECT_TRUE(fs::is_directory(dir.File("d.omz")));
  EXPECT_TRUE(fs::is_fifo(dir.File("f.omz")));
  EXPECT_EQ(seek::WriteOmzSection(dir.File("text"), "m", p.file(), p.items).message, dir.File("text") + ": not an OMZ file");
  // A folder that does not exist: nothing appears.
  EXPECT_EQ(Write(dir.File("missing/x.omz"), "m", p), ENOENT);
  EXPECT_FALSE(fs::exists(dir.File("missing")));
}

// A write that fails (the file may grow no further, as on a full disk)
// leaves the file as it was; a file it created is gone again.
TEST(OmzWriter, FailedWriteCutsTheFileBack) {
  TempDir dir;
  Points small, big;
  MakePoints(small, FiveSpecs());
  MakePoints(big, FiveSpecs(20000));
  ASSERT_EQ(Write(dir.File("c.omz"), "first", small), 0);
  const Bytes before = ReadFile(dir.File("c.omz"));

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = old;
  limit.rlim_cur = before.size() + 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const int appended = Write(dir.File("c.omz"), "second", big);
  limit.rlim_cur = 10;
  setrlimit(RLIMIT_FSIZE, &limit);
  const int created = Write(dir.File("new.omz"), "second", big);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(appended, EFBIG);
  EXPECT_EQ(ReadFile(dir.File("c.omz")), before);
  EXPECT_EQ(created, EFBIG);
  EXPECT_FALSE(fs::exists(dir.File("new.omz")));
}

// A writer killed in the middle left a section cut short: the next append
// cuts it off, says so, and the file reads whole again, its old sections
// unchanged. Cut after every byte, with records that begin with 0xFF, like
// a section's end, too.
TEST(OmzWriter, SectionCutShortIsCutOffFirst) {
  TempDir dir;
  std::vector<PointSpec> ff = FiveSpecs(300);
  for (size_t i = 0; i < ff.size(); i++) {
    ff[i].cpos = static_cast<uint32_t>(0x100 * (i + 1) + 0xFF);
    ff[i].marked = true;
  }
  for (const auto& specs : {FiveSpecs(300), ff}) {
    Points p, q;
    MakePoints(p, FiveSpecs());
    MakePoints(q, specs);
    fs::remove(dir.File("t.omz"));
    ASSERT_EQ(Write(dir.File("t.omz"), "one", p), 0);
    const Bytes first = ReadFile(dir.File("t.omz"));
    ASSERT_EQ(Write(dir.File("t.omz"), "two", q), 0);
    const Bytes whole = ReadFile(dir.File("t.omz"));
    for (uint64_t cut = first.size() + 1; cut < whole.size(); cut++) {
      SCOPED_TRACE(cut);
      const Bytes torn(whole.begin(), whole.begin() + static_cast<long>(cut));
      seek::OmzIndex index;
      ASSERT_EQ(IndexOf(torn, index), "");
      // Cut right behind an 0xFF record the file reads whole, the last
      // section shorter: its records are all sound.
      if (index.Whole()) {
        EXPECT_EQ(torn.back(), 0xFF);
        continue;
      }
      ASSERT_TRUE(index.cutShort);
      // Where a record of it begins with 0xFF, the cut section may read as
      // a shorter one that ends there: only its sound records stay.
      ASSERT_GE(index.damageAt, first.size());
      if (index.damageAt > first.size()) {
        ASSERT_EQ(index.sections.size(), 2u);
        EXPECT_EQ(torn[index.damageAt - 1], 0xFF);
      }
      WriteFile(dir.File("u.omz"), torn);
      seek::OmzAppendNote note;
      ASSERT_EQ(Write(dir.File("u.omz"), "three", p, &note), 0);
      EXPECT_EQ(note.tornAt, index.damageAt);
      EXPECT_EQ(note.tornBytes, cut - index.damageAt);
      const Bytes kept(torn.begin(), torn.begin() + static_cast<long>(index.damageAt));
      ASSERT_EQ(ReadFile(dir.File("u.omz")), Concat(kept, SectionOf("three", p)));
      ASSERT_EQ(Index(dir.File("u.omz"), index), "");
      EXPECT_TRUE(index.Whole());
    }
  }
}

// Damage before the end is no write cut short: the file is left alone, as
// a section behind the damage would never be read.
TEST(OmzWriter, DamagedFileIsLeftAlone) {
  TempDir dir;
  Points p;
  MakePoints(p, FiveSpecs());
  ASSERT_EQ(Write(dir.File("d.omz"), "one", p), 0);
  const size_t firstRecord = 3 + 3 + 1;  // behind the magic and "one", 0x00
  ASSERT_EQ(Write(dir.File("d.omz"), "two", p), 0);
  Bytes bytes = ReadFile(dir.File("d.omz"));
  bytes[firstRecord + 11] = 0x80;  // bits 24..31 of a bit state are always zero
  WriteFile(dir.File("d.omz"), bytes);
  seek::OmzIndex index;
  ASSERT_EQ(Index(dir.File("d.omz"), index), "");
  EXPECT_FALSE(index.Whole());
  EXPECT_FALSE(index.cutShort);
  EXPECT_EQ(Write(dir.File("d.omz"), "three", p), kDamaged);
  EXPECT_EQ(ReadFile(dir.File("d.omz")), bytes);
}

// Appends from many writers at once each land whole, one after the other.
TEST(OmzWriter, ConcurrentAppendsEachLandWhole) {
  TempDir dir;
  Points p, q;
  MakePoints(p, FiveSpecs());
  MakePoints(q, FiveSpecs(25000));
  constexpr int kThreads = 4, kEach = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++)
        if (Write(dir.File("c.omz"), "m" + std::to_string(t), t % 2 ? q : p) != 0) failures++;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  seek::OmzIndex index;
  ASSERT_EQ(Index(dir.File("c.omz"), index), "");
  EXPECT_TRUE(index.Whole());
  ASSERT_EQ(index.sections.size(), size_t{kThreads * kEach});
  const uint64_t expected = 3 + kThreads / 2 * kEach * (SectionOf("m0", p).size() + SectionOf("m1", q).size());
  EXPECT_EQ(index.fileSize, expected);
  for (const seek::OmzSection& s : index.sections) EXPECT_EQ(s.points.size(), 2u);
}

// A writer waits while another holds the file; if the file is gone when
// its turn comes, it writes a new file under that name, not the old one.
TEST(OmzWriter, WaitsForTheLockAndWritesTheFileThatHasTheName) {
  TempDir dir;
  Points p;
  MakePoints(p, FiveSpecs());
  ASSERT_EQ(Write(dir.File("w.omz"), "old", p), 0);
  const Bytes old = ReadFile(dir.File("w.omz"));
  const int fd = ::open(dir.File("w.omz").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::atomic<int> result{-1};
  std::thread writer([&] { result = Write(dir.File("w.omz"), "new", p); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(result, -1);
  EXPECT_EQ(ReadFile(dir.File("w.omz")), old);
  fs::rename(dir.File("w.omz"), dir.File("moved.omz"));
  ::close(fd);
  writer.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadFile(dir.File("moved.omz")), old);
  EXPECT_EQ(ReadFile(dir.File("w.omz")), Concat(kMagic, SectionOf("new", p)));
}

// A record whose first byte is 0xFF reads like a section's end; it is a
// record when its fields are valid and the rest of the file reads.
TEST(OmzReader, RecordStartingWithFF) {
  TempDir dir;
  Points first, second;
  MakePoints(first, {{0x12FF, 0, 40, 3, Info(40), true}, {0x14FF, 65536, 0, 0, Info(0), true}});
  ASSERT_EQ(Write(dir.File("c.omz"), "first", first), 0);
  MakePoints(second, {{0x1FF, 32768, 7, 1, Info(7), true}});
  ASSERT_EQ(Write(dir.File("c.omz"), "second", second), 0);

  seek::OmzIndex index;
  ASSERT_EQ(Index(dir.File("c.omz"), index), "");
  ASSERT_EQ(index.sections.size(), 2u);
  EXPECT_EQ(index.sections[0].memberName, "first");
  ASSERT_EQ(index.sections[0].points.size(), 2u);
  EXPECT_EQ(index.sections[0].points[1].point.compressedPos, 0x14FFu);
  EXPECT_EQ(index.sections[1].memberName, "second");
  ASSERT_EQ(index.sections[1].points.size(), 1u);
  EXPECT_EQ(index.sections[1].points[0].point.compressedPos, 0x1FFu);

  // A section with no record at all.
  Bytes bytes = ReadFile(dir.File("c.omz"));
  for (int b : {int{'e'}, 0, 0xFF}) bytes.push_back(static_cast<uint8_t>(b));
  ASSERT_EQ(IndexOf(bytes, index), "");
  EXPECT_TRUE(index.Whole());
  ASSERT_EQ(index.sections.size(), 3u);
  EXPECT_TRUE(index.sections[2].points.empty());
  EXPECT_NE(IndexOf({'Z', 'I', 'P'}, index), "");
  EXPECT_NE(IndexOf({}, index), "");
}

// A write that never ended leaves a torn last section: the complete ones
// before it still read, and the index says where the damage starts.
TEST(OmzReader, TornFileKeepsItsCompleteSections) {
  TempDir dir;
  Points p;
  MakePoints(p, FiveSpecs());
  ASSERT_EQ(Write(dir.File("t.omz"), "one", p), 0);
  const uint64_t firstEnd = ReadFile(dir.File("t.omz")).size();
  ASSERT_EQ(Write(dir.File("t.omz"), "two", p), 0);
  const Bytes whole = ReadFile(dir.File("t.omz"));
  seek::OmzIndex index;
  for (uint64_t cut : {whole.size() - 1, firstEnd + 1, firstEnd + 5 + 10, whole.size() - 40}) {
    SCOPED_TRACE(cut);
    ASSERT_EQ(IndexOf(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)), index), "");
    EXPECT_FALSE(index.Whole());
    EXPECT_TRUE(index.cutShort);
    EXPECT_EQ(index.damageAt, firstEnd);
    ASSERT_EQ(index.sections.size(), 1u);
    EXPECT_EQ(index.sections[0].memberName, "one");
    EXPECT_EQ(index.sections[0].points.size(), 2u);
    EXPECT_EQ(seek::OmzDamageText(index), "the section at offset " + std::to_string(firstEnd) + " of " +
                                              std::to_string(cut) +
                                              " was cut short (a write that did not finish); the 1 complete "
                                              "section(s) before it read");
  }
  // Cut inside the first section: nothing is complete.
  ASSERT_EQ(IndexOf(Bytes(whole.begin(), whole.begin() + 20), index), "");
  EXPECT_EQ(index.damageAt, seek::kOmzMagicSize);
  EXPECT_TRUE(index.sections.empty());
  // Bytes that are no section at all behind the last one.
  Bytes junk = whole;
  junk.insert(junk.end(), 300, 'j');
  ASSERT_EQ(IndexOf(junk, index), "");
  EXPECT_EQ(index.damageAt, whole.size());
  EXPECT_FALSE(index.cutShort);
  EXPECT_EQ(index.sections.size(), 2u);
}

// Only the asked member's sections are kept, each with its records.
TEST(OmzReader, OneMembersRecords) {
  TempDir dir;
  Points p;
  MakePoints(p, FiveSpecs());
  std::vector<uint64_t> offsets;
  for (const char* name : {"a", "b", "a", "b"}) {
    offsets.push_back(std::filesystem::exists(dir.File("m.omz")) ? ReadFile(dir.File("m.omz")).size() : 3);
    ASSERT_EQ(Write(dir.File("m.omz"), name, p), 0);
  }
  seek::OmzFile f;
  ASSERT_FALSE(seek::OpenOmzFile(f, dir.File("m.omz")));
  seek::OmzIndex index;
  const std::string wanted = "b";
  ASSERT_FALSE(seek::ReadOmzIndex(f, index, &wanted));
  EXPECT_TRUE(index.Whole());
  ASSERT_EQ(index.sections.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    const seek::OmzSection& s = index.sections[i];
    EXPECT_EQ(s.memberName, "b");
    EXPECT_EQ(s.offset, offsets[2 * i + 1]);
    EXPECT_EQ(s.recordCount, 2u);
    ASSERT_EQ(s.points.size(), 2u);
    EXPECT_EQ(s.points[1].point.compressedPos, 3007u);
  }
}

}  // namespace
