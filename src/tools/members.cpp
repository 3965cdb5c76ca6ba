// omztool members ARCHIVE, scan ARCHIVE MEMBER, list FILE.omz.
#include "platform/process.h"
#include "tools/tool.h"

namespace tools {

// Lists each member with where its data starts, as read from the local header; a member list that
// ended early is noted on standard error after the table, and the status stays 0.
int Members(const Options& o) {
  Expect(o, 2, "members ARCHIVE");
  archive::ArchiveReader reader;
  OpenArchiveOrFail(reader, o.args[1]);
  Table t{{"name", "method", "dataOffset", "compressedSize", "uncompressedSize", "optimisable", "encrypted"}, {}};
  // Taken by value, so archive::Locate works on this copy and reader.members is left as read.
  for (archive::ArchiveEntry m : reader.members) {
    // Where the data starts is the local header's to say; one that
    // disagrees with the central directory is told, and leaves it blank.
    const platform::Error located = archive::Locate(reader, m);
    if (located) Note(located.message);
    // When Locate failed, its note is already out and the dataOffset column is an empty string
    // rather than a number.
    t.Add({m.name, uint64_t{m.method}, located ? Value{""} : Value{m.dataOffset}, uint64_t{m.compressedSize},
           uint64_t{m.uncompressedSize}, archive::Optimisable(m), m.encrypted});
  }
  Print(t, o.json);
  if (std::string why = archive::WalkEndText(reader); !why.empty())
    Note(o.args[1] + ": the member list ends early: " + why);
  return 0;
}

// Scans one member and streams its seek points as they are read back; a member that does not
// decode cleanly still prints the points found, then notes the result and exits with 2.
int Scan(const Options& o) {
  Expect(o, 3, "scan ARCHIVE MEMBER");
  archive::ArchiveReader reader;
  OpenArchiveOrFail(reader, o.args[1]);
  const archive::ArchiveEntry& m = FindMemberOrFail(reader, o.args[2]);
  if (m.encrypted) Fail(m.name + ": the member is encrypted");
  seek::WorkFolder work;
  seek::Scanner s;
  seek::SeekPointReader points;
  ProgressLine progress({&m});
  const seek::ScanResult result = ScanOne(reader, m, work, s, points, progress.Hook(0));
  progress.Clear();
  {
    // Printed as read: a member may have any number of points.
    TableWriter t({"compressedPos", "uncompressedPos", "windowPos", "bitBuffer", "bitCount", "seekInfoSize"}, o.json);
    // The enclosing block ends the TableWriter, writing the table's end, before a read error or
    // the scan result is acted on.
    seek::SeekPointItem it;
    while (seek::NextSeekPoint(points, it)) {
      const seek::SeekPoint& r = it.point;
      t.Add({uint64_t{r.compressedPos}, uint64_t{r.uncompressedPos}, uint64_t{r.windowPos}, uint64_t{r.bitBuffer},
             uint64_t{r.bitCount}, uint64_t{r.seekInfoSize}});
    }
  }
  if (points.error) Fail(points.error);
  if (result != seek::ScanResult::Done) {
    Note(seek::ResultNote(reader, m, result, s.run));
    return 2;
  }
  return 0;
}

// Each point of each section is a row; sections are numbered from 1 in index order, and the exit
// status is 1 when the index did not read to its end.
int List(const Options& o) {
  Expect(o, 2, "list FILE.omz");
  seek::OmzIndex index;
  bool whole = true;
  seek::OmzFile omz;
  OpenOmzIndex(omz, o.args[1], index, whole);
  Table t{{"section", "member", "compressedPos", "uncompressedPos", "windowPos", "bitBuffer", "bitCount",
           "seekInfoSize", "offset"},
          {}};
  for (size_t i = 0; i < index.sections.size(); i++) {
    const seek::OmzSection& s = index.sections[i];
    // A section with no points still gets one row with its point columns blank, so that no section
    // goes unlisted.
    if (s.points.empty()) t.Add({uint64_t{i + 1}, s.memberName, "", "", "", "", "", "", ""});
    for (const seek::SeekPointItem& e : s.points) {
      const seek::SeekPoint& r = e.point;
      t.Add({uint64_t{i + 1}, s.memberName, uint64_t{r.compressedPos}, uint64_t{r.uncompressedPos},
             uint64_t{r.windowPos}, uint64_t{r.bitBuffer}, uint64_t{r.bitCount}, uint64_t{r.seekInfoSize},
             r.Position()});
    }
  }
  Print(t, o.json);
  return whole ? 0 : 1;
}

}  // namespace tools
