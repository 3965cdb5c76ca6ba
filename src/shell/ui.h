// What the screens share: key codes, red message boxes, names on screen.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/keys.h"
#include "shell/shell.h"

namespace shell {

// The screens compare GetKey's code with keys::kX.Code(); only F5 (whose
// code "?" shares) and the name prompt look at ExtendedKey too.
namespace keys = platform::keys;

inline constexpr uint8_t kErrorAttr = 0x4F;
inline constexpr uint8_t kStatusAttr = 0x70;

// A three-row red box centred on column 40 (message on row 13) until a key
// is pressed; then the screen is as it was.
void ShowErrorBox(Shell& sh, uint8_t column, uint8_t width, const std::string& message);
// The same, as wide as the message needs (at least 50 columns).
void ShowErrorBox(Shell& sh, const std::string& message);

// Why a file operation failed, in capitals, short enough for a box.
std::string ErrorReason(int err);

// A name as the screen shows it: UTF-8 through its code page 437 equivalents.
std::string ShownName(const std::string& name, bool utf8);

// The lists of the chooser, the member selection and the seek-point screen:
// up to 11 rows from row 8, column 11. The page starts at the first entry
// until the selection passes the bottom row, then keeps the selection there.
inline constexpr uint8_t kListRow = 8;
inline constexpr uint8_t kListColumn = 11;
inline constexpr int kListRows = 11;

// The chooser and the member selection share one window: bright white on
// grey, the list in yellow on cyan with entries in black on cyan and a green
// bar, and two information rows in cyan on blue below it.
inline constexpr uint8_t kPickWindowAttr = 0x7F;
inline constexpr uint8_t kPickListAttr = 0x3E;
inline constexpr uint8_t kPickEntryAttr = 0x30;
inline constexpr uint8_t kPickBarAttr = 0x2F;
inline constexpr uint8_t kPickInfoAttr = 0x13;
inline constexpr uint8_t kPickListWidth = 55;

struct ListLook {
  uint8_t lineAttr;      // an entry's text
  uint8_t selectedAttr;  // the selected entry's text, before the bar is laid over the row
  uint8_t barAttr;
  uint8_t width;         // of the bar
};

// Draws the page that holds `selection` (1-based, kept within 1..count);
// `line(i)` gives entry i's text (0-based). Returns the selected entry's
// index, or -1 for an empty list.
int DrawList(Shell& sh, int count, int selection, const ListLook& look, const std::function<std::string(int)>& line);

}  // namespace shell
