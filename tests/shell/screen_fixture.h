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
#include "support/zip_builder.h"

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

using testing_support::BuildZip;
using testing_support::BuiltZip;
using testing_support::ManyBlocks;
using testing_support::ZipMember;

}  // namespace shell_test
