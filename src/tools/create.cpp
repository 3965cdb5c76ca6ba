// omztool create ARCHIVE -o FILE.omz [--member NAME]... [--every BYTES]
#include <optional>
#include <set>

#include "platform/process.h"
#include "tools/tool.h"

namespace tools {

namespace {

[[noreturn]] void FailWrite(const std::string& omz, int err) { Fail(omz + ": " + seek::OmzErrorText(err)); }

}  // namespace

int Create(const Options& o) {
  Expect(o, 2, "create ARCHIVE -o FILE.omz [--member NAME]... [--every BYTES]");
  if (o.output.empty()) Fail("create needs -o FILE.omz");
  archive::ArchiveReader reader;
  OpenArchiveOrFail(reader, o.args[1]);
  if (!archive::IsZipArchive(reader)) Fail(o.args[1] + ": not a ZIP archive");

  // A section's name stands for the first member of that name.
  std::vector<const archive::ArchiveEntry*> chosen;
  if (o.members.empty()) {
    for (const auto& m : reader.members) {
      if (!archive::Optimisable(m)) continue;
      if (!archive::FirstOfItsName(reader, m)) {
        Note(m.name + ": another member of that name comes first; only the first gets a section");
        continue;
      }
      chosen.push_back(&m);
    }
  } else {
    for (const auto& name : o.members) {
      const archive::ArchiveEntry& m = FindMember(reader, name);
      if (m.encrypted) Fail(m.name + ": the member is encrypted");
      chosen.push_back(&m);
    }
  }

  // Sections add up: a second section for a member is allowed, but said.
  {
    platform::File existing;
    seek::OmzIndex index;
    if (platform::TryOpenRegular(existing, o.output, platform::Access::ReadOnly) == 0 &&
        seek::ReadOmzIndex(existing, index).empty()) {
      std::set<std::string> present;
      for (const seek::OmzSection& s : index.sections) present.insert(s.memberName);
      for (const archive::ArchiveEntry* m : chosen)
        if (present.count(m->name))
          Note(o.output + " already has a section for " + m->name + "; another one is added");
    }
  }

  WorkFolder work;
  Table t{{"member", "seekPoints", "kept", "seekInfoBytes", "result"}, {}};
  int status = 0;
  for (const archive::ArchiveEntry* m : chosen) {
    seek::Scanner s;
    seek::SeekPointReader points;
    const seek::Result result = ScanOne(reader, *m, work, s, points);
    if (result != seek::Result::Done) {
      Note(ResultNote(*m, result));
      status = 2;
    }
    // The points go from the scan file into the OMZ file one by one; the
    // section is begun at the first one kept.
    seek::OmzAppend append;
    std::optional<AppendGuard> guard;
    uint64_t total = 0, last = 0, kept = 0, infoBytes = 0;
    seek::SeekPointItem it;
    while (seek::NextSeekPoint(points, it)) {
      total++;
      const uint64_t pos = it.record.Position();
      if (o.every != 0 && pos < last + o.every) continue;
      if (kept == 0) {
        if (int err = seek::BeginOmzSection(append, o.output, m->name)) FailWrite(o.output, err);
        guard.emplace(append);
        if (append.tornBytes)
          Note(o.output + ": a section cut short (" + std::to_string(append.tornBytes) + " bytes at offset " +
               std::to_string(append.tornAt) + ", a write that did not finish) was removed first");
      }
      if (int err = seek::AddOmzRecord(append, it.record, s.scanFile, it.infoOffset)) FailWrite(o.output, err);
      last = pos;
      kept++;
      infoBytes += it.record.seekInfoSize;
    }
    if (kept > 0) {
      if (int err = seek::CommitOmzSection(append)) FailWrite(o.output, err);
    } else {
      Note(m->name + ": no seek point to write");
    }
    t.Add({m->name, total, kept, infoBytes, std::string(seek::ResultText(result))});
  }
  Print(t, o.json);
  return status;
}

}  // namespace tools
