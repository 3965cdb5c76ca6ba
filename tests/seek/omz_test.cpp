// OMZ sections: appended whole or not at all, and read back.
#include <gtest/gtest.h>

#include <filesystem>

#include "seek/omz.h"
#include "support/deflate_streams.h"

using namespace testing_support;

namespace {

seek::SeekPointItem Item(uint32_t cpos, uint32_t upos, uint16_t wpos, uint8_t bits, std::vector<uint8_t> info,
                         bool marked) {
  seek::SeekPointItem it;
  it.record.compressedPos = cpos;
  it.record.uncompressedPos = upos;
  it.record.windowPos = wpos;
  it.record.bitCount = bits;
  it.record.bitBuffer = bits ? (1u << bits) - 1 : 0;
  it.record.seekInfoSize = static_cast<uint32_t>(info.size());
  it.info = std::move(info);
  it.marked = marked;
  return it;
}

// The index of the OMZ file at `path`; the error text, if any.
std::string Index(const std::string& path, seek::OmzIndex& index) {
  platform::File f;
  platform::Open(f, path, platform::Access::ReadOnly);
  return seek::ReadOmzIndex(f, index);
}

std::string IndexOf(const Bytes& bytes, seek::OmzIndex& index) {
  TempDir dir;
  WriteFile(dir.File("x.omz"), bytes);
  return Index(dir.File("x.omz"), index);
}

// A valid seek info for window position `wpos`: the run below it, plus one
// byte further up.
std::vector<uint8_t> Info(uint16_t wpos) {
  std::vector<uint8_t> info;
  if (wpos) {
    info.assign(4 + wpos, 0xAB);
    info[0] = info[1] = 0;
    info[2] = static_cast<uint8_t>(wpos);
    info[3] = static_cast<uint8_t>(wpos >> 8);
  }
  for (uint8_t b : {0x00, 0x7F, 0x01, 0x00, 0xCD}) info.push_back(b);  // offset 32512, 1 byte
  return info;
}

std::vector<seek::SeekPointItem> FiveItems() {
  std::vector<seek::SeekPointItem> items;
  for (uint32_t i = 0; i < 5; i++)
    items.push_back(Item(1000 * i + 7, 32768 * i, static_cast<uint16_t>(10 * i), static_cast<uint8_t>(i),
                         Info(static_cast<uint16_t>(10 * i)), i == 1 || i == 3));
  return items;
}

TEST(OmzWriter, NewFileGetsMagicAndOneSection) {
  TempDir dir;
  auto items = FiveItems();
  const uint64_t info1 = items[1].record.seekInfoSize, info3 = items[3].record.seekInfoSize;
  ASSERT_EQ(seek::WriteOmzSection(dir.File("a.omz"), "dir/member.txt", items), 0);
  EXPECT_TRUE(items.empty());
  const Bytes bytes = ReadFile(dir.File("a.omz"));
  const std::string name = "dir/member.txt";
  EXPECT_EQ(bytes.size(), 3 + name.size() + 1 + 16 + 16 + 1 + info1 + info3);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "OMZ");
  EXPECT_EQ(std::string(bytes.begin() + 3, bytes.begin() + 3 + static_cast<long>(name.size())), name);
  EXPECT_EQ(bytes[3 + name.size()], 0);
  EXPECT_EQ(bytes.back(), 0xFF);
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
  ASSERT_EQ(index.sections[0].records.size(), 2u);
  const seek::OmzEntry& second = index.sections[0].records[1];
  EXPECT_EQ(second.record.compressedPos, 3007u);
  EXPECT_EQ(second.record.bitCount, 3);
  EXPECT_EQ(second.record.bitBuffer, 7u);
  platform::File f;
  platform::Open(f, dir.File("a.omz"), platform::Access::ReadOnly);
  std::vector<uint8_t> info;
  ASSERT_EQ(seek::ReadSeekInfo(f, second, info), "");
  EXPECT_EQ(info, Info(30));
}

TEST(OmzWriter, AppendsBehindWhateverIsThere) {
  TempDir dir;
  for (const Bytes& old : {Bytes{}, Bytes{'O', 'M', 'Z', 'x', 0, 0xFF}, Bytes{'n', 'o', 't', ' ', 'o', 'm', 'z'}}) {
    WriteFile(dir.File("b.omz"), old);
    auto items = FiveItems();
    const Bytes section = seek::BuildOmzSection("m", items);
    ASSERT_EQ(seek::WriteOmzSection(dir.File("b.omz"), "m", items), 0);
    Bytes expected = old;
    expected.insert(expected.end(), section.begin(), section.end());
    EXPECT_EQ(ReadFile(dir.File("b.omz")), expected);
  }
}

TEST(OmzWriter, EmptyNameStartsWithTheZeroByte) {
  auto items = FiveItems();
  const Bytes section = seek::BuildOmzSection("", items);
  EXPECT_EQ(section.front(), 0);
}

