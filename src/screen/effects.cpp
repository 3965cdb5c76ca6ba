// Shadows, exploding windows, waits, scrolling and clearing.
#include <cmath>
#include <cstdint>
#include <limits>

#include "screen/cells.h"
#include "screen/screen.h"

namespace screen {

using detail::CellAt;
using detail::MakeCell;

uint8_t ShadowAttr(uint8_t attr) {
  // Only the foreground nibble survives, so the background and blink are dropped. 0x1E gives 14,
  // minus 8, which is 6; a foreground of 8 stays 8.
  int fg = attr & 0x0F;
  if (fg > 8) fg -= 8;
  return static_cast<uint8_t>(fg);
}

void DrawShadow(Screen& s, uint8_t row, uint8_t column, uint8_t height, uint8_t width) {
  // Reads the cell's current attribute and writes back its dimmed form, keeping the character.
  auto shade = [&](int r, int c) {
    uint8_t rr = static_cast<uint8_t>(r), cc = static_cast<uint8_t>(c);
    FillAttr(s, rr, cc, 1, 1, ShadowAttr(GetAttrAt(s, rr, cc)));
  };
  // The frame's right edge is column + width, so the shadow is the two columns after it, from row
  // down to one row below the frame's bottom edge.
  for (int r = row; r <= row + height + 1; ++r) {
    shade(r, column + width + 1);
    shade(r, column + width + 2);
  }
  // The bottom strip starts two columns right of the frame's left edge. The corner cells come from
  // the column loop above.
  for (int c = column + 1; c <= column + width; ++c) shade(row + height + 1, c);
}

void ExplodeWindow(Screen& s, uint8_t row, uint8_t column, uint8_t height, uint8_t width, uint8_t attr,
                   FrameStyle style) {
  // Single precision on purpose: the step sizes depend on its rounding.
  float step_h = static_cast<float>(height) / 11.0f;
  float step_w = static_cast<float>(width) / 11.0f;
  float centre_row = static_cast<float>(row) + static_cast<float>(height) / 2.0f;
  float centre_col = static_cast<float>(column) + static_cast<float>(width) / 2.0f;
  for (int i = 1; i <= 5; ++i) {
    float fi = static_cast<float>(i);
    // The cast truncates. Height 22 at row 5 gives a step of 2 and a centre of 16, so i = 1 draws
    // rows 14-17 (h 4) and i = 5 draws rows 6-25 (h 20).
    int r = static_cast<int>(centre_row - fi * step_h);
    int h = static_cast<int>(2.0f * fi * step_h);
    int c = static_cast<int>(centre_col - fi * step_w);
    int w = static_cast<int>(2.0f * fi * step_w);
    DrawWindow(s, static_cast<uint8_t>(r), static_cast<uint8_t>(c), static_cast<uint8_t>(h),
               static_cast<uint8_t>(w), attr, style, kBlank);
    DelayMs(s, 10);
  }
  DrawWindow(s, row, column, height, width, attr, style, kBlank);
}

void DelayMs(Screen& s, double ms) {
  // Nearest whole microsecond, halves to even; held in 32 signed bits.
  double us = std::nearbyint(ms * 1000.0);
  // The negated test also catches NaN, which becomes the minimum.
  if (!(us >= std::numeric_limits<int32_t>::min())) us = std::numeric_limits<int32_t>::min();
  if (us > std::numeric_limits<int32_t>::max()) us = std::numeric_limits<int32_t>::max();
  int32_t count = static_cast<int32_t>(us);
  // Shown before the wait, so the last drawing stays visible while it lasts.
  s.console->Present();
  s.console->Delay(static_cast<uint32_t>(count));
}

void ScrollUp(Screen& s, uint8_t row, uint8_t column, uint8_t height, uint8_t width, uint8_t attr) {
  if (height == 0 || width == 0) return;
  // Rows are copied top-down, each from the row below, so every source row is read before it is
  // overwritten. A height of 1 only blanks the row.
  int last = row + height - 1;
  for (int r = row; r < last; ++r) {
    for (int c = column; c < column + width; ++c) CellAt(s, r, c) = CellAt(s, r + 1, c);
  }
  for (int c = column; c < column + width; ++c) CellAt(s, last, c) = MakeCell(kBlank, attr);
}

void ScrollDown(Screen& s, uint8_t row, uint8_t column, uint8_t height, uint8_t width, uint8_t attr) {
  if (height == 0 || width == 0) return;
  // Copies bottom-up for the same reason as ScrollUp.
  for (int r = row + height - 1; r > row; --r) {
    for (int c = column; c < column + width; ++c) CellAt(s, r, c) = CellAt(s, r - 1, c);
  }
  for (int c = column; c < column + width; ++c) CellAt(s, row, c) = MakeCell(kBlank, attr);
}

void ClearScreen(Screen& s) {
  // Always 25 rows, whatever ScreenRows holds.
  FillRect(s, 1, 1, 25, kColumns, 0x07, kBlank);
  SetCursorPos(s, 1, 1);
}

}  // namespace screen
