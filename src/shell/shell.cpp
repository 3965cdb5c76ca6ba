/*
 * Sets up the terminal for the program, drives its screens and puts the terminal back at the end.
 * StartUp copies the terminal's first rows and the cursor into the Shell, hides the cursor and
 * paints the desktop. RunStateLoop then calls the screen function for CurrentState and stores the
 * state it returns, until the Quit state sets QuitRequested. ShutDown restores the copied rows and
 * cursor. SaveScreen and RestoreScreen copy the same first rows, so a screen can draw over them
 * and leave them as it found them.
 */
#include "shell/shell.h"

#include <algorithm>

#include "platform/process.h"
#include "shell/screens.h"
#include "shell/ui.h"

namespace shell {

using namespace screen;

namespace {

constexpr char kTitle[] = "KVR SEEKING OPTIMIZER v0.1b by Orvel Tansk aka Mr.Quill [10-MAY-99]";
constexpr uint8_t kShade = 0xB1;

// Caps the rows copied at the terminal's height, so a short terminal copies only rows it has; for
// example, 24 rows with room 25 gives 24. Save and restore both go through here, so their counts
// match.
uint8_t RowsToKeep(const Shell& sh, int room) {
  return static_cast<uint8_t>(std::min<int>(sh.screen->ScreenRows, room));
}

}  // namespace

// An empty directory falls back to /tmp, and a slash is added only when one is missing. For
// example, "/var/tmp" becomes "/var/tmp/~$TEMP$~.___", and "/x/" keeps its single slash. The path
// is never empty when back() reads it.
std::string MakeScanPath(const std::string& temp_directory) {
  std::string path = temp_directory.empty() ? "/tmp" : temp_directory;
  if (path.back() != '/') path += '/';
  return path + kScanFileName;
}

void SaveStartScreen(Shell& sh) {
  Screen& s = *sh.screen;
  SaveRect(s, 1, 1, RowsToKeep(sh, kStartScreenRows), s.ScreenCols, sh.StartScreen);
  // The console counts the cursor from zero; the stored values are one-based for SetCursorPos in
  // RestoreStartScreen.
  sh.StartCursorColumn = static_cast<uint8_t>(s.console->CursorColumn() + 1);
  sh.StartCursorRow = static_cast<uint8_t>(s.console->CursorRow() + 1);
  SetCursorShape(s, s.CursorHidden);
}

void DrawBackground(Shell& sh) {
  Screen& s = *sh.screen;
  // The shade covers every cell first; then the title row and the status row are blanked, so the
  // title and the key help sit on plain rows.
  FillRect(s, 1, 1, s.ScreenRows, s.ScreenCols, 0x17, kShade);
  FillRect(s, 1, 1, 1, s.ScreenCols, 0x1E, kBlank);
  WriteAt(s, 1, 1, 0x1E, kTitle);
  FillRect(s, kStatusRow, 1, 1, s.ScreenCols, kStatusAttr, kBlank);
}

void StartUp(Shell& sh) {
  sh.Recording = true;
  SaveStartScreen(sh);
  DrawBackground(sh);
  sh.ScanPath = MakeScanPath(platform::TempDirectory());
  sh.QuitRequested = false;
  sh.CurrentState = AppState::MainMenu;
}

// Quit only sets the flag, so the loop ends on the pass that reaches it.
void RunStateLoop(Shell& sh) {
  while (!sh.QuitRequested) {
    switch (sh.CurrentState) {
      case AppState::Quit: sh.QuitRequested = true; break;
      case AppState::MainMenu: sh.CurrentState = ShowMainMenu(sh); break;
      case AppState::EditOmz: sh.CurrentState = ChooseOmzFile(sh); break;
      case AppState::OmzSections: sh.CurrentState = EditOmzSections(sh); break;
      case AppState::ArchiveChooser: sh.CurrentState = ChooseArchive(sh); break;
      case AppState::MemberSelection: sh.CurrentState = SelectMembers(sh); break;
      case AppState::Optimization: sh.CurrentState = OptimizeMembers(sh); break;
    }
  }
}

void RestoreStartScreen(Shell& sh) {
  Screen& s = *sh.screen;
  RestoreRect(s, 1, 1, RowsToKeep(sh, kStartScreenRows), s.ScreenCols, sh.StartScreen);
  SetCursorPos(s, sh.StartCursorRow, sh.StartCursorColumn);
  SetCursorShape(s, s.StartCursorShape);
}

// An empty ArchivePath gives a bare newline.
std::string ShutDown(Shell& sh) {
  RestoreStartScreen(sh);
  return sh.ArchivePath + "\n";
}

void SaveScreen(Shell& sh, SavedScreen& saved) {
  SaveRect(*sh.screen, 1, 1, RowsToKeep(sh, kSavedRows), sh.screen->ScreenCols, saved);
}

void RestoreScreen(Shell& sh, const SavedScreen& saved) {
  RestoreRect(*sh.screen, 1, 1, RowsToKeep(sh, kSavedRows), sh.screen->ScreenCols, saved);
}

}  // namespace shell
