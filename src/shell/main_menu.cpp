// The main menu: the hub every screen returns to.
#include <algorithm>

#include "shell/screens.h"
#include "shell/ui.h"

namespace shell {

using namespace screen;

namespace {

struct MenuItem {
  const char* text;
  const char* help;
};

constexpr MenuItem kItems[] = {
    {"Select ZIP", "Select a ZIP file to process"},
    {"Edit OMZ", "Edit an existing OptiMiZation file"},
    {"Exit", "Exits from KVR Seeking Optimizer"},
};
constexpr int kItemCount = 3;
constexpr uint8_t kFirstRow = 10;
constexpr uint8_t kLeft = 20, kWidth = 40, kCentre = 40;
constexpr uint8_t kMenuAttr = 0x70, kBarAttr = 0x1F;

constexpr int kPageStep = 5;

}  // namespace

AppState ShowMainMenu(Shell& sh) {
  Screen& s = *sh.screen;
  AppState result = AppState::Quit;
  int item = 1;
  bool done = false;
  // A new visit ends the last run's choices.
  sh.ArchivePath.clear();
  sh.OmzName.clear();

  SavedScreen saved;
  SaveScreen(sh, saved);
  DrawWindow(s, kFirstRow, kLeft, kItemCount, kWidth, kMenuAttr, 1, kBlank);
  for (int i = 0; i < kItemCount; ++i) {
    WriteCentered(s, static_cast<uint8_t>(kFirstRow + i), kCentre, kMenuAttr, kItems[i].text);
  }

  while (!done) {
    FillRect(s, 25, 1, 1, s.ScreenCols, kMenuAttr, kBlank);
    for (int i = 0; i < kItemCount; ++i) FillAttr(s, static_cast<uint8_t>(kFirstRow + i), kLeft, 1, kWidth, kMenuAttr);
    FillAttr(s, static_cast<uint8_t>(kFirstRow + item - 1), kLeft, 1, kWidth, kBarAttr);
    WriteAt(s, 25, 1, kMenuAttr, kItems[item - 1].help);
    // The code alone decides: capital G, H, I, O, P, Q move like the cursor keys.
    switch (GetKey(s, s.ExtendedKey)) {
      case keys::kEnter.Code():
        done = true;
        result = static_cast<AppState>(item + 1);
        break;
      case keys::kEsc.Code(): done = true; break;
      case keys::kHome.Code(): item = 1; break;
      case keys::kUp.Code(): item = std::max(item - 1, 1); break;
      case keys::kPgUp.Code(): item = std::max(item - kPageStep, 1); break;
      case keys::kEnd.Code(): item = kItemCount; break;
      case keys::kDown.Code(): item = std::min(item + 1, kItemCount); break;
      case keys::kPgDn.Code(): item = std::min(item + kPageStep, kItemCount); break;
      default: break;
    }
  }
  if (item == kItemCount) result = AppState::Quit;
  RestoreScreen(sh, saved);
  return result;
}

}  // namespace shell
