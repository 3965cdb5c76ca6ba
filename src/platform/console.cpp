/*
 * Keeps the console's mode, row count and cursor shape in step when a mode or font is set, and
 * sorts a BIOS cursor shape into a look.
 */
#include "platform/console.h"

namespace platform {

Console::Console() { video_.fill(kBlankCell); }

void Console::SetModeState(uint8_t mode, uint8_t rows) {
  mode_ = mode;
  rows_ = rows;
}

void Console::SetVideoMode(uint8_t mode) {
  // Any other mode leaves the store, rows and cursor untouched.
  if (mode != 2 && mode != kModeColour && mode != kModeMono) return;
  video_.fill(kBlankCell);
  mode_ = mode;
  rows_ = kNormalRows;
  if (mode == kModeMono) {
    SetCursorLines(11, 12);
  } else {
    SetCursorLines(6, 7);
  }
  SetCursorPosition(0, 0);
}

void Console::LoadSmallFont() { rows_ = kSmallFontRows; }

CursorLook CursorLookFor(uint8_t mode, uint8_t start, uint8_t end) {
  if ((start & 0x20) != 0 || start > end) return CursorLook::Hidden;
  int lines = end - start + 1;
  // Up to a quarter of the cell counts as an underline.
  if (lines * 4 <= CharacterHeight(mode)) return CursorLook::Normal;
  return CursorLook::VeryVisible;
}

}  // namespace platform
