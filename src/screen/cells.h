// Cell addressing shared by the library's parts.
#pragma once

#include "screen/screen.h"

namespace screen::detail {

// Byte offset of (row, column) in the text memory, kept in 16 bits as the
// adapter's addressing does.
inline uint16_t OffsetOf(int row, int column) {
  return static_cast<uint16_t>(2 * ((row - 1) * kColumns + (column - 1)));
}

inline ScreenCell& CellAtOffset(Screen& s, uint16_t offset) { return s.console->Cell(offset / 2u); }
inline ScreenCell& CellAt(Screen& s, int row, int column) { return CellAtOffset(s, OffsetOf(row, column)); }

inline ScreenCell MakeCell(uint8_t character, uint8_t attr) {
  return static_cast<ScreenCell>(character | (attr << 8));
}

}  // namespace screen::detail
