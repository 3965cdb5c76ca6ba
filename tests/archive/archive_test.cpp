#include "archive/archive.h"
#include "archive/crc32.h"
#include "support/little_endian.h"
#include "support/memory_source.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <sstream>


namespace fs = std::filesystem;
using archive::ArchiveEntry;
using archive::ArchiveReader;

// The largest block allocated with new while a LargestAllocation lives.
namespace {
std::atomic<bool> watchingAllocations{false};
std::atomic<size_t> largestAllocation{0};
}  // namespace

void* operator new(size_t n, const std::nothrow_t&) noexcept {
  if (watchingAllocations && n > largestAllocation) largestAllocation = n;
  return std::malloc(n ? n : 1);
}
void* operator new(size_t n) {
  if (void* p = operator new(n, std::nothrow)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

struct LargestAllocation {
  LargestAllocation() {
    largestAllocation = 0;
    watchingAllocations = true;
  }
  ~LargestAllocation() { watchingAllocations = false; }
  size_t Largest() const { return largestAllocation; }
};

// ---- building archives ------------------------------------------------------

using testing_support::Bytes;
using testing_support::ZipLayout;
using testing_support::ZipSizes;
using Sizes = ZipSizes;
using Layout = ZipLayout;

std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string Inflate(const std::string& in, size_t size) {
  const Bytes out = testing_support::ZlibInflate(AsBytes(in), size);
  EXPECT_EQ(out.size(), size);
  return AsString(out);
}

std::string Text(int lines, const char* word) {
  std::string s;
  for (int i = 0; i < lines; ++i) s += std::string(word) + " " + std::to_string(i * 7919 % 1000) + "\n";
  return s;
}

// A member in the tables below: name, content, method, sizes, extra field,
// claimed uncompressed size.
struct Member {
  Member(std::string n, const std::string& c, uint16_t method = 8, Sizes sizes = Sizes::InHeader,
         const std::string& extra = {}, uint64_t claimed = 0)
      : zip{std::move(n), AsBytes(c), method} {
    zip.options.level = 9;
    zip.sizes = sizes;
    zip.extra = AsBytes(extra);
    zip.claimedUncompressed = claimed;
  }
  testing_support::ZipMember zip;
};

Layout Prefixed(const std::string& prefix) {
  Layout l;
  l.prefix = AsBytes(prefix);
  return l;
}
Layout NoCentral() {
  Layout l;
  l.central = false;
  return l;
}
Layout Zip64End() {
  Layout l;
  l.zip64End = true;
  return l;
}
Layout Central64() {
  Layout l;
  l.central64 = true;
  return l;
}

struct Built {
  std::string bytes;
  std::vector<ArchiveEntry> entries;  // every member as a perfect reader lists it
  std::vector<std::string> data;      // compressed data of each member
};

Built Build(const std::vector<Member>& table, const Layout& layout = {}) {
  std::vector<testing_support::ZipMember> members;
  for (const Member& m : table) members.push_back(m.zip);
  const testing_support::BuiltZip z = testing_support::BuildZip(members, layout);
  Built b;
  b.bytes = AsString(z.bytes);
  for (size_t i = 0; i < members.size(); i++) {
    const auto& m = members[i];
    const uint64_t usize = m.claimedUncompressed ? m.claimedUncompressed : m.content.size();
    b.entries.push_back({m.name, m.method, z.dataOffsets[i], z.streams[i].size(), usize});
    b.data.push_back(AsString(z.streams[i]));
  }
  return b;
}

// ---- checking ---------------------------------------------------------------

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "archive-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    archive::CloseArchive(reader_);
    fs::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string ReadBack(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Opens `path` and checks that its compressed data at each dataOffset
  // gives `contents` back.
  void ExpectMembers(const std::string& path, const std::vector<std::string>& names,
                     const std::vector<std::string>& contents) {
    ASSERT_EQ(archive::OpenArchive(reader_, path), 0);
    std::string bytes = ReadBack(path);
    ASSERT_EQ(reader_.members.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      const ArchiveEntry& e = reader_.members[i];
      SCOPED_TRACE(e.name);
      EXPECT_EQ(e.name, names[i]);
      EXPECT_EQ(e.uncompressedSize, contents[i].size());
      ASSERT_LE(e.dataOffset + e.compressedSize, bytes.size());
      std::string data = bytes.substr(e.dataOffset, e.compressedSize);
      EXPECT_EQ(e.method == 8 ? Inflate(data, e.uncompressedSize) : data, contents[i]);
    }
  }

  fs::path dir_;
  ArchiveReader reader_;
};

void ExpectEntry(const ArchiveEntry& got, const ArchiveEntry& want) {
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.method, want.method);
  EXPECT_EQ(got.dataOffset, want.dataOffset);
  EXPECT_EQ(got.compressedSize, want.compressedSize);
  EXPECT_EQ(got.uncompressedSize, want.uncompressedSize);
}

struct Case {
  const char* title;
  std::vector<Member> members;
  Layout layout;
  std::vector<size_t> listed;  // indexes of the members the walk lists, in order
  std::vector<size_t> central = {};  // those the central directory lists, when they differ
};

std::vector<Case> Cases() {
  const std::string text = Text(400, "alpha");
  const std::string more = Text(300, "beta");
  const std::string n255(255, 'n'), n305(305, 'n'), n65535(65535, 'n');
  const std::string x255(255, 'x'), x300(300, 'x');
  using S = Sizes;
  return {
      {"stored then deflated", {{"A.TXT", "hello\n", 0}, {"B.TXT", text}}, {}, {0, 1}},
      {"directory member", {{"dir/", "", 0}, {"dir/f", text}}, {}, {0, 1}},
      {"empty name", {{"", text}, {"b", more}}, {}, {0, 1}},
      // Names and extra fields of any length: a deep Java source path,
      // the longest a header can give.
      {"name of 255", {{"a", text}, {n255, more}, {"c", text}}, {}, {0, 1, 2}},
      {"name of 305", {{"a", text}, {n305, more}, {"c", text}}, {}, {0, 1, 2}},
      {"name of 65535, with a descriptor", {{"a", text}, {n65535, more, 8, S::Descriptor}, {"c", text}}, {}, {0, 1, 2}},
      {"extra of 255", {{"a", text, 8, S::InHeader, x255}, {"b", more}}, {}, {0, 1}},
      {"extra of 300", {{"a", text}, {"b", more, 8, S::InHeader, x300}, {"c", text}}, {}, {0, 1, 2}},
      {"descriptor with signature",
       {{"a", text, 8, S::Descriptor}, {"b", more, 0, S::Descriptor}, {"c", text}}, {}, {0, 1, 2}},
      {"descriptor without signature",
       {{"a", text, 8, S::DescriptorNoSig}, {"b", more, 0, S::DescriptorNoSig}, {"c", text}}, {}, {0, 1, 2}},
      {"empty stored member with descriptor", {{"e", "", 0, S::DescriptorNoSig}, {"f", text}}, {}, {0, 1}},
      {"ZIP64 extra field", {{"a", text, 8, S::Zip64}, {"b", more, 0, S::Zip64}, {"c", text}}, {}, {0, 1, 2}},
      {"ZIP64 descriptor", {{"a", text, 8, S::Zip64Descriptor}, {"b", more, 0, S::Zip64DescriptorNoSig},
                            {"e", "", 0, S::Zip64Descriptor}, {"c", text}}, {}, {0, 1, 2, 3}},
      // Empty members, where a 32-bit reading of a 64-bit descriptor agrees
      // with the central directory too.
      {"64-bit descriptor without ZIP64 extra field",
       {{"e", "", 0, S::WideDescriptor}, {"a", text, 8, S::WideDescriptor}, {"c", text}}, {}, {0, 1, 2}},
      {"ZIP64 end records", {{"a", text, 8, S::Descriptor}, {"b", more}}, Zip64End(), {0, 1}},
      {"ZIP64 central values", {{"a", text, 8, S::Descriptor}, {"b", more}}, Central64(), {0, 1}},
      {"member of 4 GiB or more is listed",
       {{"a", text}, {"big", more, 8, S::Zip64, "", 5ull << 30}, {"c", text}}, {}, {0, 1, 2}},
      {"stub in front", {{"a", text}}, Prefixed("MZ stub of a self-extractor"), {}, {0}},
  };
}

// The walk from the first byte, and the list from the central directory
// with each member located: the same members, the same data.
TEST_F(ArchiveTest, ListsMembersInArchiveOrder) {
  for (const Case& c : Cases()) {
    for (bool walk : {true, false}) {
      SCOPED_TRACE(std::string(c.title) + (walk ? ", the walk" : ", the list"));
      Built b = Build(c.members, c.layout);
      const std::vector<size_t>& listed = walk || c.central.empty() ? c.listed : c.central;
      if (walk) {
        ASSERT_EQ(archive::OpenArchive(reader_, Write("case.zip", b.bytes)), 0);
      } else {
        ASSERT_FALSE(archive::OpenZip(reader_, Write("case.zip", b.bytes)));
        EXPECT_TRUE(reader_.fromCentral);
      }
      ASSERT_EQ(reader_.members.size(), listed.size());
      for (size_t i = 0; i < listed.size(); ++i) {
        ArchiveEntry m = reader_.members[i];
        EXPECT_EQ(m.located, walk);
        ASSERT_FALSE(archive::Locate(reader_, m));
        ExpectEntry(m, b.entries[listed[i]]);
        const std::string& data = b.data[listed[i]];
        EXPECT_EQ(b.bytes.substr(m.dataOffset, data.size()), data);
      }
      archive::CloseArchive(reader_);
    }
  }
}

// Bytes put in front of an archive whose offsets do not count them (a
// self-extracting stub prepended): the list finds the members where they
// are, with the classic and the ZIP64 end records; the walk lists nothing.
TEST_F(ArchiveTest, BytesInFrontAreAllowedFor) {
  const std::string stub = "MZ" + std::string(5000, '\x90') + "PK\x03\x04 not a header";
  for (const Layout& layout : {Layout{}, Zip64End(), Central64()}) {
    Built b = Build({{"a", Text(400, "a")}, {"b", Text(300, "b"), 0}, {"c", Text(200, "c"), 8, Sizes::Descriptor}},
                    layout);
    const std::string path = Write("sfx.zip", stub + b.bytes);
    ASSERT_FALSE(archive::OpenZip(reader_, path));
    ASSERT_EQ(reader_.members.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      ArchiveEntry m = reader_.members[i];
      ASSERT_FALSE(archive::Locate(reader_, m));
      EXPECT_EQ(m.headerOffset, stub.size() + b.entries[i].dataOffset - 30 - 1);
      EXPECT_EQ(m.dataOffset, stub.size() + b.entries[i].dataOffset);
      EXPECT_EQ(archive::DataOf(reader_, reader_.members[i]).dataStart, m.dataOffset);
    }
    archive::CloseArchive(reader_);
    ASSERT_EQ(archive::OpenArchive(reader_, path), 0);
    EXPECT_TRUE(reader_.members.empty());
    EXPECT_EQ(reader_.walkEnd, archive::WalkEnd::NoLocalHeader);
    archive::CloseArchive(reader_);
  }
}

// A local header that disagrees with its central entry, or is not where the
// central directory puts it, is an error for that member, in words; the
// other members read as ever.
TEST_F(ArchiveTest, LocalHeaderThatDisagreesIsAnErrorForItsMember) {
  const Built b = Build({{"first", Text(100, "f")}, {"mid.txt", Text(300, "m")}, {"last", Text(50, "l"), 0}});
  const size_t header = b.entries[1].dataOffset - 30 - 7;  // the middle member's local header
  ASSERT_EQ(b.bytes.substr(header, 4), "PK\x03\x04");
  struct Damage {
    size_t at;
    std::string bytes;
    const char* says;
  };
  const Damage damages[] = {
      {header, "PK\x01\x02", "there is none where it says"},
      {header + 30, "M", "it names the member Mid.txt"},
      {header + 8, std::string("\0\0", 2), "compression method 0, where the central directory says 8"},
      {header + 6, "\x01", "it says the member is encrypted"},
      {header + 14, "\xAB", "another CRC-32"},
      {header + 22, "\x01\x02", "sizes"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.says);
    std::string bytes = b.bytes;
    bytes.replace(d.at, d.bytes.size(), d.bytes);
    ASSERT_FALSE(archive::OpenZip(reader_, Write("bad.zip", bytes)));
    ASSERT_EQ(reader_.members.size(), 3u);
    ArchiveEntry m = reader_.members[1];
    const platform::Error e = archive::Locate(reader_, m);
    EXPECT_EQ(e.status, platform::Status::BadData);
    EXPECT_NE(e.message.find("mid.txt: its local header, at offset " + std::to_string(header) +
                             ", disagrees with the central directory: " + d.says),
              std::string::npos)
        << e.message;
    EXPECT_FALSE(m.located);
    for (size_t i : {0, 2}) {
      ArchiveEntry other = reader_.members[i];
      ASSERT_FALSE(archive::Locate(reader_, other));
      EXPECT_EQ(other.dataOffset, b.entries[i].dataOffset);
    }
    archive::CloseArchive(reader_);
  }
  // Data that runs past the end: the central directory's size is too large.
  std::string bytes = b.bytes;
  const size_t cd = bytes.rfind("PK\x01\x02");  // the last member's central header
  bytes.replace(cd + 20, 4, "\xFF\xFF\xFF\x0F");
  bytes.replace(cd + 24, 4, "\xFF\xFF\xFF\x0F");
  bytes.replace(b.entries[2].dataOffset - 30 - 4 + 18, 8, "\xFF\xFF\xFF\x0F\xFF\xFF\xFF\x0F");
  ASSERT_FALSE(archive::OpenZip(reader_, Write("past.zip", bytes)));
  ArchiveEntry m = reader_.members[2];
  EXPECT_EQ(archive::Locate(reader_, m).message, "last: its data runs past the end of the archive");
}

// An archive cut short has no end record: the walk lists what is complete.
TEST_F(ArchiveTest, ArchiveWithoutCentralDirectoryIsWalked) {
  const Built b = Build({{"a", Text(100, "a")}, {"b", Text(100, "b")}, {"c", Text(100, "c")}});
  const std::string path = Write("cut.zip", b.bytes.substr(0, b.entries[2].dataOffset + 3));
  ASSERT_FALSE(archive::OpenZip(reader_, path));
  EXPECT_FALSE(reader_.fromCentral);
  ASSERT_EQ(reader_.members.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_TRUE(reader_.members[i].located);
    ExpectEntry(reader_.members[i], b.entries[i]);
  }
  EXPECT_EQ(reader_.walkEnd, archive::WalkEnd::DataPastEnd);
}

// 15,000 members listed from a source: the tail and the central directory,
// two calls whatever the members; locating one member is one more.
TEST_F(ArchiveTest, ListingFromASourceTakesFewReads) {
  std::vector<testing_support::ZipMember> members;
  for (int i = 0; i < 15000; i++)
    members.push_back({"src/java.base/share/classes/java/util/File" + std::to_string(i) + ".java",
                       AsBytes(Text(3, "class")), static_cast<uint16_t>(i % 2 ? 8 : 0)});
  const testing_support::BuiltZip z = testing_support::BuildZip(members);
  testing_support::MemorySource s;
  s.bytes = z.bytes;
  platform::File f;
  platform::OpenSource(f, {testing_support::MemorySource::ReadAt, &s, s.bytes.size()}, "mem://jdk.zip");
  ASSERT_FALSE(archive::OpenZip(reader_, std::move(f)));
  EXPECT_EQ(s.calls, 2u);
  ASSERT_EQ(reader_.members.size(), members.size());
  const uint64_t listing = s.calls;
  ArchiveEntry m = *archive::FindMember(reader_, members[7777].name);
  ASSERT_FALSE(archive::Locate(reader_, m));
  EXPECT_EQ(m.dataOffset, z.dataOffsets[7777]);
  EXPECT_EQ(s.calls, listing + 1);
  // The central directory, the tail and the piece around the header.
  const std::string central = "PK\x01\x02";
  const auto cd = std::search(z.bytes.begin(), z.bytes.end(), central.begin(), central.end());
  EXPECT_LE(s.given, static_cast<uint64_t>(z.bytes.end() - cd) + 2 * 65536 + 100);
}

TEST_F(ArchiveTest, FirstStoredMemberDataFollowsItsHeader) {
  Built b = Build({{"A.TXT", "hello\n", 0}, {"B.TXT", Text(50, "x")}});
  ASSERT_EQ(archive::OpenArchive(reader_, Write("a.zip", b.bytes)), 0);
  ASSERT_EQ(reader_.members.size(), 2u);
  EXPECT_EQ(reader_.members[0].dataOffset, 30u + 5u);
  EXPECT_EQ(reader_.members[0].method, 0u);
  EXPECT_EQ(reader_.members[1].method, 8u);
  EXPECT_EQ(reader_.members[1].dataOffset, 35u + 6u + 30u + 5u);
}

// Cut at every length: the members whose header, name and extra field are
// complete are listed (even when their data is cut), nothing else, and the
// program is never stopped. Length 0 is the empty file.
TEST_F(ArchiveTest, TruncatedArchiveKeepsCompleteHeaders) {
  Built b = Build({{"one", Text(20, "a"), 0}, {"two", Text(30, "b"), 8, Sizes::InHeader, "ex"}, {"three", "3"}});
  for (size_t len = 0; len <= b.bytes.size(); ++len) {
    SCOPED_TRACE(len);
    ASSERT_EQ(archive::OpenArchive(reader_, Write("cut.zip", b.bytes.substr(0, len))), 0);
    size_t complete = 0;
    while (complete < b.entries.size() && b.entries[complete].dataOffset <= len) ++complete;
    ASSERT_EQ(reader_.members.size(), complete);
    for (size_t i = 0; i < complete; ++i) ExpectEntry(reader_.members[i], b.entries[i]);
    archive::CloseArchive(reader_);
  }
}

TEST_F(ArchiveTest, DescriptorMemberWithoutCentralDirectoryEndsTheWalk) {
  Built b = Build({{"a", Text(40, "a"), 8, Sizes::Descriptor}, {"b", "b"}}, NoCentral());
  ASSERT_EQ(archive::OpenArchive(reader_, Write("nocd.zip", b.bytes)), 0);
  ASSERT_EQ(reader_.members.size(), 1u);
  ExpectEntry(reader_.members[0], {"a", 8, b.entries[0].dataOffset, 0, 0});
}

// The end record claims a central directory of 1.5 GB, most of it a hole in
// a sparse file: it is read in pieces, the records found, and no block of
// anything like the size claimed is ever allocated.
TEST_F(ArchiveTest, CentralDirectoryOfAClaimedSizeIsReadInPieces) {
  Built b = Build({{"a", Text(40, "a"), 8, Sizes::Descriptor}, {"b", Text(30, "b")}});
  const size_t endAt = b.bytes.rfind(std::string("PK\x05\x06", 4), b.bytes.size() - 30);
  const auto le32 = [&](size_t at) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; k--) v = v << 8 | static_cast<uint8_t>(b.bytes[at + static_cast<size_t>(k)]);
    return v;
  };
  ASSERT_EQ(le32(endAt), 0x06054b50u);
  const uint32_t cdSize = le32(endAt + 12);
  constexpr uint64_t kHole = 1500000000;
  std::string end = b.bytes.substr(endAt);
  const uint64_t claimed = cdSize + kHole;
  for (int k = 0; k < 4; k++) end[12 + k] = static_cast<char>(claimed >> (8 * k));
  const std::string path = Write("sparse.zip", b.bytes.substr(0, endAt));
  fs::resize_file(path, endAt + kHole);
  std::ofstream(path, std::ios::binary | std::ios::app) << end;
  ASSERT_EQ(fs::file_size(path), endAt + kHole + end.size());

  for (bool walk : {true, false}) {
    SCOPED_TRACE(walk ? "the walk" : "the list");
    LargestAllocation watch;
    if (walk)
      ASSERT_EQ(archive::OpenArchive(reader_, path), 0);
    else
      ASSERT_FALSE(archive::OpenZip(reader_, path));
    EXPECT_LE(watch.Largest(), size_t{2} << 20);
    ASSERT_EQ(reader_.members.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
      ArchiveEntry m = reader_.members[i];
      ASSERT_FALSE(archive::Locate(reader_, m));
      ExpectEntry(m, b.entries[i]);
    }
    archive::CloseArchive(reader_);
  }
}

