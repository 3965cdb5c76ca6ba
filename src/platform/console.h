// The console: what the screen library sees of a PC text adapter and its
// keyboard. The cell store is the truth; a console only shows it.
#pragma once

#include <array>
#include <cstdint>

#include "platform/keys.h"

namespace platform {

// Video memory holds 32768 cells (64 KiB); cell numbers come from 16-bit byte
// offsets, so every cell number lands inside it. Only the first Rows() x 80
// cells are shown.
inline constexpr uint32_t kVideoCells = 32768;
inline constexpr int kTextColumns = 80;
inline constexpr int kNormalRows = 25;
inline constexpr int kSmallFontRows = 50;  // 8x8 font on a VGA
inline constexpr uint16_t kBlankCell = 0x0720;  // blank, light grey on black

// Video modes the console knows. 0 is "no usable text mode".
inline constexpr uint8_t kModeNone = 0;
inline constexpr uint8_t kModeColour = 3;
inline constexpr uint8_t kModeMono = 7;

class Console {
 public:
  virtual ~Console() = default;

  // The adapter's text memory: character in the low byte, attribute in the
  // high byte. Any index is taken modulo the store size.
  uint16_t& Cell(uint32_t index) { return video_[index % kVideoCells]; }
  uint16_t Cell(uint32_t index) const { return video_[index % kVideoCells]; }

  uint8_t VideoMode() const { return mode_; }
  uint8_t Rows() const { return rows_; }

  // Sets a text mode (2, 3 or 7): clears the store, 25 rows, the mode's
  // default cursor at the top left. Other modes are ignored.
  void SetVideoMode(uint8_t mode);
  // Loads the 8x8 font: the same mode with more rows.
  void LoadSmallFont();

  // Cursor shape as scan lines (the BIOS keeps end and start line bytes).
  void SetCursorLines(uint8_t start, uint8_t end) {
    cursor_start_ = start;
    cursor_end_ = end;
  }
  uint8_t CursorStartLine() const { return cursor_start_; }
  uint8_t CursorEndLine() const { return cursor_end_; }

  // Cursor position, 0-based, not limited to the screen.
  void SetCursorPosition(uint8_t row, uint8_t column) {
    cursor_row_ = row;
    cursor_column_ = column;
  }
  uint8_t CursorRow() const { return cursor_row_; }
  uint8_t CursorColumn() const { return cursor_column_; }

  // Brings the view up to date with the store; called before every wait.
  virtual void Present() = 0;
  // Called now and then while the program is busy and waits for no key (a
  // long scan): whatever happened to the view meanwhile is mended at once
  // (a resized terminal is drawn again).
  virtual void Poll() {}
  // Blocks until a key is pressed.
  virtual KeyStroke ReadKey() = 0;
  virtual void Delay(uint32_t microseconds) = 0;

 protected:
  Console();
  void SetModeState(uint8_t mode, uint8_t rows);

 private:
  std::array<uint16_t, kVideoCells> video_;
  uint8_t mode_ = kModeNone;
  uint8_t rows_ = kNormalRows;
  uint8_t cursor_start_ = 6;
  uint8_t cursor_end_ = 7;
  uint8_t cursor_row_ = 0;
  uint8_t cursor_column_ = 0;
};

// Scan-line size of a character cell in a mode: the cursor lines are
// measured against it.
inline uint8_t CharacterHeight(uint8_t mode) { return mode == kModeMono ? 14 : 8; }

enum class CursorLook { Hidden, Normal, VeryVisible };
// How a terminal shows a BIOS cursor shape: a start line with bit 5 set or
// below the end line hides it; a thin line is the normal cursor, anything
// taller the very visible one.
CursorLook CursorLookFor(uint8_t mode, uint8_t start, uint8_t end);

}  // namespace platform
