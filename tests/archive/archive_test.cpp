#include "archive/archive.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>


namespace fs = std::filesystem;
using archive::ArchiveEntry;
using archive::ArchiveReader;

namespace {

// ---- building archives ------------------------------------------------------

void Put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8 & 0xFF);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}
void Put64(std::string& s, uint64_t v) {
  Put32(s, static_cast<uint32_t>(v));
  Put32(s, static_cast<uint32_t>(v >> 32));
}

std::string Deflate(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Inflate(const std::string& in, size_t size) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out(size, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "compressed size larger than the stream";
  inflateEnd(&z);
  return out;
}

std::string Text(int lines, const char* word) {
  std::string s;
  for (int i = 0; i < lines; ++i) s += std::string(word) + " " + std::to_string(i * 7919 % 1000) + "\n";
  return s;
}

enum class Sizes {
  InHeader,         // sizes in the local header
  Descriptor,       // zero sizes, data descriptor with signature
  DescriptorNoSig,  // the same without the descriptor's signature
  Zip64,            // 0xFFFFFFFF in the header, real sizes in a ZIP64 extra field
  Zip64Descriptor,  // ZIP64 extra field and a 64-bit data descriptor with signature
  Zip64DescriptorNoSig,
  WideDescriptor,   // 64-bit data descriptor with signature, no ZIP64 extra field
};

struct Member {
  Member(std::string n, std::string c, uint16_t m = 8, Sizes s = Sizes::InHeader, std::string x = {},
         uint64_t claimed = 0)
      : name(std::move(n)), content(std::move(c)), method(m), sizes(s), extra(std::move(x)),
        claimedUncompressed(claimed) {}
  std::string name;
  std::string content;
  uint16_t method;
  Sizes sizes;
  std::string extra;             // local extra field besides the ZIP64 one
  uint64_t claimedUncompressed;  // overrides the true size when set
};

struct Layout {
  Layout() {}  // a user-provided constructor keeps GCC's -Wmaybe-uninitialized quiet on the table below
  std::string prefix;        // bytes in front of the first header
  bool central = true;       // central directory and end record
  bool zip64End = false;     // ZIP64 end record and locator, 32-bit fields marked
  bool central64 = false;    // central sizes and offsets moved to ZIP64 extra fields
};

Layout Prefixed(std::string prefix) {
  Layout l;
  l.prefix = std::move(prefix);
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

Built Build(const std::vector<Member>& members, const Layout& layout = {}) {
  Built b;
  std::string& z = b.bytes;
  z = layout.prefix;
  std::string central;
  for (const Member& m : members) {
    std::string data = m.method == 8 ? Deflate(m.content) : m.content;
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.content.data()),
                                               static_cast<uInt>(m.content.size())));
    uint64_t usize = m.claimedUncompressed ? m.claimedUncompressed : m.content.size();
    uint64_t csize = data.size();
    bool descriptor = m.sizes != Sizes::InHeader && m.sizes != Sizes::Zip64;
    bool zip64 = m.sizes == Sizes::Zip64 || m.sizes == Sizes::Zip64Descriptor ||
                 m.sizes == Sizes::Zip64DescriptorNoSig;
    bool wide = zip64 || m.sizes == Sizes::WideDescriptor;
    bool signature = m.sizes == Sizes::Descriptor || m.sizes == Sizes::Zip64Descriptor ||
                     m.sizes == Sizes::WideDescriptor;
    std::string extra;
    if (zip64) {
      Put16(extra, 1);
      Put16(extra, 16);
      Put64(extra, descriptor ? 0 : usize);
      Put64(extra, descriptor ? 0 : csize);
    }
    extra += m.extra;

    uint64_t offset = z.size();
    Put32(z, 0x04034b50);
    Put16(z, zip64 ? 45 : 20);
    Put16(z, descriptor ? 8 : 0);
    Put16(z, m.method);
    Put32(z, 0x5A215C00);  // time and date, never looked at
    Put32(z, descriptor ? 0 : crc);
    Put32(z, zip64 ? 0xFFFFFFFF : descriptor ? 0 : static_cast<uint32_t>(csize));
    Put32(z, zip64 ? 0xFFFFFFFF : descriptor ? 0 : static_cast<uint32_t>(usize));
    Put16(z, static_cast<uint32_t>(m.name.size()));
    Put16(z, static_cast<uint32_t>(extra.size()));
    z += m.name + extra;
    b.entries.push_back({m.name, m.method, z.size(), static_cast<uint32_t>(csize), static_cast<uint32_t>(usize)});
    b.data.push_back(data);
    z += data;
    if (descriptor) {
      if (signature) Put32(z, 0x08074b50);
      Put32(z, crc);
      if (wide) {
        Put64(z, csize);
        Put64(z, usize);
      } else {
        Put32(z, static_cast<uint32_t>(csize));
        Put32(z, static_cast<uint32_t>(usize));
      }
    }

    std::string cextra;
    if (layout.central64) {
      Put16(cextra, 1);
      Put16(cextra, 24);
      Put64(cextra, usize);
      Put64(cextra, csize);
      Put64(cextra, offset);
    }
    bool mark = layout.central64;
    Put32(central, 0x02014b50);
    Put16(central, 0x031E);
    Put16(central, zip64 ? 45 : 20);
    Put16(central, descriptor ? 8 : 0);
    Put16(central, m.method);
    Put32(central, 0x5A215C00);
    Put32(central, crc);
    Put32(central, mark ? 0xFFFFFFFF : static_cast<uint32_t>(csize));
    Put32(central, mark ? 0xFFFFFFFF : static_cast<uint32_t>(usize));
    Put16(central, static_cast<uint32_t>(m.name.size()));
    Put16(central, static_cast<uint32_t>(cextra.size()));
    Put16(central, 0);   // comment
    Put16(central, 0);   // disk
    Put16(central, 0);   // internal attributes
    Put32(central, 0);   // external attributes
    Put32(central, mark ? 0xFFFFFFFF : static_cast<uint32_t>(offset));
    central += m.name + cextra;
  }
  if (!layout.central) return b;

  uint64_t cdOffset = z.size();
  z += central;
  if (layout.zip64End) {
    uint64_t end64 = z.size();
    Put32(z, 0x06064b50);
    Put64(z, 44);
    Put16(z, 45);
    Put16(z, 45);
    Put32(z, 0);
    Put32(z, 0);
    Put64(z, members.size());
    Put64(z, members.size());
    Put64(z, central.size());
    Put64(z, cdOffset);
    Put32(z, 0x07064b50);
    Put32(z, 0);
    Put64(z, end64);
    Put32(z, 1);
  }
  bool mark = layout.zip64End;
  Put32(z, 0x06054b50);
  Put32(z, 0);
  Put16(z, mark ? 0xFFFF : static_cast<uint32_t>(members.size()));
  Put16(z, mark ? 0xFFFF : static_cast<uint32_t>(members.size()));
  Put32(z, mark ? 0xFFFFFFFF : static_cast<uint32_t>(central.size()));
  Put32(z, mark ? 0xFFFFFFFF : static_cast<uint32_t>(cdOffset));
  std::string comment = "made by the tests, PK\x05\x06 inside";
  Put16(z, static_cast<uint32_t>(comment.size()));
  z += comment;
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
};