// Flag bit 11 says the name is UTF-8; the name's bytes are kept as they are.
TEST_F(ArchiveTest, Utf8NameFlagIsReported) {
  const std::string utf8 = "caf\xC3\xA9.txt", cp437 = "caf\x82.txt";
  Built b = Build({{utf8, Text(40, "a")}, {cp437, Text(40, "b")}, {utf8, Text(40, "c"), 8, Sizes::Descriptor}});
  const size_t flagsAt[] = {6, b.entries[1].dataOffset - 30 - cp437.size() + 6,
                            b.entries[2].dataOffset - 30 - utf8.size() + 6};
  b.bytes[flagsAt[0] + 1] |= 0x08;
  b.bytes[flagsAt[2] + 1] |= 0x08;
  ASSERT_EQ(archive::OpenArchive(reader_, Write("names.zip", b.bytes)), 0);
  ASSERT_EQ(reader_.members.size(), 3u);
  const bool utf8Flag[] = {true, false, true};
  for (size_t i = 0; i < 3; ++i) {
    ExpectEntry(reader_.members[i], b.entries[i]);
    EXPECT_EQ(reader_.members[i].utf8Name, utf8Flag[i]) << i;
  }
}

// A ZIP64 locator that points beyond the file (2^63 and more included) is
// ignored: the ZIP64 end record is taken where it stands, right in front of
// the locator, and nothing stops the program.
TEST_F(ArchiveTest, Zip64LocatorBeyondTheFileIsIgnored) {
  for (bool descriptor : {false, true}) {
    Built b = Build({{"a", Text(40, "a"), 8, descriptor ? Sizes::Descriptor : Sizes::InHeader}, {"b", Text(30, "b")}},
                    Zip64End());
    const size_t locator = b.bytes.rfind("PK\x06\x07");
    ASSERT_NE(locator, std::string::npos);
    for (uint64_t offset : {uint64_t{1} << 63, ~uint64_t{0}, uint64_t{b.bytes.size()}, uint64_t{b.bytes.size()} + 100}) {
      SCOPED_TRACE(offset);
      std::string bytes = b.bytes;
      for (int i = 0; i < 8; i++) bytes[locator + 8 + i] = static_cast<char>(offset >> (8 * i));
      ASSERT_EQ(archive::OpenArchive(reader_, Write("loc.zip", bytes)), 0);
      ASSERT_EQ(reader_.members.size(), 2u);
      EXPECT_EQ(reader_.walkEnd, archive::WalkEnd::CentralDirectory);
      ExpectEntry(reader_.members[1], b.entries[1]);
      archive::CloseArchive(reader_);
    }
  }
}

