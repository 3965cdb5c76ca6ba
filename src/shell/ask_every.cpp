// The small window that asks how far apart seek points are to be: the
// points to mark on the seek-point screen, or those a thinned section of an
// OMZ file keeps. One every N MiB of output, N with a fraction if need be
// (source files are far smaller than a MiB).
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
constexpr size_t kMaxDigits = 6;  // the dot included

struct Texts {
  const char* title;
  const char* keyHelp;
  bool rest;  // F5 answers for the rest of the run too
};
constexpr Texts kMarking{"\xB4 Mark one point every \xC3",
                         "ESC : Back - ENTER : Mark this member - F5 : Optimize this and all members left", true};
constexpr Texts kThinning{"\xB4 Keep one point every \xC3", "ESC : Back - ENTER : Thin the section", false};

// N MiB in bytes (rounded), from digits with at most one dot; not through
// strtod, whose decimal point is the locale's.
uint64_t BytesOf(const std::string& text) {
  uint64_t whole = 0, fraction = 0, scale = 1;
  bool afterDot = false;
  for (const char c : text) {
    if (c == '.') {
      afterDot = true;
    } else if (afterDot) {
      fraction = fraction * 10 + static_cast<uint64_t>(c - '0');
      scale *= 10;
    } else {
      whole = whole * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  return whole * kMiB + (fraction * kMiB + scale / 2) / scale;
}

uint64_t AskMiB(Shell& sh, const Texts& texts, bool& rest) {
  Screen& s = *sh.screen;
  SavedScreen saved;
  SaveScreen(sh, saved);
  std::string digits;
  uint64_t answer = 0;
  rest = false;
  bool closed = false;
  SetCursorShape(s, s.CursorUnderline);
  FillRect(s, kStatusRow, 1, 1, s.ScreenCols, kStatusAttr, kBlank);
  WriteAt(s, kStatusRow, 1, kStatusAttr, texts.keyHelp);

  while (!closed) {
    DrawWindow(s, kWindow.row, kWindow.column, kWindow.height, kWindow.width, kWindowAttr, 1, kBlank);
    WriteCentered(s, kWindow.row - 1, kCentreColumn, kWindowAttr, texts.title);
    WriteAt(s, kFieldRow, kLabelColumn, kWindowAttr, "Every");
    FillRect(s, kFieldRow, kFieldColumn, 1, kFieldWidth, kFieldAttr, kBlank);
    WriteAt(s, kFieldRow, kFieldColumn, kNumberAttr, digits);
    WriteAt(s, kFieldRow, kFieldColumn + kFieldWidth + 1, kWindowAttr, "MiB of output");
    SetCursorPos(s, kFieldRow, static_cast<uint8_t>(kFieldColumn + digits.size()));
    const uint8_t code = GetKey(s, s.ExtendedKey);
    const uint64_t bytes = BytesOf(digits);
    if (code == keys::kEsc.Code()) {
      closed = true;
    } else if (code == keys::kBackspace.Code()) {
      if (!digits.empty()) digits.pop_back();
    } else if (code == keys::kEnter.Code() || (texts.rest && code == keys::kF5.Code() && s.ExtendedKey)) {
      // Nothing to mark by with no number, or 0.
      if (bytes > 0) {
        answer = bytes;
        rest = code != keys::kEnter.Code();
        closed = true;
      }
    } else if (!s.ExtendedKey && digits.size() < kMaxDigits &&
               ((code >= '0' && code <= '9') || (code == '.' && digits.find('.') == std::string::npos))) {
      digits += static_cast<char>(code);
    }
  }

  SetCursorShape(s, s.CursorHidden);
  RestoreScreen(sh, saved);
  return answer;
}

}  // namespace

uint64_t AskEvery(Shell& sh, bool& rest) { return AskMiB(sh, kMarking, rest); }

uint64_t AskThinning(Shell& sh) {
  bool rest = false;
  return AskMiB(sh, kThinning, rest);
}

}  // namespace shell
