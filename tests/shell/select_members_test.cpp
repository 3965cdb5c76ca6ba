// Member selection on archives the tests build.
#include <string>

#include "screen_fixture.h"

namespace shell_test {
namespace {

using shell::AppState;
using testing_support::Bytes;
using testing_support::TextData;
using testing_support::WriteFile;

const char kKeyHelp[] = "ESC : Main menu - SPACE : Select - A : All - C : None - F5 : Optimize";

// The node on the bar: the row (8 to 18) whose 55 list cells are all green.
int BarRow(const View& v) {
  int found = 0;
  for (int row = 8; row <= 18; ++row) {
    if (v.AttrRun(row, 11, 55, 0x2F)) found = found ? -1 : row;
  }
  return found;
}

class MembersTest : public ScreenTest {
 protected:
  // Writes an archive and points ArchivePath at it. Its deflated members
  // come in several blocks unless `asTheyAre`: a member of one block is
  // tagged in the list.
  BuiltZip Use(std::vector<ZipMember> members, bool asTheyAre = false) {
    for (ZipMember& m : members) {
      if (!asTheyAre && m.options.flushEvery == 0) m.options.flushEvery = 16384;
    }
    BuiltZip z = BuildZip(members);
    sh.ArchivePath = File("archive.zip");
    WriteFile(sh.ArchivePath, z.bytes);
    return z;
  }
  std::vector<uint32_t> Methods() const {
    std::vector<uint32_t> m;
    for (const archive::ArchiveEntry& e : sh.OptimizableList) m.push_back(e.method);
    return m;
  }
};

std::vector<ZipMember> Mixed() {
  ZipMember stored{"stored.txt", TextData(40000, 1), 0};
  ZipMember method9{"m9.bin", TextData(50000, 2), 9};
  ZipMember utf8{"caf\xC3\xA9.txt", TextData(40000, 3)};
  utf8.utf8Name = true;
  ZipMember encrypted{"secret.txt", TextData(50000, 7)};  // cannot be decoded without its password
  encrypted.encrypted = true;
  return {stored, {"exact.txt", TextData(32768, 4)}, {"big1.txt", TextData(32769, 5)}, method9,
          {"big2.txt", TextData(50000, 6)}, utf8, encrypted};
}

TEST_F(MembersTest, ListsOnlyDeflatedMembersAboveAWindowAndNotEncrypted) {
  BuiltZip z = Use(Mixed());
  const std::vector<uint16_t> before = con.Snapshot();
  Press({"Down", "Down", "Esc"});
  EXPECT_EQ(shell::SelectMembers(sh), AppState::MainMenu);
  EXPECT_EQ(con.Snapshot(), before);
  EXPECT_FALSE(sh.reader.ArchiveFile.IsOpen());
  ASSERT_EQ(sh.OptimizableList.size(), 3u);
  EXPECT_EQ(sh.OptimizableList[0].name, "big1.txt");
  EXPECT_EQ(sh.OptimizableList[1].name, "big2.txt");
  EXPECT_EQ(Methods(), (std::vector<uint32_t>{8, 8, 8}));

  const View& v = views[0];
  EXPECT_EQ(v.At(4, 9), 0x7FC9);
  EXPECT_EQ(v.At(22, 70), 0x7FBC);
  EXPECT_EQ(v.Trimmed(25, 1, 80), kKeyHelp);
  EXPECT_TRUE(v.AttrRun(25, 1, 80, 0x70));
  EXPECT_EQ(v.Trimmed(8, 11, 55), "[ ] big1.txt");
  EXPECT_EQ(v.Trimmed(9, 11, 55), "[ ] big2.txt");
  // The flagged name through its code page 437 equivalent.
  EXPECT_EQ(v.Trimmed(10, 11, 55), "[ ] caf\x82.txt");
  EXPECT_EQ(v.Trimmed(11, 11, 55), "");
  EXPECT_EQ(BarRow(v), 8);
  EXPECT_TRUE(v.AttrRun(9, 11, 12, 0x30));
  EXPECT_TRUE(v.AttrRun(9, 23, 43, 0x3E));
  EXPECT_EQ(v.Trimmed(20, 10, 60), "big1.txt");
  const std::string comp = std::to_string(z.streams[2].size());
  EXPECT_EQ(v.Text(21, 10, 19), ("Comp.Size: " + comp + "        ").substr(0, 19));
  EXPECT_EQ(v.Trimmed(21, 29, 41), "UnComp.Size: 32769");
  EXPECT_TRUE(v.AttrRun(20, 10, 60, 0x13) && v.AttrRun(21, 10, 60, 0x13));
  EXPECT_EQ(views[2].Trimmed(20, 10, 60), "caf\x82.txt");
  EXPECT_EQ(views[2].Trimmed(21, 29, 41), "UnComp.Size: 40000");
}

TEST_F(MembersTest, KeysMarkMoveAndLeave) {
  struct Case {
    std::vector<std::string> keys;
    AppState result;
    std::vector<uint32_t> methods;
    std::vector<int> bars;  // bar row at each key wait
  } cases[] = {
      {{"Space", "Space", "Space", "F5"}, AppState::Optimization, {24, 24, 24}, {8, 9, 10, 10}},
      // Space on the last node flips it and stays; on a marked node it unmarks.
      {{"Space", "Space", "Space", "Space", "Up", "Up", "Space", "F5"}, AppState::Optimization, {8, 24, 8},
       {8, 9, 10, 10, 10, 9, 8, 9}},
      // "?" is not F5; H and P move like Up and Down.
      {{"P", "Space", "?", "H", "H", "Space", "F5"}, AppState::Optimization, {24, 24, 8}, {8, 9, 10, 10, 9, 8, 9}},
      {{"Space", "Down", "Esc"}, AppState::MainMenu, {24, 8, 8}, {8, 9, 10}},
      {{"Up", "x", "Left", "Esc"}, AppState::MainMenu, {8, 8, 8}, {8, 8, 8, 8}},
  };
  Use(Mixed());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.keys.size() << " keys, first " << c.keys[0]);
    views.clear();
    Press(c.keys);
    EXPECT_EQ(shell::SelectMembers(sh), c.result);
    ExpectAllKeysUsed();
    EXPECT_EQ(Methods(), c.methods);
    std::vector<int> bars;
    for (const View& v : views) bars.push_back(BarRow(v));
    EXPECT_EQ(bars, c.bars);
    // The last key changes no mark: the list shows them as they end.
    for (size_t i = 0; i < c.methods.size(); ++i)
      EXPECT_EQ(views.back().Text(8 + static_cast<int>(i), 11, 4), c.methods[i] == 24 ? "[X] " : "[ ] ");
    // The run gets the archive open; every other way out closes it.
    EXPECT_EQ(sh.reader.ArchiveFile.IsOpen(), c.result == AppState::Optimization);
    archive::CloseArchive(sh.reader);
  }
}