// A member with a data descriptor whose data, as the central directory
// gives it, leaves no room for the descriptor before the file ends (the
// central directory lies inside it): the walk ends there, inside the file.
TEST_F(ArchiveTest, DescriptorPastTheEndEndsTheWalkAtTheMember) {
  using namespace testing_support;
  Bytes z;
  Put32(z, 0x04034b50);
  for (uint32_t v : {20u, 8u, 8u, 0u, 0u}) Put16(z, v);  // version, descriptor flag, deflate, time, date
  for (int i = 0; i < 3; i++) Put32(z, 0);                // crc and sizes: in the descriptor
  Put16(z, 1);
  Put16(z, 0);
  PutBytes(z, "b");
  const uint32_t dataOffset = static_cast<uint32_t>(z.size());
  z.resize(z.size() + 100, 0x55);
  const uint32_t cdOffset = static_cast<uint32_t>(z.size());
  const uint32_t fileSize = cdOffset + 46 + 1 + 22;
  const uint32_t compressed = fileSize - 7 - dataOffset;  // the data runs to 7 bytes before the end
  Put32(z, 0x02014b50);
  for (uint32_t v : {20u, 20u, 8u, 8u, 0u, 0u}) Put16(z, v);
  Put32(z, 0x12345678);
  Put32(z, compressed);
  Put32(z, 1000);
  for (uint32_t v : {1u, 0u, 0u, 0u, 0u}) Put16(z, v);
  Put32(z, 0);
  Put32(z, 0);  // local header at 0
  PutBytes(z, "b");
  Put32(z, 0x06054b50);
  for (uint32_t v : {0u, 0u, 1u, 1u}) Put16(z, v);
  Put32(z, 47);
  Put32(z, cdOffset);
  Put16(z, 0);
  ASSERT_EQ(z.size(), fileSize);
  ASSERT_EQ(archive::OpenArchive(reader_, Write("desc.zip", std::string(z.begin(), z.end()))), 0);
  ASSERT_EQ(reader_.members.size(), 1u);
  EXPECT_EQ(reader_.members[0].compressedSize, compressed);
  EXPECT_EQ(reader_.walkEnd, archive::WalkEnd::DataPastEnd);
  EXPECT_EQ(reader_.walkEndOffset, 0u);
  EXPECT_EQ(archive::WalkEndText(reader_), "the data of the member at offset 0 runs past the end of the file");
}

