// A console in memory, for tests: cells to read back, keys from a script.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/console.h"

namespace platform {

// Thrown by MemoryConsole::ReadKey when the script has no key left: the code
// under test waited for a key that the test did not plan, so the test fails
// instead of hanging.
struct KeyScriptExhausted : std::runtime_error {
  KeyScriptExhausted() : std::runtime_error("key script exhausted: the code waited for another key") {}
};

class MemoryConsole : public Console {
 public:
  // mode 0 stands for a console that is no usable text screen.
  explicit MemoryConsole(uint8_t mode = kModeColour, uint8_t rows = kNormalRows);

  void PushKey(uint8_t character, uint8_t scan = 0) { keys_.push_back({character, scan}); }
  // Ordinary characters, one key each (scan code 0).
  void PushText(const std::string& text);
  size_t KeysLeft() const { return keys_.size(); }

  // Called at each key wait before the key is taken, and at each delay.
  std::function<void(const MemoryConsole&)> on_key_wait;
  std::function<void(const MemoryConsole&, uint32_t)> on_delay;

  uint8_t CharAt(int row, int column) const;  // 1-based
  uint8_t AttrAt(int row, int column) const;
  // `length` characters from (row, column), following the cell numbering.
  std::string TextAt(int row, int column, int length) const;
  // The whole video memory, to compare before and after.
  std::vector<uint16_t> Snapshot() const;

  int presents = 0;
  int polls = 0;
  std::vector<uint32_t> delays;

  void Present() override { ++presents; }
  void Poll() override { ++polls; }
  KeyStroke ReadKey() override;
  void Delay(uint32_t microseconds) override;

 private:
  std::deque<KeyStroke> keys_;
};

}  // namespace platform
