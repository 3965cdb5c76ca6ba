// The optimisation run: each marked member in list order gets its scan and
// its seek-point screen; Esc on one of them ends the run. Members of one
// block have no seek point: they are passed over without a scan, and named
// together in one box.
#include <string>

#include "shell/screens.h"
#include "shell/ui.h"

namespace shell {

namespace {

bool PassedOver(const Shell& sh, size_t i) { return i < sh.OneBlock.size() && sh.OneBlock[i]; }

}  // namespace

AppState OptimizeMembers(Shell& sh) {
  const std::vector<archive::ArchiveEntry>& list = sh.OptimizableList;
  size_t oneBlock = 0;
  for (size_t i = 0; i < list.size(); ++i) oneBlock += list[i].method == kMarkedMethod && PassedOver(sh, i);
  if (oneBlock > 0) {
    ShowNoteBox(sh, "NOTE : " + std::to_string(oneBlock) + (oneBlock == 1 ? " MEMBER" : " MEMBERS") +
                        " OF ONE BLOCK (NO SEEK POINTS) PASSED OVER");
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].method != kMarkedMethod || PassedOver(sh, i)) continue;
    if (SelectSeekPoints(sh, list[i])) break;
  }
  archive::CloseArchive(sh.reader);
  return AppState::MainMenu;
}

}  // namespace shell
