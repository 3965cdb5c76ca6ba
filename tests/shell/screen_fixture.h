// Shared by the screen tests: keys by name, a shell on the in-memory console
// with the screen kept at every key wait, and small ZIP archives.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/memory_console.h"
#include "shell/screens.h"
#include "shell/shell.h"
#include "support/deflate_streams.h"

namespace shell_test {

using testing_support::Bytes;

// Keys by name ("Enter", "Esc", "Up", "F5", ...); a single character stands
// for itself.
platform::KeyStroke Key(const std::string& name);

// The screen's cells as shown at one key wait.
struct View {
  std::vector<uint16_t> cells;
  uint8_t cursorRow = 0, cursorColumn = 0;  // 1-based
  bool cursorVisible = false;

  uint16_t At(int row, int column) const { return cells[(row - 1) * 80 + column - 1]; }
  uint8_t Char(int row, int column) const { return At(row, column) & 0xFF; }
  uint8_t Attr(int row, int column) const { return At(row, column) >> 8; }
  std::string Text(int row, int column, int length) const;
  // Text without trailing blanks.
  std::string Trimmed(int row, int column, int length) const;
  // Whether columns [column, column + width) of the row all carry attr.
  bool AttrRun(int row, int column, int width, uint8_t attr) const;
};

class ScreenTest : public testing::Test {
 protected:
  ScreenTest();
  ~ScreenTest() override;

  void Press(const std::vector<std::string>& keys);
  // Every key planned was taken.
  void ExpectAllKeysUsed() const { EXPECT_EQ(con.KeysLeft(), 0u); }
  std::string File(const std::string& name) const { return temp.File(name); }

  platform::MemoryConsole con;
  screen::Screen scr;
  shell::Shell sh;
  testing_support::TempDir temp;
  std::vector<View> views;  // one per key wait
  std::string startDirectory;
};

// --- ZIP archives ---------------------------------------------------------

struct ZipMember {
  std::string name;
  Bytes content;
  uint16_t method = 8;  // 8 deflated by zlib; anything else stored as is
  testing_support::DeflateOptions options = {};
  bool utf8Name = false;
  bool encrypted = false;  // flag bit 0 only: the data stays as it is
};

struct BuiltZip {
  Bytes bytes;
  std::vector<Bytes> streams;  // each member's data as stored
};

// Local headers, central directory and end record.
BuiltZip BuildZip(const std::vector<ZipMember>& members);

// Text that deflates into several blocks.
ZipMember ManyBlocks(const std::string& name, size_t size, uint32_t seed, size_t flushEvery);

}  // namespace shell_test