std::vector<Case> Cases() {
  const std::string text = Text(400, "alpha");
  const std::string more = Text(300, "beta");
  const std::string n255(255, 'n'), n256(256, 'n');
  const std::string x255(255, 'x'), x256(256, 'x');
  using S = Sizes;
  return {
      {"stored then deflated", {{"A.TXT", "hello\n", 0}, {"B.TXT", text}}, {}, {0, 1}},
      {"directory member", {{"dir/", "", 0}, {"dir/f", text}}, {}, {0, 1}},
      {"empty name", {{"", text}, {"b", more}}, {}, {0, 1}},
      {"name of 255", {{"a", text}, {n255, more}, {"c", text}}, {}, {0, 1, 2}},
      {"name of 256 ends the walk", {{"a", text}, {n256, more}, {"c", text}}, {}, {0}},
      {"extra of 255", {{"a", text, 8, S::InHeader, x255}, {"b", more}}, {}, {0, 1}},
      {"extra of 256 ends the walk", {{"a", text}, {"b", more, 8, S::InHeader, x256}}, {}, {0}},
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
      {"member of 4 GiB or more is skipped",
       {{"a", text}, {"big", more, 8, S::Zip64, "", 5ull << 30}, {"c", text}}, {}, {0, 2}},
      {"stub in front", {{"a", text}}, Prefixed("MZ stub of a self-extractor"), {}},
  };
}

TEST_F(ArchiveTest, ListsMembersInArchiveOrder) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.title);
    Built b = Build(c.members, c.layout);
    ASSERT_EQ(archive::OpenArchive(reader_, Write("case.zip", b.bytes)), 0);
    ASSERT_EQ(reader_.members.size(), c.listed.size());
    for (size_t i = 0; i < c.listed.size(); ++i) {
      ExpectEntry(reader_.members[i], b.entries[c.listed[i]]);
      const std::string& data = b.data[c.listed[i]];
      EXPECT_EQ(b.bytes.substr(reader_.members[i].dataOffset, data.size()), data);
    }
    archive::CloseArchive(reader_);
  }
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
