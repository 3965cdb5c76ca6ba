// Start-up, state loop, shutdown and the main menu on the in-memory console.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/memory_console.h"
#include "screen_fixture.h"
#include "shell/screens.h"
#include "shell/shell.h"

namespace shell {
namespace {

using platform::KeyStroke;
using shell_test::Key;
using platform::MemoryConsole;

const std::string kHelp[] = {"Select a ZIP file to process", "Exits from KVR Seeking Optimizer",
                             "Edit an existing OptiMiZation file"};
// Items run Select ZIP, Edit OMZ, Exit, which is not the order of kHelp. Item 1 maps to kHelp[0],
// item 2 to kHelp[2], and anything else, including 0, to the Exit text.
std::string HelpOf(int item) { return item == 1 ? kHelp[0] : item == 2 ? kHelp[2] : kHelp[1]; }

// What the menu shows at a key wait.
struct MenuView {
  // Set only when exactly one of rows 10 to 12 carries the bar.
  int highlighted = 0;  // item whose row carries the bar, 0 when not exactly one
  std::string help;
};

MenuView Observe(const MemoryConsole& con) {
  MenuView v;
  int bars = 0;
  for (int item = 1; item <= 3; ++item) {
    // Item n sits on row 9 + n, inside the frame that spans rows 9 to 13.
    int row = 9 + item;
    bool bar = true;
    for (int c = 20; c <= 59; ++c) bar = bar && con.AttrAt(row, c) == 0x1F;
    bool plain = true;
    for (int c = 20; c <= 59; ++c) plain = plain && con.AttrAt(row, c) == 0x70;
    // A row that mixes bar and plain attributes inside columns 20 to 59 fails here. The frame
    // columns 19 and 60 never take the bar colour.
    EXPECT_TRUE(bar || plain) << "row " << row;
    EXPECT_EQ(con.AttrAt(row, 19), 0x70);
    EXPECT_EQ(con.AttrAt(row, 60), 0x70);
    if (bar) {
      ++bars;
      v.highlighted = item;
    }
  }
  if (bars != 1) v.highlighted = 0;
  // The status row keeps attribute 0x70 for any key, and its text is read with trailing blanks
  // removed.
  for (int c = 1; c <= 80; ++c) EXPECT_EQ(con.AttrAt(25, c), 0x70);
  v.help = con.TextAt(25, 1, 80);
  v.help.erase(v.help.find_last_not_of(' ') + 1);
  return v;
}

// Unlike ScreenTest, this fixture draws the menu without calling StartUp unless a test asks for
// it. It records only a MenuView at each key wait.
class ShellTest : public testing::Test {
 protected:
  ShellTest() {
    EXPECT_TRUE(screen::InitScreen(scr, con));
    sh.screen = &scr;
    con.on_key_wait = [this](const MemoryConsole& c) { views.push_back(Observe(c)); };
  }
  void Press(const std::vector<std::string>& keys) {
    for (const std::string& k : keys) {
      KeyStroke ks = Key(k);
      con.PushKey(ks.character, ks.scan);
    }
  }
  std::vector<int> Highlights() const {
    std::vector<int> h;
    for (const MenuView& v : views) h.push_back(v.highlighted);
    return h;
  }