TEST_F(ArchiveTest, ReopeningListsOnlyTheNewArchive) {
  archive::ReleaseMemberList(reader_);  // on an empty list
  EXPECT_TRUE(reader_.members.empty());
  std::string first = Write("first.zip", Build({{"a", "1"}, {"b", "2"}}).bytes);
  std::string second = Write("second.zip", Build({{"c", "3", 0, Sizes::Descriptor}}).bytes);
  ASSERT_EQ(archive::OpenArchive(reader_, first), 0);
  EXPECT_EQ(reader_.members.size(), 2u);
  archive::CloseArchive(reader_);
  EXPECT_FALSE(reader_.ArchiveFile.IsOpen());
  EXPECT_TRUE(reader_.members.empty());
  ASSERT_EQ(archive::OpenArchive(reader_, second), 0);
  ASSERT_EQ(reader_.members.size(), 1u);
  EXPECT_EQ(reader_.members[0].name, "c");
  EXPECT_EQ(reader_.members[0].compressedSize, 1u);
  // Opening over an open archive starts afresh too.
  ASSERT_EQ(archive::OpenArchive(reader_, first), 0);
  EXPECT_EQ(reader_.members.size(), 2u);
}

TEST_F(ArchiveTest, ArchiveStaysOpenReadOnlyForTheScan) {
  std::string path = Write("ro.zip", Build({{"a", Text(10, "a")}}).bytes);
  fs::permissions(path, fs::perms::owner_read);
  ASSERT_EQ(archive::OpenArchive(reader_, path), 0);
  ASSERT_TRUE(reader_.ArchiveFile.IsOpen());
  std::string data(reader_.members[0].compressedSize, '\0');
  platform::ReadExactAt(reader_.ArchiveFile, reader_.members[0].dataOffset, data.data(), data.size());
  EXPECT_EQ(Inflate(data, reader_.members[0].uncompressedSize), Text(10, "a"));
  EXPECT_NE(platform::TryWrite(reader_.ArchiveFile, "x", 1), 0);
}

