/*
 * Implements the screen-test fixture. Key turns a key name into the keystroke that the in-memory
 * console queues. View reads characters and attributes from a snapshot of 16-bit cells, 80 to a
 * row, with the character in the low byte and the attribute in the high byte. ScreenTest builds
 * the screen on the console and starts the shell with its scan file inside the temporary
 * directory. It hooks every key wait so that a View is recorded there; tests queue keys with Press
 * before they call a screen.
 */
#include "screen_fixture.h"

#include <filesystem>

#include "platform/dirs.h"

namespace shell_test {

platform::KeyStroke Key(const std::string& name) {
  namespace keys = platform::keys;
  static const std::pair<const char*, platform::KeyStroke> kNamed[] = {
      {"Enter", keys::kEnter}, {"Esc", keys::kEsc},          {"Backspace", keys::kBackspace},
      {"Tab", keys::kTab},     {"Space", keys::kSpace},      {"Up", keys::kUp},
      {"Down", keys::kDown},   {"Home", keys::kHome},        {"End", keys::kEnd},
      {"PgUp", keys::kPgUp},   {"PgDn", keys::kPgDn},        {"Left", keys::kLeft},
      {"F5", keys::kF5},       {"F7", keys::FunctionKey(7)}, {"F9", keys::FunctionKey(9)},
  };
  for (const auto& [n, key] : kNamed) {
    if (name == n) return key;
  }
  // A name not in the table stands for its first character with scan code 0, so "x" gives {'x',
  // 0}.
  return {static_cast<uint8_t>(name[0]), 0};
}

std::string View::Text(int row, int column, int length) const {
  std::string s;
  for (int i = 0; i < length; ++i) s += static_cast<char>(cells[(row - 1) * 80 + column - 1 + i] & 0xFF);
  return s;
}

std::string View::Trimmed(int row, int column, int length) const {
  std::string s = Text(row, column, length);
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

bool View::AttrRun(int row, int column, int width, uint8_t attr) const {
  for (int c = column; c < column + width; ++c) {
    if (Attr(row, c) != attr) return false;
  }
  return true;
}

ScreenTest::ScreenTest() {
  EXPECT_TRUE(screen::InitScreen(scr, con));
  sh.screen = &scr;
  shell::StartUp(sh);
  sh.ScanPath = temp.File("scan.tmp");
  startDirectory = platform::CurrentDirectory();
  con.on_key_wait = [this](const platform::MemoryConsole& c) {
    View v;
    v.cells = c.Snapshot();
    // Sized to exactly 25 rows of 80, so that At indexes inside the vector for rows 1 to 25.
    v.cells.resize(25 * 80);
    // Console positions are 0-based and View keeps 1-based ones, so console row 0 is stored as 1.
    v.cursorRow = static_cast<uint8_t>(c.CursorRow() + 1);
    v.cursorColumn = static_cast<uint8_t>(c.CursorColumn() + 1);
    v.cursorVisible = platform::CursorLookFor(c.VideoMode(), c.CursorStartLine(), c.CursorEndLine()) !=
                      platform::CursorLook::Hidden;
    views.push_back(std::move(v));
  };
}

ScreenTest::~ScreenTest() {
  archive::CloseArchive(sh.reader);
  platform::ChangeDirectory(startDirectory);
}

void ScreenTest::Press(const std::vector<std::string>& keys) {
  for (const std::string& k : keys) {
    platform::KeyStroke ks = Key(k);
    con.PushKey(ks.character, ks.scan);
  }
}

}  // namespace shell_test
