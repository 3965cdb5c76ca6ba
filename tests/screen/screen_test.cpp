// The text screen library on the in-memory console.
#include "screen/screen.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/memory_console.h"

namespace screen {
namespace {

using platform::MemoryConsole;

// Each TEST_F gets its own in-memory console and a Screen bound to it by InitScreen in the
// constructor, so cells, cursor, queued keys, presents and delays all start fresh in every test.
class ScreenTest : public testing::Test {
 protected:
  explicit ScreenTest(uint8_t mode = platform::kModeColour, uint8_t rows = 25) : con(mode, rows) {
    EXPECT_TRUE(InitScreen(s, con));
  }
  // Maps a 1-based row and column to a cell index with a fixed stride of 80, e.g. At(2, 1) reads
  // cell 80; it ignores ScreenCols, so it only fits 80-column layouts.
  ScreenCell At(int row, int col) const { return con.Cell(static_cast<uint32_t>((row - 1) * 80 + col - 1)); }
  // Paints every visible cell with a distinct character so moves show.
  void Pattern() {
    // Attribute 0x07 with character i % 251; since 80 is not a multiple of 251, the same column on
    // neighbouring rows holds different characters, so a row shifted by one shows up.
    for (uint32_t i = 0; i < 25 * 80; ++i) con.Cell(i) = static_cast<uint16_t>(0x0700 | (i % 251));
  }

