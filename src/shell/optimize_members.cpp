// The optimisation run: each marked member in list order gets its scan and
// its seek-point screen; Esc on one of them ends the run.
#include "shell/screens.h"

namespace shell {

AppState OptimizeMembers(Shell& sh) {
  for (const archive::ArchiveEntry& member : sh.OptimizableList) {
    if (member.method == kMarkedMethod && SelectSeekPoints(sh, member)) break;
  }
  archive::CloseArchive(sh.reader);
  return AppState::MainMenu;
}

}  // namespace shell