TEST_F(ArchiveTest, FailedOpenIsHandedBack) {
  EXPECT_EQ(archive::OpenArchive(reader_, (dir_ / "missing.zip").string()), ENOENT);
  EXPECT_EQ(archive::OpenArchive(reader_, dir_.string()), EISDIR);
  EXPECT_FALSE(reader_.ArchiveFile.IsOpen());
  EXPECT_TRUE(reader_.members.empty());
}

// A member of one block is told by the first bit of its data, the same
// answer as zlib's block boundaries give.
TEST_F(ArchiveTest, FirstBlockIsLastFromTheFirstBit) {
  testing_support::ZipMember flushed{"flushed", AsBytes(Text(4000, "f"))};
  flushed.options.flushEvery = 10000;
  testing_support::ZipMember huffman{"huffman", AsBytes(Text(20, "h"))};
  huffman.options.strategy = 2;  // Z_HUFFMAN_ONLY
  const std::vector<testing_support::ZipMember> members = {
      {"flat", Bytes(40000, 'a')}, flushed, huffman, {"empty", {}}, {"text", AsBytes(Text(100000, "t"))}};
  const testing_support::BuiltZip z = testing_support::BuildZip(members);
  ASSERT_EQ(archive::OpenArchive(reader_, Write("blocks.zip", AsString(z.bytes))), 0);
  ASSERT_EQ(reader_.members.size(), members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(members[i].name);
    const bool oneBlock = testing_support::ZlibBoundaries(z.streams[i]).empty();
    EXPECT_EQ(archive::FirstBlockIsLast(reader_, reader_.members[i]), oneBlock);
  }
  EXPECT_TRUE(archive::FirstBlockIsLast(reader_, reader_.members[0]));
  EXPECT_FALSE(archive::FirstBlockIsLast(reader_, reader_.members[1]));
  // Nothing to read: no answer but "no".
  ArchiveEntry beyond = reader_.members[0];
  beyond.dataOffset = z.bytes.size();
  EXPECT_FALSE(archive::FirstBlockIsLast(reader_, beyond));
  ArchiveEntry none = reader_.members[0];
  none.compressedSize = 0;
  EXPECT_FALSE(archive::FirstBlockIsLast(reader_, none));
}

