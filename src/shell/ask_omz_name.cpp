// The output name prompt: a one-line field over whatever screen is showing.
#include "shell/screens.h"
#include "shell/ui.h"

namespace shell {

using namespace screen;

namespace {
constexpr Rect kWindow{7, 10, 3, 60};
constexpr uint8_t kWindowAttr = 0x5F;
constexpr uint8_t kFieldAttr = 0x1E;
constexpr uint8_t kNameAttr = 0x1F;
constexpr uint8_t kFieldRow = 8;
constexpr uint8_t kFieldColumn = 11;
constexpr uint8_t kFieldWidth = 58;
constexpr uint8_t kLastPosition = 60;  // the name holds at most 59 characters
constexpr char kTitle[] = "\xB4 Write a OMZ file to create \xC3";
constexpr char kDefaultName[] = "default.omz";
constexpr char kExtension[] = ".omz";
}  // namespace

// Starts from an empty field and drops what was typed.
void AskOmzName(Shell& sh, std::string& answer) {
  std::string typed;
  AskOmzName(sh, answer, typed);
}

void AskOmzName(Shell& sh, std::string& answer, std::string& typed) {
  Screen& s = *sh.screen;
  SavedScreen saved;
  SaveScreen(sh, saved);
  answer.clear();
  // typed carries the text across prompts and is cut to 59 characters.
  std::string name = typed.substr(0, kLastPosition - 1);
  // This is the 1-based cursor place in the field, so the cursor sits just after the name.
  auto position = static_cast<uint8_t>(name.size() + 1);  // always the name's length + 1
  bool closed = false;
  SetCursorShape(s, s.CursorUnderline);

  while (!closed) {
    DrawWindow(s, kWindow.row, kWindow.column, kWindow.height, kWindow.width, kWindowAttr, 1, kBlank);
    WriteCentered(s, kWindow.row - 1, kCentreColumn, kWindowAttr, kTitle);
    FillRect(s, kFieldRow, kFieldColumn, 1, kFieldWidth, kFieldAttr, kBlank);
    WriteAt(s, kFieldRow, kFieldColumn, kNameAttr, name);
    SetCursorPos(s, kFieldRow, static_cast<uint8_t>(kFieldColumn - 1 + position));
    const uint8_t code = GetKey(s, s.ExtendedKey);
    if (code == keys::kBackspace.Code()) {
      if (position > 1) {
        name.pop_back();
        --position;
      }
    } else if (code == keys::kEnter.Code()) {
      if (name.empty()) {
        answer = kDefaultName;
      } else {
        // Any dot counts, even one in a directory part.
        answer = name.find('.') == std::string::npos ? name + kExtension : name;
      }
      closed = true;
    } else if (code == keys::kEsc.Code()) {
      // Esc leaves answer empty.
      closed = true;
    } else if (code > keys::kSpace.Code() && !s.ExtendedKey && position < kLastPosition) {
      name += static_cast<char>(code);
      ++position;
    }
  }

  // Saved even on Esc, so the next prompt starts from the same text.
  typed = name;
  SetCursorShape(s, s.CursorHidden);
  RestoreScreen(sh, saved);
}

}  // namespace shell
