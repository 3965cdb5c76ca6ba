// Code page 437 tables, the in-memory console and the terminal's mappings.
#include <gtest/gtest.h>

#include <vector>

#include "platform/cp437.h"
#include "platform/memory_console.h"
#include "platform/terminal_console.h"

namespace platform {
namespace {

// Cp437Glyph gives the glyph shown on screen for each byte, including pictures for control bytes
// such as 0x01 and 0x7F, while ASCII letters stay themselves.
TEST(Cp437, GlyphsOfTheScreen) {
  EXPECT_EQ(Cp437Glyph(0xB1), U'\u2592');  // shade
  EXPECT_EQ(Cp437Glyph(0xDA), U'\u250C');  // single frame corner
  EXPECT_EQ(Cp437Glyph(0xC9), U'\u2554');  // double frame corner
  EXPECT_EQ(Cp437Glyph(0x01), U'\u263A');
  EXPECT_EQ(Cp437Glyph(0x7F), U'\u2302');
  EXPECT_EQ(Cp437Glyph('A'), U'A');
}

// Every byte from 0x80 to 0xFF becomes a multi-byte UTF-8 sequence, so the output grows.
// Converting back returns the same bytes, so the upper half maps one to one.
TEST(Cp437, UpperHalfRoundTripsThroughUtf8) {
  std::string all;
  for (int c = 0x80; c < 0x100; ++c) all += static_cast<char>(c);
  std::string utf8 = Cp437ToUtf8(all);
  EXPECT_GT(utf8.size(), all.size());
  EXPECT_EQ(Utf8ToCp437(utf8), all);
}

TEST(Cp437, TextConversions) {
  struct Case {
    std::string utf8, cp437;
  } cases[] = {
      {"plain.zip", "plain.zip"},
      {"caf\xC3\xA9.omz", "caf\x82.omz"},            // é
      {"\xE2\x94\x8C\xE2\x94\x80", "\xDA\xC4"},       // ┌─
      {"\xE6\x97\xA5\xE6\x9C\xAC", "??"},             // no such characters
      {"a\xFF" "b\xC3", "a?b?"},                      // malformed bytes
      {"\xF0\x9F\x98\x80", "?"},                      // four-byte form
  };
  // Utf8ToCp437 puts one '?' for each character without a CP437 byte and for each malformed byte.
  // A lone lead byte at the end gives '?', and a four-byte sequence gives a single '?'.
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToCp437(c.utf8), c.cp437) << c.utf8;
  }
  EXPECT_EQ(Cp437ToUtf8("caf\x82"), "caf\xC3\xA9");
  // In text conversion, control bytes and tabs stay ASCII instead of taking the screen glyphs
  // Cp437Glyph gives them.
  EXPECT_EQ(Cp437ToUtf8("\x01\t"), "\x01\t");  // ASCII stays ASCII in text
}

TEST(MemoryConsole, EmptyKeyScriptFailsInsteadOfBlocking) {
  MemoryConsole con;
  con.PushKey(13, 0x1C);
  KeyStroke k = con.ReadKey();
  EXPECT_EQ(k.character, 13);
  EXPECT_EQ(k.scan, 0x1C);
  // An exhausted key script throws, so a test waiting on a key fails instead of hanging.
  EXPECT_THROW(con.ReadKey(), KeyScriptExhausted);
}

TEST(MemoryConsole, CellIndexWrapsInsideVideoMemory) {
  MemoryConsole con;
  EXPECT_EQ(con.Cell(0), kBlankCell);
  // The index is taken modulo kVideoCells. A cell holds the attribute in its high byte and the
  // character in its low byte, so 0x1E41 is 'A' on attribute 0x1E.
  con.Cell(kVideoCells + 5) = 0x1E41;
  EXPECT_EQ(con.Cell(5), 0x1E41);
  // Index 5 is read back as row 1, column 6, so CharAt and AttrAt count rows and columns from one.
  EXPECT_EQ(con.CharAt(1, 6), 'A');
  EXPECT_EQ(con.AttrAt(1, 6), 0x1E);
}