  MemoryConsole con;
  Screen s;
};

// --- start-up, cursor, keys --------------------------------------------------

TEST_F(ScreenTest, StartsInColourModeWithoutTouchingTheScreen) {
  // The console gets a non-blank cell and a cursor position first; the checks at the end prove
  // InitScreen reads the mode without writing either of them.
  MemoryConsole fresh;
  fresh.Cell(0) = 0x1E41;
  fresh.SetCursorPosition(4, 9);
  Screen t;
  ASSERT_TRUE(InitScreen(t, fresh));
  EXPECT_EQ(t.ScreenRows, 25);
  EXPECT_EQ(t.ScreenCols, 80);
  EXPECT_EQ(t.VideoMode, 3);
  EXPECT_EQ(t.CursorUnderline, 0x76);
  EXPECT_EQ(t.CursorHalf, 0x74);
  EXPECT_EQ(t.CursorBlock, 0x71);
  EXPECT_EQ(t.CursorHidden, 1);
  EXPECT_EQ(t.StartCursorShape, 0x76);
  EXPECT_EQ(fresh.Cell(0), 0x1E41);
  EXPECT_EQ(fresh.CursorRow(), 4);
  EXPECT_EQ(fresh.CursorColumn(), 9);
}

// With no text mode InitScreen returns false, and the snapshot comparison shows the console is
// left exactly as it was.
TEST(ScreenStart, NoTextModeIsReportedAndNothingIsTouched) {
  MemoryConsole con(platform::kModeNone);
  std::vector<uint16_t> before = con.Snapshot();
  Screen s;
  EXPECT_FALSE(InitScreen(s, con));
  EXPECT_EQ(con.Snapshot(), before);
}

TEST(ScreenStart, FiftyRows) {
  MemoryConsole con(platform::kModeColour, 50);
  Screen s;
  ASSERT_TRUE(InitScreen(s, con));
  EXPECT_EQ(s.ScreenRows, 50);
}

TEST(ScreenStart, MonochromeParksTheHiddenCursor) {
  MemoryConsole con(platform::kModeMono);
  Screen s;
  ASSERT_TRUE(InitScreen(s, con));
  // The monochrome shapes use the same nibble packing, with 12 as the bottom line instead of 7.
  EXPECT_EQ(s.CursorUnderline, 0xCB);
  EXPECT_EQ(s.CursorHalf, 0xC6);
  EXPECT_EQ(s.CursorBlock, 0xC1);
  SetCursorPos(s, 5, 5);
  SetCursorShape(s, s.CursorBlock);
  EXPECT_EQ(con.CursorRow(), 4);
  EXPECT_EQ(con.CursorColumn(), 4);
  SetCursorShape(s, s.CursorHidden);
  EXPECT_EQ(con.CursorRow(), 0);
  EXPECT_EQ(con.CursorColumn(), 80);  // row 1, column 81
  EXPECT_EQ(con.CursorStartLine(), 1);
  EXPECT_EQ(con.CursorEndLine(), 0);
}

TEST_F(ScreenTest, CursorShapeRoundTripsAndColourModeKeepsPosition) {
  SetCursorPos(s, 3, 7);
  // In colour mode hiding keeps the cursor where SetCursorPos put it, converted to 0-based row 2,
  // column 6.
  SetCursorShape(s, s.CursorHidden);
  EXPECT_EQ(con.CursorRow(), 2);
  EXPECT_EQ(con.CursorColumn(), 6);
  // Setting the scan lines straight on the console checks that ReadCursorShape reads the hardware
  // rather than a value the library kept.
  con.SetCursorLines(5, 9);
  CursorShape shape = 0;
  ReadCursorShape(s, shape);
  EXPECT_EQ(shape, 0x95);
  // Hiding in between shows that restoring the saved shape brings back the exact start and end
  // lines.
  SetCursorShape(s, s.CursorHidden);
  SetCursorShape(s, shape);
  EXPECT_EQ(con.CursorStartLine(), 5);
  EXPECT_EQ(con.CursorEndLine(), 9);
}

TEST_F(ScreenTest, OutputPosAndSyncCursor) {
  // OutputPos is the linear index (row - 1) * 80 + (column - 1), so row 2, column 1 gives 80,
  // while CurrentRow and CurrentColumn report it 0-based.
  SetOutputPos(s, 2, 1);
  EXPECT_EQ(s.OutputPos, 80);
  EXPECT_EQ(CurrentRow(s), 1);
  EXPECT_EQ(CurrentColumn(s), 0);
  WriteAt(s, 4, 10, 0x07, "abc");
  // After "abc" at row 4, column 10 the output position is one past the c, index 3 * 80 + 12, and
  // SyncCursor moves the hardware cursor there.
  SyncCursor(s);
  EXPECT_EQ(con.CursorRow(), 3);
  EXPECT_EQ(con.CursorColumn(), 12);
}

TEST_F(ScreenTest, GetCharAndAttrAtReadNeighbouringCells) {
  // A cell holds the character in its low byte and the attribute in its high byte; cells 79 and 80
  // straddle the end of row 1 and the start of row 2.
  con.Cell(0) = 0x1E41;
  con.Cell(79) = 0x2F42;
  con.Cell(80) = 0x3043;
  EXPECT_EQ(GetCharAt(s, 1, 1), 'A');
  EXPECT_EQ(GetAttrAt(s, 1, 1), 0x1E);
  EXPECT_EQ(GetCharAt(s, 1, 80), 'B');
  EXPECT_EQ(GetAttrAt(s, 1, 80), 0x2F);
  EXPECT_EQ(GetCharAt(s, 2, 1), 'C');
  EXPECT_EQ(GetAttrAt(s, 2, 1), 0x30);
}

TEST_F(ScreenTest, GetKeyTellsExtendedKeysFromCharacters) {
  // A character of 0 marks an extended key whose code is the scan code; otherwise the code is the
  // character and the scan code is dropped, as 'H' with scan 0x23 shows.
  struct Case {
    platform::KeyStroke key;
    uint8_t code;
    bool extended;
  } cases[] = {
      {{0, 72}, 72, true},    // Up
      {{'H', 0x23}, 72, false},
      {{13, 0x1C}, 13, false},
      {{0, 63}, 63, true},    // F5
      {{'?', 0x35}, '?', false},
  };
  // All keys are queued first, then each GetKey takes the next in queue order.
  for (const Case& c : cases) con.PushKey(c.key.character, c.key.scan);
  for (const Case& c : cases) {
    s.ExtendedKey = !c.extended;  // cleared or set on every call, whatever it held
    int presents = con.presents;
    EXPECT_EQ(GetKey(s, s.ExtendedKey), c.code);
    EXPECT_EQ(s.ExtendedKey, c.extended);
    EXPECT_EQ(con.presents, presents + 1);  // the view is brought up to date before the wait
  }
}

TEST_F(ScreenTest, ScreenLines) {
  con.Cell(5) = 0x4F41;
  // Switching to 50 lines keeps the cell contents, while going back to 25 sets the mode again and
  // so blanks the screen.
  SetScreenLines(s, 1);
  EXPECT_EQ(s.ScreenRows, 50);
  EXPECT_EQ(con.Cell(5), 0x4F41);
  SetScreenLines(s, 2);
  EXPECT_EQ(s.ScreenRows, 25);
  EXPECT_EQ(con.Cell(5), platform::kBlankCell);  // the mode set clears
  // SetVideoMode changes only the console's mode, and asking for 0x13 leaves the console in mode
  // 7.
  SetVideoMode(s, 7);
  EXPECT_EQ(con.VideoMode(), 7);
  EXPECT_EQ(s.VideoMode, 3);  // the library's own state stays
  SetVideoMode(s, 0x13);
  EXPECT_EQ(con.VideoMode(), 7);
}

// --- text -------------------------------------------------------------------

TEST_F(ScreenTest, WriteAtWrapsPastColumn80) {
  // Text running past column 80 continues on the next row; OutputPos ends one past the last cell
  // written, 80 + 2 = 82.
  WriteAt(s, 1, 79, 0x1E, "ABCD");
  EXPECT_EQ(At(1, 79), 0x1E41);
  EXPECT_EQ(At(1, 80), 0x1E42);
  EXPECT_EQ(At(2, 1), 0x1E43);
  EXPECT_EQ(At(2, 2), 0x1E44);
  EXPECT_EQ(s.OutputPos, 82);
}

// An attribute of -1 keeps each cell's existing attribute, a value above 0xFF is cut to its low
// byte (0x170 gives 0x70), and 0 is written as is; the cell after the text is never touched.
TEST_F(ScreenTest, WriteAttributes) {
  struct Case {
    int32_t attr;
    uint8_t expected;
  } cases[] = {{-1, 0x1E}, {0x70, 0x70}, {0x170, 0x70}, {0, 0x00}};
  for (const Case& c : cases) {
    FillRect(s, 3, 1, 1, 5, 0x1E, '.');
    WriteAt(s, 3, 2, c.attr, "xy");
    EXPECT_EQ(At(3, 2), 'x' | c.expected << 8) << c.attr;
    EXPECT_EQ(At(3, 3), 'y' | c.expected << 8) << c.attr;
    EXPECT_EQ(At(3, 4), 0x1E2E);
  }
}

TEST_F(ScreenTest, WriteNextGoesOnAndEmptyTextLeavesOutputPosAtStart) {
  // Even empty text sets OutputPos to the start cell, 4 * 80 + 4.
  WriteAt(s, 5, 5, 0x07, "");
  EXPECT_EQ(s.OutputPos, 4 * 80 + 4);
  WriteAt(s, 5, 5, 0x07, "ab");
  // WriteNext goes on from OutputPos with its own attribute, so only c and d get 0x4F.
  WriteNext(s, 0x4F, "cd");
  EXPECT_EQ(con.TextAt(5, 5, 4), "abcd");
  EXPECT_EQ(At(5, 7) >> 8, 0x4F);
  EXPECT_EQ(s.OutputPos, 4 * 80 + 8);
}

TEST_F(ScreenTest, WriteCentered) {
  struct Case {
    std::string text;
    int first, last;
  } cases[] = {
      {std::string(30, 'x'), 25, 54},
      {"abcde", 38, 42},
      {"abcd", 38, 41},
      {"Select ZIP", 35, 44},
  };
  for (const Case& c : cases) {
    FillRect(s, 4, 1, 1, 80, 0x07, ' ');
    // The first column is the centre minus half the length rounded down: 40 - 30 / 2 = 25 for
    // thirty characters, 40 - 4 / 2 = 38 for "abcd", and 40 - 10 / 2 = 35 for "Select ZIP".
    WriteCentered(s, 4, 40, 0x70, c.text);
    EXPECT_EQ(con.TextAt(4, c.first, static_cast<int>(c.text.size())), c.text);
    EXPECT_EQ(con.CharAt(4, c.first - 1), ' ');
    EXPECT_EQ(con.CharAt(4, c.last + 1), ' ');
  }
}

TEST_F(ScreenTest, TextIsCutAt255Characters) {
  // Only the first 255 characters are written, so cells 0 to 254 change and OutputPos stops at
  // 255.
  WriteAt(s, 1, 1, 0x07, std::string(300, 'z'));
  EXPECT_EQ(s.OutputPos, 255);
  EXPECT_EQ(At(4, 15) & 0xFF, 'z');   // cell 254
  EXPECT_EQ(At(4, 16) & 0xFF, ' ');   // cell 255
}

TEST_F(ScreenTest, CellsOffTheScreenStayInVideoMemory) {
  std::vector<uint16_t> before = con.Snapshot();
  WriteAt(s, 0, 1, 0x4F, "A");  // row 0: the 16-bit offset wraps to the top of memory
  EXPECT_EQ(con.Cell(platform::kVideoCells - 80), 0x4F41);
  WriteAt(s, 255, 80, 0x4F, "B");  // beyond the last row: past the shown page
  EXPECT_EQ(con.Cell(254 * 80 + 79), 0x4F42);
  // The visible 25 rows are compared cell by cell to show neither write reached the shown page.
  for (uint32_t i = 0; i < 25 * 80; ++i) EXPECT_EQ(con.Cell(i), before[i]);
}

// --- fills, save and restore ------------------------------------------------------

TEST_F(ScreenTest, FillsWithZeroSizeChangeNothing) {
  Pattern();
  std::vector<uint16_t> before = con.Snapshot();
  // A zero height or a zero width makes both fills do nothing at all.
  FillRect(s, 5, 5, 0, 10, 0x4F, 'X');
  FillRect(s, 5, 5, 10, 0, 0x4F, 'X');
  FillAttr(s, 5, 5, 0, 10, 0x4F);
  FillAttr(s, 5, 5, 10, 0, 0x4F);
  EXPECT_EQ(con.Snapshot(), before);
}

TEST_F(ScreenTest, FillRectAndFillAttr) {
  Pattern();
  // From row 2, column 3, a height of 2 and a width of 4 cover rows 2 to 3 and columns 3 to 6;
  // column 7 keeps the pattern's 0x07 attribute.
  FillRect(s, 2, 3, 2, 4, 0x17, 0xB1);
  for (int r = 2; r <= 3; ++r) {
    for (int c = 3; c <= 6; ++c) EXPECT_EQ(At(r, c), 0x17B1);
  }
  EXPECT_EQ(At(2, 7) >> 8, 0x07);
  ScreenCell ch = At(10, 10) & 0xFF;
  // FillAttr replaces only the high byte, keeping the pattern's character.
  FillAttr(s, 10, 10, 1, 1, 0x1F);
  EXPECT_EQ(At(10, 10), ch | 0x1F00);
}

TEST_F(ScreenTest, SaveRectOrderAndRestore) {
  Pattern();
  std::vector<uint16_t> before = con.Snapshot();
  std::vector<ScreenCell> buffer(6);
  SaveRect(s, 4, 7, 2, 3, buffer);
  // SaveRect copies row by row, left to right, so the buffer holds the first row's three cells
  // followed by the second row's.
  std::vector<ScreenCell> expected = {At(4, 7), At(4, 8), At(4, 9), At(5, 7), At(5, 8), At(5, 9)};
  EXPECT_EQ(buffer, expected);
  FillRect(s, 1, 1, 25, 80, 0x4F, 'X');
  std::vector<ScreenCell> whole(25 * 80);
  // Restoring writes exactly the saved rectangle; column 10 beside it keeps the 'X' fill.
  RestoreRect(s, 4, 7, 2, 3, buffer);
  EXPECT_EQ(At(5, 9), expected[5]);
  EXPECT_EQ(At(5, 10), 0x4F58);
  // Whole screen through a buffer and back.
  RestoreRect(s, 1, 1, 0, 80, whole);  // zero height: nothing
  EXPECT_EQ(At(1, 1), 0x4F58);
  con.Cell(0) = 0x1234;
  // Cell 0 is changed first so the round trip through the 2000-cell buffer is seen to carry the
  // new value.
  SaveRect(s, 1, 1, 25, 80, whole);
  FillRect(s, 1, 1, 25, 80, 0, 0);
  RestoreRect(s, 1, 1, 25, 80, whole);
  EXPECT_EQ(At(1, 1), 0x1234);
  EXPECT_EQ(At(25, 80), 0x4F58);
}

TEST_F(ScreenTest, ShortBufferTakesOnlyWhatFits) {
  Pattern();
  std::vector<ScreenCell> small(4, 0xFFFF);
  // With room for 4 of the 6 cells, the copy stops after the fourth in row order, which is row 2,
  // column 1.
  SaveRect(s, 1, 1, 2, 3, small);
  EXPECT_EQ(small[3], At(2, 1));
  // Restoring from the short buffer likewise writes 4 cells: all three of row 10 and only the
  // first of row 11.
  RestoreRect(s, 10, 1, 2, 3, small);
  EXPECT_EQ(At(11, 1), small[3]);
  EXPECT_NE(At(11, 2), small[3]);
}

// --- windows ------------------------------------------------------------------------

TEST_F(ScreenTest, DrawWindowFramesOutsideTheRectangle) {
  Pattern();
  std::vector<uint16_t> before = con.Snapshot();
  // The rectangle given is the inside, rows 7 to 9 and columns 10 to 69; the frame lies one cell
  // outside it on rows 6 and 10 and columns 9 and 70, and every other cell must keep the pattern.
  DrawWindow(s, 7, 10, 3, 60, 0x5F, 1, ' ');
  for (int r = 1; r <= 25; ++r) {
    for (int c = 1; c <= 80; ++c) {
      uint8_t expected;
      if (r == 6 && c == 9) expected = 0xDA;
      else if (r == 6 && c == 70) expected = 0xBF;
      else if (r == 10 && c == 9) expected = 0xC0;
      else if (r == 10 && c == 70) expected = 0xD9;
      else if ((r == 6 || r == 10) && c >= 10 && c <= 69) expected = 0xC4;
      else if ((c == 9 || c == 70) && r >= 7 && r <= 9) expected = 0xB3;
      else if (r >= 7 && r <= 9 && c >= 10 && c <= 69) expected = ' ';
      else {
        EXPECT_EQ(At(r, c), before[(r - 1) * 80 + c - 1]) << r << "," << c;
        continue;
      }
      EXPECT_EQ(At(r, c), expected | 0x5F00) << r << "," << c;
    }
  }
  EXPECT_EQ(s.OutputPos, 9 * 80 + 70);  // after the last corner written
}

TEST_F(ScreenTest, FrameStyles) {
  const char* sets[] = {"      ", "\xDA\xC4\xBF\xB3\xD9\xC0", "\xC9\xCD\xBB\xBA\xBC\xC8",
                        "\xD5\xCD\xB8\xB3\xBE\xD4", "\xD6\xC4\xB7\xBA\xBD\xD3", "      "};
  for (uint8_t style = 0; style < 6; ++style) {
    // A 1 by 1 window at row 3, column 3 puts its frame on rows 2 to 4 and columns 2 to 4, read
    // here in the order the strings list them: top left, top, top right, left side, bottom right,
    // bottom left; styles 0 and 5 draw spaces.
    DrawWindow(s, 3, 3, 1, 1, 0x07, style, ' ');
    std::string got = {static_cast<char>(con.CharAt(2, 2)), static_cast<char>(con.CharAt(2, 3)),
                       static_cast<char>(con.CharAt(2, 4)), static_cast<char>(con.CharAt(3, 2)),
                       static_cast<char>(con.CharAt(4, 4)), static_cast<char>(con.CharAt(4, 2))};
    EXPECT_EQ(got, sets[style]) << int(style);
  }
}

TEST_F(ScreenTest, DrawWindowSizesAndFill) {
  Pattern();
  std::vector<uint16_t> before = con.Snapshot();
  DrawWindow(s, 7, 10, 0, 5, 0x5F, 1, ' ');
  EXPECT_EQ(con.Snapshot(), before);  // height 0: nothing at all

  // A zero width still draws both side lines, which then sit in adjacent columns 9 and 10, and the
  // corners are left out.
  DrawWindow(s, 7, 10, 2, 0, 0x5F, 1, ' ');  // width 0: two verticals side by side
  for (int r = 7; r <= 8; ++r) {
    EXPECT_EQ(At(r, 9), 0x5FB3);
    EXPECT_EQ(At(r, 10), 0x5FB3);
  }
  EXPECT_EQ(At(6, 9), before[5 * 80 + 8]);   // no corners
  EXPECT_EQ(At(9, 10), before[8 * 80 + 9]);

  // A fill character of 0 draws the style 2 frame but leaves the inside cells untouched.
  DrawWindow(s, 15, 10, 2, 3, 0x5F, 2, 0);  // fill 0: inside untouched
  EXPECT_EQ(At(15, 10), before[14 * 80 + 9]);
  EXPECT_EQ(At(16, 12), before[15 * 80 + 11]);
  EXPECT_EQ(At(14, 9), 0x5FC9);
}

// --- shadows, explode, delay, scroll, clear ---------------------------------------

TEST(ShadowAttr, DimsTheForegroundOnBlack) {
  struct Case {
    uint8_t in, out;
  } cases[] = {{0x1F, 0x07}, {0x4E, 0x06}, {0x78, 0x08}, {0x07, 0x07}, {0x00, 0x00}, {0xF9, 0x01}};
  // The cases show the background turning black and a foreground above 8 losing 8, as 0x4E gives
  // 0x06, while a foreground of 8 or less stays, as 0x78 gives 0x08.
  for (const Case& c : cases) EXPECT_EQ(ShadowAttr(c.in), c.out) << std::hex << int(c.in);
}

TEST_F(ScreenTest, DrawShadowRightAndBelowTheFrame) {
  FillRect(s, 1, 1, 25, 80, 0x1F, 0xB1);
  std::vector<uint16_t> before = con.Snapshot();
  // The shadow falls two columns right of the frame, columns 71 and 72 from row 7 to 11, and one
  // row below it, row 11 from column 11 to 70, changing only attributes.
  DrawShadow(s, 7, 10, 3, 60);
  auto shaded = [](int r, int c) {
    return ((c == 71 || c == 72) && r >= 7 && r <= 11) || (r == 11 && c >= 11 && c <= 70);
  };
  for (int r = 1; r <= 25; ++r) {
    for (int c = 1; c <= 80; ++c) {
      EXPECT_EQ(At(r, c), shaded(r, c) ? 0x07B1 : 0x1FB1) << r << "," << c;
    }
  }
  std::vector<uint16_t> once = con.Snapshot();
  // Drawing the shadow a second time changes nothing, since the shadow attribute of 0x07 is 0x07
  // again.
  DrawShadow(s, 7, 10, 3, 60);
  EXPECT_EQ(con.Snapshot(), once);
}

TEST_F(ScreenTest, ExplodeWindowGrowsInFiveStepsAndEndsAsDrawWindow) {
  FillRect(s, 1, 1, 25, 80, 0x17, 0xB1);
  std::vector<uint16_t> background = con.Snapshot();
  // Inside of each step, seen at its wait: {row, height, column, width}.
  struct Step {
    int row, height, col, width;
  };
  std::vector<std::vector<uint16_t>> seen;
  // The delay hook records a snapshot at each wait, so seen holds the screen as it stood at each
  // of the five steps.
  con.on_delay = [&](const MemoryConsole& c, uint32_t) { seen.push_back(c.Snapshot()); };
  ExplodeWindow(s, 7, 10, 3, 60, 0x5F, 1);
  ASSERT_EQ(con.delays, std::vector<uint32_t>(5, 10000));
  EXPECT_EQ(seen[0], background);  // step 1 has no height: nothing drawn
  // The steps keep row 7 and grow the inside to heights 1, 1, 2, 2 and widths 21, 32, 43, 54,
  // before the final draw reaches height 3 and width 60.
  const Step steps[] = {{7, 1, 29, 21}, {7, 1, 23, 32}, {7, 2, 18, 43}, {7, 2, 12, 54}};
  for (size_t i = 0; i < 4; ++i) {
    const Step& st = steps[i];
    auto cell = [&](int r, int c) { return seen[i + 1][(r - 1) * 80 + c - 1]; };
    EXPECT_EQ(cell(st.row - 1, st.col - 1), 0x5FDA) << "step " << i + 2;
    EXPECT_EQ(cell(st.row + st.height, st.col + st.width), 0x5FD9) << "step " << i + 2;
    EXPECT_EQ(cell(st.row, st.col), 0x5F20) << "step " << i + 2;
    EXPECT_EQ(cell(st.row + st.height - 1, st.col + st.width - 1), 0x5F20) << "step " << i + 2;
  }
  std::vector<uint16_t> exploded = con.Snapshot();
  // A second console drawn with DrawWindow and a space fill shows the exploded end state matches a
  // direct draw cell for cell.
  MemoryConsole plain;
  Screen p;
  ASSERT_TRUE(InitScreen(p, plain));
  FillRect(p, 1, 1, 25, 80, 0x17, 0xB1);
  DrawWindow(p, 7, 10, 3, 60, 0x5F, 1, ' ');
  EXPECT_EQ(exploded, plain.Snapshot());
}

TEST_F(ScreenTest, DelayRoundsToWholeMicroseconds) {
  // Milliseconds become microseconds: 10 gives 10000, and 0.0004 gives 0.4, which rounds to 0.
  const double ms[] = {10, 0.0004, 0.0625, 0.1875, 1500};
  for (double m : ms) DelayMs(s, m);
  // Halves go to the even neighbour: 62.5 -> 62, 187.5 -> 188.
  EXPECT_EQ(con.delays, (std::vector<uint32_t>{10000, 0, 62, 188, 1500000}));
  // Each DelayMs presents once before waiting, so five calls give five presents.
  EXPECT_EQ(con.presents, 5);
}

TEST_F(ScreenTest, ScrollUpAndDown) {
  Pattern();
  std::vector<uint16_t> before = con.Snapshot();
  auto old = [&](int r, int c) { return before[(r - 1) * 80 + c - 1]; };
  // Rows 2 to 24 move up one row, the freed row 24 becomes spaces with attribute 0x07, and rows 1
  // and 25 outside the region stay.
  ScrollUp(s, 2, 1, 23, 80, 0x07);
  for (int c = 1; c <= 80; ++c) {
    EXPECT_EQ(At(1, c), old(1, c));
    EXPECT_EQ(At(2, c), old(3, c));
    EXPECT_EQ(At(23, c), old(24, c));
    EXPECT_EQ(At(24, c), 0x0720);
    EXPECT_EQ(At(25, c), old(25, c));
  }
  // Pattern is deterministic, so calling it again restores the same image that old() reads from
  // before.
  Pattern();
  ScrollDown(s, 2, 1, 23, 80, 0x1E);
  for (int c = 1; c <= 80; ++c) {
    EXPECT_EQ(At(2, c), 0x1E20);
    EXPECT_EQ(At(3, c), old(2, c));
    EXPECT_EQ(At(24, c), old(23, c));
    EXPECT_EQ(At(25, c), old(25, c));
  }
  Pattern();
  // A zero height or width in either direction leaves the pattern unchanged.
  ScrollUp(s, 5, 5, 0, 10, 0x07);
  ScrollDown(s, 5, 5, 3, 0, 0x07);
  EXPECT_EQ(con.Snapshot(), before);
}

TEST(ClearScreen, BlanksOnlyTheFirst25Rows) {
  MemoryConsole con(platform::kModeColour, 50);
  Screen s;
  ASSERT_TRUE(InitScreen(s, con));
  FillRect(s, 1, 1, 50, 80, 0x4F, 'X');
  SetCursorPos(s, 30, 30);
  // Even with 50 rows, ClearScreen blanks only cells 0 to 1999 to 0x0720 and homes the cursor to
  // 0, 0; row 26 keeps its fill.
  ClearScreen(s);
  EXPECT_EQ(con.Cell(0), 0x0720);
  EXPECT_EQ(con.Cell(25 * 80 - 1), 0x0720);
  EXPECT_EQ(con.Cell(25 * 80), 0x4F58);
  EXPECT_EQ(con.CursorRow(), 0);
  EXPECT_EQ(con.CursorColumn(), 0);
}

}  // namespace
}  // namespace screen