  MemoryConsole con;
  screen::Screen scr;
  Shell sh;
  std::vector<MenuView> views;
};

struct MenuCase {
  std::vector<std::string> keys;
  // One entry for each key, because each key is read at one wait. The first entry is always the
  // state before any key.
  std::vector<int> highlights;  // at each key wait
  AppState result;
};

TEST_F(ShellTest, MainMenuKeys) {
  const MenuCase cases[] = {
      {{"Enter"}, {1}, AppState::ArchiveChooser},
      {{"Down", "Enter"}, {1, 2}, AppState::EditOmz},
      {{"Down", "Down", "Down", "Enter"}, {1, 2, 3, 3}, AppState::Quit},
      {{"Up", "Enter"}, {1, 1}, AppState::ArchiveChooser},
      {{"PgDn", "PgUp", "End", "Home", "Enter"}, {1, 3, 1, 3, 1}, AppState::ArchiveChooser},
      {{"End", "Up", "Enter"}, {1, 3, 2}, AppState::EditOmz},
      {{"Down", "Esc"}, {1, 2}, AppState::Quit},
      {{"Esc"}, {1}, AppState::Quit},
      // Capitals share their codes with the cursor keys and act like them.
      {{"P", "P", "H", "Enter"}, {1, 2, 3, 2}, AppState::EditOmz},
      {{"O", "G", "Enter"}, {1, 3, 1}, AppState::ArchiveChooser},
      {{"Q", "I", "P", "Enter"}, {1, 3, 1, 2}, AppState::EditOmz},
      {{"Q", "Enter"}, {1, 3}, AppState::Quit},
      // Everything else is ignored.
      {{"x", "p", "F5", "Left", " ", "Enter"}, {1, 1, 1, 1, 1, 1}, AppState::ArchiveChooser},
  };
  for (const MenuCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "keys starting " << c.keys[0] << ", " << c.keys.size() << " keys");
    views.clear();
    Press(c.keys);
    EXPECT_EQ(ShowMainMenu(sh), c.result);
    EXPECT_EQ(Highlights(), c.highlights);
    for (const MenuView& v : views) EXPECT_EQ(v.help, HelpOf(v.highlighted));
    EXPECT_EQ(con.KeysLeft(), 0u);
  }
}

TEST_F(ShellTest, MainMenuWindowAndRestore) {
  sh.ArchivePath = "old.zip";
  sh.OmzName = "old.omz";
  std::vector<uint16_t> before = con.Snapshot();
  std::optional<std::vector<uint16_t>> shown;
  // Replaces the MenuView hook so that the full snapshot of the last wait is kept. views stays
  // empty here.
  con.on_key_wait = [&](const MemoryConsole& c) { shown = c.Snapshot(); };
  Press({"Esc"});
  EXPECT_EQ(ShowMainMenu(sh), AppState::Quit);
  // Entering the menu clears both names set above.
  EXPECT_TRUE(sh.ArchivePath.empty());
  EXPECT_TRUE(sh.OmzName.empty());
  EXPECT_EQ(con.Snapshot(), before);

  ASSERT_TRUE(shown);
  auto at = [&](int r, int c) { return (*shown)[(r - 1) * 80 + c - 1]; };
  // Frame corners at rows 9 and 13, columns 19 and 60, all in attribute 0x70.
  EXPECT_EQ(at(9, 19), 0x70DA);
  EXPECT_EQ(at(9, 60), 0x70BF);
  EXPECT_EQ(at(13, 19), 0x70C0);
  EXPECT_EQ(at(13, 60), 0x70D9);
  EXPECT_EQ(at(9, 40), 0x70C4);
  EXPECT_EQ(at(11, 19), 0x70B3);
  EXPECT_EQ(at(11, 60), 0x70B3);
  // Cells just outside the frame keep what was there before, indexed as (row - 1) * 80 + column -
  // 1.
  EXPECT_EQ(at(8, 19), before[7 * 80 + 18]);
  EXPECT_EQ(at(14, 61), before[13 * 80 + 60]);
  auto text = [&](int r, int c, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(at(r, c + i) & 0xFF);
    return s;
  };
  // Labels are centred in the 40 inner columns, for example 15 + 10 + 15 = 40 for "Select ZIP".
  EXPECT_EQ(text(10, 20, 40), std::string(15, ' ') + "Select ZIP" + std::string(15, ' '));
  EXPECT_EQ(text(11, 20, 40), std::string(16, ' ') + "Edit OMZ" + std::string(16, ' '));
  EXPECT_EQ(text(12, 20, 40), std::string(18, ' ') + "Exit" + std::string(18, ' '));
}

// After a run, the status row says what it wrote until a key is pressed;
// the key does what it always does.
TEST_F(ShellTest, MainMenuShowsWhatTheRunWroteUntilAKey) {
  // The note replaces the help only at the first wait. The first key brings back the item's help
  // and empties MenuNote.
  sh.MenuNote = "Written: 1 section to /data/out.omz (1234 bytes)";
  Press({"Down", "Up", "Esc"});
  EXPECT_EQ(ShowMainMenu(sh), AppState::Quit);
  EXPECT_EQ(Highlights(), (std::vector<int>{1, 2, 1}));
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].help, "Written: 1 section to /data/out.omz (1234 bytes)");
  EXPECT_EQ(views[1].help, HelpOf(2));
  EXPECT_EQ(views[2].help, HelpOf(1));
  EXPECT_TRUE(sh.MenuNote.empty());
}