// ---- archives made by the zip tool ------------------------------------------

bool HaveZip() { return std::system("command -v zip >/dev/null 2>&1") == 0; }

TEST_F(ArchiveTest, ZipToolArchives) {
  if (!HaveZip()) GTEST_SKIP() << "zip is not installed";
  std::string a = Text(500, "gamma"), b = Text(200, "delta"), piped = Text(300, "stdin");
  Write("a.txt", a);
  Write("b.txt", b);
  Write("piped.txt", piped);
  std::string cd = "cd '" + dir_.string() + "' && ";
  struct ZipCase {
    const char* title;
    const char* command;
    std::vector<std::string> names;
    std::vector<std::string> contents;
  };
  // A pipe as output cannot be rewound, so zip writes data descriptors; read
  // from standard input it also marks the member ZIP64.
  const ZipCase cases[] = {
      {"plain", "zip -q out.zip a.txt b.txt", {"a.txt", "b.txt"}, {a, b}},
      {"forced descriptors", "zip -q -fd out.zip a.txt b.txt", {"a.txt", "b.txt"}, {a, b}},
      {"streamed files", "zip -q - a.txt b.txt | cat > out.zip", {"a.txt", "b.txt"}, {a, b}},
      {"streamed stdin", "zip -q - - < piped.txt | cat > out.zip", {"-"}, {piped}},
      {"streamed stdin without ZIP64", "zip -q -fz- - - < piped.txt | cat > out.zip", {"-"}, {piped}},
  };
  for (const ZipCase& c : cases) {
    SCOPED_TRACE(c.title);
    fs::remove(dir_ / "out.zip");
    ASSERT_EQ(std::system((cd + c.command).c_str()), 0);
    ExpectMembers((dir_ / "out.zip").string(), c.names, c.contents);
    archive::CloseArchive(reader_);
  }
}

}  // namespace

// ---- CRC-32 --------------------------------------------------------------------

// Every way of computing it (folded 256 or 64 bytes at a time where the
// processor can, and the table) gives zlib's CRC-32, at every length and
// alignment and when carried on from any earlier value.
TEST(Crc32, AgreesWithZlib) {
  std::mt19937 rng(7);
  Bytes data(200000);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  for (int round = 0; round < 1300; round++) {
    const size_t from = rng() % 100;
    const size_t n = round < 1000 ? round % 300 : rng() % (data.size() - from);
    const uint32_t before = round % 3 ? static_cast<uint32_t>(rng()) : 0;
    const uint32_t expected = static_cast<uint32_t>(crc32(before, data.data() + from, static_cast<uInt>(n)));
    ASSERT_EQ(archive::Crc32(before, data.data() + from, n), expected) << "length " << n << " at " << from;
    ASSERT_EQ(archive::Crc32Table(before, data.data() + from, n), expected) << "length " << n << " at " << from;
    ASSERT_EQ(archive::Crc32Fold64(before, data.data() + from, n), expected) << "length " << n << " at " << from;
  }
}
