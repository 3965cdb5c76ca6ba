// The box of a long decode: a member's scan for seek points, or the decode
// that cuts an OMZ 2 section's check blocks anew.
#include <algorithm>

#include "shell/ui.h"

namespace shell {

using namespace screen;

namespace {
// A decode that runs longer than this shows how far it has come.
constexpr uint64_t kQuietMs = 500;
constexpr uint8_t kBoxRow = 12, kBoxColumn = 20, kBoxWidth = 40;
constexpr uint8_t kBarColumn = 22, kBarWidth = 36;
constexpr size_t kNameRoom = kBoxWidth - 6;
constexpr uint8_t kWindowAttr = 0x1F, kTitleAttr = 0x1E, kLineAttr = 0x17;
}  // namespace

ProgressBox::ProgressBox(Shell& sh, const archive::ArchiveEntry& member, std::string line, uint64_t total)
    : sh_(sh),
      title_(" " + Fit(ShownName(member.name, member.utf8Name), kNameRoom) + " "),
      line_(std::move(line)),
      total_(std::max<uint64_t>(total, 1)),
      startMs_(sh.clock()) {}

// The box goes before anything else is drawn.
ProgressBox::~ProgressBox() {
  if (shown_) RestoreScreen(sh_, under_);
}

void ProgressBox::Report(void* context, uint64_t compressedDone) {
  ProgressBox& b = *static_cast<ProgressBox*>(context);
  Screen& s = *b.sh_.screen;
  // A terminal resized during the decode comes back whole at once.
  Poll(s);
  const uint64_t now = b.sh_.clock();
  if (!b.shown_) {
    if (now - b.startMs_ < kQuietMs) return;
    SaveScreen(b.sh_, b.under_);
    DrawWindow(s, kBoxRow, kBoxColumn, 3, kBoxWidth, kWindowAttr, 2, kBlank);
    WriteCentered(s, kBoxRow - 1, kCentreColumn, kTitleAttr, b.title_);
    WriteCentered(s, kBoxRow, kCentreColumn, kWindowAttr, b.line_);
    b.shown_ = true;
  }
  const int percent = static_cast<int>(std::min<uint64_t>(compressedDone * 100 / b.total_, 100));
  if (percent == b.percent_) return;
  b.percent_ = percent;
  const auto filled = static_cast<uint8_t>(percent * kBarWidth / 100);
  FillRect(s, kBoxRow + 1, kBarColumn, 1, kBarWidth, kLineAttr, 0xB0);
  if (filled) FillRect(s, kBoxRow + 1, kBarColumn, 1, filled, kTitleAttr, 0xDB);
  FillRect(s, kBoxRow + 2, kBoxColumn, 1, kBoxWidth, kWindowAttr, kBlank);
  WriteCentered(s, kBoxRow + 2, kCentreColumn, kWindowAttr, std::to_string(percent) + " %");
  Refresh(s);
}

}  // namespace shell
