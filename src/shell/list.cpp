/*
 * Moves a list's cursor by cursor-key codes and draws the page holding it: DrawList blanks the
 * area, writes each entry on the page through the caller's line function, lays the bar over the
 * selected row and returns that row's 0-based index.
 */
#include "shell/list.h"

#include "shell/ui.h"

namespace shell {

using namespace screen;

bool ListCursor::Navigate(uint8_t code) {
  switch (code) {
    case keys::kUp.Code(): Up(); return true;
    case keys::kDown.Code(): Down(); return true;
    case keys::kHome.Code(): Home(); return true;
    case keys::kEnd.Code(): End(); return true;
    case keys::kPgUp.Code(): PageUp(); return true;
    case keys::kPgDn.Code(): PageDown(); return true;
    default: return false;
  }
}

int DrawList(Shell& sh, const ListCursor& cursor, const ListLook& look, const std::function<std::string(int)>& line) {
  Screen& s = *sh.screen;
  // Every row whole, whatever the last page left in it.
  FillRect(s, kListRow, kListColumn, kListRows, look.width, look.areaAttr, kBlank);
  const int selected = cursor.position;
  const int first = FirstOnPage(cursor);
  // Stays -1 for an empty list: with count 0, first is 1 and the loop never runs.
  int current = -1;
  // Position 13 of 15: the page starts at entry 3 and shows entries 3 to 13.
  for (int i = 0; i < kListRows && first + i <= cursor.count; ++i) {
    const auto row = static_cast<uint8_t>(kListRow + i);
    const std::string text = Fit(line(first + i - 1), look.width);
    if (first + i == selected) {
      WriteAt(s, row, kListColumn, look.selectedAttr, text);
      FillAttr(s, row, kListColumn, 1, look.width, look.barAttr);
      current = first + i - 1;
    } else {
      WriteAt(s, row, kListColumn, look.lineAttr, text);
    }
  }
  return current;
}

}  // namespace shell
