// omztool convert ARCHIVE OLD.omz -o NEW.omz [-j N]: an OMZ 2 file made from
// a classic one. Each section is checked against its member in the archive
// as it is converted (every point must be a block boundary of the member's
// data in the state it says, the data must decode to the member's size and
// CRC-32); a section that fails is named and left out.
#include "tools/tool.h"

namespace tools {

int Convert(const Options& o) {
  Expect(o, 3, "convert ARCHIVE OLD.omz -o NEW.omz [-j N]");
  if (o.output.empty()) Fail("convert needs -o NEW.omz");
  // The two operands are told apart by their bytes, so either order works.
  const bool swapped = seek::IsOmzFile(o.args[1]) && !seek::IsOmzFile(o.args[2]);
  const std::string& archiveName = o.args[swapped ? 2 : 1];
  const std::string& oldName = o.args[swapped ? 1 : 2];
  seek::OmzIndex index;
  bool whole = true;
  seek::OmzFile old;
  OpenOmzIndex(old, oldName, index, whole);
  if (index.format != seek::OmzFormat::Classic) Fail(oldName + ": already an OMZ 2 file");
  archive::ArchiveReader reader;
  OpenArchiveOrFail(reader, archiveName);
  {
    seek::OmzIndex target;
    bool exists = false;
    if (platform::Error e = seek::CheckOmzTarget(o.output, target, exists)) Fail(e);
    if (exists && target.format != seek::OmzFormat::Omz2)
      Fail(o.output + ": a classic OMZ file, which takes classic sections only");
  }

  const unsigned jobs = o.jobs ? o.jobs : std::min(CoreCount(), 64u);
  Table t{{"section", "member", "seekPoints", "seekInfoBytes", "status"}, {}};
  int status = whole ? 0 : 1;
  for (size_t i = 0; i < index.sections.size(); i++) {
    const seek::OmzSection& sec = index.sections[i];
    const auto row = [&](uint64_t points, uint64_t bytes, const std::string& what) {
      t.Add({uint64_t{i + 1}, sec.memberName, points, bytes, what});
    };
    const archive::ArchiveEntry* m = archive::FindMember(reader, sec.memberName);
    if (!m) {
      Note(archiveName + ": no member named " + sec.memberName + "; its section is left out");
      row(0, 0, "member not in archive");
      status = 1;
      continue;
    }
    if (sec.points.empty()) {
      row(0, 0, "no seek point");
      continue;
    }
    archive::ArchiveEntry located = *m;
    if (platform::Error e = archive::Locate(reader, located)) {
      Note("section " + std::to_string(i + 1) + ": " + e.message + "; it is left out");
      row(0, 0, "FAILED");
      status = 1;
      continue;
    }
    seek::Omz2Append append;
    seek::AppendGuard guard(append);
    seek::Omz2Written written;
    const platform::Error e =
        seek::AppendOmz2Section(append, o.output, m->name, archive::DataOf(reader, located), seek::FingerprintOf(*m),
                                old.file, sec.points, {.threads = jobs}, &written);
    if (e.status == platform::Status::BadData || e.status == platform::Status::OmzMismatch) {
      Note("section " + std::to_string(i + 1) + ": " + e.message + "; it is left out");
      row(0, 0, "FAILED");
      status = 1;
      continue;
    }
    if (e) Fail(e);
    row(written.points, written.infoBytes, "ok");
  }
  Print(t, o.json);
  return status;
}

}  // namespace tools
