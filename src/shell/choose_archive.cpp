// The file chooser: a small directory browser listing subdirectories and
// the files of one kind, recognised by their first bytes whatever their
// name: ZIP archives, or OMZ files (either format). Typing the start of a
// name moves the bar to it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/cp437.h"
#include "platform/dirs.h"
#include "platform/files.h"
#include "seek/seek.h"
#include "shell/list.h"
#include "shell/screens.h"
#include "shell/ui.h"

namespace shell {

using namespace screen;

namespace {

constexpr uint32_t kDirectory = platform::kAttrDirectory;
constexpr uint32_t kArchive = platform::kAttrArchive;
constexpr uint8_t kLocalHeaderSignature[4] = {0x50, 0x4B, 0x03, 0x04};
constexpr uint8_t kStripWidth = 24;  // the empty strip under "Name"

// Keys typed closer together than this make one prefix, as in file managers.
constexpr uint64_t kTypeAheadResetMs = 1000;

struct DirEntry {
  std::string name;  // bytes as the file system holds them
  uint32_t attributes = 0;
};

struct Chooser {
  std::vector<DirEntry> list;
  ListCursor selection;  // its count is the list's
  const DirEntry* current = nullptr;
  std::string currentDirectory;
  std::string startDirectory;
  bool done = false;
  AppState result = AppState::MainMenu;
  std::string typed;  // the prefix typed so far
  uint64_t typedAtMs = 0;
};

// Goes back to the start directory however the chooser is left.
struct DirectoryKeeper {
  std::string directory;
  void Restore() {
    if (!directory.empty()) platform::ChangeDirectory(directory);
    directory.clear();
  }
  ~DirectoryKeeper() { Restore(); }
};

// What the chooser lists besides folders, and where a choice goes.
struct FileKind {
  bool (*probe)(const std::string& name);  // whether a regular file is one
  const char* keyHelp;
  std::string Shell::*path;  // takes the full path of the file chosen
  AppState chosen;           // what comes next then
};

// Whether a file starts with a local header signature. Only regular files
// come here: a fifo or a device could block the open for ever.
bool ProbeArchive(const std::string& name) {
  uint8_t signature[4] = {};
  platform::File f;
  if (platform::TryOpen(f, name, platform::Access::ReadOnly) != 0) return false;
  platform::TryReadAt(f, 0, signature, sizeof signature);
  platform::TryClose(f);
  return std::memcmp(signature, kLocalHeaderSignature, sizeof signature) == 0;
}

void ReleaseDirList(Chooser& ch) {
  ch.list.clear();
  ch.current = nullptr;
  ch.selection = {};
}

const FileKind kArchives{ProbeArchive, "ESC : Main menu - ENTER : Open folder or archive - a..z : Jump to a name",
                         &Shell::ArchivePath, AppState::MemberSelection};
const FileKind kOmzFiles{seek::IsOmzFile, "ESC : Main menu - ENTER : Open folder or OMZ file - a..z : Jump to a name",
                         &Shell::EditPath, AppState::OmzSections};

void ScanDirectory(Chooser& ch, const FileKind& kind) {
  std::vector<platform::SearchEntry> found;
  if (platform::SearchDirectory(found) != 0 && ch.currentDirectory != "/") {
    // A directory we may enter but not read: at least the way back out.
    found.push_back({"..", platform::kAttrDirectory, 0, 0, 0});
  }
  for (platform::SearchEntry& e : found) {
    // The whole byte counts: a hidden file or directory is not listed.
    const bool listed = (e.attributes == kArchive && kind.probe(e.name)) ||
                        (e.attributes == kDirectory && e.name != ".");
    if (!listed) continue;
    ch.list.push_back({std::move(e.name), e.attributes});
    ++ch.selection.count;
  }
}

void DrawDirList(Shell& sh, Chooser& ch) {
  const ListLook look{kPickListAttr, kPickEntryAttr, kPickBarAttr, kPickBarAttr, kPickListWidth};
  const int selected = DrawList(sh, ch.selection, look, [&](int i) {
    const DirEntry& e = ch.list[static_cast<size_t>(i)];
    const std::string name = platform::Utf8ToCp437(e.name);
    // A long directory name keeps its closing bracket.
    return e.attributes == kDirectory ? "[" + Fit(name, kPickListWidth - 2) + "]" : name;
  });
  ch.current = selected < 0 ? nullptr : &ch.list[static_cast<size_t>(selected)];
}

// Whether a name as shown starts with the typed prefix, capitals aside.
bool StartsWith(const std::string& name, const std::string& prefix) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (name.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(name[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// Adds a typed character to the prefix (a new one after a pause) and moves
// the bar to the first entry from the bar on that starts with it. The first
// character looks from the entry after the bar, so that the same letter
// again and again goes round the entries that start with it.
void TypeAhead(Shell& sh, Chooser& ch, char c) {
  const uint64_t now = sh.clock();
  if (now - ch.typedAtMs > kTypeAheadResetMs) ch.typed.clear();
  ch.typedAtMs = now;
  if (ch.typed.empty() && c == ' ') return;
  ch.typed += c;
  const int count = ch.selection.count;
  auto find = [&](const std::string& prefix, int from) {
    for (int i = 0; i < count; ++i) {
      const int k = (from + i) % count;
      if (StartsWith(platform::Utf8ToCp437(ch.list[static_cast<size_t>(k)].name), prefix)) return k;
    }
    return -1;
  };
  const int here = ch.selection.position - 1;
  int found = find(ch.typed, ch.typed.size() == 1 ? here + 1 : here);
  const bool oneLetterAgain = ch.typed.find_first_not_of(ch.typed[0]) == std::string::npos;
  if (found < 0 && oneLetterAgain) found = find(ch.typed.substr(0, 1), here + 1);
  if (found >= 0) ch.selection.MoveTo(found + 1);
}

}  // namespace

// Only "/" separates: a backslash is part of a name here (a directory may
// be called "odd\").
std::string JoinArchivePath(const std::string& directory, const std::string& name) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

namespace {

AppState ChooseFile(Shell& sh, const FileKind& kind) {
  Screen& s = *sh.screen;
  Chooser ch;
  SavedScreen saved;
  SaveScreen(sh, saved);
  const Rect& w = kPickWindow;
  DrawWindow(s, w.row, w.column, w.height, w.width, kPickWindowAttr, 2, kBlank);
  WriteAt(s, w.row, kListColumn, kPickWindowAttr, "Name");
  WriteAt(s, kStatusRow, 1, kStatusAttr, kind.keyHelp);
  ch.currentDirectory = platform::CurrentDirectory();
  ch.startDirectory = ch.currentDirectory;
  DirectoryKeeper keeper{ch.startDirectory};
  ScanDirectory(ch, kind);
  ch.selection.position = 1;

  while (!ch.done) {
    FillRect(s, w.row + 1, kListColumn, 1, kStripWidth, kPickListAttr, kBlank);
    FillRect(s, kPickInfoRow, w.column, 2, w.width, kPickInfoAttr, kBlank);
    // The end of a long path is the part that tells where we are.
    WriteAt(s, kPickInfoRow, w.column, kPickInfoAttr, FitEnd(platform::Utf8ToCp437(ch.currentDirectory), w.width));
    DrawDirList(sh, ch);
    // An empty directory has no entry under the bar: the line stays blank.
    if (ch.current) {
      WriteAt(s, kPickInfoRow + 1, w.column, kPickInfoAttr, Fit(platform::Utf8ToCp437(ch.current->name), w.width));
    }
    // Codes alone decide, as in the main menu: capitals move like the
    // cursor keys that share their codes. Other characters are typed ahead.
    const uint8_t code = GetKey(s, s.ExtendedKey);
    const bool typing = !s.ExtendedKey && code >= keys::kSpace.Code();
    if (!typing) ch.typed.clear();
    switch (code) {
      case keys::kEnter.Code():
        if (!ch.current) break;
        if (ch.current->attributes == kDirectory) {
          // A failed change is not reported: the list shows wherever we are.
          platform::ChangeDirectory(ch.current->name);
          ch.currentDirectory = platform::CurrentDirectory();
          ReleaseDirList(ch);
          ScanDirectory(ch, kind);
        } else {
          sh.*kind.path = JoinArchivePath(ch.currentDirectory, ch.current->name);
          ch.result = kind.chosen;
          ch.done = true;
        }
        break;
      case keys::kEsc.Code():
        ch.result = AppState::MainMenu;
        ch.done = true;
        break;
      default:
        if (ch.selection.Navigate(code)) {
          ch.typed.clear();
        } else if (typing && ch.selection.count > 0) {
          TypeAhead(sh, ch, static_cast<char>(code));
        }
        break;
    }
  }

  keeper.Restore();
  ReleaseDirList(ch);
  RestoreScreen(sh, saved);
  return ch.result;
}

}  // namespace

AppState ChooseArchive(Shell& sh) { return ChooseFile(sh, kArchives); }

AppState ChooseOmzFile(Shell& sh) { return ChooseFile(sh, kOmzFiles); }

}  // namespace shell
