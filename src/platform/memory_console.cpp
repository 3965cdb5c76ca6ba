/*
 * A Console kept in memory for tests: keys queued by PushKey or PushText are handed out in order
 * by ReadKey, and Delay records each wait instead of sleeping.
 */
#include "platform/memory_console.h"

namespace platform {

MemoryConsole::MemoryConsole(uint8_t mode, uint8_t rows) {
  SetModeState(mode, rows);
  if (mode == kModeMono) SetCursorLines(11, 12);
}

void MemoryConsole::PushText(const std::string& text) {
  for (unsigned char c : text) PushKey(c);
}

static uint32_t CellNumber(int row, int column) {
  // Converts 1-based coordinates to a 0-based cell number: row 2, column 1 is cell kTextColumns.
  return static_cast<uint32_t>((row - 1) * kTextColumns + (column - 1));
}

uint8_t MemoryConsole::CharAt(int row, int column) const {
  return static_cast<uint8_t>(Cell(CellNumber(row, column)) & 0xFF);
}

uint8_t MemoryConsole::AttrAt(int row, int column) const {
  return static_cast<uint8_t>(Cell(CellNumber(row, column)) >> 8);
}

std::string MemoryConsole::TextAt(int row, int column, int length) const {
  std::string s;
  // Cells run on past the end of a row into the next one.
  for (int i = 0; i < length; ++i) s += static_cast<char>(Cell(CellNumber(row, column) + i) & 0xFF);
  return s;
}

std::vector<uint16_t> MemoryConsole::Snapshot() const {
  std::vector<uint16_t> v(kVideoCells);
  for (uint32_t i = 0; i < kVideoCells; ++i) v[i] = Cell(i);
  return v;
}

KeyStroke MemoryConsole::ReadKey() {
  // The hook runs before the empty check, so it sees the screen even at the wait that throws.
  if (on_key_wait) on_key_wait(*this);
  if (keys_.empty()) throw KeyScriptExhausted();
  KeyStroke k = keys_.front();
  keys_.pop_front();
  return k;
}

void MemoryConsole::Delay(uint32_t microseconds) {
  delays.push_back(microseconds);
  if (on_delay) on_delay(*this, microseconds);
}

}  // namespace platform
