// The main menu: the hub every screen returns to.
#include "shell/list.h"
#include "shell/screens.h"
#include "shell/ui.h"

namespace shell {

using namespace screen;

namespace {

struct MenuItem {
  const char* text;
  const char* help;
  AppState state;  // what Enter on it returns
};

constexpr MenuItem kItems[] = {
    {"Select ZIP", "Select a ZIP file to process", AppState::ArchiveChooser},
    {"Edit OMZ", "Edit an existing OptiMiZation file", AppState::EditOmz},
    {"Exit", "Exits from KVR Seeking Optimizer", AppState::Quit},
};
constexpr int kItemCount = 3;
constexpr uint8_t kFirstRow = 10;
constexpr uint8_t kLeft = 20, kWidth = 40;
constexpr uint8_t kMenuAttr = 0x70, kBarAttr = 0x1F;

constexpr int kPageStep = 5;

}  // namespace

AppState ShowMainMenu(Shell& sh) {
  Screen& s = *sh.screen;
  AppState result = AppState::Quit;
  ListCursor item{1, kItemCount, kPageStep};
  bool done = false;
  // A new visit ends the last run's choices.
  sh.ArchivePath.clear();
  sh.OmzName.clear();
  sh.EditPath.clear();

  SavedScreen saved;
  SaveScreen(sh, saved);
  DrawWindow(s, kFirstRow, kLeft, kItemCount, kWidth, kMenuAttr, 1, kBlank);
  for (int i = 0; i < kItemCount; ++i) {
    WriteCentered(s, static_cast<uint8_t>(kFirstRow + i), kCentreColumn, kMenuAttr, kItems[i].text);
  }

  while (!done) {
    FillRect(s, kStatusRow, 1, 1, s.ScreenCols, kMenuAttr, kBlank);
    for (int i = 0; i < kItemCount; ++i) FillAttr(s, static_cast<uint8_t>(kFirstRow + i), kLeft, 1, kWidth, kMenuAttr);
    FillAttr(s, static_cast<uint8_t>(kFirstRow + item.position - 1), kLeft, 1, kWidth, kBarAttr);
    // After a run, what it wrote stands in the help line's place until a key.
    WriteAt(s, kStatusRow, 1, kMenuAttr, sh.MenuNote.empty() ? kItems[item.position - 1].help : sh.MenuNote);
    // The code alone decides: capital G, H, I, O, P, Q move like the cursor keys.
    const uint8_t code = GetKey(s, s.ExtendedKey);
    sh.MenuNote.clear();
    if (code == keys::kEnter.Code()) {
      done = true;
      result = kItems[item.position - 1].state;
    } else if (code == keys::kEsc.Code()) {
      done = true;
    } else {
      item.Navigate(code);
    }
  }
  RestoreScreen(sh, saved);
  return result;
}

}  // namespace shell
