// The output name prompt.
#include "screen_fixture.h"

namespace shell_test {
namespace {

using NameTest = ScreenTest;

// Each case presses its keys and then runs the prompt once; the answer starts as "stale" so the
// Esc case proves it is emptied, not merely left alone.
TEST_F(NameTest, AnswersToWhatIsTyped) {
  // Sixty x's are typed but the field holds 59, so the sixtieth adds nothing and the answer is the
  // 59 plus ".omz".
  const std::string x59(59, 'x');
  std::vector<std::string> sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back("x");
  sixty.push_back("Enter");
  const struct {
    const char* title;
    std::vector<std::string> keys;
    std::string answer;
    // Fifty-nine cells, columns 11 to 69, read with trailing blanks trimmed.
    std::string field;  // row 8 from column 11 at the last key
    // Column 11 plus one per character kept: "abc" gives 14, 59 characters give 70.
    int cursorColumn;   // at the last key
  } cases[] = {
      {"empty field", {"Enter"}, "default.omz", "", 11},
      {"no dot: .omz added, never shown", {"a", "b", "c", "Enter"}, "abc.omz", "abc", 14},
      {"an extension of its own", {"a", ".", "b", "Enter"}, "a.b", "a.b", 14},
      {"a trailing dot", {"n", ".", "Enter"}, "n.", "n.", 13},
      {"a dot in a directory", {"d", ".", "d", "/", "n", "Enter"}, "d.d/n", "d.d/n", 16},
      {"Esc drops what was typed", {"a", "b", "Esc"}, "", "ab", 13},
      {"Backspace on the empty field", {"Backspace", "Enter"}, "default.omz", "", 11},
      {"Backspace after two", {"a", "b", "Backspace", "Enter"}, "a.omz", "a", 12},
      {"blank, Tab, F5 and cursor keys add nothing",
       {"Space", "Tab", "F5", "Up", "Down", "Left", "q", "Enter"}, "q.omz", "q", 12},
      {"code page 437 characters come as typed", {"\x82", "\xE1", "Enter"}, "\x82\xE1.omz", "\x82\xE1", 13},
      {"59 characters at most", sixty, x59 + ".omz", x59, 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    views.clear();
    // The prompt must put back every cell it covered, checked against this snapshot.
    const std::vector<uint16_t> before = con.Snapshot();
    Press(c.keys);
    std::string answer = "stale";
    shell::AskOmzName(sh, answer);
    EXPECT_EQ(answer, c.answer);
    ExpectAllKeysUsed();
    EXPECT_EQ(con.Snapshot(), before);
    EXPECT_EQ(platform::CursorLookFor(con.VideoMode(), con.CursorStartLine(), con.CursorEndLine()),
              platform::CursorLook::Hidden);
    // The last view is the screen at the final key wait, before the prompt closes.
    const View& v = views.back();
    EXPECT_EQ(v.Trimmed(8, 11, 59), c.field);
    EXPECT_EQ(v.cursorRow, 8);
    EXPECT_EQ(v.cursorColumn, c.cursorColumn);
    EXPECT_TRUE(v.cursorVisible);
  }
}

// After a name that could not be written, the field starts with it.
TEST_F(NameTest, StartsWithTheNameToCorrect) {
  const struct {
    std::string typed;
    std::vector<std::string> keys;
    std::string answer, field, typedAfter;
    // The passed name is shown first, cut to 59, so the cursor starts at 11 plus its kept length:
    // "no/x" gives 15.
    int cursorColumn;  // at the first key
  } cases[] = {
      {"no/x", {"Backspace", "Backspace", "k", "Enter"}, "nok.omz", "nok", "nok", 15},
      {"abc", {"Enter"}, "abc.omz", "abc", "abc", 14},
      {std::string(70, 'q'), {"Enter"}, std::string(59, 'q') + ".omz", std::string(59, 'q'), std::string(59, 'q'), 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    views.clear();
    Press(c.keys);
    std::string answer, typed = c.typed;
    shell::AskOmzName(sh, answer, typed);
    ExpectAllKeysUsed();
    EXPECT_EQ(answer, c.answer);
    // The name passed in is updated to what the field held at Enter: two Backspaces turn "no/x"
    // into "no", then "k".
    EXPECT_EQ(typed, c.typedAfter);
    EXPECT_EQ(views.front().Trimmed(8, 11, 59), c.typed.substr(0, 59));
    EXPECT_EQ(views.front().cursorColumn, c.cursorColumn);
    EXPECT_EQ(views.back().Trimmed(8, 11, 59), c.field);
  }
}

TEST_F(NameTest, Layout) {
  Press({"a", "b", "Esc"});
  std::string answer;
  shell::AskOmzName(sh, answer);
  // The third view is the screen at the Esc, with "ab" in the field.
  const View& v = views[2];
  // Each cell packs the attribute in the high byte and the character in the low byte.
  EXPECT_EQ(v.At(6, 9), 0x5FDA);
  EXPECT_EQ(v.At(10, 70), 0x5FD9);
  EXPECT_EQ(v.At(8, 9), 0x5FB3);
  EXPECT_EQ(v.Text(6, 25, 30), "\xB4 Write a OMZ file to create \xC3");
  EXPECT_TRUE(v.AttrRun(6, 25, 30, 0x5F));
  EXPECT_TRUE(v.AttrRun(7, 10, 60, 0x5F) && v.AttrRun(9, 10, 60, 0x5F));
  EXPECT_EQ(v.Attr(8, 10), 0x5F);
  // The typed characters take attribute 0x1F and the rest of the field 0x1E: two plus 56 cells,
  // from column 11 to 68.
  EXPECT_TRUE(v.AttrRun(8, 11, 2, 0x1F));
  EXPECT_TRUE(v.AttrRun(8, 13, 56, 0x1E));
  EXPECT_EQ(v.Attr(8, 69), 0x5F);
}

TEST_F(NameTest, TheFiftyNinthCharacterStandsRightOfTheField) {
  std::vector<std::string> keys(59, "y");
  keys.push_back("Esc");
  Press(keys);
  std::string answer;
  shell::AskOmzName(sh, answer);
  const View& v = views.back();
  // The fifty-ninth character falls on column 69, outside the 0x1E background, and the cursor sits
  // on the frame at 70.
  EXPECT_EQ(v.Char(8, 68), 'y');
  EXPECT_EQ(v.At(8, 69), 0x1F00 | 'y');
  EXPECT_EQ(v.cursorColumn, 70);
  EXPECT_EQ(v.At(8, 70), 0x5FB3);
}

}  // namespace
}  // namespace shell_test
