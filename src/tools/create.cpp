// omztool create ARCHIVE -o FILE.omz [--member NAME]... [--every BYTES]
#include <set>

#include "platform/process.h"
#include "tools/tool.h"

namespace tools {

int Create(const Options& o) {
  Expect(o, 2, "create ARCHIVE -o FILE.omz [--member NAME]... [--every BYTES]");
  if (o.output.empty()) Fail("create needs -o FILE.omz");
  archive::ArchiveReader reader;
  OpenArchiveOrFail(reader, o.args[1]);
  if (!archive::IsZipArchive(reader)) Fail(o.args[1] + ": not a ZIP archive");

  // A section's name stands for the first member of that name.
  std::vector<const archive::ArchiveEntry*> chosen;
  std::set<std::string> names;
  if (o.members.empty()) {
    for (const auto& m : reader.members) {
      if (!archive::Optimisable(m)) continue;
      if (!names.insert(m.name).second) {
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
    if (platform::TryOpen(existing, o.output, platform::Access::ReadOnly) == 0 &&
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
    std::vector<seek::SeekPointItem> items;
    const seek::Result result = ScanOne(reader, *m, work, items);
    if (result != seek::Result::Done) {
      Note(ResultNote(*m, result));
      status = 2;
    }
    uint64_t last = 0, kept = 0, infoBytes = 0;
    for (auto& it : items) {
      const uint64_t pos = it.record.Position();
      it.marked = o.every == 0 || pos >= last + o.every;
      if (!it.marked) continue;
      last = pos;
      kept++;
      infoBytes += it.record.seekInfoSize;
    }
    const uint64_t total = items.size();
    if (kept > 0) {
      if (int err = seek::WriteOmzSection(o.output, m->name, items)) Fail(o.output + ": " + platform::ErrorText(err));
    } else {
      Note(m->name + ": no seek point to write");
    }
    t.Add({m->name, total, kept, infoBytes, std::string(seek::ResultText(result))});
  }
  Print(t, o.json);
  return status;
}

}  // namespace tools
