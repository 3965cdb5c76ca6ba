// The console on a real terminal (ncursesw): the cell store is drawn at the
// top left of the terminal's alternate screen, keys come back as BIOS codes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace platform {

// How many colours the terminal gives us.
enum class Palette { Mono, Eight, Sixteen };

// How one attribute byte looks on the terminal. Colours are ANSI numbers
// (0 black, 1 red, 2 green, 3 yellow, 4 blue, 5 magenta, 6 cyan, 7 white;
// 8-15 their bright forms).
struct CellStyle {
  int foreground = 7;
  int background = 0;
  bool bold = false;
  bool blink = false;
  bool underline = false;
  bool reverse = false;
  bool blank = false;  // shown as a space whatever the character
};
CellStyle StyleFor(uint8_t attr, Palette palette);

// The BIOS key for a typed character (control characters included);
// nothing for a character outside code page 437.
std::optional<KeyStroke> KeyForCharacter(char32_t ch);

// The key of an escape sequence that curses did not know for this TERM,
// given without its ESC ("[15~", "OP", "[[E"): what xterm, the Linux
// console, rxvt, screen and tmux send for the cursor and function keys.
// Modifiers are dropped (Ctrl+Up is Up). Nothing for any other sequence.
std::optional<KeyStroke> KeyForSequence(std::string_view sequence);

// Why the console did not take the terminal over ("Wrong video mode").
struct TerminalRefusal {
  enum class Reason { None, InputNotTerminal, OutputNotTerminal, TooSmall, UnknownType };
  Reason reason = Reason::None;
  int rows = 0, columns = 0;  // the size found
  std::string type;           // TERM, when curses does not know it
};

// Waits this long after Esc for the rest of an escape sequence.
inline constexpr int kEscDelayMs = 25;

class TerminalConsole : public Console {
 public:
  // Takes over the terminal when standard input and output are terminals of
  // at least 80x25; otherwise touches nothing, VideoMode() is 0 and
  // Refusal() says why. The terminal is put back by the restore hook (every
  // way out) or here.
  TerminalConsole();
  ~TerminalConsole() override;
  TerminalConsole(const TerminalConsole&) = delete;
  TerminalConsole& operator=(const TerminalConsole&) = delete;

  const TerminalRefusal& Refusal() const { return refusal_; }

  void Present() override;
  void Poll() override;
  KeyStroke ReadKey() override;
  void Delay(uint32_t microseconds) override;

  struct View;

 private:
  // After a resize: the new size, and the whole screen to draw again.
  void TakeResize();
  std::optional<KeyStroke> AfterEscape();

  std::unique_ptr<View> view_;
  TerminalRefusal refusal_;
};

}  // namespace platform