TEST_F(MembersTest, F5WithoutAMarkShowsTheRedBox) {
  Use(Mixed());
  Press({"F5", "z", "Esc"});
  EXPECT_EQ(shell::SelectMembers(sh), AppState::MainMenu);
  ASSERT_EQ(views.size(), 3u);
  const View& box = views[1];
  EXPECT_EQ(box.At(11, 19), 0x4FC9);
  EXPECT_EQ(box.At(15, 60), 0x4FBC);
  EXPECT_EQ(box.Text(13, 21, 38), "ERROR : YOU HAVEN'T SELECTED ANY FILE!");
  EXPECT_TRUE(box.AttrRun(12, 20, 40, 0x4F) && box.AttrRun(13, 20, 40, 0x4F));
  EXPECT_EQ(views[2].cells, views[0].cells);
}

TEST_F(MembersTest, NothingToOptimize) {
  const std::vector<std::vector<ZipMember>> archives = {
      {{"stored.txt", TextData(40000, 1), 0}, {"exact.txt", TextData(32768, 2)}},
      {},  // no member at all
  };
  const std::vector<uint16_t> before = con.Snapshot();
  for (const auto& members : archives) {
    views.clear();
    Use(members);
    Press({"Enter"});
    EXPECT_EQ(shell::SelectMembers(sh), AppState::MainMenu);
    EXPECT_TRUE(sh.OptimizableList.empty());
    EXPECT_FALSE(sh.reader.ArchiveFile.IsOpen());
    EXPECT_EQ(con.Snapshot(), before);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].Text(13, 23, 35), "ERROR : NO OPTIMIZABLE FILES FOUND!");
    EXPECT_EQ(views[0].At(11, 19), 0x4FC9);
    EXPECT_EQ(views[0].At(15, 60), 0x4FBC);
  }
  // A file that is no archive at all.
  sh.ArchivePath = File("text.zip");
  WriteFile(sh.ArchivePath, TextData(100, 1));
  Press({"Enter"});
  EXPECT_EQ(shell::SelectMembers(sh), AppState::MainMenu);
}