TEST(OmzWriter, FailuresLeaveEverythingAsItWas) {
  TempDir dir;
  auto items = FiveItems();
  // Cannot be created: nothing appears.
  EXPECT_NE(seek::WriteOmzSection(dir.File("missing/x.omz"), "m", items), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
  // A directory of that name: refused, never replaced.
  std::filesystem::create_directory(dir.File("d.omz"));
  items = FiveItems();
  EXPECT_NE(seek::WriteOmzSection(dir.File("d.omz"), "m", items), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("d.omz")));
  // A write that fails (a full device).
  if (std::filesystem::exists("/dev/full")) {
    items = FiveItems();
    EXPECT_NE(seek::WriteOmzSection("/dev/full", "m", items), 0);
  }
}

// A record whose first byte is 0xFF reads like a section's end; it is a
// record when its fields are valid and the rest of the file reads.
TEST(OmzReader, RecordStartingWithFF) {
  TempDir dir;
  std::vector<seek::SeekPointItem> items;
  items.push_back(Item(0x12FF, 0, 40, 3, Info(40), true));
  items.push_back(Item(0x14FF, 65536, 0, 0, Info(0), true));
  ASSERT_EQ(seek::WriteOmzSection(dir.File("c.omz"), "first", items), 0);
  items.push_back(Item(0x1FF, 32768, 7, 1, Info(7), true));
  ASSERT_EQ(seek::WriteOmzSection(dir.File("c.omz"), "second", items), 0);

  seek::OmzIndex index;
  ASSERT_EQ(Index(dir.File("c.omz"), index), "");
  ASSERT_EQ(index.sections.size(), 2u);
  EXPECT_EQ(index.sections[0].memberName, "first");
  ASSERT_EQ(index.sections[0].records.size(), 2u);
  EXPECT_EQ(index.sections[0].records[1].record.compressedPos, 0x14FFu);
  EXPECT_EQ(index.sections[1].memberName, "second");
  ASSERT_EQ(index.sections[1].records.size(), 1u);
  EXPECT_EQ(index.sections[1].records[0].record.compressedPos, 0x1FFu);

  // A section with no record at all.
  Bytes bytes = ReadFile(dir.File("c.omz"));
  for (int b : {int{'e'}, 0, 0xFF}) bytes.push_back(static_cast<uint8_t>(b));
  ASSERT_EQ(IndexOf(bytes, index), "");
  EXPECT_TRUE(index.Whole());
  ASSERT_EQ(index.sections.size(), 3u);
  EXPECT_TRUE(index.sections[2].records.empty());
  EXPECT_NE(IndexOf({'Z', 'I', 'P'}, index), "");
  EXPECT_NE(IndexOf({}, index), "");
}

// A write that never ended leaves a torn last section: the complete ones
// before it still read, and the index says where the damage starts.
TEST(OmzReader, TornFileKeepsItsCompleteSections) {
  TempDir dir;
  auto items = FiveItems();
  ASSERT_EQ(seek::WriteOmzSection(dir.File("t.omz"), "one", items), 0);
  const uint64_t firstEnd = ReadFile(dir.File("t.omz")).size();
  items = FiveItems();
  ASSERT_EQ(seek::WriteOmzSection(dir.File("t.omz"), "two", items), 0);
  const Bytes whole = ReadFile(dir.File("t.omz"));
  seek::OmzIndex index;
  for (uint64_t cut : {whole.size() - 1, firstEnd + 1, firstEnd + 5 + 10, whole.size() - 40}) {
    SCOPED_TRACE(cut);
    ASSERT_EQ(IndexOf(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)), index), "");
    EXPECT_FALSE(index.Whole());
    EXPECT_EQ(index.damageAt, firstEnd);
    ASSERT_EQ(index.sections.size(), 1u);
    EXPECT_EQ(index.sections[0].memberName, "one");
    EXPECT_EQ(index.sections[0].records.size(), 2u);
  }
  // Cut inside the first section: nothing is complete.
  ASSERT_EQ(IndexOf(Bytes(whole.begin(), whole.begin() + 20), index), "");
  EXPECT_EQ(index.damageAt, seek::kOmzMagicSize);
  EXPECT_TRUE(index.sections.empty());
}

// Only the asked member's records are kept; the others are counted.
TEST(OmzReader, OneMembersRecords) {
  TempDir dir;
  for (const char* name : {"a", "b", "a"}) {
    auto items = FiveItems();
    ASSERT_EQ(seek::WriteOmzSection(dir.File("m.omz"), name, items), 0);
  }
  platform::File f;
  platform::Open(f, dir.File("m.omz"), platform::Access::ReadOnly);
  seek::OmzIndex index;
  const std::string wanted = "b";
  ASSERT_EQ(seek::ReadOmzIndex(f, index, &wanted), "");
  ASSERT_EQ(index.sections.size(), 3u);
  for (const seek::OmzSection& s : index.sections) {
    EXPECT_EQ(s.recordCount, 2u);
    EXPECT_EQ(s.records.size(), s.memberName == "b" ? 2u : 0u);
  }
}

}  // namespace
