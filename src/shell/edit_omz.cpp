// The Edit OMZ screen: the sections of an OMZ file (member, seek points,
// bytes, format), of which R removes one and T thins one to a point every
// N MiB of output. Each change writes the file anew beside the old one and
// puts it in its place (seek/omz_edit.h); the list is then read again.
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

constexpr char kKeyHelp[] = "ESC : Main menu - R : Remove section - T : Thin to one point every N MiB";

// The seek-point screen's window.
constexpr Rect kWindow{5, 11, 17, 60};
constexpr uint8_t kHeadingRow = 6, kRuleRow = 7;
constexpr uint8_t kInfoRow = 20;  // and the row below it
constexpr size_t kTitleNameRoom = 57;
// A line: the member's name, its points, its bytes in the file, the format.
constexpr size_t kNameWidth = 30, kPointsWidth = 8, kSizeWidth = 11;

struct SectionsScreen {
  seek::OmzIndex index;
  std::vector<uint64_t> sizes;  // of each section in the file
  ListCursor cursor;            // its count is the index's sections'
};

std::string Left(const std::string& text, size_t width) {
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

std::string Right(const std::string& text, size_t width) {
  return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

std::string NameOf(const std::string& member) { return ShownName(member, true); }

std::string Line(const SectionsScreen& ss, size_t i) {
  const seek::OmzSection& s = ss.index.sections[i];
  // A long member's path keeps its end, the file's own name; row 20 has it whole.
  return Left(FitEnd(NameOf(s.memberName), kNameWidth), kNameWidth) + " " + Right(std::to_string(s.recordCount), kPointsWidth) + " " +
         Right(std::to_string(ss.sizes[i]), kSizeWidth) + " " + seek::FormatName(ss.index.format);
}

// Reads the file's sections and what each takes in it: sections follow
// one another, the last up to the end of what reads (an OMZ 2 file's
// directory, or the damage).
platform::Error Load(SectionsScreen& ss, const std::string& path) {
  seek::OmzFile f;
  if (platform::Error e = seek::OpenOmzFile(f, path)) return e;
  if (platform::Error e = seek::ReadOmzIndex(f, ss.index, nullptr, seek::OmzKeep::Names)) return e;
  const uint64_t end = ss.index.directoryAt > 0 ? ss.index.directoryAt : ss.index.damageAt;
  std::vector<uint64_t> starts;
  for (const seek::OmzSection& s : ss.index.sections) starts.push_back(s.offset);
  std::sort(starts.begin(), starts.end());
  ss.sizes.clear();
  for (const seek::OmzSection& s : ss.index.sections) {
    const auto next = std::upper_bound(starts.begin(), starts.end(), s.offset);
    ss.sizes.push_back((next == starts.end() ? std::max(end, s.offset) : *next) - s.offset);
  }
  ss.cursor.count = static_cast<int>(ss.index.sections.size());
  ss.cursor.MoveTo(ss.cursor.position);
  return {};
}

std::string FileLine(const SectionsScreen& ss) {
  const seek::OmzIndex& x = ss.index;
  const size_t n = x.sections.size();
  std::string line = std::string(seek::FormatName(x.format)) + " file: " + std::to_string(n) +
                     (n == 1 ? " section, " : " sections, ") + std::to_string(x.fileSize) + " bytes";
  if (!x.Whole())
    line += (x.cutShort ? "; cut short at " : "; damaged at ") + std::to_string(x.damageAt);
  return line;
}

void Draw(Shell& sh, SectionsScreen& ss) {
  Screen& s = *sh.screen;
  const Rect& w = kWindow;
  const int selected = DrawList(sh, ss.cursor, {kListWindowAttr, kListLineAttr, kListSelectedAttr, kListBarAttr, w.width},
                                [&](int i) { return Line(ss, static_cast<size_t>(i)); });
  FillRect(s, kInfoRow, w.column, 2, w.width, kListWindowAttr, kBlank);
  if (selected >= 0)
    WriteAt(s, kInfoRow, w.column, kListTitleAttr,
            Fit(NameOf(ss.index.sections[static_cast<size_t>(selected)].memberName), w.width));
  WriteAt(s, kInfoRow + 1, w.column, kListWindowAttr, Fit(FileLine(ss), w.width));
}

// An OMZ 2 section is thinned from its member's bytes: the user chooses
// the archive (its member of that name must be the one the section was
// made for). False when none was chosen or it cannot be opened.
bool OpenArchiveOf(Shell& sh) {
  ShowNoteBox(sh, "NOTE : AN OMZ 2 SECTION IS THINNED FROM ITS MEMBER: CHOOSE ITS ARCHIVE");
  const AppState chosen = ChooseArchive(sh);
  const std::string path = sh.ArchivePath;
  sh.ArchivePath.clear();
  if (chosen != AppState::MemberSelection) return false;
  if (int err = archive::OpenArchive(sh.reader, path)) {
    ShowErrorBox(sh, "ERROR : CAN'T OPEN ZIP FILE: " + ErrorReason(platform::SystemError(platform::Status::ArchiveUnreadable, path, err)) + "!");
    return false;
  }
  return true;
}

// Writes the file anew with the edit made, reads it again and says what
// came of it.
void Apply(Shell& sh, SectionsScreen& ss, const seek::SectionEdit& edit, bool fromArchive) {
  seek::OmzEdited done;
  platform::Error err;
  {
    const archive::ArchiveEntry* m = fromArchive ? archive::FindMember(sh.reader, edit.memberName) : nullptr;
    archive::ArchiveEntry shown;
    shown.name = edit.memberName;
    ProgressBox box(sh, m ? *m : shown, "Cutting check blocks anew", m ? m->compressedSize : 1);
    err = seek::EditOmzFile(sh.EditPath, {edit}, {.archive = fromArchive ? &sh.reader : nullptr, .progress = box.Hook()},
                            &done);
  }
  if (fromArchive) archive::CloseArchive(sh.reader);
  if (err) {
    ShowErrorBox(sh, "ERROR : CAN'T REWRITE OMZ FILE: " + ErrorReason(err) + "!");
    return;
  }
  if (platform::Error e = Load(ss, sh.EditPath)) {
    ShowErrorBox(sh, "ERROR : CAN'T READ OMZ FILE: " + ErrorReason(e) + "!");
    return;
  }
  if (done.tornBytes) ShowErrorBox(sh, "WARNING : A SECTION CUT SHORT WAS LEFT OUT OF THE OMZ FILE!");
  const seek::OmzEdited::Section& d = done.sections[0];
  const std::string size = "; THE FILE HAS NOW " + std::to_string(done.sizeAfter) + " BYTES";
  if (edit.kind == seek::SectionEdit::Kind::Remove)
    ShowNoteBox(sh, "NOTE : SECTION REMOVED" + size);
  else if (d.pointsAfter == 0)
    ShowNoteBox(sh, "NOTE : NO POINT KEPT, SECTION REMOVED" + size);
  else
    ShowNoteBox(sh, "NOTE : " + std::to_string(d.pointsBefore) + " POINTS THINNED TO " + std::to_string(d.pointsAfter) +
                        size);
}

}  // namespace

AppState EditOmzSections(Shell& sh) {
  Screen& s = *sh.screen;
  SavedScreen entry;
  SaveScreen(sh, entry);
  SectionsScreen ss;
  if (platform::Error e = Load(ss, sh.EditPath)) {
    ShowErrorBox(sh, "ERROR : CAN'T READ OMZ FILE: " + ErrorReason(e) + "!");
    return AppState::MainMenu;
  }
  if (ss.index.sections.empty()) {
    ShowErrorBox(sh, "ERROR : NO SECTIONS IN THIS OMZ FILE!");
    return AppState::MainMenu;
  }

  const size_t slash = sh.EditPath.find_last_of('/');
  const std::string file = platform::Utf8ToCp437(slash == std::string::npos ? sh.EditPath : sh.EditPath.substr(slash + 1));
  const Rect& w = kWindow;
  DrawWindow(s, w.row, w.column, w.height, w.width, kListWindowAttr, 2, kBlank);
  WriteCentered(s, w.row - 1, kCentreColumn, kListTitleAttr, " " + Fit(file, kTitleNameRoom) + " ");
  WriteAt(s, kHeadingRow, w.column, kListHeadingAttr,
          Left("Member", kNameWidth) + " " + Right("Points", kPointsWidth) + " " + Right("Size", kSizeWidth) + " Format");
  FillRect(s, kRuleRow, w.column, 1, w.width, kListHeadingAttr, kDoubleLine);
  WriteAt(s, kStatusRow, 1, kStatusAttr, kKeyHelp);

  for (;;) {
    Draw(sh, ss);
    // Codes alone decide, as in the other lists: capitals move like the
    // cursor keys that share their codes.
    const uint8_t code = GetKey(s, s.ExtendedKey);
    if (code == keys::kEsc.Code()) break;
    // Letters only as typed, either case: Insert and Shift-F1 share the
    // codes of R and T.
    const int letter = s.ExtendedKey ? 0 : (code | 0x20);
    if ((letter != 'r' && letter != 't') || ss.cursor.count == 0) {
      ss.cursor.Navigate(code);
      continue;
    }
    const seek::OmzSection& section = ss.index.sections[static_cast<size_t>(ss.cursor.position - 1)];
    seek::SectionEdit edit{section.offset, section.memberName, seek::SectionEdit::Kind::Remove, 0};
    if (letter == 'r') {
      const std::string prefix = "REMOVE THE SECTION OF ", suffix = "? Y : YES - ANY OTHER KEY : NO";
      if (!ConfirmBox(sh, prefix + Fit(NameOf(section.memberName), kErrorTextRoom - prefix.size() - suffix.size()) +
                              suffix))
        continue;
      Apply(sh, ss, edit, false);
      continue;
    }
    edit.kind = seek::SectionEdit::Kind::Thin;
    edit.every = AskThinning(sh);
    if (edit.every == 0) continue;
    const bool fromArchive = ss.index.format == seek::OmzFormat::Omz2;
    if (fromArchive && !OpenArchiveOf(sh)) continue;
    Apply(sh, ss, edit, fromArchive);
  }

  RestoreScreen(sh, entry);
  return AppState::MainMenu;
}

}  // namespace shell
