// The archive chooser on a temporary directory tree.
#include <sys/stat.h>

#include <filesystem>

#include "platform/dirs.h"
#include "screen_fixture.h"

namespace shell_test {
namespace {

namespace fs = std::filesystem;
using shell::AppState;
using testing_support::WriteFile;

const char kKeyHelp[] = "ESC : Main menu - ENTER : Open folder or archive - a..z : Jump to a name";

Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The entry on the bar: the row (8 to 18) whose 55 list cells are all green.
int BarRow(const View& v) {
  int found = 0;
  for (int row = 8; row <= 18; ++row) {
    if (v.AttrRun(row, 11, 55, 0x2F)) found = found ? -1 : row;
  }
  return found;
}

class ChooserTest : public ScreenTest {
 protected:
  ChooserTest() {
    top = fs::canonical(temp.path).string();
    const Bytes zip = BuildZip({{"m", AsBytes("content")}}).bytes;
    WriteFile(top + "/a.zip", zip);
    WriteFile(top + "/data.bin", zip);  // an archive without the extension
    WriteFile(top + "/notzip.zip", AsBytes("this is no archive"));
    const char* small[] = {"", "P", "PK", "PK\x03"};
    for (int i = 0; i < 4; ++i) WriteFile(top + "/e" + std::to_string(i), AsBytes(small[i]));
    WriteFile(top + "/f.zip", zip);  // probed after the short files
    EXPECT_EQ(::mkfifo((top + "/pipe").c_str(), 0600), 0);
    WriteFile(top + "/.hidden.zip", zip);
    fs::create_directory(top + "/.hid");
    fs::create_directory(top + "/sub");
    WriteFile(top + "/sub/inner.zip", zip);
    WriteFile(top + "/sub/caf\xC3\xA9.zip", zip);
    EXPECT_EQ(platform::ChangeDirectory(top), 0);
  }

