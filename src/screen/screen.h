// The text screen library: an 80-column screen of character cells written
// straight into the adapter's text memory, its cursor and its keyboard.
// Coordinates are 1-based, row first; rectangles are (row, column, height,
// width). Cell (r, c) is cell number (r - 1) * 80 + (c - 1), its byte offset
// kept in 16 bits, so text past column 80 goes on in the next row and cells
// off the screen land in memory that is not shown. Attributes are PC text
// attributes: foreground bits 0-3, background bits 4-6, blink bit 7.
// Strings are code page 437 bytes, at most 255 of them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/console.h"

namespace screen {

using ScreenCell = uint16_t;  // character in the low byte, attribute in the high byte
using CursorShape = uint16_t;  // end scan line * 16 + start scan line
using FrameStyle = uint8_t;    // 0 blanks, 1 single, 2 double, 3 double horizontal, 4 double vertical

inline constexpr int kColumns = 80;
inline constexpr size_t kMaxText = 255;
inline constexpr uint8_t kBlank = 0x20;
inline constexpr int32_t kKeepAttr = -1;  // text writes: keep each cell's attribute

struct Screen {
  platform::Console* console = nullptr;
  uint8_t ScreenRows = 0;
  uint8_t ScreenCols = 0;
  uint8_t VideoMode = 0;
  bool ExtendedKey = false;  // the last key had no character code
  CursorShape StartCursorShape = 0;
  CursorShape CursorHidden = 0;
  CursorShape CursorUnderline = 0;
  CursorShape CursorHalf = 0;
  CursorShape CursorBlock = 0;
  uint16_t OutputPos = 0;  // 0-based cell where WriteNext goes on
};

// --- Video mode, cursor, cells and keys -----------------------------------

// Start-up: mode check, cursor shapes, row count. Returns false (touching
// nothing) when the console is in no 80-column text mode (2, 3 or 7); the
// caller reports "Wrong video mode".
bool InitScreen(Screen& s, platform::Console& console);

uint8_t GetVideoMode(Screen& s);
// Modes 2, 3 and 7 only; the library's own state stays as it was.
void SetVideoMode(Screen& s, uint8_t mode);
void ReadScreenRows(Screen& s, uint8_t& rows);
// 2: the mode set again (cleared, 25 rows); anything else: the 8x8 font.
void SetScreenLines(Screen& s, uint8_t code);
void ReadCursorShape(Screen& s, CursorShape& shape);
// In mode 7 the hidden shape also parks the cursor at row 1, column 81.
void SetCursorShape(Screen& s, CursorShape shape);
void SetCursorPos(Screen& s, uint8_t row, uint8_t column);
void SetOutputPos(Screen& s, uint8_t row, uint8_t column);
uint8_t CurrentRow(const Screen& s);     // 0-based
uint8_t CurrentColumn(const Screen& s);  // 0-based
void SyncCursor(Screen& s);  // the cursor to OutputPos
uint8_t GetCharAt(Screen& s, uint8_t row, uint8_t column);
uint8_t GetAttrAt(Screen& s, uint8_t row, uint8_t column);
// Waits for a key: its character code, or for a key without one its scan
// code with `extended` set. Keys typed ahead come in order. The screen is
// shown before the wait.
uint8_t GetKey(Screen& s, bool& extended);
// Shows the screen now, without a key wait.
void Refresh(Screen& s);
// For a long task that waits for no key: lets the console mend its view
// meanwhile (a resized terminal is drawn again at once).
void Poll(Screen& s);

// --- Text, fills, save and restore, windows --------------------------------

// Writes each byte as a character; attr -1 keeps the cells' attributes,
// any other value is taken as its low 8 bits. OutputPos ends after the text.
void WriteAt(Screen& s, uint8_t row, uint8_t column, int32_t attr, const std::string& text);
void WriteNext(Screen& s, int32_t attr, const std::string& text);
// The text's middle on `column` (an even length has its first half left of it).
void WriteCentered(Screen& s, uint8_t row, uint8_t column, int32_t attr, const std::string& text);
void FillRect(Screen& s, uint8_t row, uint8_t column, uint8_t height, uint8_t width, uint8_t attr,
              uint8_t character);
void FillAttr(Screen& s, uint8_t row, uint8_t column, uint8_t height, uint8_t width, uint8_t attr);
// Cells row by row into the buffer, height * width of them. A buffer that is
// too small takes only what fits (and gives back only what it holds).
void SaveRect(Screen& s, uint8_t row, uint8_t column, uint8_t height, uint8_t width,
              std::span<ScreenCell> buffer);
void RestoreRect(Screen& s, uint8_t row, uint8_t column, uint8_t height, uint8_t width,
                 std::span<const ScreenCell> buffer);
// Frames the rectangle from outside (one row above and below, one column
// left and right) in attr, and fills it when `fill` is not 0. A style above
// 4 frames with blanks.
void DrawWindow(Screen& s, uint8_t row, uint8_t column, uint8_t height, uint8_t width, uint8_t attr,
                FrameStyle style, uint8_t fill);

// --- Shadows, exploding windows, waits, scrolling ---------------------------

// A cell in shadow: the foreground dimmed (9-15 to 1-7) on black, no blink.
uint8_t ShadowAttr(uint8_t attr);
// Shades the cells right of and below the frame DrawWindow puts around the
// same rectangle.
void DrawShadow(Screen& s, uint8_t row, uint8_t column, uint8_t height, uint8_t width);
// The window grows from its centre in five steps 10 ms apart.
void ExplodeWindow(Screen& s, uint8_t row, uint8_t column, uint8_t height, uint8_t width, uint8_t attr,
                   FrameStyle style);
// Shows the screen and waits; the time is rounded to whole microseconds.
void DelayMs(Screen& s, double ms);
// One line up or down inside the rectangle; the new line is blanks in attr.
// A rectangle of no height or width is left alone.
void ScrollUp(Screen& s, uint8_t row, uint8_t column, uint8_t height, uint8_t width, uint8_t attr);
void ScrollDown(Screen& s, uint8_t row, uint8_t column, uint8_t height, uint8_t width, uint8_t attr);
// The first 25 rows blank in light grey on black, the cursor at the top left.
void ClearScreen(Screen& s);

}  // namespace screen
