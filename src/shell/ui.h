// What the screens share: key codes, red message boxes, names on screen.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/keys.h"
#include "shell/shell.h"

namespace shell {

// The screens compare GetKey's code with keys::kX.Code(); only F5 (whose
// code "?" shares) and the name prompt look at ExtendedKey too.
namespace keys = platform::keys;

// A window's inside, as DrawWindow takes it: the frame lies around it.
struct Rect {
  uint8_t row, column, height, width;
};

// Titles, menu items and messages are centred on this column.
inline constexpr uint8_t kCentreColumn = 40;

// The bottom row: the main menu's help line, the lists' key help.
inline constexpr uint8_t kStatusRow = 25;
inline constexpr uint8_t kStatusAttr = 0x70;

inline constexpr uint8_t kErrorAttr = 0x4F;
inline constexpr uint8_t kNoteAttr = 0x1F;  // a box that tells, in the colours of the scan's box

// A three-row red box centred on column 40 (message on row 13) until a key
// is pressed; then the screen is as it was.
void ShowErrorBox(Shell& sh, uint8_t column, uint8_t width, const std::string& message);
// The same, as wide as the message needs (at least 50 columns, at most 76),
// the message cut to kErrorTextRoom.
void ShowErrorBox(Shell& sh, const std::string& message);
inline constexpr size_t kErrorTextRoom = 72;
// A box of that shape in white on blue, for what the user should know but
// is no error.
void ShowNoteBox(Shell& sh, const std::string& message);

// The same box, in white on blue, asking a question: true when the key
// pressed is Y (either case), false for any other.
bool ConfirmBox(Shell& sh, const std::string& message);

// How far a long decode of a member has come: a box with the member's
// name, a line of text, a bar and the percentage of its compressed bytes,
// drawn once the decode has run for half a second and taken away again
// when the box goes.
class ProgressBox {
 public:
  ProgressBox(Shell& sh, const archive::ArchiveEntry& member, std::string line, uint64_t total);
  ~ProgressBox();
  ProgressBox(const ProgressBox&) = delete;
  ProgressBox& operator=(const ProgressBox&) = delete;
  // Where the decode reports its compressed bytes done.
  seek::ProgressHook Hook() { return {Report, this}; }

 private:
  static void Report(void* context, uint64_t compressedDone);
  Shell& sh_;
  std::string title_, line_;
  uint64_t total_;
  uint64_t startMs_;
  bool shown_ = false;
  int percent_ = -1;
  SavedScreen under_{};
};

// Why a file operation failed, in capitals, short enough for a box.
std::string ErrorReason(const platform::Error& e);

// A name as the screen shows it: UTF-8 through its code page 437 equivalents.
std::string ShownName(const std::string& name, bool utf8);

// Text cut to the cells it is written into: a text too long ends in "..."
// (or is only cut, when the room is too small for that).
std::string Fit(const std::string& text, size_t width);
// The same keeping the end, "..." in front: for paths, whose end matters.
std::string FitEnd(const std::string& text, size_t width);

// The chooser and the member selection share one window: bright white on
// grey, the list in yellow on cyan with entries in black on cyan and a green
// bar, and two information rows in cyan on blue across its foot.
inline constexpr Rect kPickWindow{5, 10, 17, 60};
inline constexpr uint8_t kPickInfoRow = 20;  // and the row below it
inline constexpr uint8_t kPickWindowAttr = 0x7F;
inline constexpr uint8_t kPickListAttr = 0x3E;
inline constexpr uint8_t kPickEntryAttr = 0x30;
inline constexpr uint8_t kPickBarAttr = 0x2F;
inline constexpr uint8_t kPickInfoAttr = 0x13;
inline constexpr uint8_t kPickListWidth = 55;

// The list windows of the seek-point and the OMZ-section screens.
inline constexpr uint8_t kListWindowAttr = 0x1F;
inline constexpr uint8_t kListTitleAttr = 0x1E;
inline constexpr uint8_t kListHeadingAttr = 0x1C;
inline constexpr uint8_t kListLineAttr = 0x17;
inline constexpr uint8_t kListSelectedAttr = 0x1E;
inline constexpr uint8_t kListBarAttr = 0x3F;
inline constexpr uint8_t kDoubleLine = 0xCD;

}  // namespace shell
