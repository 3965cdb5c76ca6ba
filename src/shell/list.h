// The lists of the chooser, the member selection and the seek-point screen,
// and the cursor that the main menu shares with them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include "shell/shell.h"

namespace shell {

// Up to 11 rows from row 8, column 11. The page starts at the first entry
// until the selection passes the bottom row, then keeps the selection there.
inline constexpr uint8_t kListRow = 8;
inline constexpr uint8_t kListColumn = 11;
inline constexpr int kListRows = 11;

// The entry under the bar, 1-based, always within 1..count (1 when the
// list is empty).
struct ListCursor {
  int position = 1;
  int count = 0;
  int page = kListRows;  // how far PgUp and PgDn go

  void MoveTo(int p) { position = std::max(std::min(p, count), 1); }
  void Up() { MoveTo(position - 1); }
  void Down() { MoveTo(position + 1); }
  void Home() { MoveTo(1); }
  void End() { MoveTo(count); }
  void PageUp() { MoveTo(position - page); }
  void PageDown() { MoveTo(position + page); }

  // Acts on the code of Up, Down, Home, End, PgUp or PgDn, whatever
  // ExtendedKey says (so the capitals that share those codes move too).
  // False for any other code.
  bool Navigate(uint8_t code);
};

struct ListLook {
  uint8_t areaAttr;      // the list's blank area
  uint8_t lineAttr;      // an entry's text
  uint8_t selectedAttr;  // the selected entry's text, before the bar is laid over the row
  uint8_t barAttr;
  uint8_t width;         // of the area, the bar and the longest text
};

// The entry (1-based) on the first row of the page that holds the cursor's.
inline int FirstOnPage(const ListCursor& cursor) {
  return cursor.position <= kListRows ? 1 : cursor.position - (kListRows - 1);
}

// Draws the page that holds the cursor's entry over the whole list area;
// `line(i)` gives entry i's text (0-based), cut to the width. Returns the
// selected entry's index, or -1 for an empty list.
int DrawList(Shell& sh, const ListCursor& cursor, const ListLook& look, const std::function<std::string(int)>& line);

}  // namespace shell