  std::string top;
};

TEST_F(ChooserTest, ListsDirectoriesAndArchivesByContent) {
  sh.ArchivePath = "kept";
  const std::vector<uint16_t> before = con.Snapshot();
  Press({"Esc"});
  EXPECT_EQ(shell::ChooseArchive(sh), AppState::MainMenu);
  EXPECT_EQ(sh.ArchivePath, "kept");
  EXPECT_EQ(platform::CurrentDirectory(), top);
  EXPECT_EQ(con.Snapshot(), before);

  ASSERT_EQ(views.size(), 1u);
  const View& v = views[0];
  EXPECT_EQ(v.At(4, 9), 0x7FC9);
  EXPECT_EQ(v.At(4, 40), 0x7FCD);
  EXPECT_EQ(v.At(22, 70), 0x7FBC);
  EXPECT_EQ(v.At(13, 9), 0x7FBA);
  EXPECT_EQ(v.Text(5, 11, 4), "Name");
  EXPECT_EQ(v.Attr(5, 11), 0x7F);
  EXPECT_TRUE(v.AttrRun(6, 11, 24, 0x3E));
  EXPECT_EQ(v.Attr(6, 35), 0x7F);

  const std::string listed[] = {"[..]", "a.zip", "data.bin", "f.zip", "[sub]"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(v.Trimmed(8 + i, 11, 55), listed[i]) << "row " << 8 + i;
  EXPECT_EQ(v.Trimmed(13, 11, 55), "");
  EXPECT_EQ(BarRow(v), 8);
  EXPECT_TRUE(v.AttrRun(9, 11, 5, 0x30));
  EXPECT_TRUE(v.AttrRun(9, 16, 50, 0x3E));
  EXPECT_TRUE(v.AttrRun(19, 11, 55, 0x7F));

  EXPECT_EQ(v.Trimmed(20, 10, 60), top);
  EXPECT_EQ(v.Trimmed(21, 10, 60), "..");
  EXPECT_TRUE(v.AttrRun(20, 10, 60, 0x13));
  EXPECT_TRUE(v.AttrRun(21, 10, 60, 0x13));
  EXPECT_EQ(v.Trimmed(25, 1, 80), kKeyHelp);
  EXPECT_TRUE(v.AttrRun(25, 1, 80, 0x70));
}

TEST_F(ChooserTest, WalksDirectoriesAndPicksArchives) {
  const std::string parent = fs::path(top).parent_path().string();
  struct Case {
    std::vector<std::string> keys;
    AppState result;
    std::string path;       // ArchivePath afterwards ("" when unchanged)
    std::string lastDir;    // row 20 at the last key
    std::string lastName;   // row 21 at the last key
  } cases[] = {
      {{"Down", "Enter"}, AppState::MemberSelection, top + "/a.zip", top, "a.zip"},
      {{"Down", "Down", "Enter"}, AppState::MemberSelection, top + "/data.bin", top, "data.bin"},
      {{"Down", "Down", "Down", "Enter"}, AppState::MemberSelection, top + "/f.zip", top, "f.zip"},
      // Capitals share the cursor keys' codes; the ends of the list hold.
      {{"P", "P", "H", "Up", "Up", "P", "Enter"}, AppState::MemberSelection, top + "/a.zip", top, "a.zip"},
      {{"Down", "Down", "Down", "Down", "Down", "Down", "Up", "Down", "Esc"}, AppState::MainMenu, "", top, "sub"},
      // Into the subdirectory; a UTF-8 name shows through code page 437.
      {{"Down", "Down", "Down", "Down", "Enter", "Down", "Enter"}, AppState::MemberSelection,
       top + "/sub/caf\xC3\xA9.zip", top + "/sub", "caf\x82.zip"},
      {{"Down", "Down", "Down", "Down", "Enter", "Down", "Down", "Enter"}, AppState::MemberSelection,
       top + "/sub/inner.zip", top + "/sub", "inner.zip"},
      // In and out again, and up to the parent.
      {{"Down", "Down", "Down", "Down", "Enter", "Enter", "Esc"}, AppState::MainMenu, "", top, ".."},
      {{"Enter", "Esc"}, AppState::MainMenu, "", parent, ".."},
      // Keys without a meaning here.
      {{"?", "F5", "x", " ", "Left", "Esc"}, AppState::MainMenu, "", top, ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.keys.size() << " keys to " << c.path);
    views.clear();
    sh.ArchivePath.clear();
    Press(c.keys);
    EXPECT_EQ(shell::ChooseArchive(sh), c.result);
    EXPECT_EQ(sh.ArchivePath, c.path);
    EXPECT_EQ(platform::CurrentDirectory(), top);
    ExpectAllKeysUsed();
    ASSERT_EQ(views.size(), c.keys.size());
    EXPECT_EQ(views.back().Trimmed(20, 10, 60), c.lastDir);
    EXPECT_EQ(views.back().Trimmed(21, 10, 60), c.lastName);
  }
}

TEST_F(ChooserTest, LongListKeepsTheBarOnTheBottomRow) {
  fs::create_directory(top + "/many");
  for (int i = 0; i < 14; ++i) fs::create_directory(top + "/many/d" + std::to_string(100 + i));
  // Into "many": [..] and 14 directories, 15 entries.
  std::vector<std::string> keys = {"Down", "Down", "Down", "Down", "Enter"};
  for (int i = 0; i < 11; ++i) keys.push_back("Down");
  keys.insert(keys.end(), {"Up", "Up"});
  for (int i = 0; i < 6; ++i) keys.push_back("Down");
  keys.push_back("Esc");
  Press(keys);
  EXPECT_EQ(shell::ChooseArchive(sh), AppState::MainMenu);
  ASSERT_EQ(views.size(), keys.size());

  struct Seen {
    size_t view;
    std::string firstRow;
    int bar;
    std::string name;
  } seen[] = {
      {5, "[..]", 8, ".."},         // selection 1
      {15, "[..]", 18, "d109"},     // 11: still the first page
      {16, "[d100]", 18, "d110"},   // 12: one entry scrolled off, bar on the bottom row
      {17, "[..]", 18, "d109"},     // back to 11: the first page, bar still at the bottom
      {18, "[..]", 17, "d108"},     // 10: only the bar moves
      {23, "[d103]", 18, "d113"},   // 15, the last entry
      {24, "[d103]", 18, "d113"},   // Down on the last entry
  };
  for (const Seen& s : seen) {
    SCOPED_TRACE(s.view);
    const View& v = views[s.view];
    EXPECT_EQ(v.Trimmed(8, 11, 55), s.firstRow);
    EXPECT_EQ(BarRow(v), s.bar);
    EXPECT_EQ(v.Trimmed(21, 10, 60), s.name);
  }
}

TEST_F(ChooserTest, HomeEndAndPagesMoveOverTheList) {
  fs::create_directory(top + "/many");
  for (int i = 0; i < 14; ++i) fs::create_directory(top + "/many/d" + std::to_string(100 + i));
  // Into "many": [..] and 14 directories, 15 entries; then End, PgUp (15 - 11
  // = 4), PgDn (15), Home, PgDn (12), PgUp (1), and Enter on [..] goes back.
  Press({"Down", "Down", "Down", "Down", "Enter", "End", "PgUp", "PgDn", "Home", "PgDn", "PgUp", "Enter", "Esc"});
  EXPECT_EQ(shell::ChooseArchive(sh), AppState::MainMenu);
  ExpectAllKeysUsed();
  struct Seen {
    size_t view;
    std::string firstRow;
    int bar;
    std::string name;
  } seen[] = {
      {5, "[..]", 8, ".."},       {6, "[d103]", 18, "d113"}, {7, "[..]", 11, "d102"}, {8, "[d103]", 18, "d113"},
      {9, "[..]", 8, ".."},       {10, "[d100]", 18, "d110"}, {11, "[..]", 8, ".."},  {12, "[..]", 8, ".."},
  };
  for (const Seen& s : seen) {
    SCOPED_TRACE(s.view);
    const View& v = views[s.view];
    EXPECT_EQ(v.Trimmed(8, 11, 55), s.firstRow);
    EXPECT_EQ(BarRow(v), s.bar);
    EXPECT_EQ(v.Trimmed(21, 10, 60), s.name);
  }
  EXPECT_EQ(views[12].Trimmed(20, 10, 60), top);
}

// Long names are cut at the list's and the window's inner edge; the folder
// keeps the end of its path.
TEST_F(ChooserTest, LongNamesStayInsideTheWindow) {
  const std::string dir(70, 'd'), archive = std::string(80, 'z') + ".zip";
  fs::create_directory(top + "/" + dir);
  WriteFile(top + "/" + dir + "/" + archive, BuildZip({{"m", AsBytes("content")}}).bytes);
  // [..], a.zip, data.bin, [ddd...], f.zip, [sub]: into the long one.
  Press({"Down", "Down", "Down", "Enter", "Down", "Esc"});
  EXPECT_EQ(shell::ChooseArchive(sh), AppState::MainMenu);
  ExpectAllKeysUsed();
  ASSERT_EQ(views.size(), 6u);
  const View& outside = views[3];
  EXPECT_EQ(outside.Text(11, 11, 55), "[" + std::string(50, 'd') + "...]");
  EXPECT_EQ(outside.Text(21, 10, 60), std::string(57, 'd') + "...");
  const View& inside = views[5];
  EXPECT_EQ(inside.Text(9, 11, 55), std::string(52, 'z') + "...");
  EXPECT_EQ(inside.Text(20, 10, 60), "..." + std::string(57, 'd'));
  EXPECT_EQ(inside.Text(21, 10, 60), std::string(57, 'z') + "...");
  for (const View* v : {&outside, &inside}) {
    for (int row = 5; row <= 21; ++row) {
      EXPECT_EQ(v->At(row, 9), 0x7FBA) << row;
      EXPECT_EQ(v->At(row, 70), 0x7FBA) << row;
    }
    for (int row = 8; row <= 18; ++row) EXPECT_TRUE(v->AttrRun(row, 66, 4, 0x7F)) << row;
  }
}

// Typing moves the bar to the next entry that starts with what was typed
// (capitals aside); a pause starts a new prefix, one letter typed again and
// again goes round the entries that start with it. Capitals that share a
// cursor key's code move like it, and keys without a character type nothing.
TEST_F(ChooserTest, TypingJumpsToTheNextNameThatStartsWithIt) {
  const std::string dir = top + "/names";
  fs::create_directory(dir);
  fs::create_directory(dir + "/Apricot");
  fs::create_directory(dir + "/blue");
  const Bytes zip = BuildZip({{"m", AsBytes("content")}}).bytes;
  for (const char* name : {"Beta.zip", "apple.zip", "avocado.zip", "banana.zip", "berry.zip", "h.zip", "hz.txt"})
    WriteFile(dir + "/" + name, zip);
  ASSERT_EQ(platform::ChangeDirectory(dir), 0);
  // [..], [Apricot], Beta.zip, apple.zip, avocado.zip, banana.zip, berry.zip, [blue], h.zip, hz.txt
  const struct {
    std::string key;
    uint64_t ms;       // the clock when it is typed
    std::string name;  // row 21 at the next key wait
  } steps[] = {
      {"a", 0, "Apricot"},       {"p", 400, "Apricot"},      {"p", 800, "apple.zip"},  // "app"
      {"b", 2000, "banana.zip"},                                                       // after a pause: "b"
      {"e", 2500, "berry.zip"},  {"b", 4000, "blue"},        {"b", 4100, "Beta.zip"},  // "bb": "b" again
      {"b", 4200, "banana.zip"}, {"H", 4300, "avocado.zip"},                           // H is Up
      {"a", 4400, "Apricot"},  // a fresh prefix after a cursor key
      {"h", 6000, "h.zip"},      {"z", 6100, "hz.txt"},      {"x", 6200, "hz.txt"},  // "hzx": nothing
      {"F5", 8000, "hz.txt"},    {"?", 8100, "hz.txt"},      {"Space", 8200, "hz.txt"}, {"Enter", 9000, ""},
  };
  std::vector<std::string> keys;
  for (const auto& step : steps) keys.push_back(step.key);
  Press(keys);
  sh.clock = [&] { return steps[views.size() - 1].ms; };
  EXPECT_EQ(shell::ChooseArchive(sh), AppState::MemberSelection);
  ExpectAllKeysUsed();
  ASSERT_EQ(views.size(), std::size(steps));
  for (size_t i = 0; i + 1 < views.size(); ++i) {
    EXPECT_EQ(views[i + 1].Trimmed(21, 10, 60), steps[i].name) << "after key " << i << " (" << steps[i].key << ")";
  }
  EXPECT_EQ(sh.ArchivePath, dir + "/hz.txt");
}

// A path of any length opens: only what is shown of it is cut.
TEST_F(ChooserTest, ArchiveBeyond255CharactersOpens) {
  const std::string part = "L" + std::string(99, 'l');
  std::string dir = top;
  for (int i = 0; i < 3; ++i) {
    dir += "/" + part;
    fs::create_directory(dir);
  }
  WriteFile(dir + "/x.zip", BuildZip({{"big.txt", testing_support::TextData(40000, 1)}}).bytes);
  ASSERT_GT(dir.size() + 6, 255u);
  // [..] and the long folder first (capitals sort first): Down and Enter,
  // then [..], [L...]: Down and Enter, and so on; x.zip comes after [..].
  Press({"Down", "Enter", "Down", "Enter", "Down", "Enter", "Down", "Enter"});
  EXPECT_EQ(shell::ChooseArchive(sh), AppState::MemberSelection);
  ExpectAllKeysUsed();
  EXPECT_EQ(sh.ArchivePath, dir + "/x.zip");
  EXPECT_EQ(views.back().Text(20, 10, 60), "..." + dir.substr(dir.size() - 57));
  EXPECT_EQ(views.back().Trimmed(21, 10, 60), "x.zip");

  views.clear();
  Press({"Esc"});
  EXPECT_EQ(shell::SelectMembers(sh), AppState::MainMenu);
  ASSERT_EQ(sh.OptimizableList.size(), 1u);
  EXPECT_EQ(sh.OptimizableList[0].name, "big.txt");
}

TEST_F(ChooserTest, RootHasNoParentEntry) {
  ASSERT_EQ(platform::ChangeDirectory("/"), 0);
  Press({"Esc"});
  EXPECT_EQ(shell::ChooseArchive(sh), AppState::MainMenu);
  EXPECT_EQ(platform::CurrentDirectory(), "/");
  EXPECT_EQ(views[0].Trimmed(20, 10, 60), "/");
  EXPECT_NE(views[0].Trimmed(8, 11, 55), "[..]");
}

TEST(JoinArchivePath, SeparatorOnlyWhereNeeded) {
  const std::string d250(250, 'd');
  const struct {
    std::string directory, name, path;
  } cases[] = {
      {"/", "a.zip", "/a.zip"},
      {"/data", "a.zip", "/data/a.zip"},
      {"/data/sub", "b", "/data/sub/b"},
      {"/data/odd\\", "b", "/data/odd\\/b"},
      {d250, "abcdefgh", d250 + "/abcdefgh"},  // never cut
  };
  for (const auto& c : cases) EXPECT_EQ(shell::JoinArchivePath(c.directory, c.name), c.path);
}

}  // namespace
}  // namespace shell_test
