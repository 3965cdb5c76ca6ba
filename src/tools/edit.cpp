// omztool edit FILE.omz [--remove MEMBER]... [--thin MEMBER --every BYTES]... [--archive ARCHIVE]
//
// The file is written anew without the sections removed and with the
// sections thinned keeping only points at least BYTES of output apart, then
// put in the old one's place (seek/omz_edit.h). An OMZ 2 section thinned
// gets its check blocks cut anew from the member's bytes: its archive is
// read then.
#include <algorithm>
#include <set>

#include "tools/tool.h"

namespace tools {

namespace {
constexpr const char* kUsage = "edit FILE.omz [--remove MEMBER]... [--thin MEMBER --every BYTES]... [--archive ARCHIVE]";
}

int Edit(const Options& o) {
  Expect(o, 2, kUsage);
  const std::string& path = o.args[1];
  if (o.remove.empty() && o.thin.empty()) Fail(std::string("edit needs --remove or --thin: omztool ") + kUsage);
  if (!o.thin.empty() && !o.every) Fail("--thin needs --every BYTES: how far apart, in bytes of output, the points kept are");
  const std::set<std::string> removed(o.remove.begin(), o.remove.end()), thinned(o.thin.begin(), o.thin.end());
  for (const std::string& name : removed)
    if (thinned.count(name)) Fail(name + ": both removed and thinned");

  seek::OmzFile omz;
  seek::OmzIndex index;
  bool whole = true;
  OpenOmzIndex(omz, path, index, whole);
  std::vector<seek::SectionEdit> edits;
  std::set<std::string> found;
  for (const seek::OmzSection& s : index.sections) {
    const bool remove = removed.count(s.memberName) > 0;
    if (!remove && !thinned.count(s.memberName)) continue;
    found.insert(s.memberName);
    edits.push_back({s.offset, s.memberName, remove ? seek::SectionEdit::Kind::Remove : seek::SectionEdit::Kind::Thin,
                     remove ? 0 : *o.every});
  }
  for (const std::set<std::string>* names : {&removed, &thinned})
    for (const std::string& name : *names)
      if (!found.count(name)) Fail(path + ": no section for " + name);

  // An OMZ 2 section thinned needs its member's bytes.
  const bool decodes = index.format == seek::OmzFormat::Omz2 && !thinned.empty();
  archive::ArchiveReader reader;
  std::vector<const archive::ArchiveEntry*> decoded;
  if (decodes) {
    if (o.archive.empty())
      Fail(path + ": an OMZ 2 file, whose thinned sections get their check blocks cut anew from the members' bytes: "
                  "name their archive with --archive ARCHIVE");
    OpenArchiveOrFail(reader, o.archive);
    for (const seek::SectionEdit& e : edits)
      if (e.kind == seek::SectionEdit::Kind::Thin) decoded.push_back(&FindMemberOrFail(reader, e.memberName));
  }
  // Their progress as one: the rewrite reports it over all of them.
  archive::ArchiveEntry all;
  all.name = decoded.size() == 1 ? decoded[0]->name : std::to_string(decoded.size()) + " members";
  for (const archive::ArchiveEntry* m : decoded) all.compressedSize += m->compressedSize;
  ProgressLine progress({&all});

  seek::OmzEdited done;
  const platform::Error e = seek::EditOmzFile(path, edits, {.archive = decodes ? &reader : nullptr, .progress = progress.Hook(0)}, &done);
  progress.Clear();
  if (e) Fail(e);

  Table t{{"section", "member", "seekPoints", "kept", "action"}, {}};
  for (size_t i = 0; i < edits.size(); i++) {
    const seek::OmzEdited::Section& d = done.sections[i];
    const bool remove = edits[i].kind == seek::SectionEdit::Kind::Remove;
    size_t number = 0;
    while (index.sections[number].offset != edits[i].offset) number++;
    t.Add({uint64_t{number + 1}, edits[i].memberName, d.pointsBefore, d.pointsAfter,
           std::string(remove                            ? "removed"
                       : d.pointsAfter == 0              ? "removed (no point kept)"
                       : d.pointsAfter == d.pointsBefore ? "kept whole"
                                                         : "thinned")});
  }
  Print(t, o.json);
  if (done.tornBytes)
    Note(path + ": a section cut short (" + std::to_string(done.tornBytes) +
         " bytes at its end, a write that did not finish) was left out");
  Note(path + " written anew: sections " + std::to_string(done.sectionsBefore) + " to " +
       std::to_string(done.sectionsAfter) + ", seek points " + std::to_string(done.pointsBefore) + " to " +
       std::to_string(done.pointsAfter) + ", bytes " + std::to_string(done.sizeBefore) + " to " +
       std::to_string(done.sizeAfter));
  return 0;
}

}  // namespace tools