TEST(MemoryConsole, VideoModeSetClearsAndResets) {
  MemoryConsole con(kModeColour);
  con.Cell(100) = 0x4F41;
  con.SetCursorPosition(3, 4);
  con.LoadSmallFont();
  EXPECT_EQ(con.Rows(), kSmallFontRows);
  // Setting a text mode blanks every cell, moves the cursor to row 0, returns to normal rows after
  // the small font and sets the mode's cursor start line. Mono uses 11.
  con.SetVideoMode(kModeMono);
  EXPECT_EQ(con.VideoMode(), kModeMono);
  EXPECT_EQ(con.Rows(), kNormalRows);
  EXPECT_EQ(con.Cell(100), kBlankCell);
  EXPECT_EQ(con.CursorRow(), 0);
  EXPECT_EQ(con.CursorStartLine(), 11);
  // Mode 4 is not a text mode, so the call leaves everything as it was.
  con.SetVideoMode(4);  // no text mode: ignored
  EXPECT_EQ(con.VideoMode(), kModeMono);
}

// The low nibble of the attribute is the foreground, bits 4 to 6 the background, and bit 7 blink.
// Colours are renumbered from the CGA order to the ANSI order, so red and blue swap. For 0x1E,
// background 1 (blue) becomes 4 and foreground 14 becomes 11 in Sixteen. In Eight it becomes 3
// with bold standing for the bright bit.
TEST(TerminalMapping, AttributeStyles) {
  struct Case {
    uint8_t attr;
    Palette palette;
    int fg, bg;
    bool bold, blink, underline, reverse, blank;
  } cases[] = {
      {0x17, Palette::Eight, 7, 4, false, false, false, false, false},   // grey on blue
      {0x1E, Palette::Eight, 3, 4, true, false, false, false, false},    // yellow: bold brown
      {0x1E, Palette::Sixteen, 11, 4, false, false, false, false, false},
      {0x4F, Palette::Sixteen, 15, 1, false, false, false, false, false},
      {0xF0, Palette::Eight, 0, 7, false, true, false, false, false},    // blink bit
      // Monochrome: every text that differs from its background shows; grey
      // paper and white on a colour (the bars, the boxes) reversed.
      {0x70, Palette::Mono, 7, 0, false, false, false, true, false},   // status row
      {0x0F, Palette::Mono, 7, 0, true, false, false, false, false},
      {0x01, Palette::Mono, 7, 0, false, false, true, false, false},
      {0x09, Palette::Mono, 7, 0, true, false, true, false, false},
      {0x00, Palette::Mono, 7, 0, false, false, false, false, true},
      {0x77, Palette::Mono, 7, 0, false, false, false, false, true},
      {0x11, Palette::Mono, 7, 0, false, false, false, false, true},
      {0x1F, Palette::Mono, 7, 0, true, false, false, false, false},   // menu bar on reversed items
      {0x17, Palette::Mono, 7, 0, false, false, false, false, false},
      {0x13, Palette::Mono, 7, 0, false, false, false, false, false},  // information rows
      {0x30, Palette::Mono, 7, 0, false, false, false, false, false},  // list entries
      {0x3E, Palette::Mono, 7, 0, true, false, false, false, false},   // list area
      {0x2F, Palette::Mono, 7, 0, true, false, false, true, false},    // the bars
      {0x3F, Palette::Mono, 7, 0, true, false, false, true, false},
      {0x7F, Palette::Mono, 7, 0, true, false, false, true, false},    // chooser window
      {0x4F, Palette::Mono, 7, 0, true, false, false, true, false},    // red box
      {0x5F, Palette::Mono, 7, 0, true, false, false, true, false},    // name prompt
      {0xF0, Palette::Mono, 7, 0, false, true, false, true, false},
  };
  // In Mono the colours are always 7 on 0. A cell whose foreground and background are the same
  // colour is blank, a foreground of 1 or 9 is underlined, and the bright bit is bold.
  for (const Case& c : cases) {
    CellStyle s = StyleFor(c.attr, c.palette);
    SCOPED_TRACE(testing::Message() << "attr " << std::hex << int(c.attr) << " palette " << int(c.palette));
    EXPECT_EQ(s.foreground, c.fg);
    EXPECT_EQ(s.background, c.bg);
    EXPECT_EQ(s.bold, c.bold);
    EXPECT_EQ(s.blink, c.blink);
    EXPECT_EQ(s.underline, c.underline);
    EXPECT_EQ(s.reverse, c.reverse);
    EXPECT_EQ(s.blank, c.blank);
  }
}

