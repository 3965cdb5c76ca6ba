// The keys of the PC keyboard as its BIOS hands them over: a character code
// (0 for keys without one) and a scan code. The terminal console turns what
// the terminal sends into these; the screens compare the code GetKey gives.
#pragma once

#include <cstdint>

namespace platform {

struct KeyStroke {
  uint8_t character = 0;
  uint8_t scan = 0;

  // What a screen sees: the character, or for a key without one its scan
  // code (which some capital letters share: Up is 72, so is "H").
  constexpr uint8_t Code() const { return character != 0 ? character : scan; }
  constexpr bool operator==(const KeyStroke&) const = default;
};

namespace keys {

// Keys with a character.
inline constexpr KeyStroke kBackspace{8, 0x0E};
inline constexpr KeyStroke kTab{9, 0x0F};
inline constexpr KeyStroke kEnter{13, 0x1C};
inline constexpr KeyStroke kEsc{27, 0x01};
inline constexpr KeyStroke kSpace{32, 0x39};

// Keys without one.
inline constexpr KeyStroke kShiftTab{0, 15};
inline constexpr KeyStroke kHome{0, 71};
inline constexpr KeyStroke kUp{0, 72};
inline constexpr KeyStroke kPgUp{0, 73};
inline constexpr KeyStroke kLeft{0, 75};
inline constexpr KeyStroke kCentre{0, 76};  // keypad 5
inline constexpr KeyStroke kRight{0, 77};
inline constexpr KeyStroke kEnd{0, 79};
inline constexpr KeyStroke kDown{0, 80};
inline constexpr KeyStroke kPgDn{0, 81};
inline constexpr KeyStroke kInsert{0, 82};
inline constexpr KeyStroke kDelete{0, 83};

// F1 to F10 have scan codes 59 to 68; F11 and F12 came later, at 133 and 134.
inline constexpr int kFunctionKeys = 12;
constexpr KeyStroke FunctionKey(int n) {
  return {0, static_cast<uint8_t>(n <= 10 ? 58 + n : 122 + n)};
}
inline constexpr KeyStroke kF5 = FunctionKey(5);

}  // namespace keys
}  // namespace platform
