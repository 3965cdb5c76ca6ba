// The seek-point screen: scans one member, lists its seek points (one per
// block boundary after the first block) and appends the marked ones to the
// OMZ file.
#include <algorithm>
#include <vector>

#include "platform/cp437.h"
#include "platform/process.h"
#include "seek/seek.h"
#include "shell/list.h"
#include "shell/screens.h"
#include "shell/ui.h"

namespace shell {

using namespace screen;

namespace {

constexpr char kHeading[] = "Comp. Pos.    UnComp. Pos.    Seek info size";
constexpr char kKeyHelp[] = "ESC : Menu - SPACE : Mark - A : All - C : None - E : Every N MiB - F5 : Optimize";

// The window's inside, one column right of the pick window's.
constexpr Rect kPointWindow{5, 11, 17, 60};
constexpr uint8_t kHeadingRow = 6, kHeadingColumn = 18;
constexpr uint8_t kRuleRow = 7;  // the double line under the heading
// Centred on column 40, a title of 59 cells (a blank, the name, a blank)
// fills the frame line from column 11 to 69.
constexpr size_t kTitleNameRoom = 57;

struct SeekPointScreen {
  std::vector<seek::SeekPointItem> items;
  ListCursor cursor;  // its count is the list's
  seek::SeekPointItem* current = nullptr;
  bool done = false;
};

// Marks every point, or none.
void MarkAll(SeekPointScreen& sp, bool marked) {
  for (seek::SeekPointItem& item : sp.items) item.marked = marked;
}

// Marks a point where the output is at least `every` bytes past the last
// one marked (or the member's start), and no other.
void MarkEvery(SeekPointScreen& sp, uint64_t every) {
  uint64_t last = 0;
  for (seek::SeekPointItem& item : sp.items) {
    const uint64_t pos = item.point.Position();
    item.marked = pos >= last + every;
    if (item.marked) last = pos;
  }
}

bool AnyMarked(const SeekPointScreen& sp) {
  return std::any_of(sp.items.begin(), sp.items.end(), [](const seek::SeekPointItem& item) { return item.marked; });
}

void DrawSeekPointList(Shell& sh, SeekPointScreen& sp) {
  const int selected =
      DrawList(sh, sp.cursor, {kListWindowAttr, kListLineAttr, kListSelectedAttr, kListBarAttr, kPointWindow.width}, [&](int i) {
        const seek::SeekPointItem& item = sp.items[static_cast<size_t>(i)];
        return (item.marked ? "[X] " : "[ ] ") + seek::SeekPointText(item.point);
      });
  if (selected >= 0) sp.current = &sp.items[static_cast<size_t>(selected)];
}

// Decodes the whole member with recording on; the seek points land in the
// scan file.
seek::ScanResult ScanWholeMember(Shell& sh, const archive::ArchiveEntry& member) {
  ProgressBox box(sh, member, "Scanning for seek points", member.compressedSize);
  // The list's copy carries the run's mark in its method.
  archive::MemberData data = archive::DataOf(sh.reader, member);
  data.method = member.method - kMarkBit;
  return seek::ScanMember(sh.scanner, {.member = data,
                                       .output = seek::CountOnly(member.uncompressedSize),
                                       .scanFileName = sh.Recording ? sh.ScanPath : std::string(),
                                       .progress = box.Hook()});
}

// Appends the marked points to the OMZ file, asking for its name first when
// the run has none. False when nothing was written (the user left the
// prompt); a file that cannot be written is reported and the name asked again.
bool WriteMarkedPoints(Shell& sh, const archive::ArchiveEntry& member, const SeekPointScreen& sp) {
  std::string typed;  // kept in the field after a name that failed
  for (;;) {
    if (sh.OmzName.empty()) {
      std::string answer;
      AskOmzName(sh, answer, typed);
      if (answer.empty()) return false;
      sh.OmzName = answer;
    }
    seek::OmzAppendNote note;
    const platform::Error err = seek::WriteOmzSection(platform::Cp437ToUtf8(sh.OmzName), member.name,
                                                      sh.scanner.recorder.scanFile, sp.items, &note);
    if (!err) {
      ++sh.RunSections;
      // A killed run left half a section; it had to go for the file to read.
      if (note.tornBytes) ShowErrorBox(sh, "WARNING : A SECTION CUT SHORT WAS REMOVED FROM THE OMZ FILE!");
      return true;
    }
    ShowErrorBox(sh, "ERROR : CAN'T WRITE OMZ FILE: " + ErrorReason(err) + "!");
    // The name stays in the field, to be corrected.
    if (typed.empty()) typed = sh.OmzName;
    sh.OmzName.clear();
    sh.RunSections = 0;  // they count for the file written last
  }
}

}  // namespace

bool SelectSeekPoints(Shell& sh, const archive::ArchiveEntry& member) {
  Screen& s = *sh.screen;
  SeekPointScreen sp;
  SavedScreen entry;
  SaveScreen(sh, entry);

  // Readers take a section's name for the first member of that name.
  const archive::ArchiveEntry* first = archive::FindMember(sh.reader, member.name);
  if (first && first->headerOffset != member.headerOffset) {
    const std::string prefix = "ERROR : AN EARLIER MEMBER HAS THE NAME ", suffix = "!";
    const std::string name = ShownName(member.name, member.utf8Name);
    ShowErrorBox(sh, prefix + Fit(name, kErrorTextRoom - prefix.size() - suffix.size()) + suffix);
    RestoreScreen(sh, entry);
    return false;
  }
  // A classic OMZ section cannot hold a name longer than 255 bytes.
  if (member.name.size() > seek::kMaxMemberName) {
    const std::string prefix = "ERROR : NAME TOO LONG FOR AN OMZ SECTION: ", suffix = "!";
    const std::string name = ShownName(member.name, member.utf8Name);
    ShowErrorBox(sh, prefix + Fit(name, kErrorTextRoom - prefix.size() - suffix.size()) + suffix);
    RestoreScreen(sh, entry);
    return false;
  }

  // Whatever the scan ends with, the points it recorded are listed; only a
  // scan file that cannot be made or read back ends the run.
  if (ScanWholeMember(sh, member) == seek::ScanResult::ScanFileError) {
    ShowErrorBox(sh, "ERROR : CAN'T WRITE TEMP FILE: " + ErrorReason(sh.scanner.recorder.error) + "!");
    RestoreScreen(sh, entry);
    return true;
  }
  seek::SeekPointReader points;
  if (const platform::Error err = seek::OpenSeekPoints(sh.scanner.recorder, points)) {
    ShowErrorBox(sh, "ERROR : CAN'T READ TEMP FILE: " + ErrorReason(err) + "!");
    RestoreScreen(sh, entry);
    return true;
  }
  sp.items.clear();
  // The OMZ file these screens write holds positions below 4 GiB only.
  size_t tooFar = 0;
  for (seek::SeekPointItem item; seek::NextSeekPoint(points, item);) {
    if (seek::omz_record::Fits(item.point))
      sp.items.push_back(item);
    else
      tooFar++;
  }
  // The scan file is our own: one that reads back damaged is no ordinary failure.
  if (points.error) platform::RunTimeError(platform::kReadError, sh.scanner.recorder.ScanFileName, points.error.message);
  if (tooFar > 0)
    ShowNoteBox(sh, "NOTE : " + std::to_string(tooFar) + " POINTS PAST 4 GIB LEFT OUT (OMZTOOL CREATE --FORMAT 2)");
  sp.cursor.count = static_cast<int>(sp.items.size());
  if (sp.items.empty()) {
    // A member of one block: nothing to choose, so say so and go on with the
    // next member rather than show a list that only Esc leaves.
    const std::string prefix = "ERROR : NO SEEK POINTS IN ", suffix = "!";
    const std::string name = ShownName(member.name, member.utf8Name);
    ShowErrorBox(sh, prefix + Fit(name, kErrorTextRoom - prefix.size() - suffix.size()) + suffix);
    RestoreScreen(sh, entry);
    return false;
  }

  // The members after a choice of one point every so many MiB for the rest
  // of the run are written without their screens.
  if (sh.RunEvery != 0) {
    MarkEvery(sp, sh.RunEvery);
    const bool none = !AnyMarked(sp);
    sh.RunNoPoint += none;
    if (none || WriteMarkedPoints(sh, member, sp)) {
      RestoreScreen(sh, entry);
      return false;
    }
    // The name prompt was left: this member's list after all, and the
    // members after it as ever.
    sh.RunEvery = 0;
  }

  // Centred on the top frame line, between its corners.
  const std::string title = " " + Fit(ShownName(member.name, member.utf8Name), kTitleNameRoom) + " ";
  const Rect& w = kPointWindow;
  DrawWindow(s, w.row, w.column, w.height, w.width, kListWindowAttr, 2, kBlank);
  WriteCentered(s, w.row - 1, kCentreColumn, kListTitleAttr, title);
  WriteAt(s, kHeadingRow, kHeadingColumn, kListHeadingAttr, kHeading);
  FillRect(s, kRuleRow, w.column, 1, w.width, kListHeadingAttr, kDoubleLine);
  WriteAt(s, kStatusRow, 1, kStatusAttr, kKeyHelp);
  sp.cursor.position = 1;

  while (!sp.done) {
    DrawSeekPointList(sh, sp);
    // Codes alone decide, as in the main menu: capitals move like the
    // cursor keys that share their codes.
    const uint8_t code = GetKey(s, s.ExtendedKey);
    switch (code) {
      case keys::kEsc.Code():
        // Nothing is written for this member, nor for the members after it.
        RestoreScreen(sh, entry);
        return true;
      case keys::kSpace.Code():
        sp.current->marked = !sp.current->marked;
        sp.cursor.Down();
        break;
      case keys::kF5.Code():
        if (!s.ExtendedKey) break;  // "?" has the same code
        if (!AnyMarked(sp)) {
          ShowErrorBox(sh, 15, 50, "ERROR : YOU HAVEN'T SELECTED ANY POSITION!");
          break;
        }
        sp.done = WriteMarkedPoints(sh, member, sp);
        break;
      default: {
        // Letters only as typed, either case: F7 and F9 share the codes of
        // A and C.
        const int letter = s.ExtendedKey ? 0 : (code | 0x20);
        if (letter == 'a' || letter == 'c') {
          MarkAll(sp, letter == 'a');
        } else if (letter == 'e') {
          bool rest = false;
          const uint64_t every = AskEvery(sh, rest);
          if (every == 0) break;
          MarkEvery(sp, every);
          if (!rest) break;
          // This member and the rest of the run; one that keeps no point
          // gets no section.
          sh.RunEvery = every;
          if (!AnyMarked(sp)) {
            ++sh.RunNoPoint;
            sp.done = true;
            break;
          }
          sp.done = WriteMarkedPoints(sh, member, sp);
          if (!sp.done) sh.RunEvery = 0;
        } else {
          sp.cursor.Navigate(code);
        }
        break;
      }
    }
  }

  sp.items.clear();
  RestoreScreen(sh, entry);
  return false;
}

}  // namespace shell