TEST_F(MembersTest, ArchiveThatCannotBeOpenedEndsTheProgram) {
  sh.ArchivePath = File("missing.zip");
  EXPECT_THROW(shell::SelectMembers(sh), shell::ArchiveOpenFailed);
}

TEST_F(MembersTest, EveryVisitStartsUnmarked) {
  Use(Mixed());
  Press({"Space", "Space", "Esc", "Esc"});
  EXPECT_EQ(shell::SelectMembers(sh), AppState::MainMenu);
  EXPECT_EQ(Methods(), (std::vector<uint32_t>{24, 24, 8}));
  EXPECT_EQ(shell::SelectMembers(sh), AppState::MainMenu);
  EXPECT_EQ(Methods(), (std::vector<uint32_t>{8, 8, 8}));
  EXPECT_EQ(views[3].Trimmed(8, 11, 55), "[ ] big1.txt");
}

TEST_F(MembersTest, LongListScrolls) {
  std::vector<ZipMember> members;
  for (int i = 0; i < 13; ++i) members.push_back({std::string("m").append(std::to_string(10 + i)), TextData(33000, i)});
  Use(members);
  std::vector<std::string> keys(11, "Down");
  keys.insert(keys.end(), {"Up", "Up", "Esc"});
  Press(keys);
  EXPECT_EQ(shell::SelectMembers(sh), AppState::MainMenu);
  struct Seen {
    size_t view;
    std::string firstRow;
    int bar;
  } seen[] = {{10, "[ ] m10", 18}, {11, "[ ] m11", 18}, {12, "[ ] m10", 18}, {13, "[ ] m10", 17}};
  for (const Seen& s : seen) {
    SCOPED_TRACE(s.view);
    EXPECT_EQ(views[s.view].Trimmed(8, 11, 55), s.firstRow);
    EXPECT_EQ(BarRow(views[s.view]), s.bar);
  }
  EXPECT_EQ(views[11].Trimmed(20, 10, 60), "m21");
}

// Long names are cut at the list's and the window's inner edge, ending in
// "...", and leave nothing behind when the list scrolls; a long compressed
// size keeps a blank before the next label.
TEST_F(MembersTest, LongNamesAndSizesStayInsideTheWindow) {
  const std::string longName = "src/java.base/share/classes/com/sun/crypto/provider/" + std::string(20, 'K') + ".java";
  ASSERT_EQ(longName.size(), 77u);
  std::vector<ZipMember> members = {{longName, TextData(40000, 1)}};
  ZipMember big{"big.bin", Bytes(10'000'000, 'a')};
  big.options.level = 0;  // stored blocks: a compressed size of eight digits
  members.push_back(big);
  for (int i = 0; i < 11; ++i) members.push_back({"m" + std::to_string(i), TextData(33000, i)});
  const BuiltZip z = Use(members);
  const std::string compressed = std::to_string(z.streams[1].size());
  ASSERT_EQ(compressed.size(), 8u);
  Press({"Down", "End", "Home", "Esc"});
  EXPECT_EQ(shell::SelectMembers(sh), AppState::MainMenu);

  const View& first = views[0];
  EXPECT_EQ(first.Text(8, 11, 55), ("[ ] " + longName).substr(0, 52) + "...");
  EXPECT_EQ(BarRow(first), 8);
  EXPECT_EQ(first.Text(20, 10, 60), longName.substr(0, 57) + "...");
  for (int row = 5; row <= 21; ++row) {
    EXPECT_EQ(first.At(row, 9), 0x7FBA) << row;  // the frame stays whole
    EXPECT_EQ(first.At(row, 70), 0x7FBA) << row;
    if (row >= 8 && row <= 18) {
      EXPECT_TRUE(first.AttrRun(row, 66, 4, 0x7F)) << row;
    }
  }
  EXPECT_EQ(first.At(22, 11), 0x7FCD);
  // Short sizes as ever, the label on column 29.
  EXPECT_EQ(first.Trimmed(21, 29, 41), "UnComp.Size: 40000");

  EXPECT_EQ(views[1].Trimmed(21, 10, 60), "Comp.Size: " + compressed + " UnComp.Size: 10000000");
  // Scrolled away and back: each row holds exactly its entry.
  EXPECT_EQ(views[2].Trimmed(8, 11, 55), "[ ] m0");
  EXPECT_EQ(views[2].Trimmed(17, 11, 55), "[ ] m9");
  EXPECT_EQ(views[3].cells, first.cells);
}

