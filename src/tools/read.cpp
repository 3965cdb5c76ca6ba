// omztool read FILE.omz ARCHIVE MEMBER OFFSET LENGTH
#include "platform/process.h"
#include "tools/tool.h"

namespace tools {

int Read(const Options& o) {
  Expect(o, 6, "read FILE.omz ARCHIVE MEMBER OFFSET LENGTH");
  const uint64_t offset = ParseNumber(o.args[4], "OFFSET");
  uint64_t length = ParseNumber(o.args[5], "LENGTH");
  seek::OmzIndex index;
  bool whole = true;
  platform::File omz = OpenOmzIndex(o.args[1], index, whole);
  archive::ArchiveReader reader;
  OpenArchiveOrFail(reader, o.args[2]);
  const archive::ArchiveEntry& m = FindMember(reader, o.args[3]);
  if (offset >= m.uncompressedSize)
    Fail("offset " + std::to_string(offset) + " is at or past the end of " + m.name + " (" +
         std::to_string(m.uncompressedSize) + " bytes)");
  length = std::min<uint64_t>(length, m.uncompressedSize - offset);

  // The nearest seek point at or before the offset, else the member's start.
  const seek::OmzEntry* nearest = nullptr;
  for (const seek::OmzSection& sec : index.sections) {
    if (sec.memberName != m.name) continue;
    for (const seek::OmzEntry& e : sec.records) {
      const uint64_t pos = e.record.Position();
      if (pos <= offset && (!nearest || pos >= nearest->record.Position())) nearest = &e;
    }
  }
  seek::StartPoint start;
  std::vector<uint8_t> info;
  if (nearest) {
    if (std::string err = seek::ReadSeekInfo(omz, *nearest, info); !err.empty()) Fail(o.args[1] + ": " + err);
    start.record = nearest->record;
    start.seekInfo = info;
  }
  std::vector<uint8_t> out(length);
  uint64_t copied = 0;
  seek::Scanner s;
  const seek::Result result = seek::ResumeAt(s, DataOf(reader, m), start, offset, out, copied);
  platform::WriteStdout(std::string(out.begin(), out.begin() + static_cast<long>(copied)));
  if (result != seek::Result::Done) {
    Note(m.name + ": " + seek::ResultText(result));
    return 2;
  }
  return 0;
}

}  // namespace tools
