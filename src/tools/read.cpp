// omztool read FILE.omz ARCHIVE MEMBER OFFSET LENGTH
#include "platform/process.h"
#include "reader/reader.h"
#include "tools/tool.h"

namespace tools {

int Read(const Options& o) {
  Expect(o, 6, "read FILE.omz ARCHIVE MEMBER OFFSET LENGTH");
  const uint64_t offset = ParseNumber(o.args[4], "OFFSET");
  const uint64_t length = ParseNumber(o.args[5], "LENGTH");
  archive::ArchiveReader archive;
  OpenArchiveOrFail(archive, o.args[2]);
  seek::OmzFile omz[1];
  if (platform::Error e = seek::OpenOmzFile(omz[0], o.args[1])) Fail(e);
  reader::Reader r;
  if (platform::Error e = reader::OpenMember(r, archive, o.args[3], omz)) Fail(e);
  for (const std::string& note : r.notes) Note(note);

  const uint64_t size = r.member.uncompressedSize;
  if (offset >= size)
    Fail("offset " + std::to_string(offset) + " is at or past the end of " + r.member.name + " (" +
         std::to_string(size) + " bytes)");

  // Short only at the member's end. The range goes out a piece at a time; a
  // piece that does not decode writes nothing.
  constexpr uint64_t kPiece = 1 << 20;
  std::string piece;
  uint64_t done = 0;
  while (done < length) {
    piece.resize(static_cast<size_t>(std::min(kPiece, length - done)));
    size_t got = 0;
    if (platform::Error e = reader::Read(r, offset + done, {reinterpret_cast<uint8_t*>(piece.data()), piece.size()}, got)) {
      Note(e.message);
      return 2;
    }
    if (got == 0) break;
    piece.resize(got);
    platform::WriteStdout(piece);
    done += got;
  }
  return 0;
}

}  // namespace tools