// A member whose first block is its last has no seek point: its row ends
// in a dimmed tag (under the bar, in the bar's colours) and a long name is
// cut before it.
TEST_F(MembersTest, MembersOfOneBlockAreTagged) {
  const std::string longName = std::string(60, 'L') + ".bin";
  Use({{"flat.bin", Bytes(40000, 'a')}, ManyBlocks("multi.txt", 100000, 1, 20000), {longName, Bytes(50000, 'b')}},
      true);
  Press({"Down", "Esc"});
  EXPECT_EQ(shell::SelectMembers(sh), AppState::MainMenu);
  EXPECT_EQ(sh.OneBlock, (std::vector<bool>{true, false, true}));
  ASSERT_EQ(views.size(), 2u);
  const View& v = views[0];
  EXPECT_EQ(v.Text(8, 11, 55), "[ ] flat.bin" + std::string(34, ' ') + "one block");
  EXPECT_TRUE(v.AttrRun(8, 11, 55, 0x2F));  // the bar
  EXPECT_EQ(v.Trimmed(9, 11, 55), "[ ] multi.txt");
  EXPECT_TRUE(v.AttrRun(9, 11, 13, 0x30) && v.AttrRun(9, 24, 42, 0x3E));
  EXPECT_EQ(v.Text(10, 11, 55), "[ ] " + longName.substr(0, 38) + "... one block");
  EXPECT_TRUE(v.AttrRun(10, 11, 46, 0x30) && v.AttrRun(10, 57, 9, 0x38));
  // The bar moved on: the first row's tag is dimmed like the others.
  EXPECT_TRUE(views[1].AttrRun(8, 11, 12, 0x30) && views[1].AttrRun(8, 57, 9, 0x38));
  EXPECT_TRUE(views[1].AttrRun(9, 11, 55, 0x2F));
}

// A marks every member, C clears every mark; as typed only: F7 and F9 share
// their codes.
TEST_F(MembersTest, AllAndNone) {
  Use(Mixed());
  const struct {
    std::string key;
    std::vector<uint32_t> methods;  // after the key
  } steps[] = {
      {"Space", {24, 8, 8}}, {"a", {24, 24, 24}}, {"C", {8, 8, 8}},  {"Space", {8, 24, 8}}, {"A", {24, 24, 24}},
      {"F7", {24, 24, 24}},  {"c", {8, 8, 8}},    {"F9", {8, 8, 8}}, {"A", {24, 24, 24}},   {"F5", {24, 24, 24}},
  };
  for (const auto& step : steps) Press({step.key});
  EXPECT_EQ(shell::SelectMembers(sh), AppState::Optimization);
  ExpectAllKeysUsed();
  ASSERT_EQ(views.size(), std::size(steps));
  for (size_t i = 0; i + 1 < views.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "after " << steps[i].key << " (key " << i << ")");
    for (int m = 0; m < 3; ++m) {
      EXPECT_EQ(views[i + 1].Text(8 + m, 11, 4), steps[i].methods[static_cast<size_t>(m)] == 24 ? "[X] " : "[ ] ");
    }
  }
  EXPECT_EQ(Methods(), steps[std::size(steps) - 1].methods);
}

TEST_F(MembersTest, HomeEndAndPagesMoveOverTheList) {
  std::vector<ZipMember> members;
  for (int i = 0; i < 13; ++i) members.push_back({std::string("m").append(std::to_string(10 + i)), TextData(33000, i)});
  Use(members);
  // The bar after each key, as (first row, bar row, name on row 20).
  Press({"End", "PgUp", "PgDn", "Home", "Q", "G", "O", "I", "Esc"});
  EXPECT_EQ(shell::SelectMembers(sh), AppState::MainMenu);
  ExpectAllKeysUsed();
  struct Seen {
    std::string firstRow;
    int bar;
    std::string name;
  } seen[] = {{"[ ] m10", 8, "m10"}, {"[ ] m12", 18, "m22"}, {"[ ] m10", 9, "m11"}, {"[ ] m12", 18, "m22"},
              {"[ ] m10", 8, "m10"}, {"[ ] m11", 18, "m21"}, {"[ ] m10", 8, "m10"}, {"[ ] m12", 18, "m22"},
              {"[ ] m10", 9, "m11"}};
  ASSERT_EQ(views.size(), std::size(seen));
  for (size_t i = 0; i < views.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(views[i].Trimmed(8, 11, 55), seen[i].firstRow);
    EXPECT_EQ(BarRow(views[i]), seen[i].bar);
    EXPECT_EQ(views[i].Trimmed(20, 10, 60), seen[i].name);
  }
}

}  // namespace
}  // namespace shell_test