TEST_F(ShellTest, StartUpDrawsTheDesktopAndShutDownPutsTheStartBack) {
  // A marked cell and a moved cursor give ShutDown something specific to restore.
  con.Cell(0) = 0x0741;
  con.SetCursorPosition(6, 11);
  std::vector<uint16_t> before = con.Snapshot();
  StartUp(sh);
  EXPECT_TRUE(sh.Recording);
  EXPECT_FALSE(sh.QuitRequested);
  EXPECT_EQ(sh.CurrentState, AppState::MainMenu);
  // Console position 6, 11 is stored 1-based as 7, 12.
  EXPECT_EQ(sh.StartCursorRow, 7);
  EXPECT_EQ(sh.StartCursorColumn, 12);
  // A start line after the end line is the hidden shape. ShutDown restores the 6 to 7 shape.
  EXPECT_EQ(con.CursorStartLine(), 1);  // hidden
  EXPECT_EQ(con.CursorEndLine(), 0);

  const std::string title = "KVR SEEKING OPTIMIZER v0.1b by Orvel Tansk aka Mr.Quill [10-MAY-99]";
  // Title row padded to 80 columns, attribute 0x1E. Row 25 is blank in 0x70, and rows 2 to 24 take
  // one fill cell.
  EXPECT_EQ(con.TextAt(1, 1, 80), title + std::string(80 - title.size(), ' '));
  for (int c = 1; c <= 80; ++c) {
    EXPECT_EQ(con.AttrAt(1, c), 0x1E);
    EXPECT_EQ(con.Cell(24 * 80 + c - 1), 0x7020);
    for (int r = 2; r <= 24; ++r) EXPECT_EQ(con.Cell((r - 1) * 80 + c - 1), 0x17B1);
  }

  Press({"Down", "End", "Enter"});
  // Down, End, then Enter on item 3 (Exit) ends the loop in Quit.
  RunStateLoop(sh);
  EXPECT_EQ(Highlights(), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(sh.QuitRequested);
  EXPECT_EQ(sh.CurrentState, AppState::Quit);

  // ShutDown returns "\n" and puts back the screen, the cursor position and the cursor shape
  // captured by StartUp.
  EXPECT_EQ(ShutDown(sh), "\n");
  EXPECT_EQ(con.Snapshot(), before);
  EXPECT_EQ(con.CursorRow(), 6);
  EXPECT_EQ(con.CursorColumn(), 11);
  EXPECT_EQ(con.CursorStartLine(), 6);
  EXPECT_EQ(con.CursorEndLine(), 7);
}

TEST_F(ShellTest, EscInTheLoopQuitsAtOnce) {
  StartUp(sh);
  sh.ArchivePath = "C.ZIP";
  Press({"Esc"});
  RunStateLoop(sh);
  EXPECT_EQ(sh.CurrentState, AppState::Quit);
  EXPECT_TRUE(sh.ArchivePath.empty());
  // Esc leaves the menu after a single wait, and the menu clears ArchivePath on entry.
  EXPECT_EQ(views.size(), 1u);
}

// Puts an environment variable back as it was.
struct SavedEnv {
  const char* name;
  std::optional<std::string> value;
  // A variable set to "" is kept as set and empty, since getenv returns non-null for it.
  explicit SavedEnv(const char* n) : name(n) {
    if (const char* v = std::getenv(n)) value = v;
  }
  ~SavedEnv() {
    // Restores the saved value, or unsets the variable if it was absent.
    if (value) setenv(name, value->c_str(), 1); else unsetenv(name);
  }
};

// Non-empty TEMP is used first, then TMPDIR, then /tmp. The expected paths show one '/' added only
// when the directory does not already end in one, so "/" gives "/" + name.
TEST(ScanPath, FromTheTemporaryDirectory) {
  const std::string name = kScanFileName;
  // Saved before the loop overwrites both variables, and restored when the test ends.
  SavedEnv keepTemp("TEMP"), keepTmpdir("TMPDIR");
  struct Case {
    std::optional<std::string> temp, tmpdir;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt, "/tmp/" + name},
      {"", std::nullopt, "/tmp/" + name},
      {std::nullopt, "/var/tmp", "/var/tmp/" + name},
      {"", "/var/tmp/", "/var/tmp/" + name},
      {"/data/t", "/var/tmp", "/data/t/" + name},
      {"/data/t/", std::nullopt, "/data/t/" + name},
      {"/", std::nullopt, "/" + name},
      // Longer than 255 bytes: never cut (a cut name would be another
      // file's); the scan refuses it.
      {std::string(250, 'a'), std::nullopt, std::string(250, 'a') + "/" + name},
      {std::string(300, 'b') + "/", std::nullopt, std::string(300, 'b') + "/" + name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.substr(0, 20));
    if (c.temp) setenv("TEMP", c.temp->c_str(), 1); else unsetenv("TEMP");
    if (c.tmpdir) setenv("TMPDIR", c.tmpdir->c_str(), 1); else unsetenv("TMPDIR");
    // A fresh console, screen and shell for each case, because ScanPath is read right after this
    // case's StartUp with this case's environment.
    MemoryConsole con;
    screen::Screen scr;
    ASSERT_TRUE(screen::InitScreen(scr, con));
    Shell sh;
    sh.screen = &scr;
    StartUp(sh);
    EXPECT_EQ(sh.ScanPath, c.expected);
  }
}

}  // namespace
}  // namespace shell
