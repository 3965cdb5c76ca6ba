// The small window of the seek-point screen that asks how far apart the
// points to mark are: one every N MiB of output.
#include "shell/screens.h"
#include "shell/ui.h"

namespace shell {

using namespace screen;

namespace {
constexpr Rect kWindow{11, 25, 3, 30};
constexpr uint8_t kWindowAttr = 0x5F;  // as the name prompt
constexpr uint8_t kFieldAttr = 0x1E;
constexpr uint8_t kNumberAttr = 0x1F;
constexpr uint8_t kFieldRow = 12;
constexpr uint8_t kLabelColumn = 27;
constexpr uint8_t kFieldColumn = 33;
constexpr uint8_t kFieldWidth = 6;
constexpr size_t kMaxDigits = 5;
constexpr char kTitle[] = "\xB4 Mark one point every \xC3";
constexpr char kKeyHelp[] = "ESC : Back - ENTER : Mark this member - F5 : Optimize this and all members left";
}  // namespace

uint32_t AskEveryMiB(Shell& sh, bool& rest) {
  Screen& s = *sh.screen;
  SavedScreen saved;
  SaveScreen(sh, saved);
  std::string digits;
  uint32_t answer = 0;
  rest = false;
  bool closed = false;
  SetCursorShape(s, s.CursorUnderline);
  FillRect(s, kStatusRow, 1, 1, s.ScreenCols, kStatusAttr, kBlank);
  WriteAt(s, kStatusRow, 1, kStatusAttr, kKeyHelp);

  while (!closed) {
    DrawWindow(s, kWindow.row, kWindow.column, kWindow.height, kWindow.width, kWindowAttr, 1, kBlank);
    WriteCentered(s, kWindow.row - 1, kCentreColumn, kWindowAttr, kTitle);
    WriteAt(s, kFieldRow, kLabelColumn, kWindowAttr, "Every");
    FillRect(s, kFieldRow, kFieldColumn, 1, kFieldWidth, kFieldAttr, kBlank);
    WriteAt(s, kFieldRow, kFieldColumn, kNumberAttr, digits);
    WriteAt(s, kFieldRow, kFieldColumn + kFieldWidth + 1, kWindowAttr, "MiB of output");
    SetCursorPos(s, kFieldRow, static_cast<uint8_t>(kFieldColumn + digits.size()));
    const uint8_t code = GetKey(s, s.ExtendedKey);
    const uint32_t value = digits.empty() ? 0 : static_cast<uint32_t>(std::stoul(digits));
    if (code == keys::kEsc.Code()) {
      closed = true;
    } else if (code == keys::kBackspace.Code()) {
      if (!digits.empty()) digits.pop_back();
    } else if (code == keys::kEnter.Code() || (code == keys::kF5.Code() && s.ExtendedKey)) {
      // Nothing to mark by with no number, or 0.
      if (value > 0) {
        answer = value;
        rest = code != keys::kEnter.Code();
        closed = true;
      }
    } else if (!s.ExtendedKey && code >= '0' && code <= '9' && digits.size() < kMaxDigits) {
      if (!(digits.empty() && code == '0')) digits += static_cast<char>(code);
    }
  }

  SetCursorShape(s, s.CursorHidden);
  RestoreScreen(sh, saved);
  return answer;
}

}  // namespace shell
