// The C API over byte sources: the archive and the OMZ files (both
// formats) read through omz_open_source give the bytes the files give, in
// few calls; a source that fails or ends early gives a clear error and no
// wrong bytes, and the reader reads right again once it recovers. Bytes in
// front of an archive and a local header that disagrees with the central
// directory, through the C API.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "omz.h"
#include "reader/reader.h"
#include "seek/seek.h"
#include "support/deflate_streams.h"
#include "support/memory_source.h"
#include "support/zip_builder.h"

using namespace testing_support;

namespace {

// The points of member `name` of `zip`, every one kept, appended to `omz`
// as a classic or an OMZ 2 section.
void MakeOmz(const TempDir& dir, const std::string& zip, const std::string& name, const std::string& omz, bool omz2) {
  archive::ArchiveReader a;
  ASSERT_FALSE(archive::OpenZip(a, zip));
  const archive::ArchiveEntry* m = archive::FindMember(a, name);
  ASSERT_NE(m, nullptr);
  seek::Scanner s;
  ASSERT_EQ(seek::ScanMember(s, {.member = archive::DataOf(a, *m), .output = seek::CountOnly(m->uncompressedSize),
                                 .scanFileName = dir.File("scan")}),
            seek::ScanResult::Done);
  std::vector<seek::SeekPointItem> items;
  ASSERT_FALSE(seek::LoadSeekPoints(s.recorder, items));
  for (auto& item : items) item.marked = true;
  if (!omz2) {
    ASSERT_FALSE(seek::WriteOmzSection(omz, name, s.recorder.scanFile, items));
    return;
  }
  seek::Omz2Append append;
  ASSERT_FALSE(seek::AppendOmz2Section(append, omz, name, archive::DataOf(a, *m), seek::FingerprintOf(*m),
                                       s.recorder.scanFile, items, {.threads = 1}));
}

struct Files {
  TempDir dir;
  Bytes text = TextData(3000000, 5);
  Bytes stored = MixedData(300000, 6);
  std::string zip = dir.File("a.zip");
  std::string classic = dir.File("classic.omz");
  std::string omz2 = dir.File("omz2.omz");
  Files() {
    ZipMember m{"dir/m.txt", text};
    m.options = {6, 0, 0, 2, 5};  // small blocks: many seek points
    WriteFile(zip, BuildZip({{"first", TextData(5000, 1)}, m, {"s.bin", stored, 0}}).bytes);
    MakeOmz(dir, zip, "dir/m.txt", classic, false);
    MakeOmz(dir, zip, "dir/m.txt", omz2, true);
  }
};

const Files& Shared() {
  static const Files files;
  return files;
}

MemorySource SourceOf(const std::string& path) {
  MemorySource s;
  s.bytes = ReadFile(path);
  return s;
}

omz_source Of(MemorySource& s, const char* name) { return {MemorySource::ReadAt, &s, s.bytes.size(), name}; }

// Reads [offset, offset + length) of the selected member into `out`.
omz_result ReadRange(omz_reader* r, uint64_t offset, size_t length, Bytes& out) {
  out.assign(length, 0xEE);
  size_t got = 99;
  const omz_result rc = omz_read(r, out.data(), length, offset, &got);
  out.resize(rc == OMZ_OK ? got : 0);
  if (rc != OMZ_OK) {
    EXPECT_EQ(got, 0u);
  }
  return rc;
}

Bytes Slice(const Bytes& b, uint64_t offset, size_t length) {
  if (offset >= b.size()) return {};
  return Bytes(b.begin() + static_cast<long>(offset), b.begin() + static_cast<long>(std::min(b.size(), offset + length)));
}

TEST(OmzSource, RandomRangesEqualTheFiles) {
  const Files& f = Shared();
  struct Way {
    const char* title;
    bool archiveSource;
    const std::string* omz;
    bool omzSource;
  };
  const Way ways[] = {{"classic, both sources", true, &f.classic, true},
                      {"OMZ 2, both sources", true, &f.omz2, true},
                      {"OMZ 2 local, the archive a source", true, &f.omz2, false},
                      {"the archive local, OMZ 2 a source", false, &f.omz2, true}};
  for (const Way& w : ways) {
    SCOPED_TRACE(w.title);
    MemorySource archive = SourceOf(f.zip), omz = SourceOf(*w.omz);
    const omz_source a = w.archiveSource ? Of(archive, "mem://a.zip") : omz_source{nullptr, nullptr, 0, f.zip.c_str()};
    const omz_source o = w.omzSource ? Of(omz, "mem://a.omz") : omz_source{nullptr, nullptr, 0, w.omz->c_str()};
    omz_reader* r = nullptr;
    ASSERT_EQ(omz_open_source(&r, &a, &o, 1), OMZ_OK) << omz_message(r);
    ASSERT_EQ(omz_member_count(r), 3u);
    std::mt19937 rng(9);
    for (const auto& [name, truth] : {std::pair{"dir/m.txt", &f.text}, std::pair{"s.bin", &f.stored}}) {
      ASSERT_EQ(omz_select(r, name, std::strlen(name)), OMZ_OK) << omz_message(r);
      if (truth == &f.text) {
        EXPECT_GT(omz_seek_point_count(r), 20u);
      }
      for (int i = 0; i < 60; i++) {
        const uint64_t offset = rng() % (truth->size() + 10);
        const size_t length = rng() % 70000;
        Bytes got;
        ASSERT_EQ(ReadRange(r, offset, length, got), OMZ_OK) << omz_message(r);
        ASSERT_EQ(got, Slice(*truth, offset, length)) << offset << " " << length;
      }
    }
    omz_close(r);
  }
}

// A 64 KiB read at 95 % of a member: the archive's end and the member's
// local header, then its seek info and the compressed bytes to the next
// point; the OMZ 2 file's head, tail and directory, and the section's
// tables. Each in a call or two, none of them the whole file.
TEST(OmzSource, ADeepReadTakesFewCalls) {
  const Files& f = Shared();
  MemorySource archive = SourceOf(f.zip), omz = SourceOf(f.omz2);
  const omz_source a = Of(archive, "mem://a.zip"), o = Of(omz, "mem://a.omz");
  omz_reader* r = nullptr;
  ASSERT_EQ(omz_open_source(&r, &a, &o, 1), OMZ_OK) << omz_message(r);
  ASSERT_EQ(omz_select(r, "dir/m.txt", 9), OMZ_OK) << omz_message(r);
  Bytes got;
  const uint64_t offset = f.text.size() * 95 / 100;
  ASSERT_EQ(ReadRange(r, offset, 65536, got), OMZ_OK) << omz_message(r);
  EXPECT_EQ(got, Slice(f.text, offset, 65536));
  EXPECT_LE(archive.calls, 4u);
  EXPECT_LE(omz.calls, 4u);
  EXPECT_LT(archive.given, archive.bytes.size() / 2);
  omz_close(r);
}

// Every call a source makes may be the one that fails, or the first past
// where a short source ends: each C API call then succeeds with the right
// bytes or fails in words that name the source, with no bytes; once the
// source gives what it should again, the same reader reads right.
TEST(OmzSource, FailuresGiveAClearErrorAndNoWrongBytes) {
  const Files& f = Shared();
  const uint64_t offsets[] = {f.text.size() * 95 / 100, 1000, f.text.size() / 2};
  for (bool failArchive : {true, false}) {
    for (bool shortSource : {false, true}) {
      for (uint64_t k = 0; k < 10; k++) {
        SCOPED_TRACE(std::string(failArchive ? "archive" : "OMZ file") + (shortSource ? " ends early" : " fails") +
                     " from call " + std::to_string(k));
        MemorySource archive = SourceOf(f.zip), omz = SourceOf(f.omz2);
        MemorySource& bad = failArchive ? archive : omz;
        const char* badName = failArchive ? "http://host/a.zip" : "http://host/a.omz";
        const omz_source a = Of(archive, "http://host/a.zip"), o = Of(omz, "http://host/a.omz");
        // A short source ends at k tenths of its size.
        if (shortSource)
          bad.endsAt = bad.bytes.size() * k / 10;
        else
          bad.failFrom = k;
        omz_reader* r = nullptr;
        omz_result rc = omz_open_source(&r, &a, &o, 1);
        if (rc == OMZ_OK) rc = omz_select(r, "dir/m.txt", 9);
        bool failed = rc != OMZ_OK;
        for (uint64_t offset : offsets) {
          if (rc != OMZ_OK) break;
          Bytes got;
          rc = ReadRange(r, offset, 65536, got);
          if (rc == OMZ_OK) {
            EXPECT_EQ(got, Slice(f.text, offset, 65536));
          }
          failed = failed || rc != OMZ_OK;
        }
        if (!failed) {
          omz_close(r);
          continue;
        }
        EXPECT_EQ(rc, failArchive ? OMZ_ERROR_ARCHIVE : OMZ_ERROR_OMZ_FILE) << omz_message(r);
        const std::string message = omz_message(r);
        EXPECT_EQ(message.rfind(std::string(badName) + ": ", 0), 0u) << message;
        EXPECT_NE(message.find(shortSource ? "before its size" : "failed"), std::string::npos) << message;
        // The source gives its bytes again: the reader, where it opened,
        // reads right, for nothing was taken for damage.
        bad.failFrom = UINT64_MAX;
        bad.endsAt = UINT64_MAX;
        if (omz_select(r, "dir/m.txt", 9) == OMZ_OK) {
          for (uint64_t offset : offsets) {
            Bytes got;
            ASSERT_EQ(ReadRange(r, offset, 65536, got), OMZ_OK) << omz_message(r);
            EXPECT_EQ(got, Slice(f.text, offset, 65536));
          }
        }
        omz_close(r);
      }
    }
  }
}

// An archive with a stub in front reads through the C API; a member whose
// local header disagrees with the central directory cannot be selected,
// in words, and the others read as ever.
TEST(OmzSource, StubInFrontAndHeadersThatDisagree) {
  TempDir dir;
  const Bytes a = TextData(100000, 1), b = TextData(50000, 2);
  BuiltZip z = BuildZip({{"a.txt", a}, {"b.txt", b}});
  Bytes bytes(4096, 0x90);
  bytes.insert(bytes.end(), z.bytes.begin(), z.bytes.end());
  bytes[4096 + z.headerOffsets[1] + 30] = 'B';  // the local header names "B.txt"
  const std::string path = dir.File("sfx.zip");
  WriteFile(path, bytes);
  omz_reader* r = nullptr;
  ASSERT_EQ(omz_open(&r, path.c_str(), nullptr, 0), OMZ_OK) << omz_message(r);
  ASSERT_EQ(omz_member_count(r), 2u);
  EXPECT_EQ(omz_select(r, "b.txt", 5), OMZ_ERROR_DATA);
  EXPECT_EQ(std::string(omz_message(r)),
            "b.txt: its local header, at offset " + std::to_string(4096 + z.headerOffsets[1]) +
                ", disagrees with the central directory: it names the member B.txt");
  ASSERT_EQ(omz_select(r, "a.txt", 5), OMZ_OK) << omz_message(r);
  Bytes got;
  ASSERT_EQ(ReadRange(r, 0, a.size(), got), OMZ_OK) << omz_message(r);
  EXPECT_EQ(got, a);
  omz_close(r);
}

}  // namespace
