// Member selection: the archive's members worth optimising (deflated, more
// than 32768 bytes, not encrypted), marked with Space (A all, C none) and
// handed to the run with F5. Members of one block are tagged: they have no
// seek point.
#include <algorithm>

#include "shell/list.h"
#include "shell/screens.h"
#include "shell/ui.h"

namespace shell {

using namespace screen;

namespace {

constexpr char kKeyHelp[] = "ESC : Main menu - SPACE : Select - A : All - C : None - F5 : Optimize";
// The tag of a member of one block, at the right end of its row, dimmed
// where the bar is not.
constexpr char kOneBlockTag[] = "one block";
constexpr uint8_t kTagWidth = sizeof kOneBlockTag - 1;
constexpr uint8_t kTagAttr = 0x38;
constexpr uint8_t kTagColumn = kListColumn + kPickListWidth - kTagWidth;
// The red boxes of this screen.
constexpr uint8_t kBoxColumn = 20, kBoxWidth = 40;
// Where the uncompressed size's label stands on the second information row.
constexpr uint8_t kUncompressedColumn = 29;

struct MemberSelection {
  ListCursor selection;  // its count is OptimizableList's
  archive::ArchiveEntry* current = nullptr;
  bool done = false;
  AppState result = AppState::MainMenu;
};

bool OneBlock(const Shell& sh, int i) {
  return static_cast<size_t>(i) < sh.OneBlock.size() && sh.OneBlock[static_cast<size_t>(i)];
}

void DrawMemberList(Shell& sh, MemberSelection& ms) {
  const ListLook look{kPickListAttr, kPickEntryAttr, kPickBarAttr, kPickBarAttr, kPickListWidth};
  const int selected = DrawList(sh, ms.selection, look, [&](int i) {
    const archive::ArchiveEntry& e = sh.OptimizableList[static_cast<size_t>(i)];
    std::string line = (e.method == kMarkedMethod ? "[X] " : "[ ] ") + ShownName(e.name, e.utf8Name);
    if (!OneBlock(sh, i)) return line;
    line = Fit(line, kPickListWidth - kTagWidth - 1);
    return line + std::string(kPickListWidth - kTagWidth - line.size(), ' ') + kOneBlockTag;
  });
  ms.current = selected < 0 ? nullptr : &sh.OptimizableList[static_cast<size_t>(selected)];
  const int first = FirstOnPage(ms.selection);
  for (int row = 0; row < kListRows && first + row <= ms.selection.count; ++row) {
    if (first + row - 1 != selected && OneBlock(sh, first + row - 1))
      FillAttr(*sh.screen, static_cast<uint8_t>(kListRow + row), kTagColumn, 1, kTagWidth, kTagAttr);
  }
}

void MarkAll(Shell& sh, bool marked) {
  for (archive::ArchiveEntry& e : sh.OptimizableList) e.method = marked ? kMarkedMethod : archive::kMethodDeflate;
}

}  // namespace

int BuildOptimizableList(Shell& sh) {
  int count = 0;
  for (const archive::ArchiveEntry& e : sh.reader.members) {
    if (!archive::Optimisable(e)) continue;
    sh.OptimizableList.push_back(e);
    sh.OneBlock.push_back(archive::FirstBlockIsLast(sh.reader, e));
    ++count;
  }
  return count;
}

void ReleaseOptimizableList(Shell& sh) {
  std::vector<archive::ArchiveEntry>().swap(sh.OptimizableList);
  std::vector<bool>().swap(sh.OneBlock);
}

AppState SelectMembers(Shell& sh) {
  Screen& s = *sh.screen;
  MemberSelection ms;
  SavedScreen entry;
  SaveScreen(sh, entry);

  if (int err = archive::OpenArchive(sh.reader, sh.ArchivePath)) throw ArchiveOpenFailed{err};
  ReleaseOptimizableList(sh);
  ms.selection.count = BuildOptimizableList(sh);
  if (ms.selection.count == 0) {
    ShowErrorBox(sh, kBoxColumn, kBoxWidth, "ERROR : NO OPTIMIZABLE FILES FOUND!");
    RestoreScreen(sh, entry);
    archive::CloseArchive(sh.reader);
    return AppState::MainMenu;
  }

  WriteAt(s, kStatusRow, 1, kStatusAttr, kKeyHelp);
  const Rect& w = kPickWindow;
  DrawWindow(s, w.row, w.column, w.height, w.width, kPickWindowAttr, 2, kBlank);
  ms.selection.position = 1;

  while (!ms.done) {
    FillRect(s, kPickInfoRow, w.column, 2, w.width, kPickInfoAttr, kBlank);
    DrawMemberList(sh, ms);
    WriteAt(s, kPickInfoRow, w.column, kPickInfoAttr, Fit(ShownName(ms.current->name, ms.current->utf8Name), w.width));
    const std::string compressed = "Comp.Size: " + std::to_string(ms.current->compressedSize);
    WriteAt(s, kPickInfoRow + 1, w.column, kPickInfoAttr, compressed);
    // A long compressed size pushes the next label on, a blank between them.
    const auto column = static_cast<uint8_t>(std::max<size_t>(kUncompressedColumn, w.column + compressed.size() + 1));
    WriteAt(s, kPickInfoRow + 1, column, kPickInfoAttr,
            Fit("UnComp.Size: " + std::to_string(ms.current->uncompressedSize), w.column + w.width - column));
    // Codes alone decide, as in the main menu: capitals move like the
    // cursor keys that share their codes.
    const uint8_t code = GetKey(s, s.ExtendedKey);
    switch (code) {
      case keys::kEsc.Code():
        archive::CloseArchive(sh.reader);
        ms.result = AppState::MainMenu;
        ms.done = true;
        break;
      case keys::kSpace.Code():
        ms.current->method = ms.current->method == kMarkedMethod ? archive::kMethodDeflate : kMarkedMethod;
        ms.selection.Down();
        break;
      case keys::kF5.Code(): {
        if (!s.ExtendedKey) break;  // "?" has the same code
        const bool any = std::any_of(sh.OptimizableList.begin(), sh.OptimizableList.end(),
                                     [](const archive::ArchiveEntry& e) { return e.method == kMarkedMethod; });
        if (!any) {
          ShowErrorBox(sh, kBoxColumn, kBoxWidth, "ERROR : YOU HAVEN'T SELECTED ANY FILE!");
          break;
        }
        // The archive stays open for the run.
        ms.result = AppState::Optimization;
        ms.done = true;
        break;
      }
      default:
        // Letters only as typed: F7 and F9 share the codes of A and C.
        if (const int letter = s.ExtendedKey ? 0 : (code | 0x20); letter == 'a' || letter == 'c') {
          MarkAll(sh, letter == 'a');
        } else {
          ms.selection.Navigate(code);
        }
        break;
    }
  }

  RestoreScreen(sh, entry);
  return ms.result;
}

}  // namespace shell
