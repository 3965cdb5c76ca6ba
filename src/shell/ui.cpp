/*
 * Draws modal message boxes and turns errors and names into short text that fits in them.
 * ShowFittedBox sizes a box to its message and centres it on the screen. ShowBox saves the screen,
 * draws a three-row frame from row 12, waits for one key, restores the screen and returns the
 * key's code, which ConfirmBox reads for its answer. Fit and FitEnd cut text to a number of cells,
 * marking the cut with "...". ErrorReason turns an error into capitals.
 */
#include "shell/ui.h"

#include <algorithm>
#include <cerrno>

#include "platform/cp437.h"
#include "platform/process.h"
#include "platform/error.h"

namespace shell {

using namespace screen;

namespace {
constexpr uint8_t kBoxRow = 12;
constexpr uint8_t kMinWidth = 50;
constexpr size_t kMargin = 2;  // blanks left and right of the message
// That is 72 plus two blanks on each side, which gives 76 columns.
constexpr uint8_t kMaxWidth = kErrorTextRoom + 2 * kMargin;

// Returns the code of the key that closed it.
uint8_t ShowBox(Shell& sh, uint8_t attr, uint8_t column, uint8_t width, const std::string& message) {
  Screen& s = *sh.screen;
  SavedScreen under;
  SaveScreen(sh, under);
  DrawWindow(s, kBoxRow, column, 3, width, attr, 2, kBlank);
  WriteCentered(s, kBoxRow + 1, kCentreColumn, attr, Fit(message, width));
  // GetKey also sets ExtendedKey, which callers such as ConfirmBox read after the box has closed.
  const uint8_t code = GetKey(s, s.ExtendedKey);
  RestoreScreen(sh, under);
  return code;
}

uint8_t ShowFittedBox(Shell& sh, uint8_t attr, const std::string& message) {
  const std::string text = Fit(message, kErrorTextRoom);
  // A 30-character message gives 34, which is raised to 50. A message cut to 72 characters gives
  // 76. The column is 40 minus half the width, so a width of 50 puts the box at column 15.
  const auto width = static_cast<uint8_t>(std::clamp<size_t>(text.size() + 2 * kMargin, kMinWidth, kMaxWidth));
  return ShowBox(sh, attr, static_cast<uint8_t>(kCentreColumn - width / 2), width, text);
}

}  // namespace

void ShowErrorBox(Shell& sh, uint8_t column, uint8_t width, const std::string& message) {
  ShowBox(sh, kErrorAttr, column, width, message);
}

void ShowErrorBox(Shell& sh, const std::string& message) { ShowFittedBox(sh, kErrorAttr, message); }

void ShowNoteBox(Shell& sh, const std::string& message) { ShowFittedBox(sh, kNoteAttr, message); }

bool ConfirmBox(Shell& sh, const std::string& message) {
  const uint8_t code = ShowFittedBox(sh, kNoteAttr, message);
  // An extended key whose code matches Y's is not a yes. The OR with 0x20 folds 'Y' to 'y'.
  return !sh.screen->ExtendedKey && (code | 0x20) == 'y';
}

std::string ErrorReason(const platform::Error& e) {
  std::string text;
  // EWOULDBLOCK gets its own words. Any other system error takes priority over the status, which
  // is looked at only when sysError is zero. A status not listed falls back to the error's own
  // message.
  if (e.sysError == EWOULDBLOCK)
    text = "IN USE BY ANOTHER RUN";  // the system's words for it say nothing
  else if (e.sysError)
    text = platform::ErrorText(e.sysError);
  else if (e.status == platform::Status::NotOmz)
    text = "not an OMZ file";
  else if (e.status == platform::Status::OmzDamaged)
    text = "damaged OMZ file";
  else if (e.status == platform::Status::WrongFormat)
    text = "an OMZ 2 file (omztool writes it)";
  else if (e.status == platform::Status::OmzMismatch)
    text = "made for another version of the member";
  else if (e.status == platform::Status::BadData)
    text = "the member's data is damaged";
  else if (e.status == platform::Status::NoMember)
    text = "no member of that name in the archive";
  else
    text = e.message;
  // Only ASCII letters are raised to capitals; bytes above 127 pass through unchanged.
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string ShownName(const std::string& name, bool utf8) { return utf8 ? platform::Utf8ToCp437(name) : name; }

namespace {
constexpr char kEllipsis[] = "...";
constexpr size_t kEllipsisSize = sizeof kEllipsis - 1;
}  // namespace

// With "ABCDEFGHIJ", width 8 gives "ABCDE...", width 3 gives "ABC" with no ellipsis, and width 0
// gives an empty string.
std::string Fit(const std::string& text, size_t width) {
  if (text.size() <= width) return text;
  if (width <= kEllipsisSize) return text.substr(0, width);
  return text.substr(0, width - kEllipsisSize) + kEllipsis;
}

// "/a/b/c/d.zip" at width 8 gives "...d.zip", keeping the last five characters.
std::string FitEnd(const std::string& text, size_t width) {
  if (text.size() <= width) return text;
  if (width <= kEllipsisSize) return text.substr(text.size() - width);
  return kEllipsis + text.substr(text.size() - (width - kEllipsisSize));
}

}  // namespace shell
