// Start-up, video mode, cursor, single cells and the keyboard.
#include "screen/cells.h"
#include "screen/screen.h"

namespace screen {

using detail::CellAt;

namespace {
bool IsTextMode(uint8_t mode) { return mode == 2 || mode == 3 || mode == 7; }
}  // namespace

bool InitScreen(Screen& s, platform::Console& console) {
  // Set before the mode check because GetVideoMode reads through it. On a failed check, console
  // and VideoMode are already set.
  s.console = &console;
  s.VideoMode = GetVideoMode(s);
  if (!IsTextMode(s.VideoMode)) return false;
  ReadCursorShape(s, s.StartCursorShape);
  s.ScreenCols = kColumns;
  if (s.VideoMode == 7) {
    s.CursorUnderline = 0xCB;
    s.CursorHalf = 0xC6;
    s.CursorBlock = 0xC1;
  } else {
    s.CursorUnderline = 0x76;
    s.CursorHalf = 0x74;
    s.CursorBlock = 0x71;
  }
  // Start line 1, end line 0: no line to draw.
  s.CursorHidden = 1;
  ReadScreenRows(s, s.ScreenRows);
  return true;
}

uint8_t GetVideoMode(Screen& s) { return s.console->VideoMode(); }

void SetVideoMode(Screen& s, uint8_t mode) {
  if (IsTextMode(mode)) s.console->SetVideoMode(mode);
}

void ReadScreenRows(Screen& s, uint8_t& rows) { rows = s.console->Rows(); }

void SetScreenLines(Screen& s, uint8_t code) {
  if (code == 2) {
    // Setting the mode again clears the screen. The 25 rows are assumed rather than read back,
    // while the font path asks the console.
    s.console->SetVideoMode(s.VideoMode);
    s.ScreenRows = 25;
  } else {
    s.console->LoadSmallFont();
    ReadScreenRows(s, s.ScreenRows);
  }
}

void ReadCursorShape(Screen& s, CursorShape& shape) {
  shape = static_cast<CursorShape>(s.console->CursorEndLine() * 16 + s.console->CursorStartLine());
}

void SetCursorShape(Screen& s, CursorShape shape) {
  // Splits the shape back apart: the low 4 bits are the start line and the rest is the end line.
  // CursorHidden (1) gives start 1, end 0.
  s.console->SetCursorLines(static_cast<uint8_t>(shape % 16), static_cast<uint8_t>(shape / 16));
  // A monochrome adapter shows no hidden cursor reliably; park it off the row.
  if (shape == s.CursorHidden && s.VideoMode == 7) SetCursorPos(s, 1, 81);
}

void SetCursorPos(Screen& s, uint8_t row, uint8_t column) {
  // Converts to the console's 0-based position. Column 81 becomes 80, one past the last column.
  s.console->SetCursorPosition(static_cast<uint8_t>(row - 1), static_cast<uint8_t>(column - 1));
}

void SetOutputPos(Screen& s, uint8_t row, uint8_t column) {
  // The cell index, with the same formula as OffsetOf but without the doubling.
  s.OutputPos = static_cast<uint16_t>((row - 1) * kColumns + (column - 1));
}

uint8_t CurrentRow(const Screen& s) { return static_cast<uint8_t>(s.OutputPos / kColumns); }
uint8_t CurrentColumn(const Screen& s) { return static_cast<uint8_t>(s.OutputPos % kColumns); }

void SyncCursor(Screen& s) {
  // CurrentRow and CurrentColumn are 0-based, hence the +1 back to SetCursorPos's 1-based form.
  SetCursorPos(s, static_cast<uint8_t>(CurrentRow(s) + 1), static_cast<uint8_t>(CurrentColumn(s) + 1));
}

uint8_t GetCharAt(Screen& s, uint8_t row, uint8_t column) {
  return static_cast<uint8_t>(CellAt(s, row, column) & 0xFF);
}

uint8_t GetAttrAt(Screen& s, uint8_t row, uint8_t column) {
  return static_cast<uint8_t>(CellAt(s, row, column) >> 8);
}

uint8_t GetKey(Screen& s, bool& extended) {
  extended = false;
  s.console->Present();
  const platform::KeyStroke key = s.console->ReadKey();
  // A character code of 0 marks a key that has only a scan code.
  extended = key.character == 0;
  return key.Code();
}

void Refresh(Screen& s) { s.console->Present(); }

void Poll(Screen& s) { s.console->Poll(); }

}  // namespace screen