// DEL (127) types as backspace, 8 with scan 0x0E. Ctrl+C keeps the scan code of the C key, and
// upper and lower case share one scan code. Characters outside ASCII that have a CP437 byte come
// as that byte with scan 0, while NUL and characters with no byte give nothing.
TEST(TerminalMapping, TypedCharacters) {
  struct Case {
    char32_t ch;
    int character, scan;  // -1: ignored
  } cases[] = {
      {U'\r', 13, 0x1C}, {27, 27, 0x01}, {8, 8, 0x0E}, {127, 8, 0x0E}, {U'\t', 9, 0x0F},
      {U'H', 'H', 0x23}, {U'h', 'h', 0x23}, {U' ', ' ', 0x39}, {3, 3, 0x2E},  // Ctrl+C
      {U'\u00E9', 0x82, 0}, {U'\u2592', 0xB1, 0}, {U'\u65E5', -1, -1}, {0, -1, -1},
  };
  for (const Case& c : cases) {
    std::optional<KeyStroke> k = KeyForCharacter(c.ch);
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << uint32_t(c.ch));
    if (c.character < 0) {
      EXPECT_FALSE(k.has_value());
      continue;
    }
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(k->character, c.character);
    EXPECT_EQ(k->scan, c.scan);
  }
}

// What xterm, the Linux console, rxvt, screen and tmux send, whatever TERM
// says; the same key from every terminal that has it.
TEST(TerminalMapping, EscapeSequencesOfTheUsualTerminals) {
  using namespace keys;
  const struct {
    KeyStroke key;
    std::vector<const char*> sequences;
  } cases[] = {
      {FunctionKey(1), {"OP", "[11~", "[[A", "[1;2P", "O5P"}},
      {FunctionKey(4), {"OS", "[14~", "[[D"}},
      {kF5, {"[15~", "[[E", "[15;2~", "[15^"}},
      {FunctionKey(6), {"[17~"}},
      {FunctionKey(10), {"[21~"}},
      {FunctionKey(11), {"[23~"}},
      {FunctionKey(12), {"[24~", "[24$"}},
      {kUp, {"[A", "OA", "[1;5A", "[a", "Oa"}},
      {kDown, {"[B", "OB"}},
      {kRight, {"[C", "OC"}},
      {kLeft, {"[D", "OD"}},
      {kHome, {"[H", "OH", "[1~", "[7~"}},
      {kEnd, {"[F", "OF", "[4~", "[8~"}},
      {kPgUp, {"[5~", "[5;5~"}},
      {kPgDn, {"[6~"}},
      {kInsert, {"[2~"}},
      {kDelete, {"[3~"}},
      {kCentre, {"[E", "OE", "[G"}},
      {kShiftTab, {"[Z"}},
      {kEnter, {"OM"}},
  };
  // Sequences are written without their leading escape byte. Modifier forms such as "[1;5A" and
  // "[15;2~" give the plain key.
  for (const auto& c : cases) {
    for (const char* seq : c.sequences) {
      SCOPED_TRACE(seq);
      const std::optional<KeyStroke> k = KeyForSequence(seq);
      ASSERT_TRUE(k.has_value());
      EXPECT_EQ(*k, c.key);
    }
  }
  // Not keys, or keys the screens have no use for: nothing.
  for (const char* seq : {"[", "O", "[16~", "[22~", "[25~", "[99~", "[[F", "[[", "OZ", "[M", "[?1;2c", "[200~", "x"}) {
    EXPECT_FALSE(KeyForSequence(seq).has_value()) << seq;
  }
}

TEST(TerminalMapping, CursorShapes) {
  // Bit 5 of the start line (0x26) hides the cursor, and so does a start line after the end line.
  EXPECT_EQ(CursorLookFor(kModeColour, 1, 0), CursorLook::Hidden);
  EXPECT_EQ(CursorLookFor(kModeColour, 0x26, 7), CursorLook::Hidden);
  EXPECT_EQ(CursorLookFor(kModeColour, 6, 7), CursorLook::Normal);
  // A start line well above the end line, a taller cursor, reads as very visible. Mono cells are
  // taller, so start 11 to 12 is normal there.
  EXPECT_EQ(CursorLookFor(kModeColour, 4, 7), CursorLook::VeryVisible);
  EXPECT_EQ(CursorLookFor(kModeColour, 1, 7), CursorLook::VeryVisible);
  EXPECT_EQ(CursorLookFor(kModeMono, 11, 12), CursorLook::Normal);
  EXPECT_EQ(CursorLookFor(kModeMono, 6, 12), CursorLook::VeryVisible);
}

}  // namespace
}  // namespace platform
