// Text, fills, save and restore, framed windows.
#include <algorithm>

#include "screen/cells.h"
#include "screen/screen.h"

namespace screen {

using detail::CellAt;
using detail::CellAtOffset;
using detail::MakeCell;
using detail::OffsetOf;

namespace {

// Top-left, horizontal, top-right, vertical, bottom-right, bottom-left.
constexpr uint8_t kFrames[5][6] = {
    {0x20, 0x20, 0x20, 0x20, 0x20, 0x20},
    {0xDA, 0xC4, 0xBF, 0xB3, 0xD9, 0xC0},
    {0xC9, 0xCD, 0xBB, 0xBA, 0xBC, 0xC8},
    {0xD5, 0xCD, 0xB8, 0xB3, 0xBE, 0xD4},
    {0xD6, 0xC4, 0xB7, 0xBA, 0xBD, 0xD3},
};

// Writes two bytes per cell from a byte offset kept in 16 bits, so text running past column 80
// goes on in the next row. Empty text writes nothing and leaves OutputPos at the start cell.
void WriteFrom(Screen& s, uint16_t offset, int32_t attr, const std::string& text) {
  size_t length = std::min(text.size(), kMaxText);
  for (size_t i = 0; i < length; ++i) {
    ScreenCell& cell = CellAtOffset(s, offset);
    uint8_t ch = static_cast<uint8_t>(text[i]);
    // kKeepAttr replaces only the low byte (the character). Any other attr is cut to its low byte,
    // so 0x1F7 writes 0xF7.
    if (attr == kKeepAttr) {
      cell = static_cast<ScreenCell>((cell & 0xFF00) | ch);
    } else {
      cell = MakeCell(ch, static_cast<uint8_t>(attr));
    }
    offset = static_cast<uint16_t>(offset + 2);
  }
  // Halved back to a cell index. "ab" at row 2, column 79 starts at offset 2*(80+78)=316 and ends
  // at 320, so OutputPos is 160: 0-based row 2, column 0.
  s.OutputPos = offset / 2u;
}

// Visits the rectangle's cells, rows outer, columns inner.
template <typename F>
void ForEachCell(uint8_t row, uint8_t column, uint8_t height, uint8_t width, F&& f) {
  // Computed in int so that row + height does not wrap at 8 bits. A height or width of 0 visits
  // nothing.
  for (int r = row; r < row + height; ++r) {
    for (int c = column; c < column + width; ++c) f(r, c);
  }
}

}  // namespace

void WriteAt(Screen& s, uint8_t row, uint8_t column, int32_t attr, const std::string& text) {
  WriteFrom(s, OffsetOf(row, column), attr, text);
}

void WriteNext(Screen& s, int32_t attr, const std::string& text) {
  // Doubled back to a byte offset, so the text goes on right after the last write.
  WriteFrom(s, static_cast<uint16_t>(2 * s.OutputPos), attr, text);
}

void WriteCentered(Screen& s, uint8_t row, uint8_t column, int32_t attr, const std::string& text) {
  // Uses the length cut to 255. "abcd" centred on column 40 has half 2, so "ab" lands in columns
  // 38-39 and "cd" in 40-41.
  int half = static_cast<int>(std::min(text.size(), kMaxText) / 2);
  WriteAt(s, row, static_cast<uint8_t>(column - half), attr, text);
}

void FillRect(Screen& s, uint8_t row, uint8_t column, uint8_t height, uint8_t width, uint8_t attr,
              uint8_t character) {
  ScreenCell value = MakeCell(character, attr);
  ForEachCell(row, column, height, width, [&](int r, int c) { CellAt(s, r, c) = value; });
}

void FillAttr(Screen& s, uint8_t row, uint8_t column, uint8_t height, uint8_t width, uint8_t attr) {
  ForEachCell(row, column, height, width, [&](int r, int c) {
    ScreenCell& cell = CellAt(s, r, c);
    // Keeps the cell's character byte and replaces only its attribute.
    cell = MakeCell(static_cast<uint8_t>(cell & 0xFF), attr);
  });
}

void SaveRect(Screen& s, uint8_t row, uint8_t column, uint8_t height, uint8_t width,
              std::span<ScreenCell> buffer) {
  size_t i = 0;
  ForEachCell(row, column, height, width, [&](int r, int c) {
    // Cells are taken in visiting order until the buffer is full. A 3x4 rectangle saved into 10
    // cells leaves out the last two cells of row 3.
    if (i < buffer.size()) buffer[i++] = CellAt(s, r, c);
  });
}

void RestoreRect(Screen& s, uint8_t row, uint8_t column, uint8_t height, uint8_t width,
                 std::span<const ScreenCell> buffer) {
  size_t i = 0;
  ForEachCell(row, column, height, width, [&](int r, int c) {
    // Uses the same order as SaveRect, so a buffer saved from the same rectangle goes back cell
    // for cell.
    if (i < buffer.size()) CellAt(s, r, c) = buffer[i++];
  });
}

void DrawWindow(Screen& s, uint8_t row, uint8_t column, uint8_t height, uint8_t width, uint8_t attr,
                FrameStyle style, uint8_t fill) {
  // The fill covers only the inside, and the frame lies outside it.
  if (fill != 0) FillRect(s, row, column, height, width, attr, fill);
  const uint8_t* set = kFrames[style < 5 ? style : 0];
  auto put = [&](int r, int c, uint8_t ch) {
    // Each frame character goes through WriteAt, so it takes attr, and OutputPos ends after the
    // last one drawn.
    WriteAt(s, static_cast<uint8_t>(r), static_cast<uint8_t>(c), attr, std::string(1, static_cast<char>(ch)));
  };
  // With height 0 nothing is drawn. With width 0 only the two side columns are drawn, and no
  // corners.
  if (height == 0) return;
  for (int i = 0; i < height; ++i) {
    put(row + i, column - 1, set[3]);
    put(row + i, column + width, set[3]);
  }
  if (width == 0) return;
  for (int i = 0; i < width; ++i) {
    put(row - 1, column + i, set[1]);
    put(row + height, column + i, set[1]);
  }
  put(row - 1, column - 1, set[0]);
  put(row - 1, column + width, set[2]);
  put(row + height, column - 1, set[5]);
  put(row + height, column + width, set[4]);
}

}  // namespace screen
