// The optimisation run: each marked member in list order gets its scan and
// its seek-point screen; Esc on one of them ends the run. Members of one
// block have no seek point: they are passed over without a scan, and named
// together in one box.
#include <string>

#include "platform/cp437.h"
#include "platform/dirs.h"
#include "platform/files.h"
#include "shell/screens.h"
#include "shell/ui.h"

namespace shell {

namespace {

bool PassedOver(const Shell& sh, size_t i) { return i < sh.OneBlock.size() && sh.OneBlock[i]; }

// Where the run's sections went, for the main menu: the OMZ file's full path
// (its end, when long) and its size now.
std::string WrittenNote(const Shell& sh) {
  const std::string& name = sh.OmzName;
  const std::string path =
      name[0] == '/' ? name : JoinArchivePath(platform::Utf8ToCp437(platform::CurrentDirectory()), name);
  uint64_t size = 0;
  platform::File f;
  if (platform::TryOpenRegular(f, platform::Cp437ToUtf8(name), platform::Access::ReadOnly).Ok())
    platform::TrySize(f, size);
  const std::string head =
      "Written: " + std::to_string(sh.RunSections) + (sh.RunSections == 1 ? " section" : " sections") + " to ";
  const std::string tail = " (" + std::to_string(size) + " bytes)";
  return head + FitEnd(path, screen::kColumns - head.size() - tail.size()) + tail;
}

}  // namespace

AppState OptimizeMembers(Shell& sh) {
  const std::vector<archive::ArchiveEntry>& list = sh.OptimizableList;
  sh.RunSections = 0;
  sh.RunEvery = 0;
  sh.RunNoPoint = 0;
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
  if (sh.RunNoPoint > 0) {
    ShowNoteBox(sh, "NOTE : " + std::to_string(sh.RunNoPoint) + (sh.RunNoPoint == 1 ? " MEMBER" : " MEMBERS") +
                        " KEPT NO POINT AT THAT SPACING: NO SECTION");
  }
  archive::CloseArchive(sh.reader);
  if (sh.RunSections > 0 && !sh.OmzName.empty()) sh.MenuNote = WrittenNote(sh);
  return AppState::MainMenu;
}

}  // namespace shell
